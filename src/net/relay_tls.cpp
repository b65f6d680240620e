/*
 * Carries TCP and TLS connections behind one byte-stream interface, reporting an end or a failure
 * as 0 or false instead of throwing. The TLS side lets GnuTLS work on two memory buffers: its
 * callbacks append ciphertext to one and take it from the other, and coroutines move those buffers
 * to and from the socket between GnuTLS calls. The session is set up first, then the handshake
 * runs until it is done, and only then is the stream handed out for reading and writing.
 */
#include "net/relay_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>

namespace net {

// Asio reports the peer's orderly end as an error code too, so end and failure both come back as
// 0. Redirecting the error keeps it from being thrown out of the coroutine.
asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> into) {
    asio::error_code ec;
    const std::size_t n = co_await s_.async_read_some(asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
}

// async_write repeats partial writes until the whole span is sent, so the caller's bytes must stay
// alive until this completes.
asio::awaitable<bool> TcpStream::write(std::span<const std::uint8_t> bytes) {
    asio::error_code ec;
    co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Errors are dropped because the connection may already be gone; the socket is closed whether or
// not the shutdown worked.
void TcpStream::close() {
    asio::error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s_.close(ec);
}

namespace {

// Holds the GnuTLS session, its credentials and the ciphertext buffers, but only refers to the
// socket. GnuTLS keeps a pointer to this object, so it must stay at one address after init.
class TlsStream final : public ByteStream {
public:
    explicit TlsStream(asio::ip::tcp::socket& s) : s_(s) {}
    ~TlsStream() override {
        // The session refers to the credentials, so it goes first. Either may still be null when
        // init failed partway.
        if (session_) gnutls_deinit(session_);
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }

    // Must succeed before handshake is called. The credentials come before the session because
    // they are attached to it here.
    util::Result<void> init(const TlsConfig& c) {
        int rv = gnutls_certificate_allocate_credentials(&cred_);
        if (rv < 0) return util::fail("TLS: {}", gnutls_strerror(rv));
        if (c.server) {
            rv = gnutls_certificate_set_x509_key_file(cred_, c.cert_file.c_str(), c.key_file.c_str(), GNUTLS_X509_FMT_PEM);
            if (rv < 0) return util::fail("TLS: {} / {}: {}", c.cert_file, c.key_file, gnutls_strerror(rv));
        } else {
            gnutls_certificate_set_x509_system_trust(cred_);  // none found is no error: a CA file may follow
            if (!c.ca_file.empty()) {
                rv = gnutls_certificate_set_x509_trust_file(cred_, c.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
                if (rv < 0) return util::fail("TLS: {}: {}", c.ca_file, gnutls_strerror(rv));
            }
        }
        rv = gnutls_init(&session_, c.server ? GNUTLS_SERVER : GNUTLS_CLIENT);
        if (rv < 0) return util::fail("TLS: {}", gnutls_strerror(rv));
        gnutls_set_default_priority(session_);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
        if (!c.server) {
            asio::error_code ec;
            (void)asio::ip::make_address(c.host, ec);
            // make_address sets an error when the host is not an IP address, so an error here
            // means a name that can be sent as SNI.
            if (ec) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, c.host.data(), c.host.size());  // names only, not addresses
            // GnuTLS keeps the pointer it is given for verification instead of copying the text,
            // so the name must live as long as the session.
            host_ = c.host;
            gnutls_session_set_verify_cert(session_, host_.c_str(), 0);
        }
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_push_function(session_, push);
        gnutls_transport_set_pull_function(session_, pull);
        return {};
    }

    asio::awaitable<util::Result<void>> handshake() {
        for (;;) {
            const int rv = gnutls_handshake(session_);
            // Flushed before the result is looked at: the peer needs this side's handshake
            // messages before it can answer, and on failure it should still get the alert.
            if (!co_await flush()) co_return util::fail("TLS: the connection broke");
            if (rv == 0) co_return util::Result<void>{};
            if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
                // The handshake stopped for lack of input, so it can only go on after more
                // ciphertext has arrived.
                if (!co_await fill()) co_return util::fail("TLS: the connection ended during the handshake");
                continue;
            }
            if (gnutls_error_is_fatal(rv)) {
                if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
                    // GnuTLS allocates the explanation, so it is copied into a string and then
                    // released with gnutls_free.
                    gnutls_datum_t text{};
                    const unsigned status = gnutls_session_get_verify_cert_status(session_);
                    gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session_), &text, 0);
                    std::string why(reinterpret_cast<const char*>(text.data), text.size);
                    gnutls_free(text.data);
                    co_return util::fail("TLS: {}", why);
                }
                co_return util::fail("TLS: {}", gnutls_strerror(rv));
            }
        }
    }

    // Tries GnuTLS first, since it may already hold decrypted bytes, and waits on the socket only
    // when it asks for more. The peer's TLS close and a fatal error both give 0; a non-fatal
    // result such as a warning alert goes round again.
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override {
        for (;;) {
            const auto n = gnutls_record_recv(session_, into.data(), into.size());
            if (n > 0) co_return static_cast<std::size_t>(n);
            if (n == 0) co_return 0;
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                if (!co_await fill()) co_return 0;
                continue;
            }
            if (gnutls_error_is_fatal(static_cast<int>(n))) co_return 0;
        }
    }

    // One send call may take only part of the data, as a TLS record holds at most 16 KiB of it, so
    // the loop continues from `done`. The records pile up in out_ and reach the socket together in
    // the final flush.
    asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = gnutls_record_send(session_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
                co_return false;
            }
            done += static_cast<std::size_t>(n);
        }
        co_return co_await flush();
    }

    void close() override {
        asio::error_code ec;
        s_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        s_.close(ec);
    }

private:
    // GnuTLS writes into `out_` and reads from `in_`; the socket work happens around its calls.
    static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t n) {
        auto* self = static_cast<TlsStream*>(p);
        const auto* b = static_cast<const std::uint8_t*>(data);
        // Accepts everything and does no socket work, so GnuTLS never sees a short or blocked
        // write.
        self->out_.insert(self->out_.end(), b, b + n);
        return static_cast<ssize_t>(n);
    }
    static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t n) {
        auto* self = static_cast<TlsStream*>(p);
        const std::size_t have = self->in_.size() - self->in_pos_;
        // With nothing buffered, 0 tells GnuTLS the connection has ended, while -1 with EAGAIN
        // makes the GnuTLS call return so that the coroutine can call fill and try again.
        if (have == 0) {
            if (self->ended_) return 0;
            gnutls_transport_set_errno(self->session_, EAGAIN);
            return -1;
        }
        const std::size_t take = std::min(have, n);
        std::memcpy(data, self->in_.data() + self->in_pos_, take);
        self->in_pos_ += take;
        return static_cast<ssize_t>(take);
    }
    // Replaces the contents of in_ with the next piece from the socket. An end or error is
    // remembered in ended_, so later calls fail at once and pull reports the end.
    asio::awaitable<bool> fill() {
        if (ended_) co_return false;
        in_.resize(16 * 1024);
        in_pos_ = 0;
        asio::error_code ec;
        const std::size_t n = co_await s_.async_read_some(asio::buffer(in_), asio::redirect_error(asio::use_awaitable, ec));
        in_.resize(ec ? 0 : n);
        if (ec || n == 0) ended_ = true;
        co_return !ended_;
    }
    asio::awaitable<bool> flush() {
        while (!out_.empty()) {
            std::vector<std::uint8_t> bytes;
            // The bytes are moved out before waiting because a concurrent call may append to out_,
            // which could reallocate the memory being written. The loop then sends whatever was
            // added meanwhile.
            bytes.swap(out_);
            asio::error_code ec;
            co_await asio::async_write(s_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        co_return true;
    }

    asio::ip::tcp::socket& s_;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
    std::string host_;
    std::vector<std::uint8_t> in_, out_;
    std::size_t in_pos_ = 0;
    bool ended_ = false;
};

}  // namespace

// The config is taken by value so that it lives in the coroutine across its waits. The stream is
// on the heap, so passing on its ownership leaves the address given to GnuTLS unchanged.
asio::awaitable<util::Result<std::unique_ptr<ByteStream>>> start_tls(asio::ip::tcp::socket& socket, TlsConfig config) {
    auto tls = std::make_unique<TlsStream>(socket);
    if (auto r = tls->init(config); !r) co_return std::unexpected(r.error());
    if (auto r = co_await tls->handshake(); !r) co_return std::unexpected(r.error());
    co_return std::unique_ptr<ByteStream>(std::move(tls));
}

}  // namespace net
