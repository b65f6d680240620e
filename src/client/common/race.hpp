#pragma once
// The race in progress as the network announced it: what the lobby's event handling receives for
// it (pads, lag, peers' state hashes) and what the drive tick keeps in it (finished flags, buffer
// depth, rollback counters, reports). It lives in the lobby from the race start until the race is
// stopped, ends or the lobby is left.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "net/peer.hpp"
#include "race/pad.hpp"
#include "race/race.hpp"
#include "race/rollback.hpp"

namespace client::lobby {

// The game's own bots of a race: their racers, their level and whether the race is part of a cup.
struct RetailBots {
    std::vector<std::uint8_t> characters;
    std::uint16_t difficulty = 0;
    bool cup = false;
    bool operator==(const RetailBots&) const = default;
};

// Pads of one slot, one per tick from `first` on.
struct PadEntry {
    std::uint32_t slot = 0;
    std::uint32_t first = 0;
    std::vector<race::Pad> pads;
    bool operator==(const PadEntry&) const = default;
};

// One detected desynchronisation: a slot's pads that never came, or a state hash that differs.
struct Mismatch {
    enum class Kind : std::uint8_t { PadMissing, HashesDiffer };
    Kind kind = Kind::PadMissing;
    std::uint64_t ours = 0;
    std::uint64_t theirs = 0;
    std::uint32_t slot = 0;
    std::uint32_t tick = 0;
    bool reported = false;
    bool operator==(const Mismatch&) const = default;
};

struct LobbyRace {
    std::vector<std::uint8_t> characters;  // one per racer slot
    std::vector<std::string> keys;
    std::vector<net::PeerId> peers;
    std::vector<std::string> names;
    std::vector<PadEntry> pads;                                    // released for the drive tick
    std::deque<std::pair<std::chrono::nanoseconds, PadEntry>> delayed;  // held back by the simulated lag
    std::vector<PadEntry> relay_work;                              // the drive tick's relay entries
    RetailBots retail;
    std::vector<std::uint8_t> loaded_characters;                   // racer assets loaded for this race
    std::vector<race::KartSetup> player_entries;                   // the racer slots' set-ups, from their bodies
    std::vector<race::KartSetup> bot_entries;                      // the retail bots' set-ups
    std::vector<race::rollback::HashHistory> their_hashes;         // one per racer slot
    std::uint32_t hash_slot = 0;
    race::rollback::HashHistory our_hashes;
    std::vector<float> lag;
    std::vector<Mismatch> mismatches;                              // at most one per slot
    std::vector<bool> gone;                                        // out of the race
    std::vector<bool> finished;
    std::vector<std::uint32_t> left_slots;
    std::vector<bool> departed;                                    // left: their pads are dropped
    // Per racer slot, the first tick its kart no longer races here (NO_FRAME while it races):
    // from there on this race and the one the leaver may still run alone part ways.
    std::vector<std::uint32_t> left_at;
    std::vector<PadEntry> relayed;
    std::uint32_t own_slot = 0;                                    // not below the slot count when watching
    std::uint32_t brain_bots = 0;                                  // the last slots of `characters`
    std::uint64_t map_hash = 0;
    std::uint32_t announced = 0;
    std::uint32_t view_slot = 0;                                   // the kart the camera follows
    std::uint32_t track = 0;
    std::uint32_t rollbacks = 0;
    std::uint32_t rollback_ticks = 0;
    float buffer = 0.0f;                                           // pace lead of the others' pads
    bool fresh = true;                                             // the drive tick has not built it yet
    bool loaded = false;
    bool restart_pending = false;                                  // a restart is agreed, not begun
    bool running = false;
    std::uint8_t laps = 3;

    std::size_t slots() const { return characters.size(); }
    bool watching() const { return own_slot >= slots(); }
    // Whether `slot`'s state hash of `tick` is one of this race: a racer that left raced up to the
    // tick it left at, and what it hashes after it is of a race of its own.
    bool races_at(std::uint32_t slot, std::uint32_t tick) const { return slot >= left_at.size() || tick < left_at[slot]; }
    bool has_report(std::uint32_t slot) const {
        for (const auto& m : mismatches)
            if (m.slot == slot) return true;
        return false;
    }
};

}  // namespace client::lobby
