// The endpoint's connections: the transport's callbacks, the handshake's set-up, packets in and
// out, closing and the timers.
#include "net/endpoint_state.hpp"
#include "net/names.hpp"

namespace net {

ConnImpl::~ConnImpl() {
    if (place)
        if (auto e = ep.lock()) e->leave_place(*this);
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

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
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->requests.erase(sid);
        self->wake_stream(sid);  // its end, or an answer grown past what the asker takes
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
        self->wake(ConnImpl::Topic::Incoming);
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
    self->wake_stream(sid);
    return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    ConnImpl* self = of(user);
    if (auto it = self->out.find(sid); it != self->out.end()) {
        it->second.acked = std::max(it->second.acked, offset + len);
        self->wake_stream(sid);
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
    self->wake(ConnImpl::Topic::Incoming);
    return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user) {
    ConnImpl* self = of(user);
    // A dial that lost its race stops here, before its last handshake packet goes out: the peer
    // finishes no handshake for it.
    if (self->race) {
        if (self->race->over) return NGTCP2_ERR_CALLBACK_FAILURE;
        self->race->over = true;
        Endpoint::end_race(self->race);
        self->race.reset();
    }
    self->handshake_done = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(self->tls, &proto) == 0) {
        self->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    self->wake(ConnImpl::Topic::State);
    return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user) {
    of(user)->confirmed = true;
    of(user)->wake(ConnImpl::Topic::State);
    return 0;
}

int on_extend_uni_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    of(user)->wake_openers(false);
    return 0;
}

int on_extend_bidi_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    of(user)->wake_openers(true);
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

}  // namespace

void ConnImpl::register_cid(const ngtcp2_cid& cid) {
    if (auto e = ep.lock()) {
        std::vector<std::uint8_t> id(cid.data, cid.data + cid.datalen);
        e->by_cid.insert_or_assign(id, shared_from_this());
        if (std::find(cids.begin(), cids.end(), id) == cids.end()) cids.push_back(std::move(id));
    }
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
    cb.handshake_confirmed = on_handshake_confirmed;
    // A stream's own window growing wakes nobody: what it lets go out goes with the flush after
    // the packet that brought it.
    cb.extend_max_local_streams_uni = on_extend_uni_streams;
    cb.extend_max_local_streams_bidi = on_extend_bidi_streams;
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Endpoint::Options& o) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.max_tx_udp_payload_size = o.limits.packet;
    s.no_tx_udp_payload_size_shaping = 1;
    s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(o.timing.handshake).count());
    if (o.count_lost) s.qlog.write = on_qlog;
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
    // The idle limit is kept by the endpoint in its own clock (see early_probe): the transport's
    // clock of a connection can run ahead of it.
    p.max_idle_timeout = 0;
    p.max_datagram_frame_size = o.limits.packet;
    p.disable_active_migration = 1;
}

}  // namespace

util::Result<void> ConnImpl::init_client(const asio::ip::udp::endpoint& to, Clock::time_point deadline) {
    remote = to;
    validated = true;  // this end chose the address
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
    s.handshake_timeout = static_cast<ngtcp2_duration>(std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::milliseconds(1)).count());
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this) != 0) {
        return util::fail("could not make a QUIC connection");
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    // A link that only waits (a lobby between messages, a race whose pads go another way) is kept
    // open well inside the idle limit.
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(epp->options.timing.idle).count() / 3));
    register_cid(scid);
    // The transport's own handshake limit ends once this side is done; the peer's word that it
    // finished too is awaited (Connection::confirm) within the same limit.
    dial_limit = deadline;
    return {};
}

util::Result<void> ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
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
    if (odcid) {
        // The dialer's Initial answered our Retry: the ids of both go in the transport
        // parameters, which the dialer checks, and the token tells the transport that the address
        // is validated.
        p.original_dcid = *odcid;
        p.retry_scid = hd.dcid;
        p.retry_scid_present = 1;
        s.token = hd.token;
    }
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
    expiry_armed.reset();
    if (auto e = ep.lock()) e->leave_place(*this);
    notify();
    if (auto e = ep.lock()) {
        e->forget(this);
        if (attached && relay_peer) e->detach(*relay_peer);
        attached = false;
    }
}

void ConnImpl::send_packet(const std::uint8_t* p, std::size_t n) {
    bytes_out += n;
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
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (application) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    }
    close_with(ccerr, CloseInfo{application, false, code, std::string(reason)});
}

void ConnImpl::fail(int liberr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const std::uint8_t alert = conn ? ngtcp2_conn_get_tls_alert(conn) : 0;
    if (liberr == NGTCP2_ERR_CRYPTO && alert) {
        // The peer learns the TLS stack's own words: a protocol identifier not taken here (another
        // version of this program), a certificate that is missing or not of the key kind taken.
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    close_with(ccerr, CloseInfo{false, false, ccerr.error_code, ""});
}

void ConnImpl::refuse(std::string_view reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
    close_with(ccerr, CloseInfo{false, false, NGTCP2_CONNECTION_REFUSED, std::string(reason)});
}

void ConnImpl::close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
    if (ended || !conn) return;
    if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
        std::uint8_t buf[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi;
        auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, epp->options.limits.packet, &ccerr, ts());
        if (n > 0) {
            const std::span<const std::uint8_t> packet(buf, static_cast<std::size_t>(n));
            // To an address not validated, only within what came from it.
            if (validated || bytes_out + packet.size() <= AMPLIFICATION * bytes_in) send_packet(packet.data(), packet.size());
            if (!server || handshake_done) epp->remember_close(*this, packet);
        }
    }
    end(std::move(info));
}

std::string ConnImpl::handshake_failure() const {
    if (failure) return *failure;
    if (close && close->by_peer && !close->application) {
        if (close->code == NGTCP2_CRYPTO_ERROR + ALERT_NO_APPLICATION_PROTOCOL) return "the other end runs another version";
        if (close->code > NGTCP2_CRYPTO_ERROR && close->code <= NGTCP2_CRYPTO_ERROR + 0xff)
            return fmt::format("the other end refused the handshake (TLS alert {})", close->code - NGTCP2_CRYPTO_ERROR);
    }
    if (close && close->by_peer && !close->reason.empty()) return names::clean_chat(close->reason);
    if (close && close->by_peer && !close->application && close->code != NGTCP2_NO_ERROR)
        return fmt::format("the other end refused the handshake (QUIC error {})", close->code);
    return "no answer";
}

void ConnImpl::on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
    if (ended) return;
    // One fixed path: migration is off. A connection on a shared path takes packets from wherever
    // they come (the relay or a direct address); they are authenticated all the same.
    if (!relay_peer && from != remote) return;
    bytes_in += data.size();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), ts());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn, &ccerr);
            const bool app = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
            end(CloseInfo{app, true, ccerr.error_code, std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)});
        } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
            // The other end speaks none of the versions of QUIC this end does.
            failure = "the other end runs another version";
            end(CloseInfo{false, true, 0, *failure});
        } else {
            fail(rv);
        }
        return;
    }
    if (handshake_done && place) {
        epp->leave_place(*this);
        validated = true;
        // Through a relay the peer must be the key that the relay saw log in.
        if (relay_peer && (!remote_id || *remote_id != *relay_peer)) return refuse("another key than the one logged in at the relay");
        if (relay_peer) epp->send_candidates(*relay_peer);
        if (server) {
            epp->accepted.push_back(shared_from_this());
            epp->accept_wake.cancel();
        }
    }
    ++epp->packets_in;
    heard_at = ts();
    heard = Clock::now();
    early_left = EARLY_PROBES;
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
    const ngtcp2_tstamp ts = this->ts();
    auto emit = [&](ngtcp2_ssize n) {
        send_packet(buf, static_cast<std::size_t>(n));
        ++sent_pkts;
        sent_bytes += static_cast<std::uint64_t>(n);
    };
    auto fatal = [&](ngtcp2_ssize n) { fail(static_cast<int>(n)); };
    // Stream data first, one stream after another; a stream without credit waits.
    for (auto& [sid, s] : out) {
        while (!s.fin_sent) {
            const auto& bytes = s.bytes();
            // The transport only reads what it is given to send.
            ngtcp2_vec v{const_cast<std::uint8_t*>(bytes.data()) + s.sent, bytes.size() - s.sent};
            ngtcp2_ssize ndata = -1;
            auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, cap, &ndata, NGTCP2_WRITE_STREAM_FLAG_FIN, sid, &v, 1, ts);
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) break;
            if (n < 0) return fatal(n);
            if (ndata >= 0) {
                s.sent += static_cast<std::size_t>(ndata);
                if (s.sent == bytes.size()) s.fin_sent = true;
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
    std::erase_if(out, [](const auto& kv) { return kv.second.closed && !kv.second.watched; });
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

// While its window is full the transport sends nothing that asks for an acknowledgement but a
// probe, and it doubles the wait for the next probe each time one goes unanswered. After a long
// partition the window is full of packets that were lost in it and the next probe can be many
// seconds off; should the first probes after it be lost too, the wait soon outgrows the idle limit
// and the direction stays dead while the other one delivers, for the peer acknowledges nothing that
// does not ask for it (and both directions can be blocked at once). A packet from the peer that
// comes after everything this end sent shows that the path carries again, so a blocked connection
// that hears one probes at once and then once more a probe timeout later, undoubled: its transport
// clock moves on to the probe's time. Each probe that arrives is heard in turn and answered the
// same way, so the two ends trade probes until an acknowledgement gets through; a peer that is
// gone hears nothing and sends nothing, and gets no more than the transport's own probes. Nothing
// of the connection's life hangs on that clock: the idle limit is counted in ours, from the last
// packet heard.
std::optional<ngtcp2_tstamp> ConnImpl::early_probe() const {
    if (!handshake_done || ended || !heard_at || ngtcp2_conn_get_cwnd_left(conn) > 0) return std::nullopt;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.bytes_in_flight == 0 || st.loss_detection_timer == UINT64_MAX || st.pto_count >= MAX_UNANSWERED_PROBES) return std::nullopt;
    const ngtcp2_tstamp last = st.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION];
    // The first probe answers a packet heard after everything this end sent, the next ones follow
    // it while nothing more is heard.
    if (early_left == 0 || (early_left == EARLY_PROBES && last != UINT64_MAX && *heard_at <= last)) return std::nullopt;
    const ngtcp2_tstamp due = (last == UINT64_MAX ? 0 : last) + ngtcp2_conn_get_pto(conn);
    if (st.loss_detection_timer <= due) return std::nullopt;
    // A peer that keeps an idle limit in the transport's clock would see the jump as silence.
    const auto* remote = ngtcp2_conn_get_remote_transport_params(conn);
    if (remote && remote->max_idle_timeout != 0 && st.loss_detection_timer - *heard_at > remote->max_idle_timeout / 2) return std::nullopt;
    return std::max(due, ts());
}

// The probe brought forward once it is due: the transport's clock jumps to the probe's time.
void ConnImpl::probe_early() {
    const auto at = early_probe();
    if (!at || *at > ts()) return;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    skew += st.loss_detection_timer - ts();
    --early_left;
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
    ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn);
    if (const auto early = early_probe()) at = std::min(at, *early);
    const ngtcp2_tstamp now = ts();
    auto wait = std::chrono::nanoseconds(at > now ? at - now : 0);
    std::optional<Clock::time_point> idle_end;
    if (handshake_done) {
        const auto idle_wait = std::max<std::chrono::nanoseconds>(heard + epp->options.timing.idle - Clock::now(), {});
        if (idle_wait < wait) wait = idle_wait, idle_end = heard + epp->options.timing.idle;
    }
    // Most flushes leave the deadline where it was: the wait under way already ends there.
    const auto deadline = std::tuple(idle_end ? 0 : at, skew, idle_end);
    if (wait > std::chrono::nanoseconds::zero() && expiry_armed == deadline) return;
    expiry.expires_after(std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(1)));
    expiry_armed = deadline;
    std::weak_ptr<ConnImpl> weak = shared_from_this();
    expiry.async_wait([weak](const asio::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended) return;
        self->expiry_armed.reset();
        if (self->handshake_done && Clock::now() - self->heard >= self->epp->options.timing.idle)
            return self->end(CloseInfo{false, false, 0, "timed out"});
        self->probe_early();
        const int rv = ngtcp2_conn_handle_expiry(self->conn, self->ts());
        if (rv == NGTCP2_ERR_IDLE_CLOSE) return self->end(CloseInfo{false, false, 0, "timed out"});
        // A dialer that never finished its handshake hears nothing of it: it has gone, or it never
        // read what this end sent (then its address may not be its own).
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT && self->server) return self->end(CloseInfo{false, false, 0, "timed out"});
        if (rv != 0) return self->fail(rv);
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

}  // namespace net
