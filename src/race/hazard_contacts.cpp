// The frame's hazard contacts against the players, then the retail bots; plants that caught a
// kart start eating it; contacts that reach mines destroy them.
#include <algorithm>
#include <vector>

#include "instance/hazard.hpp"
#include "instance/touch.hpp"
#include "race/frame.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"
#include "vehicle/bot.hpp"
#include "vehicle/damage.hpp"

namespace race {

namespace {

using vehicle::Contact;
using vehicle::DamageKind;
using vehicle::Driver;
using vehicle::MineContact;

// A linear scan, used on the lists of plants that have already caught a kart during this step.
bool contains(const std::vector<std::uint64_t>& list, std::uint64_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// A sound of 0 means the contact has none. Only the low eight bits of the sound reach the command.
void feedback(const Driver& d, const Contact& c, vehicle::SoundQueue& events) {
    if (c.sound != 0) {
        events.push_back(vehicle::SoundCommand::one_shot(static_cast<std::uint8_t>(c.sound & 0xFF),
                                                         vehicle::reverb_bit(d.actions_flag_set)));
    }
    if (c.voice) events.push_back(vehicle::SoundCommand::voice(1, d.driver_id));
}

// A retail bot caught by a contact: it reacts through its bot data, not the kart physics.
void bot_reaction(Driver& d, DamageKind damage) {
    if (!d.bot) return;
    // The reaction is built on a copy that is stored back at the end, so an early return added in
    // between would lose the changes made to `bot` but keep those made directly to `d`.
    vehicle::BotData bot = *d.bot;
    d.pending_damage_type = 0;
    // A bot already being eaten skips the whole reaction: a later blast or squish in the same
    // frame cannot free it or give it speed. Its pending damage is still cleared.
    if (d.kart_state != vehicle::KART_EATEN) {
        d.kart_state = vehicle::KART_NORMAL;
        const bool damaged = (bot.flags & vehicle::bot::DAMAGED) != 0;
        switch (damage) {
            case DamageKind::Spin:
            case DamageKind::Burn:
                // A bot already damaged keeps its present speed and state, so a second spin or
                // burn does not slow it again. From a speed of 8000, a first hit leaves
                // `EARLY_RACER` 4000 on the ground and 8000 in the air, and the other characters
                // 2000.
                if (!damaged) {
                    if (d.character == vehicle::bot::EARLY_RACER) {
                        if (d.actions_flag_set & vehicle::ACTION_ON_GROUND) {
                            d.reserves = 0;
                            d.turbo_outside_timer = 0;
                            bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 1);
                        }
                    } else {
                        d.reserves = 0;
                        d.turbo_outside_timer = 0;
                        bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 2);
                    }
                    bot.flags |= vehicle::bot::DAMAGED;
                    bot.damage_state = vehicle::bot::DAMAGE_SPUN;
                    bot.phys.turbo_meter = 0;
                    bot.phys.squish_cooldown = 768;
                    bot.progress_cooldown = 0;
                }
                // Outside the `damaged` test, so a burn restarts the timer even on a bot that is
                // already damaged.
                if (damage == DamageKind::Burn) d.burn_timer = 3840;
                break;
            case DamageKind::Blast:
                d.reserves = 0;
                d.turbo_outside_timer = 0;
                // The speed cut (8000 becomes 1000) and the lift happen only on the first hit,
                // otherwise repeated blasts would add up their lifts. The upward speed and the
                // bounce count below start over with each blast.
                if (!damaged) {
                    bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 3);
                    bot.position_backup.y = util::wadd(bot.position_backup.y, 16384);
                }
                d.matrix_array = vehicle::KartAnim::none();
                bot.flags |= vehicle::bot::DAMAGED;
                bot.damage_state = vehicle::bot::DAMAGE_BLASTED;
                bot.phys.turbo_meter = 0;
                bot.phys.speed_y = 12288;
                bot.progress_cooldown = 0;
                bot.blast_bounce_count = 0;
                break;
            case DamageKind::Squish:
                d.squish_timer = 3840;
                d.reserves = 0;
                d.turbo_outside_timer = 0;
                // There is no `damaged` test here, so two squishes in a row halve the speed twice:
                // 8000, 4000, 2000.
                bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 1);
                bot.flags |= vehicle::bot::DAMAGED | vehicle::bot::DAMAGED_2;
                bot.damage_state = vehicle::bot::DAMAGE_SQUISHED;
                bot.phys.rot_xz = 3840;
                bot.phys.squish_cooldown = 768;
                bot.phys.turbo_meter = 0;
                bot.progress_cooldown = 0;
                bot.phys.speed_y = 0;
                break;
            case DamageKind::Eat:
                // Replaces the KART_NORMAL set above. This is the state that makes later contacts
                // skip the switch.
                d.kart_state = vehicle::KART_EATEN;
                bot.flags |= vehicle::bot::DAMAGED | vehicle::bot::DAMAGED_2;
                d.collision_disabled = true;
                bot.damage_state = vehicle::bot::DAMAGE_EATEN;
                bot.phys.rot_xz = 3360;
                bot.phys.speed_linear = 0;
                bot.phys.turbo_meter = 0;
                bot.phys.speed_y = 0;
                break;
        }
    }
    d.bot = bot;
}

// Which karts (bit k for kart k) stand inside each contact. The karts' points do not move during
// the phase, so each test is made once.
void karts_inside(const Race& race, std::vector<std::uint8_t>& inside) {
    // One byte per contact, which is enough only because the step checks that there are at most
    // MAX_KARTS karts. With karts 0 and 2 inside, the byte is 1 | 4 = 5.
    const std::vector<Contact>& contacts = race.tick.contacts;
    inside.assign(contacts.size(), 0);
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        // The mask stays 0 for these, and the mine pass does not consult it for them.
        if (contacts[i].mines == MineContact::Only) continue;
        for (std::size_t k = 0; k < race.karts.size(); ++k) {
            if (instance::in_trigger(contacts[i], race.karts[k].driver.inst_pos)) inside[i] |= static_cast<std::uint8_t>(1u << k);
        }
    }
}

// Players go in index order, and each walks the contacts in list order. A plant belongs to the
// first player it damages, so the order of the loops decides who is eaten when two stand in its
// reach.
void players_meet_contacts(Race& race, std::size_t players, std::span<const std::uint8_t> inside,
                           std::span<vehicle::SoundQueue> events, std::vector<std::uint64_t>& eaten) {
    const std::vector<Contact>& contacts = race.tick.contacts;
    for (std::size_t i = 0; i < players; ++i) {
        Driver& d = race.karts[i].driver;
        // Marks where this player's own catches begin. If player 0 was caught by one plant,
        // `before` is 1 for player 1, whose first plant is then `eaten[1]`.
        const std::size_t before = eaten.size();
        for (std::size_t n = 0; n < contacts.size(); ++n) {
            const Contact& c = contacts[n];
            if (((inside[n] >> i) & 1) == 0) continue;
            if (c.damage == DamageKind::Eat && contains(eaten, c.instance)) continue;
            // Read before the damage is applied, because the feedback depends on how the kart was
            // when the contact met it: one already spinning gets no second sound or voice.
            const std::uint8_t state = d.kart_state;
            // A contact that does no damage is not recorded, so its plant can still catch a later
            // player.
            if (!vehicle::apply_damage(d, static_cast<std::uint8_t>(c.damage), events[i])) continue;
            if (c.damage == DamageKind::Eat) eaten.push_back(c.instance);
            if (state != vehicle::KART_SPINNING) feedback(d, c, events[i]);
        }
        if (eaten.size() == before) continue;
        // Cleared first, so no earlier plant remains if none matches the id. When several plants
        // caught the player in one step, only the first is kept.
        d.plant_eating_me.reset();
        for (const instance::Plant& p : race.instances.plants) {
            if (p.instance == eaten[before]) {
                d.plant_eating_me = vehicle::PlantEater{p.pos, p.matrix, p.side};
                break;
            }
        }
    }
}

// A contact reaches at most one bot, and none at all while a player stands inside it, even if that
// player took no damage. Must run after the player pass, which fills `eaten`.
void bots_meet_contacts(Race& race, std::size_t players, std::span<const std::uint8_t> inside,
                        const std::vector<std::uint64_t>& eaten, std::vector<std::uint64_t>& bots_eaten) {
    // The low bits are the players: with 2 players the mask is binary 11, so bits 2 and up are
    // bots.
    const std::uint32_t player_bits = (1u << players) - 1;
    for (std::size_t n = 0; n < race.tick.contacts.size(); ++n) {
        const Contact& c = race.tick.contacts[n];
        if (c.mines == MineContact::Only || (inside[n] & player_bits) != 0) continue;
        // The ids are compared, not the contacts, so a plant that made several contacts still
        // catches one kart.
        if (c.damage == DamageKind::Eat && (contains(eaten, c.instance) || contains(bots_eaten, c.instance))) continue;
        // Runs from the last kart down to the first bot: with 8 karts and 2 players, 7 down to 2.
        // The highest bot inside takes the contact, and the break spares the others.
        for (std::size_t k = race.karts.size(); k-- > players;) {
            if (((inside[n] >> k) & 1) == 0) continue;
            bot_reaction(race.karts[k].driver, c.damage);
            if (c.damage == DamageKind::Eat) bots_eaten.push_back(c.instance);
            break;
        }
    }
}

// `inside` covers the contacts the hazards made; the plants' chewing volumes come after them and
// are for mines only.
void mines_meet_contacts(Race& race, std::span<const std::uint8_t> inside) {
    std::vector<weapon::Mine>& mines = race.weapons.mines;
    for (std::size_t n = 0; n < race.tick.contacts.size(); ++n) {
        const Contact& c = race.tick.contacts[n];
        if (c.mines == MineContact::Ignored) continue;
        if (c.mines == MineContact::IfNoDriver) {
            // Any kart counts here, player or bot. Contacts added after the masks were made have
            // no entry in `inside`, so the karts are tested directly, and reading the mask without
            // the size test would run past its end.
            const bool driver_inside =
                n < inside.size() ? inside[n] != 0
                                  : std::any_of(race.karts.begin(), race.karts.end(),
                                                [&c](const KartSim& k) { return instance::in_trigger(c, k.driver.inst_pos); });
            if (driver_inside) continue;
        }
        // The last mine inside the contact ends the search, even when it is already dead or riding
        // and nothing happens to it. One contact therefore destroys at most one mine.
        for (std::size_t m = mines.size(); m-- > 0;) {
            weapon::Mine& mine = mines[m];
            if (!instance::in_trigger(c, mine.pos)) continue;
            const bool riding = mine.kind == weapon::MineKind::Tnt && mine.state.kind != weapon::MineState::Kind::Ground;
            if (!mine.dead && !riding) {
                // The mine is only marked dead and shrunk to nothing, not erased, so the list
                // keeps its indices. The dead flag also stops a second contact from queueing
                // another detonation for it.
                race.weapons.pending.detonations.push_back({mine.kind, mine.pos, mine.rot, false});
                mine.pooled = false;
                mine.scale_xz = 0;
                mine.scale_y = 0;
                mine.dead = true;
            }
            break;
        }
    }
}

}  // namespace

void hazard_contacts_step(Race& race, const loader::level::Level& level, std::span<vehicle::SoundQueue> events) {
    (void)level;
    const std::size_t players = race.player_count();
    // These checks come first because the later passes index karts and events by kart number and
    // pack the karts into eight bits.
    util::check(players <= race.karts.size() && events.size() >= race.karts.size(), "more players than karts");
    util::check(race.karts.size() <= MAX_KARTS, "a race holds at most eight karts");
    std::vector<std::uint8_t> inside;
    karts_inside(race, inside);
    std::vector<std::uint64_t> eaten, bots_eaten;
    players_meet_contacts(race, players, inside, events, eaten);
    // The bites below wait until both passes are done, since they are handed `race.tick`, whose
    // contact list the passes are walking. Mines go last, so that they also meet the contacts the
    // bites add.
    if (players < race.karts.size()) bots_meet_contacts(race, players, inside, eaten, bots_eaten);
    // Plants that caught a kart start eating it at once.
    for (std::uint64_t id : eaten) {
        for (instance::Plant& p : race.instances.plants) {
            if (p.instance == id) instance::hazard::plant::bite(p, race.tick);
        }
    }
    for (std::uint64_t id : bots_eaten) {
        for (instance::Plant& p : race.instances.plants) {
            if (p.instance == id) instance::hazard::plant::bite_quietly(p, race.tick);
        }
    }
    mines_meet_contacts(race, inside);
}

}  // namespace race
