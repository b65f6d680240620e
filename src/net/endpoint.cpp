#include "net/endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t CID_LEN = 16;
// Application error sent when we stop reading a stream we will not take.
constexpr std::uint64_t STREAM_REFUSED = 0x10;
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void fill_random(std::uint8_t* p, std::size_t n) { randombytes_buf(p, n); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

std::uint64_t next_identity() {
    static std::uint64_t n = 0;
    return ++n;
}

struct Cred {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Cred() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

util::Result<std::shared_ptr<Cred>> make_credentials(const Identity& identity) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    auto out = std::make_shared<Cred>();
    auto fail = [&](const char* what, int rv) -> util::Result<std::shared_ptr<Cred>> {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (key) gnutls_x509_privkey_deinit(key);
        return util::fail("{}: {}", what, gnutls_strerror(rv));
    };
    const gnutls_datum_t x{const_cast<std::uint8_t*>(identity.id.bytes().data()), 32};
    const gnutls_datum_t k{const_cast<std::uint8_t*>(identity.seed.data()), 32};
    int rv;
    if ((rv = gnutls_x509_privkey_init(&key)) < 0) return fail("key", rv);
    if ((rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) return fail("key", rv);
    if ((rv = gnutls_x509_crt_init(&crt)) < 0) return fail("certificate", rv);
    const std::uint8_t serial[] = {1};
    const auto now = std::time(nullptr);
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 3650l * 24 * 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "brumak", 6);
    gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "brumak", 6);
    if ((rv = gnutls_x509_crt_set_key(crt, key)) < 0) return fail("certificate", rv);
    if ((rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0)) < 0) return fail("certificate", rv);
    if ((rv = gnutls_certificate_allocate_credentials(&out->cred)) < 0) return fail("credentials", rv);
    if ((rv = gnutls_certificate_set_x509_key(out->cred, &crt, 1, key)) < 0) return fail("credentials", rv);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

struct OutStream {
    std::vector<std::uint8_t> data;
    std::size_t sent = 0;
    bool fin_sent = false;
    std::uint64_t acked = 0;
    bool closed = false;
};

struct InStream {
    std::vector<std::uint8_t> data;
    Clock::time_point last = Clock::now();
    bool refused = false;
    bool delivered = false;  // its credit comes back when the reader takes it
};

}  // namespace

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
    asio::io_context& io;
    asio::ip::udp::socket socket;
    Options options;
    Identity identity;
    std::shared_ptr<Cred> cred;
    std::map<std::vector<std::uint8_t>, std::shared_ptr<ConnImpl>> by_cid;
    std::deque<std::shared_ptr<ConnImpl>> accepted;
    asio::steady_timer accept_wake;
    std::size_t handshakes = 0;
    bool closed = false;

    Impl(asio::io_context& io_, Options o, Identity id)
        : io(io_), socket(io_), options(std::move(o)), identity(std::move(id)), accept_wake(io_) {}

    asio::awaitable<void> receive_loop();
    void on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
    void send_to(const asio::ip::udp::endpoint& to, const std::uint8_t* p, std::size_t n) {
        asio::error_code ec;
        socket.send_to(asio::buffer(p, n), to, 0, ec);  // UDP: a full buffer is a lost packet
        bytes_sent += n;
    }
    std::uint64_t bytes_sent = 0;
    void forget(const ConnImpl* conn);
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
    std::weak_ptr<Endpoint::Impl> ep;
    Endpoint::Impl* epp = nullptr;
    bool server = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::uint64_t ident = next_identity();
    asio::ip::udp::endpoint remote;
    sockaddr_storage local_sa{}, remote_sa{};
    ngtcp2_path path{};
    std::optional<PeerId> expected;  // the dialed id
    std::optional<PeerId> remote_id;
    std::string alpn;
    std::vector<gnutls_datum_t> alpn_datums;
    std::vector<std::string> alpn_texts;
    bool handshake_done = false;
    bool ended = false;
    std::optional<CloseInfo> close;
    std::map<std::int64_t, OutStream> out;
    std::map<std::int64_t, InStream> in;
    std::map<std::int64_t, std::vector<std::uint8_t>> answers;  // finished answers to our requests
    std::set<std::int64_t> requests;  // our bidirectional streams awaiting an answer
    std::deque<Incoming> incoming;
    std::size_t datagrams_waiting = 0;
    std::deque<std::vector<std::uint8_t>> datagrams_out;
    asio::steady_timer wake;
    asio::steady_timer expiry;
    std::uint64_t lost = 0;
    std::uint64_t sent_pkts = 0;
    std::uint64_t sent_bytes = 0;
    bool counted_handshake = false;

    explicit ConnImpl(asio::io_context& io) : wake(io), expiry(io) {}
    ~ConnImpl() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
    }

    // Every waiting coroutine has its own timer, so one waiter never cancels another's wait.
    std::vector<asio::steady_timer*> waiters;
    void notify() {
        for (auto* t : waiters) t->cancel();
    }
    asio::awaitable<void> wait() {
        asio::steady_timer t(wake.get_executor(), Clock::time_point::max());
        waiters.push_back(&t);
        // Also when the frame is destroyed mid-wait (its io_context going away), not only on return.
        struct Unlist {
            std::weak_ptr<ConnImpl> conn;
            asio::steady_timer* timer;
            ~Unlist() {
                if (auto c = conn.lock()) std::erase(c->waiters, timer);
            }
        } unlist{weak_from_this(), &t};
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    util::Result<void> init_tls(const std::vector<std::string>& alpns);
    util::Result<void> init_client(const asio::ip::udp::endpoint& to);
    util::Result<void> init_server(const ngtcp2_pkt_hd& hd);
    void on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
    void flush();
    void arm_timer();
    void end(CloseInfo info);
    void finish_local_close(std::uint64_t code, std::string_view reason, bool application);
    void register_cid(const ngtcp2_cid& cid);
};

namespace {

void sockaddr_of(const asio::ip::udp::endpoint& e, sockaddr_storage& sa) {
    std::memset(&sa, 0, sizeof sa);
    std::memcpy(&sa, e.data(), e.size());
}

ConnImpl* of(void* user) { return static_cast<ConnImpl*>(user); }

int on_recv_stream_data(ngtcp2_conn* c, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
    ConnImpl* self = of(user);
    const auto& lim = self->epp->options.limits;
    ngtcp2_conn_extend_max_offset(c, len);
    if (self->requests.count(sid)) {  // an answer to our request
        auto& buf = self->answers[sid];
        if (buf.size() + len <= lim.max_stream) buf.insert(buf.end(), data, data + len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->requests.erase(sid), self->notify();
        ngtcp2_conn_extend_max_stream_offset(c, sid, len);
        return 0;
    }
    auto& s = self->in[sid];
    if (!s.refused) {
        if (s.data.size() + len > lim.max_stream) {
            s.refused = true;
            s.data = {};
            ngtcp2_conn_shutdown_stream_read(c, sid, STREAM_REFUSED);
        } else {
            s.data.insert(s.data.end(), data, data + len);
            s.last = Clock::now();
            ngtcp2_conn_extend_max_stream_offset(c, sid, len);
        }
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !s.refused) {
        const bool bidi = (sid & 0x2) == 0;
        self->incoming.push_back(Incoming{bidi ? Incoming::Kind::Request : Incoming::Kind::Stream, sid, std::move(s.data)});
        s.refused = true;  // taken; anything later on it is ignored
        s.delivered = true;
        self->notify();
    }
    return 0;
}

int on_stream_close(ngtcp2_conn* c, std::uint32_t, std::int64_t sid, std::uint64_t, void* user, void*) {
    ConnImpl* self = of(user);
    // A peer's stream that never reached the reader (refused, stalled, reset) gives its place back
    // now; one that did gives it back when the reader takes it, so a reader that stops reading holds
    // the peer to the streams it has.
    if (!ngtcp2_conn_is_local_stream(c, sid)) {
        const auto it = self->in.find(sid);
        if (it == self->in.end() || !it->second.delivered) {
            if (sid & 0x2) ngtcp2_conn_extend_max_streams_uni(c, 1);
            else ngtcp2_conn_extend_max_streams_bidi(c, 1);
        }
    }
    self->in.erase(sid);
    if (auto it = self->out.find(sid); it != self->out.end()) it->second.closed = true;
    if (self->requests.erase(sid)) self->answers.erase(sid);
    self->notify();
    return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    ConnImpl* self = of(user);
    if (auto it = self->out.find(sid); it != self->out.end()) {
        it->second.acked = std::max(it->second.acked, offset + len);
        self->notify();
    }
    return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    ConnImpl* self = of(user);
    if (self->datagrams_waiting >= self->epp->options.limits.max_datagrams) {
        // The oldest waiting datagram gives way.
        auto it = std::find_if(self->incoming.begin(), self->incoming.end(),
                               [](const Incoming& i) { return i.kind == Incoming::Kind::Datagram; });
        if (it != self->incoming.end()) self->incoming.erase(it), --self->datagrams_waiting;
    }
    self->incoming.push_back(Incoming{Incoming::Kind::Datagram, -1, std::vector<std::uint8_t>(data, data + len)});
    ++self->datagrams_waiting;
    self->notify();
    return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user) {
    ConnImpl* self = of(user);
    self->handshake_done = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(self->tls, &proto) == 0) {
        self->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    self->notify();
    return 0;
}

int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    of(user)->notify();
    return 0;
}

int on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
    of(user)->notify();
    return 0;
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    fill_random(cid->data, cidlen);
    cid->datalen = cidlen;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    of(user)->register_cid(*cid);
    return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t, void* user, void*) {
    of(user)->in.erase(sid);
    return 0;
}

// The packets ngtcp2's qlog reports as lost.
void on_qlog(void* user, std::uint32_t, const void* data, std::size_t len) {
    std::string_view text(static_cast<const char*>(data), len);
    if (text.find("\"packet_lost\"") != std::string_view::npos) ++of(user)->lost;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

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

void ConnImpl::register_cid(const ngtcp2_cid& cid) {
    if (auto e = ep.lock()) e->by_cid[std::vector<std::uint8_t>(cid.data, cid.data + cid.datalen)] = shared_from_this();
}

util::Result<void> ConnImpl::init_tls(const std::vector<std::string>& alpns) {
    int rv = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) return util::fail("tls: {}", gnutls_strerror(rv));
    if (gnutls_priority_set_direct(tls, PRIORITY, nullptr) < 0) return util::fail("tls: the priority string");
    if (server ? ngtcp2_crypto_gnutls_configure_server_session(tls) : ngtcp2_crypto_gnutls_configure_client_session(tls)) {
        return util::fail("tls: QUIC setup");
    }
    ref.get_conn = get_conn;
    ref.user_data = this;
    gnutls_session_set_ptr(tls, &ref);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, epp->cred->cred);
    if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    alpn_texts = alpns;
    for (auto& a : alpn_texts) alpn_datums.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    if (alpn_datums.empty()) return util::fail("no protocol identifiers");
    gnutls_alpn_set_protocols(tls, alpn_datums.data(), static_cast<unsigned>(alpn_datums.size()), GNUTLS_ALPN_MANDATORY);
    if (!server) gnutls_server_name_set(tls, GNUTLS_NAME_DNS, "brumak", 6);
    return {};
}

namespace {

void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
    std::memset(&cb, 0, sizeof cb);
    if (server) cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else cb.client_initial = ngtcp2_crypto_client_initial_cb, cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = on_new_cid;
    cb.recv_stream_data = on_recv_stream_data;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.acked_stream_data_offset = on_acked;
    cb.recv_datagram = on_recv_datagram;
    cb.handshake_completed = on_handshake_completed;
    cb.extend_max_local_streams_uni = on_extend_streams;
    cb.extend_max_local_streams_bidi = on_extend_streams;
    cb.extend_max_stream_data = on_extend_stream_data;
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Endpoint::Options& o) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.max_tx_udp_payload_size = o.limits.packet;
    s.no_tx_udp_payload_size_shaping = 1;
    s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(o.timing.handshake).count());
    s.qlog.write = on_qlog;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_uni = o.limits.max_open_streams;
    p.initial_max_streams_bidi = o.limits.max_open_streams;
    p.initial_max_stream_data_uni = o.limits.window;
    p.initial_max_stream_data_bidi_local = o.limits.window;
    p.initial_max_stream_data_bidi_remote = o.limits.window;
    p.initial_max_data = o.limits.window;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(o.timing.idle).count());
    p.max_datagram_frame_size = o.limits.packet;
    p.disable_active_migration = 1;
}

}  // namespace

util::Result<void> ConnImpl::init_client(const asio::ip::udp::endpoint& to) {
    remote = to;
    sockaddr_of(epp->socket.local_endpoint(), local_sa);
    sockaddr_of(to, remote_sa);
    path.local = {reinterpret_cast<sockaddr*>(&local_sa), static_cast<ngtcp2_socklen>(epp->socket.local_endpoint().size())};
    path.remote = {reinterpret_cast<sockaddr*>(&remote_sa), static_cast<ngtcp2_socklen>(to.size())};
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = CID_LEN;
    fill_random(dcid.data, CID_LEN);
    fill_random(scid.data, CID_LEN);
    ngtcp2_callbacks cb;
    fill_callbacks(cb, false);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p, epp->options);
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this) != 0) {
        return util::fail("could not make a QUIC connection");
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    register_cid(scid);
    return {};
}

util::Result<void> ConnImpl::init_server(const ngtcp2_pkt_hd& hd) {
    sockaddr_of(epp->socket.local_endpoint(), local_sa);
    sockaddr_of(remote, remote_sa);
    path.local = {reinterpret_cast<sockaddr*>(&local_sa), static_cast<ngtcp2_socklen>(epp->socket.local_endpoint().size())};
    path.remote = {reinterpret_cast<sockaddr*>(&remote_sa), static_cast<ngtcp2_socklen>(remote.size())};
    ngtcp2_cid scid;
    scid.datalen = CID_LEN;
    fill_random(scid.data, CID_LEN);
    ngtcp2_callbacks cb;
    fill_callbacks(cb, true);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p, epp->options);
    p.original_dcid = hd.dcid;
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this) != 0) {
        return util::fail("could not take a QUIC connection");
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    register_cid(scid);
    register_cid(hd.dcid);
    return {};
}

void ConnImpl::end(CloseInfo info) {
    if (ended) return;
    ended = true;
    close = std::move(info);
    expiry.cancel();
    if (counted_handshake && epp) --epp->handshakes, counted_handshake = false;
    notify();
    if (auto e = ep.lock()) e->forget(this);
}

void ConnImpl::finish_local_close(std::uint64_t code, std::string_view reason, bool application) {
    if (ended || !conn) return;
    if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (application) {
            ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                                reason.size());
        }
        std::uint8_t buf[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi;
        auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, epp->options.limits.packet, &ccerr, now_ts());
        if (n > 0) epp->send_to(remote, buf, static_cast<std::size_t>(n));
    }
    end(CloseInfo{application, false, code, std::string(reason)});
}

void ConnImpl::on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
    if (ended) return;
    if (from != remote) return;  // one fixed path: migration is off
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now_ts());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn, &ccerr);
            const bool app = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
            end(CloseInfo{app, true, ccerr.error_code, std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)});
        } else {
            finish_local_close(0, "", false);
        }
        return;
    }
    if (handshake_done && counted_handshake) {
        --epp->handshakes;
        counted_handshake = false;
        if (server) {
            epp->accepted.push_back(shared_from_this());
            epp->accept_wake.cancel();
        }
    }
    flush();
}

void ConnImpl::flush() {
    if (ended) return;
    std::uint8_t buf[1500];
    const std::size_t cap = epp->options.limits.packet;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_tstamp ts = now_ts();
    auto emit = [&](ngtcp2_ssize n) {
        epp->send_to(remote, buf, static_cast<std::size_t>(n));
        ++sent_pkts;
        sent_bytes += static_cast<std::uint64_t>(n);
    };
    auto fatal = [&](ngtcp2_ssize) { finish_local_close(0, "", false); };
    // Stream data first, one stream after another; a stream without credit waits.
    for (auto& [sid, s] : out) {
        while (!s.fin_sent) {
            ngtcp2_vec v{s.data.data() + s.sent, s.data.size() - s.sent};
            ngtcp2_ssize ndata = -1;
            auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, cap, &ndata, NGTCP2_WRITE_STREAM_FLAG_FIN, sid, &v, 1, ts);
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) break;
            if (n < 0) return fatal(n);
            if (ndata >= 0) {
                s.sent += static_cast<std::size_t>(ndata);
                if (s.sent == s.data.size()) s.fin_sent = true;
            }
            if (n == 0) goto done_streams;  // congestion window full
            emit(n);
        }
    }
done_streams:
    while (!datagrams_out.empty()) {
        auto& d = datagrams_out.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        // An empty vector trips an assertion in ngtcp2; an empty datagram is sent without one.
        auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, cap, &accepted, 0, 0, d.empty() ? nullptr : &v,
                                             d.empty() ? 0 : 1, ts);
        if (n < 0) {
            datagrams_out.pop_front();  // too large or not allowed: a datagram is best effort
            if (n != NGTCP2_ERR_INVALID_ARGUMENT && n != NGTCP2_ERR_INVALID_STATE) return fatal(n);
            continue;
        }
        if (accepted) datagrams_out.pop_front();
        if (n == 0) break;
        emit(n);
    }
    for (;;) {  // acknowledgements, handshake and control frames
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, cap, nullptr, 0, -1, nullptr, 0, ts);
        if (n < 0) return fatal(n);
        if (n == 0) break;
        emit(n);
    }
    // Finished streams whose data the peer has all acknowledged need not stay.
    std::erase_if(out, [](const auto& kv) { return kv.second.closed; });
    arm_timer();
}

void ConnImpl::arm_timer() {
    if (ended) return;
    const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn), now = now_ts();
    const auto wait = std::chrono::nanoseconds(at > now ? at - now : 0);
    expiry.expires_after(std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(1)));
    std::weak_ptr<ConnImpl> weak = shared_from_this();
    expiry.async_wait([weak](const asio::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended) return;
        const int rv = ngtcp2_conn_handle_expiry(self->conn, now_ts());
        if (rv == NGTCP2_ERR_IDLE_CLOSE) return self->end(CloseInfo{false, false, 0, "timed out"});
        if (rv != 0) return self->finish_local_close(0, "", false);
        // Abandon incoming streams that have stalled.
        const auto stall = self->epp->options.timing.stream_stall;
        for (auto& [sid, s] : self->in) {
            if (!s.refused && Clock::now() - s.last > stall) {
                s.refused = true;
                s.data = {};
                ngtcp2_conn_shutdown_stream_read(self->conn, sid, STREAM_REFUSED);
            }
        }
        self->flush();
    });
}

void Endpoint::Impl::forget(const ConnImpl* conn) {
    std::erase_if(by_cid, [&](const auto& kv) { return kv.second.get() == conn; });
}

void Endpoint::Impl::on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), CID_LEN) != 0) return;
    std::vector<std::uint8_t> dcid(vc.dcid, vc.dcid + vc.dcidlen);
    if (auto it = by_cid.find(dcid); it != by_cid.end()) {
        auto conn = it->second;  // keep it alive through the call
        conn->on_packet(from, data);
        return;
    }
    if (options.alpns.empty() || closed || handshakes >= options.limits.max_handshakes) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    auto c = std::make_shared<ConnImpl>(io);
    c->ep = weak_from_this();
    c->epp = this;
    c->server = true;
    c->remote = from;
    if (!c->init_tls(options.alpns) || !c->init_server(hd)) return;
    c->counted_handshake = true;
    ++handshakes;
    c->on_packet(from, data);
}

asio::awaitable<void> Endpoint::Impl::receive_loop() {
    auto keep = shared_from_this();
    std::vector<std::uint8_t> buf(65'536);
    while (!closed) {
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || closed) break;
            continue;  // e.g. an ICMP unreachable reported on the socket
        }
        on_packet(from, std::span(buf.data(), n));
    }
}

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
    impl->cred = TRY(make_credentials(identity));
    gnutls_certificate_set_verify_function(impl->cred->cred, verify_peer);
    asio::error_code ec;
    const asio::ip::udp::endpoint at(impl->options.address, impl->options.port);
    impl->socket.open(at.protocol(), ec);
    if (!ec) impl->socket.bind(at, ec);
    if (ec) return util::fail("could not bind {}: {}", at.address().to_string() + ":" + std::to_string(at.port()), ec.message());
    impl->socket.non_blocking(true, ec);
    asio::co_spawn(io, impl->receive_loop(), asio::detached);
    return std::shared_ptr<Endpoint>(new Endpoint(impl));
}

Endpoint::~Endpoint() { close(); }

const PeerId& Endpoint::id() const { return impl_->identity.id; }

asio::ip::udp::endpoint Endpoint::local() const {
    asio::error_code ec;
    return impl_->socket.local_endpoint(ec);
}

asio::awaitable<util::Result<std::shared_ptr<Connection>>> Endpoint::connect(asio::ip::udp::endpoint to, PeerId id, std::string alpn) {
    auto impl = impl_;
    if (impl->closed) co_return util::fail("the endpoint is closed");
    auto c = std::make_shared<ConnImpl>(impl->io);
    c->ep = impl;
    c->epp = impl.get();
    c->expected = id;
    if (auto r = c->init_tls({alpn}); !r) co_return std::unexpected(r.error());
    if (auto r = c->init_client(to); !r) co_return std::unexpected(r.error());
    c->flush();
    while (!c->handshake_done && !c->ended) co_await c->wait();
    if (c->ended) {
        const auto alert = ngtcp2_conn_get_tls_alert(c->conn);
        if (alert) co_return util::fail("the handshake failed (TLS alert {})", alert);
        co_return util::fail("the handshake failed: {}", c->close && !c->close->reason.empty() ? c->close->reason : "no answer");
    }
    co_return std::make_shared<Connection>(c);
}

asio::awaitable<util::Result<std::shared_ptr<Connection>>> Endpoint::connect(PeerId id, std::string alpn) {
    auto impl = impl_;
    if (!impl->options.lookup) co_return util::fail("no relay knows where {} is", ShortKey::of(id).text());
    auto to = co_await impl->options.lookup(id);
    if (!to) co_return std::unexpected(to.error());
    co_return co_await connect(*to, id, std::move(alpn));
}

const Endpoint::Options& Endpoint::options() const { return impl_->options; }
std::uint64_t Endpoint::bytes_sent() const { return impl_->bytes_sent; }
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
    asio::error_code ec;
    impl_->socket.close(ec);
}

// ---------------------------------------------------------------------------------------------

Connection::~Connection() = default;
const PeerId& Connection::remote_id() const { return *impl_->remote_id; }
const std::string& Connection::alpn() const { return impl_->alpn; }
std::uint64_t Connection::identity() const { return impl_->ident; }
asio::io_context& Connection::io() const { return static_cast<asio::io_context&>(impl_->wake.get_executor().context()); }

namespace {

util::Result<void> closed_error(const ConnImpl& c) {
    if (c.close && c.close->application) return util::fail("the connection was closed: {} {}", c.close->code, c.close->reason);
    return util::fail("the connection was lost");
}

}  // namespace

asio::awaitable<util::Result<void>> Connection::send(std::vector<std::uint8_t> bytes) {
    auto c = impl_;
    std::int64_t sid = -1;
    while (!c->ended) {
        const int rv = ngtcp2_conn_open_uni_stream(c->conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return util::fail("could not open a stream");
        co_await c->wait();
    }
    if (c->ended) co_return closed_error(*c);
    c->out[sid] = OutStream{std::move(bytes)};
    c->flush();
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> Connection::send_and_wait(std::vector<std::uint8_t> bytes, std::chrono::milliseconds limit) {
    auto c = impl_;
    const std::size_t size = bytes.size();
    std::int64_t sid = -1;
    while (!c->ended) {
        const int rv = ngtcp2_conn_open_uni_stream(c->conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return util::fail("could not open a stream");
        co_await c->wait();
    }
    if (c->ended) co_return closed_error(*c);
    c->out[sid] = OutStream{std::move(bytes)};
    c->flush();
    const auto deadline = Clock::now() + limit;
    asio::steady_timer stop(c->wake.get_executor());
    stop.expires_at(deadline);
    std::weak_ptr<ConnImpl> weak = c;
    stop.async_wait([weak](const asio::error_code&) {
        if (auto s = weak.lock()) s->notify();
    });
    while (!c->ended && Clock::now() < deadline) {
        auto it = c->out.find(sid);
        if (it == c->out.end() || it->second.closed || it->second.acked >= size) break;
        co_await c->wait();
    }
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<std::vector<std::uint8_t>>> Connection::request(std::vector<std::uint8_t> bytes, std::size_t max,
                                                                               std::chrono::milliseconds limit) {
    auto c = impl_;
    std::int64_t sid = -1;
    while (!c->ended) {
        const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return util::fail("could not open a stream");
        co_await c->wait();
    }
    if (c->ended) co_return std::unexpected(closed_error(*c).error());
    c->requests.insert(sid);
    c->answers[sid];
    c->out[sid] = OutStream{std::move(bytes)};
    c->flush();
    const auto deadline = Clock::now() + limit;
    asio::steady_timer stop(c->wake.get_executor());
    stop.expires_at(deadline);
    std::weak_ptr<ConnImpl> weak = c;
    stop.async_wait([weak](const asio::error_code&) {
        if (auto s = weak.lock()) s->notify();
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
        co_await c->wait();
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
    impl_->datagrams_out.emplace_back(bytes.begin(), bytes.end());
    impl_->flush();
    return {};
}

asio::awaitable<std::optional<Incoming>> Connection::next() {
    auto c = impl_;
    for (;;) {
        if (!c->incoming.empty()) {
            Incoming i = std::move(c->incoming.front());
            c->incoming.pop_front();
            if (i.kind == Incoming::Kind::Datagram) {
                --c->datagrams_waiting;
            } else if (c->conn && !c->ended) {
                if (i.kind == Incoming::Kind::Stream) ngtcp2_conn_extend_max_streams_uni(c->conn, 1);
                else ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
                c->flush();
            }
            co_return i;
        }
        if (c->ended) co_return std::nullopt;
        co_await c->wait();
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto keep = impl_;
    impl_->finish_local_close(code, reason, true);
}

asio::awaitable<void> Connection::closed() {
    auto c = impl_;
    while (!c->ended) co_await c->wait();
}

std::optional<CloseInfo> Connection::close_info() const { return impl_->close; }

PathKind Connection::path_kind() const { return impl_->ended ? PathKind::None : PathKind::Direct; }

ConnStats Connection::stats() const {
    ConnStats s;
    s.remote = impl_->remote;
    s.sent = impl_->sent_pkts;
    s.bytes_sent = impl_->sent_bytes;
    s.lost = impl_->lost;
    if (impl_->conn) {
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(impl_->conn, &st);
        s.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    }
    return s;
}

}  // namespace net
