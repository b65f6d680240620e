// The endpoint as its users see it: identities, binding, dialing and accepting, going online,
// and each connection's calls.
#include "net/endpoint_state.hpp"
#include "util/log.hpp"

namespace net {

namespace {

// Exactly one certificate, with an Ed25519 key: the dialed one for a dialer; any valid one for
// an acceptor, which takes it as the peer's id.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<ConnImpl*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n != 1) return -1;
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0) return -1;
    int result = -1;
    gnutls_datum_t x{}, y{};
    gnutls_ecc_curve_t curve{};
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
        gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        auto id = PeerId::from_bytes(x.data, x.size);
        if (id && (!self->expected || *self->expected == *id)) {
            self->remote_id = *id;
            result = 0;
        }
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
    gnutls_x509_crt_deinit(crt);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Identity Identity::generate() {
    std::array<std::uint8_t, 32> seed;
    fill_random(seed.data(), seed.size());
    return from_seed(seed);
}

Identity Identity::from_seed(const std::array<std::uint8_t, 32>& seed) {
    if (sodium_init() < 0) std::abort();
    PeerId::Bytes pk;
    std::array<std::uint8_t, 64> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    sodium_memzero(sk.data(), sk.size());
    return Identity{PeerId::trusted(pk), seed};
}

util::Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::io_context& io, Options options) {
    if (sodium_init() < 0) return util::fail("the crypto library did not start");
    Identity identity = options.identity ? *options.identity : Identity::generate();
    auto impl = std::make_shared<Impl>(io, std::move(options), identity);
    impl->cred = TRY(make_credentials(identity, impl->options.presents));
    {
        // The Retry tokens' key, from the identity's: no draw of its own from the generator, so a
        // simulation's run of keys and ids stays the same with it as without.
        static constexpr char LABEL[] = "brumak retry tokens";
        crypto_generichash(impl->token_secret.data(), impl->token_secret.size(), reinterpret_cast<const unsigned char*>(LABEL), sizeof LABEL - 1,
                           impl->identity.seed.data(), impl->identity.seed.size());
    }
    gnutls_certificate_set_verify_function(impl->cred->cred, verify_peer);
    if (!impl->options.packets) {
        asio::error_code ec;
        const asio::ip::udp::endpoint at(impl->options.address, impl->options.port);
        impl->socket.emplace(io);
        impl->socket->open(at.protocol(), ec);
        if (!ec) impl->socket->bind(at, ec);
        if (ec) return util::fail("could not bind {}: {}", at.address().to_string() + ":" + std::to_string(at.port()), ec.message());
        impl->socket->non_blocking(true, ec);
    }
    {
        // The box key pair is the identity's, in its X25519 form.
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
        crypto_sign_seed_keypair(pk.data(), sk.data(), impl->identity.seed.data());
        crypto_sign_ed25519_sk_to_curve25519(impl->box_secret.data(), sk.data());
        sodium_memzero(sk.data(), sk.size());
    }
    if (impl->options.packets) {
        impl->options.packets->start([weak = std::weak_ptr(impl)](const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> bytes) {
            auto self = weak.lock();
            if (self && !self->closed) self->take_batch([&] { self->on_packet(from, bytes); });
        });
    } else {
        asio::co_spawn(io, impl->receive_loop(), asio::detached);
    }
    impl->start_relays();
    if (!impl->options.relays.empty() && !impl->options.relay_only) asio::co_spawn(io, impl->probe_loop(), asio::detached);
    return std::shared_ptr<Endpoint>(new Endpoint(impl));
}

Endpoint::~Endpoint() { close(); }

const PeerId& Endpoint::id() const { return impl_->identity.id; }

asio::ip::udp::endpoint Endpoint::local() const { return impl_->local_address(); }

namespace {

// Runs the client handshake of a connection made ready to dial.
asio::awaitable<util::Result<std::shared_ptr<Connection>>> handshake(std::shared_ptr<ConnImpl> c) {
    c->flush();
    while (!c->handshake_done && !c->ended) co_await c->wait(ConnImpl::Topic::State);
    if (c->ended) {
        const auto alert = ngtcp2_conn_get_tls_alert(c->conn);
        if (alert) co_return util::fail("the handshake failed (TLS alert {})", alert);
        co_return util::fail("the handshake failed: {}", c->handshake_failure());
    }
    co_return std::make_shared<Connection>(c);
}

// The other end refused the handshake for the many it has under way from this end's address (or
// key): its newest go last, so one more, soon, is worth it.
bool crowded_out(const ConnImpl& c) {
    return c.close && c.close->by_peer && !c.close->application && c.close->code == NGTCP2_CONNECTION_REFUSED;
}
constexpr std::chrono::milliseconds CROWDED_PAUSE{100};

// A dial that joins a race which is already over fails at once.
bool join_race(const std::shared_ptr<ConnImpl>& c, const std::shared_ptr<Endpoint::DialRace>& race) {
    if (!race) return true;
    if (race->over) return false;
    std::erase_if(race->dials, [](const auto& d) { return d.expired(); });
    race->dials.push_back(c);
    c->race = race;
    return true;
}

// One dial, at an address or (with `via`) on the peer's shared path, its first relay `via` and
// its direct `candidates` to probe. A handshake crowded out by others from this end is tried
// again, as the newest of them, until the dial's handshake limit; but not within a race, whose
// caller dials again on its own: there the others may be the race's own dials, and each pushing
// another out to try again would only churn the peer's places.
asio::awaitable<util::Result<std::shared_ptr<Connection>>> dial(std::shared_ptr<Endpoint::Impl> impl, asio::ip::udp::endpoint to, PeerId id,
                                                             std::string alpn, std::shared_ptr<Endpoint::DialRace> race,
                                                             std::shared_ptr<RelayLink> via, std::vector<asio::ip::udp::endpoint> candidates,
                                                             bool shared_path) {
    const auto deadline = Clock::now() + impl->options.timing.handshake;
    for (;;) {
        if (impl->closed) co_return util::fail("the endpoint is closed");
        auto c = std::make_shared<ConnImpl>(impl->io);
        c->ep = impl;
        c->epp = impl.get();
        c->expected = id;
        if (shared_path) c->relay_peer = id;
        if (!join_race(c, race)) co_return util::fail("another dial got through first");
        if (auto r = c->init_tls({alpn}); !r) co_return std::unexpected(r.error());
        if (auto r = c->init_client(shared_path ? impl->virtual_remote() : to, deadline); !r) co_return std::unexpected(r.error());
        if (shared_path) {
            PeerPath& path = impl->attach(id, via);
            c->attached = true;
            for (const auto& a : candidates)
                if (path.candidates.size() < MAX_CANDIDATES && std::find(path.candidates.begin(), path.candidates.end(), a) == path.candidates.end())
                    path.candidates.push_back(a);
        }
        auto done = co_await handshake(c);
        if (done || race || !crowded_out(*c) || Clock::now() + CROWDED_PAUSE >= deadline) co_return done;
        Timer pause(impl->io, CROWDED_PAUSE);
        asio::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<util::Result<std::shared_ptr<Connection>>> dial_address(std::shared_ptr<Endpoint::Impl> impl, asio::ip::udp::endpoint to, PeerId id,
                                                                     std::string alpn, std::shared_ptr<Endpoint::DialRace> race) {
    co_return co_await dial(std::move(impl), to, id, std::move(alpn), std::move(race), nullptr, {}, false);
}

}  // namespace

std::shared_ptr<Endpoint::DialRace> Endpoint::dial_race() { return std::make_shared<DialRace>(); }

void Endpoint::end_race(const std::shared_ptr<DialRace>& race) {
    race->over = true;
    // Closed from the runtime, not from inside the winner's packet.
    for (const auto& d : std::exchange(race->dials, {})) {
        auto c = d.lock();
        if (!c || c->ended) continue;
        asio::post(c->wake_timer.get_executor(), [c] {
            if (!c->handshake_done) c->finish_local_close(0, "", false);
        });
    }
}

asio::awaitable<util::Result<std::shared_ptr<Connection>>> Endpoint::connect(asio::ip::udp::endpoint to, PeerId id, std::string alpn) {
    co_return co_await dial_address(impl_, to, id, std::move(alpn), nullptr);
}

asio::awaitable<util::Result<std::shared_ptr<Connection>>> Endpoint::connect(PeerId id, std::string alpn) {
    co_return co_await connect(id, std::move(alpn), nullptr);
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<util::Result<std::shared_ptr<Connection>>> Endpoint::connect(PeerId id, std::string alpn, std::shared_ptr<DialRace> race) {
    auto impl = impl_;
    if (impl->options.lookup) {
        auto to = co_await impl->options.lookup(id);
        if (!to) co_return std::unexpected(to.error());
        co_return co_await dial_address(impl, *to, id, std::move(alpn), std::move(race));
    }
    // Nobody to ask: said at once rather than after asking nobody for a while.
    if (impl->options.relays.empty()) co_return util::fail("no relay is set to find {}", ShortKey::of(id).text());
    co_await online();
    if (impl->closed) co_return util::fail("the endpoint is closed");
    // Every relay may be away for a moment (a login that failed under load is tried again after a
    // pause): a lookup waits for one to come back rather than reporting the peer unknown.
    const auto any_up = [&] { return std::any_of(impl->links.begin(), impl->links.end(), [](const auto& l) { return l && l->up(); }); };
    if (!any_up()) {
        const auto until = Clock::now() + impl->options.timing.relay_login + impl->options.timing.relay_retry;
        Timer pause(impl->io);
        while (!impl->closed && !any_up() && Clock::now() < until) {
            pause.expires_after(std::chrono::milliseconds(50));
            asio::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (impl->closed) co_return util::fail("the endpoint is closed");
        if (!any_up()) co_return util::fail("no relay can be reached to find {}", ShortKey::of(id).text());
    }
    // Every relay that is up is asked; the newest valid record wins. A relay drops a peer's record
    // while the peer's link to it is away, and a peer that has just started publishes only once
    // logged in: a peer nobody knows is asked for again for a while before it is called unknown.
    std::optional<relay::AddressRecord> best;
    std::shared_ptr<RelayLink> answered;
    // Whether any relay said it has no record, and what the last silent one failed with: a relay
    // that never answered is another fault than a peer nobody knows, and the player is told which.
    bool told_unknown = false;
    std::string unanswered;
    const auto give_up = Clock::now() + impl->options.timing.lookup_again;
    Timer pause(impl->io);
    for (;;) {
        auto links = impl->links;
        std::stable_partition(links.begin(), links.end(), [&](const auto& l) { return l == impl->home; });
        for (const auto& link : links) {
            if (!link || !link->up()) continue;
            auto found = co_await link->lookup(id, impl->options.timing.lookup);
            if (!found) {
                unanswered = found.error();
                continue;
            }
            // A record that is not the peer's own counts as none.
            if (!*found || (**found).id != id || !relay::verify_record(**found)) {
                told_unknown = true;
                continue;
            }
            auto& r = **found;
            if (!best || r.sequence > best->sequence) best = std::move(r), answered = link;
        }
        if (best || impl->closed || Clock::now() >= give_up) break;
        pause.expires_after(impl->options.timing.lookup_pause);
        asio::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (impl->closed) co_return util::fail("the endpoint is closed");
    if (!best) {
        const auto who = ShortKey::of(id).text();
        if (!told_unknown) {
            util::log::get("net::endpoint").info("looking {} up: {}", who, unanswered.empty() ? "no relay was up" : unanswered);
            co_return util::fail("no relay answered about {}", who);
        }
        co_return util::fail("no relay knows where {} is", who);
    }
    // The peer's home relay, as its record names it (without trailing dots), when we are logged in
    // there; else the relay that knew it.
    std::shared_ptr<RelayLink> via = answered;
    if (auto url = parse_url(best->home)) {
        const auto host = url->host;
        const bool dots_only = host && !host->empty() && host->find_first_not_of('.') == std::string::npos;
        if (!dots_only)
            if (auto l = impl->link_for(dotless::strip_trailing_dot(*url).text())) via = l;
    }
    std::vector<asio::ip::udp::endpoint> candidates;
    if (!impl->options.relay_only) candidates = best->addresses;
    auto done = co_await dial(impl, impl->virtual_remote(), id, std::move(alpn), std::move(race), via, std::move(candidates), true);
    if (done) impl->send_candidates(id);
    co_return done;
}
#pragma GCC diagnostic pop

asio::awaitable<void> Endpoint::online() {
    auto impl = impl_;
    while (!impl->is_online && !impl->closed) {
        asio::error_code ec;
        co_await impl->online_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

EndpointAddr Endpoint::addr() const {
    EndpointAddr a{impl_->identity.id, {}};
    for (const auto& e : impl_->published) {
        TransportAddr t;
        t.kind = TransportAddr::Kind::Ip;
        t.ip = ip_text(e);
        a.addrs.push_back(std::move(t));
    }
    if (impl_->home && impl_->has_record) {
        TransportAddr t;
        t.kind = TransportAddr::Kind::Relay;
        t.relay = impl_->home->url();
        a.addrs.push_back(std::move(t));
    }
    std::sort(a.addrs.begin(), a.addrs.end());
    return a;
}

std::optional<Url> Endpoint::home_relay() const {
    if (impl_->home && impl_->has_record) return impl_->home->url();
    return std::nullopt;
}

bool Endpoint::behind_nat() const { return impl_->seen[0] && impl_->seen[1] && *impl_->seen[0] != *impl_->seen[1]; }

const Endpoint::Options& Endpoint::options() const { return impl_->options; }
std::uint64_t Endpoint::bytes_sent() const { return impl_->bytes_sent; }

Endpoint::Work Endpoint::work() const {
    Work w{impl_->packets_in, impl_->wakes, 0};
    std::set<const ConnImpl*> seen;
    for (const auto& [_, c] : impl_->by_cid) {
        if (!seen.insert(c.get()).second) continue;
        for (const auto& [sid, s] : c->out) w.holding_out += s.bytes().size();
    }
    return w;
}
asio::io_context& Endpoint::io() const { return impl_->io; }

asio::awaitable<std::shared_ptr<Connection>> Endpoint::accept() {
    auto impl = impl_;
    for (;;) {
        while (!impl->accepted.empty()) {
            auto c = impl->accepted.front();
            impl->accepted.pop_front();
            if (!c->ended) co_return std::make_shared<Connection>(c);
        }
        if (impl->closed) co_return nullptr;
        impl->accept_wake.expires_at(Clock::time_point::max());
        asio::error_code ec;
        co_await impl->accept_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void Endpoint::close() {
    if (!impl_ || impl_->closed) return;
    impl_->closed = true;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    for (auto& [cid, c] : impl_->by_cid) conns.push_back(c);
    for (auto& c : conns) c->finish_local_close(0, "", true);
    impl_->by_cid.clear();
    impl_->accepted.clear();
    impl_->accept_wake.cancel();
    for (auto& l : impl_->links)
        if (l) l->close();
    impl_->links.clear();
    impl_->home = nullptr;
    impl_->peers.clear();
    impl_->probe_timer.cancel();
    impl_->online_wake.cancel();
    if (impl_->discovery_waiter) impl_->discovery_waiter->cancel();
    if (impl_->options.packets) impl_->options.packets->close();
    asio::error_code ec;
    if (impl_->socket) impl_->socket->close(ec);
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Endpoint::shut_down() {
    auto impl = impl_;
    if (impl->closed || impl->shutting) co_return;
    impl->shutting = true;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    for (auto& [cid, c] : impl->by_cid) conns.push_back(c);
    for (auto& c : conns) c->finish_local_close(0, "", true);
    std::vector<std::shared_ptr<Impl::Closing>> recent;
    for (const auto& [cid, c] : impl->closing)
        if (std::find(recent.begin(), recent.end(), c) == recent.end()) recent.push_back(c);
    Timer pause(impl->io);
    for (int i = 0; i < Impl::SHUTDOWN_COPIES && !recent.empty() && !impl->closed; ++i) {
        pause.expires_after(Impl::SHUTDOWN_PAUSE);
        asio::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (impl->closed) break;
        for (const auto& c : recent)
            if (Clock::now() < c->until) impl->send_close(*c);
    }
    // Through the state alone: whoever held this endpoint may have let it go meanwhile.
    Endpoint(impl).close();
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------------

Connection::~Connection() = default;
const PeerId& Connection::remote_id() const { return *impl_->remote_id; }
const std::string& Connection::alpn() const { return impl_->alpn; }
std::uint64_t Connection::identity() const { return impl_->ident; }
std::optional<asio::ip::address> Connection::source() const {
    if (impl_->relay_peer) return std::nullopt;
    return impl_->remote.address();
}
asio::io_context& Connection::io() const { return static_cast<asio::io_context&>(impl_->wake_timer.get_executor().context()); }

namespace {

util::Result<void> closed_error(const ConnImpl& c) {
    if (c.close && c.close->application) return util::fail("the connection was closed: {} {}", c.close->code, c.close->reason);
    return util::fail("the connection was lost");
}

}  // namespace

asio::awaitable<util::Result<void>> Connection::send(std::vector<std::uint8_t> bytes) {
    co_return co_await send(std::move(bytes), std::make_shared<std::int64_t>(-1));
}

asio::awaitable<util::Result<void>> Connection::send(std::vector<std::uint8_t> bytes, std::shared_ptr<std::int64_t> stream) {
    auto c = impl_;
    std::int64_t sid = -1;
    while (!c->ended) {
        const int rv = ngtcp2_conn_open_uni_stream(c->conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return util::fail("could not open a stream");
        co_await c->wait(ConnImpl::Topic::UniStreams);
    }
    if (c->ended) co_return closed_error(*c);
    c->out[sid] = OutStream{std::move(bytes)};
    *stream = sid;
    c->flush();
    co_return util::Result<void>{};
}

std::uint64_t Connection::unacked(std::int64_t stream) const {
    if (impl_->ended) return 0;
    const auto it = impl_->out.find(stream);
    if (it == impl_->out.end() || it->second.closed) return 0;
    return it->second.bytes().size() - std::min<std::uint64_t>(it->second.acked, it->second.bytes().size());
}

asio::awaitable<void> Connection::acked(std::int64_t stream, Clock::time_point until) {
    auto c = impl_;
    Timer stop(c->wake_timer.get_executor());
    stop.expires_at(until);
    std::weak_ptr<ConnImpl> weak = c;
    stop.async_wait([weak, stream](const asio::error_code&) {
        if (auto s = weak.lock()) s->wake_stream(stream);
    });
    while (unacked(stream) > 0 && Clock::now() < until) co_await c->wait(ConnImpl::Topic::Stream, stream);
}

asio::awaitable<util::Result<void>> Connection::send_and_wait(std::vector<std::uint8_t> bytes, std::chrono::milliseconds limit) {
    auto c = impl_;
    const std::size_t size = bytes.size();
    std::int64_t sid = -1;
    while (!c->ended) {
        const int rv = ngtcp2_conn_open_uni_stream(c->conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return util::fail("could not open a stream");
        co_await c->wait(ConnImpl::Topic::UniStreams);
    }
    if (c->ended) co_return closed_error(*c);
    c->out[sid] = OutStream{std::move(bytes)};
    c->flush();
    const auto deadline = Clock::now() + limit;
    Timer stop(c->wake_timer.get_executor());
    stop.expires_at(deadline);
    std::weak_ptr<ConnImpl> weak = c;
    stop.async_wait([weak, sid](const asio::error_code&) {
        if (auto s = weak.lock()) s->wake_stream(sid);
    });
    while (!c->ended && Clock::now() < deadline) {
        auto it = c->out.find(sid);
        if (it == c->out.end() || it->second.closed || it->second.acked >= size) break;
        co_await c->wait(ConnImpl::Topic::Stream, sid);
    }
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> Connection::send_whole(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                         std::chrono::milliseconds limit, std::chrono::milliseconds stall) {
    auto c = impl_;
    const std::size_t size = bytes->size();
    const auto began = Clock::now();
    const auto deadline = began + limit;
    auto moved = began;
    const auto due = [&] { return std::min(deadline, moved + stall); };
    std::uint64_t acked = 0;
    // Past `stall` of grace the peer keeps the pace of the whole within `limit`: one that takes a
    // trickle would hold its place in flight for all of `limit`, where one that takes nothing goes
    // after `stall`.
    const auto behind = [&] {
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began - stall).count();
        if (late <= 0 || limit.count() <= 0) return false;
        return acked < static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(late) / static_cast<std::uint64_t>(limit.count());
    };
    std::int64_t sid = -1;
    Timer stop(c->wake_timer.get_executor());
    std::weak_ptr<ConnImpl> weak = c;
    // Wakes the wait under way once the sender gives up: an opener's or the stream's.
    const auto arm = [&](bool opening) {
        stop.expires_at(due());
        stop.async_wait([weak, opening, sid](const asio::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) opening ? s->wake(ConnImpl::Topic::UniStreams) : s->wake_stream(sid);
        });
    };
    arm(true);
    while (!c->ended) {
        const int rv = ngtcp2_conn_open_uni_stream(c->conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return util::fail("could not open a stream");
        if (Clock::now() >= due()) co_return util::fail("the peer gave no stream for {} ms", stall.count());
        co_await c->wait(ConnImpl::Topic::UniStreams);
    }
    if (c->ended) co_return closed_error(*c);
    auto& placed = c->out[sid];
    placed = OutStream{};
    placed.shared = std::move(bytes);
    placed.watched = true;
    c->flush();
    arm(false);
    for (;;) {
        auto it = c->out.find(sid);
        if (it == c->out.end()) co_return closed_error(*c);  // the connection went with its streams
        OutStream& s = it->second;
        if (s.acked > acked) {
            acked = s.acked;
            moved = Clock::now();
            arm(false);
        }
        if (s.closed || c->ended || Clock::now() >= due() || behind()) {
            const bool whole = s.closed && s.acked >= size;
            const bool given_up = !s.closed && !c->ended;
            if (given_up) {
                // The transport may send the bytes it holds again until the peer has the reset,
                // so they go only then: until the stream closes they count as this send's.
                ngtcp2_conn_shutdown_stream_write(c->conn, sid, STREAM_REFUSED);
                c->flush();
                for (;;) {
                    const auto left = c->out.find(sid);
                    if (left == c->out.end() || left->second.closed || c->ended) break;
                    co_await c->wait(ConnImpl::Topic::Stream, sid);
                }
            }
            c->out.erase(sid);
            if (whole) co_return util::Result<void>{};
            if (c->ended && !given_up) co_return closed_error(*c);
            if (Clock::now() >= deadline) co_return util::fail("the peer had {} of {} bytes within {} ms", acked, size, limit.count());
            if (Clock::now() < due())
                co_return util::fail("the peer took {} of {} bytes in {} ms, too few to have all of it within {} ms", acked, size,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count(), limit.count());
            co_return util::fail("the peer took {} of {} bytes, then nothing for {} ms", acked, size, stall.count());
        }
        co_await c->wait(ConnImpl::Topic::Stream, sid);
    }
}

asio::awaitable<util::Result<std::vector<std::uint8_t>>> Connection::request(std::vector<std::uint8_t> bytes, std::size_t max,
                                                                               std::chrono::milliseconds limit) {
    auto c = impl_;
    std::int64_t sid = -1;
    while (!c->ended) {
        const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return util::fail("could not open a stream");
        co_await c->wait(ConnImpl::Topic::BidiStreams);
    }
    if (c->ended) co_return std::unexpected(closed_error(*c).error());
    c->requests.insert(sid);
    c->answers[sid];
    c->out[sid] = OutStream{std::move(bytes)};
    c->flush();
    const auto deadline = Clock::now() + limit;
    Timer stop(c->wake_timer.get_executor());
    stop.expires_at(deadline);
    std::weak_ptr<ConnImpl> weak = c;
    stop.async_wait([weak, sid](const asio::error_code&) {
        if (auto s = weak.lock()) s->wake_stream(sid);
    });
    for (;;) {
        auto it = c->answers.find(sid);
        if (it != c->answers.end() && it->second.size() > max) {
            c->requests.erase(sid);
            c->answers.erase(sid);
            ngtcp2_conn_shutdown_stream_read(c->conn, sid, STREAM_REFUSED);
            c->flush();
            co_return util::fail("the answer is longer than {} bytes", max);
        }
        if (!c->requests.count(sid)) {
            if (it == c->answers.end()) co_return util::fail("the stream was reset");
            auto answer = std::move(it->second);
            c->answers.erase(it);
            co_return answer;
        }
        if (c->ended) co_return std::unexpected(closed_error(*c).error());
        if (Clock::now() >= deadline) {
            c->requests.erase(sid);
            c->answers.erase(sid);
            co_return util::fail("the realm did not answer");
        }
        co_await c->wait(ConnImpl::Topic::Stream, sid);
    }
}

void Connection::answer(std::int64_t stream, std::vector<std::uint8_t> bytes) {
    if (impl_->ended) return;
    impl_->out[stream] = OutStream{std::move(bytes)};
    impl_->flush();
}

util::Result<void> Connection::send_datagram(std::span<const std::uint8_t> bytes) {
    if (impl_->ended) return closed_error(*impl_);
    if (bytes.size() + 64 > impl_->epp->options.limits.packet) return util::fail("a datagram of {} bytes is too large", bytes.size());
    // A datagram says what is new at the moment it is sent, and pads repeat everything not yet
    // acknowledged: while the congestion window holds them back, the oldest give way rather than
    // the queue growing and every later datagram waiting behind stale ones.
    auto& q = impl_->datagrams_out;
    while (!q.empty() && q.size() >= impl_->epp->options.limits.max_datagrams_out) q.pop_front();
    q.emplace_back(bytes.begin(), bytes.end());
    impl_->flush();
    return {};
}

asio::awaitable<std::optional<Incoming>> Connection::next() {
    auto c = impl_;
    for (;;) {
        if (!c->incoming.empty()) {
            Incoming i = std::move(c->incoming.front());
            c->incoming.pop_front();
            if (i.kind == Incoming::Kind::Datagram) --c->datagrams_waiting;
            co_return i;
        }
        if (c->ended) co_return std::nullopt;
        co_await c->wait(ConnImpl::Topic::Incoming);
    }
}

void Connection::set_loan(std::uint64_t bytes) { impl_->set_loan(bytes); }

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto keep = impl_;
    impl_->finish_local_close(code, reason, true);
}

asio::awaitable<util::Result<void>> Connection::confirm() {
    auto c = impl_;
    if (!c->server && !c->confirmed && !c->ended) {
        Timer limit(c->wake_timer.get_executor());
        limit.expires_at(c->dial_limit);
        std::weak_ptr<ConnImpl> weak = c;
        limit.async_wait([weak](const asio::error_code&) {
            if (auto s = weak.lock()) s->wake(ConnImpl::Topic::State);
        });
        while (!c->confirmed && !c->ended && Clock::now() < c->dial_limit) co_await c->wait(ConnImpl::Topic::State);
        if (!c->confirmed && !c->ended) c->finish_local_close(0, "", false);
    }
    if (c->ended) co_return util::fail("the handshake failed: {}", c->handshake_failure());
    co_return util::Result<void>{};
}

asio::awaitable<void> Connection::closed() {
    auto c = impl_;
    while (!c->ended) co_await c->wait(ConnImpl::Topic::State);
}

std::optional<CloseInfo> Connection::close_info() const { return impl_->close; }

Clock::time_point Connection::heard() const { return impl_->heard; }

PathKind Connection::path_kind() const {
    if (impl_->ended) return PathKind::None;
    if (!impl_->relay_peer) return PathKind::Direct;
    const auto& peers = impl_->epp->peers;
    const auto it = peers.find(*impl_->relay_peer);
    return it != peers.end() && it->second.direct ? PathKind::Direct : PathKind::Relay;
}

std::vector<PathReport> Connection::paths() const {
    std::vector<PathReport> out;
    if (impl_->ended) return out;
    std::chrono::nanoseconds quic{0};
    if (impl_->conn) {
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(impl_->conn, &st);
        quic = std::chrono::nanoseconds(st.smoothed_rtt);
    }
    if (!impl_->relay_peer) {
        out.push_back(PathReport{"ip:" + ip_text(impl_->remote), span_of(quic), false, true});
        return out;
    }
    const auto& peers = impl_->epp->peers;
    const auto it = peers.find(*impl_->relay_peer);
    if (it == peers.end()) return out;
    const PeerPath& p = it->second;
    // The relay that packets to this peer would take: its own while up, else home (as they are sent).
    const auto link = p.relay && p.relay->up() ? p.relay : impl_->epp->home;
    const bool direct = p.direct.has_value();
    if (link) out.push_back(PathReport{"relay:" + link->url().text(), span_of(direct ? p.relay_rtt : quic), true, !direct});
    if (direct) out.push_back(PathReport{"ip:" + ip_text(*p.direct), span_of(p.rtt.count() > 0 ? p.rtt : quic), false, true});
    return out;
}

ConnStats Connection::stats() const {
    ConnStats s;
    s.remote = impl_->remote;
    if (impl_->relay_peer && !impl_->ended) {
        const auto it = impl_->epp->peers.find(*impl_->relay_peer);
        if (it != impl_->epp->peers.end() && it->second.direct) s.remote = *it->second.direct;
    }
    s.sent = impl_->sent_pkts;
    s.bytes_sent = impl_->sent_bytes;
    s.holding = impl_->holding;
    s.lost = impl_->lost;
    if (impl_->conn) {
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(impl_->conn, &st);
        s.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    }
    // On a direct path the probes measure the round trip without QUIC's acknowledgement delays.
    if (impl_->relay_peer && !impl_->ended) {
        const auto it = impl_->epp->peers.find(*impl_->relay_peer);
        if (it != impl_->epp->peers.end() && it->second.direct && it->second.rtt.count() > 0) s.rtt = it->second.rtt;
    }
    return s;
}

}  // namespace net
