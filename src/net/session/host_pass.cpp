// The host's pass: its bounds on every wait, the roster and who joins it.
#include "net/session/session_state.hpp"

namespace net::session::impl {

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The host's bounds on every wait: deferred Hellos and Renames once their bucket has a token, a
// connection that says no Hello, members that hold up the start of a race; then the roster, once a
// pass, carrying the latest state.
asio::awaitable<void> Session::host_limits() {
    HostState& h = *host_;
    const auto t = now();
    std::vector<PeerId> deferred;
    for (const auto& e : h.roster)
        if (e.deferred_hello || e.deferred_rename) deferred.push_back(e.id);
    for (const PeerId& id : deferred) {
        for (int kind = 0; kind < 2; ++kind) {
            RosterEntry* e = entry(id);
            if (!e) break;
            auto& waiting = kind == 0 ? e->deferred_hello : e->deferred_rename;
            if (!waiting || !e->names.take(t)) continue;
            SessionMessage m = std::move(*waiting);
            waiting.reset();
            e->name_paid = true;
            co_await on_message(id, std::move(m));
            if (end_ || !host_) co_return;
        }
    }
    auto log = util::log::get("net::session");
    for (auto& e : h.roster) {
        if (!e.next_conn || t - e.next_at < timing_.hello) continue;
        stray_conns_.insert(e.next_conn->identity());
        e.next_conn->close(conn::CLOSE_NO_HELLO, "no hello");
        e.next_conn.reset();
    }
    for (auto it = h.roster.begin(); it != h.roster.end();) {
        if (it->hello || t - it->joined < timing_.hello) {
            ++it;
            continue;
        }
        log.info("{} said no Hello: closed", ShortKey::of(it->id).text());
        it->conn->close(conn::CLOSE_NO_HELLO, "no hello");
        it = h.roster.erase(it);
    }
    // A member not linked to this peer by the mesh limit, or not loaded by the load limit, leaves
    // the race, which goes on without it; a watcher is simply no longer waited for.
    if (race_ && !mesh_running_ && t - h.race_started >= timing_.mesh_wait) {
        const std::vector<PeerId> members = race_->members;
        for (std::size_t s = 0; s < members.size(); ++s) {
            const PeerId& m = members[s];
            if (m == own_ || race_->slot_of(m) != s || gone_racers_.contains(m) || h.waived.contains(m) || h.loaded_ids.contains(m)) continue;
            bool load_over = t - h.race_started >= timing_.loaded_wait;
            if (const auto there = h.track_there.find(m); there != h.track_there.end()) {
                load_over = t - std::max(there->second, h.race_started) >= timing_.loaded_wait;
            } else if (const auto line = h.track_lines.find(m); line != h.track_lines.end() && line->second.holds(h.race_track)) {
                load_over = false;
            }
            if (links_.contains(m) && !load_over) continue;
            log.info("{} is not {} in time: the race starts without it", ShortKey::of(m).text(), load_over ? "loaded" : "linked");
            if (s >= race_->karts) {
                h.waived.insert(m);
                // Every member's loaded report waits for its links to all the others: the members
                // hear that this watcher is no longer waited for, as they hear of a member who left.
                const SessionMessage left = wire::SlotLeft{race_id_, static_cast<std::uint8_t>(s)};
                const Filter others = [&](const RosterEntry& e) { return e.id != m && race_->slot_of(e.id) && !gone_racers_.contains(e.id); };
                broadcast(left, &others);
                if (end_ || !host_ || !race_) co_return;
                continue;
            }
            co_await racer_left(m);
            if (end_ || !host_ || !race_) co_return;
            links_.erase(m);
            const SessionMessage stopped = wire::RaceStopped{race_id_};
            if (RosterEntry* e = entry(m)) to_guest(e->conn, stopped);
            if (end_ || !host_ || !race_) co_return;
        }
    }
    // However many join, leave or change at once, the roster goes out at most once a pace, with
    // the latest of it: a crowd that comes and goes costs every member that many rosters a
    // second, and no more.
    if (host_->roster_dirty && now() - host_->roster_sent >= ROSTER_PACE) broadcast_roster();
}

// ---- roster ---------------------------------------------------------------------------------

void Session::broadcast(const SessionMessage& m, const Filter* to) {
    const auto bytes = encoded(m);
    const int latest = latest_kind(m);
    for (const auto& e : host_->roster)
        if (!to || (*to)(e)) post(e.conn, bytes, latest, true);
}

void Session::broadcast_roster() {
    HostState& h = *host_;
    h.roster_dirty = false;
    h.roster_joined = false;
    h.roster_sent = now();
    wire::Roster m;
    NetEvent::Roster ev;
    m.players.push_back({own_.bytes(), a_.character, a_.nickname});
    ev.players.push_back({a_.nickname, own_, a_.character});
    for (const auto& e : h.roster) {
        if (h.left_players.contains(e.id) || !e.hello) continue;
        if (e.watching) {
            m.watchers.push_back({e.id.bytes(), e.nickname});
            ev.watchers.push_back({e.nickname, e.id, 0});
        } else {
            m.players.push_back({e.id.bytes(), e.hello->character, e.nickname});
            ev.players.push_back({e.nickname, e.id, e.hello->character});
        }
    }
    m.listing = h.listing;
    m.lobby_flag = h.lobby_flag != 0;
    m.bots = static_cast<std::uint16_t>(h.bot_settings & 0xFFFF);
    m.bot_difficulty = static_cast<std::uint8_t>(h.bot_settings >> 16);
    m.bot_brain = (h.bot_settings >> 24) != 0;
    m.seq = ++roster_seq_;
    // Who has said no Hello yet is no member: its Hello, once taken, brings it the next roster.
    const Filter listed = [&](const RosterEntry& e) { return e.hello && !h.left_players.contains(e.id); };
    broadcast(m, &listed);
    ev.own_slot = 0;
    ev.bot_settings = h.bot_settings;
    ev.lobby_flag = h.lobby_flag;
    emit(std::move(ev));
}

void Session::guest_joined(std::shared_ptr<Connection> c) {
    HostState& h = *host_;
    const PeerId p = c->remote_id();
    const bool member = member_key(p);
    if (RosterEntry* old = entry(p); old && old->hello && !old->conn->close_info()) {
        // Taken at once, a late connection of a dial the member no longer waited for closed the
        // one it uses; the newest is held beside it until it says Hello.
        if (old->next_conn) {
            stray_conns_.insert(old->next_conn->identity());
            old->next_conn->close(0, std::string(REJOINED));
        }
        old->next_conn = c;
        old->next_at = now();
        spawn_reader(std::move(c));
        return;
    }
    if (RosterEntry* old = entry(p)) old->conn->close(0, std::string(REJOINED));
    std::erase_if(h.roster, [&](const RosterEntry& e) { return e.id == p; });
    h.left_players.erase(p);
    emit(NetEvent::Joined{p});
    const SessionMessage busy = wire::Notice{std::string(RACE_IN_PROGRESS)};
    if (h.race_running) to_guest(c, busy);
    spawn_reader(c);
    h.roster.push_back(RosterEntry{c, 0, {}, p, std::nullopt, false, false});
    h.roster.back().joined = now();
    h.roster.back().source = c->source();
    h.roster.back().member = member;
    bound_mute(h.roster.back().source);
}

// A key that races here, left this race, or said Hello on a connection still listed.
bool Session::member_key(const PeerId& id) {
    if ((race_ && race_->slot_of(id)) || host_->left_players.contains(id)) return true;
    const RosterEntry* e = entry(id);
    return e && (e->hello || e->deferred_hello || e->member);
}

// Lobby connections that said no Hello yet are bounded, from one source address and in all: past
// either bound the oldest of a key that is no member goes (in all, from the source holding the
// most of them), so that fresh keys by the thousand push out each other, and neither a member that
// joins again nor a newcomer from an address of its own. An honest guest's Hello comes with its
// handshake: such a newcomer is listed before the flood's turn reaches it.
void Session::bound_mute(const std::optional<asio::ip::address>& source) {
    const Limits& limits = a_.endpoint->options().limits;
    HostState& h = *host_;
    const auto mute = [](const RosterEntry& e) { return !e.hello && !e.deferred_hello; };
    std::map<std::optional<asio::ip::address>, std::size_t> by_source;  // pushable ones
    std::size_t all = 0;
    for (const RosterEntry& e : h.roster) {
        if (!mute(e)) continue;
        ++all;
        if (!e.member) ++by_source[e.source];
    }
    const auto push_out = [&](const std::optional<asio::ip::address>& from) {
        const auto it = std::find_if(h.roster.begin(), h.roster.end(), [&](const RosterEntry& e) { return mute(e) && !e.member && e.source == from; });
        if (it == h.roster.end()) return;
        util::log::get("net::session").debug("{} said no Hello among too many that said none: closed", ShortKey::of(it->id).text());
        it->conn->close(conn::CLOSE_CROWDED, "too many connections that said no Hello");
        h.roster.erase(it);
        --all;
        --by_source[from];
    };
    std::size_t from_source = 0;
    for (const RosterEntry& e : h.roster) from_source += mute(e) && e.source == source;
    if (source && from_source > limits.max_mute_per_source) push_out(source);
    if (all > limits.max_mute) {
        const auto most = std::max_element(by_source.begin(), by_source.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
        if (most != by_source.end() && most->second > 0) push_out(most->first);
    }
}

#pragma GCC diagnostic pop

}  // namespace net::session::impl
