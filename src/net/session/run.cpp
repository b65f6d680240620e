// The session's loop: its branches, the end of each pass, the connections kept pending and the
// outboxes; the mesh links' admission. The host's pass is in host_pass.cpp, the guest's in
// guest_pass.cpp and its search for a host in search.cpp.
#include "net/session/session_state.hpp"

#include <ngtcp2/ngtcp2.h>

namespace net::session {

using Clock = net::Clock;

MeshLink MeshLink::make(std::shared_ptr<Connection> conn, std::uint32_t race, std::size_t local_bots,
                        std::size_t remote_bots, Clock::time_point now) {
    MeshLink l;
    l.conn = std::move(conn);
    l.race = race;
    l.bots_sent.resize(local_bots);
    l.bots_received.resize(remote_bots);
    l.heard = l.alive = now;
    return l;
}

std::optional<std::size_t> RaceRecord::slot_of(const PeerId& id) const {
    const auto it = std::find(members.begin(), members.end(), id);
    if (it == members.end()) return std::nullopt;
    return static_cast<std::size_t>(it - members.begin());
}

Admission accept_mesh_link(const RaceRecord& race, std::map<PeerId, MeshLink>& links, std::uint32_t race_id,
                           const PeerId& own, const std::shared_ptr<Connection>& pending, Clock::time_point now) {
    if (pending->alpn() != MESH_ALPN) return Admission::KeepPending;
    const PeerId& peer = pending->remote_id();
    if (!race.slot_of(peer)) return Admission::KeepPending;
    if (links.contains(peer)) return Admission::Done;
    const auto [local, remote] = bot_counts(race, own, peer);
    links.emplace(peer, MeshLink::make(pending, race_id, local, remote, now));
    return Admission::Done;
}

namespace impl {

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---------------------------------------------------------------------------------------------

asio::awaitable<util::Result<void>> Session::run() {
    std::tie(inputs_tx_, inputs_) = make_queue<Input>();
    std::tie(mesh_dialed_tx_, mesh_dialed_) = make_queue<std::shared_ptr<Connection>>();
    std::tie(track_done_tx_, track_done_) = make_queue<std::pair<std::tuple<PeerId, std::uint32_t, std::uint64_t>, bool>>();
    std::tie(dial_results_tx_, dial_results_) = make_queue<std::pair<PeerId, std::shared_ptr<Connection>>>();
    std::tie(accepted_tx_, accepted_) = make_queue<std::shared_ptr<Connection>>();
    std::tie(send_results_tx_, send_results_) = make_queue<SendResult>();
    wake_.hook(a_.stop);
    wake_.hook(a_.commands);
    wake_.hook(inputs_);
    wake_.hook(mesh_dialed_);
    wake_.hook(track_done_);
    wake_.hook(dial_results_);
    wake_.hook(accepted_);
    wake_.hook(send_results_);
    struct Unhook {
        Session* s;
        ~Unhook() {
            s->wake_.waker->clear();
            s->wake_.unhook(s->a_.stop);
            s->wake_.unhook(s->a_.commands);
        }
    } unhook{this};

    if (stop_fired()) co_return util::Result<void>{};
    if (a_.role.host()) {
        emit(NetEvent::Address{local_peer_addr(a_.endpoint->addr())});
        host_.emplace();
        host_id_ = own_;
        host_->roster_dirty = true;
    } else {
        // The first connection: the stop signal may cut it short, here and while the host's word
        // that it finished the handshake is awaited.
        struct Dial {
            std::optional<util::Result<std::shared_ptr<Connection>>> result;
            std::optional<util::Result<void>> confirmed;
        };
        auto waker = wake_.waker;
        // A host may close the connection before its word that it finished reaches this guest; its
        // close means what it would a moment later. Crowded out, among the handshakes under way
        // from this address or the guests from it that said no Hello, the guest dials again as the
        // newest, for as long as a dial or a joined guest would; turned away, it ends with the
        // host's words rather than as a failed handshake.
        std::optional<Clock::time_point> refused_since;
        for (;;) {
            auto d = std::make_shared<Dial>();
            asio::co_spawn(
                ex_,
                [](std::shared_ptr<Endpoint> ep, PeerId id, std::shared_ptr<Dial> d, std::shared_ptr<detail::Waker> w) -> asio::awaitable<void> {
                    d->result = co_await ep->connect(id, LOBBY_ALPN);
                    w->wake();
                }(a_.endpoint, a_.role.target->id, d, waker),
                asio::detached);
            while (!d->result) {
                if (stop_fired()) co_return util::Result<void>{};
                co_await wake_.sleep_until(Clock::time_point::max());
            }
            if (!*d->result) co_return std::unexpected(d->result->error());
            host_link_ = **d->result;
            host_id_ = a_.role.target->id;
            // The Hello leaves with our side of the handshake, as soon as it can, and the host takes it
            // once its side is done. This peer is joined only then: a host that never heard our last
            // flight has forgotten us, and the player hears it within the handshake limit, not after
            // waiting out the idle limit for a roster that never comes.
            const SessionMessage hello = wire::Hello{a_.character, 0, a_.sim_version, a_.nickname, a_.watching};
            to_host(hello);
            const SessionMessage flag = wire::GuestFlag{a_.endpoint->behind_nat()};
            to_host(flag);
            asio::co_spawn(
                ex_,
                [](std::shared_ptr<Connection> c, std::shared_ptr<Dial> d, std::shared_ptr<detail::Waker> w) -> asio::awaitable<void> {
                    d->confirmed = co_await c->confirm();
                    w->wake();
                }(host_link_, d, waker),
                asio::detached);
            while (!d->confirmed) {
                if (stop_fired()) co_return util::Result<void>{};
                co_await wake_.sleep_until(Clock::time_point::max());
            }
            if (*d->confirmed) break;
            const auto info = host_link_->close_info();
            const bool by_host = info && info->by_peer;
            const bool refused = by_host && !info->application && info->code == NGTCP2_CONNECTION_REFUSED;
            const bool crowded = by_host && info->application && info->code == conn::CLOSE_CROWDED;
            if (refused || crowded) {
                auto& since = refused ? refused_since : crowded_since_;
                if (!since) since = now();
                if (now() - *since < (refused ? timing_.handshake : timing_.hello)) {
                    util::log::get("net::session").info("the host pushed this connection out in its handshake (\"{}\"): dialled again", info->reason);
                    if (const auto box = outboxes_.find(host_link_->identity()); box != outboxes_.end()) {
                        box->second->stop();
                        outboxes_.erase(box);
                    }
                    host_link_.reset();
                    // Refused for the handshakes under way, it waits a moment first, as the endpoint's own dials do.
                    const auto again = now() + (refused ? std::chrono::milliseconds(100) : std::chrono::milliseconds(0));
                    while (now() < again) {
                        if (stop_fired()) co_return util::Result<void>{};
                        co_await wake_.sleep_until(again);
                    }
                    continue;
                }
            }
            if (auto words = host_close_text(info, timing_)) co_return util::fail_text(std::move(*words));
            co_return std::unexpected(d->confirmed->error());
        }
        emit(NetEvent::JoinedLobby{host_id_});
        link_since_ = now();
        join_seq_ = 1;
        spawn_reader(host_link_);
    }

    // Incoming connections arrive on a queue of their own, so that the loop polls them like the rest.
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Endpoint> ep, QueueSender<std::shared_ptr<Connection>> out) -> asio::awaitable<void> {
            for (;;) {
                auto c = co_await ep->accept();
                const bool last = !c;
                if (!out.send(std::move(c)) || last) co_return;
            }
        }(a_.endpoint, accepted_tx_),
        asio::detached);
    accepted_tx_.reset();

    next_pad_ = next_ping_ = next_listing_ = now();
    constexpr int BRANCHES = 12;
    while (!end_) {
        const std::uint32_t r = static_cast<std::uint32_t>(rng_());
        const int start = static_cast<int>((std::uint64_t{r} * BRANCHES) >> 32);
        bool handled = false;
        for (int k = 0; k < BRANCHES && !handled; ++k)
            if (const int b = (start + k) % BRANCHES; may_have(b)) handled = co_await branch(b);
        if (!handled) {
            Clock::time_point until = std::min(next_pad_, next_ping_);
            if (host_ && host_->listing_task) until = std::min(until, next_listing_);
            if (host_ && host_->pending_handover) until = std::min(until, host_->pending_handover->second);
            const Clock::time_point slept = now();
            co_await wake_.sleep_until(until);
            // A wake this late is no wait of ours: nothing on this thread ran meanwhile. Its guests
            // count their silence from its last packet, which may have left a ping interval before.
            if (const auto late = now() - std::max(until, slept); host_ && late > timing_.silence - PING_TICK) stood_still(late);
        }
    }
    co_return std::move(*end_);
}

// Whether a source may have something for its branch, looked at without taking it: a pass runs
// only those branches, as each run is a coroutine of its own (most passes find one source ready).
// The stop signal is taken as it is looked at, so its branch always runs.
bool Session::may_have(int b) const {
    switch (b) {
    case 1: return accepted_.waiting() > 0;
    case 2: return host_ && host_->pending_handover && now() >= host_->pending_handover->second;
    case 3: return track_done_.waiting() > 0;
    case 4: return host_ && host_->listing_task && now() >= next_listing_;
    case 5: return dial_results_.waiting() > 0;
    case 6: return mesh_dialed_.waiting() > 0;
    case 7: return a_.commands.waiting() > 0;
    case 8: return inputs_.waiting() > 0;
    case 9: return now() >= next_ping_;
    case 10: return now() >= next_pad_;
    case 11: return send_results_.waiting() > 0;
    default: return true;
    }
}

// Polls one source; true when it had something (and it was handled, end-of-pass checks included).
asio::awaitable<bool> Session::branch(int b) {
    switch (b) {
    case 0:
        if (!stop_fired()) co_return false;
        if (host_)
            for (auto& e : host_->roster) e.conn->close(0, "bye");
        if (host_link_) host_link_->close(0, "bye");
        for (auto& [_, l] : links_) l.conn->close(0, "bye");
        end(util::Result<void>{});
        co_return true;
    case 1: {
        auto c = accepted_.try_take();
        if (!c) co_return false;
        if (!*c) {
            end(util::Result<void>{});
            co_return true;
        }
        if ((*c)->alpn() == MESH_ALPN || !host_) {
            if ((*c)->alpn() != MESH_ALPN && refuse_lobby_conn(*c)) co_return true;
            spawn_reader(*c);
            keep_pending(std::move(*c));
            co_return true;  // kept pending: no end-of-pass checks
        }
        guest_joined(std::move(*c));
        break;
    }
    case 2:
        if (!host_ || !host_->pending_handover || now() < host_->pending_handover->second) co_return false;
        host_->pending_handover.reset();
        emit(NetEvent::Notice{"The player did not accept the promotion: you are still the host"});
        break;
    case 3: {
        auto item = track_done_.try_take();
        if (!item) co_return false;
        if (!host_) break;
        // An answer that ran out its limit brought no track: that member's limit ran from the start.
        const auto& [to, track, map_hash] = item->first;
        if (const auto line = host_->track_lines.find(to); line != host_->track_lines.end() && line->second.sending == TrackKey{track, map_hash}) {
            if (line->second.counted) --host_->tracks_sending;
            line->second.sending.reset();
            line->second.counted = false;
        }
        serve_tracks();
        if (race_ && race_->slot_of(to) && TrackKey{track, map_hash} == host_->race_track)
            host_->track_there.emplace(to, item->second ? now() : host_->race_started);
        break;
    }
    case 4:
        if (!host_ || !host_->listing_task || now() < next_listing_) co_return false;
        next_listing_ = now() + LISTING_TICK;
        refresh_listing();
        break;
    case 5: {
        auto item = dial_results_.try_take();
        if (!item) co_return false;
        if (search_ && (!dialing_ || item->first != *dialing_)) {
            // A candidate dialled ahead of its turn: kept until its turn comes, or known unreachable.
            const auto early = search_->ahead.find(item->first);
            if (early != search_->ahead.end() && !early->second.done) {
                early->second.done = true;
                early->second.answered = item->second != nullptr;
                if (!item->second) unreachable_hosts_.insert(item->first);
                else if (item->second->close_info()) item->second.reset();  // refused us, as it looks for a host itself
                else start_probe(item->first, std::move(item->second), early->second);
                break;
            }
        }
        if (!dialing_ || item->first != *dialing_) {
            if (item->second) item->second->close(0, "");  // a dial whose turn is over
            break;
        }
        dialing_.reset();
        if (item->second) {
            take_host_link(item->first, std::move(item->second));
        } else {
            // The host whose link broke was gone after all: now the player hears of it.
            if (auto lost = std::exchange(lost_host_notice_, std::nullopt)) emit(NetEvent::Notice{std::move(*lost)});
            unreachable_hosts_.insert(item->first);
            finding_host_ = true;
            if (search_) search_->clear_turn();
        }
        break;
    }
    case 6: {
        auto c = mesh_dialed_.try_take();
        if (!c) co_return false;
        spawn_reader(*c);
        keep_pending(std::move(*c));
        break;
    }
    case 7: {
        auto c = a_.commands.try_take();
        if (!c) co_return false;
        co_await on_command(std::move(*c));
        break;
    }
    case 8: {
        auto in = inputs_.try_take();
        if (!in) co_return false;
        co_await on_input(std::move(*in));
        break;
    }
    case 9:
        if (now() < next_ping_) co_return false;
        next_ping_ = now() + PING_TICK;
        ping_sweep();
        break;
    case 10:
        if (now() < next_pad_) co_return false;
        next_pad_ = now() + PAD_TICK;
        co_await pad_tick();
        break;
    case 11: {
        auto r = send_results_.try_take();
        if (!r) co_return false;
        on_send_result(*r);
        break;
    }
    default: co_return false;
    }
    if (!end_) co_await end_of_pass();
    co_return true;
}

// Connections that are no link yet, bounded: anyone may open them to a guest, and each holds its
// buffers and is kept alive by the ping sweep. Past the bound of one key, that key's oldest goes;
// past the bound in all, the oldest of a key this peer knows nothing of (no member of its race or
// lobby), so that fresh keys by the thousand push out each other and not a member's dial.
void Session::keep_pending(std::shared_ptr<Connection> c) {
    const Limits& limits = a_.endpoint->options().limits;
    const PeerId id = c->remote_id();
    pending_conns_.push_back(std::move(c));
    const auto drop = [&](std::vector<std::shared_ptr<Connection>>::iterator it) {
        // Its end is nobody's departure.
        if (!(*it)->close_info()) stray_conns_.insert((*it)->identity());
        (*it)->close(0, "too many connections");
        pending_conns_.erase(it);
    };
    const auto same_key = [&](const std::shared_ptr<Connection>& p) { return p->remote_id() == id; };
    if (static_cast<std::size_t>(std::count_if(pending_conns_.begin(), pending_conns_.end(), same_key)) > limits.max_pending_per_key)
        drop(std::find_if(pending_conns_.begin(), pending_conns_.end(), same_key));
    if (pending_conns_.size() > limits.max_pending) {
        auto it = std::find_if(pending_conns_.begin(), pending_conns_.end(), [&](const auto& p) { return !known_member(p->remote_id()); });
        drop(it != pending_conns_.end() ? it : pending_conns_.begin());
    }
}

bool Session::known_member(const PeerId& id) const {
    if (id == host_id_ || (race_ && race_->slot_of(id))) return true;
    if (std::find(roster_ids_.begin(), roster_ids_.end(), id) != roster_ids_.end()) return true;
    return host_ && std::any_of(host_->roster.begin(), host_->roster.end(), [&](const RosterEntry& e) { return e.id == id; });
}

asio::awaitable<void> Session::end_of_pass() {
    if (host_) {
        check_went_on();
        co_await host_limits();
        if (end_) co_return;
    }
    // 1. A guest without a host picks the next one.
    if (!host_) host_search();
    if (end_) co_return;
    // 2. Relayed pads of leavers whose reports are all in.
    if (host_ && race_) {
        for (auto it = host_->relays.begin(); it != host_->relays.end();) {
            // A racer whose process stands still may hold more of the leaver's pads than anyone
            // who reported: played without them, its race would differ from everyone's. It is
            // waited for until it runs again, when it has the whole wait to report, or until the
            // silence check removes it; only a racer that runs and does not report is passed over.
            const bool stands_still = std::any_of(it->second.waiting.begin(), it->second.waiting.end(), [&](std::uint64_t s) {
                if (s >= race_->karts || s >= race_->members.size()) return false;
                const auto l = links_.find(race_->members[s]);
                return l != links_.end() && now() - l->second.alive >= RELAY_STILL;
            });
            if (stands_still) it->second.opened = now();
            if (!it->second.waiting.empty() && now() - it->second.opened < RELAY_WAIT) {
                ++it;
                continue;
            }
            const std::uint64_t slot = it->first;
            SlotRelay relay = std::move(it->second);
            it = host_->relays.erase(it);
            wire::PadsFromHost m{wire::SlotPads{race_id_, static_cast<std::uint8_t>(slot), relay.tick, relay.pads}};
            const Filter staying = [&](const RosterEntry& e) { return race_->slot_of(e.id) && !gone_racers_.contains(e.id); };
            broadcast(m, &staying);
            emit(NetEvent::RelayedPads{std::move(relay.pads), slot, relay.tick});
        }
    }
    // 3. A pending start once every guest that was in the lobby when it was asked has said Hello
    // (or been closed for saying none in time).
    if (host_ && host_->pending_start &&
        std::all_of(host_->roster.begin(), host_->roster.end(),
                    [since = host_->pending_start->since](const RosterEntry& e) { return e.hello.has_value() || e.joined > since; }))
        start_pending_race();
    // 4. Pending mesh connections of race members become links.
    if (race_) {
        std::erase_if(pending_conns_, [&](const std::shared_ptr<Connection>& c) {
            // A member dials again only once its own end of the link is gone: the newer connection
            // (identities grow with every connection made) is the one it uses, and it carries the link
            // on with its pad state. An older one still open is left to end by itself.
            const auto it = links_.find(c->remote_id());
            if (c->alpn() == MESH_ALPN && it != links_.end() && it->second.conn->identity() != c->identity()) {
                if (c->identity() < it->second.conn->identity()) {
                    if (!c->close_info()) stray_conns_.insert(c->identity());
                    return true;
                }
                if (!it->second.conn->close_info()) stray_conns_.insert(it->second.conn->identity());
                it->second.conn = c;
                return true;
            }
            const bool fresh = !links_.contains(c->remote_id());
            // A member that left this race links again only for the next one.
            if (fresh && gone_racers_.contains(c->remote_id())) return false;
            if (accept_mesh_link(*race_, links_, race_id_, own_, c, now()) != Admission::Done) return false;
            apart_.erase(c->remote_id());
            // A link made after this peer's pads began (its member linked late) carries them from the
            // oldest this peer still holds: a window starting empty at tick 0 would send the next pad
            // as that of tick 0.
            if (const auto it = links_.find(c->remote_id()); fresh && it != links_.end()) {
                // Nor does it deliver again what the host's relay brought.
                if (const auto s = race_->slot_of(c->remote_id()); s && relayed_in_.contains(*s)) it->second.received.start = relayed_in_[*s].end();
                it->second.sent = own_pads_;
                for (std::size_t i = 0; i < std::min(it->second.bots_sent.size(), own_bot_pads_.size()); ++i)
                    it->second.bots_sent[i].window = own_bot_pads_[i];
            }
            return true;
        });
    }
    // 5. Report loaded once every other member is linked or gone (on the host: or no longer waited
    // for), or once the mesh limit has passed: a member that never links with this peer is the
    // host's to take out of the race, and this peer's report must not wait on it until the host
    // takes this peer for the one that failed.
    // Only racers are waited for: a watcher's links carry no pads the race needs. A guest that had
    // no link to a member in the lobby's last race has that member's pads relayed from the start.
    if (race_ && loaded_ && !loaded_reported_) {
        const bool ready = now() - mesh_made_ >= timing_.mesh_wait || all_racers([&](const PeerId& m) {
            return m == own_ || links_.contains(m) || gone_racers_.contains(m) || (host_ && host_->waived.contains(m)) ||
                   (!host_ && apart_.contains(m));
        });
        if (ready) {
            loaded_reported_ = true;
            if (!host_) note_apart();
            if (host_) {
                host_->loaded_ids.insert(own_);
            } else if (host_link_) {
                const SessionMessage loaded = wire::Loaded{};
                to_host(loaded);
            }
        }
    }
    // 6. Go once every member has loaded or left.
    if (host_ && race_ && !mesh_running_) {
        const bool ready = all_racers([&](const PeerId& m) {
            return host_->loaded_ids.contains(m) || gone_racers_.contains(m) || host_->waived.contains(m);
        });
        if (ready) {
            mesh_running_ = true;
            go_at_ = now();
            for (auto& [_, l] : links_) l.heard = l.alive = now();
            // Only the race's members: a player who joined during the load has no race to run.
            const SessionMessage go = wire::Go{race_id_};
            const Filter members = [&](const RosterEntry& e) { return race_->slot_of(e.id) && !gone_racers_.contains(e.id); };
            broadcast(go, &members);
            emit(NetEvent::Go{});
        }
    }
}

// Whether `ok` holds for every racer of the race (the driven slots; the host once for its bots).
bool Session::all_racers(const std::function<bool(const PeerId&)>& ok) const {
    const std::size_t karts = std::min(race_->karts, race_->members.size());
    return std::all_of(race_->members.begin(), race_->members.begin() + static_cast<std::ptrdiff_t>(karts), ok);
}

// The racers this guest reported loaded without a link to: their pads come through the host, and
// at the next start of this lobby the report waits for them no more (their link is still dialled,
// and taken whenever it comes).
void Session::note_apart() {
    apart_.clear();
    const std::size_t karts = std::min(race_->karts, race_->members.size());
    for (std::size_t s = 0; s < karts; ++s) {
        const PeerId& m = race_->members[s];
        if (m != own_ && m != host_id_ && !links_.contains(m) && !gone_racers_.contains(m)) apart_.insert(m);
    }
}

// ---- outboxes -------------------------------------------------------------------------------

void Session::post(const std::shared_ptr<Connection>& c, std::shared_ptr<const std::vector<std::uint8_t>> bytes, int latest,
                   bool close_slow, SendTag tag, bool acked) {
    OutItem item{std::move(bytes), latest, acked, tag, std::nullopt};
    const auto refuse = [&](bool slow, std::string why) {
        if (tag != SendTag::None) send_results_tx_.send(SendResult{c->remote_id(), c->identity(), tag, false, slow, std::move(why)});
    };
    if (c->close_info()) return refuse(false, "the connection ended");
    auto& box = outboxes_[c->identity()];
    if (!box) {
        box = std::make_shared<Outbox>(c, close_slow);
        asio::co_spawn(ex_, drain(box, timing_, a_.endpoint->options().limits.outbox, send_results_tx_), asio::detached);
    }
    if (box->has_close()) return refuse(false, "the connection is closing");
    if (latest >= 0) {
        const auto first = box->items.begin() + (box->sending ? 1 : 0);
        const auto old = std::find_if(first, box->items.end(), [&](const OutItem& i) { return i.latest == latest; });
        if (old != box->items.end()) {
            box->bytes -= old->size();
            outbox_tally_sub(old->size());
            box->items.erase(old);
        }
    }
    if (box->bytes + box->in_flight() + item.size() > a_.endpoint->options().limits.outbox) {
        if (box->close_slow) {
            util::log::get("net::session").info("{} holds more than {} bytes of messages it has not taken: closed as too slow",
                                                ShortKey::of(c->remote_id()).text(), a_.endpoint->options().limits.outbox);
            c->close(conn::CLOSE_TOO_SLOW, "too slow");
            box->idle.cancel();
        }
        return refuse(true, fmt::format("the peer took no message for {} s", timing_.send_deadline.count() / 1000));
    }
    box->bytes += item.size();
    outbox_tally_add(item.size());
    box->items.push_back(std::move(item));
    box->idle.cancel();
}

void Session::post_close(const std::shared_ptr<Connection>& c, std::uint64_t code, std::string reason) {
    if (c->close_info()) return;
    const auto it = outboxes_.find(c->identity());
    if (it == outboxes_.end() || it->second->items.empty()) return c->close(code, reason);
    if (it->second->has_close()) return;
    it->second->items.push_back(OutItem{nullptr, -1, false, SendTag::None, std::pair{code, std::move(reason)}});
    it->second->idle.cancel();
}

void Session::on_send_result(const SendResult& r) {
    if (r.tag == SendTag::Fatal && !r.ok) {
        // A send that failed as its link closed is the close's to handle, as its reader reports it.
        if (!host_ && host_link_ && host_link_->identity() == r.connection && !host_link_->close_info()) host_ends(r.error);
    } else if (r.tag == SendTag::HandOver && host_ && host_->pending_handover && host_->pending_handover->first == r.peer) {
        if (r.ok) {
            host_->pending_handover->second = now() + timing_.promote_wait;
        } else {
            host_->pending_handover.reset();
            emit(NetEvent::Notice{"The player could not be reached"});
        }
    }
}

#pragma GCC diagnostic pop

}  // namespace impl

OutboxTally outbox_tally() { return {impl::outbox_bytes.load(), impl::outbox_peak.load()}; }

void reset_outbox_peak() { impl::outbox_peak.store(impl::outbox_bytes.load()); }

asio::awaitable<util::Result<void>> run(SessionArgs args) {
    const auto ex = co_await asio::this_coro::executor;
    auto session = std::make_unique<impl::Session>(std::move(args), ex);
    co_return co_await session->run();
}

}  // namespace net::session
