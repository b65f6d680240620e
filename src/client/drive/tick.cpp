#include "client/drive/tick.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "client/common/figures.hpp"

#include "util/log.hpp"
#include "util/panic.hpp"
#include "vehicle/driver.hpp"

namespace client::drive {

namespace {

using lobby::LobbyRace;
using lobby::Mismatch;
using race::Pad;

spdlog::logger& logger() { return util::log::get("client::drive::tick"); }

// Pads further ahead than this of the race are a peer's fault or malice: queued they would only
// hold memory.
constexpr std::uint32_t PAD_HORIZON = 65536;

const toast::Rgb LEFT_COLOR{1.0f, 0.6f, 0.3f};
const toast::Rgb WAIT_COLOR{1.0f, 0.8f, 0.2f};
const toast::Rgb BOTS_COLOR{1.0f, 0.4f, 0.4f};

void toast_to(TickWorld& w, std::string text, std::uint32_t ms, toast::Rgb color) {
    if (w.toasts) w.toasts->push_back(toast::Toast{std::move(text), ms, color, 28.0f});
}

std::string name_of(const LobbyRace& lr, std::size_t slot) {
    return slot < lr.names.size() ? lr.names[slot] : std::string("?");
}

bool kart_finished(const race::Race& r, std::size_t slot) {
    return slot < r.karts.size() && (r.karts[slot].driver.actions_flag_set & vehicle::ACTION_FINISHED) != 0;
}

template <class T>
void grow_to(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// The slots of the brain bots: the last `brain_bots` of the race's players, below 8 only.
std::vector<std::uint32_t> brain_slots(const LobbyRace& lr) {
    std::vector<std::uint32_t> slots;
    const std::size_t n = lr.slots();
    const std::size_t bots = std::min<std::size_t>(lr.brain_bots, n);
    for (std::size_t i = n - bots; i < n; ++i)
        if (i < 8) slots.push_back(static_cast<std::uint32_t>(i));
    return slots;
}

// Whether pads of `slot` may come from a peer: a player of the race, not this machine's own, and
// not a brain bot whose pads this machine makes.
bool foreign_slot(const LobbyRace& lr, const RaceRollback& rb, std::uint32_t slot) {
    if (slot >= rb.players()) return false;
    if (rb.local_slot() && *rb.local_slot() == slot) return false;
    if (lr.own_slot == 0) {
        for (const std::uint32_t b : brain_slots(lr))
            if (b == slot) return false;
    }
    return true;
}

// Offers a run of remote pads; on the first hole the rest of the run is dropped. Returns the hole.
std::optional<race::rollback::Hole> offer_run(RaceRollback& rb, const lobby::PadEntry& run) {
    for (std::size_t k = 0; k < run.pads.size(); ++k) {
        const std::uint64_t tick = std::uint64_t{run.first} + k;
        if (tick >= std::uint64_t{rb.frame()} + PAD_HORIZON) break;
        const auto r = rb.add_pad(run.slot, static_cast<std::uint32_t>(tick), race::from_wire(run.pads[k]));
        if (!r) return r.error();
    }
    return std::nullopt;
}

void set_up_race(TickState& state, TickWorld& w) {
    RaceSession& s = w.session;
    LobbyRace* lr = w.lobby_race;
    std::vector<race::KartSetup> players;
    race::RaceSettings settings;
    std::optional<std::uint32_t> local;
    bool watching = false;
    if (!lr) {
        players.push_back(w.local_racer);
        local = 0;
    } else {
        lr->fresh = false;
        // The set-ups the racer loading made from the racers' bodies, the same on every peer.
        const auto setup_of = [&](std::uint8_t c, std::size_t i, const std::vector<race::KartSetup>& loaded) {
            if (i < loaded.size() && loaded[i].character == c) return loaded[i];
            return w.racer_setup ? w.racer_setup(c) : race::KartSetup{.character = c};
        };
        for (std::size_t i = 0; i < lr->characters.size(); ++i) players.push_back(setup_of(lr->characters[i], i, lr->player_entries));
        settings.online = true;
        settings.laps = lr->laps;
        if (!lr->retail.characters.empty()) {
            race::RetailBots bots;
            for (std::size_t i = 0; i < lr->retail.characters.size(); ++i) {
                const std::uint8_t c = lr->retail.characters[i];
                const race::KartSetup k = setup_of(c, i, lr->bot_entries);
                bots.characters.push_back(race::RetailBot{c, k.anim_num_frames});
            }
            bots.cup = lr->retail.cup;
            bots.difficulty = static_cast<std::int16_t>(lr->retail.difficulty);
            bots.track = w.game_track;
            settings.retail_bots = std::move(bots);
        }
        if (lr->brain_bots != 0) {
            race::CatchUp catch_up;
            catch_up.strength = lr->retail.difficulty;
            for (const std::uint32_t slot : brain_slots(*lr)) catch_up.mask |= static_cast<std::uint8_t>(1u << slot);
            settings.catch_up = catch_up;
        }
        watching = lr->watching();
        if (!watching) local = lr->own_slot;
    }
    s.rollback.emplace(RaceRollback::make(w.level, s.instances, players, settings, local, watching));
    s.viewed_slot = watching && lr ? lr->view_slot : local.value_or(0);
    state.wait = 0;
    if (w.hooks.set_up) w.hooks.set_up(*s.rollback);

    if (lr && lr->own_slot == 0 && lr->brain_bots != 0 && w.hooks.brains_setup) {
        const auto slots = brain_slots(*lr);
        const auto loaded = w.hooks.brains_setup(s.rollback->race(), slots);
        if (!loaded) {
            logger().error("online bots: {}", loaded.error());
            toast_to(w, loaded.error(), 4000, BOTS_COLOR);
        } else if (loaded->unreadable) {
            // Said at the race start, while the lights are up: the bots drive, but not with the
            // brain the player asked for.
            logger().warn("online bots: {}", *loaded->unreadable);
            if (w.toasts) w.toasts->push_back(unreadable_brain_toast(*loaded->unreadable));
        } else {
            logger().info("online bots: the policy {}", loaded->name);
        }
    }
}

void write_status(TickWorld& w, std::uint32_t frame, std::uint32_t depth) {
    if (!w.status) return;
    if (w.lobby_race && w.debug_hud && w.session.rollback)
        *w.status = status_text(*w.lobby_race, w.session.rollback->players(), frame, depth);
    else
        w.status->clear();
}

void report_mismatch(LobbyRace& lr, Mismatch m) {
    if (!lr.has_report(m.slot)) lr.mismatches.push_back(m);
}

// One run; whether it stepped the race.
bool step_race(TickState& state, TickWorld& w) {
    RaceSession& s = w.session;
    LobbyRace* lr = w.lobby_race;
    const bool online = lr != nullptr;

    // 1. The lobby's race is for another track, or its track is not loaded here yet.
    if (lr && (lr->track != w.level_track || !lr->loaded)) return false;

    // 2. Pause and freeze.
    bool held = w.pause_open;
    if (w.freeze) {
        if (w.single_steps && *w.single_steps > 0)
            --*w.single_steps;
        else
            held = true;
    }
    if (held && !online) return false;

    // 3. Set-up.
    const bool restart = w.restart_requested && std::exchange(*w.restart_requested, false);
    if (!online) {
        if (restart || !s.rollback || s.rollback->race().karts.size() != 1) set_up_race(state, w);
    } else if (lr->fresh || !s.rollback) {
        set_up_race(state, w);
    }
    RaceRollback& rb = *s.rollback;

    // 4. Nothing moves online before the start signal.
    if (online && !lr->running) {
        write_status(w, 0, 0);
        return false;
    }

    // 5. Every pad made in this run is for frame f.
    const std::uint32_t f = rb.frame();
    const std::size_t players = rb.players();

    std::vector<lobby::PadEntry> relay;
    if (online) {
        grow_to(lr->departed, players);
        if (lr->left_at.size() < players) lr->left_at.resize(players, race::rollback::NO_FRAME);
        grow_to(lr->gone, players);
        grow_to(lr->finished, players);
        // 6. Remote pads.
        for (const auto& run : std::exchange(lr->pads, {})) {
            if (!foreign_slot(*lr, rb, run.slot)) {
                logger().warn("pads of player {} from tick {}: not a remote player", run.slot, run.first);
                continue;
            }
            if (const auto hole = offer_run(rb, run))
                logger().error("pads of player {} from tick {}: missing from {}", run.slot, run.first, hole->expected);
        }
        // 7. Players who left: their last pads go to the others.
        for (const std::uint32_t slot : std::exchange(lr->left_slots, {})) {
            if (slot < players) {
                lr->departed[slot] = true;
                auto [first, pads] = rb.recent_pads(slot);
                relay.push_back(lobby::PadEntry{slot, first, std::move(pads)});
            } else {
                relay.push_back(lobby::PadEntry{slot, 0, {}});
            }
        }
        // 8. Relayed pads of players who left.
        for (const auto& run : std::exchange(lr->relayed, {})) {
            if (!foreign_slot(*lr, rb, run.slot)) {
                logger().warn("the pads of player {} that left: not a remote player", run.slot);
                continue;
            }
            if (const auto hole = offer_run(rb, run)) {
                logger().error("the pads of player {} that left: missing from {}", run.slot, hole->expected);
                report_mismatch(*lr, Mismatch{Mismatch::Kind::PadMissing, 0, 0, run.slot, hole->expected, false});
            }
            if (!rb.gone(run.slot)) lr->left_at[run.slot] = rb.known_until(run.slot);
            rb.mark_gone(run.slot);
            lr->departed[run.slot] = true;
            lr->gone[run.slot] = true;
            toast_to(w, fmt::format("Player {} left the race", name_of(*lr, run.slot)), 3000, LEFT_COLOR);
        }
        // 9. Relay.
        if (w.net)
            for (auto& e : relay) w.net->relay_pads(e.slot, e.first, std::move(e.pads));
        // 10. Finished flags.
        for (std::size_t i = 0; i < players; ++i) lr->finished[i] = kart_finished(rb.race(), i);
    }
    const bool watching = online && lr->watching();
    const std::optional<std::uint32_t> local = rb.local_slot();
    const bool local_done = online && (watching || (local && kart_finished(rb.race(), *local)));

    // 11. Late players.
    if (online) {
        if (local_done) {
            std::uint32_t least = race::rollback::NO_FRAME;
            // Only the pads that come from elsewhere: a host's own brain bots are known as far as
            // it has played, and paced by them it slowed as its bots raced on, while the others waited
            // for their pads.
            for (std::size_t i = 0; i < players; ++i)
                if (!lr->departed[i] && !lr->finished[i] && foreign_slot(*lr, rb, static_cast<std::uint32_t>(i)))
                    least = std::min(least, rb.known_until(i));
            const float lead = least == race::rollback::NO_FRAME
                                   ? 3.0f
                                   : (least > f ? static_cast<float>(least - f) : 0.0f);
            lr->buffer = lr->buffer + 0.1f * (lead - lr->buffer);
        }
        race::rollback::LateQuery q;
        q.include_own = watching;
        q.lobby_open = true;
        q.lobby_slot = lr->own_slot;
        q.racers = static_cast<std::uint32_t>(lr->slots());
        q.bots = lr->brain_bots;
        q.finished = lr->finished;
        q.local_done = local_done;
        q.frame = f;
        std::vector<std::string> late;
        while (const auto slot = rb.late_player(q)) late.push_back(name_of(*lr, *slot));
        if (!late.empty()) {
            const std::uint32_t wv = state.wait;
            const bool show = local_done ? wv >= 60 && (wv - 60) % 90 == 0 : wv % 90 == 0;
            if (show) toast_to(w, fmt::format("Waiting for {}...", fmt::join(late, ", ")), 3000, WAIT_COLOR);
            ++state.wait;
            return false;
        }
        state.wait = 0;
    }

    // 12. While done, the pad only moves the camera.
    int camera = 0;
    if (local_done) {
        const std::uint32_t buttons = w.read_pad ? race::pad_buttons(w.read_pad()) : 0;
        camera = race::camera_step(state.previous_buttons, buttons);
        state.previous_buttons = buttons;
    }

    // 13. Computer drivers.
    const bool local_needed = !watching && local && f >= rb.known_until(*local);
    std::vector<std::uint32_t> bot_slots;
    bool bots_needed = false;
    if (online && lr->own_slot == 0 && lr->brain_bots != 0) {
        bot_slots = brain_slots(*lr);
        for (const std::uint32_t b : bot_slots)
            if (b < players && rb.known_until(b) <= f) bots_needed = true;
    }
    if (local_needed || bots_needed) {
        std::vector<std::pair<std::uint32_t, Pad>> list;
        if (w.hooks.bot_stage) list = w.hooks.bot_stage(rb, f);
        // 14. The autopilot's pad for the local kart.
        std::optional<Pad> autopilot;
        if (local_needed) {
            for (const auto& [slot, pad] : list)
                if (slot == *local && !autopilot) autopilot = pad;
            std::erase_if(list, [&](const auto& e) { return e.first == *local; });
        }
        // 15. The brain bots' pads.
        if (bots_needed) {
            if (list.empty())
                for (const std::uint32_t b : bot_slots) list.emplace_back(b, race::NEUTRAL_PAD);
            std::vector<Pad> sent;
            for (const auto& [slot, pad] : list) {
                const auto r = rb.add_pad(slot, f, race::from_wire(pad));
                if (!r) util::panic(fmt::format("the bots' pads come in order: {}", race::rollback::hole_text(r.error())));
                sent.push_back(race::from_wire(pad));
            }
            if (w.net) w.net->send_bot_pads(std::move(sent));
        }
        // 16. The local pad.
        if (local_needed) {
            const bool finished_online = online && kart_finished(rb.race(), *local);
            Pad pad;
            if (finished_online)
                pad = race::NEUTRAL_PAD;
            else if (online && w.pause_open)
                pad = race::make_pad(0);
            else if (autopilot)
                pad = *autopilot;
            else
                pad = w.read_pad ? w.read_pad() : race::NEUTRAL_PAD;
            if (!finished_online) {
                std::uint32_t buttons = 0;
                if (online && w.pause_open && !autopilot)
                    buttons = 0;
                else if (autopilot)
                    buttons = w.read_pad ? race::pad_buttons(w.read_pad()) : 0;
                else
                    buttons = race::pad_buttons(pad);
                const std::uint32_t previous = autopilot ? state.previous_buttons : rb.race().karts[*local].prev_buttons;
                camera = race::camera_step(previous, buttons);
                state.previous_buttons = buttons;
            }
            pad = race::from_wire(pad);
            const auto r = rb.add_pad(*local, f, pad);
            if (!r) util::panic(fmt::format("our pads come in order: {}", race::rollback::hole_text(r.error())));
            if (online && w.net) w.net->send_pad(pad);
        }
    }

    // 17. Status line.
    write_status(w, f, rb.frame() - rb.confirmed_frame());

    // 18. Re-simulation, with the poses it replaces for smoothing.
    std::uint32_t redone = 0;
    if (rb.has_mismatch()) {
        const std::vector<race::KartSim> before = rb.race().karts;
        redone = rb.resimulate(w.level);
        if (w.hooks.correction) w.hooks.correction(before, redone);
    }

    // 19. Advance.
    auto advanced = rb.advance(w.level);
    redone += advanced.resimulated;
    if (redone != 0 && online) {
        ++lr->rollbacks;
        lr->rollback_ticks += redone;
    }

    // 20. State hashes.
    for (const auto& [tick, hash] : rb.take_pending_hashes()) {
        if (w.net) w.net->tick_hash(tick, hash);
        if (!online) continue;
        lr->our_hashes.insert(tick, hash);
        lr->our_hashes.trim();
        for (std::size_t p = 0; p < lr->their_hashes.size() && p < players; ++p) {
            if (p == lr->hash_slot || !lr->races_at(static_cast<std::uint32_t>(p), tick)) continue;
            const auto theirs = lr->their_hashes[p].get(tick);
            if (theirs && *theirs != hash)
                report_mismatch(*lr, Mismatch{Mismatch::Kind::HashesDiffer, hash, *theirs, static_cast<std::uint32_t>(p), tick, false});
        }
    }

    // 21. Presentation of the stepped frame, with the kart the camera follows.
    if (advanced.outcome != race::rollback::Outcome::Stepped || !advanced.output) return false;
    state.frozen = false;
    const race::Race& r = rb.race();
    const std::uint32_t before = s.viewed_slot;
    std::uint32_t followed = local.value_or(0);
    if (online) {
        const auto out = [&](std::int64_t i) { return i < 0 || static_cast<std::size_t>(i) >= players || lr->gone[i]; };
        if (watching) {
            std::int64_t v = lr->view_slot;
            if (camera != 0 || out(v)) {
                const std::int64_t step = camera != 0 ? camera : 1;
                const std::int64_t n = static_cast<std::int64_t>(players);
                if (n > 0) {
                    v = wrap_index(v + step, n);
                    for (std::int64_t k = 0; k < n && out(v); ++k) v = wrap_index(v + step, n);
                }
            }
            lr->view_slot = static_cast<std::uint32_t>(v);
        } else {
            const bool mine_finished = kart_finished(r, *local);
            if (!mine_finished || lr->view_slot >= players || out(lr->view_slot)) lr->view_slot = *local;
            if (mine_finished && camera != 0) {
                auto order = collect_indices(lr->gone, 0, players, r);
                std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
                for (std::size_t p = 0; p < order.size(); ++p) {
                    if (order[p].second != lr->view_slot) continue;
                    const std::int64_t at = wrap_index(static_cast<std::int64_t>(p) + camera, static_cast<std::int64_t>(order.size()));
                    lr->view_slot = static_cast<std::uint32_t>(order[static_cast<std::size_t>(at)].second);
                    break;
                }
            }
        }
        followed = lr->view_slot;
    }
    s.viewed_slot = followed;
    if (w.hooks.present) w.hooks.present(SteppedFrame{&*advanced.output, followed, followed != before, camera});
    return true;
}

}  // namespace

namespace {

// The text in lines of at most `width` characters, broken at spaces; a word longer than a line is
// cut where the line is full.
std::string wrapped(std::string_view text, std::size_t width) {
    const auto length = [](std::string_view s) {
        return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    std::string out;
    std::size_t used = 0;  // characters on the line being filled
    const auto put = [&](std::string_view word) {
        while (length(word) > width) {
            if (used > 0) out += '\n';
            std::size_t cut = 0;
            for (std::size_t n = 0; cut < word.size() && n < width; ++n)
                do ++cut;
                while (cut < word.size() && (word[cut] & 0xC0) == 0x80);
            out.append(word.substr(0, cut));
            used = width;
            word.remove_prefix(cut);
        }
        if (word.empty()) return;
        if (used > 0 && used + 1 + length(word) > width) {
            out += '\n';
            used = 0;
        }
        if (used > 0) {
            out += ' ';
            ++used;
        }
        out.append(word);
        used += length(word);
    };
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (at > 0) out += '\n';
        used = 0;
        std::string_view line = text.substr(at, end - at);
        while (!line.empty()) {
            const std::size_t space = std::min(line.find(' '), line.size());
            put(line.substr(0, space));
            line.remove_prefix(std::min(space + 1, line.size()));
        }
        at = end + 1;
    }
    return out;
}

}  // namespace

toast::Toast unreadable_brain_toast(std::string text) {
    // The notice comes with the start lights: the row stands under the lamps (whose row ends 216
    // logical pixels down; the toast column starts at 117.9) and its lines are short enough to pass
    // between the standings board and the window's right edge, in the game's font (66 of its
    // characters) or in the engine's wider one (54).
    const std::size_t width = toast::bitmap_lines(text) ? 66 : 54;
    return toast::Toast{wrapped(text, width), 8000, BOTS_COLOR, 28.0f, 104.0f};
}

void run_tick(TickState& state, TickWorld& w) {
    // Whatever keeps the race from stepping (pause, freeze, a late player, a start not given yet),
    // the picture stands at the newest step: the fixed clock still runs on, and what is drawn
    // between the last two steps would swing back at every step it does not take.
    if (step_race(state, w) || state.frozen) return;
    if (w.hooks.freeze_presentation) w.hooks.freeze_presentation();
    state.frozen = true;
}

std::string status_text(const LobbyRace& lr, std::size_t players, std::uint32_t frame, std::uint32_t depth) {
    const std::string who =
        lr.own_slot < players ? fmt::format("you p{}", lr.own_slot) : fmt::format("watching p{}", lr.view_slot);
    std::string text = fmt::format("NET {} {}/{}{}  predicting {}  rollbacks {} ({} ticks)", frame, who, players,
                                   lr.running ? "" : " (waiting)", depth, lr.rollbacks, lr.rollback_ticks);
    for (const auto& m : lr.mismatches) text += fmt::format("  DESYNC with p{} at {}", m.slot, m.tick);
    return text;
}

std::vector<std::pair<std::uint64_t, race::Pad>> neutral_pads(std::uint64_t first, std::uint64_t end) {
    std::vector<std::pair<std::uint64_t, race::Pad>> pads;
    for (std::uint64_t i = first; i < end; ++i) pads.emplace_back(i, race::NEUTRAL_PAD);
    return pads;
}

std::vector<std::pair<std::int16_t, std::uint64_t>> collect_indices(const std::vector<bool>& flags, std::uint64_t first,
                                                                    std::uint64_t end, const race::Race& race) {
    std::vector<std::pair<std::int16_t, std::uint64_t>> out;
    for (std::uint64_t i = first; i < end; ++i) {
        if (i >= race.karts.size()) util::panic(fmt::format("kart {} is not in a race of {}", i, race.karts.size()));
        if (i < flags.size() && flags[i]) continue;
        out.emplace_back(race.karts[i].driver.driver_rank, i);
    }
    return out;
}

std::int64_t wrap_index(std::int64_t i, std::int64_t n) {
    const std::int64_t r = i % n;
    return r < 0 ? r + n : r;
}

}  // namespace client::drive
