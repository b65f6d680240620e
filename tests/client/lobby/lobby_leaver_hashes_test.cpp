// A racer of three freezes, is removed, comes back and races on alone: the hashes of its own race
// reach an honest guest before and after the news of its removal. The guest runs as the program
// does, the lobby's events then the drive tick over the lobby's network handle; the host and the
// leaver are drive ticks, and the test carries what they send as their sessions would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/drive/systems.hpp"
#include "client/drive/tick.hpp"
#include "client/lobby/events.hpp"
#include "lobby_fakes.hpp"
#include "support/lev_level.hpp"
#include "support/pad_script.hpp"

namespace {

using client::lobby::LobbyRace;
using client::lobby::PadEntry;
using net::NetCommand;
using net::NetEvent;
using race::Pad;

constexpr std::uint32_t TRACK = 0;
constexpr std::uint8_t HOST = 0, GUEST = 1, LEAVER = 2;

const loader::level::Level& ring() { return support::race_ring_level(); }

Pad scripted(std::uint32_t slot, std::uint32_t f) {
    const auto& frames = support::golden_race_pads().frames;
    return frames[std::min<std::size_t>(f, frames.size() - 1)][slot];
}

NetEvent::RaceStart start(std::uint8_t own) {
    NetEvent::RaceStart e;
    e.player = own;
    for (std::uint8_t i = 0; i < 3; ++i) {
        e.characters.push_back(i);
        e.members.push_back(lobby_test::peer(static_cast<std::uint8_t>(i + 1)));
    }
    e.track = TRACK;
    e.map_hash = 0xABCD;
    e.laps = 3;
    return e;
}

// What one side sent in a tick.
struct Sent {
    std::vector<std::pair<std::uint32_t, Pad>> pads;  // frame, pad
    std::vector<std::pair<std::uint32_t, std::uint64_t>> hashes;
    std::vector<PadEntry> relays;
};

// The host or the leaver: its drive tick over its race, with what it sends recorded.
struct Racer final : client::drive::NetSink {
    std::uint32_t slot;
    client::drive::RaceSession session;
    client::drive::TickState state;
    LobbyRace race;
    Sent sent;
    std::vector<client::toast::Toast> toasts;

    explicit Racer(std::uint8_t s) : slot(s), race(client::lobby::race_from(start(s))) {
        race.loaded = true;
        race.running = true;
    }
    void send_pad(Pad p) override { sent.pads.emplace_back(session.rollback->frame(), p); }
    void send_bot_pads(std::vector<Pad>) override {}
    void relay_pads(std::uint32_t s, std::uint32_t first, std::vector<Pad> pads) override {
        sent.relays.push_back({s, first, std::move(pads)});
    }
    void tick_hash(std::uint32_t tick, std::uint64_t hash) override { sent.hashes.emplace_back(tick, hash); }
    Sent run() {
        client::drive::TickWorld w{session, ring()};
        w.level_track = TRACK;
        w.lobby_race = &race;
        w.net = this;
        w.toasts = &toasts;
        w.read_pad = [this] { return scripted(slot, session.rollback->frame()); };
        client::drive::run_tick(state, w);
        return std::exchange(sent, {});
    }
};

// The honest guest, as the program runs it.
struct Guest {
    client::lobby::Lobby lobby;
    lobby_test::RecordingNet net;
    client::drive::RaceSession session;
    client::drive::TickState state;
    std::uint32_t frame = 0;         // of its next pad
    std::vector<std::string> shown;  // toasts and error lines

    Guest() {
        net.attach(lobby);
        lobby.guest = true;
        net.feed({start(GUEST)});
        apply({});
        lobby.race->loaded = true;
        net.feed({NetEvent::Go{}});
        apply({});
    }
    void apply(std::vector<NetEvent::Variant> events) {
        net.feed(std::move(events));
        const client::lobby::EventEnv env{[](std::uint32_t, std::uint64_t) { return true; }};
        const auto out = client::lobby::handle_events(lobby, env);
        for (const auto& t : out.toasts) shown.push_back(t.text);
        for (const auto& l : out.lines)
            if (l.level == client::lobby::ReportLine::Level::Error) shown.push_back(l.text);
    }
    Sent run(std::vector<NetEvent::Variant> events) {
        apply(std::move(events));
        client::drive::TickWorld w{session, ring()};
        w.level_track = TRACK;
        w.lobby_race = &*lobby.race;
        client::drive::HandleSink sink(*lobby.net);
        w.net = &sink;
        std::vector<client::toast::Toast> toasts;
        w.toasts = &toasts;
        w.read_pad = [this] { return scripted(GUEST, session.rollback->frame()); };
        client::drive::run_tick(state, w);
        for (const auto& t : toasts) shown.push_back(t.text);
        Sent sent;
        for (auto& c : net.sent()) {
            if (const auto* p = std::get_if<NetCommand::Pad>(&c.v)) sent.pads.emplace_back(frame++, p->pad);
            if (const auto* h = std::get_if<NetCommand::TickHash>(&c.v)) sent.hashes.emplace_back(h->tick, h->hash);
            if (auto* r = std::get_if<NetCommand::RelayPads>(&c.v)) sent.relays.push_back({r->slot, r->tick, std::move(r->pads)});
        }
        return sent;
    }
};

enum class Arrive { AsMade, AfterTheGuestHashedThem };

// The three race; the leaver freezes at tick 151 and the others run on until they wait for it; it
// comes back, its pads lost (the host has removed it), and races on alone on the others' pads. Its
// hashes go to the guest as it makes them, or once the guest has hashed those ticks itself.
struct Removal {
    Racer host{HOST}, leaver{LEAVER};
    Guest guest;
    Sent from_host, from_guest, from_leaver;
    std::vector<NetEvent::Variant> to_guest;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> held;  // the leaver's hashes not yet sent on
    std::map<std::uint32_t, std::uint64_t> guest_hashes, leaver_hashes;
    std::vector<PadEntry> relay_reports;
    bool frozen = false, back = false;
    Arrive arrive;

    explicit Removal(Arrive a) : arrive(a) {
        for (int t = 0; t < 151; ++t) tick();
        frozen = true;
        for (int t = 0; t < 90; ++t) tick();
        frozen = false;
        back = true;
        for (int t = 0; t < 70; ++t) tick();
        // The host removes it: both report its last pads, and the host relays the run that
        // reaches furthest to everyone who stays.
        to_guest.push_back(NetEvent::SlotLeft{LEAVER});
        host.race.left_slots.push_back(LEAVER);
        tick();
        tick();
        EXPECT_EQ(relay_reports.size(), 2u);
        PadEntry relay{LEAVER, 0, {}};
        for (auto& r : relay_reports)
            if (r.first + r.pads.size() > relay.first + relay.pads.size()) relay = std::move(r);
        to_guest.push_back(NetEvent::RelayedPads{relay.pads, LEAVER, relay.first});
        host.race.relayed.push_back(relay);
        for (int t = 0; t < 240; ++t) tick();
        for (const auto& [t, h] : held) to_guest.push_back(NetEvent::Hash{LEAVER, h, t});
        tick();
        tick();
    }

    void tick() {
        // What each sent last tick arrives now.
        for (const auto& [f, p] : from_host.pads) {
            to_guest.push_back(NetEvent::Pads{{p}, HOST, f});
            leaver.race.pads.push_back({HOST, f, {p}});
        }
        for (const auto& [f, p] : from_guest.pads) {
            host.race.pads.push_back({GUEST, f, {p}});
            leaver.race.pads.push_back({GUEST, f, {p}});
        }
        if (!back)
            for (const auto& [f, p] : from_leaver.pads) {
                to_guest.push_back(NetEvent::Pads{{p}, LEAVER, f});
                host.race.pads.push_back({LEAVER, f, {p}});
            }
        for (const auto& [t, h] : from_host.hashes) {
            to_guest.push_back(NetEvent::Hash{HOST, h, t});
            leaver.race.their_hashes[HOST].insert(t, h);
        }
        for (const auto& [t, h] : from_guest.hashes) {
            host.race.their_hashes[GUEST].insert(t, h);
            leaver.race.their_hashes[GUEST].insert(t, h);
            guest_hashes.emplace(t, h);
        }
        for (const auto& [t, h] : from_leaver.hashes) {
            leaver_hashes.emplace(t, h);
            if (back && arrive == Arrive::AfterTheGuestHashedThem) {
                held.emplace_back(t, h);
                continue;
            }
            to_guest.push_back(NetEvent::Hash{LEAVER, h, t});
            host.race.their_hashes[LEAVER].insert(t, h);
        }
        for (auto* from : {&from_guest, &from_host})
            for (auto& r : from->relays) relay_reports.push_back(std::move(r));
        from_host = host.run();
        from_guest = guest.run(std::exchange(to_guest, {}));
        from_leaver = frozen ? Sent{} : leaver.run();
    }
};

TEST(LobbyLeaverHashes, AnHonestRacerIsNotToldOutOfSyncWhenAnotherIsRemoved) {
    for (const Arrive arrive : {Arrive::AsMade, Arrive::AfterTheGuestHashedThem}) {
        const char* what = arrive == Arrive::AsMade ? "its hashes as made" : "its hashes late";
        Removal r(arrive);
        LobbyRace& race = *r.guest.lobby.race;
        const std::uint32_t left_at = race.left_at[LEAVER];
        EXPECT_EQ(r.host.race.left_at[LEAVER], left_at) << what << ": the host and the guest agree where it left";
        // It froze after its pad of tick 150; the last hash of the race it raced is of tick 150,
        // which it made only once it came back.
        EXPECT_EQ(left_at, 151u) << what;
        ASSERT_TRUE(r.leaver_hashes.contains(150) && r.guest_hashes.contains(150)) << what;
        EXPECT_EQ(r.leaver_hashes.at(150), r.guest_hashes.at(150)) << what;
        // Past it the leaver's own race parts from this one.
        std::size_t differing = 0;
        for (const auto& [t, h] : r.leaver_hashes)
            if (t >= left_at && r.guest_hashes.contains(t) && r.guest_hashes.at(t) != h) ++differing;
        EXPECT_GE(differing, 4u) << what;

        const auto& shown = r.guest.shown;
        for (const auto& s : shown) {
            EXPECT_EQ(s.find("Out of sync"), std::string::npos) << what << ": " << s;
            EXPECT_EQ(s.find("DESYNC"), std::string::npos) << what << ": " << s;
        }
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& s) { return s.ends_with("left the race"); }))
            << what;
        EXPECT_TRUE(race.mismatches.empty()) << what << ": the guest recorded tick " << race.mismatches.front().tick;
        EXPECT_TRUE(r.host.race.mismatches.empty()) << what << ": the host recorded tick " << r.host.race.mismatches.front().tick;

        // A hash of a tick it raced is still compared: one unlike the guest's is a desync.
        r.guest.shown.clear();
        r.guest.apply({NetEvent::Hash{LEAVER, r.guest_hashes.at(150) ^ 1, 150}});
        EXPECT_EQ(r.guest.shown.size(), 2u) << what;
        EXPECT_TRUE(std::find(r.guest.shown.begin(), r.guest.shown.end(), "Out of sync with player 2 (tick 150)") !=
                    r.guest.shown.end())
            << what;
    }
}

}  // namespace
