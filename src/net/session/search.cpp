// The search for a host: its candidates and their turns, the dials ahead of a turn, and the
// lobby connections refused while it goes on.
#include "net/session/session_state.hpp"

namespace net::session::impl {

// The search is over: what it still dials ahead is called off.
void Session::end_search() {
    if (search_) search_->stop_ahead();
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
    HostSearch& s = *search_;
    const auto early = s.ahead.find(candidate);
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

// A candidate that has not answered its dial for a while is likely no player at all (a host can
// list any key): the next candidate ahead of this peer is dialled then too, each a little after
// the one before, so that keys that never answer cost their windows side by side rather than one
// after another. Each candidate still has its whole window, and they are taken in their order: an
// answer from a later one waits until every one before it has had its window.
void Session::dial_ahead() {
    HostSearch& s = *search_;
    if (!s.turn || dialing_ != s.turn || host_link_ || now() - s.last_dial < DIAL_AHEAD_PAUSE) return;
    for (const PeerId& c : s.candidates) {
        if (c == own_) return;
        if (c == *s.turn || unreachable_hosts_.contains(c) || s.ahead.contains(c)) continue;
        s.ahead[c] = HostSearch::Ahead{now()};
        s.last_dial = now();
        s.ahead[c].dial = spawn_dial(c, true);
        return;
    }
}

// The candidate had its turn and gave this peer no roster that lists it: it is unreachable for
// this search, and the next is dialled.
void Session::end_turn() {
    HostSearch& s = *search_;
    const PeerId c = *s.turn;
    s.clear_turn();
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

}  // namespace net::session::impl
