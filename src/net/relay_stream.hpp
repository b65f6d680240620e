#pragma once
// Length-prefixed relay messages over a byte stream (TCP): a buffered reader that checks each
// length against the cap before taking the body, and a writer queue with a byte cap.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "net/relay_messages.hpp"
#include "net/relay_tls.hpp"
#include "util/bytes.hpp"

namespace net::relay {

inline asio::awaitable<std::size_t> read_some(asio::ip::tcp::socket& s, std::span<std::uint8_t> into) {
    asio::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
}
inline asio::awaitable<std::size_t> read_some(ByteStream& s, std::span<std::uint8_t> into) { co_return co_await s.read_some(into); }

template <class Stream>
class MessageReader {
public:
    // `buffer` bytes are read at a time; a message and its length must fit.
    explicit MessageReader(Stream& s, std::size_t buffer = 64 * 1024) : s_(s), buf_(std::max<std::size_t>(buffer, MAX_MESSAGE + 4)) {}

    // The next message body; nothing when the stream ended, broke, or sent a length above the cap.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> next() {
        for (;;) {
            if (end_ - begin_ >= 4) {
                const std::uint32_t n = util::load_le<std::uint32_t>(buf_.data() + begin_);
                if (n > MAX_MESSAGE) co_return std::nullopt;
                if (end_ - begin_ >= 4 + n) {
                    std::vector<std::uint8_t> body(buf_.begin() + static_cast<std::ptrdiff_t>(begin_ + 4),
                                                   buf_.begin() + static_cast<std::ptrdiff_t>(begin_ + 4 + n));
                    begin_ += 4 + n;
                    co_return body;
                }
            }
            if (begin_ > 0) {  // keep the unread part at the front
                std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            const std::size_t got = co_await read_some(s_, std::span(buf_.data() + end_, buf_.size() - end_));
            if (got == 0) co_return std::nullopt;
            end_ += got;
        }
    }

private:
    Stream& s_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// Messages waiting to be written; past `cap` bytes new ones are dropped (frames are best effort).
class WriteQueue {
public:
    explicit WriteQueue(std::size_t cap) : cap_(cap) {}
    bool push(std::vector<std::uint8_t> bytes) {
        if (bytes_ + bytes.size() > cap_) return false;
        bytes_ += bytes.size();
        q_.push_back(std::move(bytes));
        return true;
    }
    bool empty() const { return q_.empty(); }
    std::size_t bytes() const { return bytes_; }
    // Up to 64 KiB of waiting messages joined into one write.
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> out;
        while (!q_.empty() && (out.empty() || out.size() + q_.front().size() <= 64 * 1024)) {
            out.insert(out.end(), q_.front().begin(), q_.front().end());
            bytes_ -= q_.front().size();
            q_.pop_front();
        }
        return out;
    }

private:
    std::size_t cap_;
    std::size_t bytes_ = 0;
    std::deque<std::vector<std::uint8_t>> q_;
};

}  // namespace net::relay
