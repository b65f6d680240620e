#pragma once
// What the endpoint's parts share: its state and each connection's, the peers' paths and the
// credit of delivered streams, and the small helpers of all three.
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
#include <list>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include "net/dotless.hpp"
#include "util/bytes.hpp"
#include "net/relay_link.hpp"
#include "net/relay_messages.hpp"
#include "net/source.hpp"

namespace net {


constexpr std::size_t CID_LEN = 16;
// What may be sent to an address not yet validated, as a multiple of what came from it.
constexpr std::uint64_t AMPLIFICATION = 3;
// TLS's alert for a protocol identifier the other end does not take.
constexpr std::uint8_t ALERT_NO_APPLICATION_PROTOCOL = 120;
// Application error sent when we stop reading a stream we will not take.
constexpr std::uint64_t STREAM_REFUSED = 0x10;
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// "a.b.c.d:port" or "[v6]:port".
inline std::string ip_text(const asio::ip::udp::endpoint& e) {
    return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                               : fmt::format("{}:{}", e.address().to_string(), e.port());
}

inline Span span_of(std::chrono::nanoseconds d) {
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    return Span{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct ConnImpl;

}  // namespace net

struct net::Endpoint::DialRace {
    bool over = false;  // a dial has won, or the race was ended
    std::vector<std::weak_ptr<ConnImpl>> dials;
};

namespace net {

// Probes gone unanswered in a row after which none is brought forward: the transport's own doubled
// waits and the idle limit take over (and the doubled wait stays far from overflowing its clock).
inline constexpr std::size_t MAX_UNANSWERED_PROBES = 16;
// Probes a blocked connection brings forward for each packet it hears from its peer.
inline constexpr int EARLY_PROBES = 2;

inline void fill_random(std::uint8_t* p, std::size_t n) { randombytes_buf(p, n); }

inline void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

inline std::uint64_t next_identity() {
    static std::atomic<std::uint64_t> n = 0;  // simulated networks run on several threads at once
    return ++n;
}

struct Cred {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Cred() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

inline util::Result<std::shared_ptr<Cred>> make_credentials(const Identity& identity,
                                                            Endpoint::Options::Presents presents = Endpoint::Options::Presents::Own) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    auto out = std::make_shared<Cred>();
    auto fail = [&](const char* what, int rv) -> util::Result<std::shared_ptr<Cred>> {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (key) gnutls_x509_privkey_deinit(key);
        return util::fail("{}: {}", what, gnutls_strerror(rv));
    };
    int rv;
    if (presents == Endpoint::Options::Presents::Nothing) {
        if ((rv = gnutls_certificate_allocate_credentials(&out->cred)) < 0) return fail("credentials", rv);
        return out;
    }
    const gnutls_datum_t x{const_cast<std::uint8_t*>(identity.id.bytes().data()), 32};
    const gnutls_datum_t k{const_cast<std::uint8_t*>(identity.seed.data()), 32};
    if ((rv = gnutls_x509_privkey_init(&key)) < 0) return fail("key", rv);
    if (presents == Endpoint::Options::Presents::OtherKind) {
        rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    } else {
        rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    }
    if (rv < 0) return fail("key", rv);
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
    // Bytes several streams send alike (one track to many members), held once for all of them.
    std::shared_ptr<const std::vector<std::uint8_t>> shared;
    const std::vector<std::uint8_t>& bytes() const { return shared ? *shared : data; }
    std::size_t sent = 0;
    bool fin_sent = false;
    std::uint64_t acked = 0;
    bool closed = false;
    bool watched = false;  // its sender reads how it ended and lets it go itself
};

struct InStream {
    std::vector<std::uint8_t> data;
    Clock::time_point last = Clock::now();
    bool refused = false;
    bool delivered = false;  // its credit comes back when the message is taken
};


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
    // times at most), and the peer learns why instead of waiting out its idle limit. An endpoint
    // that shuts down hears no late packets: it sends its recent closes again itself first. Only
    // connections whose handshake was done (or this end's dials): a dialer whose handshake this
    // end refused, and that missed the close, dials again within its handshake limit and is
    // answered anew, and a flood of refused handshakes fills none of these places.
    struct Closing {
        std::vector<std::uint8_t> packet;
        asio::ip::udp::endpoint remote;  // a connection on one socket address: its peer's
        // A connection on a shared path: its peer, and the way its packets took at the close.
        std::optional<PeerId> peer;
        std::optional<asio::ip::udp::endpoint> direct;
        std::weak_ptr<RelayLink> relay;
        Clock::time_point until;
        int answers = 0;
    };
    // By each connection id of the closed connection; one record for all of them.
    std::map<std::vector<std::uint8_t>, std::shared_ptr<Closing>, CidLess> closing;
    static constexpr std::size_t MAX_CLOSING = 256;
    static constexpr int CLOSING_ANSWERS = 8;
    static constexpr std::chrono::seconds CLOSING_PERIOD{3};
    // The copies a shutting endpoint sends of each recent close, one pause apart, before its socket goes.
    static constexpr int SHUTDOWN_COPIES = 4;
    static constexpr std::chrono::milliseconds SHUTDOWN_PAUSE{40};
    void remember_close(const ConnImpl& conn, std::span<const std::uint8_t> packet);
    void send_close(const Closing& c);
    bool shutting = false;  // sending its last closes: no new connection is taken
    std::deque<std::shared_ptr<ConnImpl>> accepted;
    Timer accept_wake;
    bool closed = false;

    // Handshakes under way of the connections this end takes, oldest first, and how many each
    // source holds: the address block of its packets (source_block), or the relay login they came
    // through. Past `retry_past` of them a new one takes a place only from an address that has
    // answered a Retry; a source at its bound makes the oldest of its own go, and with all taken a
    // new one makes the oldest of the source that holds the most go, once that holds as many as a
    // relay login may, or else the oldest of all.
    using Source = std::variant<asio::ip::address, PeerId>;
    std::list<ConnImpl*> under_way;
    std::map<Source, std::size_t> under_way_from;
    std::array<std::uint8_t, 32> token_secret{};
    void take_place(ConnImpl& c, Source source);
    void leave_place(ConnImpl& c);
    // The handshake that must give its place to one more from `source`, if any must.
    ConnImpl* displaced(const Source& source) const;
    void send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& hd);
    // Answers a first packet of a version not taken; `dcid`/`scid` are the packet's own.
    void negotiate_version(const asio::ip::udp::endpoint& to, const std::optional<PeerId>& relayed, const std::shared_ptr<RelayLink>& link,
                           std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> scid);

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
    std::uint64_t packets_in = 0;  // packets a connection read
    std::uint64_t wakes = 0;       // waits a connection's events ended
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
    bool confirmed = false;  // the peer said it finished its handshake too (an acceptor's own is enough)
    Clock::time_point dial_limit = Clock::time_point::max();  // a dial the peer has not confirmed by then is given up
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
    // How far the transport's clock for this connection runs ahead of ours: it only ever grows,
    // when a probe is brought forward (see early_probe).
    ngtcp2_tstamp skew = 0;
    ngtcp2_tstamp ts() const { return now_ts() + skew; }
    std::optional<ngtcp2_tstamp> heard_at;  // the last packet from the peer, in the transport's clock
    Clock::time_point heard = Clock::now();  // and in ours: the idle limit counts from it
    int early_left = 0;                      // probes still to bring forward since then
    std::shared_ptr<Endpoint::DialRace> race;  // the dials to one peer this one competes with
    Timer wake_timer;  // carries the executor of the connection's waits
    Timer expiry;
    // What the timer's wait under way ends at: the transport's expiry, the clock skew it was read
    // with, and the idle limit's end when that came first.
    std::optional<std::tuple<ngtcp2_tstamp, ngtcp2_tstamp, std::optional<Clock::time_point>>> expiry_armed;
    std::uint64_t lost = 0;
    std::uint64_t sent_pkts = 0;
    std::uint64_t sent_bytes = 0;
    // Its place among the handshakes under way that this end takes, while it holds one.
    std::optional<std::list<ConnImpl*>::iterator> place;
    Endpoint::Impl::Source source;
    // Its peer's address is known to read what it is sent: a dial (this end chose it), a relay's
    // login, an Initial with this end's Retry token, or a finished handshake. Until then every
    // byte sent there stays within three times what came from there (QUIC's own limit, which
    // holds for the transport's packets; this one holds for the closes too).
    bool validated = false;
    std::uint64_t bytes_in = 0, bytes_out = 0;  // UDP payload bytes from and to the peer
    // What the dial is told when the handshake ends early, besides the peer's close.
    std::optional<std::string> failure;

    explicit ConnImpl(asio::io_context& io) : wake_timer(io), expiry(io) {}
    ~ConnImpl();

    // Every waiting coroutine has its own timer, so one waiter never cancels another's wait, and
    // waits for one thing: a packet wakes only those whose wait it can end (a stream's
    // acknowledgement or answer, the peer's stream credit, something to take, the handshake or the
    // end), so a connection with thousands of sends waiting costs no more per packet than one.
    enum class Topic : std::uint8_t { State, Incoming, UniStreams, BidiStreams, Stream };
    struct Waiter {
        Timer* timer = nullptr;
        bool listed = false;
        std::list<Waiter*>::iterator at;
    };
    using WaitList = std::list<Waiter*>;
    std::array<WaitList, 4> wait_lists;                  // by Topic, but Stream
    std::map<std::int64_t, WaitList> stream_waiters;     // by stream
    WaitList& list_of(Topic topic, std::int64_t sid) {
        return topic == Topic::Stream ? stream_waiters[sid] : wait_lists[static_cast<std::size_t>(topic)];
    }
    // Wakes the first `most` waiters of a list, in the order they began to wait.
    void wake(WaitList& list, std::size_t most = SIZE_MAX) {
        for (; most > 0 && !list.empty(); --most) {
            Waiter* w = list.front();
            list.pop_front();
            w->listed = false;
            w->timer->cancel();
            if (epp) ++epp->wakes;
        }
    }
    void wake(Topic topic) { wake(wait_lists[static_cast<std::size_t>(topic)]); }
    void wake_stream(std::int64_t sid) {
        const auto it = stream_waiters.find(sid);
        if (it == stream_waiters.end()) return;
        wake(it->second);
        stream_waiters.erase(it);
    }
    // As many stream openers as the peer's credit lets open one now.
    void wake_openers(bool bidi) {
        if (!conn) return;
        const std::uint64_t left = bidi ? ngtcp2_conn_get_streams_bidi_left(conn) : ngtcp2_conn_get_streams_uni_left(conn);
        wake(wait_lists[static_cast<std::size_t>(bidi ? Topic::BidiStreams : Topic::UniStreams)], static_cast<std::size_t>(left));
    }
    // Every waiter: the connection has ended.
    void notify() {
        for (auto& l : wait_lists) wake(l);
        while (!stream_waiters.empty()) wake_stream(stream_waiters.begin()->first);
    }
    asio::awaitable<void> wait(Topic topic, std::int64_t sid = -1) {
        Timer t(wake_timer.get_executor(), Clock::time_point::max());
        Waiter w{&t};
        WaitList& list = list_of(topic, sid);
        w.at = list.insert(list.end(), &w);
        w.listed = true;
        // Also when the frame is destroyed mid-wait (its io_context going away), not only on return.
        struct Unlist {
            std::weak_ptr<ConnImpl> conn;
            Waiter* w;
            Topic topic;
            std::int64_t sid;
            ~Unlist() {
                if (!w->listed) return;
                if (auto c = conn.lock()) {
                    if (topic != Topic::Stream) {
                        c->list_of(topic, sid).erase(w->at);
                    } else if (const auto it = c->stream_waiters.find(sid); it != c->stream_waiters.end()) {
                        it->second.erase(w->at);
                        if (it->second.empty()) c->stream_waiters.erase(it);
                    }
                }
            }
        } unlist{weak_from_this(), &w, topic, sid};
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    util::Result<void> init_tls(const std::vector<std::string>& alpns);
    // A dial whose handshake must be done by `deadline`.
    util::Result<void> init_client(const asio::ip::udp::endpoint& to, Clock::time_point deadline);
    // `odcid`: the id the dialer first chose, when its Initial carried this end's Retry token.
    util::Result<void> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);
    void on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
    void flush();
    void arm_timer();
    void end(CloseInfo info);
    void finish_local_close(std::uint64_t code, std::string_view reason, bool application);
    // Closes with a transport error: the transport's own failure `liberr` (a TLS failure sends
    // its alert), or this end's refusal.
    void fail(int liberr);
    void refuse(std::string_view reason);
    void close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info);
    // Why the handshake of a dial failed, for its dialer.
    std::string handshake_failure() const;
    void send_packet(const std::uint8_t* p, std::size_t n);
    void register_cid(const ngtcp2_cid& cid);
    // Its ids in the endpoint's map, so that its close looks up its own and walks no other's.
    std::vector<std::vector<std::uint8_t>> cids;
    bool needs_guard(bool sending) const;
    std::optional<ngtcp2_tstamp> early_probe() const;
    void probe_early();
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
}  // namespace net
