// The endpoint's packets, relays and paths: the socket's batches, the relay links and going
// online, sealed frames through relays, the direct addresses' probes.
#include "net/endpoint_state.hpp"
#include "util/log.hpp"

namespace net {

// A close looks up the connection's own ids alone: with connections by the thousand (a flood of
// fresh keys), a walk of every id at each close held the loop for most of its time.
void Endpoint::Impl::forget(const ConnImpl* conn) {
    for (const auto& cid : conn->cids)
        if (const auto it = by_cid.find(cid); it != by_cid.end() && it->second.get() == conn) by_cid.erase(it);
}

void Endpoint::Impl::remember_close(const ConnImpl& conn, std::span<const std::uint8_t> packet) {
    const auto now = Clock::now();
    std::erase_if(closing, [&](const auto& kv) { return kv.second->until <= now; });
    auto c = std::make_shared<Closing>();
    c->packet.assign(packet.begin(), packet.end());
    c->remote = conn.remote;
    c->until = now + CLOSING_PERIOD;
    if (conn.relay_peer) {
        c->peer = conn.relay_peer;
        if (const auto it = peers.find(*conn.relay_peer); it != peers.end()) {
            c->direct = it->second.direct;
            c->relay = it->second.relay && it->second.relay->up() ? it->second.relay : home;
        }
    }
    for (const auto& cid : conn.cids)
        if (const auto it = by_cid.find(cid); it != by_cid.end() && it->second.get() == &conn && closing.size() < MAX_CLOSING) closing[cid] = c;
}

void Endpoint::Impl::send_close(const Closing& c) {
    if (!c.peer) return send_to(c.remote, c.packet.data(), c.packet.size());
    if (c.direct) return send_to(*c.direct, c.packet.data(), c.packet.size());
    if (const auto link = c.relay.lock(); link && link->up()) {
        link->send(*c.peer, c.packet);
        bytes_sent += c.packet.size();
    }
}

// Our own packets share the socket and relay frames with QUIC's and start with 0, but so may a
// QUIC packet (peers grease the fixed bit): a packet for one of our connection ids, or for one of
// a connection in its closing period, is QUIC's, else one that reads as ours is ours. (Whether a
// QUIC packet's first byte is 0 is chance: a late packet for a closed connection gets its close
// whatever it starts with.)
static bool is_control(std::span<const std::uint8_t> data, bool known_cid) { return !known_cid && !data.empty() && data[0] == relay::CONTROL; }

// A long-header packet for no connection of ours, of a version not taken (the library's own
// drafts before QUIC v1 among them), in a datagram as large as a client's first: the library finds
// those of versions it does not know only in such a datagram too.
static bool version_not_taken(int decoded, const ngtcp2_version_cid& vc, std::size_t size) {
    if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) return true;
    return decoded == 0 && vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1 && size >= NGTCP2_MAX_UDP_PAYLOAD_SIZE;
}

void Endpoint::Impl::on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
    // An empty datagram is neither ours nor QUIC's, whose decoder asserts on it.
    if (data.empty()) return;
    ngtcp2_version_cid vc;
    std::shared_ptr<ConnImpl> conn;
    auto closed = closing.end();
    const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), CID_LEN);
    const bool parsed = decoded == 0;
    if (parsed) {
        const std::vector<std::uint8_t> dcid(vc.dcid, vc.dcid + vc.dcidlen);
        if (auto it = by_cid.find(dcid); it != by_cid.end()) conn = it->second;
        else if (!closing.empty()) closed = closing.find(dcid);
    }
    if (is_control(data, conn != nullptr || closed != closing.end())) return on_control(from, data);
    if (conn) return conn->on_packet(from, data);  // held alive through the call
    if (closed != closing.end()) {
        Closing& c = *closed->second;
        if (Clock::now() >= c.until) {
            closing.erase(closed);
        } else if (!c.peer && from == c.remote && c.answers < CLOSING_ANSWERS) {
            ++c.answers;
            send_to(from, c.packet.data(), c.packet.size());
        }
        return;
    }
    if (version_not_taken(decoded, vc, data.size())) {
        return negotiate_version(from, std::nullopt, nullptr, std::span(vc.dcid, vc.dcidlen), std::span(vc.scid, vc.scidlen));
    }
    if (parsed) accept_new(from, std::nullopt, nullptr, data);
}

void Endpoint::Impl::negotiate_version(const asio::ip::udp::endpoint& to, const std::optional<PeerId>& relayed,
                                       const std::shared_ptr<RelayLink>& link, std::span<const std::uint8_t> dcid,
                                       std::span<const std::uint8_t> scid) {
    if (options.alpns.empty() || closed || shutting) return;
    // The library finds one only in a datagram as large as a client's first (1,200 bytes), which
    // this answer, at most 7 bytes, two ids and one version, never outgrows: it amplifies nothing.
    static constexpr std::uint32_t TAKEN[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    fill_random(&unused, 1);
    std::array<std::uint8_t, 7 + 2 * 255 + sizeof TAKEN> buf;
    const auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, scid.data(), scid.size(), dcid.data(), dcid.size(),
                                                        TAKEN, std::size(TAKEN));
    if (n <= 0) return;
    if (!relayed) return send_to(to, buf.data(), static_cast<std::size_t>(n));
    if (link && link->up()) {
        link->send(*relayed, std::span(buf.data(), static_cast<std::size_t>(n)));
        bytes_sent += static_cast<std::size_t>(n);
    }
}

void Endpoint::Impl::send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid;
    scid.datalen = CID_LEN;
    fill_random(scid.data, CID_LEN);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(), hd.version,
                                                             reinterpret_cast<const ngtcp2_sockaddr*>(to.data()),
                                                             static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    // Two ids, the token and a tag: a tenth of the Initial it answers.
    std::array<std::uint8_t, 256> buf;
    const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                             static_cast<std::size_t>(tokenlen));
    if (n > 0) send_to(to, buf.data(), static_cast<std::size_t>(n));
}

void Endpoint::Impl::take_place(ConnImpl& c, Source s) {
    c.place = under_way.insert(under_way.end(), &c);
    ++under_way_from[s];
    c.source = std::move(s);
}

void Endpoint::Impl::leave_place(ConnImpl& c) {
    if (!c.place) return;
    under_way.erase(*c.place);
    c.place.reset();
    if (const auto it = under_way_from.find(c.source); it != under_way_from.end() && --it->second == 0) under_way_from.erase(it);
}

ConnImpl* Endpoint::Impl::displaced(const Source& s) const {
    const auto held = [&](const Source& of) {
        const auto it = under_way_from.find(of);
        return it == under_way_from.end() ? std::size_t{0} : it->second;
    };
    const auto oldest_of = [&](auto&& pick) -> ConnImpl* {
        for (ConnImpl* c : under_way)
            if (pick(c->source)) return c;
        return nullptr;
    };
    const std::size_t bound = std::holds_alternative<PeerId>(s) ? options.limits.max_handshakes_per_login : options.limits.max_handshakes_per_source;
    if (held(s) >= std::max<std::size_t>(bound, 1)) return oldest_of([&](const Source& of) { return of == s; });
    if (under_way.size() < std::max<std::size_t>(options.limits.max_handshakes, 1)) return nullptr;
    // With every place taken, a crowd gives way first: the source that holds the most, once it
    // holds as many as one relay login may (or an eighth of all places, where there are fewer).
    // A source that holds fewer may be a few players behind one address who dial at once, and
    // among such sources the places go by age alone: a crowd spread over many addresses, one
    // handshake each, would otherwise make any two of theirs the most and push them out at each
    // Initial of its own.
    std::size_t most = 0;
    for (const auto& [_, n] : under_way_from) most = std::max(most, n);
    const std::size_t login = std::max<std::size_t>(options.limits.max_handshakes_per_login, 1);
    const std::size_t crowd = std::clamp<std::size_t>(options.limits.max_handshakes / 8, 1, login);
    if (most < crowd) return under_way.front();
    return oldest_of([&](const Source& of) { return held(of) == most; });
}

void Endpoint::Impl::accept_new(const asio::ip::udp::endpoint& from, std::optional<PeerId> relayed,
                                const std::shared_ptr<RelayLink>& link, std::span<const std::uint8_t> data) {
    if (options.alpns.empty() || closed || shutting) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    // QUIC v1 alone (the others had their Version Negotiation on the way in).
    if (hd.version != NGTCP2_PROTO_VER_V1) return;
    // A relay's frame comes from the login the relay checked, and goes back only to it: that
    // source is validated already, and a Retry would show nothing more.
    bool validated = relayed.has_value();
    ngtcp2_cid odcid{};
    if (!relayed && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        // A token good for this address and this id, made by this end within the handshake limit
        // (twice over, for a dialer whose Initial went again after a loss).
        const auto life = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(2 * options.timing.handshake).count());
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(), hd.version,
                                             reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()),
                                             &hd.dcid, life, now_ts()) != 0) {
            // Said at once, rather than leaving a dialer that may follow one Retry only to wait
            // out its limit. A few bytes, in answer to a whole Initial.
            std::array<std::uint8_t, 256> buf;
            const auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN,
                                                                nullptr, 0);
            if (n > 0) send_to(from, buf.data(), static_cast<std::size_t>(n));
            return;
        }
        validated = true;
    }
    if (!validated && under_way.size() >= options.limits.retry_past) return send_retry(from, hd);
    Source source = relayed ? Source{*relayed} : Source{source_block(from.address())};
    if (ConnImpl* gone = displaced(source)) {
        auto keep = gone->shared_from_this();
        gone->refuse(gone->source == source ? (relayed ? "too many handshakes under way from your key" : "too many handshakes under way from your address")
                                            : "too many handshakes under way");
    }
    auto c = std::make_shared<ConnImpl>(io);
    c->ep = weak_from_this();
    c->epp = this;
    c->server = true;
    c->remote = from;
    c->validated = validated;
    if (!c->init_tls(options.alpns) || !c->init_server(hd, validated && !relayed ? &odcid : nullptr)) return;
    if (relayed) {
        c->relay_peer = relayed;
        attach(*relayed, link);
        c->attached = true;
    }
    take_place(*c, std::move(source));
    c->on_packet(from, data);
}

asio::ip::udp::endpoint Endpoint::Impl::virtual_remote() const {
    // Documentation addresses: ngtcp2 sees this one fixed path whichever way packets really go.
    if (local_address().address().is_v6()) return {asio::ip::make_address("2001:db8::1"), 1};
    return {asio::ip::make_address("192.0.2.1"), 1};
}

std::shared_ptr<RelayLink> Endpoint::Impl::link_for(const std::string& url) const {
    for (const auto& l : links)
        if (l && l->up() && l->url().text() == url) return l;
    return nullptr;
}

void Endpoint::Impl::start_relays() {
    if (options.relays.empty()) {
        is_online = true;
        online_wake.cancel();
        return;
    }
    links.resize(options.relays.size());
    retry.assign(options.relays.size(), options.timing.relay_retry);
    for (std::size_t i = 0; i < options.relays.size(); ++i) start_link(i);
}

void Endpoint::Impl::start_link(std::size_t index) {
    {
        const auto& entry = options.relays[index];
        RelayLink::Params p;
        p.relay = entry;
        p.relay.url = dotless::strip_trailing_dot(entry.url);
        p.id = identity.id;
        p.seed = identity.seed;
        p.login = options.timing.relay_login;
        p.ca_file = options.relay_ca_file;
        std::weak_ptr<Impl> weak = shared_from_this();
        p.on_frame = [weak](RelayLink& link, const PeerId& from, std::span<const std::uint8_t> data) {
            if (auto self = weak.lock()) self->on_relay_frame(link.shared_from_this(), from, data);
        };
        p.on_state = [weak](RelayLink& link) {
            if (auto self = weak.lock()) self->on_link_state(link.shared_from_this());
        };
        links[index] = RelayLink::start(io, std::move(p));
    }
}

// The record again with a new sequence, naming the current home, at every relay that is up.
void Endpoint::Impl::republish() {
    if (!has_record || !home) return;
    record.home = home->url().text();
    ++record.sequence;
    relay::sign_record(record, identity.seed);
    for (const auto& l : links)
        if (l) l->publish(record);
}

void Endpoint::Impl::on_link_state(const std::shared_ptr<RelayLink>& link) {
    if (closed) return;
    const auto at = std::find(links.begin(), links.end(), link);
    if (at == links.end()) return;  // an old link of a relay reached again since
    const auto index = static_cast<std::size_t>(at - links.begin());
    if (link->up()) {
        // A relay drops the record of a peer it loses, so that peer cannot be found until it is back.
        if (retry[index] > options.timing.relay_retry) util::log::get("net::endpoint").info("logged in at the relay {} again", link->url().text());
        retry[index] = options.timing.relay_retry;
        if (!home) {
            home = link;
            if (!has_record && !going_online) {
                going_online = true;
                asio::co_spawn(io, go_online(), asio::detached);
            } else {
                republish();
            }
        } else if (has_record) {
            link->publish(record);
        }
        return;
    }
    util::log::get("net::endpoint").info("the link to the relay {} is down: {}", link->url().text(), link->error());
    // Down: another relay becomes home; paths through it fall back to home.
    if (link == home) {
        home = nullptr;
        for (const auto& l : links)
            if (l && l->up()) {
                home = l;
                break;
            }
        republish();
    }
    for (auto& [id, path] : peers)
        if (path.relay == link) path.relay = home;
    const bool any_left = std::any_of(links.begin(), links.end(), [](const auto& l) { return l && l->state() != RelayLink::State::Down; });
    if (!any_left && !going_online) finish_online();
    // The relay is reached again after a pause that doubles while it stays away.
    auto timer = std::make_shared<Timer>(io, retry[index]);
    retry[index] = std::min(retry[index] * 2, std::max(options.timing.retry_max, options.timing.relay_retry));
    links[index] = nullptr;
    timer->async_wait([timer, index, weak = weak_from_this()](const asio::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed || self->links[index]) return;
        self->start_link(index);
    });
}

void Endpoint::Impl::finish_online() {
    if (is_online) return;
    is_online = true;
    online_wake.cancel();
}

asio::awaitable<void> Endpoint::Impl::go_online() {
    auto self = shared_from_this();
    // Address discovery from the QUIC socket itself, so the relay sees the address peers will.
    if (!options.relay_only && options.advertised.empty() && home) {
        Timer wait(io, options.timing.discovery);
        discovery_waiter = &wait;
        const std::array<std::optional<asio::ip::udp::endpoint>, 2> to{home->discovery(), home->second()};
        for (std::size_t i = 0; i < 2; ++i) {
            if (!to[i]) continue;
            randombytes_buf(&discovery_nonce[i], sizeof discovery_nonce[i]);
            const auto ask = relay::encode_control(relay::DiscoveryAsk{discovery_nonce[i]});
            asio::error_code ec;
            if (socket) socket->send_to(asio::buffer(ask), *to[i], 0, ec);
        }
        while (!closed && (!seen[0] || !seen[1])) {
            asio::error_code ec;
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) break;  // the time is up
        }
        discovery_waiter = nullptr;
    }
    if (closed) co_return;
    published.clear();
    if (!options.relay_only) {
        if (!options.advertised.empty()) {
            published = options.advertised;
        } else {
            asio::error_code ec;
            const auto local = socket ? socket->local_endpoint(ec) : local_address();
            if (!ec && !local.address().is_unspecified()) published.push_back(local);
            if (seen[0] && std::find(published.begin(), published.end(), *seen[0]) == published.end()) published.push_back(*seen[0]);
        }
        if (published.size() > relay::MAX_ADDRESSES) published.resize(relay::MAX_ADDRESSES);
    }
    if (home) {
        record = relay::AddressRecord{identity.id, 0, home->url().text(), published, {}};
        // Sequences grow with the clock, so a record published after a restart replaces the old one.
        record.sequence = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        relay::sign_record(record, identity.seed);
        has_record = true;
        for (const auto& l : links)
            if (l) l->publish(record);
    }
    going_online = false;
    finish_online();
}

PeerPath& Endpoint::Impl::attach(const PeerId& peer, std::shared_ptr<RelayLink> link) {
    PeerPath& path = peers[peer];
    ++path.conns;
    if (link) path.relay = std::move(link);
    if (!path.relay) path.relay = home;
    return path;
}

void Endpoint::Impl::detach(const PeerId& peer) {
    const auto it = peers.find(peer);
    if (it != peers.end() && --it->second.conns <= 0) peers.erase(it);
}

bool Endpoint::Impl::key_for(const PeerId& peer, PeerPath& path) {
    if (path.keyed) return true;
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> their{};
    if (crypto_sign_ed25519_pk_to_curve25519(their.data(), peer.bytes().data()) != 0) return false;
    if (crypto_box_beforenm(path.key.data(), their.data(), box_secret.data()) != 0) return false;
    path.keyed = true;
    return true;
}

std::optional<std::pair<std::array<std::uint8_t, 24>, std::vector<std::uint8_t>>> Endpoint::Impl::seal(
    PeerPath& path, std::span<const std::uint8_t> plain) {
    std::array<std::uint8_t, 24> nonce;
    randombytes_buf(nonce.data(), nonce.size());
    std::vector<std::uint8_t> out(plain.size() + crypto_box_MACBYTES);
    crypto_box_easy_afternm(out.data(), plain.data(), plain.size(), nonce.data(), path.key.data());
    return std::pair{nonce, std::move(out)};
}

std::optional<std::vector<std::uint8_t>> Endpoint::Impl::open(PeerPath& path, const std::array<std::uint8_t, 24>& nonce,
                                                              std::span<const std::uint8_t> sealed) {
    if (sealed.size() < crypto_box_MACBYTES) return std::nullopt;
    std::vector<std::uint8_t> out(sealed.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy_afternm(out.data(), sealed.data(), sealed.size(), nonce.data(), path.key.data()) != 0) return std::nullopt;
    return out;
}

void Endpoint::Impl::send_candidates(const PeerId& peer) {
    if (options.relay_only) return;
    const auto it = peers.find(peer);
    if (it == peers.end() || it->second.candidates_sent || !key_for(peer, it->second)) return;
    PeerPath& path = it->second;
    auto link = path.relay && path.relay->up() ? path.relay : home;
    if (!link || !link->up()) return;
    std::vector<std::uint8_t> plain;
    relay::put_addresses(plain, published);
    auto sealed = seal(path, plain);
    link->send(peer, relay::encode_control(relay::Candidates{sealed->first, std::move(sealed->second)}));
    path.candidates_sent = true;
}

void Endpoint::Impl::on_relay_frame(const std::shared_ptr<RelayLink>& link, const PeerId& from, std::span<const std::uint8_t> data) {
    if (closed || data.empty()) return;
    ngtcp2_version_cid vc;
    std::shared_ptr<ConnImpl> conn;
    const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), CID_LEN);
    const bool parsed = decoded == 0;
    if (parsed) {
        if (auto it = by_cid.find(std::vector<std::uint8_t>(vc.dcid, vc.dcid + vc.dcidlen)); it != by_cid.end()) conn = it->second;
    }
    if (is_control(data, conn != nullptr)) {
        auto control = relay::decode_control(data);
        if (!control || options.relay_only) return;
        auto* cands = std::get_if<relay::Candidates>(&*control);
        const auto it = peers.find(from);
        if (!cands || it == peers.end() || !key_for(from, it->second)) return;
        PeerPath& path = it->second;
        auto plain = open(path, cands->nonce, cands->sealed);
        if (!plain) return;
        std::size_t pos = 0;
        auto addrs = relay::read_addresses(*plain, pos);
        if (!addrs || pos != plain->size()) return;
        for (const auto& a : *addrs)
            if (path.candidates.size() < MAX_CANDIDATES && std::find(path.candidates.begin(), path.candidates.end(), a) == path.candidates.end())
                path.candidates.push_back(a);
        return;
    }
    if (conn) {
        if (conn->relay_peer != from) return;  // only the connection's own peer speaks on it
        conn->on_packet(conn->remote, data);
        return;
    }
    if (version_not_taken(decoded, vc, data.size())) {
        return negotiate_version(virtual_remote(), from, link, std::span(vc.dcid, vc.dcidlen), std::span(vc.scid, vc.scidlen));
    }
    if (parsed) accept_new(virtual_remote(), from, link, data);
}

// The first 8 bytes of a probe's sealed body name its kind and its sender. The pair's key is the
// same both ways and the kind and sender fields travel in the clear, so without them a probe could
// be sent back to the endpoint that made it as the peer's probe or answer, and an answer replayed
// from anywhere would set the direct path there.
static std::array<std::uint8_t, 8> probe_tag(bool answer, const PeerId& from) {
    std::array<std::uint8_t, 8> tag{};
    tag[0] = answer ? 'p' : 'P';
    std::copy_n(from.bytes().begin(), 7, tag.begin() + 1);
    return tag;
}

void Endpoint::Impl::send_probe(const PeerId& peer, PeerPath& path, const asio::ip::udp::endpoint& to, bool answer,
                                std::span<const std::uint8_t> sent_at) {
    (void)peer;
    std::vector<std::uint8_t> body(16);
    const auto tag = probe_tag(answer, identity.id);
    std::copy(tag.begin(), tag.end(), body.begin());
    std::copy_n(sent_at.begin(), std::min<std::size_t>(sent_at.size(), 8), body.begin() + 8);
    auto sealed = seal(path, body);
    const auto bytes = relay::encode_control(relay::Probe{answer, identity.id, sealed->first, std::move(sealed->second)});
    send_to(to, bytes.data(), bytes.size());
}

void Endpoint::Impl::on_control(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
    auto control = relay::decode_control(data);
    if (!control) return;
    if (auto* answer = std::get_if<relay::DiscoveryAnswer>(&*control)) {
        for (std::size_t i = 0; i < 2; ++i) {
            if (!home || seen[i] || answer->nonce != discovery_nonce[i]) continue;
            const auto relay_at = i == 0 ? home->discovery() : home->second();
            if (!relay_at || from != *relay_at) continue;
            seen[i] = answer->seen;
            if (discovery_waiter && seen[0] && seen[1]) discovery_waiter->cancel();
        }
        return;
    }
    auto* probe = std::get_if<relay::Probe>(&*control);
    if (!probe || options.relay_only) return;
    const auto it = peers.find(probe->from);
    if (it == peers.end() || !key_for(probe->from, it->second)) return;
    PeerPath& path = it->second;
    auto body = open(path, probe->nonce, probe->sealed);
    if (!body || body->size() != 16) return;
    const auto tag = probe_tag(probe->answer, probe->from);
    if (!std::equal(tag.begin(), tag.end(), body->begin())) return;
    const std::span<const std::uint8_t> sent_at(body->data() + 8, 8);
    if (!probe->answer) {
        send_probe(probe->from, path, from, true, sent_at);
        if (path.candidates.size() < MAX_CANDIDATES && std::find(path.candidates.begin(), path.candidates.end(), from) == path.candidates.end())
            path.candidates.push_back(from);
        return;
    }
    // Only an answer to a recent probe counts (those the miss count still waits for, and at least a
    // second's worth): an old one is a replay.
    const auto sent = util::load_le<std::uint64_t>(body->data() + 8);
    const auto now = static_cast<std::uint64_t>(now_ts());
    const auto fresh = std::chrono::nanoseconds(
        std::max<std::chrono::milliseconds>(options.timing.probe * std::max(options.timing.probe_misses, 1), std::chrono::seconds(1)));
    if (sent > now || std::chrono::nanoseconds(now - sent) > fresh) return;
    path.rtt = std::chrono::nanoseconds(now - sent);
    if (!path.direct) {
        // The relay's round trip is QUIC's estimate up to now; from here on it measures the direct path.
        for (const auto& [_, c] : by_cid) {
            if (c->relay_peer != probe->from || !c->conn) continue;
            ngtcp2_conn_stat st;
            ngtcp2_conn_get_conn_stat(c->conn, &st);
            path.relay_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
            break;
        }
        path.direct = from;
    }
    path.missed = 0;
    path.waiting = false;
}

asio::awaitable<void> Endpoint::Impl::probe_loop() {
    auto self = shared_from_this();
    while (!closed) {
        probe_timer.expires_after(options.timing.probe);
        asio::error_code ec;
        co_await probe_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed) break;
        for (auto& [id, path] : peers) {
            if (path.candidates.empty() || !key_for(id, path)) continue;
            if (path.waiting && ++path.missed >= options.timing.probe_misses) path.direct.reset();
            std::vector<std::uint8_t> sent_at;
            util::put_le(sent_at, static_cast<std::uint64_t>(now_ts()));
            for (const auto& to : path.candidates) send_probe(id, path, to, false, sent_at);
            path.waiting = true;
        }
    }
}

void Endpoint::Impl::take_batch(const std::function<void()>& read) {
    batching = true;
    read();
    batching = false;
    auto pending = std::move(dirty);
    dirty.clear();
    for (auto& c : pending) c->flush();
}

asio::awaitable<void> Endpoint::Impl::receive_loop() {
    auto keep = shared_from_this();
    std::vector<std::uint8_t> buf(65'536);
    while (!closed) {
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        const std::size_t n = co_await socket->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || closed) break;
            continue;  // e.g. an ICMP unreachable reported on the socket
        }
        // Whatever else is waiting is read now, and each connection flushes once for all of it.
        take_batch([&] {
            on_packet(from, std::span(buf.data(), n));
            for (int more = 0; more < 64 && !closed; ++more) {
                const std::size_t m = socket->receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) break;
                on_packet(from, std::span(buf.data(), m));
            }
        });
    }
}

}  // namespace net
