#pragma once
// Each connection the session sends messages on (lobby messages, and the state hashes of a mesh
// link) has an outbox of its own, drained by a task of its own one message after another: the
// session's loop only puts messages in, so no member that is slow to take them holds up the loop,
// and the order of messages to one member is the order they were put in.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "net/channels_async.hpp"
#include "net/conn.hpp"
#include "net/endpoint.hpp"

namespace net::session::impl {

// Bytes held in every outbox of this process, and the most held at once (what the host holds for
// peers that do not take their messages).
inline std::atomic<std::uint64_t> outbox_bytes{0};
inline std::atomic<std::uint64_t> outbox_peak{0};

inline void outbox_tally_add(std::uint64_t n) {
    const std::uint64_t now = outbox_bytes.fetch_add(n) + n;
    std::uint64_t peak = outbox_peak.load();
    while (now > peak && !outbox_peak.compare_exchange_weak(peak, now)) {
    }
}
inline void outbox_tally_sub(std::uint64_t n) { outbox_bytes.fetch_sub(n); }

// What the loop hears back of a send whose result matters to it.
enum class SendTag : std::uint8_t {
    None,
    Fatal,     // a guest's message to its host that ends the session when the host takes none of it
    HandOver,  // the host's hand-over to the player it promotes
};

struct SendResult {
    PeerId peer = PeerId::trusted({});
    std::uint64_t connection = 0;
    SendTag tag = SendTag::None;
    bool ok = false;
    bool slow = false;  // it failed because the peer took nothing within the send deadline
    std::string error;
};

struct OutItem {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // A message kind of which only the latest copy matters (roster, standings), or -1.
    int latest = -1;
    bool acked = false;  // waits (at most acked_wait) for the peer's acknowledgement before the next
    SendTag tag = SendTag::None;
    // Not a message: the connection's close, once everything before it has gone.
    std::optional<std::pair<std::uint64_t, std::string>> close;
    std::uint64_t size() const { return bytes ? bytes->size() : 0; }
};

// One message under way: its deadline, and how its send ended.
struct SendAttempt {
    Timer timer;
    std::optional<util::Result<void>> result;
    std::shared_ptr<std::int64_t> stream = std::make_shared<std::int64_t>(-1);
};

// A message handed to the connection whose bytes the peer has not all acknowledged yet.
struct Flight {
    std::int64_t stream = -1;
    Clock::time_point since;
};

struct Outbox {
    std::shared_ptr<Connection> conn;
    std::deque<OutItem> items;
    std::uint64_t bytes = 0;  // of all items, the one under way included
    // Messages sent and not yet acknowledged. A peer may grant streams without end and no room for
    // their bytes: what it has not taken counts against the budget as what still waits does.
    std::deque<Flight> flight;
    bool sending = false;     // the front item is under way
    bool close_slow = false;  // a peer too slow to take a message is closed as too slow
    bool stopped = false;     // the session is gone
    Timer idle;
    std::weak_ptr<SendAttempt> attempt;
    Outbox(std::shared_ptr<Connection> c, bool slow) : conn(std::move(c)), close_slow(slow), idle(conn->io()) {}
    ~Outbox() { outbox_tally_sub(bytes); }
    // The session is gone: the task ends at once, whatever it waits for.
    void stop() {
        stopped = true;
        idle.cancel();
        if (auto a = attempt.lock()) a->timer.cancel();
    }
    // Bytes of sent messages the peer has not acknowledged yet; the ones it has go.
    std::uint64_t in_flight() {
        std::erase_if(flight, [&](const Flight& f) { return conn->unacked(f.stream) == 0; });
        std::uint64_t n = 0;
        for (const auto& f : flight) n += conn->unacked(f.stream);
        return n;
    }
    bool has_close() const {
        for (const auto& i : items)
            if (i.close) return true;
        return false;
    }
    void drop_front() {
        bytes -= items.front().size();
        outbox_tally_sub(items.front().size());
        items.pop_front();
    }
};

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

inline void report(const QueueSender<SendResult>& results, const Outbox& box, const OutItem& item, bool ok, bool slow,
                   std::string error) {
    if (item.tag == SendTag::None) return;
    results.send(SendResult{box.conn->remote_id(), box.conn->identity(), item.tag, ok, slow, std::move(error)});
}

// The outbox's task: one message after another until the connection ends, the outbox closes it or
// the session is gone. A peer that takes no message within the send deadline is closed as too slow
// (an outbox that ends in a close of its own closes with that instead, at once); on the host link,
// which is never closed for it, the loop hears of it and the send goes on waiting.
inline asio::awaitable<void> drain(std::shared_ptr<Outbox> box, Timing timing, std::uint64_t budget, QueueSender<SendResult> results) {
    using Attempt = SendAttempt;
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        while (box->items.empty() && !box->stopped && !box->conn->close_info()) {
            box->idle.expires_at(Clock::time_point::max());
            asio::error_code ec;
            co_await box->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (box->stopped || box->conn->close_info()) break;
        // Past a quarter of the budget unacknowledged the next message waits, in the outbox, where a
        // newer roster still takes its place: a slow peer gets the latest as fast as it takes them.
        // A peer that has not acknowledged the oldest of them within the send deadline is too slow.
        bool slow = false;
        while (!box->stopped && !box->conn->close_info() && !box->items.front().close) {
            const std::uint64_t held = box->in_flight();
            if (box->flight.empty() || held + box->items.front().size() <= budget / 4) break;
            const auto until = box->flight.front().since + timing.send_deadline;
            if (Clock::now() >= until) {
                if (box->close_slow) {
                    slow = true;
                    break;
                }
                box->flight.front().since = Clock::now();  // the host link is never closed for it
                continue;
            }
            co_await box->conn->acked(box->flight.front().stream, until);
        }
        if (box->stopped || box->conn->close_info()) break;
        if (slow) {
            if (box->has_close()) {
                while (!box->items.front().close) {
                    report(results, *box, box->items.front(), false, true, "the peer took none of its messages in time");
                    box->drop_front();
                }
                continue;
            }
            box->conn->close(conn::CLOSE_TOO_SLOW, "too slow");
            break;
        }
        OutItem item = box->items.front();
        if (item.close) {
            box->conn->close(item.close->first, item.close->second);
            break;
        }
        box->sending = true;
        auto st = std::make_shared<Attempt>(Attempt{Timer(ex), std::nullopt});
        box->attempt = st;
        st->timer.expires_after(timing.send_deadline + (item.acked ? timing.acked_wait : std::chrono::milliseconds(0)));
        asio::co_spawn(
            ex,
            [](std::shared_ptr<Connection> c, std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::shared_ptr<Attempt> st,
               std::optional<std::chrono::milliseconds> acked) -> asio::awaitable<void> {
                // Two awaits in one conditional expression are miscompiled by g++ 12.
                if (acked) st->result = co_await c->send_and_wait(std::vector<std::uint8_t>(*bytes), *acked);
                else st->result = co_await c->send(std::vector<std::uint8_t>(*bytes), st->stream);
                st->timer.cancel();
            }(box->conn, item.bytes, st, item.acked ? std::optional(timing.acked_wait) : std::nullopt),
            asio::detached);
        if (!st->result) {
            asio::error_code ec;
            co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!st->result && !box->stopped) {
            const std::string slow = fmt::format("the peer took no message for {} s", timing.send_deadline.count() / 1000);
            if (box->has_close()) {
                // Everything up to the close is given up: the close says why.
                while (!box->items.front().close) {
                    report(results, *box, box->items.front(), false, true, slow);
                    box->drop_front();
                }
                box->sending = false;
                continue;
            }
            report(results, *box, item, false, true, slow);
            if (box->close_slow) {
                box->conn->close(conn::CLOSE_TOO_SLOW, "too slow");
                break;
            }
            item.tag = SendTag::None;  // heard once
            st->timer.expires_at(Clock::time_point::max());
            asio::error_code ec;
            if (!st->result) co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (box->stopped) break;
        const bool ok = st->result && st->result->has_value();
        if (ok && *st->stream >= 0) box->flight.push_back(Flight{*st->stream, Clock::now()});
        report(results, *box, item, ok, false, ok || !st->result ? std::string() : st->result->error());
        box->sending = false;
        if (!box->items.empty()) box->drop_front();
    }
    // What was left is never sent.
    for (const auto& i : box->items)
        if (!i.close) report(results, *box, i, false, false, "the connection ended");
    while (!box->items.empty()) box->drop_front();
    box->sending = false;
}

#pragma GCC diagnostic pop

}  // namespace net::session::impl
