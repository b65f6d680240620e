/*
 * Turns one simulated tick of a race into calls on the sound engine. `race_sounds` places each
 * source relative to the listener, packs pan, pitch, volume and reverb into one word and hands it
 * to the channel code; the music director is updated last. `Kept` carries what must outlive a
 * tick: held sounds, engine states, the boost wait and the last frame number. It has to be the
 * same object from tick to tick, since new races, starts and stops are found by comparing with it.
 */
#include "client/sound/race_sounds.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/voiceline.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace client::sound {
namespace {

// The same layout as `word`: pan 128 (middle), pitch 128, volume 255, no reverb.
constexpr std::uint32_t kFull = 0x8080FF00;

// Float to i32 for the sound's positions: saturating, and NaN is 0.
std::int32_t saturate(double v) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    // 2147483520 is the largest float below 2^31.
    if (v >= 2147483520.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// From the listener's eye to the source in scene units; race positions are hundredths of those.
// The listener's rotation is not applied yet.
glm::vec3 offset(const Listener& l, const std::array<std::int32_t, 3>& s) {
    return glm::vec3(static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])) * 0.01f - l.eye;
}

std::array<std::int32_t, 3> arr(const std::array<std::int32_t, 3>& a) { return a; }
template <class V>
std::array<std::int32_t, 3> arr(const V& v) {
    return {static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]), static_cast<std::int32_t>(v[2])};
}

// The fields are not masked, so each must fit in a byte or it spills into its neighbour. For
// example, (128, 128, 255, 0) gives 0x8080FF00.
std::uint32_t word(std::uint32_t pan, std::uint32_t pitch, std::uint32_t volume, std::uint32_t reverb) {
    return pan << 24 | pitch << 16 | volume << 8 | reverb;
}

std::uint32_t reverb_of(const vehicle::Driver& d) { return (d.actions_flag_set >> 16) & 1; }

// Voice group by character id, for ids 0 to 13; `race_sounds` uses group 0 for higher ids.
constexpr std::array<std::uint8_t, 14> kVoiceGroup = {1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1};

// What the helpers share during one tick. `local_reverb` is the local kart's, so sounds out in the
// world echo when the listener's kart is in a reverb zone, wherever their source is.
struct Stage {
    howl::Engine& e;
    Kept& kept;
    const RaceSoundInput& in;
    std::uint32_t local_reverb = 0;

    // The far word of a source, or none when it is out of earshot.
    std::optional<std::uint32_t> far_word(const std::array<std::int32_t, 3>& pos, std::uint32_t reverb) const {
        const auto v = far_volume(distance_to(in.listener, pos));
        if (!v) return std::nullopt;
        return word(pan_byte(folded_direction(in.listener, pos)), 128, *v, reverb);
    }

    void play_far(std::uint16_t sound, const std::array<std::int32_t, 3>& pos) {
        if (auto w = far_word(pos, local_reverb)) howl::channel::play(e, sound, 1, *w);
    }

    // Held sounds keyed by an object's id: found or added, restarted on a new sound id, kept
    // while within earshot; those not seen this tick stop.
    template <class Key>
    void held_by_id(std::map<Key, howl::HeldSlot>& slots, std::set<Key>& seen, Key id, std::uint8_t sound,
                    const std::array<std::int32_t, 3>& pos) {
        // The id counts as seen even when it is out of earshot, so `drop_unseen` keeps the slot of
        // an object that still exists.
        seen.insert(id);
        howl::HeldSlot& slot = slots[id];
        // The low 16 bits of a handle are the sound id, so a mismatch means the object now makes
        // another sound and the old one must end first.
        if (slot.playing != 0 && (slot.handle & 0xFFFF) != sound) {
            howl::channel::stop(e, slot.handle);
            slot.playing = 0;
        }
        if (auto w = far_word(pos, local_reverb)) howl::channel::play_held(e, slot, true, sound, *w);
    }

    template <class Key>
    void drop_unseen(std::map<Key, howl::HeldSlot>& slots, const std::set<Key>& seen) {
        for (auto it = slots.begin(); it != slots.end();) {
            if (seen.count(it->first)) {
                ++it;
                continue;
            }
            // The sound is stopped before the erase, because the slot holds the only handle kept
            // here.
            howl::channel::stop_held(e, it->second);
            it = slots.erase(it);
        }
    }
};

}  // namespace

Listener listener_from(const glm::vec3& eye, const glm::vec3& look, float roll) {
    Listener l;
    l.eye = eye;
    const glm::vec3 dir = look - eye;
    // With eye and target in one spot there is no direction to normalise, so the listener keeps
    // its default rotation.
    if (glm::length(dir) > 0.0f) {
        const glm::quat view = glm::quatLookAtRH(glm::normalize(dir), glm::vec3(0.0f, 1.0f, 0.0f));
        // The roll comes in turns and goes about the forward axis, -z: 0.25 is a quarter turn.
        l.rotation = view * glm::angleAxis(roll * 2.0f * std::numbers::pi_v<float>, glm::vec3(0.0f, 0.0f, -1.0f));
    }
    return l;
}

std::int32_t distance_to(const Listener& l, const std::array<std::int32_t, 3>& s) {
    // Dividing by 0.01 goes back to race units, which the volume limits below are given in.
    return saturate(static_cast<double>(glm::length(offset(l, s))) / 0.01);
}

std::int32_t folded_direction(const Listener& l, const std::array<std::int32_t, 3>& s) {
    const glm::vec3 v = glm::inverse(l.rotation) * offset(l, s);
    // In the listener's frame x is right and -z is ahead, so 0 is straight ahead and positive
    // values are to the right. A full turn has 512 steps, so 128 is exactly right.
    const double turns = std::atan2(static_cast<double>(v.x), -static_cast<double>(v.z)) / (2.0 * std::numbers::pi);
    const std::int32_t a = saturate(std::round(turns * 512.0));
    // Sources behind are mirrored to the front, because pan knows only left and right: 200 becomes
    // 56, -200 becomes -56, and 256, straight behind, becomes 0.
    if (a >= 129) return 256 - a;
    if (a < -128) return -256 - a;
    return a;
}

// Straight ahead, 0, gives the middle, 128; exactly right, 128, is clamped to 127 and gives 255.
std::uint32_t pan_byte(std::int32_t folded) { return static_cast<std::uint32_t>(std::clamp(folded, -128, 127) + 128); }

// Full volume up to 300, then a straight fall to silence at 2500: 1400 gives 255 - 127 = 128. The
// division rounds toward zero, so 2499 still gives 1, and out of earshot is told by an empty
// result rather than by 0.
std::optional<std::uint32_t> kart_volume(std::int32_t d) {
    if (d <= 300) return 255;
    if (d >= 2500) return std::nullopt;
    return static_cast<std::uint32_t>(255 + (76500 - 255 * d) / 2200);
}

// The same fall over a longer range, up to 9000: 4650 gives 128.
std::optional<std::uint32_t> far_volume(std::int32_t d) {
    if (d <= 300) return 255;
    if (d >= 9000) return std::nullopt;
    return static_cast<std::uint32_t>(255 + (76500 - 255 * d) / 8700);
}

void race_sounds(const howl::SharedEngine& engine, Kept& kept, const RaceSoundInput& in) {
    // The lock is held until the whole tick is done; the overload below expects an engine that is
    // already locked.
    auto e = engine.lock();
    race_sounds(*e, kept, in);
}

void race_sounds(howl::Engine& e, Kept& kept, const RaceSoundInput& in) {
    const race::Race& race = in.race;
    const std::size_t karts = race.karts.size();
    if (in.local >= karts) util::panic(fmt::format("race sounds: the local kart {} of {}", in.local, karts));
    const vehicle::Driver& me = race.karts[in.local].driver;
    Stage st{e, kept, in, reverb_of(me)};

    // A new race: everything stops and the music starts over.
    if (in.frame < kept.last_frame || karts != kept.engines.size()) {
        howl::channel::stop_all(e, true, true);
        howl::voiceline::stop(e);
        howl::voiceline::clear_queue(e);
        e.director = howl::music::kNoState;
        howl::music::enter_state(e, in.intro ? 0 : 1);
        // The whole state is replaced, because its slots hold handles of sounds that were just
        // stopped. The engine set is emptied with it, so the engine voices start again further
        // down in this same tick.
        Kept fresh;
        fresh.engines.assign(karts, {});
        fresh.held.assign(karts, {});
        fresh.boost_wait.assign(karts, 0);
        kept = std::move(fresh);
    }
    kept.last_frame = in.frame;
    e.tick = in.frame;

    auto position = [&](std::size_t k) {
        // Positions given by the caller win; otherwise the simulation's are used, shifted down by
        // 8 fractional bits, so 25600 becomes 100.
        if (k < in.kart_positions.size()) return in.kart_positions[k];
        const auto& p = race.karts[k].driver.pos_curr;
        return std::array<std::int32_t, 3>{util::shr(p.x, 8), util::shr(p.y, 8), util::shr(p.z, 8)};
    };

    // Engine voices: the local kart's own, and the nearest two others.
    const std::uint16_t klass = me.character < vehicle::RACER_COUNT ? vehicle::RACER_CLASS[me.character] : 0;
    // The first engine sound depends on the local racer's class, class 2 giving 8; 16 and 17 serve
    // the two nearest others. A change of the local racer's class therefore changes the set and
    // restarts the three.
    const std::array<std::uint16_t, 3> set = {static_cast<std::uint16_t>(4 * klass), 16, 17};
    if (kept.engine_set != set) {
        if (kept.engine_set) {
            // A copy, so the loop does not walk a list that freeing a voice may change.
            const std::vector<std::uint8_t> playing = e.playing;
            for (const std::uint8_t v : playing) {
                const howl::Voice& rec = e.voices[v];
                if (rec.kind == howl::VoiceKind::EngineSound &&
                    std::find(kept.engine_set->begin(), kept.engine_set->end(), rec.handle) != kept.engine_set->end())
                    howl::channel::free_voice(e, v);
            }
        }
        for (const std::uint16_t n : set) howl::channel::start_engine_sound(e, n);
        kept.engine_set = set;
        std::fill(kept.engines.begin(), kept.engines.end(), vehicle::EngineRev{});
        kept.voices = {};
    }
    howl::channel::set_engine_sound(e, set[0], vehicle::engine_pitch(kept.engines[in.local], me));
    std::vector<std::pair<std::int32_t, std::size_t>> others;
    for (std::size_t k = 0; k < karts; ++k)
        if (k != in.local) others.emplace_back(distance_to(in.listener, position(k)), k);
    // A stable sort keeps karts at equal distance in kart order, so they do not swap voices from
    // tick to tick.
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < 2; ++i) {
        // Middle pan and pitch at volume 0, which silences a voice that has no kart, as in a race
        // of two.
        std::uint32_t w = 0x80800000;
        if (i < others.size()) {
            const auto [d, k] = others[i];
            const std::int32_t a = folded_direction(in.listener, position(k));
            // The rev state belongs to the kart and `kept.voices[i]` to the voice, so a kart's
            // engine state stays with it when its place among the nearest changes.
            w = vehicle::engine_voice(kept.engines[k], race.karts[k].driver, d, a + 128, kept.voices[i],
                                      static_cast<std::uint8_t>(st.local_reverb));
        }
        howl::channel::set_engine_sound(e, set[1 + i], w);
    }

    // The start countdown's beeps.
    if (race.countdown_event <= 2) howl::channel::play(e, 69, 0, kFull);
    else if (race.countdown_event == 3) howl::channel::play(e, 70, 0, kFull);

    // The karts' sound commands.
    const bool local_finished = (me.actions_flag_set & vehicle::ACTION_FINISHED) != 0;
    for (std::size_t k = 0; k < karts && k < in.frames.size(); ++k) {
        const vehicle::Driver& d = race.karts[k].driver;
        // Runs before this tick's commands. From 240 the wait falls by 32 a tick and reaches 0 on
        // the eighth tick after a boost sound.
        kept.boost_wait[k] = static_cast<std::uint16_t>(std::max(kept.boost_wait[k] - 32, 0));
        const bool own = k == in.local;
        // Our own kart plays at full volume in the middle; for others an empty volume means out of
        // earshot, and most commands are then dropped.
        std::optional<std::uint32_t> volume = 255;
        std::uint32_t pan = 128;
        if (!own) {
            volume = kart_volume(distance_to(in.listener, position(k)));
            pan = pan_byte(folded_direction(in.listener, position(k)));
        }
        // The reverb byte is left at 0, so that a command can add its own. The 0 for a kart out of
        // earshot is not played, since the uses below test the volume first.
        const std::uint32_t w = volume ? word(pan, 128, *volume, 0) : 0;
        for (const vehicle::SoundCommand& c : in.frames[k].events) {
            const auto& b = c.bytes;
            switch (c.kind()) {
                case 2: {
                    // The line is spoken by the kart whose driver id is in the command, or by the
                    // commanding kart if no driver has that id.
                    std::size_t speaker = k;
                    for (std::size_t j = 0; j < karts; ++j)
                        if (race.karts[j].driver.driver_id == b[2]) {
                            speaker = j;
                            break;
                        }
                    // Global voices are heard at full volume at any distance; otherwise the place
                    // of the commanding kart counts, not the speaker's.
                    if (in.global_voices || volume)
                        howl::voiceline::request(e, b[1], race.karts[speaker].driver.character, b[3], local_finished,
                                                 in.global_voices ? kFull : w);
                    break;
                }
                case 8: {
                    const std::array<std::int32_t, 3> pos = {c.i32_at(4), c.i32_at(8), c.i32_at(12)};
                    // The command carries its own position, and the reverb is that of the kart
                    // that sent it.
                    if (auto fw = st.far_word(pos, reverb_of(d))) howl::channel::play(e, b[16], 1, *fw);
                    break;
                }
                case 9: howl::channel::play(e, b[1], 1, kFull); break;
                case 10: {
                    // For held sounds byte 1 is the slot, 2 the volume, 3 the pitch, 4 the pan, 5
                    // on or off, 6 the sound and 7 the reverb.
                    const std::uint32_t held_word = word(b[4], b[3], b[2], b[7]);
                    if (own) {
                        if (b[1] >= 4) util::panic(fmt::format("race sounds: held slot {} of the local kart", b[1]));
                        howl::channel::play_held(e, kept.own_held[b[1]], b[5] != 0, b[6], held_word);
                        break;
                    }
                    // Other karts keep only slots 0 and 3, stored as 0 and 1; the boost clean-up
                    // below relies on this mapping.
                    if (b[1] != 0 && b[1] != 3) break;
                    howl::HeldSlot& slot = kept.held[k][b[1] == 0 ? 0 : 1];
                    if (volume) {
                        // The command's volume is scaled by the distance, so 128 at distance
                        // volume 128 gives 64. The pans add up around the middle: 200 with 100
                        // gives 172.
                        const std::uint32_t v = b[2] * *volume / 255;
                        const auto p = static_cast<std::uint32_t>(std::clamp<std::int32_t>(std::int32_t(pan) + b[4] - 128, 0, 255));
                        howl::channel::play_held(e, slot, b[5] != 0, b[6], word(p, b[3], v, b[7]));
                    } else {
                        // Out of earshot the slot is switched off, whatever the command asks for.
                        howl::channel::play_held(e, slot, false, b[6], 0);
                    }
                    break;
                }
                case 1:
                    // Adds the command's reverb into the empty low byte of `w`.
                    if (volume) howl::channel::play(e, b[1], 1, w + b[2]);
                    break;
                case 5:
                    if (volume) {
                        const std::uint8_t i = b[1];
                        // The strength picks the sound, with steps at 161 and 221, and scales the
                        // volume: 200 at distance volume 128 plays sound 12 at 100.
                        const std::uint16_t sound = i < 161 ? 11 : (i < 221 ? 12 : 10);
                        howl::channel::play(e, sound, 0, word(pan, 128, *volume * i / 255, b[2]));
                    }
                    break;
                case 7:
                    if (volume && kept.boost_wait[k] == 0) {
                        const std::int32_t h = c.i32_at(4);
                        // A larger value sounds deeper and louder: 100 gives pitch 128 and, close
                        // by, volume 192. From 128 on the racer also calls out at full volume.
                        const std::uint32_t pitch = h < 64 ? 148 : (h <= 127 ? 128 : 108);
                        const std::uint32_t factor = h < 64 ? 128 : (h <= 127 ? 192 : 255);
                        howl::channel::play(e, 13, 1, word(pan, pitch, factor * *volume / 255, reverb_of(d)));
                        if (h >= 128) howl::voiceline::request(e, 16, d.character, 16, local_finished, kFull);
                        // Set only when the sound really played, so a boost out of earshot does
                        // not start the wait.
                        kept.boost_wait[k] = 240;
                    }
                    break;
                default: break;
            }
        }
    }

    // Boost loops end with the boost.
    for (std::size_t k = 0; k < karts; ++k) {
        // Runs after the commands, so a boost loop switched on in this tick also ends if the kart
        // has no boost.
        if (race.karts[k].driver.turbo) continue;
        howl::channel::stop_held(e, k == in.local ? kept.own_held[3] : kept.held[k][1]);
    }

    // The local kart's lap and finish.
    if (in.local < in.frames.size()) {
        const std::uint64_t laps = in.frames[in.local].lap_events;
        if (laps & vehicle::LAP_COMPLETED) {
            howl::channel::play(e, 102, 1, kFull);
            howl::voiceline::clear_history(e);
        }
        // Rank 0 is first place, so this plays only when the local kart finishes in the lead.
        if ((laps & vehicle::LAP_FINISHED) && me.driver_rank == 0) howl::channel::play(e, 95, 0, kFull);
    }

    // The item roulette.
    const bool roll = me.item_roll_timer != 0;
    // The roulette sound is started and stopped only when the timer's state changes, which is why
    // the state of the last tick is kept.
    if (roll && !kept.roulette) howl::channel::play(e, 93, 0, kFull);
    if (!roll && kept.roulette) howl::channel::stop_sound(e, 93);
    kept.roulette = roll;

    // One-shots, explosions and detonations of the frame.
    for (const auto& s : race.tick.sounds) st.play_far(s.id, arr(s.pos));
    for (const auto& s : race.weapon_tick.sounds) st.play_far(s.id, arr(s.pos));
    for (const auto& x : race.weapon_tick.explosions) st.play_far(x.kind == weapon::ProjectileKind::Bomb ? 73 : 76, arr(x.pos));
    for (const auto& x : race.weapon_tick.detonations) st.play_far(x.kind == weapon::MineKind::Tnt ? 61 : 63, arr(x.pos));

    // The level's loops and the objects in flight.
    std::set<std::uint64_t> loops_seen;
    for (const auto& [id, s] : race.tick.loops) st.held_by_id(kept.loops, loops_seen, id, s.id, arr(s.pos));
    st.drop_unseen(kept.loops, loops_seen);
    std::set<std::uint32_t> flyers_seen;
    constexpr std::array<std::uint8_t, 3> kProjectileSound = {72, 75, 89};
    // Projectile kinds past the table's end use its last sound, 89.
    for (const auto& p : race.weapons.projectiles)
        st.held_by_id(kept.flyers, flyers_seen, p.id, kProjectileSound[std::min<std::size_t>(std::size_t(p.kind), 2)], arr(p.pos));
    // A fading one is not marked as seen, so its sound ends in the clean-up below. That clean-up
    // must wait for both lists, as they share one map and so one range of ids.
    for (const auto& z : race.weapons.zinglors)
        if (!z.fading) st.held_by_id(kept.flyers, flyers_seen, z.id, std::uint8_t{78}, arr(z.pos));
    st.drop_unseen(kept.flyers, flyers_seen);

    // The music follows the local kart.
    howl::music::Progress p;
    const bool masked = me.mask.has_value() && (me.actions_flag_set & vehicle::ACTION_MASK) != 0;
    p.mask_music = masked ? 1 : 0;
    // 0 without a mask, 1 for the good one and 2 for the other.
    p.mask_sequence = masked ? static_cast<std::uint16_t>(2 - (me.mask->good_guy ? 1 : 0)) : 0;
    p.distance_to_finish = static_cast<std::int32_t>(me.distance_to_finish_curr);
    p.started = race.countdown <= 0 ? 1 : 0;
    p.finished = local_finished ? 1 : 0;
    p.leading = me.driver_rank == 0 ? 1 : 0;
    const std::uint8_t lap_count = race.records.laps;
    // Driving backwards counts only from 501 units on, so a short reverse does not change the
    // music, and in free driving it does not count.
    p.wrong_way = lap_count != race::FREE_DRIVING_LAPS && (me.actions_flag_set & vehicle::ACTION_WRONG_WAY) != 0 &&
                  me.distance_driven_backwards >= 501;
    p.voice_group = me.character < kVoiceGroup.size() ? kVoiceGroup[me.character] : 0;
    p.lap_count = lap_count;
    p.lap_index = me.lap_index;
    howl::music::update(e, p);
}

}  // namespace client::sound
