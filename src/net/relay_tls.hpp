#pragma once
// The byte stream under the relay protocol: plain TCP ("http" relays) or TLS over it ("https"),
// with GnuTLS driven from memory buffers so that it runs on the endpoint's single-threaded asio
// loop. One reader and one writer may use a stream at once.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "util/result.hpp"

namespace net {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Some bytes; 0 once the stream has ended or broken.
    virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) = 0;
    // All of them; false when the stream broke.
    virtual asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) = 0;
    virtual void close() = 0;
};

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket& s) : s_(s) {}
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override;
    asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) override;
    void close() override;

private:
    asio::ip::tcp::socket& s_;
};

struct TlsConfig {
    bool server = false;
    std::string host;       // a client's: the name (or IP address) the certificate must be for
    std::string ca_file;    // a client's trust besides the system's (PEM); tests bring theirs
    std::string cert_file;  // a server's certificate chain and key (PEM)
    std::string key_file;
};

// Runs the TLS handshake over a connected socket, which must outlive the stream.
asio::awaitable<util::Result<std::unique_ptr<ByteStream>>> start_tls(asio::ip::tcp::socket& socket, TlsConfig config);

}  // namespace net
