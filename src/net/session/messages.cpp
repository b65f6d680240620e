// The session's peers' messages and departures.
#include "net/session/session_state.hpp"

namespace net::session::impl {

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- inputs ---------------------------------------------------------------------------------

asio::awaitable<void> Session::on_input(Input in) {
    auto& [peer, input] = in;
    if (auto* closed = std::get_if<conn::Closed>(&input.v)) {
        co_await on_closed(peer, *closed);
    } else if (auto* rt = std::get_if<conn::RoundTrip>(&input.v)) {
        peer_stats_[peer] = rt->round_trip;
        emit(NetEvent::PeerSeen{rt->round_trip, peer, rt->path});
    } else if (auto* m = std::get_if<SessionMessage>(&input.v)) {
        // A racer's pads relayed while it races come as datagrams; a leaver's last ones on a stream.
        if (input.datagram && std::holds_alternative<wire::PadsFromHost>(*m)) {
            if (!host_ && peer == host_id_) on_relayed(std::get<wire::PadsFromHost>(*m));
            co_return;
        }
        // A member says Hello once on each connection: a Hello on its second one (see guest_joined)
        // moves it there. One on the link in use, while a late dial's connection waits, keeps that link.
        if (host_ && m->index() == 0)
            if (RosterEntry* e = entry(peer); e && e->next_conn && e->next_conn->identity() == input.connection) {
                e->conn->close(0, std::string(REJOINED));
                e->conn = std::exchange(e->next_conn, nullptr);
                e->hello.reset();
                e->joined = now();
                e->source = e->conn->source();
            }
        co_await on_message(peer, std::move(*m));
    }
}

asio::awaitable<void> Session::on_closed(const PeerId& p, const conn::Closed& closed) {
    if (const auto box = outboxes_.find(closed.connection); box != outboxes_.end()) {
        box->second->stop();
        outboxes_.erase(box);
    }
    // A mesh connection that no link uses (any more, or yet) ends as nobody's departure.
    if (stray_conns_.erase(closed.connection)) co_return;
    const auto pending = std::find_if(pending_conns_.begin(), pending_conns_.end(),
                                      [&](const auto& c) { return c->identity() == closed.connection; });
    if (pending != pending_conns_.end() && (*pending)->alpn() == MESH_ALPN) {
        pending_conns_.erase(pending);
        co_return;
    }
    const auto link = links_.find(p);
    const bool own_link = link != links_.end() && link->second.conn->identity() == closed.connection;
    // A link's connection that breaks in a race (rather than being closed by the member) is dialled
    // again by the side that dials it, and the new connection carries the link on with its pad
    // state. The member has not left: its lobby connection tells that, and the host's silence limit
    // ends a link that stays broken. Taken as a departure, such a break left the race without Go, or
    // its racers without each other's pads.
    const auto link_end = own_link ? link->second.conn->close_info() : std::nullopt;
    const bool broke = own_link && !(link_end && link_end->application && link_end->by_peer);
    if (broke && race_ && in_race_ && !gone_racers_.contains(p)) {
        util::log::get("net::session").info("the mesh link to {} broke: linking again", ShortKey::of(p).text());
        const PeerId lost = p;
        conn::spawn_mesh_link(a_.endpoint, race_->members, mesh_flags_, [&](const PeerId& m) { return m != lost; }, mesh_dialed_tx_);
        co_return;
    }
    if (refused_by_candidate(p, closed)) co_return;
    // A member's second connection (see guest_joined) that ends is nobody's departure; when its
    // first one ends, the member goes on on the second, which has yet to say Hello.
    if (host_) {
        for (auto& e : host_->roster) {
            if (e.id != p || !e.next_conn) continue;
            if (e.next_conn->identity() == closed.connection) {
                e.next_conn.reset();
                co_return;
            }
            if (e.conn->identity() == closed.connection) {
                e.conn = std::exchange(e.next_conn, nullptr);
                e.hello.reset();
                e.joined = now();
                e.source = e.conn->source();
                host_->roster_dirty = true;
                // A racer whose link ends leaves its race, as it did before it had a second one:
                // kept in it, one that holds a fresh second connection at every removal would be
                // waited for again and again.
                if (host_->race_running && race_ && race_->slot_of(p)) co_await racer_left(p);
                co_return;
            }
        }
    }
    bool other = false;
    if (host_)
        for (const auto& e : host_->roster)
            if (e.id == p && e.conn->identity() != closed.connection) other = true;
    if (!other) {
        emit(NetEvent::Left{p});
        peer_stats_.erase(p);
    }
    const bool host_link_closed = !host_ && host_link_ && p == host_id_ && host_link_->identity() == closed.connection;
    // Links and pending connections on that connection go, and so does the link behind a lobby connection.
    bool lobby_conn = host_link_closed;
    if (host_)
        for (const auto& e : host_->roster)
            if (e.id == p && e.conn->identity() == closed.connection) lobby_conn = true;
    if (auto it = links_.find(p); it != links_.end() && (lobby_conn || it->second.conn->identity() == closed.connection)) links_.erase(it);
    std::erase_if(pending_conns_, [&](const auto& c) { return c->identity() == closed.connection; });
    // What a would-be guest sent this peer as its next host goes with its last lobby connection.
    if (!host_ && std::none_of(pending_conns_.begin(), pending_conns_.end(), [&](const auto& c) { return c->remote_id() == p && c->alpn() != MESH_ALPN; }))
        std::erase_if(held_, [&](const auto& h) { return h.first == p && p != host_id_; });

    if (host_link_closed) {
        const auto info = host_link_->close_info();
        const bool host_closed = info && info->application && info->by_peer;
        if (host_closed) util::log::get("net::session").info("the host closed the link: code {}, \"{}\"", info->code, info->reason);
        else util::log::get("net::session").info("the link to the host broke: {}", info ? info->reason : std::string("no reason"));
        // Within a search the link is to a candidate, or to a host found in it that has not held
        // this peer for the settle time: no word of it ends this session until it has listed this
        // peer. Said by a member next in line before that (that it removed this peer, turned it
        // away or never heard it), it ended the session of every guest that dialled it; such a
        // candidate is gone like one that closes plainly, and its words are kept, for the player
        // should the search find no lobby. A new host that listed this peer and then sends it away
        // is its host: taken for a plain loss, the player went on to take the lobby over alone at
        // its own turn, and was never told why.
        const bool own_host = !search_ || search_->listed;
        const auto host_said = [&](std::string words) {
            if (!own_host) {
                search_->words = std::move(words);
                return false;
            }
            end(util::fail_text(std::move(words)));
            return true;
        };
        // Pushed out before its Hello was taken, among connections from its address that say none:
        // the crowd may be someone else's (a flood from the same network), so this guest dials
        // again, as its own connection is then the newest, for as long as the Hello limit.
        if (host_closed && info->code == conn::CLOSE_CROWDED && !listed_on_link_) {
            if (!crowded_since_) crowded_since_ = now();
            if (now() - *crowded_since_ < timing_.hello) {
                util::log::get("net::session").info("the host pushed this connection out among others that said no Hello: dialled again");
                host_link_.reset();
                track_requests_.clear();
                if (search_ && search_->turn == p) {
                    // A candidate's turn bounds it: it is dialled again after a pause, as one that
                    // refuses us while it looks for a host itself.
                    search_->hello_at.reset();
                    search_->redial_at = now() + timing_.host_dial_pause;
                } else {
                    dial_host(p);
                }
                co_return;
            }
        }
        if (auto words = host_close_text(info, timing_); words && host_said(std::move(*words))) co_return;
        // Only a close by the host itself tells that it is gone. A link that timed out or broke says
        // nothing of the host, which may still run the lobby: it is dialled again before anyone else
        // is tried, or two hosts would split the lobby. A hand-over already names the next host.
        // Within a search, a host found in it is given up as it goes: dialled again, it could keep
        // this peer from the next candidate for ever.
        const bool fresh = !search_;
        const bool gave_up = std::exchange(silent_in_race_, false);
        const bool redial = fresh && !host_closed && !handover_seen_ && !gave_up;
        std::optional<std::string> notice;
        if (in_race_) {
            in_race_ = mesh_running_ = false;
            gone_racers_.clear();
            emit(NetEvent::RaceStopped{});
            emit(NetEvent::Notice{"The host left the race"});
        } else if (!handover_seen_) {
            notice = "The host left the lobby";
        } else if (!roster_ids_.empty() && roster_ids_.front() != own_) {
            const PeerId& f = roster_ids_.front();
            const auto n = roster_names_.find(f);
            notice = fmt::format("{} is now the lobby host", name_or_key(n == roster_names_.end() ? "" : n->second, f));
        }
        host_link_.reset();
        roster_shown_.reset();
        track_requests_.clear();
        begin_search();
        if (redial) {
            lost_host_notice_ = std::move(notice);
            try_candidate(p);
            co_return;
        }
        if (notice) emit(NetEvent::Notice{std::move(*notice)});
        // A host that handed the lobby over is a guest of the next host from then on, and puts
        // itself last among the candidates, behind the guests: it is no candidate here either.
        unreachable_hosts_.insert(p);
        if (search_->turn == p) search_->clear_turn();
        finding_host_ = true;
        co_return;
    }
    if (!host_) co_return;
    HostState& h = *host_;
    if (h.pending_handover && h.pending_handover->first == p) {
        h.pending_handover.reset();
        emit(NetEvent::Notice{"The player left: you are still the host"});
    }
    if (h.race_running && race_ && race_->slot_of(p)) {
        if (!other) h.left_players.insert(p);
        co_await racer_left(p);
        co_return;
    }
    if (!other) {
        const std::size_t before = h.roster.size();
        std::erase_if(h.roster, [&](const RosterEntry& e) { return e.id == p; });
        if (h.roster.size() < before) h.roster_dirty = true;
    }
}

// A member's second connection, held until it said Hello, goes with the member: its end is
// nobody's departure.
void Session::drop_next_conn(RosterEntry& e) {
    if (!e.next_conn) return;
    stray_conns_.insert(e.next_conn->identity());
    e.next_conn->close(0, "bye");
    e.next_conn.reset();
}

// Messages for this peer as the next host, held until it takes the lobby over: the newest of each
// kind from each sender. When the room is full, a player of its last roster takes the place of a
// sender it knows nothing of, so that keys by the dozen cannot keep the honest guests' Hellos out.
void Session::hold(const PeerId& from, SessionMessage m) {
    std::erase_if(held_, [&](const auto& h) { return h.first == from && h.second.index() == m.index(); });
    if (held_.size() >= max_held()) {
        if (!known_member(from)) return;
        const auto stranger = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return !known_member(h.first); });
        if (stranger == held_.end()) return;
        held_.erase(stranger);
    }
    held_.emplace_back(from, std::move(m));
}

// The candidate this peer is trying refused it, as it looks for a host itself, or took a later
// connection of this peer's own dial for its rejoin (the dial's attempts overlap, and one that
// reached it before our Hello did closed the link in use): it is dialled again shortly, within its
// turn, as it may be about to take the lobby over, or has taken it.
bool Session::refused_by_candidate(const PeerId& p, const conn::Closed& closed) {
    if (host_ || !host_link_ || p != host_id_ || host_link_->identity() != closed.connection || !search_ || search_->turn != p) return false;
    const auto info = host_link_->close_info();
    if (!info || !info->application || !info->by_peer) return false;
    const bool rejoined = info->code == 0 && info->reason == REJOINED;
    if (info->code != conn::CLOSE_SEARCHING && !rejoined) return false;
    if (rejoined) util::log::get("net::session").info("{} took a later connection of this peer for its rejoin: dialled again", ShortKey::of(p).text());
    host_link_.reset();
    track_requests_.clear();
    search_->hello_at.reset();
    search_->redial_at = now() + timing_.host_dial_pause;
    return true;
}

// A guest in the lobby takes a host that sends nothing for the silence limit for broken and dials
// it for the dial window before it goes on to the next in line; a racer takes it for broken a while
// later and goes on at once. A host that stood still that long (a stopped process, a machine that
// froze) may have lost its players: each that gave it up closed its link, and once its dial found
// nothing it went on with the lobby under the next of them, who lists it. Its own ends of those
// links may not know it yet, and a listing of its own would stand beside theirs. A guest counts its
// silence from the host's last packet, which may have left a ping interval before the stand-still,
// so any stand-still longer than the silence limit less that interval is looked into. Past the idle
// limit and the dial window the lobby went on for certain (every link of theirs has timed out by
// then); past the silence limit and the dial window it went on once none of their links stands
// (their closes are the first it reads, and none of them dials it any more); either way, once the
// handshake limit has passed for those still dialling it to be back, it went on if one that gave it
// up for its silence is not: that player has gone on to the next in line. It then withdraws its
// listing at once and lets those links go. A lobby whose only guests watch went on nowhere: it
// stays listed.
void Session::stood_still(Clock::duration how_long) {
    HostState& h = *host_;
    std::vector<PeerId> players;
    std::vector<std::shared_ptr<Connection>> links;
    for (const auto& e : h.roster)
        if (e.hello && !e.watching && !h.left_players.contains(e.id)) {
            players.push_back(e.id);
            links.push_back(e.conn);
        }
    util::log::get("net::session").info("this host stood still for {} ms with {} players besides it",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(how_long).count(), players.size());
    if (players.empty()) return;
    stood_ = StoodStill{now(), how_long, std::move(players), std::move(links)};
    if (how_long > timing_.idle + timing_.host_dial + STOOD_STILL_MARGIN) return went_on();
    check_went_on();
}

// After a stand-still: whether its players went on without it, looked at until the handshake
// limit after the wake (a guest linked again by then is still in this lobby).
void Session::check_went_on() {
    if (!host_ || !stood_) return;
    const auto stands = [&](const PeerId& id) {
        return std::any_of(host_->roster.begin(), host_->roster.end(), [&](const RosterEntry& e) { return e.id == id && !e.conn->close_info(); });
    };
    const bool past_redials = stood_->length > timing_.silence + timing_.host_dial + STOOD_STILL_MARGIN;
    if (past_redials && std::none_of(stood_->players.begin(), stood_->players.end(), stands)) return went_on();
    if (now() - stood_->at < timing_.handshake) return;
    const bool gave_up = std::any_of(stood_->links.begin(), stood_->links.end(), [&](const std::shared_ptr<Connection>& c) {
        const auto info = c->close_info();
        return info && info->application && info->by_peer && info->reason == HOST_SILENT && !stands(c->remote_id());
    });
    if (gave_up) return went_on();
    stood_.reset();
}

void Session::went_on() {
    HostState& h = *host_;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stood_->length).count();
    stood_.reset();
    util::log::get("net::session").info("the lobby went on without this host: its listing is withdrawn");
    const bool listed = h.listing_task.has_value();
    h.listing_task.reset();
    h.listing.reset();
    for (auto& e : h.roster) e.conn->close(0, "stood still");
    emit(NetEvent::Notice{fmt::format("This computer stood still for {} s and the lobby went on without it{}", seconds,
                                      listed ? ": it is no longer listed" : "")});
}

asio::awaitable<void> Session::racer_left(const PeerId& p) {
    HostState& h = *host_;
    const std::size_t slot = *race_->slot_of(p);
    if (!gone_racers_.insert(p).second) co_return;
    for (auto& [_, r] : h.relays) r.waiting.erase(slot);
    SlotRelay relay;
    relay.waiting = unlinked_slots(race_->members, race_->karts, race_->brain_bots, slot, gone_racers_);
    relay.opened = now();
    h.relays[slot] = std::move(relay);
    const SessionMessage left = wire::SlotLeft{race_id_, static_cast<std::uint8_t>(slot)};
    const Filter staying = [&](const RosterEntry& e) { return race_->slot_of(e.id) && !gone_racers_.contains(e.id); };
    broadcast(left, &staying);
    emit(NetEvent::SlotLeft{static_cast<std::uint8_t>(slot)});
}

// A guest's Hello or Rename passes when its bucket has a token; otherwise it waits in place of any
// older one of its kind (streams arrive in any order: the stamp tells), so that a flood costs one
// message and the latest state still lands.
bool Session::name_gate(const PeerId& from, SessionMessage& m) {
    RosterEntry* e = entry(from);
    if (!e) return true;  // dropped by the handler
    if (std::exchange(e->name_paid, false) || e->names.take(now())) return true;
    const auto seq = [](const SessionMessage& x) {
        return x.index() == 0 ? std::get<wire::Hello>(x).seq : std::get<wire::Rename>(x).seq;
    };
    auto& waiting = m.index() == 0 ? e->deferred_hello : e->deferred_rename;
    if (!waiting || seq(*waiting) < seq(m)) waiting = std::move(m);
    return false;
}

// Turned away in words the guest can show, before the close that ends its session. The wait for
// the guest to take them runs on its own: a guest that takes nothing holds up nobody else.
void Session::turn_away(const PeerId& from, std::string reason) {
    RosterEntry* e = entry(from);
    if (!e) return;
    const SessionMessage notice = wire::Notice{fmt::format("You were turned away: {}", reason)};
    post(e->conn, encoded(notice), -1, true, SendTag::None, true);
    post_close(e->conn, conn::CLOSE_TURNED_AWAY, std::move(reason));
    if (RosterEntry* gone = entry(from)) drop_next_conn(*gone);
            std::erase_if(host_->roster, [&](const RosterEntry& x) { return x.id == from; });
}

// The lobby's watchers other than `id`: those whose Hello was applied and who are still listed.
std::size_t Session::watchers_besides(const PeerId& id) const {
    return static_cast<std::size_t>(std::count_if(host_->roster.begin(), host_->roster.end(), [&](const RosterEntry& e) {
        return e.id != id && e.hello && e.watching && !host_->left_players.contains(e.id);
    }));
}

// Why one more player, `e`, is more than the lobby takes (none when it is not): MAX_PLAYERS in
// all, the host among them, and MAX_PLAYERS_PER_SOURCE from one address.
std::optional<std::string> Session::players_full(const RosterEntry& e) const {
    std::size_t all = 1, same = 0;
    for (const RosterEntry& x : host_->roster) {
        if (x.id == e.id || !x.hello || x.watching || host_->left_players.contains(x.id)) continue;
        ++all;
        if (e.source && x.source == e.source) ++same;
    }
    if (all >= MAX_PLAYERS) return fmt::format("the lobby has {} players already, as many as it takes", MAX_PLAYERS);
    if (same >= MAX_PLAYERS_PER_SOURCE)
        return fmt::format("{} players from your address are in the lobby already, as many as it takes from one", MAX_PLAYERS_PER_SOURCE);
    return std::nullopt;
}

// A start or restart just taken: a Go of that race that came before it runs the race now. Any
// other Go kept goes, as does one older than the loading limit: a race start it was held for
// that never came in that time belongs to no race here.
void Session::take_early_go() {
    const auto go = std::exchange(early_go_, std::nullopt);
    if (!go || go->race != race_id_ || now() - go->at > timing_.loaded_wait) return;
    mesh_running_ = true;
    emit(NetEvent::Go{});
}

asio::awaitable<void> Session::on_message(const PeerId& from, SessionMessage message) {
    // A candidate this search gave up: what it still sent is nobody's.
    const bool from_host = !host_ && from == host_id_ && (host_link_ || !search_);
    switch (message.index()) {
    case 0: {  // Hello
        auto& m = std::get<wire::Hello>(message);
        if (!host_) {
            if (from != host_id_ || handover_seen_) hold(from, std::move(message));
            co_return;
        }
        if (!name_gate(from, message)) co_return;
        if (m.sim_version != a_.sim_version) {
            RosterEntry* e = entry(from);
            if (!e) co_return;
            const SessionMessage wrong = wire::WrongSim{a_.sim_version, m.sim_version};
            to_guest(e->conn, wrong);
            if (RosterEntry* gone = entry(from)) drop_next_conn(*gone);
            std::erase_if(host_->roster, [&](const RosterEntry& x) { return x.id == from; });
            emit(NetEvent::Notice{fmt::format("{} was turned away: it plays sim version {}, ours is {}", ShortKey::of(from).text(),
                                              m.sim_version, a_.sim_version)});
            co_return;
        }
        if (m.character > MAX_CHARACTER) {
            if (!entry(from)) co_return;
            turn_away(from, fmt::format("there is no racer {} (racers are 0 to {})", m.character, MAX_CHARACTER));
            emit(NetEvent::Notice{fmt::format("{} was turned away: it asked for racer {}", ShortKey::of(from).text(), m.character)});
            co_return;
        }
        RosterEntry* e = entry(from);
        if (!e || (e->hello && e->hello->seq >= m.seq)) co_return;
        // Watchers and players are bounded each on their own: a lobby full of watchers still
        // takes every racer, and players by the hundred leave room for its watchers. Told in the
        // log alone: fresh keys by the hundred would each be a notice on the screen.
        if (m.watching && watchers_besides(from) >= a_.endpoint->options().limits.max_watchers) {
            const std::size_t bound = a_.endpoint->options().limits.max_watchers;
            turn_away(from, fmt::format("the lobby has {} watchers already, as many as it takes", bound));
            util::log::get("net::session").info("{} was turned away: the lobby has {} watchers already", ShortKey::of(from).text(), bound);
            co_return;
        }
        if (!m.watching && (!e->hello || e->watching))
            if (auto full = players_full(*e)) {
                turn_away(from, *full);
                util::log::get("net::session").info("{} was turned away: {}", ShortKey::of(from).text(), *full);
                co_return;
            }
        const std::uint8_t character = e->hello && host_->lobby_flag == 1 ? e->hello->character : m.character;
        e->hello = HelloState{m.seq, character};
        e->watching = m.watching;
        if (m.seq >= e->name_seq) {
            e->nickname = names::clean_nickname(m.nickname);
            e->name_seq = m.seq;
        }
        host_->roster_dirty = true;
        host_->roster_joined = true;
        co_return;
    }
    case 1: {  // Rename
        auto& m = std::get<wire::Rename>(message);
        if (!host_) {
            if (from != host_id_ || handover_seen_) hold(from, std::move(message));
            co_return;
        }
        if (!name_gate(from, message)) co_return;
        RosterEntry* e = entry(from);
        if (!e || e->name_seq >= m.seq) co_return;
        e->nickname = names::clean_nickname(m.nickname);
        e->name_seq = m.seq;
        host_->roster_dirty = true;
        co_return;
    }
    case 2: {  // WrongSim
        if (!from_host) co_return;
        const auto& m = std::get<wire::WrongSim>(message);
        host_ends(fmt::format("the host plays another version of the sim ({}, yours is {}): you both need the same build", m.host_version,
                              m.guest_version));
        co_return;
    }
    case 3: {  // RaceStart
        if (!from_host) co_return;
        auto& m = std::get<wire::RaceStart>(message);
        std::vector<PeerId> members;
        for (const auto& raw : m.members) {
            auto id = PeerId::from_bytes(raw);
            if (!id) co_return host_ends(id.error());
            members.push_back(*id);
        }
        if (m.characters.size() > GRID ||
            std::any_of(m.characters.begin(), m.characters.end(), [](std::uint8_t c) { return c > MAX_CHARACTER; }))
            co_return host_ends("the host started a race this build cannot run");
        race_id_ = m.race;
        in_race_ = true;
        gone_racers_.clear();
        const std::size_t brain = m.characters.empty() ? 0 : std::min<std::size_t>(m.brain_bots, m.characters.size() - 1);
        race_ = RaceRecord{members, m.characters.size(), brain};
        make_mesh(m.member_flags, true);
        loaded_ = loaded_reported_ = mesh_running_ = false;
        last_start_ = RaceStartData{m.characters, members, m.player, brain};
        emit(NetEvent::RaceStart{m.player, m.characters, members, m.retail_bots, m.map_hash, m.track, m.laps, brain});
        take_early_go();
        co_return;
    }
    case 4: {  // GuestFlag
        if (!host_) {
            if (from != host_id_ || handover_seen_) hold(from, std::move(message));
            co_return;
        }
        if (RosterEntry* e = entry(from)) e->unreachable = std::get<wire::GuestFlag>(message).unreachable;
        co_return;
    }
    case 5:  // Loaded
        if (host_ && race_) host_->loaded_ids.insert(from);
        co_return;
    case 6: {  // Go
        if (!from_host) co_return;
        const std::uint32_t race = std::get<wire::Go>(message).race;
        if (race_ && race == race_id_) {
            if (mesh_running_) co_return;  // a second Go
            mesh_running_ = true;
            emit(NetEvent::Go{});
            co_return;
        }
        // Nobody waits for a watcher's load, so the host's Go can overtake its race start on the
        // way: it waits for that start, and for no other.
        early_go_ = EarlyGo{race, now()};
        co_return;
    }
    case 7: on_pads(from, std::get<wire::Pads>(message)); co_return;
    case 8: on_bot_pads(from, std::get<wire::BotPads>(message)); co_return;
    case 9: {  // RaceRestart
        if (!from_host || !race_ || !last_start_) co_return;
        auto& m = std::get<wire::RaceRestart>(message);
        race_id_ = m.race;
        make_mesh({}, false);
        loaded_ = loaded_reported_ = mesh_running_ = false;
        emit(NetEvent::RaceStart{last_start_->player, last_start_->characters, last_start_->members, m.retail_bots, m.map_hash,
                                 m.track, m.laps, last_start_->brain_bots});
        take_early_go();
        co_return;
    }
    case 10: {  // TrackRequest
        if (!host_) co_return;
        const auto& m = std::get<wire::TrackRequest>(message);
        if (!entry(from)) co_return;
        track_asked(from, TrackKey{m.track, m.map_hash});
        co_return;
    }
    case 11: {  // Track
        auto& m = std::get<wire::Track>(message);
        if (from_host && track_requests_.erase({m.track, m.map_hash})) {
            lend_for_tracks();
            emit(NetEvent::Track{m.track, m.map_hash, std::move(m.bytes)});
        }
        co_return;
    }
    case 12: {  // NoTrack
        const auto& m = std::get<wire::NoTrack>(message);
        if (from_host && track_requests_.erase({m.track, m.map_hash})) {
            lend_for_tracks();
            emit(NetEvent::NoTrack{m.track, m.map_hash});
        }
        co_return;
    }
    case 13: {  // Roster
        if (!from_host) co_return;
        const auto& m = std::get<wire::Roster>(message);
        if (roster_shown_ && m.seq <= *roster_shown_) co_return;
        // A roster the host sent before its HandOver, on a stream that came in after it: taken, it
        // would undo the hand-over, and this guest would look for another host than the others.
        if (handover_seen_ && handed_over_by_ == from) co_return;
        NetEvent::Roster ev;
        for (const auto& p : m.players) {
            auto id = PeerId::from_bytes(p.id);
            if (!id) co_return host_ends(id.error());
            ev.players.push_back({names::clean_nickname(p.nickname), *id, p.character});
        }
        for (const auto& w : m.watchers) {
            auto id = PeerId::from_bytes(w.id);
            if (!id) co_return host_ends(id.error());
            ev.watchers.push_back({names::clean_nickname(w.nickname), *id, 0});
        }
        for (std::size_t i = 0; i < ev.players.size(); ++i)
            if (ev.players[i].id == own_ && !ev.own_slot) ev.own_slot = i;
        roster_ids_.clear();
        roster_names_.clear();
        for (const auto& p : ev.players) {
            roster_ids_.push_back(p.id);
            roster_names_.emplace(p.id, p.nickname);
        }
        roster_shown_ = m.seq;
        roster_listing_ = m.listing;
        if (roster_listing_) {
            roster_listing_->name = clean_host_text(roster_listing_->name, false);
            roster_listing_->track = clean_host_text(roster_listing_->track, false);
        }
        // A search keeps what it found unreachable: a host found in it that lists this peer and
        // then goes must not send it round the same candidates again.
        if (!search_) unreachable_hosts_.clear();
        // What others sent this peer as their next host stays for a take-over of its own (their
        // Hellos above all): a roster from a candidate that then goes dropped them, and the guests
        // that had reached this peer waited out their turns unlisted while it took the lobby over.
        std::erase_if(held_, [&](const auto& h) { return h.first == from; });
        handover_seen_ = false;
        handed_over_by_.reset();
        const bool listed = ev.own_slot || std::any_of(ev.watchers.begin(), ev.watchers.end(), [&](const LobbyMember& w) { return w.id == own_; });
        if (listed) {
            listed_on_link_ = true;
            crowded_since_.reset();
        }
        if (search_ && host_link_ && listed && !search_->listed) {
            search_->listed = now();
            search_->clear_turn();
        }
        ev.bot_settings = std::uint32_t{m.bots} | std::uint32_t{m.bot_difficulty} << 16 | std::uint32_t{m.bot_brain ? 1u : 0u} << 24;
        ev.lobby_flag = m.lobby_flag ? 1 : 0;
        emit(std::move(ev));
        co_return;
    }
    case 14:  // Notice
        if (from_host) emit(NetEvent::Notice{clean_host_text(std::get<wire::Notice>(message).text, true)});
        co_return;
    case 15: {  // Standings
        if (!from_host) co_return;
        auto s = std::get<wire::Standings>(message).standings;
        s.cup = clean_host_text(s.cup, false);
        for (auto& r : s.results) r.name = clean_host_text(r.name, false);
        for (auto& r : s.totals) r.name = clean_host_text(r.name, false);
        if (s.next) s.next->track = clean_host_text(s.next->track, false);
        emit(NetEvent::Standings{std::move(s)});
        co_return;
    }
    case 16: {  // Say
        if (!host_) co_return;
        if (!entry(from)) co_return;
        auto [bucket, _] = host_->chat_buckets.try_emplace(from, now());
        if (!bucket->second.take(now())) co_return;
        const std::string text = names::clean_chat(std::get<wire::Say>(message).text);
        if (text.empty()) co_return;
        const SessionMessage chat = wire::Chat{from.bytes(), text};
        broadcast(chat);
        emit(NetEvent::Chat{text, from});
        co_return;
    }
    case 17: {  // Chat
        if (!from_host) co_return;
        const auto& m = std::get<wire::Chat>(message);
        auto sender = PeerId::from_bytes(m.sender);
        if (!sender) co_return;
        emit(NetEvent::Chat{names::clean_chat(m.text), *sender});
        co_return;
    }
    case 18: {  // TickHash
        const auto& m = std::get<wire::TickHash>(message);
        const auto slot = race_ ? race_->slot_of(from) : std::nullopt;
        const bool linked = links_.contains(from);
        if (m.race == race_id_ && linked && slot) emit(NetEvent::Hash{*slot, m.hash, m.tick});
        else emit(NetEvent::HashDropped{from, m.tick, m.race, race_id_, slot.has_value(), linked});
        co_return;
    }
    case 22: {  // SlotLeft
        const auto& m = std::get<wire::SlotLeft>(message);
        if (!from_host || m.race != race_id_) co_return;
        // Its pads come from the host's relay now, and this peer's loaded report no longer waits for it.
        if (race_ && m.slot < race_->members.size()) gone_racers_.insert(race_->members[m.slot]);
        emit(NetEvent::SlotLeft{m.slot});
        co_return;
    }
    case 23: {  // PadsToHost
        auto& m = std::get<wire::PadsToHost>(message);
        if (!host_ || m.race != race_id_ || !race_) co_return;
        const auto slot = race_->slot_of(from);
        if (!slot) co_return;
        if (auto it = host_->relays.find(m.slot); it != host_->relays.end()) it->second.record(*slot, m.tick, std::move(m.pads));
        co_return;
    }
    case 24: {  // PadsFromHost
        auto& m = std::get<wire::PadsFromHost>(message);
        if (!from_host || !race_ || m.race != race_id_ || m.slot >= race_->members.size()) co_return;
        gone_racers_.insert(race_->members[m.slot]);
        emit(NetEvent::RelayedPads{std::move(m.pads), m.slot, m.tick});
        co_return;
    }
    case 25: {  // RaceStopped
        if (from_host && std::get<wire::RaceStopped>(message).race == race_id_) emit(NetEvent::RaceStopped{});
        co_return;
    }
    case 26: {  // HandOver
        if (!from_host) co_return;
        auto target = PeerId::from_bytes(std::get<wire::HandOver>(message).host);
        if (!target) co_return;
        // Only a player of the lobby can be its next host (and, in a search, one of its
        // candidates): a key that is nobody would be dialled for nothing after every close.
        const auto named = [&](const std::vector<PeerId>& ids) { return std::find(ids.begin(), ids.end(), *target) != ids.end(); };
        if (!named(roster_ids_) || (search_ && !named(search_->candidates))) co_return;
        handover_seen_ = true;
        // The player it names may yet be refused the lobby and the host stay: it takes the rosters after.
        if (*target != own_) handed_over_by_ = from;
        std::erase(roster_ids_, *target);
        roster_ids_.insert(roster_ids_.begin(), *target);
        if (search_) {
            std::erase(search_->candidates, *target);
            search_->candidates.insert(search_->candidates.begin(), *target);
        }
        const SessionMessage ack = wire::HandOverAck{};
        if (*target == own_) to_host(ack, SendTag::None);
        co_return;
    }
    case 27: {  // HandOverAck
        if (!host_ || !host_->pending_handover || host_->pending_handover->first != from) co_return;
        if (host_->roster_dirty) broadcast_roster();  // what the new host takes the lobby over with
        const PeerId target = from;
        HostState old = std::move(*host_);
        host_.reset();
        const RosterEntry* t = nullptr;
        for (const auto& e : old.roster)
            if (e.id == target && !t) t = &e;
        const std::string name = t && !t->nickname.empty() ? t->nickname : ShortKey::of(target).text();
        // The realm moves the listing to the new host, or does not within 3 s: either way it goes on.
        if (old.listing_task) {
            struct Wait {
                Timer timer;
                bool done = false;
            };
            auto wait = std::make_shared<Wait>(Wait{Timer(ex_), false});
            wait->timer.expires_after(std::chrono::seconds(3));
            asio::co_spawn(
                ex_,
                [](realm::ListingHandle handle, PeerId to, std::shared_ptr<Wait> wait) -> asio::awaitable<void> {
                    (void)co_await handle.hand_over(to);
                    wait->done = true;
                    wait->timer.cancel();
                }(std::move(*old.listing_task), target, wait),
                asio::detached);
            old.listing_task.reset();
            if (!wait->done) {
                asio::error_code ec;
                co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        // The others learn who is next before their link to this peer closes.
        const SessionMessage hand_over = wire::HandOver{target.bytes()};
        std::vector<std::shared_ptr<Connection>> told;
        for (const auto& e : old.roster)
            if (e.id != target && !old.left_players.contains(e.id)) told.push_back(e.conn);
        // A guest too slow to take it is not dropped: the close that follows sends it on to the next host.
        const auto hand_over_bytes = encoded(hand_over);
        for (const auto& c : told) post(c, hand_over_bytes, -1, true, SendTag::None, true);
        roster_ids_.clear();
        // The guests find this peer unreachable once it has closed their links, and go from the new
        // host to the first guest: the same order here, with this peer last, or should the new host
        // fail before its roster is out, this peer would take the lobby back while they go on.
        roster_ids_.push_back(target);
        for (const auto& e : old.roster)
            if (e.id != target && e.hello && !e.watching && !old.left_players.contains(e.id)) roster_ids_.push_back(e.id);
        roster_ids_.push_back(own_);
        for (auto& e : old.roster) {
            drop_next_conn(e);
            post_close(e.conn, 0, "handed over");
        }
        roster_listing_ = old.listing;
        roster_shown_.reset();
        end_search();
        begin_search();
        held_.clear();
        handover_seen_ = true;
        finding_host_ = true;
        host_id_ = target;
        race_.reset();  // its mesh links stay for the next start, as at a take-over
        last_start_.reset();
        gone_racers_.clear();
        forget_relays();
        in_race_ = mesh_running_ = loaded_ = loaded_reported_ = false;
        emit(NetEvent::Notice{fmt::format("{} is now the lobby host", name)});
        co_return;
    }
    case 28: on_missing(from, std::get<wire::PadsMissing>(message)); co_return;
    default:  // Reserved, Ping, Pong
        co_return;
    }
}

#pragma GCC diagnostic pop

}  // namespace net::session::impl
