// Eight machines race each other through their drive ticks, one player each, linked by an
// in-memory stand-in for the lobby's queues that delays every pad by a table of frames. All must
// see the same race: equal hash histories, the same finish order, and no report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "client/drive/tick.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/pad_script.hpp"
#include "vehicle/driver.hpp"

namespace {

using client::drive::RaceSession;
using client::drive::TickState;
using client::drive::TickWorld;
using client::lobby::LobbyRace;
using client::lobby::PadEntry;
using race::Pad;

constexpr std::uint32_t KARTS = 8;

const loader::level::Level& ring() { return support::race_ring_level(); }

// The golden race's pad script: the pursuit of the ring recorded once for eight karts.
const support::PadScript& script() { return support::golden_race_pads(); }

Pad scripted(std::uint32_t slot, std::uint32_t f) {
    const auto& frames = script().frames;
    return frames[std::min<std::size_t>(f, frames.size() - 1)][slot];
}

struct InFlight {
    std::uint32_t arrives;  // tick at which the other machine sees it
    PadEntry entry;
};

// The network between the two machines: what one sends reaches the other's lobby race after a
// delay that depends on the tick it was sent in.
struct Wire : client::drive::NetSink {
    std::uint32_t from = 0;
    std::uint32_t* now = nullptr;
    std::vector<std::deque<InFlight>*> to;
    RaceSession* session = nullptr;
    std::vector<LobbyRace*> others;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> hashes;

    std::uint32_t delay() const { return 1 + (*now * 7 + from * 3) % 6 + ((*now / 200) % 2 ? 9 : 0); }
    std::uint32_t frame() const { return session->rollback->frame(); }
    void send_pad(Pad p) override {
        for (auto* inbox : to) inbox->push_back({*now + delay(), PadEntry{from, frame(), {p}}});
    }
    void send_bot_pads(std::vector<Pad>) override {}
    void relay_pads(std::uint32_t, std::uint32_t, std::vector<Pad>) override {}
    void tick_hash(std::uint32_t tick, std::uint64_t hash) override {
        hashes.emplace_back(tick, hash);
        for (auto* o : others) o->their_hashes[from].insert(tick, hash);
    }
};

struct Machine {
    std::uint32_t slot;
    RaceSession session;
    TickState state;
    LobbyRace lobby;
    Wire wire;
    std::deque<InFlight> inbox;
    std::vector<client::toast::Toast> toasts;

    explicit Machine(std::uint32_t s) : slot(s) {
        lobby.characters.assign(KARTS, 0);
        for (std::uint32_t i = 0; i < KARTS; ++i) lobby.characters[i] = static_cast<std::uint8_t>(i);
        lobby.names.assign(KARTS, "p");
        lobby.their_hashes.resize(KARTS);
        lobby.own_slot = s;
        lobby.hash_slot = s;
        lobby.view_slot = s;
        lobby.track = 0;
        lobby.loaded = true;
        lobby.running = true;
        wire.from = s;
        wire.session = &session;
    }

    void run(std::uint32_t now) {
        while (!inbox.empty() && inbox.front().arrives <= now) {
            lobby.pads.push_back(std::move(inbox.front().entry));
            inbox.pop_front();
        }
        TickWorld w{session, ring()};
        w.lobby_race = &lobby;
        w.net = &wire;
        w.toasts = &toasts;
        w.read_pad = [this] { return scripted(slot, session.rollback->frame()); };
        w.racer_setup = [](std::uint8_t c) { return race::KartSetup{.character = c}; };
        client::drive::run_tick(state, w);
    }

    bool all_finished() const {
        if (!session.rollback) return false;
        const auto& karts = session.rollback->race().karts;
        return std::all_of(karts.begin(), karts.end(),
                           [](const race::KartSim& k) { return k.driver.actions_flag_set & vehicle::ACTION_FINISHED; });
    }
};

TEST(DriveMachines, SameRaceOnEveryMachineWithDelayedPads) {
    std::vector<std::unique_ptr<Machine>> m;
    for (std::uint32_t s = 0; s < KARTS; ++s) m.push_back(std::make_unique<Machine>(s));
    std::uint32_t now = 0;
    for (auto& x : m) {
        x->wire.now = &now;
        for (auto& y : m)
            if (y != x) {
                x->wire.to.push_back(&y->inbox);
                x->wire.others.push_back(&y->lobby);
            }
    }
    const auto done = [&] {
        return std::all_of(m.begin(), m.end(), [](const auto& x) {
            return x->all_finished() && x->session.rollback->confirmed_frame() == x->session.rollback->frame();
        });
    };
    for (; now < 3000 && !done(); ++now)
        for (auto& x : m) x->run(now);
    for (const auto& x : m) ASSERT_TRUE(x->all_finished()) << "machine " << x->slot << " after " << now << " ticks";
    // Let the last pads arrive so that every machine confirms the same frames.
    for (std::uint32_t k = 0; k < 40; ++k, ++now)
        for (auto& x : m) x->run(now);

    std::uint32_t rollbacks = 0;
    for (const auto& x : m) rollbacks += x->lobby.rollbacks;
    EXPECT_GT(rollbacks, 0u) << "the delays must force re-simulations";
    const auto& ref = m[0];
    ASSERT_GT(ref->wire.hashes.size(), 40u);
    for (const auto& x : m) {
        const std::size_t n = std::min(x->wire.hashes.size(), ref->wire.hashes.size());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x->wire.hashes[i], ref->wire.hashes[i]) << "machine " << x->slot;
        EXPECT_EQ(x->session.rollback->race().records.winner, ref->session.rollback->race().records.winner);
        for (std::size_t k = 0; k < KARTS; ++k)
            EXPECT_EQ(x->session.rollback->race().karts[k].driver.driver_rank,
                      ref->session.rollback->race().karts[k].driver.driver_rank);
        EXPECT_TRUE(x->lobby.mismatches.empty()) << "machine " << x->slot;
    }
}

}  // namespace
