#include <gtest/gtest.h>

#include <cmath>

#include "keys.hpp"
#include "net/session/lobby.hpp"
#include "net/session/pads.hpp"

namespace {

using namespace net::session;
using net::Pad;
using namespace std::chrono_literals;

std::vector<Pad> run(Pad from, std::size_t n) {
    std::vector<Pad> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(from + i);
    return out;
}

// Delivery as a receiver does it: insert, take what is new, leave the window empty.
std::vector<Pad> deliver(PadWindow& w, std::uint32_t first, const std::vector<Pad>& pads) {
    const std::uint32_t old = w.end();
    EXPECT_FALSE(w.insert(first, pads).has_value());
    const std::uint32_t now = w.end();
    auto out = w.take(old, now);
    w.drop_before(now);
    return out;
}

TEST(PadWindow, OverlappingRunsDeliverEachTickOnceAndAGapIsTheEnd) {
    PadWindow w;
    w.start = 10;
    EXPECT_EQ(deliver(w, 10, run(10, 5)), run(10, 5));  // ticks 10-14
    EXPECT_EQ(deliver(w, 12, run(12, 5)), run(15, 2));  // only 15-16 are new
    EXPECT_EQ(deliver(w, 12, run(12, 5)), std::vector<Pad>{});  // a repeat adds nothing
    EXPECT_EQ(w.start, 17u);
    const auto gap = w.insert(20, run(20, 1));
    ASSERT_TRUE(gap.has_value());
    EXPECT_EQ(gap->text(), "Gap { have_until: 17, packet_starts: 20 }");
    EXPECT_EQ(w.end(), 17u);
}

// A run that cannot be placed: beyond the furthest tick played plus the prediction window it is
// no pad of this race; up to there, a gap its sender could have filled. No sum may wrap.
TEST(PadWindow, AnUnplacedRunIsFarOrAGap) {
    struct Case {
        std::uint32_t first, furthest;
        Unplaced want;
    };
    const Case cases[] = {
        {135, 130, Unplaced::Gap},
        {250, 130, Unplaced::Gap},
        {251, 130, Unplaced::FarFuture},
        {4'000'000'000u, 120, Unplaced::FarFuture},
        {4'294'967'295u, 4'294'967'200u, Unplaced::Gap},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_unplaced(c.first, c.furthest), c.want) << c.first << " after " << c.furthest;
}

// A datagram carries the oldest 120 pads not acknowledged; the window keeps up to 480, so a sender
// whose member trails by more than one datagram leaves no gap in its run.
TEST(PadWindow, SendingTrimsByTheAckAndToTheCap) {
    struct Case {
        std::uint32_t start;
        std::size_t pads;
        std::uint32_t ack;
        std::uint32_t own_ack;
        std::size_t left;
        std::size_t kept;
        std::uint32_t first;
        std::int32_t lead;
    } cases[] = {
        {0, 3, 0, 0, 3, 3, 0, 3},              // nothing acknowledged
        {0, 3, 2, 5, 1, 1, 2, -2},             // two acknowledged; the member is ahead of us
        {0, 3, 9, 1, 0, 0, 3, 2},              // an ack beyond the end counts as the end
        {0, 200, 0, 0, 120, 200, 0, 200},      // the oldest 120 go; the rest wait for the ack
        {50, 130, 40, 0, 120, 130, 50, 180},   // an old ack removes nothing
        {0, 600, 0, 0, 120, 480, 120, 600},    // beyond 480 the oldest are lost
        {0, 600, 200, 0, 120, 400, 200, 600},  // ...unless acknowledged
    };
    for (const auto& c : cases) {
        PadWindow w;
        w.start = c.start;
        for (std::size_t i = 0; i < c.pads; ++i) w.pads.push_back(c.start + i);
        const Outgoing out = pads_to_send(w, c.ack, c.own_ack);
        EXPECT_EQ(out.pads.size(), c.left) << c.pads << " " << c.ack;
        EXPECT_EQ(w.pads.size(), c.kept) << c.pads << " " << c.ack;
        EXPECT_EQ(out.first_tick, c.first);
        if (!out.pads.empty()) {
            EXPECT_EQ(out.pads.front(), c.first) << "the run starts at its first tick";
        }
        EXPECT_EQ(w.start, c.first);
        EXPECT_EQ(out.ack_tick, c.own_ack);
        EXPECT_EQ(out.lead, c.lead);
    }
}

TEST(PadWindow, LagHalvesTheDifferenceOfTheLeads) {
    const struct {
        std::uint32_t sent, received;
        std::int32_t lead;
        float lag;
    } cases[] = {{100, 100, 0, 0.0f}, {110, 100, 0, 5.0f}, {100, 100, 6, -3.0f}, {3, 0xFFFFFFFEu, 0, 2.5f}, {0, 5, 0, -2.5f}};
    for (const auto& c : cases) EXPECT_NEAR(lag_value(c.sent, c.received, c.lead), c.lag, 1e-6) << c.sent;
}

TEST(SlotRelay, TheRunReachingFurthestWinsAndATieKeepsTheFirst) {
    SlotRelay r;
    r.waiting = {0, 1, 2};
    r.record(0, 90, run(1, 10));   // reaches 100
    r.record(1, 94, run(2, 10));   // 104
    r.record(2, 100, run(3, 4));   // 104 too: the earlier stays
    EXPECT_TRUE(r.waiting.empty());
    EXPECT_EQ(r.tick, 94u);
    EXPECT_EQ(r.pads, run(2, 10));
}

std::vector<Entrant> entrants(std::size_t racing, std::size_t watching) {
    std::vector<Entrant> out;
    for (std::size_t i = 0; i < racing + watching; ++i)
        out.push_back({net_test::key_from_seed(static_cast<std::uint8_t>(10 + i)), static_cast<std::uint8_t>(i + 1), i >= racing, i == 1});
    return out;
}

TEST(RacePlan, SlotsBotsAndTheFullGrid) {
    const auto host = net_test::key_from_seed(1);
    const std::vector<std::uint8_t> race_list{20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    {
        const auto roster = entrants(3, 2);
        const RacePlan p = plan_race(host, 5, false, roster, {}, race_list);
        EXPECT_EQ(p.brain_bots, 4);
        EXPECT_EQ(p.karts, 8u);
        EXPECT_EQ(p.characters, (std::vector<std::uint8_t>{5, 1, 2, 3, 20, 21, 22, 23}));
        EXPECT_EQ(p.slots, (std::vector<std::size_t>{1, 2, 3, 8, 9}));
        ASSERT_EQ(p.members.size(), 10u);
        for (std::size_t s : {0, 4, 5, 6, 7}) EXPECT_EQ(p.members[s], host);
        EXPECT_EQ(p.members[8], roster[3].id);
        EXPECT_EQ(p.member_flags, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(p.benched.empty());
    }
    {
        const RacePlan p = plan_race(host, 5, true, entrants(3, 0), {1, 2, 3, 4, 5, 6}, race_list);
        EXPECT_EQ(p.retail, (std::vector<std::uint8_t>{1, 2, 3, 4}));  // 8 places - host - 3 racers
        EXPECT_EQ(p.brain_bots, 0);
        EXPECT_EQ(p.karts, 4u);
        EXPECT_EQ(p.member_flags[0], 1);
    }
    for (const std::size_t racing : {7u, 8u, 9u}) {
        const auto roster = entrants(racing, 1);
        const RacePlan p = plan_race(host, 5, false, roster, {1}, race_list);
        EXPECT_EQ(p.karts, 8u) << racing;
        EXPECT_EQ(p.brain_bots, 0);
        EXPECT_TRUE(p.retail.empty());
        EXPECT_EQ(p.benched.size(), racing - 7);
        // Benched racers are no members of the race: the watcher comes right after the drivers.
        for (std::size_t i = 7; i < racing; ++i) {
            EXPECT_EQ(p.slots[i], NO_SLOT);
            EXPECT_EQ(std::count(p.members.begin(), p.members.end(), roster[i].id), 0);
        }
        EXPECT_EQ(p.slots[racing], 8u);
        EXPECT_EQ(p.members.size(), 9u);
    }
    const RacePlan alone = plan_race(host, 5, false, {}, {}, {7, 8});
    EXPECT_EQ(alone.members.size(), 3u);
    EXPECT_EQ(alone.karts, 3u);
}

TEST(RacePlan, UnlinkedSlotsLeaveOutTheLeaverBotsAndTheGone) {
    const auto h = net_test::key_from_seed(1), a = net_test::key_from_seed(2), b = net_test::key_from_seed(3),
               c = net_test::key_from_seed(4), w = net_test::key_from_seed(5);
    const std::vector<net::PeerId> members{h, a, b, c, h, h, w};
    EXPECT_EQ(unlinked_slots(members, 6, 2, 1, {}), (std::set<std::uint64_t>{0, 2, 3, 6}));
    EXPECT_EQ(unlinked_slots(members, 6, 2, 1, {c}), (std::set<std::uint64_t>{0, 2, 6}));
}

TEST(Listing, CountAndCapacity) {
    const auto v20 = listing_value("lobby", "ring", 11, true, 20);
    EXPECT_EQ(v20.count, 20);
    EXPECT_EQ(v20.capacity, 20);
    EXPECT_EQ(v20.version, "brumak/lobby/18 sim 11");
    const auto v3 = listing_value("lobby", "ring", 11, false, 3);
    EXPECT_EQ(v3.count, 3);
    EXPECT_EQ(v3.capacity, 8);
    EXPECT_EQ(listing_value("", "", 11, false, 1000).count, 255);
}

// Only the racers furthest behind, behind this peer and silent for the limit; never while this
// peer hears nobody (a partition of everyone) or when every game stands at the same tick.
TEST(SilentRacers, OnlyTheFurthestBehindAndNeverWhenThisPeerHearsNobody) {
    const auto a = net_test::key_from_seed(2), b = net_test::key_from_seed(3);
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    const struct {
        std::uint32_t a_end, b_end, own;
        std::chrono::milliseconds a_quiet, b_quiet;
        std::chrono::milliseconds last_datagram;  // the latest datagram of either
        std::vector<net::PeerId> removed;
    } cases[] = {
        {100, 110, 120, 8000ms, 9000ms, 30ms, {a}},      // both silent: only the one furthest behind
        {100, 110, 120, 7900ms, 9000ms, 30ms, {}},       // 7.9 s is not 8
        {100, 110, 90, 9000ms, 9000ms, 30ms, {}},        // the host's own game is further behind
        {100, 100, 120, 8000ms, 8000ms, 30ms, {a, b}},   // equally far behind
        {110, 100, 120, 9000ms, 100ms, 30ms, {}},        // the one behind is not silent
        {120, 120, 120, 9000ms, 9000ms, 30ms, {}},       // every game at the same tick: nobody is waited for
        {100, 110, 120, 9000ms, 9000ms, 8000ms, {}},     // this peer hears nobody: a partition of everyone
        {100, 110, 120, 9000ms, 9000ms, 4100ms, {}},     // ...for more than half the limit
        {100, 110, 120, 9000ms, 9000ms, 3900ms, {a}},    // a game that hangs while its link still talks
    };
    for (const auto& c : cases) {
        const auto alive = t0 - c.last_datagram;
        const std::vector<LinkProgress> links{{a, c.a_end, t0 - c.a_quiet, alive}, {b, c.b_end, t0 - c.b_quiet, t0 - c.b_quiet}};
        EXPECT_EQ(silent_racers(links, c.own, t0), c.removed) << c.a_end << " " << c.a_quiet.count() << " " << c.last_datagram.count();
    }
}

// With one other racer, hearing nobody is that racer's silence: it goes at 8.0 s and stays at 7.9 s,
// as in any race.
TEST(SilentRacers, TheOnlyOtherRacerGoesAtTheLimitThoughNothingElseIsHeard) {
    const auto a = net_test::key_from_seed(2);
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    const struct {
        std::uint32_t a_end, own;
        std::chrono::milliseconds quiet;
        std::vector<net::PeerId> removed;
    } cases[] = {
        {100, 160, 8000ms, {a}},
        {100, 160, 7900ms, {}},
        {100, 160, 30000ms, {a}},
        {160, 160, 9000ms, {}},  // not waited for
        {100, 90, 9000ms, {}},   // the host's own game is further behind
    };
    for (const auto& c : cases) {
        const std::vector<LinkProgress> links{{a, c.a_end, t0 - c.quiet, t0 - c.quiet}};
        EXPECT_EQ(silent_racers(links, c.own, t0), c.removed) << c.a_end << " " << c.quiet.count();
    }
}

TEST(Promote, RefusalsInTheirOrder) {
    const auto own = net_test::key_from_seed(1), a = net_test::key_from_seed(2), w = net_test::key_from_seed(3),
               n = net_test::key_from_seed(4), left = net_test::key_from_seed(5), fresh = net_test::key_from_seed(6);
    PromoteState s{own, false, {{a, true, false, false}, {w, true, true, false}, {n, true, false, true}, {left, true, false, false}, {fresh, false, false, false}}, {left}};
    EXPECT_EQ(check_promote(s, own), "You are the host already");
    EXPECT_EQ(check_promote(s, w), "A player who only watches cannot host");
    EXPECT_EQ(check_promote(s, fresh), "A player who only watches cannot host");
    EXPECT_EQ(check_promote(s, n), "That player is behind a NAT that others cannot reach, and cannot host");
    EXPECT_EQ(check_promote(s, left), "There is no such player in the lobby");
    EXPECT_EQ(check_promote(s, a), std::nullopt);
    s.busy = true;
    EXPECT_EQ(check_promote(s, a), "You can't do that right now");
    EXPECT_EQ(check_promote(s, own), "You are the host already");
}

// The candidates after a host loss: the last roster's players, the lost host first, up to the
// players' bound, this peer last when it stands beyond them (a roster longer than any lobby) or is
// not listed yet; a watcher and a guest without a roster have none of their own.
TEST(HostCandidates, TheLastRostersPlayersUpToTheBoundAndThisPeerLast) {
    std::vector<net::PeerId> roster;
    for (std::uint8_t i = 10; i < 40; ++i) roster.push_back(net_test::key_from_seed(i));
    const auto first = [&](std::size_t n) { return std::vector<net::PeerId>(roster.begin(), roster.begin() + static_cast<std::ptrdiff_t>(n)); };
    const auto stranger = net_test::key_from_seed(50);
    EXPECT_EQ(host_candidates(roster, roster[3], false), first(MAX_PLAYERS));
    EXPECT_EQ(host_candidates(first(20), roster[15], false), first(20));
    auto beyond = first(MAX_PLAYERS);
    beyond.push_back(roster[27]);
    EXPECT_EQ(host_candidates(roster, roster[27], false), beyond);
    auto unlisted = first(3);
    unlisted.push_back(stranger);
    EXPECT_EQ(host_candidates(first(3), stranger, false), unlisted);
    EXPECT_EQ(host_candidates(first(3), stranger, true), first(3));
    EXPECT_EQ(host_candidates({}, stranger, false), std::vector<net::PeerId>{});
}

TEST(Chat, SevenAtOnceThenOneEveryTwoSeconds) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 50s;
    ChatBucket bucket(t0);
    int passed = 0;
    for (int i = 0; i < 8; ++i) passed += bucket.take(t0);
    EXPECT_EQ(passed, 7);
    EXPECT_FALSE(bucket.take(t0 + 1s));
    EXPECT_TRUE(bucket.take(t0 + 2s));
    EXPECT_FALSE(bucket.take(t0 + 2s));
    EXPECT_FALSE(bucket.take(t0 - 5s));  // a clock that went back gives nothing
}

TEST(HostTexts, ControlsGoLinesStayOnlyInNoticesAndTheCut) {
    EXPECT_EQ(clean_host_text("a\x1b[2Jb\nc\xc2\x85" "d", true), "a[2Jb\ncd");
    EXPECT_EQ(clean_host_text("a\nb\tc", false), "abc");
    std::string many;
    for (int i = 0; i < 1'200; ++i) many += "\xc3\xa9";
    EXPECT_EQ(clean_host_text(many, false).size(), 2'000u);
}

}  // namespace
