#include "relay_server.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "net/peer.hpp"
#include "net/relay_stream.hpp"
#include "net/source.hpp"
#include "util/log.hpp"

namespace relay_server {

namespace rl = net::relay;
using Clock = std::chrono::steady_clock;

namespace {

// What keeping one waiting message costs besides its bytes: its buffer's own record and the
// allocator's share, and its place in the queue.
constexpr std::size_t kKeepCost = 64;
constexpr std::size_t cost(std::size_t bytes) { return bytes + kKeepCost; }

// Up to this many bytes of waiting messages go out in one write.
constexpr std::size_t kWriteBytes = 64 * 1024;

// A message is at most MAX_MESSAGE bytes and its length: a reader's buffer needs little more.
constexpr std::size_t kReadBuffer = 4 * 1024;
static_assert(kReadBuffer >= rl::MAX_MESSAGE + 4);

// What a plain connection reads at once while its socket has bytes, without a turn of the event
// loop: as much as one write to a client takes, so that a burst is read, forwarded and joined into
// writes in one turn, as it was when every connection read through a buffer this size.
constexpr std::size_t kReadAhead = kWriteBytes;

// A plain TCP connection whose reads take what the socket already holds at once. An asynchronous
// read completes only in a later turn of the event loop, and each such read of a small buffer
// brought a write of its few frames to their client.
//
// Those reads go through one read-ahead buffer of each thread that runs the relay, taken by the
// connection whose turn it is while its reads fill what they are given. A connection waits for
// its socket only once it has used up what it read ahead, so none holds more between its turns
// than its small reader buffer.
class EagerTcpStream final : public net::ByteStream {
public:
    explicit EagerTcpStream(asio::ip::tcp::socket& s) : s_(s), inner_(s) {
        asio::error_code ec;
        s_.non_blocking(true, ec);
    }
    ~EagerTcpStream() override { idle(); }
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override {
        Ahead& a = ahead();
        if (a.owner != this && more_ && turn_ < kReadAhead) {
            if (!a.bytes) a.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
            asio::error_code ec;
            const std::size_t n = s_.read_some(asio::buffer(a.bytes.get(), kReadAhead), ec);
            if (!ec) {
                a.owner = this;
                a.begin = 0;
                a.end = n;
                turn_ += n;
                more_ = n == kReadAhead;
            } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
                co_return 0;
            }
        }
        if (a.owner == this) {
            const std::size_t n = std::min(into.size(), a.end - a.begin);
            std::memcpy(into.data(), a.bytes.get() + a.begin, n);
            if ((a.begin += n) == a.end) a.owner = nullptr;
            co_return n;
        }
        // Idle, or its turn is over: it waits like every other connection.
        turn_ = 0;
        const std::size_t n = co_await inner_.read_some(into);
        // A read that filled its buffer most likely left more behind.
        more_ = n == into.size();
        co_return n;
    }
    asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) override { co_return co_await inner_.write(bytes); }
    // All of `bytes`; `took` is told each time a part went out while more remain.
    asio::awaitable<bool> write(std::span<const std::uint8_t> bytes, const std::function<void()>& took) {
        for (std::size_t done = 0; done < bytes.size();) {
            asio::error_code ec;
            const std::size_t n = co_await s_.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done),
                                                               asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
            if ((done += n) < bytes.size()) took();
        }
        co_return true;
    }
    void close() override {
        idle();
        inner_.close();
    }
    // Gives back the read-ahead, with what it still held: the connection reads no more.
    void idle() {
        if (Ahead& a = ahead(); a.owner == this) a.owner = nullptr;
    }

private:
    struct Ahead {
        std::unique_ptr<std::uint8_t[]> bytes;  // kReadAhead, once a connection of the thread reads ahead
        const EagerTcpStream* owner = nullptr;  // whose bytes lie in [begin, end)
        std::size_t begin = 0, end = 0;
    };
    static Ahead& ahead() {
        thread_local Ahead a;
        return a;
    }

    asio::ip::tcp::socket& s_;
    net::TcpStream inner_;
    std::size_t turn_ = 0;
    bool more_ = false;
};

}  // namespace

struct Server::Client {
    asio::ip::tcp::socket socket;
    std::unique_ptr<net::ByteStream> stream;
    asio::steady_timer wake;
    std::deque<std::vector<std::uint8_t>> queue;  // framed messages waiting to be written
    std::size_t queued = 0;                       // their bytes, held to max_queue
    std::size_t held = 0;     // the bounds' count: the waiting messages and the write under way
    std::size_t writing = 0;  // the part of `held` that the write under way takes
    Clock::time_point since;  // its key among the holders while it holds anything
    SourcesHeld::iterator in_source;  // its source's share, while it holds anything
    // Since when frames for it have been dropped for room while it held others, and it has
    // taken none of what it holds.
    std::optional<Clock::time_point> full_since;
    std::array<std::uint8_t, rl::CHALLENGE> challenge{};
    std::optional<net::PeerId> id;
    double tokens = 0;
    Clock::time_point refill = Clock::now();
    bool closed = false;
    bool closing = false;  // a last message waits to be written, then the socket goes
    asio::ip::address source;  // net::source_block of where it connected from
    EagerTcpStream* plain = nullptr;  // `stream`, when it is plain TCP
    Client(asio::ip::tcp::socket s, asio::ip::address from)
        : socket(std::move(s)), wake(socket.get_executor()), source(from) {}
    // Up to kWriteBytes of the waiting messages joined into one write; `writing` takes their count.
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> out;
        while (!queue.empty() && (out.empty() || out.size() + queue.front().size() <= kWriteBytes)) {
            out.insert(out.end(), queue.front().begin(), queue.front().end());
            queued -= queue.front().size();
            writing += cost(queue.front().size());
            queue.pop_front();
        }
        return out;
    }
};

namespace {

// What a write to a TLS client takes at most: the TLS stream tells nothing of a write under way.
constexpr std::size_t kTlsPiece = 16 * 1024;

// All of `bytes` to `c`; `took` is told each time a part went out while more remain.
asio::awaitable<bool> write_out(Server::Client& c, std::span<const std::uint8_t> bytes, const std::function<void()>& took) {
    if (c.plain) co_return co_await c.plain->write(bytes, took);
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(kTlsPiece, bytes.size() - done);
        if (!co_await c.stream->write(bytes.subspan(done, n))) co_return false;
        if ((done += n) < bytes.size()) took();
    }
    co_return true;
}

}  // namespace

Server::Server(asio::io_context& io, Options o)
    : io_(io), options_(std::move(o)), acceptor_(io), discovery_(io), second_(io) {}

Server::~Server() = default;

util::Result<std::shared_ptr<Server>> Server::start(asio::io_context& io, Options options) {
    if (sodium_init() < 0) return util::fail("the crypto library did not start");
    auto s = std::shared_ptr<Server>(new Server(io, std::move(options)));
    asio::error_code ec;
    const asio::ip::tcp::endpoint at(s->options_.address, s->options_.port);
    s->acceptor_.open(at.protocol(), ec);
    if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s->acceptor_.bind(at, ec);
    if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::fail("could not listen on {}:{}: {}", at.address().to_string(), at.port(), ec.message());
    for (auto [sock, port] : {std::pair{&s->discovery_, s->options_.discovery}, std::pair{&s->second_, s->options_.second}}) {
        const asio::ip::udp::endpoint u(s->options_.address, port);
        sock->open(u.protocol(), ec);
        if (!ec) sock->bind(u, ec);
        if (ec) return util::fail("could not bind UDP {}:{}: {}", u.address().to_string(), u.port(), ec.message());
    }
    asio::co_spawn(io, s->accept_loop(), asio::detached);
    asio::co_spawn(io, s->discovery_loop(s->discovery_), asio::detached);
    asio::co_spawn(io, s->discovery_loop(s->second_), asio::detached);
    asio::co_spawn(io, s->stall_loop(), asio::detached);
    return s;
}

asio::ip::tcp::endpoint Server::local() const {
    asio::error_code ec;
    return acceptor_.local_endpoint(ec);
}
std::uint16_t Server::discovery_port() const {
    asio::error_code ec;
    return discovery_.local_endpoint(ec).port();
}
std::uint16_t Server::second_port() const {
    asio::error_code ec;
    return second_.local_endpoint(ec).port();
}

void Server::close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    discovery_.close(ec);
    second_.close(ec);
    auto clients = logged_in_;
    for (auto& [id, c] : clients) shut(*c);
    logged_in_.clear();
    records_.clear();
}

asio::awaitable<void> Server::accept_loop() {
    auto self = shared_from_this();
    while (!closed_) {
        asio::error_code ec;
        auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (closed_ || ec == asio::error::operation_aborted) break;
            continue;
        }
        const auto remote = sock.remote_endpoint(ec);
        if (ec) continue;
        // Counted here, before the next accept, so that no burst of connections passes a bound.
        // Those past one are closed as they go out of scope.
        const asio::ip::address from = net::source_block(remote.address());
        if (connected_ >= options_.max_clients) continue;
        if (auto it = per_source_.find(from); it != per_source_.end() && it->second >= options_.max_per_source) continue;
        ++connected_;
        ++per_source_[from];
        sock.set_option(asio::ip::tcp::no_delay(true), ec);
        if (options_.send_buffer) sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(options_.send_buffer)), ec);
        auto c = std::make_shared<Client>(std::move(sock), from);
        asio::co_spawn(io_, serve(c), asio::detached);
    }
}

asio::awaitable<void> Server::write_loop(std::shared_ptr<Client> c) {
    auto self = shared_from_this();
    while (!c->closed) {
        if (c->queue.empty() && c->closing) {
            shut(*c);
            break;
        }
        if (c->queue.empty()) {
            c->wake.expires_at(Clock::time_point::max());
            asio::error_code ec;
            co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto bytes = c->take();
        // It takes what it is sent, in part or whole: it has not stalled.
        const std::function<void()> took = [&] {
            if (c->closed) return;
            c->full_since.reset();
            touched(*c);
        };
        const bool written = co_await write_out(*c, bytes, took);
        bytes = {};
        // A client closed meanwhile has given back all it held.
        if (c->closed) break;
        unhold(*c, std::exchange(c->writing, 0));
        if (!written) {
            shut(*c);
            break;
        }
        took();
    }
}

asio::awaitable<void> Server::stall_loop() {
    auto self = shared_from_this();
    asio::steady_timer tick(io_);
    const auto every = std::clamp<Clock::duration>(options_.stall / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    while (!closed_) {
        tick.expires_after(every);
        asio::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) break;
        const auto now = Clock::now();
        std::vector<Client*> stalled;
        for (const auto& [since, c] : holders_)
            if (c->full_since && now - *c->full_since >= options_.stall) stalled.push_back(c);
        for (Client* c : stalled) {
            ++closed_unread_;
            if (c->id) util::log::get("relay").info("{} read nothing for {} ms: closed", net::ShortKey::of(*c->id).text(), options_.stall.count());
            shut(*c);
        }
    }
}

void Server::hold(Client& c, std::size_t bytes) {
    if (bytes == 0) return;
    if (c.held == 0) {
        c.since = Clock::now();
        holders_.emplace(c.since, &c);
        c.in_source = source_held_.try_emplace(c.source).first;
        c.in_source->second.holders.emplace(c.since, &c);
    }
    c.held += bytes;
    held_ += bytes;
    peak_held_ = std::max(peak_held_, held_);
    const std::size_t in_source = c.in_source->second.bytes += bytes;
    peak_held_per_source_ = std::max(peak_held_per_source_, in_source);
}

void Server::unhold(Client& c, std::size_t bytes) {
    if (bytes == 0) return;
    c.held -= bytes;
    held_ -= bytes;
    SourceHeld& source = c.in_source->second;
    source.bytes -= bytes;
    if (c.held == 0) {
        holders_.erase({c.since, &c});
        source.holders.erase({c.since, &c});
        if (source.holders.empty()) source_held_.erase(c.in_source);
        // It has taken all it was sent: whatever was dropped for it, it is not what holds it up.
        c.full_since.reset();
    }
}

void Server::touched(Client& c) {
    if (c.held == 0) return;
    const auto now = Clock::now();
    for (Order* order : {&holders_, &c.in_source->second.holders}) {
        auto place = order->extract({c.since, &c});
        place.value().first = now;
        order->insert(std::move(place));
    }
    c.since = now;
}

void Server::shut(Client& c) {
    if (c.closed) return;
    c.closed = true;
    // The write under way fails with the socket; its bytes go with it.
    unhold(c, c.held);
    c.writing = 0;
    c.queue.clear();
    c.queued = 0;
    c.full_since.reset();
    asio::error_code ec;
    c.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
    c.wake.cancel();
}

bool Server::make_room(Client& c, std::size_t bytes) {
    std::optional<Clock::time_point> now;  // read only once room is short
    for (;;) {
        SourceHeld* source = nullptr;
        if (c.held) {
            source = &c.in_source->second;
        } else if (auto it = source_held_.find(c.source); it != source_held_.end()) {
            source = &it->second;
        }
        Order* order = nullptr;
        if ((source ? source->bytes : 0) + bytes > options_.max_held_per_source) {
            if (!source) return false;
            order = &source->holders;
        } else if (held_ + bytes > options_.max_held) {
            order = &holders_;
        } else {
            return true;
        }
        if (!now) now = Clock::now();
        // A client that holds nothing has taken everything it was sent.
        const Clock::time_point mine = c.held ? c.since : *now;
        const auto oldest = order->begin();
        if (oldest == order->end() || oldest->second == &c || oldest->first >= mine || *now - oldest->first < options_.unread)
            return false;
        Client& idle = *oldest->second;
        ++closed_unread_;
        if (idle.id) util::log::get("relay").info("{} read nothing while the relay was full: closed", net::ShortKey::of(*idle.id).text());
        shut(idle);
    }
}

bool Server::push(const std::shared_ptr<Client>& cp, const rl::Message& m) {
    Client& c = *cp;
    if (c.closed) return false;
    auto bytes = rl::encode_framed(m);
    if (c.queued + bytes.size() > options_.max_queue || !make_room(c, cost(bytes.size()))) {
        // A client that holds nothing has taken all it was sent: the room went to the others.
        if (c.held > 0 && !c.full_since) c.full_since = Clock::now();
        return false;
    }
    c.queued += bytes.size();
    hold(c, cost(bytes.size()));
    c.queue.push_back(std::move(bytes));
    c.wake.cancel();
    return true;
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Server::serve(std::shared_ptr<Client> c) {
    auto self = shared_from_this();
    // Whoever has not logged in when the time is up (TLS included) is let go.
    asio::steady_timer deadline(io_, options_.login);
    std::weak_ptr<Client> weak = c;
    std::weak_ptr<Server> weak_self = self;
    deadline.async_wait([weak, weak_self](const asio::error_code& ec) {
        if (ec) return;
        auto c = weak.lock();
        auto server = weak_self.lock();
        if (c && server && !c->id) server->shut(*c);
    });
    if (!options_.cert_file.empty()) {
        net::TlsConfig tls;
        tls.server = true;
        tls.cert_file = options_.cert_file;
        tls.key_file = options_.key_file;
        auto s = co_await net::start_tls(c->socket, std::move(tls));
        if (!s) {
            deadline.cancel();
            release(*c);
            shut(*c);
            co_return;
        }
        c->stream = std::move(*s);
    } else {
        auto plain = std::make_unique<EagerTcpStream>(c->socket);
        c->plain = plain.get();
        c->stream = std::move(plain);
    }
    randombytes_buf(c->challenge.data(), c->challenge.size());
    push(c, rl::Greeting{c->challenge, discovery_port(), options_.announce_second ? options_.announce_second : second_port()});
    asio::co_spawn(io_, write_loop(c), asio::detached);
    c->tokens = options_.frame_rate;
    rl::MessageReader<net::ByteStream> reader(*c->stream, kReadBuffer);
    while (!c->closed && !closed_) {
        auto body = co_await reader.next();
        if (!body) break;
        auto m = rl::decode(*body);
        if (!m) {
            push(c, rl::Refused{m.error()});
            c->closing = true;
        } else {
            handle(c, std::move(*m));
        }
        if (c->closing) break;
    }
    // What it sent after its last message is not read: no read-ahead stays for its last second.
    if (c->plain) c->plain->idle();
    deadline.cancel();
    if (c->id) {
        if (auto it = logged_in_.find(*c->id); it != logged_in_.end() && it->second == c) {
            logged_in_.erase(it);
            // Nobody can be told where a peer is while it is away; it publishes again on its return.
            if (records_.erase(*c->id)) util::log::get("relay").info("{} logged out: its record is dropped", net::ShortKey::of(*c->id).text());
        }
    }
    release(*c);
    // The writer sends a last refusal, then closes; a reader that does not take it is not waited for.
    c->closing = true;
    c->wake.cancel();
    asio::steady_timer t(io_, std::chrono::seconds(1));
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    shut(*c);
}
#pragma GCC diagnostic pop

void Server::release(const Client& c) {
    --connected_;
    if (auto it = per_source_.find(c.source); it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

void Server::handle(const std::shared_ptr<Client>& cp, rl::Message m) {
    Client& c = *cp;
    if (auto* login = std::get_if<rl::Login>(&m)) {
        if (c.id) return;
        if (!rl::verify_login(*login, c.challenge)) {
            push(cp, rl::Refused{"the login signature is wrong"});
            c.closing = true;
            return;
        }
        c.id = login->id;
        // A newer login of the same id takes its place.
        auto& slot = logged_in_[login->id];
        if (slot) shut(*slot);
        slot = cp;
        push(cp, rl::LoggedIn{});
        return;
    }
    if (!c.id) {  // nothing else before a login
        push(cp, rl::Refused{"log in first"});
        c.closing = true;
        return;
    }
    if (auto* send = std::get_if<rl::Send>(&m)) {
        const auto now = Clock::now();
        c.tokens = std::min<double>(options_.frame_rate, c.tokens + std::chrono::duration<double>(now - c.refill).count() * options_.frame_rate);
        c.refill = now;
        if (c.tokens < 1) {
            ++dropped_;
            return;
        }
        c.tokens -= 1;
        auto it = logged_in_.find(send->peer);
        if (it == logged_in_.end() || !push(it->second, rl::Frame{*c.id, std::move(send->payload)})) {
            ++dropped_;
            return;
        }
        ++forwarded_;
    } else if (auto* publish = std::get_if<rl::Publish>(&m)) {
        auto& r = publish->record;
        if (r.id != *c.id || !rl::verify_record(r)) {
            push(cp, rl::Refused{"that address record is not yours"});
            util::log::get("relay").info("refused an address record from {}", net::ShortKey::of(*c.id).text());
            return;
        }
        auto it = records_.find(r.id);
        if (it == records_.end() || it->second.sequence < r.sequence) records_[r.id] = std::move(r);
    } else if (auto* lookup = std::get_if<rl::Lookup>(&m)) {
        rl::Found f{lookup->id, std::nullopt};
        if (auto it = records_.find(lookup->id); it != records_.end()) f.record = it->second;
        push(cp, f);
    }
    // Greetings, frames and answers are the relay's own messages: one sent to it is ignored.
}

asio::awaitable<void> Server::discovery_loop(asio::ip::udp::socket& s) {
    auto self = shared_from_this();
    std::array<std::uint8_t, 64> buf;
    while (!closed_) {
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        const auto n = co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (closed_ || ec == asio::error::operation_aborted) break;
            continue;
        }
        auto ask = rl::decode_control(std::span(buf.data(), n));
        if (!ask || !std::holds_alternative<rl::DiscoveryAsk>(*ask)) continue;
        const auto answer = rl::encode_control(rl::DiscoveryAnswer{std::get<rl::DiscoveryAsk>(*ask).nonce, from});
        s.send_to(asio::buffer(answer), from, 0, ec);
    }
}

}  // namespace relay_server
