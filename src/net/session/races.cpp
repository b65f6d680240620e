// The session's races: their start and mesh, the pads, and the host's hand-over.
#include "net/session/session_state.hpp"

namespace net::session::impl {

// ---- races ----------------------------------------------------------------------------------

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void Session::start_pending_race() {
    HostState& h = *host_;
    const PendingStart start = std::move(*h.pending_start);
    h.pending_start.reset();
    if (!h.roster.empty() && !h.left_players.empty()) {
        std::erase_if(h.roster, [&](const RosterEntry& e) { return h.left_players.contains(e.id); });
        h.left_players.clear();
    }
    // A roster still waiting for its pace that lists a Hello taken since the last one goes first: a
    // member (the newcomer among them) hears of every racer the race start names before the start
    // itself. Renames and the rest wait for the pace as ever.
    if (h.roster_joined) broadcast_roster();
    if (race_) ++race_id_;
    gone_racers_.clear();
    h.relays.clear();
    // Who joined after the start was asked and has not said Hello yet sits this race out.
    std::vector<std::size_t> in;
    std::vector<Entrant> entrants;
    for (std::size_t i = 0; i < h.roster.size(); ++i) {
        const RosterEntry& e = h.roster[i];
        if (!e.hello) continue;
        in.push_back(i);
        entrants.push_back({e.id, e.hello->character, e.watching, e.unreachable});
    }
    const RacePlan plan = plan_race(own_, a_.character, a_.endpoint->behind_nat(), entrants, start.race.retail_bots.characters, h.race_list);
    wire::RetailBots retail = start.race.retail_bots;
    retail.characters = plan.retail;
    std::vector<wire::Id> members;
    for (const auto& m : plan.members) members.push_back(m.bytes());
    // Racers first, then watchers, each in roster order: slots grow in that order.
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < in.size(); ++k)
        if (plan.slots[k] != NO_SLOT) order.push_back(k);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return plan.slots[x] < plan.slots[y]; });
    std::vector<std::pair<std::shared_ptr<Connection>, SessionMessage>> sends;
    for (const std::size_t k : order) {
        sends.emplace_back(h.roster[in[k]].conn, wire::RaceStart{race_id_, static_cast<std::uint8_t>(plan.slots[k]), plan.characters,
                                                                 start.race.track, start.race.map_hash, start.race.laps, retail,
                                                                 members, plan.member_flags, plan.brain_bots});
    }
    const SessionMessage busy = wire::Notice{std::string(RACE_IN_PROGRESS)};
    for (const RosterEntry& e : h.roster)
        if (!e.hello) sends.emplace_back(e.conn, busy);
    for (const auto& [c, m] : sends) to_guest(c, m);
    const SessionMessage full = wire::Notice{std::string(GRID_FULL)};
    for (const auto& id : plan.benched)
        if (RosterEntry* e = entry(id)) to_guest(e->conn, full);
    race_ = RaceRecord{plan.members, plan.karts, plan.brain_bots};
    make_mesh(plan.member_flags, true);
    loaded_ = loaded_reported_ = mesh_running_ = false;
    h.loaded_ids.clear();
    h.waived.clear();
    h.race_started = now();
    h.race_track = {start.race.track, start.race.map_hash};
    h.track_there.clear();
    h.race_running = true;
    in_race_ = true;
    last_start_ = RaceStartData{plan.characters, plan.members, 0, plan.brain_bots};
    emit(NetEvent::RaceStart{0, plan.characters, plan.members, retail, start.race.map_hash, start.race.track, start.race.laps,
                             plan.brain_bots});
}

// Discard links to non-members, renew the rest for race_id_, and (at a start) dial.
void Session::make_mesh(const std::vector<std::uint8_t>& flags, bool dial) {
    own_ticks_ = 0;
    own_pads_ = {};
    own_bot_pads_.clear();
    forget_relays();
    mesh_made_ = now();
    // A link whose connection broke and was never made again is dialled anew at a start. One to a
    // peer outside this race is closed, not just let go: its other end would keep it, and at a
    // later start of both, holding a link, dial nobody, while its pads came where nobody read them.
    std::erase_if(links_, [&](const auto& kv) {
        const auto& c = kv.second.conn;
        if (race_->slot_of(kv.first)) return dial && c->close_info().has_value();
        if (!c->close_info()) {
            stray_conns_.insert(c->identity());
            c->close(0, "not in this race");
        }
        return true;
    });
    for (auto& [peer, link] : links_) {
        const auto [local, remote] = bot_counts(*race_, own_, peer);
        link = MeshLink::make(link.conn, race_id_, local, remote, now());
    }
    if (dial) {
        mesh_flags_ = flags;
        conn::spawn_mesh_link(a_.endpoint, race_->members, flags, [&](const PeerId& p) { return links_.contains(p); }, mesh_dialed_tx_);
    }
}

// ---- pads -----------------------------------------------------------------------------------

void Session::send_pads(MeshLink& link) {
    Outgoing out = pads_to_send(link.sent, link.acked, link.received.end());
    wire::Pads m{link.race, out.first_tick, std::move(out.pads), out.ack_tick, out.lead, {}};
    for (const auto& w : link.bots_received) m.acks.push_back(w.end());
    (void)conn::send_datagram<wire::Codec>(*link.conn, m);
    for (std::size_t i = 0; i < link.bots_sent.size(); ++i) {
        auto& q = link.bots_sent[i];
        Outgoing b = pads_to_send(q.window, q.acked, 0);
        (void)conn::send_datagram<wire::Codec>(*link.conn, wire::BotPads{link.race, static_cast<std::uint8_t>(i), b.first_tick, std::move(b.pads)});
    }
}

std::uint32_t Session::furthest_played() const {
    std::uint32_t t = own_ticks_;
    for (const auto& [_, l] : links_) t = std::max(t, l.received.end());
    return t;
}

// A run that cannot be placed is the sender's fault, never a reason to end this session: one for
// ticks nobody has played counts against its link, which goes after MAX_FAR_RUNS of them; a gap
// makes the member silent, so that the host's silence check takes it out of the race for everyone.
void Session::unplaced_run(const PeerId& from, MeshLink& l, const Gap& gap, const std::string& what) {
    if (classify_unplaced(gap.packet_starts, furthest_played()) == Unplaced::FarFuture) return far_run(from, l);
    if (!l.silent) util::log::get("net::session").info("lost pads of {}: {}; that member is silent from now on", what, gap.text());
    l.silent = true;
}

void Session::far_run(const PeerId& from, MeshLink& l) {
    if (++l.far_runs < MAX_FAR_RUNS) return;
    if (l.conn->close_info()) return;
    util::log::get("net::session").info("closed the mesh link to {}: sent pads for ticks nobody has played", ShortKey::of(from).text());
    stray_conns_.insert(l.conn->identity());
    l.conn->close(1, "sent pads for ticks nobody has played");
    l.silent = true;
}

void Session::on_pads(const PeerId& from, const wire::Pads& p) {
    auto it = links_.find(from);
    if (p.race != race_id_ || it == links_.end() || !race_) return;
    MeshLink& l = it->second;
    l.alive = now();
    l.acked = std::max(l.acked, p.ack_tick);
    for (std::size_t i = 0; i < std::min(p.acks.size(), l.bots_sent.size()); ++i) l.bots_sent[i].acked = std::max(l.bots_sent[i].acked, p.acks[i]);
    // Only a racer delivers pads, and only its own: a watcher's Pads carry its acknowledgements alone.
    const auto slot = race_->slot_of(from);
    if (!slot || *slot >= race_->karts || l.silent || gone_racers_.contains(from)) return;
    const std::uint32_t old = l.received.end();
    // A racer's game waits for this racer's pads while it races, so it plays no more than the
    // prediction window past them: pads beyond it are taken once this game comes nearer (their
    // sender sends again what was not acknowledged). Taking them at once would let a member run its
    // pads ahead of the race without end, past what the host keeps of them for its relays, and a
    // member they are relayed to would lack them for ever.
    // A peer that does not race (a watcher, a host that left its race) has no pads of its own to
    // measure by: the furthest any other racer's pads have reached it stands in for them, as no
    // honest racer runs further than the window past the others. Only a race of one racer has
    // nobody to measure by, and its racer's pads ahead go to the game, which holds a bounded
    // horizon of its own.
    const std::vector<Pad>* run = &p.pads;
    std::vector<Pad> within;
    std::optional<std::uint64_t> reach;
    if (const auto own = race_->slot_of(own_); own && *own < race_->karts && !gone_racers_.contains(own_)) {
        reach = own_ticks_;
    } else {
        for (std::uint64_t s = 0; s < race_->karts && s < race_->members.size(); ++s) {
            const PeerId& m = race_->members[s];
            if (s == *slot || m == own_ || race_->slot_of(m) != s || gone_racers_.contains(m)) continue;
            reach = std::max<std::uint64_t>(reach.value_or(0), have_end(s));
        }
    }
    if (reach) {
        const std::uint64_t horizon = *reach + PREDICTION_WINDOW;
        if (p.first_tick > horizon) {
            if (p.first_tick > l.received.end() && classify_unplaced(p.first_tick, furthest_played()) == Unplaced::FarFuture) far_run(from, l);
            return;
        }
        if (p.first_tick + p.pads.size() > horizon) {
            within.assign(p.pads.begin(), p.pads.begin() + static_cast<std::ptrdiff_t>(horizon - p.first_tick));
            run = &within;
        }
    }
    if (auto gap = l.received.insert(p.first_tick, *run)) {
        unplaced_run(from, l, *gap, fmt::format("player {}", *slot));
        return;
    }
    const std::uint32_t now_end = l.received.end();
    if (now_end > old) {
        l.heard = now();
        auto pads = l.received.take(old, now_end);
        l.received.drop_before(now_end);
        delivered_to(*slot, now_end);
        if (host_) {
            PadWindow& kept = host_->pad_history[*slot];
            for (const Pad pad : pads) keep_newest(kept, pad);
        }
        emit(NetEvent::Pads{std::move(pads), *slot, old});
    }
    emit(NetEvent::Lag{*slot, lag_value(l.sent.end(), l.received.end(), p.lead)});
}

void Session::on_bot_pads(const PeerId& from, const wire::BotPads& p) {
    auto it = links_.find(from);
    if (p.race != race_id_ || it == links_.end() || !race_ || p.slot >= race_->brain_bots || p.slot >= it->second.bots_received.size()) return;
    MeshLink& l = it->second;
    if (l.silent) return;
    PadWindow& w = l.bots_received[p.slot];
    const std::size_t slot = race_->karts - race_->brain_bots + p.slot;
    const std::uint32_t old = w.end();
    if (auto gap = w.insert(p.first_tick, p.pads)) {
        unplaced_run(from, l, *gap, fmt::format("the bot of player {}", slot));
        return;
    }
    const std::uint32_t now_end = w.end();
    if (now_end > old) {
        auto pads = w.take(old, now_end);
        w.drop_before(now_end);
        emit(NetEvent::Pads{std::move(pads), slot, old});
    }
}

// ---- relayed pads ---------------------------------------------------------------------------
//
// Every racer's pads reach every member, over their link or through the host. A member whose link
// brings it no pads of a racer (there is none after the mesh limit, it closed it for what came
// over it, or the racer holds them back from it alone) tells the host, which sends it that racer's
// pads as it has them, over the lobby link, for the rest of the race. Nobody is removed for lacking
// pads: the host removes only a racer whose pads it does not hear itself.

// The next tick of the slot's pads this peer lacks, whichever way they came.
std::uint32_t Session::have_end(std::uint64_t slot) const {
    std::uint32_t end = 0;
    if (const auto it = links_.find(race_->members[slot]); it != links_.end()) end = it->second.received.end();
    if (const auto it = relayed_in_.find(slot); it != relayed_in_.end()) end = std::max(end, it->second.end());
    return end;
}

// The slot's pads up to `end` reached the game one way: the other takes on from there. Both
// windows are empty between messages.
void Session::delivered_to(std::uint64_t slot, std::uint32_t end) {
    const auto bump = [end](PadWindow& w) {
        if (w.pads.empty() && w.start < end) w.start = end;
    };
    if (const auto it = links_.find(race_->members[slot]); it != links_.end()) bump(it->second.received);
    if (const auto it = relayed_in_.find(slot); it != relayed_in_.end()) bump(it->second);
}

void Session::forget_relays() {
    lacks_.clear();
    relayed_in_.clear();
    if (host_) {
        host_->pad_relays.clear();
        host_->pad_history.clear();
    }
}

// A guest's reports, at every pad tick: each member whose pads its links do not bring, as a
// datagram to the host that also says how far the relay has come.
void Session::report_missing() {
    if (host_ || !host_link_ || !race_ || !mesh_running_ || !in_race_) return;
    const RaceRecord& r = *race_;
    const auto reported = [&](std::uint64_t s) {
        const PeerId& m = r.members[s];
        return m != own_ && m != host_id_ && r.slot_of(m) == s && !gone_racers_.contains(m);
    };
    std::uint32_t ahead = own_ticks_;
    for (std::uint64_t s = 0; s < r.karts; ++s)
        if (r.members[s] != own_ && r.slot_of(r.members[s]) == s && !gone_racers_.contains(r.members[s])) ahead = std::max(ahead, have_end(s));
    for (std::uint64_t s = 1; s < r.karts; ++s) {
        if (!reported(s)) continue;
        Lack& lack = lacks_[s];
        const std::uint32_t have = have_end(s);
        if (!lack.reported) {
            const auto link = links_.find(r.members[s]);
            const bool cut = link == links_.end() || link->second.silent;
            if (ahead - have <= GAME_LEAD) lack.behind_since.reset();
            else if (!lack.behind_since) lack.behind_since = now();
            lack.reported = cut || (lack.behind_since && now() - *lack.behind_since >= LACK_WAIT);
            if (!lack.reported) continue;
            util::log::get("net::session").info("no pads of player {} from tick {} over its link ({}): the host relays them", s, have,
                                                 cut ? "no link" : "held back");
        }
        (void)conn::send_datagram<wire::Codec>(*host_link_, wire::PadsMissing{race_id_, static_cast<std::uint8_t>(s), have});
    }
}

void Session::on_missing(const PeerId& from, const wire::PadsMissing& m) {
    if (!host_ || !race_ || m.race != race_id_ || m.slot >= race_->karts) return;
    const PeerId& member = race_->members[m.slot];
    if (!race_->slot_of(from) || !entry(from) || member == from || member == own_ || race_->slot_of(member) != m.slot ||
        gone_racers_.contains(from) || gone_racers_.contains(member))
        return;
    // Copies come in any order: the furthest says how far the relay has come.
    auto [it, fresh] = host_->pad_relays.try_emplace({from, m.slot}, m.tick);
    if (fresh) util::log::get("net::session").info("{} lacks the pads of player {} from tick {}: relayed", ShortKey::of(from).text(), m.slot, m.tick);
    it->second = std::max(it->second, m.tick);
}

// The host's relays, at every pad tick: one datagram to each reporter for each slot it lacks, with
// the oldest of the pads from the tick it lacks, as many as one carries.
void Session::relay_to_reporters() {
    HostState& h = *host_;
    for (auto it = h.pad_relays.begin(); it != h.pad_relays.end();) {
        const auto& [reporter, slot] = it->first;
        const RosterEntry* e = entry(reporter);
        if (!e || gone_racers_.contains(reporter) || gone_racers_.contains(race_->members[slot])) {
            it = h.pad_relays.erase(it);
            continue;
        }
        if (const auto kept = h.pad_history.find(slot); kept != h.pad_history.end()) {
            const PadWindow& w = kept->second;
            const std::uint32_t from = std::max(it->second, w.start);
            if (from < w.end()) {
                const std::uint32_t to = from + std::min<std::uint32_t>(w.end() - from, MAX_UNACKED_PADS);
                const wire::PadsFromHost m{wire::SlotPads{race_id_, static_cast<std::uint8_t>(slot), from, w.take(from, to)}};
                (void)conn::send_datagram<wire::Codec>(*e->conn, m);
            }
        }
        ++it;
    }
}

// A relayed run of a racer still in the race, on a guest: its new pads go to the game as if its
// link had brought them.
void Session::on_relayed(const wire::PadsFromHost& m) {
    if (!race_ || m.race != race_id_ || m.slot >= race_->karts) return;
    const PeerId& member = race_->members[m.slot];
    if (member == own_ || race_->slot_of(member) != m.slot || gone_racers_.contains(member)) return;
    const std::uint32_t have = have_end(m.slot);
    PadWindow& w = relayed_in_[m.slot];
    if (w.pads.empty() && w.start < have) w.start = have;
    const std::uint32_t old = w.end();
    if (w.insert(m.tick, m.pads)) return;  // a later copy starts from the tick this peer lacks
    const std::uint32_t now_end = w.end();
    if (now_end <= old) return;
    auto pads = w.take(old, now_end);
    w.drop_before(now_end);
    delivered_to(m.slot, now_end);
    emit(NetEvent::Pads{std::move(pads), m.slot, old});
}

// Time this peer's own loop did not run (its process stood still: a closed lid, a machine that
// swaps) is nobody's silence: each member's silence goes on from where it stood, and nobody is
// judged before what waited in the socket meanwhile has been read. True after such a gap.
bool Session::resumed_from_stall() {
    const Clock::time_point t = now();
    const Clock::time_point last = std::exchange(last_pad_tick_, t);
    if (last == Clock::time_point{} || t - last <= STALL_GAP) return false;
    const auto lost = t - last - PAD_TICK;
    for (auto& [_, l] : links_) {
        l.heard += lost;
        l.alive += lost;
    }
    for (auto& [_, lack] : lacks_)
        if (lack.behind_since) *lack.behind_since += lost;
    go_at_ += lost;
    return true;
}

asio::awaitable<void> Session::pad_tick() {
    const bool stalled = resumed_from_stall();
    if (!mesh_running_) co_return;
    for (auto& [_, l] : links_) send_pads(l);
    report_missing();
    // Until the next start: a guest may still be finishing a race that the host's game has ended.
    if (host_ && race_) relay_to_reporters();
    if (stalled || !host_ || !host_->race_running || links_.empty() || !race_) co_return;
    std::vector<LinkProgress> progress;
    for (const auto& [peer, l] : links_) {
        if (gone_racers_.contains(peer)) continue;
        const auto slot = race_->slot_of(peer);
        if (slot && *slot >= race_->karts) continue;
        progress.push_back({peer, l.received.end(), l.heard, l.alive});
    }
    // A racer that said it loaded but never linked with the host is heard by nobody here: it is
    // silent from the start of the race, or the host's game would wait for its pads for ever.
    for (std::size_t s = 1; s < race_->karts; ++s) {
        const PeerId& m = race_->members[s];
        if (m == own_ || race_->slot_of(m) != s || links_.contains(m) || gone_racers_.contains(m)) continue;
        if (const RosterEntry* e = entry(m); !e || e->conn->close_info()) continue;  // removed already, or gone
        progress.push_back({m, 0, go_at_, go_at_});
    }
    const std::uint32_t own_end = links_.begin()->second.sent.end();
    if (progress.size() > 1 && !hears_anyone(progress, now(), timing_.silence)) {
        for (auto& [_, l] : links_) l.heard = now();
        co_return;
    }
    for (const PeerId& p : silent_racers(progress, own_end, now(), timing_.silence)) {
        links_.erase(p);
        RosterEntry* e = entry(p);
        if (!e) continue;
        e->conn->close(conn::CLOSE_REMOVED, "no pads");
        const std::string text = fmt::format("{} was removed from the race: nothing came from them for {} seconds",
                                             name_or_key(e->nickname, p), timing_.silence.count());
        const SessionMessage notice = wire::Notice{text};
        const Filter others = [&](const RosterEntry& x) { return x.id != p; };
        broadcast(notice, &others);
        emit(NetEvent::Notice{text});
    }
}

std::vector<std::shared_ptr<Connection>> Session::peer_connections() const {
    std::vector<std::shared_ptr<Connection>> all, out;
    for (const auto& [_, l] : links_) all.push_back(l.conn);
    if (host_)
        for (const auto& e : host_->roster) all.push_back(e.conn);
    if (host_link_) all.push_back(host_link_);
    all.insert(all.end(), pending_conns_.begin(), pending_conns_.end());
    std::set<std::uint64_t> seen;
    std::set<PeerId> peers;
    for (auto& c : all) {
        if (!seen.insert(c->identity()).second) continue;
        if (!peers.insert(c->remote_id()).second) continue;
        out.push_back(c);
    }
    return out;
}

// A track is larger than the window a peer may fill at us, so while tracks are asked for the host's
// window is widened by a whole stream, for the one answer the host sends at a time.
void Session::lend_for_tracks() {
    if (!host_link_) return;
    const std::uint64_t answers = track_requests_.empty() ? 0 : 1;
    host_link_->set_loan(answers * a_.endpoint->options().limits.max_stream);
}

// A member asking again for a track under way or waiting gets that answer; anything else it asks
// for waits its turn behind it. An honest guest asks for the track its race needs, so the newest
// ask is the one to keep when too many wait.
void Session::track_asked(const PeerId& from, const TrackKey& key) {
    HostState::TrackLine& line = host_->track_lines[from];
    if (line.holds(key)) return;
    if (line.waiting.size() >= MAX_TRACK_WAITING) line.waiting.pop_front();
    line.waiting.push_back(key);
    answer_next(from);
}

// Starts the next answer to `to` when it has none under way: a track once there is room among
// those under way (else it queues for its turn), a "none here" at once.
void Session::answer_next(const PeerId& to) {
    HostState& h = *host_;
    const auto it = h.track_lines.find(to);
    if (it == h.track_lines.end()) return;
    HostState::TrackLine& line = it->second;
    if (line.sending) return;
    RosterEntry* e = entry(to);
    if (!e || line.waiting.empty()) {
        h.track_lines.erase(it);
        return;
    }
    const TrackKey key = line.waiting.front();
    const auto cached = track_cache_.find(key);
    const bool whole = cached != track_cache_.end() && cached->second->size() <= wire::Caps::track;
    // A racer's answer of its race's track never waits for room: the grid bounds how many go at once.
    const bool counted = whole && !(key == h.race_track && racer_of_start(to));
    if (counted && h.tracks_sending >= MAX_TRACK_ANSWERS) {
        if (std::find(h.track_turns.begin(), h.track_turns.end(), to) == h.track_turns.end()) h.track_turns.push_back(to);
        return;
    }
    line.waiting.pop_front();
    line.sending = key;
    line.counted = counted;
    if (counted) ++h.tracks_sending;
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Connection> c, std::shared_ptr<const std::vector<std::uint8_t>> bytes, Timing t, std::tuple<PeerId, std::uint32_t, std::uint64_t> key,
           QueueSender<std::pair<std::tuple<PeerId, std::uint32_t, std::uint64_t>, bool>> done) -> asio::awaitable<void> {
            // An answer is under way until the member has all of it: a send ends once its bytes
            // are queued, and a member asking again at once would have the host queue copies
            // without end. One it stops taking is given up at the stall limit, its bytes with it.
            const bool delivered = (co_await c->send_whole(std::move(bytes), t.track_send, t.stream_stall)).has_value();
            done.send({key, delivered});
        }(e->conn, whole ? encoded_track(key, cached->second) : std::make_shared<const std::vector<std::uint8_t>>(wire::encode(SessionMessage{wire::NoTrack{key.first, key.second}})),
          timing_, std::make_tuple(to, key.first, key.second), track_done_tx_),
        asio::detached);
}

// The answer of a track, encoded before it goes: the one copy that every stream sending that track
// at the moment reads, made again only once none holds it or the track was shared anew.
std::shared_ptr<const std::vector<std::uint8_t>> Session::encoded_track(const TrackKey& key,
                                                                        const std::shared_ptr<const std::vector<std::uint8_t>>& source) {
    auto& all = host_->encoded_tracks;
    std::erase_if(all, [](const auto& kv) { return kv.second.bytes.expired(); });
    auto& held = all[key];
    const bool same = !held.from.owner_before(source) && !source.owner_before(held.from);
    if (auto bytes = held.bytes.lock(); bytes && same) return bytes;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(wire::encode(SessionMessage{wire::Track{key.first, key.second, *source}}));
    held = {source, bytes};
    return bytes;
}

// A racer of the start under way, still in it: every game of the race waits for its load.
bool Session::racer_of_start(const PeerId& id) const {
    if (!race_ || !host_ || !host_->race_running || gone_racers_.contains(id)) return false;
    const auto slot = race_->slot_of(id);
    return slot && *slot < race_->karts;
}

// After an answer ended: the members waiting for room first, in turn, then everyone's next. A
// racer of the race under way asking for its track goes before the rest, and takes no room among
// the others' answers: none of the race's games waits for a watcher or a lobby member, so members
// that ask and never read, however many, hold no racer back.
void Session::serve_tracks() {
    HostState& h = *host_;
    const auto racer_asks = [&](const PeerId& id) {
        if (!racer_of_start(id)) return false;
        const auto line = h.track_lines.find(id);
        return line != h.track_lines.end() && !line->second.waiting.empty() && line->second.waiting.front() == h.race_track;
    };
    while (h.tracks_sending < MAX_TRACK_ANSWERS && !h.track_turns.empty()) {
        auto turn = std::find_if(h.track_turns.begin(), h.track_turns.end(), racer_asks);
        if (turn == h.track_turns.end()) turn = h.track_turns.begin();
        const PeerId next = *turn;
        h.track_turns.erase(turn);
        answer_next(next);
    }
    std::vector<PeerId> all;
    for (const auto& [id, _] : h.track_lines) all.push_back(id);
    for (const auto& id : all) answer_next(id);
}

void Session::ping_sweep() {
    std::set<std::uint64_t> pinged;
    for (const auto& c : peer_connections()) {
        (void)conn::send_datagram<wire::Codec>(*c, wire::Ping{conn::micros_now()});
        if (!c->close_info()) pinged.insert(c->identity());
    }
    // A peer is pinged over its mesh link while a race runs, and nothing else crosses its lobby
    // connection then: an empty datagram, which no reader takes for a message, keeps that
    // connection from idling out under a long race.
    std::vector<std::shared_ptr<Connection>> lobby;
    if (host_)
        for (const auto& e : host_->roster) lobby.push_back(e.conn);
    if (host_link_) lobby.push_back(host_link_);
    for (const auto& c : lobby)
        if (!pinged.contains(c->identity())) (void)c->send_datagram({});
}

// ---- hand-over ------------------------------------------------------------------------------

// This peer heads the lobby now: the old host's guests find it through their own host choice.
void Session::take_over() {
    HostState fresh;
    // A listing is kept only when it lives in the realm this peer itself lists in: a realm named by
    // the old host is nothing this peer chose to trust.
    if (roster_listing_ && roster_listing_->realm == realm::realm_id()) fresh.listing = roster_listing_;
    host_.emplace(std::move(fresh));
    std::vector<std::shared_ptr<Connection>> keep;
    for (auto& c : pending_conns_) {
        if (c->alpn() == MESH_ALPN) {
            keep.push_back(c);
            continue;
        }
        if (c->remote_id() == own_ || entry(c->remote_id())) continue;
        host_->roster.push_back(RosterEntry{c, 0, {}, c->remote_id(), std::nullopt, false, false});
        host_->roster.back().joined = now();
        emit(NetEvent::Joined{c->remote_id()});
    }
    pending_conns_ = std::move(keep);
    if (host_->listing) start_listing(*host_->listing, handover_seen_);
    host_link_.reset();
    host_id_ = own_;
    apart_.clear();
    // The mesh links stay, as they do from one race to the next: the other end of each keeps its
    // own and uses it at this lobby's next start, where one dropped here would never be dialled
    // again (its other end still holds it), and the race would go without that member's pads.
    forget_relays();
    race_.reset();
    last_start_.reset();
    gone_racers_.clear();
    ++race_id_;
    mesh_running_ = loaded_ = loaded_reported_ = in_race_ = false;
    dialing_.reset();
    if (dial_) dial_->now();
    end_search();
    handover_seen_ = false;
    handed_over_by_.reset();
    emit(NetEvent::BecameHost{host_->listing, local_peer_addr(a_.endpoint->addr())});
    host_->roster_dirty = true;
    refresh_listing();
    // Hellos of guests that reached this peer early are handled now, behind what already waits.
    for (auto& [from, m] : held_) inputs_tx_.send({from, conn::PeerInput<SessionMessage>{std::move(m), nullptr}});
    held_.clear();
}

void Session::start_listing(const wire::RosterListing& listing, bool claim) {
    realm::ListingOptions options;
    options.timing = timing_;
    auto handle = realm::spawn_listing(a_.endpoint, listing.realm, a_.events, claim, options);
    host_->listing_task.reset();  // the old task ends once the new one exists
    host_->listing_task.emplace(std::move(handle));
}

void Session::refresh_listing() {
    if (!host_ || !host_->listing_task) return;
    HostState& h = *host_;
    if (!h.listing) {
        h.listing_task->set(std::nullopt);
        return;
    }
    std::uint64_t players = 1;
    for (const auto& e : h.roster) players += e.hello && !e.watching && !h.left_players.contains(e.id);
    const ListingValue v = listing_value(h.listing->name, h.listing->track, a_.sim_version, h.race_running, players);
    h.listing_task->set(realm::LobbyInfo{v.name, v.count, v.capacity, v.racing, v.track, v.version});
}

#pragma GCC diagnostic pop

}  // namespace net::session::impl
