// The guest's pass: the link to its host (dialling it, taking it, hearing nothing from it) and
// the search for the next host that a lost link begins.
#include "net/session/session_state.hpp"

namespace net::session::impl {

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The host dial task: an attempt every pause until the dial deadline, and the first connection
// that stands is reported on dial_results (none once the deadline passed). A handshake under loss
// can take longer than the whole window, so the attempts overlap rather than wait for each other:
// each is bounded by the deadline, and they race, so the candidate sees at most one of them.
// Our side done is not a connection yet: the candidate's word that it finished too can take
// seconds under loss, and one that never heard our last flight forgets it at its limit. An attempt
// waiting for that word holds the report (its handshake limit bounds it), and one that never gets
// it (or is refused by a candidate looking for a host itself) gives the attempts after it a whole
// window again: a candidate that had in fact taken the connection sees it close and takes the
// next. A candidate whose handshakes end so again and again is dialled no longer than a turn.
void Session::dial_host(const PeerId& candidate) {
    if (dial_) dial_->now();
    dialing_ = candidate;
    if (search_) search_->last_dial = now();
    dial_ = spawn_dial(candidate, false);
}

// The candidate answered: it is this peer's host from now on, and is told who joins it.
void Session::take_host_link(const PeerId& candidate, std::shared_ptr<Connection> c) {
    lost_host_notice_.reset();
    early_go_.reset();  // a Go is its host's alone
    if (host_id_ != candidate) apart_.clear(), crowded_since_.reset();  // another lobby
    host_id_ = candidate;
    host_link_ = std::move(c);
    roster_shown_.reset();  // a host's rosters are numbered by that host alone
    handed_over_by_.reset();  // a new link: what the host says on it is new
    listed_on_link_ = false;
    silent_in_race_ = false;
    link_since_ = now();
    spawn_reader(host_link_);
    emit(NetEvent::JoinedLobby{host_id_});
    const SessionMessage hello = wire::Hello{a_.character, join_seq_, a_.sim_version, a_.nickname, a_.watching};
    to_host(hello, SendTag::None);
    const SessionMessage flag = wire::GuestFlag{a_.endpoint->behind_nat()};
    to_host(flag, SendTag::None);
    ++join_seq_;
    if (search_) search_->hello_at = now();
}

std::shared_ptr<DialStop> Session::spawn_dial(const PeerId& candidate, bool ahead) {
    struct Dial {
        std::shared_ptr<Endpoint::DialRace> race = Endpoint::dial_race();
        std::shared_ptr<Connection> got;
        bool reported = false;
        bool stopped = false;
        int confirming = 0;
        Clock::time_point deadline;
        Clock::time_point cap;  // the latest any renewal moves the deadline to
        Timer wait;
        explicit Dial(asio::io_context& io) : wait(io) {}
    };
    auto dial = std::make_shared<Dial>(a_.endpoint->io());
    auto handle = std::make_shared<DialStop>();
    handle->stop = [w = std::weak_ptr<Dial>(dial)] {
        const auto d = w.lock();
        if (!d || d->reported) return;
        d->stopped = true;
        d->deadline = Clock::now();
        Endpoint::end_race(d->race);
        d->wait.cancel();
    };
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Endpoint> ep, PeerId id, Timing t, bool ahead, QueueSender<std::pair<PeerId, std::shared_ptr<Connection>>> out,
           std::shared_ptr<Dial> dial) -> asio::awaitable<void> {
            dial->deadline = Clock::now() + t.host_dial;
            dial->cap = dial->deadline + t.hello;
            while (!dial->got) {
                const auto now = Clock::now();
                if (now >= dial->deadline && dial->confirming == 0) break;
                if (now < dial->deadline) {
                    asio::co_spawn(
                        ep->io(),
                        [](std::shared_ptr<Endpoint> ep, PeerId id, Timing t, bool ahead, std::shared_ptr<Dial> dial) -> asio::awaitable<void> {
                            const auto race = dial->race;
                            auto c = co_await ep->connect(id, LOBBY_ALPN, race);
                            if (!c) co_return;
                            ++dial->confirming;
                            const bool confirmed = (co_await (*c)->confirm()).has_value();
                            --dial->confirming;
                            if (!confirmed) {
                                // Dialled ahead of its turn, a candidate that refuses us as it
                                // looks for a host itself is there: that is all this dial asks.
                                const auto info = (*c)->close_info();
                                if (ahead && info && info->application && info->by_peer && info->code == conn::CLOSE_SEARCHING) {
                                    if (!dial->reported && !dial->got) dial->got = *c;
                                    dial->wait.cancel();
                                    co_return;
                                }
                                if (!dial->reported && dial->race == race) {
                                    dial->race = Endpoint::dial_race();
                                    dial->deadline = std::min(dial->cap, std::max(dial->deadline, Clock::now() + t.host_dial));
                                }
                                dial->wait.cancel();
                                co_return;
                            }
                            // Too late for a report already made, or for a dial called off: nobody takes it
                            // (a dial called off waits for this attempt to end).
                            if (dial->reported || dial->got || dial->stopped) {
                                (*c)->close(0, "");
                                dial->wait.cancel();
                                co_return;
                            }
                            dial->got = *c;
                            dial->wait.cancel();
                        }(ep, id, t, ahead, dial),
                        asio::detached);
                }
                dial->wait.expires_at(now < dial->deadline ? std::min(now + t.host_dial_pause, dial->deadline) : Clock::time_point::max());
                asio::error_code ec;
                co_await dial->wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            dial->reported = true;
            Endpoint::end_race(dial->race);
            // A dial called off reports nothing: nobody waits for it, and its word could be taken
            // for that of a later dial of the same candidate.
            if (dial->stopped) {
                if (dial->got) dial->got->close(0, "");
                co_return;
            }
            out.send({id, std::move(dial->got)});
        }(a_.endpoint, candidate, timing_, ahead, dial_results_tx_, dial),
        asio::detached);
    return handle;
}

// When the host was last heard from, on its lobby link or its mesh link.
Clock::time_point Session::host_heard() const {
    Clock::time_point heard = host_link_->heard();
    if (const auto l = links_.find(host_id_); l != links_.end()) heard = std::max(heard, l->second.conn->heard());
    return heard;
}

// A host that sends nothing at all, not even the transport's acknowledgements of our pings, for
// the silence limit in the lobby (and a while more in a race) is frozen or gone. Time this peer's
// own loop stood still since it last heard the host is no silence of the host's, and is left out.
bool Session::host_silent() const {
    if (!host_link_ || host_link_->close_info()) return false;
    return now() - host_heard() - stood_since_heard_ >= timing_.silence + (in_race_ ? HOST_STALL_IN_RACE : Clock::duration{});
}

void Session::ping_quiet_host() {
    if (!host_link_ || host_link_->close_info() || now() < next_quiet_ping_ || now() - host_heard() < QUIET_HOST) return;
    next_quiet_ping_ = now() + QUIET_PING_TICK;
    // Empty datagrams, which no reader takes for a message: each asks the transport for an
    // acknowledgement, which goes out whatever the host's window holds.
    (void)host_link_->send_datagram({});
    if (const auto l = links_.find(host_id_); l != links_.end()) (void)l->second.conn->send_datagram({});
}

void Session::host_search() {
    const auto t = now();
    // Passes come at least with every pad tick: a longer gap is this peer's own stand-still.
    if (host_link_) {
        if (const auto heard = host_heard(); heard != stood_heard_) stood_heard_ = heard, stood_since_heard_ = {};
        if (last_search_pass_ != Clock::time_point{} && t - last_search_pass_ > STALL_GAP) stood_since_heard_ += t - last_search_pass_;
    }
    last_search_pass_ = t;
    // A host that took this guest's connection and lists it in no roster for the Hello limit and
    // a dial window more is no lobby to wait in (a search bounds its candidates' turns itself).
    if (!search_ && host_link_ && !listed_on_link_ && t - link_since_ >= timing_.hello + timing_.host_dial) {
        end(util::fail("the host took the connection but listed you in no lobby within {} seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(timing_.hello + timing_.host_dial).count()));
        return;
    }
    ping_quiet_host();
    if (host_silent()) {
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(timing_.silence + (in_race_ ? HOST_STALL_IN_RACE : Clock::duration{}));
        util::log::get("net::session").info("nothing came from the host for {} s: its link is taken for broken", limit.count());
        // In a race the time beyond the silence limit stood for the dial again that a lobby's host
        // gets: one lost in a race is not dialled again, so that the lobby is back in time.
        silent_in_race_ = in_race_;
        host_link_->close(0, std::string(HOST_SILENT));  // its reader reports the close, which is handled as a link that broke
    }
    if (search_) {
        HostSearch& s = *search_;
        probe_again();
        if (s.listed) {
            if (host_link_ && t - *s.listed >= timing_.hello) end_search();
        } else if (t - s.began >= SEARCH_BOUND) {
            // The search's bound: every candidate that has not listed this peer has failed.
            util::log::get("net::session").info("no candidate listed this peer within the search's bound");
            if (s.turn) end_turn();
            for (const PeerId& c : s.candidates)
                if (c != own_) unreachable_hosts_.insert(c);
            s.stop_ahead();
            finding_host_ = true;
        } else if (s.turn_on_probe) {
            judge_turn_probe();
            if (search_->turn) dial_ahead();
        } else if (s.turn) {
            Clock::time_point over = s.turn_began + timing_.host_dial + timing_.hello;
            if (s.hello_at) over = std::min(over, *s.hello_at + timing_.hello);
            if (t >= over) {
                end_turn();
            } else if (s.redial_at && t >= *s.redial_at && !dialing_ && !host_link_) {
                s.redial_at.reset();
                dial_host(*s.turn);
            } else {
                dial_ahead();
            }
        }
    }
    if (!finding_host_) return;
    finding_host_ = false;
    begin_search();
    HostSearch& s = *search_;
    const auto& cs = s.candidates;
    const bool can_host = std::find(cs.begin(), cs.end(), own_) != cs.end();
    // Whatever the rosters said, the search ends at its bound.
    if (can_host && t - s.began >= SEARCH_BOUND) {
        util::log::get("net::session").info("no host found within the search's bound: this peer takes over");
        take_over();
        return;
    }
    const auto it = std::find_if(cs.begin(), cs.end(), [&](const PeerId& id) { return !unreachable_hosts_.contains(id); });
    if (it == cs.end()) {
        // What a candidate said that would have ended this session, had it been this peer's host,
        // is the player's to hear now: a new host's own words, say, that turned it away.
        end(util::fail_text(s.words.value_or("the host closed the lobby")));
    } else if (*it == own_) {
        take_over();
    } else {
        try_candidate(*it);
    }
}

#pragma GCC diagnostic pop

}  // namespace net::session::impl
