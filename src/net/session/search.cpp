// The search for a host: its candidates and their turns, the dials ahead of a turn, and the
// lobby connections refused while it goes on.
#include "net/session/session_state.hpp"

namespace net::session::impl {

// The search is over: what it still dials ahead is called off.
void Session::end_search() {
    if (search_) {
        search_->stop_ahead();
        search_->clear_turn();
    }
    search_.reset();
}

// A host loss begins a search with the candidates of the last roster; a loss while one is under
// way (a host found in it that went before it listed this peer for the settle time) goes on with it.
void Session::begin_search() {
    if (search_) {
        search_->listed.reset();
        return;
    }
    search_.emplace();
    search_->candidates = host_candidates(roster_ids_, own_, a_.watching);
    search_->began = now();
    unreachable_hosts_.clear();
}

void Session::try_candidate(const PeerId& candidate) {
    refuse_held_lobby_conns();
    HostSearch& s = *search_;
    const auto early = s.ahead.find(candidate);
    if (early != s.ahead.end() && early->second.first_hello) {
        // Told Hello ahead of its turn: the turn takes what it made of that.
        s.clear_turn();
        s.turn = candidate;
        s.turn_began = early->second.began;
        s.turn_on_probe = true;
        judge_turn_probe();
        return;
    }
    if (early != s.ahead.end()) {
        // Dialled ahead of its turn: its turn began with that dial.
        const HostSearch::Ahead d = early->second;
        s.ahead.erase(early);
        s.clear_turn();
        s.turn = candidate;
        s.turn_began = d.began;
        if (!d.done) {
            if (dial_) dial_->now();
            dialing_ = candidate;
            dial_ = d.dial;
        } else if (d.answered) {
            // It answered: dialled again now, its turn as long as if the dial began a window ago.
            s.turn_began = std::max(d.began, now() - timing_.host_dial);
            dial_host(candidate);
        } else {
            unreachable_hosts_.insert(candidate);
            s.clear_turn();
            finding_host_ = true;
        }
        return;
    }
    if (s.turn != candidate) {
        s.clear_turn();
        s.turn = candidate;
        s.turn_began = now();
    }
    dial_host(candidate);
}

// The candidates ahead of this peer are dialled side by side, each a pause after the one before,
// and each that answers is told Hello on a connection of its own (see start_probe): a host can list
// any key, and keys that never answer, or answer and list nobody, or send this peer away, then
// cost their windows and limits at the same time rather than one after another. They are still
// taken in their order: a later one that lists this peer waits until every one before it has
// failed. Nothing more is dialled once a candidate has listed this peer.
void Session::dial_ahead() {
    HostSearch& s = *search_;
    if (!s.turn || s.listed || now() - s.last_dial < DIAL_AHEAD_PAUSE) return;
    for (const PeerId& c : s.candidates) {
        if (c == own_) return;
        if (c == *s.turn || unreachable_hosts_.contains(c) || s.ahead.contains(c)) continue;
        s.ahead[c] = HostSearch::Ahead{now()};
        s.last_dial = now();
        s.ahead[c].dial = spawn_dial(c, true);
        return;
    }
}

// A candidate dialled ahead that answered is told Hello, as its turn would, and its answers are
// read until its turn comes: a roster that lists this peer, or a refusal as one that looks for a
// host itself (or crowds this peer out, or took another connection of ours for its rejoin), gives
// it its turn; WrongSim, any other close, or no roster that lists this peer within the Hello limit
// (see host_search) fails it.
void Session::start_probe(const PeerId& candidate, std::shared_ptr<Connection> c, HostSearch::Ahead& a) {
    auto p = std::make_shared<Probe>();
    p->conn = c;
    p->hello_at = now();
    a.probe = p;
    if (!a.first_hello) a.first_hello = now();
    std::vector<std::uint8_t> hello = wire::encode(SessionMessage{wire::Hello{a_.character, join_seq_++, a_.sim_version, a_.nickname, a_.watching}});
    std::vector<std::uint8_t> flag = wire::encode(SessionMessage{wire::GuestFlag{a_.endpoint->behind_nat()}});
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Probe> p, std::shared_ptr<Connection> c, PeerId candidate, PeerId own, std::vector<std::uint8_t> hello,
           std::vector<std::uint8_t> flag) -> asio::awaitable<void> {
            auto [tx, rx] = make_queue<Input>();
            conn::spawn_peer<wire::Codec>(c, candidate, std::move(tx));
            (void)co_await c->send(std::move(hello));
            (void)co_await c->send(std::move(flag));
            const auto verdict = [&](Probe::Verdict v, std::optional<std::string> words = std::nullopt) {
                if (p->verdict == Probe::Verdict::Failed) return;
                if (v == Probe::Verdict::Failed) p->drop();
                p->verdict = v;
                if (words) p->words = std::move(words);
            };
            while (auto in = co_await receive(rx)) {
                if (std::holds_alternative<conn::Closed>(in->second.v)) {
                    const auto info = c->close_info();
                    const bool by_it = info && info->application && info->by_peer;
                    if (by_it && (info->code == conn::CLOSE_SEARCHING || info->code == conn::CLOSE_CROWDED || (info->code == 0 && info->reason == REJOINED))) {
                        if (p->verdict == Probe::Verdict::Pending) verdict(Probe::Verdict::Turn);
                    } else if (by_it && info->code == conn::CLOSE_TURNED_AWAY) {
                        verdict(Probe::Verdict::Failed, fmt::format("the host turned you away: {}", clean_host_text(info->reason, false)));
                    } else {
                        verdict(Probe::Verdict::Failed);
                    }
                    co_return;
                }
                const auto* m = std::get_if<SessionMessage>(&in->second.v);
                if (!m) continue;
                if (const auto* w = std::get_if<wire::WrongSim>(m)) {
                    verdict(Probe::Verdict::Failed, fmt::format("the host plays another version of the sim ({}, yours is {}): you both need the same build",
                                                                w->host_version, w->guest_version));
                } else if (const auto* r = std::get_if<wire::Roster>(m)) {
                    const auto lists = [&](const auto& list) {
                        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.id == own.bytes(); });
                    };
                    if (lists(r->players) || lists(r->watchers)) verdict(Probe::Verdict::Turn);
                }
            }
        }(p, std::move(c), candidate, own_, std::move(hello), std::move(flag)),
        asio::detached);
}

// The candidates told Hello ahead of their turns: one that said nothing is asked again each
// PROBE_AGAIN on a new connection, and fails at the Hello limit after the first Hello.
void Session::probe_again() {
    HostSearch& s = *search_;
    const auto t = now();
    for (auto& [c, a] : s.ahead) {
        if (!a.first_hello || (a.probe && a.probe->verdict != Probe::Verdict::Pending) || (a.done && !a.probe)) continue;
        if (t - *a.first_hello >= timing_.hello) {
            if (a.probe) {
                a.probe->verdict = Probe::Verdict::Failed;
                a.probe->drop();
            } else {
                if (a.dial) a.dial->now();
                a.done = true;
                a.answered = false;
            }
        } else if (a.probe && t - a.probe->hello_at >= PROBE_AGAIN) {
            a.probe->drop();
            a.probe.reset();
            a.done = a.answered = false;
            a.dial = spawn_dial(c, true);
        }
    }
}

// The candidate whose turn it is was told Hello ahead of it: a verdict ends the turn or dials it
// again now (its probe's connection closed, as the host takes the newest).
void Session::judge_turn_probe() {
    HostSearch& s = *search_;
    if (!s.turn_on_probe || !s.turn) return;
    const PeerId c = *s.turn;
    const auto it = s.ahead.find(c);
    if (it == s.ahead.end()) return end_turn();
    HostSearch::Ahead& d = it->second;
    const auto& p = d.probe;
    const bool failed = p ? p->verdict == Probe::Verdict::Failed : d.done && !d.answered;
    const bool turn = p ? p->verdict == Probe::Verdict::Turn : d.done && d.answered;  // refused us, as it looks for a host
    if (p && p->words) s.words = p->words;
    if (failed) {
        util::log::get("net::session").info("{} failed before its turn{}{}", ShortKey::of(c).text(), p && p->words ? ": " : "",
                                             p && p->words ? *p->words : std::string());
        return end_turn();
    }
    if (!turn) return;
    if (p) p->drop();
    if (d.dial) d.dial->now();
    s.ahead.erase(it);
    s.turn_on_probe = false;
    s.turn_began = std::max(s.turn_began, now() - timing_.host_dial);
    dial_host(c);
}

// The candidate had its turn and gave this peer no roster that lists it: it is unreachable for
// this search, and the next is dialled.
void Session::end_turn() {
    HostSearch& s = *search_;
    const PeerId c = *s.turn;
    s.clear_turn();
    if (const auto a = s.ahead.find(c); a != s.ahead.end()) {
        if (a->second.probe) a->second.probe->drop();
        if (a->second.dial) a->second.dial->now();
        s.ahead.erase(a);
    }
    util::log::get("net::session").info("{} listed this peer in no roster within its turn: the next candidate is tried", ShortKey::of(c).text());
    if (dialing_ == c) {
        dialing_.reset();
        if (dial_) dial_->now();
    }
    if (host_link_ && host_id_ == c) {
        const auto link = std::exchange(host_link_, nullptr);
        link->close(0, "no roster");
        track_requests_.clear();
    }
    if (auto lost = std::exchange(lost_host_notice_, std::nullopt)) emit(NetEvent::Notice{std::move(*lost)});
    unreachable_hosts_.insert(c);
    finding_host_ = true;
}

// What this peer's host says that ends its session: a wrong sim version, a roster or race start
// that names an id that is no key or a race this build cannot run, a message it never took. Within
// a search the host is a candidate, or a host found in it that has not held this peer for the
// settle time: an honest one says no such thing to a guest of its own lobby, while one next in line
// that said it to every guest that dialled it ended all their sessions. Its turn ends instead, as
// if it had closed the link, and the next candidate is dialled; its words are kept, for the player
// should the search find no lobby.
void Session::host_ends(std::string words) {
    if (!search_) return end(util::fail_text(std::move(words)));
    search_->words = words;
    if (!host_link_) return;
    const PeerId c = host_id_;
    util::log::get("net::session").info("{} said what would end this session ({}): the next candidate is tried", ShortKey::of(c).text(), words);
    const auto link = std::exchange(host_link_, nullptr);
    link->close(0, "no lobby");
    roster_shown_.reset();
    track_requests_.clear();
    if (in_race_) {
        in_race_ = mesh_running_ = false;
        gone_racers_.clear();
        emit(NetEvent::RaceStopped{});
        emit(NetEvent::Notice{"The host left the race"});
    }
    if (auto lost = std::exchange(lost_host_notice_, std::nullopt)) emit(NetEvent::Notice{std::move(*lost)});
    begin_search();
    unreachable_hosts_.insert(c);
    if (search_->turn == c) search_->clear_turn();
    finding_host_ = true;
}

// A lobby connection to a guest that is looking for a host itself: held as a pending guest, the
// dialler would wait on it as on a host that never sends a roster, and two guests that each took
// the other for the next host waited on each other. It is refused in words of its own, and the
// dialler tries it again shortly (it may take the lobby over) or moves on. When the dialler is the
// very candidate this peer is trying, it looks for a host itself and hosts nothing: of the two the
// lower key gives it up at once and goes on to the next candidate (itself, when their rosters put
// each other first), while the other keeps trying it. Taking the lobby over at once instead let a
// next in line that dialled every guest back make each of them a host alone.
bool Session::refuse_lobby_conn(const std::shared_ptr<Connection>& c) {
    if (!looking_for_host()) return false;
    const PeerId from = c->remote_id();
    c->close(conn::CLOSE_SEARCHING, "looking for a host too");
    if (search_ && search_->turn == from && own_ < from && !search_->listed) {
        util::log::get("net::session").info("{} and this peer each took the other for the next host: the next candidate is tried", ShortKey::of(from).text());
        end_turn();
    }
    return true;
}

// The lobby connections this peer took while its host still stood, for a take-over of its own:
// once it tries another candidate it is no host within their turns (its host's silence limit and
// a dial window can outlast a dialler's Hello limit), and held silently, each dialler gave it up
// before it took over and took a lobby of its own. Refused as the next ones are, they dial it
// again within their turns, and it lists them once it takes over.
void Session::refuse_held_lobby_conns() {
    if (!looking_for_host()) return;
    std::vector<std::shared_ptr<Connection>> keep, refused;
    for (auto& c : pending_conns_) (c->alpn() == MESH_ALPN ? keep : refused).push_back(std::move(c));
    pending_conns_ = std::move(keep);
    for (const auto& c : refused) {
        const PeerId from = c->remote_id();
        // Its end is nobody's departure, and what it sent this peer as its next host goes with it.
        if (!c->close_info()) stray_conns_.insert(c->identity());
        c->close(conn::CLOSE_SEARCHING, "looking for a host too");
        if (from != host_id_) std::erase_if(held_, [&](const auto& h) { return h.first == from; });
    }
}

}  // namespace net::session::impl
