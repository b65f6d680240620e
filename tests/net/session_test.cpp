// Whole sessions on loopback: several peers in one runtime, each with its own endpoint, finding one
// another through a shared address book.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/ranges.h>

#include "loop.hpp"
#include "lossy_proxy.hpp"
#include "net/conn.hpp"
#include "net/realm.hpp"
#include "server.hpp"
#include "net/protocols.hpp"
#include "net/session/run.hpp"
#include "session_peers.hpp"

namespace {

using namespace std::chrono_literals;
using net_test::check;
using net_test::sleep;
using net::NetCommand;
using net::NetEvent;
using namespace net_test::session;

TEST(Session, HostAloneStartsAndGoesAtOnce) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Ann");
        check(bool(co_await next<NetEvent::Address>(*host)), "address");
        check(co_await roster_of(*host, 1), "roster of one");
        host->send(NetCommand::SetRaceList{two_bots()});
        host->send(NetCommand::SetTrack{choice()});
        auto rs = co_await next<NetEvent::RaceStart>(*host);
        check(rs && rs->members.size() == 3 && rs->brain_bots == 2 && rs->characters.size() == 3, "race start with two bots");
        host->send(NetCommand::Loaded{});
        check(bool(co_await next<NetEvent::Go>(*host)), "go");
        host->stop.reset();
        check(co_await until([&] { return host->ended(); }), "ended");
        check(host->result->has_value() && host->result->value().has_value(), "ended well");
    });
}

TEST(Session, GuestsJoinRaceWithBotsAndAWatcherAndTradePads) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a listed");
        auto b = start(io, book, "B", host->id());
        check(co_await roster_of(*b, 3), "b listed");
        auto w = start(io, book, "W", host->id(), true);
        check(co_await roster_of(*w, 3, 1), "w listed as a watcher");
        check(co_await roster_of(*host, 3, 1), "the host sees them all");

        host->send(NetCommand::SetRaceList{seven_bots()});
        host->send(NetCommand::SetTrack{choice()});
        std::vector<std::shared_ptr<Peer>> peers = peers_of(host, a, b, w);
        std::vector<NetEvent::RaceStart> starts;
        for (auto& p : peers) {
            auto rs = co_await next<NetEvent::RaceStart>(*p);
            check(bool(rs), p->name + " race start");
            if (!rs) co_return;
            starts.push_back(*rs);
            p->send(NetCommand::Loaded{});
        }
        // Host, A, B, five brain bots in the free places, then the watcher.
        check(starts[0].members.size() == 9 && starts[0].brain_bots == 5 && starts[0].characters.size() == 8, "slots");
        check(starts[1].player == 1 && starts[2].player == 2 && starts[3].player == 8, "players");
        for (auto& p : peers) check(bool(co_await next<NetEvent::Go>(*p)), p->name + " go");

        // 300 ticks: every racer's pads reach every other peer once and in order; the host's bots too.
        constexpr std::uint32_t TICKS = 300;
        std::vector<std::map<std::uint64_t, std::vector<net::Pad>>> gots(peers.size());
        auto drain = [&] {
            for (std::size_t i = 0; i < peers.size(); ++i) {
                while (auto e = peers[i]->events.try_take()) {
                    if (auto* pads = std::get_if<NetEvent::Pads>(&e->v)) {
                        auto& run = gots[i][pads->slot];
                        check(pads->tick == run.size(), peers[i]->name + " pads in order");
                        run.insert(run.end(), pads->pads.begin(), pads->pads.end());
                    }
                }
            }
        };
        // Like a game, a racer runs at most a few dozen ticks ahead of the pads it has of the
        // others (well within the 120 a peer keeps unacknowledged), however slow the machine.
        auto behind = [&](std::uint32_t t) {
            for (std::size_t i = 0; i < 3; ++i)
                for (std::uint64_t s = 0; s < 3; ++s)
                    if (s != i && gots[i][s].size() + 60 < t) return true;
            return false;
        };
        for (std::uint32_t t = 0; t < TICKS; ++t) {
            host->send(NetCommand::BotPads{bot_pads(t)});
            for (std::size_t i = 0; i < 3; ++i) peers[i]->send(NetCommand::Pad{net::Pad{i} << 32 | t});
            co_await sleep(2ms);
            drain();
            const auto give_up = std::chrono::steady_clock::now() + COMES_WITHIN;
            while (behind(t) && std::chrono::steady_clock::now() < give_up && !host->ended() && !a->ended() && !b->ended()) {
                co_await sleep(2ms);
                drain();
            }
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            auto& p = peers[i];
            auto& got = gots[i];
            const bool all_came = co_await until([&] {
                drain();
                std::size_t full = 0;
                for (auto& [_, run] : got) full += run.size() == TICKS;
                const std::size_t expected = (p == host ? 2 : p == w ? 8 : 7);
                return full == expected;
            }, 30'000ms);
            if (!all_came) {
                std::string counts;
                for (auto& [slot, run] : got) counts += fmt::format(" {}:{}", slot, run.size());
                const std::string why = p->ended() && !p->result->value() ? p->result->value().error() : "running";
                check(false, p->name + " got every pad:" + counts + " (" + why + ")");
            }
            for (std::uint64_t s = 0; s < 3; ++s) {
                if (!got.count(s)) continue;
                for (std::uint32_t t = 0; t < got[s].size(); ++t) {
                    if (got[s][t] != (net::Pad{s} << 32 | t)) {
                        check(false, p->name + " a wrong pad");
                        break;
                    }
                }
            }
            if (p != host) check(got.count(3) && got[3].size() == TICKS && got[3][5] == 5, p->name + " the first bot's pads");
        }
        // Hashes reach linked members of the same race.
        a->send(NetCommand::TickHash{30, 0xABC});
        auto h = co_await next<NetEvent::Hash>(*b);
        check(h && h->player == 1 && h->hash == 0xABC && h->tick == 30, "hash");
        for (auto& p : peers) p->stop.reset();
        check(co_await until([&] { return host->ended() && a->ended() && b->ended() && w->ended(); }), "all ended");
    });
}

TEST(Session, HelloOrderRejoinAndWrongSim) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a listed");
        a->send(NetCommand::SetNickname{"Alma"});
        a->send(NetCommand::SetCharacter{9});
        check(co_await until([&]() {
                  while (auto e = host->events.try_take()) host->seen.push_back(std::move(*e));
                  for (const auto& e : host->seen)
                      if (auto* r = std::get_if<NetEvent::Roster>(&e.v))
                          if (r->players.size() == 2 && r->players[1].nickname == "Alma" && r->players[1].character == 9) return true;
                  return false;
              }),
              "rename and character");
        // A guest of another sim version is turned away.
        auto old = start(io, book, "Old", host->id(), false, 10);
        auto turned = co_await next<NetEvent::Notice>(*host);
        check(turned && turned->text.find("was turned away: it plays sim version 10, ours is 11") != std::string::npos, "turned away");
        check(co_await until([&] { return old->ended(); }), "old guest ended");
        check(old->result->has_value() && !old->result->value().has_value() &&
                  old->result->value().error() == "the host plays another version of the sim (11, yours is 10): you both need the same build",
              "wrong sim text");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    });
}

TEST(Session, HandOverByPromoteAndTakeOverWhenTheHostIsGone) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a listed");
        auto b = start(io, book, "B", host->id());
        check(co_await roster_of(*b, 3), "b listed");
        check(co_await roster_of(*host, 3), "host sees both");
        host->send(NetCommand::Promote{host->id()});
        auto n = co_await next<NetEvent::Notice>(*host);
        check(n && n->text == "You are the host already", "own promote");
        host->send(NetCommand::Promote{a->id()});
        check(bool(co_await next<NetEvent::BecameHost>(*a)), "a became host");
        auto note = co_await next<NetEvent::Notice>(*host);
        check(note && note->text == "A is now the lobby host", note ? note->text : "no notice");
        // B and the old host find A and are listed there.
        check(co_await roster_of(*a, 3), "a lists the others");
        // A goes: the next player of the last roster takes over.
        a->stop.reset();
        const bool someone = co_await until([&] {
            while (auto e = host->events.try_take()) host->seen.push_back(std::move(*e));
            while (auto e = b->events.try_take()) b->seen.push_back(std::move(*e));
            auto has = [](Peer& p) {
                return std::any_of(p.seen.begin(), p.seen.end(), [](const NetEvent& e) { return std::holds_alternative<NetEvent::BecameHost>(e.v); });
            };
            return has(*host) || has(*b);
        }, 10'000ms);
        check(someone, "a new host after the host left");
        for (auto& p : peers_of(host, b)) p->stop.reset();
        co_await until([&] { return host->ended() && b->ended(); });
    });
}

// Host, A and B race with C; C's pads stop: the host removes C for silence, the others hear of
// it, and the run of C's pads that reaches furthest among their reports goes to everybody.
TEST(Session, ASilentRacerIsRemovedAndItsPadsRelayed) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Timing quick = fast_timing();
        quick.silence = 1s;
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, quick);
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id(), false, net::SIM_VERSION, quick);
        check(co_await roster_of(*a, 2), "a");
        auto b = start(io, book, "B", host->id(), false, net::SIM_VERSION, quick);
        check(co_await roster_of(*b, 3), "b");
        auto c = start(io, book, "C", host->id(), false, net::SIM_VERSION, quick);
        check(co_await roster_of(*c, 4), "c");
        host->send(NetCommand::SetTrack{choice()});
        auto peers = peers_of(host, a, b, c);
        for (auto& p : peers) {
            check(bool(co_await next<NetEvent::RaceStart>(*p)), p->name + " start");
            p->send(NetCommand::Loaded{});
        }
        for (auto& p : peers) check(bool(co_await next<NetEvent::Go>(*p)), p->name + " go");
        for (std::uint32_t t = 0; t < 130; ++t) {
            for (std::size_t i = 0; i < 4; ++i)
                if (t < 100 || i != 3) peers[i]->send(NetCommand::Pad{t});
            co_await sleep(2ms);
        }
        auto gone = co_await next<NetEvent::Notice>(*a, 15'000ms);
        check(gone && gone->text == "C was removed from the race: nothing came from them for 1 seconds", gone ? gone->text : "no notice");
        check(co_await until([&] { return c->ended(); }), "c ended");
        check(c->result->has_value() && !c->result->value().has_value() &&
                  c->result->value().error() ==
                      "the host removed you: nothing came from you for 1 seconds. You can join the lobby again, but not this race",
              "c's error: " + (c->result->has_value() && !c->result->value() ? c->result->value().error() : std::string("none")));
        auto peers3 = peers_of(host, a, b);
        for (auto& p : peers3) {
            auto left = co_await next<NetEvent::SlotLeft>(*p);
            check(left && left->slot == 3, p->name + " slot left");
        }
        host->send(NetCommand::RelayPads{run_of(1000, 80), 3, 10});  // reaches 90
        a->send(NetCommand::RelayPads{run_of(2000, 80), 3, 20});     // 100
        b->send(NetCommand::RelayPads{run_of(3000, 74), 3, 30});     // 104
        for (auto& p : peers3) {
            auto r = co_await next<NetEvent::RelayedPads>(*p);
            check(r && r->slot == 3 && r->tick == 30 && r->pads == run_of(3000, 74), p->name + " relayed run");
        }
        for (auto& p : peers3) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended() && b->ended(); });
    });
}

// The largest track travels; one byte more, and the host says it has none.
TEST(Session, TracksUpToTheirCap) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a");
        auto big = std::make_shared<std::vector<std::uint8_t>>(std::size_t{1} << 25);
        for (std::size_t i = 0; i < big->size(); ++i) (*big)[i] = static_cast<std::uint8_t>(i * 7);
        auto too_big = std::make_shared<std::vector<std::uint8_t>>(*big);
        too_big->push_back(1);
        host->send(NetCommand::ShareTrack{1, 11, big});
        host->send(NetCommand::ShareTrack{2, 22, too_big});
        a->send(NetCommand::RequestTrack{1, 11});
        a->send(NetCommand::RequestTrack{1, 11});  // still open: not asked again
        a->send(NetCommand::RequestTrack{2, 22});
        a->send(NetCommand::RequestTrack{3, 33});
        auto none = co_await next<NetEvent::NoTrack>(*a, 30'000ms);
        auto none2 = co_await next<NetEvent::NoTrack>(*a, 30'000ms);
        check(none && none2 && none->track + none2->track == 5, "two NoTrack answers");
        auto t = co_await next<NetEvent::Track>(*a, 60'000ms);
        check(t && t->track == 1 && t->map_hash == 11 && t->bytes == *big, "the track");
        auto more = co_await all<NetEvent::Track>(*a, 200ms);
        check(more.empty(), "one answer for two requests");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    }, 120s);
}

// A member's track answers go one at a time: while nothing of the host reaches A, the host holds
// the bytes of one of the four tracks A asks for, and none is refused; once the link carries
// again, all four come, each once.
TEST(Session, AMembersTrackAnswersGoOneAtATimeAndNoneIsRefused) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Timing slow_tracks = fast_timing();
        slow_tracks.track_send = 60s;
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, slow_tracks);
        co_await next<NetEvent::Address>(*host);
        net_test::LossyProxy::Faults none{0, 0, 0ms};
        auto proxy = net_test::LossyProxy::start(io, host->ep->local(), none, 1);
        book->where[host->id()] = proxy->local();
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a");
        // Bytes that do not compress, so that what the host holds is the track's size.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{1} << 20);
        std::mt19937 draw(5);
        for (auto& v : *bytes) v = static_cast<std::uint8_t>(draw());
        for (std::uint32_t t = 1; t <= 4; ++t) host->send(NetCommand::ShareTrack{t, t * 11, bytes});
        // No answer can end while nothing of the host reaches A; the requests (each on a stream of
        // its own, so in any order) still reach the host.
        proxy->cut(false, true);
        for (std::uint32_t t = 1; t <= 4; ++t) a->send(NetCommand::RequestTrack{t, t * 11});
        co_await sleep(2'000ms);
        const std::uint64_t held = host->ep->work().holding_out;
        check(held >= bytes->size() && held < 2 * bytes->size(), fmt::format("the host held {} bytes to send to A", held));
        proxy->cut(false, false);
        std::set<std::uint32_t> got;
        for (int i = 0; i < 4; ++i) {
            auto t = co_await next<NetEvent::Track>(*a, 30'000ms);
            check(t && t->bytes == *bytes, "a track");
            if (t) got.insert(t->track);
        }
        check(got.size() == 4, "all four came");
        check((co_await all<NetEvent::NoTrack>(*a, 0ms)).empty() && (co_await all<NetEvent::Track>(*a, 200ms)).empty(),
              "none was refused, and each came once");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    }, 120s);
}

// Messages a hostile guest may send: lists above the caps, ids that are no keys, messages only a
// host sends, and garbage.
std::vector<std::vector<std::uint8_t>> hostile_streams(const net::PeerId& victim) {
    using namespace net::wire;
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(raw(Hello{3, 0, net::SIM_VERSION, "Mallory", false}));
    out.push_back(raw(Pads{0, 0, std::vector<net::Pad>(121, 1), 0, 0, {}}));
    RaceStart start;
    start.members.assign(3, Id{});
    start.characters = {1, 2, 3};
    out.push_back(raw(start));
    Roster roster;
    roster.players.push_back({Id{}, 1, "x"});
    out.push_back(raw(roster));
    out.push_back(raw(HandOver{victim.bytes()}));
    out.push_back(raw(PadsToHost{SlotPads{0, 200, 0, std::vector<net::Pad>(120, 1)}}));
    out.push_back(raw(TrackRequest{1, 1}));
    for (int i = 0; i < 50; ++i) out.push_back(raw(Say{"spam"}));
    out.push_back(std::vector<std::uint8_t>(1000, 0xFF));
    out.push_back({});
    return out;
}

TEST(Session, AHostileGuestHoldsNobodyUp) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a");
        // The hostile guest dials in by hand and never reads what it is sent.
        net::Endpoint::Options o;
        o.timing = fast_timing();
        auto bad_ep = *net::Endpoint::bind(io, o);
        auto dialed = co_await bad_ep->connect(host->ep->local(), host->id(), net::LOBBY_ALPN);
        check(bool(dialed), "hostile connection");
        if (!dialed) co_return;
        auto bad = *dialed;
        for (auto& bytes : hostile_streams(a->id())) (void)co_await bad->send(std::move(bytes));
        check(co_await roster_of(*a, 3), "the hostile guest is listed once its Hello is in");
        host->send(NetCommand::SetTrack{choice()});
        for (auto& p : peers_of(host, a)) {
            check(bool(co_await next<NetEvent::RaceStart>(*p)), p->name + " start");
            p->send(NetCommand::Loaded{});
        }
        // A hash of another race from a member without a link is dropped with the reasons.
        auto stale = raw(net::wire::TickHash{5, 30, 1});
        (void)co_await bad->send(std::move(stale));
        auto dropped = co_await next<NetEvent::HashDropped>(*host);
        check(dropped && dropped->sender == bad_ep->id() && dropped->race == 5 && dropped->our_race == 0 && dropped->in_roster &&
                  !dropped->linked && dropped->tick == 30,
              "hash dropped");
        // The hostile guest never reports loaded: the race waits for it until it goes.
        const auto garbage = std::vector<std::uint8_t>(600, 0x07);
        for (int i = 0; i < 2'000; ++i) (void)bad->send_datagram(garbage);
        host->send(NetCommand::NetInfo{});
        auto info = co_await next<NetEvent::NetInfo>(*host, 2'000ms);
        check(info && info->peers.size() == 2, "the host answers while flooded");
        bad->close(0, "bye");
        // As the games do: the pads they hold of the leaver (none here) go back to the host.
        for (auto& p : peers_of(host, a)) {
            auto left = co_await next<NetEvent::SlotLeft>(*p);
            check(left && left->slot == 2, p->name + " the hostile guest's slot left");
            if (left) p->send(NetCommand::RelayPads{{}, left->slot, 0});
        }
        for (auto& p : peers_of(host, a)) check(bool(co_await next<NetEvent::Go>(*p)), p->name + " go once the hostile guest left");
        for (std::uint32_t t = 0; t < 60; ++t) {
            host->send(NetCommand::Pad{t});
            a->send(NetCommand::Pad{t + 1000});
            co_await sleep(2ms);
        }
        std::size_t got = 0;
        check(co_await until([&] {
                  while (auto e = host->events.try_take())
                      if (auto* p = std::get_if<NetEvent::Pads>(&e->v)) got += p->pads.size();
                  return got == 60;
              }),
              "pads still flow");
        check(!host->ended() && !a->ended(), "both still run");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    });
}

// A guest that connects again on a new connection replaces its old one, which the host closes
// with "rejoined"; nobody hears that it left.
TEST(Session, ARejoinReplacesTheOldConnection) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        net::Endpoint::Options o;
        o.timing = fast_timing();
        auto guest = *net::Endpoint::bind(io, o);
        auto first = co_await guest->connect(host->ep->local(), host->id(), net::LOBBY_ALPN);
        check(bool(first), "first");
        if (!first) co_return;
        check(bool(co_await next<NetEvent::Joined>(*host)), "joined");
        auto second = co_await guest->connect(host->ep->local(), host->id(), net::LOBBY_ALPN);
        check(bool(second), "second");
        if (!second) co_return;
        check(bool(co_await next<NetEvent::Joined>(*host)), "joined again");
        co_await (*first)->closed();
        const auto info = (*first)->close_info();
        check(info && info->reason == "rejoined" && info->code == 0, "the old connection closed as rejoined");
        auto left = co_await all<NetEvent::Left>(*host, 200ms);
        check(left.empty(), "no Left");
        host->stop.reset();
        co_await until([&] { return host->ended(); });
    });
}

// A second lobby connection of a listed member (a late attempt of a dial it no longer waits for)
// waits beside the first one: a Hello the member sends on its link meanwhile keeps that link,
// where it moved the member onto the connection it never uses and closed its link as "rejoined".
TEST(Session, AHelloOnTheLinkInUseKeepsItBesideAWaitingSecondConnection) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a listed");
        auto stray = co_await a->ep->connect(host->ep->local(), host->id(), net::LOBBY_ALPN);
        check(bool(stray), "a second connection of a");
        if (!stray) co_return;
        co_await sleep(300ms);  // for the host to take it
        check((co_await all<NetEvent::JoinedLobby>(*a, 0ms)).size() == 1, "a joined once");
        a->send(NetCommand::SetCharacter{5});
        const bool moved = co_await until([&]() -> bool {
            while (auto e = a->events.try_take()) {
                if (auto* r = std::get_if<NetEvent::Roster>(&e->v); r && r->players.size() == 2 && r->players[1].character == 5)
                    return true;
                a->seen.push_back(std::move(*e));
            }
            return false;
        });
        check(moved, "a's new racer shows");
        auto lost = co_await all<NetEvent::JoinedLobby>(*a, 300ms);
        check(lost.empty(), "a kept its host");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    });
}

// Three racers whose every packet, both ways, crosses a proxy that loses a fifth of them and
// repeats and reorders others: each pad still reaches every other racer once and in order.
TEST(Session, PadsSurviveALossyNetwork) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        auto b = start(io, book, "B", host->id());
        // From here on every peer is found behind its proxy.
        std::vector<std::shared_ptr<net_test::LossyProxy>> proxies;
        std::uint32_t seed = 7;
        for (auto& p : peers_of(host, a, b)) {
            proxies.push_back(net_test::LossyProxy::start(io, p->ep->local(), {}, seed++));
            book->where[p->id()] = proxies.back()->local();
        }
        check(co_await roster_of(*b, 3), "b listed");
        host->send(NetCommand::SetTrack{choice()});
        auto peers = peers_of(host, a, b);
        for (auto& p : peers) {
            check(bool(co_await next<NetEvent::RaceStart>(*p, 20'000ms)), p->name + " start");
            p->send(NetCommand::Loaded{});
        }
        for (auto& p : peers) check(bool(co_await next<NetEvent::Go>(*p, 30'000ms)), p->name + " go");
        constexpr std::uint32_t TICKS = 3'000;
        std::vector<std::map<std::uint64_t, std::vector<net::Pad>>> got(3);
        bool ordered = true;
        auto drain = [&] {
            for (std::size_t i = 0; i < 3; ++i) {
                while (auto e = peers[i]->events.try_take()) {
                    if (auto* p = std::get_if<NetEvent::Pads>(&e->v)) {
                        auto& run = got[i][p->slot];
                        ordered = ordered && p->tick == run.size();
                        run.insert(run.end(), p->pads.begin(), p->pads.end());
                    }
                }
            }
        };
        // Like a game, a peer runs at most a few dozen ticks ahead of the pads it has.
        auto behind = [&](std::uint32_t t) {
            for (std::size_t i = 0; i < 3; ++i)
                for (std::uint64_t s = 0; s < 3; ++s)
                    if (s != i && got[i][s].size() + 60 < t) return true;
            return false;
        };
        for (std::uint32_t t = 0; t < TICKS; ++t) {
            for (std::size_t i = 0; i < 3; ++i) peers[i]->send(NetCommand::Pad{net::Pad{i} << 32 | t});
            if (t % 4 == 0) co_await sleep(3ms);
            drain();
            while (behind(t) && !host->ended() && !a->ended() && !b->ended()) {
                co_await sleep(2ms);
                drain();
            }
        }
        const bool all_came = co_await until([&] {
            drain();
            for (std::size_t i = 0; i < 3; ++i)
                for (std::uint64_t s = 0; s < 3; ++s)
                    if (s != i && got[i][s].size() != TICKS) return false;
            return true;
        }, 30'000ms);
        check(all_came && ordered, "every pad once, in order");
        bool right = true;
        for (std::size_t i = 0; i < 3; ++i)
            for (std::uint64_t s = 0; s < 3; ++s)
                for (std::uint32_t t = 0; s != i && t < got[i][s].size(); ++t) right = right && got[i][s][t] == (net::Pad{s} << 32 | t);
        check(right, "the right pads");
        for (auto& p : peers) check(!p->ended(), p->name + " still racing");
        for (auto& p : peers) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended() && b->ended(); });
    }, 120s);
}

net::Timing short_idle() {
    net::Timing t = fast_timing();
    t.idle = 4s;  // two ping sweeps
    t.host_dial = 6s;
    return t;
}

// A race that outlasts the idle time: the lobby links, quiet while the pads take the mesh links,
// stay up, and nobody leaves.
TEST(Session, LobbyLinksOutliveALongRace) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, short_idle());
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id(), false, net::SIM_VERSION, short_idle());
        check(co_await roster_of(*a, 2), "a listed");
        host->send(NetCommand::SetTrack{choice()});
        auto peers = peers_of(host, a);
        for (auto& p : peers) {
            check(bool(co_await next<NetEvent::RaceStart>(*p)), p->name + " start");
            p->send(NetCommand::Loaded{});
        }
        for (auto& p : peers) check(bool(co_await next<NetEvent::Go>(*p)), p->name + " go");
        const auto end = std::chrono::steady_clock::now() + 9s;
        for (std::uint32_t t = 0; std::chrono::steady_clock::now() < end; ++t) {
            for (auto& p : peers) p->send(NetCommand::Pad{t});
            co_await sleep(33ms);
        }
        check((co_await all<NetEvent::RaceStopped>(*a, 0ms)).empty(), "a still racing");
        check((co_await all<NetEvent::Left>(*a, 0ms)).empty(), "nobody left a");
        check((co_await all<NetEvent::Left>(*host, 0ms)).empty(), "nobody left the host");
        check((co_await all<NetEvent::SlotLeft>(*host, 0ms)).empty(), "no slot left");
        for (auto& p : peers) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    });
}

// The host's network breaks and the guests' links to it time out. While the host still answers,
// they join it again and nobody takes the lobby over; once it answers no more, the next player of
// the roster does.
TEST(Session, ABrokenHostLinkIsDialledAgainBeforeAnyoneTakesOver) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, short_idle());
        co_await next<NetEvent::Address>(*host);
        net_test::LossyProxy::Faults none{0, 0, 0ms};
        auto proxy = net_test::LossyProxy::start(io, host->ep->local(), none, 1);
        book->where[host->id()] = proxy->local();
        auto a = start(io, book, "A", host->id(), false, net::SIM_VERSION, short_idle());
        check(co_await roster_of(*a, 2), "a listed");
        auto b = start(io, book, "B", host->id(), false, net::SIM_VERSION, short_idle());
        check(co_await roster_of(*b, 3), "b listed");
        check(co_await roster_of(*host, 3), "the host lists both");
        for (auto& p : peers_of(a, b)) check(bool(co_await next<NetEvent::JoinedLobby>(*p)), p->name + " joined");

        // A break that outlasts the idle time but not the dial.
        proxy->cut(true, true);
        for (int i = 0; i < 2; ++i) check(bool(co_await next<NetEvent::Left>(*host)), "the host loses a guest");
        proxy->cut(false, false);
        for (auto& p : peers_of(a, b)) {
            auto j = co_await next<NetEvent::JoinedLobby>(*p);
            check(j && j->host == host->id(), p->name + " joined the same host again");
        }
        check(co_await roster_of(*host, 3), "the host lists both again");
        for (auto& p : peers_of(a, b)) {
            check((co_await all<NetEvent::BecameHost>(*p, 0ms)).empty(), p->name + " took nothing over");
            check((co_await all<NetEvent::Notice>(*p, 0ms)).empty(), p->name + " was told of no host leaving");
        }

        // Now the host stays out of reach: the first player after it in the roster (the one that
        // joined it again first) takes over, and the other follows.
        proxy->cut(true, true);
        std::shared_ptr<Peer> first, other;
        co_await until([&] {
            for (auto& p : peers_of(a, b)) {
                while (auto e = p->events.try_take()) p->seen.push_back(std::move(*e));
                for (const auto& e : p->seen)
                    if (std::holds_alternative<NetEvent::BecameHost>(e.v)) first = p;
            }
            return first != nullptr;
        }, 30'000ms);
        check(first != nullptr, "somebody took over");
        if (!first) co_return;
        other = first == a ? b : a;
        auto j = co_await next<NetEvent::JoinedLobby>(*other, 30'000ms);
        check(j && j->host == first->id(), "the other joined the new host");
        auto n = co_await next<NetEvent::Notice>(*other);
        check(n && n->text == "The host left the lobby", n ? n->text : "no notice");
        check(co_await roster_of(*first, 2), "the new host lists the other");
        for (auto& p : peers_of(host, a, b)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended() && b->ended(); });
    }, 120s);
}

// The lobby's entry in a real directory follows the lobby: to the promoted player, then, when that
// host is gone, to the player who takes over.
TEST(Session, TheListingFollowsTheLobby) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        realm_server::Options ro;
        ro.endpoint.timing = fast_timing();
        auto server = *realm_server::Server::start(io, std::move(ro));
        book->where[server->id()] = server->local();
        setenv("ZKR_REALM", server->id().text().c_str(), 1);
        net::realm::QueryOptions q;
        q.address = asio::ip::make_address("127.0.0.1");
        q.lookup = [at = server->local()](net::PeerId) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> { co_return at; };
        q.timing = fast_timing();
        // The one lobby the directory lists, once its host is `who`.
        auto listed_by = [&](const net::PeerId& who) -> asio::awaitable<bool> {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < end) {
                auto found = co_await net::realm::query_lobbies(server->id(), q);
                if (found && found->size() == 1 && (*found)[0].host == who && (*found)[0].name == "FRIDAY") co_return true;
                co_await sleep(100ms);
            }
            co_return false;
        };

        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a");
        auto b = start(io, book, "B", host->id());
        check(co_await roster_of(*b, 3), "b");
        host->send(NetCommand::SetListing{net::wire::RosterListing{server->id(), "FRIDAY", "ring"}});
        auto listed = co_await next<NetEvent::Listing>(*host);
        check(listed && !listed->problem, "listed");
        check(co_await listed_by(host->id()), "the host's entry");

        host->send(NetCommand::Promote{a->id()});
        auto became = co_await next<NetEvent::BecameHost>(*a);
        check(became && became->listing && became->listing->name == "FRIDAY", "a keeps the listing");
        check(co_await listed_by(a->id()), "a's entry after the hand-over");

        a->stop.reset();
        std::shared_ptr<Peer> next_host;
        check(co_await until([&] {
                  for (auto& p : peers_of(host, b)) {
                      while (auto e = p->events.try_take()) p->seen.push_back(std::move(*e));
                      for (const auto& e : p->seen)
                          if (std::holds_alternative<NetEvent::BecameHost>(e.v)) next_host = p;
                  }
                  return next_host != nullptr;
              }, 10'000ms),
              "somebody took over");
        if (next_host) check(co_await listed_by(next_host->id()), "the entry of the player who took over");
        unsetenv("ZKR_REALM");
        for (auto& p : peers_of(host, b)) p->stop.reset();
        co_await until([&] { return host->ended() && b->ended(); });
        server->close();
    }, 60s);
}

std::vector<std::vector<std::uint8_t>> out_of_order() {
    using namespace net::wire;
    return {raw(Hello{4, 2, net::SIM_VERSION, "Newer", false}), raw(Hello{5, 1, net::SIM_VERSION, "Older", false}),
            raw(Rename{2, "Same"}), raw(Rename{3, "Renamed"}), raw(Rename{1, "Stale"})};
}

// Each Hello and Rename travels on its own stream: the host keeps the newest by its stamp.
TEST(Session, HelloAndRenameStampsDecide) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        net::Endpoint::Options o;
        o.timing = fast_timing();
        auto guest_ep = *net::Endpoint::bind(io, o);
        auto dialed = co_await guest_ep->connect(host->ep->local(), host->id(), net::LOBBY_ALPN);
        check(bool(dialed), "connected");
        if (!dialed) co_return;
        std::vector<std::string> names;
        for (auto& bytes : out_of_order()) {
            (void)co_await (*dialed)->send(std::move(bytes));
            co_await sleep(30ms);  // one at a time, in this order
        }
        // Rosters go at most twice a second: the first at once, the next with what came since.
        auto rosters = co_await all<NetEvent::Roster>(*host, 800ms);
        for (const auto& r : rosters)
            if (r.players.size() == 2) names.push_back(r.players[1].nickname + "/" + std::to_string(r.players[1].character));
        // Each roster shows the newest by the stamps of what had come (one may carry several).
        const bool newest = !names.empty() && names.back() == "Renamed/4" &&
                            std::all_of(names.begin(), names.end(), [](const std::string& x) { return x == "Newer/4" || x == "Renamed/4"; });
        check(newest, fmt::format("{}", fmt::join(names, ", ")));
        host->stop.reset();
        co_await until([&] { return host->ended(); });
    });
}

// A host of sim 10 turns away a guest of 11 just as the other way round.
TEST(Session, AnOlderHostTurnsANewerGuestAway) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host", std::nullopt, false, 10);
        co_await next<NetEvent::Address>(*host);
        auto guest = start(io, book, "New", host->id());
        auto turned = co_await next<NetEvent::Notice>(*host);
        check(turned && turned->text.ends_with("was turned away: it plays sim version 11, ours is 10"), "turned away");
        check(co_await until([&] { return guest->ended(); }), "guest ended");
        check(guest->result->has_value() && !guest->result->value() &&
                  guest->result->value().error() == "the host plays another version of the sim (10, yours is 11): you both need the same build",
              "the guest's text");
        host->stop.reset();
        co_await until([&] { return host->ended(); });
    });
}

// A Hello for a racer that does not exist is turned away in words: a notice the guest shows, then
// a close whose reason ends its session; the host is told as for another sim version.
TEST(Session, AHelloForNoRacerIsTurnedAwayInWords) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto guest = start(io, book, "Odd", host->id(), false, net::SIM_VERSION, fast_timing(),
                           [](net::Endpoint::Options&, net::session::SessionArgs& a) { a.character = 20; });
        auto told = co_await next<NetEvent::Notice>(*guest);
        check(told && told->text == "You were turned away: there is no racer 20 (racers are 0 to 15)", told ? told->text : "no notice");
        check(co_await until([&] { return guest->ended(); }), "the guest's session ended");
        const auto& r = *guest->result;
        if (r && !r.value())
            check(r.value().error() == "the host turned you away: there is no racer 20 (racers are 0 to 15)", r.value().error());
        else
            check(false, "the guest ended with an error");
        auto n = co_await next<NetEvent::Notice>(*host);
        check(n && n->text == net::ShortKey::of(guest->id()).text() + " was turned away: it asked for racer 20", n ? n->text : "no notice");
        check(bool(co_await next<NetEvent::Left>(*host)), "the host sees it go");
        host->stop.reset();
        co_await until([&] { return host->ended(); });
    });
}

}  // namespace
