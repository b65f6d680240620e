#include "net/endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "net/dotless.hpp"
#include "util/bytes.hpp"
#include "net/relay_link.hpp"
#include "net/relay_messages.hpp"

namespace net {

namespace {

using Clock = net::Clock;
constexpr std::size_t CID_LEN = 16;
// Application error sent when we stop reading a stream we will not take.
constexpr std::uint64_t STREAM_REFUSED = 0x10;
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// "a.b.c.d:port" or "[v6]:port".
std::string ip_text(const asio::ip::udp::endpoint& e) {
    return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                               : fmt::format("{}:{}", e.address().to_string(), e.port());
}

Span span_of(std::chrono::nanoseconds d) {
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    return Span{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void fill_random(std::uint8_t* p, std::size_t n) { randombytes_buf(p, n); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

std::uint64_t next_identity() {
    static std::atomic<std::uint64_t> n = 0;  // simulated networks run on several threads at once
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
    bool delivered = false;  // its credit comes back when the message is taken
};

}  // namespace

struct ConnImpl;

// Rides with a delivered stream: when its taker drops it, the stream's bytes and its place come
// back to the peer.
struct Credit {
    std::weak_ptr<ConnImpl> conn;
    std::uint64_t bytes = 0;
    bool bidi = false;
    bool remote = false;  // a stream the peer opened, whose place it gets back
    Credit(std::weak_ptr<ConnImpl> c, std::uint64_t n, bool b, bool r) : conn(std::move(c)), bytes(n), bidi(b), remote(r) {}
    Credit(const Credit&) = delete;
    Credit& operator=(const Credit&) = delete;
    ~Credit();
};

// How packets reach one peer: through a relay, or straight to a direct address while that
// address answers the probes. Shared by every connection with that peer.
struct PeerPath {
    std::array<std::uint8_t, crypto_box_BEFORENMBYTES> key{};
    bool keyed = false;
    std::vector<asio::ip::udp::endpoint> candidates;
    std::optional<asio::ip::udp::endpoint> direct;
    std::shared_ptr<RelayLink> relay;
    int conns = 0;
    int missed = 0;
    bool waiting = false;
    bool candidates_sent = false;
    std::chrono::nanoseconds rtt{0};
    std::chrono::nanoseconds relay_rtt{0};  // the round trip over the relay when the direct path took over
};

// At most this many direct addresses are probed for one peer (its record's and those its probes
// came from).
constexpr std::size_t MAX_CANDIDATES = 20;

// Connection ids in byte order, as the vectors' own < orders them; through lexicographical_compare,
// which g++ 12 at -O3 does not take for a memcmp of unbounded length as it does the three-way <=>.
struct CidLess {
    bool operator()(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
    asio::io_context& io;
    // None on a packet port: a socket object alone starts asio's reactor, which every poll of a
    // simulation would then ask the kernel about.
    std::optional<asio::ip::udp::socket> socket;
    Options options;
    Identity identity;
    std::shared_ptr<Cred> cred;
    std::map<std::vector<std::uint8_t>, std::shared_ptr<ConnImpl>, CidLess> by_cid;
    // Connections this end closed, for their closing period: a close packet is sent once and may
    // be lost, so a packet that still comes for one of their ids is answered with it again (a few
    // times at most), and the peer learns why instead of waiting out its idle limit.
    struct Closing {
        std::vector<std::uint8_t> packet;
        asio::ip::udp::endpoint remote;
        Clock::time_point until;
        int answers = 0;
    };
    std::map<std::vector<std::uint8_t>, Closing, CidLess> closing;
    static constexpr std::size_t MAX_CLOSING = 256;
    static constexpr int CLOSING_ANSWERS = 8;
    static constexpr std::chrono::seconds CLOSING_PERIOD{3};
    void remember_close(const ConnImpl* conn, std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& remote) {
        const auto now = Clock::now();
        std::erase_if(closing, [&](const auto& kv) { return kv.second.until <= now; });
        for (const auto& [cid, c] : by_cid) {
            if (c.get() != conn || closing.size() >= MAX_CLOSING) continue;
            closing[cid] = Closing{std::vector<std::uint8_t>(packet.begin(), packet.end()), remote, now + CLOSING_PERIOD, 0};
        }
    }
    std::deque<std::shared_ptr<ConnImpl>> accepted;
    Timer accept_wake;
    std::size_t handshakes = 0;
    bool closed = false;

    // Relays, the published record, direct paths.
    std::vector<std::shared_ptr<RelayLink>> links;  // one per relay of the options, in their order
    std::vector<std::chrono::milliseconds> retry;   // the next pause before reaching each again
    std::shared_ptr<RelayLink> home;
    bool going_online = false;
    bool is_online = false;
    Timer online_wake;  // cancelled once, when online
    std::vector<asio::ip::udp::endpoint> published;
    std::array<std::optional<asio::ip::udp::endpoint>, 2> seen;
    std::array<std::uint64_t, 2> discovery_nonce{};
    Timer* discovery_waiter = nullptr;
    relay::AddressRecord record;
    bool has_record = false;
    std::map<PeerId, PeerPath> peers;
    std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> box_secret{};
    Timer probe_timer;
    bool batching = false;                        // reading a batch of packets
    std::vector<std::shared_ptr<ConnImpl>> dirty;  // connections to flush after it

    Impl(asio::io_context& io_, Options o, Identity id)
        : io(io_), options(std::move(o)), identity(std::move(id)), accept_wake(io_), online_wake(io_), probe_timer(io_) {
        online_wake.expires_at(Clock::time_point::max());
    }

    asio::awaitable<void> receive_loop();
    void on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
    void accept_new(const asio::ip::udp::endpoint& from, std::optional<PeerId> relayed, const std::shared_ptr<RelayLink>& link,
                    std::span<const std::uint8_t> data);
    void start_relays();
    void start_link(std::size_t index);
    void republish();
    void on_link_state(const std::shared_ptr<RelayLink>& link);
    asio::awaitable<void> go_online();
    void finish_online();
    void on_relay_frame(const std::shared_ptr<RelayLink>& link, const PeerId& from, std::span<const std::uint8_t> data);
    void on_control(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
    PeerPath& attach(const PeerId& peer, std::shared_ptr<RelayLink> link);
    void detach(const PeerId& peer);
    bool key_for(const PeerId& peer, PeerPath& path);
    std::optional<std::pair<std::array<std::uint8_t, 24>, std::vector<std::uint8_t>>> seal(PeerPath& path,
                                                                                            std::span<const std::uint8_t> plain);
    std::optional<std::vector<std::uint8_t>> open(PeerPath& path, const std::array<std::uint8_t, 24>& nonce,
                                                  std::span<const std::uint8_t> sealed);
    void send_candidates(const PeerId& peer);
    asio::awaitable<void> probe_loop();
    void send_probe(const PeerId& peer, PeerPath& path, const asio::ip::udp::endpoint& to, bool answer,
                    std::span<const std::uint8_t> body);
    asio::ip::udp::endpoint virtual_remote() const;
    std::shared_ptr<RelayLink> link_for(const std::string& url) const;
    void send_to(const asio::ip::udp::endpoint& to, const std::uint8_t* p, std::size_t n) {
        if (options.packets) {
            options.packets->send(to, std::span(p, n));
        } else {
            asio::error_code ec;
            socket->send_to(asio::buffer(p, n), to, 0, ec);  // UDP: a full buffer is a lost packet
        }
        bytes_sent += n;
    }
    asio::ip::udp::endpoint local_address() const {
        if (options.packets) return options.packets->local();
        asio::error_code ec;
        return socket->local_endpoint(ec);
    }
    // One batch of what arrived: each connection flushes once for all of it.
    void take_batch(const std::function<void()>& read);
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
    // The peer whose shared path (relay or direct) this connection's packets take; unset for a
    // connection bound to one socket address.
    std::optional<PeerId> relay_peer;
    bool attached = false;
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
    std::uint64_t holding = 0;  // bytes of the peer's streams here, arrived and not yet taken
    std::uint64_t loan = 0;     // the window's widening for a transfer the taker expects
    std::uint64_t owed = 0;     // credit kept back until a narrowed loan is repaid
    int unguarded_datagram_packets = 0;  // datagram packets sent since the last probe guard
    Timer wake;
    Timer expiry;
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
    std::vector<Timer*> waiters;
    void notify() {
        for (auto* t : waiters) t->cancel();
    }
    asio::awaitable<void> wait() {
        Timer t(wake.get_executor(), Clock::time_point::max());
        waiters.push_back(&t);
        // Also when the frame is destroyed mid-wait (its io_context going away), not only on return.
        struct Unlist {
            std::weak_ptr<ConnImpl> conn;
            Timer* timer;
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
    void send_packet(const std::uint8_t* p, std::size_t n);
    void register_cid(const ngtcp2_cid& cid);
    bool needs_guard(bool sending) const;
    void guard();
    // Credit for `bytes` no longer held here goes back to the peer, less what a loan is owed.
    void give_back(std::uint64_t bytes) {
        holding -= std::min(holding, bytes);
        const std::uint64_t kept = std::min(owed, bytes);
        owed -= kept;
        if (bytes > kept) ngtcp2_conn_extend_max_offset(conn, bytes - kept);
    }
    // A stream's bytes that nobody will take.
    void discard(InStream& s) {
        if (!s.delivered) give_back(s.data.size());
        s.data = {};
        s.refused = true;
    }
    void set_loan(std::uint64_t bytes);
};

Credit::~Credit() {
    auto c = conn.lock();
    if (!c || c->ended || !c->conn) return;
    c->give_back(bytes);
    if (remote) {
        if (bidi) ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
        else ngtcp2_conn_extend_max_streams_uni(c->conn, 1);
    }
    c->flush();
}

// Raising the loan gives the peer its credit at once; lowering it keeps back as much credit as
// the messages taken from then on would give, until the peer holds no more here than the window.
void ConnImpl::set_loan(std::uint64_t bytes) {
    if (ended || !conn) return;
    if (bytes > loan) {
        std::uint64_t more = bytes - loan;
        const std::uint64_t forgiven = std::min(owed, more);
        owed -= forgiven;
        more -= forgiven;
        if (more) ngtcp2_conn_extend_max_offset(conn, more);
    } else {
        owed += loan - bytes;
    }
    loan = bytes;
    flush();
}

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
    if (self->requests.count(sid)) {  // an answer to our request, taken as it comes
        ngtcp2_conn_extend_max_offset(c, len);
        auto& buf = self->answers[sid];
        if (buf.size() + len <= lim.max_stream) buf.insert(buf.end(), data, data + len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->requests.erase(sid), self->notify();
        ngtcp2_conn_extend_max_stream_offset(c, sid, len);
        return 0;
    }
    // A peer's stream holds its bytes against the window until the reader's taker drops the
    // message; what is refused or comes after the end is dropped, and its credit comes back now.
    // The stream's own window is the cap and one byte, so a stream one byte too long is refused.
    self->holding += len;
    auto& s = self->in[sid];
    if (s.refused) {
        self->give_back(len);
    } else if (s.data.size() + len > lim.max_stream) {
        self->give_back(len);
        self->discard(s);
        ngtcp2_conn_shutdown_stream_read(c, sid, STREAM_REFUSED);
    } else {
        s.data.insert(s.data.end(), data, data + len);
        s.last = Clock::now();
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !s.refused) {
        const bool bidi = (sid & 0x2) == 0;
        Incoming in{bidi ? Incoming::Kind::Request : Incoming::Kind::Stream, sid, std::move(s.data)};
        in.credit = std::make_shared<Credit>(self->weak_from_this(), in.bytes.size(), bidi, !ngtcp2_conn_is_local_stream(c, sid));
        self->incoming.push_back(std::move(in));
        s.data = {};
        s.refused = true;  // taken; anything later on it is ignored
        s.delivered = true;
        self->notify();
    }
    return 0;
}

int on_stream_close(ngtcp2_conn* c, std::uint32_t, std::int64_t sid, std::uint64_t, void* user, void*) {
    ConnImpl* self = of(user);
    // A peer's stream that never reached the reader (refused, stalled, reset) gives its place back
    // now; one that did gives it back when its message is taken, so a session that falls behind
    // holds the peer to the streams it has.
    if (!ngtcp2_conn_is_local_stream(c, sid)) {
        const auto it = self->in.find(sid);
        if (it == self->in.end() || !it->second.delivered) {
            if (sid & 0x2) ngtcp2_conn_extend_max_streams_uni(c, 1);
            else ngtcp2_conn_extend_max_streams_bidi(c, 1);
        }
    }
    if (const auto it = self->in.find(sid); it != self->in.end()) self->discard(it->second), self->in.erase(it);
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
    ConnImpl* self = of(user);
    // Kept until the stream closes, which still asks whether it was delivered.
    if (const auto it = self->in.find(sid); it != self->in.end()) self->discard(it->second);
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
    if (auto e = ep.lock())
        e->by_cid.insert_or_assign(std::vector<std::uint8_t>(cid.data, cid.data + cid.datalen), shared_from_this());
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
    // The window grows only as messages are taken (or lent for a transfer), never by the library's tuning.
    s.max_window = 0;
    s.max_stream_window = 0;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_uni = o.limits.max_open_streams;
    p.initial_max_streams_bidi = o.limits.max_open_streams;
    p.initial_max_stream_data_uni = o.limits.max_stream + 1;
    p.initial_max_stream_data_bidi_local = o.limits.max_stream + 1;
    p.initial_max_stream_data_bidi_remote = o.limits.max_stream + 1;
    p.initial_max_data = o.limits.window;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(o.timing.idle).count());
    p.max_datagram_frame_size = o.limits.packet;
    p.disable_active_migration = 1;
}

}  // namespace

util::Result<void> ConnImpl::init_client(const asio::ip::udp::endpoint& to) {
    remote = to;
    sockaddr_of(epp->local_address(), local_sa);
    sockaddr_of(to, remote_sa);
    path.local = {reinterpret_cast<sockaddr*>(&local_sa), static_cast<ngtcp2_socklen>(epp->local_address().size())};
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
    // A link that only waits (a lobby between messages, a race whose pads go another way) is kept
    // open well inside the idle limit.
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(epp->options.timing.idle).count() / 3));
    register_cid(scid);
    return {};
}

util::Result<void> ConnImpl::init_server(const ngtcp2_pkt_hd& hd) {
    sockaddr_of(epp->local_address(), local_sa);
    sockaddr_of(remote, remote_sa);
    path.local = {reinterpret_cast<sockaddr*>(&local_sa), static_cast<ngtcp2_socklen>(epp->local_address().size())};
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
    // A link that only waits (a lobby between messages, a race whose pads go another way) is kept
    // open well inside the idle limit.
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(epp->options.timing.idle).count() / 3));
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
    if (auto e = ep.lock()) {
        e->forget(this);
        if (attached && relay_peer) e->detach(*relay_peer);
        attached = false;
    }
}

void ConnImpl::send_packet(const std::uint8_t* p, std::size_t n) {
    if (!relay_peer) return epp->send_to(remote, p, n);
    const auto it = epp->peers.find(*relay_peer);
    if (it == epp->peers.end()) return;
    PeerPath& path = it->second;
    if (path.direct) return epp->send_to(*path.direct, p, n);
    auto link = path.relay && path.relay->up() ? path.relay : epp->home;
    if (link && link->up()) {
        link->send(*relay_peer, std::span(p, n));
        epp->bytes_sent += n;
    }
    // No way to the peer at the moment: a lost packet, which QUIC sends again.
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
        if (n > 0) {
            send_packet(buf, static_cast<std::size_t>(n));
            if (!relay_peer) epp->remember_close(this, std::span(buf, static_cast<std::size_t>(n)), remote);
        }
    }
    end(CloseInfo{application, false, code, std::string(reason)});
}

void ConnImpl::on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
    if (ended) return;
    // One fixed path: migration is off. A connection on a shared path takes packets from wherever
    // they come (the relay or a direct address); they are authenticated all the same.
    if (!relay_peer && from != remote) return;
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
        // Through a relay the peer must be the key that the relay saw log in.
        if (relay_peer && (!remote_id || *remote_id != *relay_peer)) return finish_local_close(0, "", false);
        if (relay_peer) epp->send_candidates(*relay_peer);
        if (server) {
            epp->accepted.push_back(shared_from_this());
            epp->accept_wake.cancel();
        }
    }
    // Inside a batch of received packets one flush at its end answers them all.
    if (epp->batching) {
        if (std::find(epp->dirty.begin(), epp->dirty.end(), shared_from_this()) == epp->dirty.end()) epp->dirty.push_back(shared_from_this());
        return;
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
        send_packet(buf, static_cast<std::size_t>(n));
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
        if (needs_guard(true)) guard();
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
        if (accepted) datagrams_out.pop_front(), ++unguarded_datagram_packets;
        if (n == 0) break;
        emit(n);
    }
    if (needs_guard(false)) guard();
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

// QUIC finds a lost packet only when a later one is acknowledged, or when its probe timeout sends
// a probe that is. This library arms that timeout only for packets whose frames it would send
// again, never for datagrams: once the congestion window is full of datagrams that were all lost,
// nothing is acknowledged, nothing is declared lost, the window never reopens and the link carries
// nothing until it times out. So datagrams always go out behind a frame that is resent and arms
// the timeout: the reset of an empty stream of our own, which the peer drops without a trace and
// which gives it its stream back at once. A guard rides with a datagram about to go when nothing
// in flight arms the timeout, and with every second datagram packet, so that once the newest guard
// is acknowledged at most one packet of datagrams, less than the smallest window, is left without
// one and the next guard always fits; and one goes alone when datagrams are left in flight without.
bool ConnImpl::needs_guard(bool sending) const {
    // With the window full nothing goes out now, so a guard would only pile up behind the others.
    if (!handshake_done || ended || ngtcp2_conn_get_cwnd_left(conn) == 0) return false;
    if (sending && unguarded_datagram_packets >= 2) return true;
    if (!sending && unguarded_datagram_packets == 0) return false;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    return st.loss_detection_timer == UINT64_MAX && (sending || st.bytes_in_flight > 0);
}

void ConnImpl::guard() {
    std::int64_t sid = -1;
    // A peer that gives us no streams gets no guard: only its own link suffers.
    if (ngtcp2_conn_open_uni_stream(conn, &sid, nullptr) != 0) return;
    ngtcp2_conn_shutdown_stream_write(conn, sid, STREAM_REFUSED);
    unguarded_datagram_packets = 0;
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
                self->discard(s);
                ngtcp2_conn_shutdown_stream_read(self->conn, sid, STREAM_REFUSED);
            }
        }
        self->flush();
    });
}

void Endpoint::Impl::forget(const ConnImpl* conn) {
    std::erase_if(by_cid, [&](const auto& kv) { return kv.second.get() == conn; });
}

// Our own packets share the socket and relay frames with QUIC's and start with 0, but so may a
// QUIC packet (peers grease the fixed bit): a packet for one of our connection ids is QUIC's, else
// one that reads as ours is ours.
static bool is_control(std::span<const std::uint8_t> data, bool known_cid) { return !known_cid && !data.empty() && data[0] == relay::CONTROL; }

void Endpoint::Impl::on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
    // An empty datagram is neither ours nor QUIC's, whose decoder asserts on it.
    if (data.empty()) return;
    ngtcp2_version_cid vc;
    std::shared_ptr<ConnImpl> conn;
    const bool parsed = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), CID_LEN) == 0;
    if (parsed) {
        if (auto it = by_cid.find(std::vector<std::uint8_t>(vc.dcid, vc.dcid + vc.dcidlen)); it != by_cid.end()) conn = it->second;
    }
    if (is_control(data, conn != nullptr)) return on_control(from, data);
    if (conn) return conn->on_packet(from, data);  // held alive through the call
    if (parsed && !closing.empty()) {
        if (auto it = closing.find(std::vector<std::uint8_t>(vc.dcid, vc.dcid + vc.dcidlen)); it != closing.end()) {
            Closing& c = it->second;
            if (Clock::now() >= c.until) {
                closing.erase(it);
            } else if (from == c.remote && c.answers < CLOSING_ANSWERS) {
                ++c.answers;
                send_to(from, c.packet.data(), c.packet.size());
            }
            return;
        }
    }
    if (parsed) accept_new(from, std::nullopt, nullptr, data);
}

void Endpoint::Impl::accept_new(const asio::ip::udp::endpoint& from, std::optional<PeerId> relayed,
                                const std::shared_ptr<RelayLink>& link, std::span<const std::uint8_t> data) {
    if (options.alpns.empty() || closed || handshakes >= options.limits.max_handshakes) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    auto c = std::make_shared<ConnImpl>(io);
    c->ep = weak_from_this();
    c->epp = this;
    c->server = true;
    c->remote = from;
    if (!c->init_tls(options.alpns) || !c->init_server(hd)) return;
    if (relayed) {
        c->relay_peer = relayed;
        attach(*relayed, link);
        c->attached = true;
    }
    c->counted_handshake = true;
    ++handshakes;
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
    const bool parsed = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), CID_LEN) == 0;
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
    while (!c->handshake_done && !c->ended) co_await c->wait();
    if (c->ended) {
        const auto alert = ngtcp2_conn_get_tls_alert(c->conn);
        if (alert) co_return util::fail("the handshake failed (TLS alert {})", alert);
        co_return util::fail("the handshake failed: {}", c->close && !c->close->reason.empty() ? c->close->reason : "no answer");
    }
    co_return std::make_shared<Connection>(c);
}

}  // namespace

asio::awaitable<util::Result<std::shared_ptr<Connection>>> Endpoint::connect(asio::ip::udp::endpoint to, PeerId id, std::string alpn) {
    auto impl = impl_;
    if (impl->closed) co_return util::fail("the endpoint is closed");
    auto c = std::make_shared<ConnImpl>(impl->io);
    c->ep = impl;
    c->epp = impl.get();
    c->expected = id;
    if (auto r = c->init_tls({alpn}); !r) co_return std::unexpected(r.error());
    if (auto r = c->init_client(to); !r) co_return std::unexpected(r.error());
    co_return co_await handshake(c);
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<util::Result<std::shared_ptr<Connection>>> Endpoint::connect(PeerId id, std::string alpn) {
    auto impl = impl_;
    if (impl->options.lookup) {
        auto to = co_await impl->options.lookup(id);
        if (!to) co_return std::unexpected(to.error());
        co_return co_await connect(*to, id, std::move(alpn));
    }
    co_await online();
    if (impl->closed) co_return util::fail("the endpoint is closed");
    // Every relay may be away for a moment (a login that failed under load is tried again after a
    // pause): a lookup waits for one to come back rather than reporting the peer unknown.
    const auto any_up = [&] { return std::any_of(impl->links.begin(), impl->links.end(), [](const auto& l) { return l && l->up(); }); };
    if (!impl->options.relays.empty() && !any_up()) {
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
    // Every relay that is up is asked; the newest valid record wins.
    std::optional<relay::AddressRecord> best;
    std::shared_ptr<RelayLink> answered;
    auto links = impl->links;
    std::stable_partition(links.begin(), links.end(), [&](const auto& l) { return l == impl->home; });
    for (const auto& link : links) {
        if (!link || !link->up()) continue;
        auto found = co_await link->lookup(id, impl->options.timing.lookup);
        if (!found || !*found) continue;
        auto& r = **found;
        if (r.id != id || !relay::verify_record(r)) continue;
        if (!best || r.sequence > best->sequence) best = std::move(r), answered = link;
    }
    if (!best || impl->closed) co_return util::fail("no relay knows where {} is", ShortKey::of(id).text());
    // The peer's home relay, as its record names it (without trailing dots), when we are logged in
    // there; else the relay that knew it.
    std::shared_ptr<RelayLink> via = answered;
    if (auto url = parse_url(best->home)) {
        const auto host = url->host;
        const bool dots_only = host && !host->empty() && host->find_first_not_of('.') == std::string::npos;
        if (!dots_only)
            if (auto l = impl->link_for(dotless::strip_trailing_dot(*url).text())) via = l;
    }
    auto c = std::make_shared<ConnImpl>(impl->io);
    c->ep = impl;
    c->epp = impl.get();
    c->expected = id;
    c->relay_peer = id;
    if (auto r = c->init_tls({alpn}); !r) co_return std::unexpected(r.error());
    if (auto r = c->init_client(impl->virtual_remote()); !r) co_return std::unexpected(r.error());
    PeerPath& path = impl->attach(id, via);
    c->attached = true;
    if (!impl->options.relay_only) {
        for (const auto& a : best->addresses)
            if (path.candidates.size() < MAX_CANDIDATES && std::find(path.candidates.begin(), path.candidates.end(), a) == path.candidates.end())
                path.candidates.push_back(a);
    }
    auto done = co_await handshake(c);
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
    Timer stop(c->wake.get_executor());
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
    Timer stop(c->wake.get_executor());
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
        co_await c->wait();
    }
}

void Connection::set_loan(std::uint64_t bytes) { impl_->set_loan(bytes); }

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto keep = impl_;
    impl_->finish_local_close(code, reason, true);
}

asio::awaitable<void> Connection::closed() {
    auto c = impl_;
    while (!c->ended) co_await c->wait();
}

std::optional<CloseInfo> Connection::close_info() const { return impl_->close; }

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
