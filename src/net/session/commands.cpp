// The session's commands from the game.
#include "net/session/session_state.hpp"

namespace net::session::impl {

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- commands -------------------------------------------------------------------------------

asio::awaitable<void> Session::on_command(NetCommand command) {
    auto& v = command.v;
    if (auto* c = std::get_if<NetCommand::SetTrack>(&v)) {
        if (host_ && !host_->pending_handover) {
            const Clock::time_point since = host_->pending_start ? host_->pending_start->since : now();
            host_->pending_start = PendingStart{c->race, since};
        }
    } else if (auto* c = std::get_if<NetCommand::StartRace>(&v)) {
        if (host_ && !gone_racers_.empty()) {
            emit(NetEvent::Notice{"A player left the race: start a new one instead of restarting"});
            co_return;
        }
        if (!host_ || !race_ || !last_start_) co_return;
        ++race_id_;
        wire::RetailBots retail = c->race.retail_bots;
        if (last_start_->brain_bots > 0) retail.characters.clear();
        const std::size_t room = GRID > last_start_->characters.size() ? GRID - last_start_->characters.size() : 0;
        if (retail.characters.size() > room) retail.characters.resize(room);
        const SessionMessage restart = wire::RaceRestart{race_id_, c->race.track, c->race.map_hash, c->race.laps, retail};
        // Only the race's members: a player who came since may hold a race of an earlier host, and
        // would take this for a restart of that one.
        const Filter members = [&](const RosterEntry& e) { return race_->slot_of(e.id).has_value(); };
        broadcast(restart, &members);
        make_mesh({}, false);
        loaded_ = loaded_reported_ = mesh_running_ = false;
        host_->loaded_ids.clear();
        host_->waived.clear();
        host_->race_started = now();
        host_->race_track = {c->race.track, c->race.map_hash};
        host_->track_there.clear();
        emit(NetEvent::RaceStart{0, last_start_->characters, last_start_->members, retail, c->race.map_hash, c->race.track,
                                 c->race.laps, last_start_->brain_bots});
    } else if (auto* c = std::get_if<NetCommand::ShareTrack>(&v)) {
        if (c->bytes) track_cache_[{c->track, c->map_hash}] = c->bytes;
    } else if (auto* c = std::get_if<NetCommand::RequestTrack>(&v)) {
        if (!host_link_ || host_) co_return;
        if (!track_requests_.insert({c->track, c->map_hash}).second) co_return;
        lend_for_tracks();
        const SessionMessage request = wire::TrackRequest{c->track, c->map_hash};
        to_host(request);
    } else if (auto* c = std::get_if<NetCommand::Notice>(&v)) {
        if (!host_) co_return;
        const SessionMessage notice = wire::Notice{c->text};
        broadcast(notice);
        emit(NetEvent::Notice{c->text});
    } else if (auto* c = std::get_if<NetCommand::Standings>(&v)) {
        if (!host_) co_return;
        const SessionMessage standings = wire::Standings{c->standings};
        broadcast(standings);
        emit(NetEvent::Standings{c->standings});
    } else if (auto* c = std::get_if<NetCommand::Say>(&v)) {
        if (c->text.empty()) co_return;
        if (host_) {
            const SessionMessage chat = wire::Chat{own_.bytes(), c->text};
            broadcast(chat);
            emit(NetEvent::Chat{c->text, own_});
        } else if (host_link_) {
            const SessionMessage say = wire::Say{c->text};
            to_host(say, SendTag::None);
        }
    } else if (auto* c = std::get_if<NetCommand::SetCharacter>(&v)) {
        if (host_) {
            if (host_->race_running || host_->lobby_flag == 1) co_return;
            a_.character = c->character;
            host_->roster_dirty = true;
        } else {
            a_.character = c->character;
            if (!host_link_) co_return;
            const SessionMessage hello = wire::Hello{a_.character, join_seq_, a_.sim_version, a_.nickname, a_.watching};
            to_host(hello);
            ++join_seq_;
        }
    } else if (auto* c = std::get_if<NetCommand::SetLobbyFlag>(&v)) {
        if (host_ && c->flag != host_->lobby_flag) {
            host_->lobby_flag = c->flag;
            host_->roster_dirty = true;
        }
    } else if (auto* c = std::get_if<NetCommand::SetBots>(&v)) {
        if (host_ && c->bot_settings != host_->bot_settings) {
            host_->bot_settings = c->bot_settings;
            host_->roster_dirty = true;
        }
    } else if (auto* c = std::get_if<NetCommand::SetWatching>(&v)) {
        if (c->watching == a_.watching || !host_link_ || host_) co_return;
        a_.watching = c->watching;
        const SessionMessage hello = wire::Hello{a_.character, join_seq_, a_.sim_version, a_.nickname, a_.watching};
        to_host(hello);
        ++join_seq_;
    } else if (auto* c = std::get_if<NetCommand::SetNickname>(&v)) {
        if (c->nickname == a_.nickname) co_return;
        a_.nickname = c->nickname;
        if (host_) {
            host_->roster_dirty = true;
        } else if (host_link_) {
            const SessionMessage rename = wire::Rename{join_seq_, a_.nickname};
            to_host(rename);
            ++join_seq_;
        }
    } else if (std::get_if<NetCommand::EndRace>(&v)) {
        in_race_ = false;
        if (host_) {
            host_->race_running = false;
            if (!host_->left_players.empty()) host_->roster_dirty = true;
        }
    } else if (std::get_if<NetCommand::Loaded>(&v)) {
        loaded_ = true;
    } else if (auto* c = std::get_if<NetCommand::RelayPads>(&v)) {
        // One message carries the newest pads only, and the first tick moves with them: the host
        // keeps the run that reaches furthest, whoever reported it, and every peer places the pads
        // by that tick.
        if (c->pads.size() > MAX_UNACKED_PADS) {
            const std::size_t cut = c->pads.size() - MAX_UNACKED_PADS;
            c->pads.erase(c->pads.begin(), c->pads.begin() + static_cast<std::ptrdiff_t>(cut));
            c->tick += static_cast<std::uint32_t>(cut);
        }
        if (host_) {
            if (auto it = host_->relays.find(c->slot); it != host_->relays.end()) it->second.record(0, c->tick, std::move(c->pads));
        } else if (host_link_) {
            const SessionMessage relay = wire::PadsToHost{wire::SlotPads{race_id_, c->slot, c->tick, std::move(c->pads)}};
            to_host(relay);
        }
    } else if (auto* c = std::get_if<NetCommand::Pad>(&v)) {
        if (!mesh_running_) co_return;
        ++own_ticks_;
        keep_newest(own_pads_, c->pad);
        for (auto& [_, l] : links_) {
            l.sent.pads.push_back(c->pad);
            send_pads(l);
        }
    } else if (auto* c = std::get_if<NetCommand::BotPads>(&v)) {
        if (!mesh_running_) co_return;
        if (own_bot_pads_.size() < c->pads.size()) own_bot_pads_.resize(c->pads.size());
        for (std::size_t i = 0; i < c->pads.size(); ++i) keep_newest(own_bot_pads_[i], c->pads[i]);
        for (auto& [_, l] : links_)
            for (std::size_t i = 0; i < std::min(c->pads.size(), l.bots_sent.size()); ++i) l.bots_sent[i].window.pads.push_back(c->pads[i]);
    } else if (auto* c = std::get_if<NetCommand::SetRaceList>(&v)) {
        if (host_) host_->race_list = c->characters;
    } else if (auto* c = std::get_if<NetCommand::TickHash>(&v)) {
        if (!mesh_running_) co_return;
        // Each link's outbox sends the hash after the ones before it: a member that takes none
        // holds at most its outbox's budget of them, and a mesh link is never closed for it.
        const auto bytes = encoded(wire::TickHash{race_id_, c->tick, c->hash});
        for (auto& [peer, l] : links_) {
            // A racer that left this race goes on with a race of its own, which ours is not.
            if (!left_racer(peer)) post(l.conn, bytes, -1, false);
        }
    } else if (std::get_if<NetCommand::NetInfo>(&v)) {
        NetEvent::NetInfo info;
        for (const auto& c : peer_connections()) {
            PeerReport r{c->remote_id(), std::nullopt, {}, 0, 0};
            if (auto it = peer_stats_.find(c->remote_id()); it != peer_stats_.end()) r.ping = it->second;
            const ConnStats s = c->stats();
            r.paths = c->paths();
            r.sent = s.sent;
            r.lost = s.lost;
            info.peers.push_back(std::move(r));
        }
        emit(std::move(info));
    } else if (std::get_if<NetCommand::StopRace>(&v)) {
        const SessionMessage stopped = wire::RaceStopped{race_id_};
        if (host_) broadcast(stopped);
    } else if (auto* c = std::get_if<NetCommand::SetListing>(&v)) {
        if (!host_) co_return;
        host_->listing = c->listing;
        if (c->listing && (!host_->listing_task || host_->listing_task->realm() != c->listing->realm)) {
            start_listing(*c->listing, false);
        }
        refresh_listing();
        host_->roster_dirty = true;
    } else if (auto* c = std::get_if<NetCommand::Promote>(&v)) {
        if (!host_) co_return;
        PromoteState ps{own_, host_->pending_handover.has_value() || host_->race_running || host_->pending_start.has_value() ||
                                  host_->track_answers_due(),
                        {}, host_->left_players};
        for (const auto& e : host_->roster) ps.roster.push_back({e.id, e.hello.has_value(), e.watching, e.unreachable});
        if (auto refusal = check_promote(ps, c->peer)) {
            emit(NetEvent::Notice{*refusal});
            co_return;
        }
        RosterEntry* target = entry(c->peer);
        // The player takes the lobby over with what its last roster says (the listing above all):
        // a roster still waiting for its pace goes first, ahead of the hand-over in each outbox.
        if (host_->roster_dirty) broadcast_roster();
        // The wait for the acknowledgement runs from when the player has the hand-over; until the
        // loop hears how its send went, no other promotion starts.
        const SessionMessage hand_over = wire::HandOver{c->peer.bytes()};
        post(target->conn, encoded(hand_over), -1, true, SendTag::HandOver);
        host_->pending_handover = {c->peer, now() + timing_.send_deadline + timing_.promote_wait};
    }
}

#pragma GCC diagnostic pop

}  // namespace net::session::impl
