/*
 * Runs one relay connection with two coroutines on an io_context. run() resolves, connects, adds
 * TLS for https, answers the relay's greeting with a signed login and then hands incoming messages
 * on; write_loop() sends what push() queued. The state goes from Connecting to Up to Down, or
 * straight to Down, which is final: set_state() then closes the socket and wakes whoever waits,
 * and the coroutines leave when they see it. No member is locked, so calls must come from the
 * thread that runs the io_context.
 */
#include "net/relay_link.hpp"

#include "net/names.hpp"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// The URL's host as a name to resolve ("[v6]" loses its brackets) and its port.
std::pair<std::string, std::uint16_t> host_port(const Url& url) {
    std::string host = url.host.value_or("");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A port in the URL wins. The fallback of 443 means "https" here, since run() turns other
    // schemes away before it calls this.
    const std::uint16_t port = url.port ? *url.port : (url.scheme == "http" ? 80 : 443);
    return {host, port};
}

}  // namespace

RelayLink::RelayLink(asio::io_context& io, Params p)
    : io_(io), params_(std::move(p)), socket_(io), wake_(io), queue_(params_.max_queue) {}

RelayLink::~RelayLink() = default;

// The constructor is private, so make_shared cannot be used. The shared_ptr has to exist before
// run() starts, because run() calls shared_from_this() to keep the link alive while it works.
std::shared_ptr<RelayLink> RelayLink::start(asio::io_context& io, Params params) {
    auto link = std::shared_ptr<RelayLink>(new RelayLink(io, std::move(params)));
    asio::co_spawn(io, link->run(), asio::detached);
    return link;
}

void RelayLink::set_state(State s, std::string error) {
    // The first Down wins: later calls neither replace its error nor call on_state again, so
    // callers may report Down without checking.
    if (state_ == State::Down) return;
    state_ = s;
    if (s == State::Down) {
        error_ = std::move(error);
        asio::error_code ec;
        // Closing ends a pending connect, read or write with an error, which lets run() and
        // write_loop() resume and stop.
        socket_.close(ec);
        wake_.cancel();
        // Each lookup erases its own entry once it resumes. cancel() only queues that resumption,
        // so the map does not change under this loop.
        for (auto& [id, p] : lookups_)
            if (p->timer) p->timer->cancel();
    }
    if (params_.on_state) params_.on_state(*this);
}

void RelayLink::close() {
    // What is queued (a connection's last close, say) is written first, for at most a second.
    if (up() && !queue_.empty()) {
        closing_ = true;
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(1));
        // The handler owns both the timer and the link, so they last until it fires. If
        // write_loop() has emptied the queue and gone Down by then, this call does nothing.
        timer->async_wait([timer, self = shared_from_this()](const asio::error_code&) { self->set_state(State::Down, "closed"); });
        return;
    }
    set_state(State::Down, "closed");
}

void RelayLink::push(const relay::Message& m) {
    if (state_ == State::Down) return;
    // The cancel wakes an idle write_loop(). If the loop is in the middle of a write it has no
    // effect, and none is needed, as the loop looks at the queue again before it waits.
    if (queue_.push(relay::encode_framed(m))) wake_.cancel();
}

void RelayLink::send(const PeerId& to, std::span<const std::uint8_t> payload) {
    // encode() would cut a longer payload to MAX_FRAME, so it is dropped whole here.
    if (!up() || payload.size() > relay::MAX_FRAME) return;
    push(relay::Send{to, std::vector<std::uint8_t>(payload.begin(), payload.end())});
}

void RelayLink::publish(const relay::AddressRecord& record) {
    if (up()) push(relay::Publish{record});
}

asio::awaitable<util::Result<std::optional<relay::AddressRecord>>> RelayLink::lookup(PeerId id, std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    if (!up()) co_return util::fail("the relay {} is not reachable", url().text());
    auto pending = std::make_shared<Pending>();
    asio::steady_timer timer(io_, limit);
    // The timer is both the limit and the signal: run() cancels it when an answer comes,
    // set_state() when the link goes Down. The entry is erased right after the wait, before this
    // pointer could dangle.
    pending->timer = &timer;
    const auto it = lookups_.emplace(id, pending);
    push(relay::Lookup{id});
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    lookups_.erase(it);
    // The outer optional says that an answer came, the inner one whether the relay has a record,
    // so "no record" is a success. It is tested before the state so that an answer still counts if
    // the link was lost just after it.
    if (pending->answer) co_return std::move(*pending->answer);
    if (state_ == State::Down) co_return util::fail("the relay {} went away", url().text());
    co_return util::fail("the relay {} did not answer", url().text());
}

asio::awaitable<void> RelayLink::write_loop() {
    auto self = shared_from_this();
    while (state_ != State::Down) {
        if (queue_.empty() && closing_) {
            set_state(State::Down, "closed");
            break;
        }
        if (queue_.empty()) {
            // This expiry is never reached; only a cancel ends the wait.
            wake_.expires_at(Clock::time_point::max());
            asio::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto bytes = queue_.take();
        if (!co_await stream_->write(bytes)) set_state(State::Down, "the connection to the relay broke");
    }
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> RelayLink::run() {
    auto self = shared_from_this();
    const Url& url = params_.relay.url;
    if (url.scheme != "http" && url.scheme != "https") {
        set_state(State::Down, fmt::format("{}: a relay is \"http\" or \"https\"", url.text()));
        co_return;
    }
    // Connecting, the greeting and the login together get the login time.
    asio::steady_timer deadline(io_, params_.login);
    // The weak pointer keeps the timer from prolonging the link's life. The state is tested
    // besides ec because a timer that has already expired can no longer be cancelled, and its
    // handler may run just after the login succeeded.
    deadline.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        if (auto s = weak.lock(); s && !ec && s->state_ == State::Connecting) s->set_state(State::Down, "the relay did not let us log in in time");
    });
    const auto [host, port] = host_port(url);
    asio::ip::tcp::resolver resolver(io_);
    asio::error_code ec;
    const auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    // The deadline or close() may have set Down during the wait; set_state() then keeps their
    // error.
    if (ec || state_ == State::Down) {
        set_state(State::Down, fmt::format("{}: {}", host, ec ? ec.message() : "gave up"));
        co_return;
    }
    co_await asio::async_connect(socket_, found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || state_ == State::Down) {
        set_state(State::Down, fmt::format("{}: {}", url.text(), ec ? ec.message() : "gave up"));
        co_return;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto peer_address = socket_.remote_endpoint(ec).address();
    if (url.scheme == "https") {
        TlsConfig tls;
        tls.host = host;
        tls.ca_file = params_.ca_file;
        auto s = co_await start_tls(socket_, std::move(tls));
        if (!s || state_ == State::Down) {
            set_state(State::Down, s ? "gave up" : fmt::format("{}: {}", url.text(), s.error()));
            co_return;
        }
        stream_ = std::move(*s);
    } else {
        stream_ = std::make_unique<TcpStream>(socket_);
    }
    // Started only now because it writes through stream_. Nothing is queued earlier: the login
    // follows the greeting, and the public senders require Up.
    asio::co_spawn(io_, write_loop(), asio::detached);
    relay::MessageReader<ByteStream> reader(*stream_);
    while (state_ != State::Down) {
        auto body = co_await reader.next();
        if (!body) break;
        auto m = relay::decode(*body);
        if (!m) {
            set_state(State::Down, fmt::format("the relay sent {}", m.error()));
            break;
        }
        if (auto* g = std::get_if<relay::Greeting>(&*m)) {
            // A repeated greeting after the login is ignored, so the discovery endpoints stay as
            // they were.
            if (state_ != State::Connecting) continue;
            discovery_ = asio::ip::udp::endpoint(peer_address, g->discovery);
            second_ = asio::ip::udp::endpoint(peer_address, g->second);
            push(relay::Login{params_.id, relay::sign_login(g->challenge, params_.seed)});
        } else if (std::holds_alternative<relay::LoggedIn>(*m)) {
            if (state_ == State::Connecting) {
                deadline.cancel();
                set_state(State::Up);
            }
        } else if (auto* f = std::get_if<relay::Frame>(&*m)) {
            if (up() && params_.on_frame) params_.on_frame(*this, f->peer, f->payload);
        } else if (auto* found = std::get_if<relay::Found>(&*m)) {
            // One answer serves all lookups waiting for this id, even if each sent its own
            // request.
            for (auto [it, end] = lookups_.equal_range(found->id); it != end; ++it) {
                if (it->second->answer) continue;
                it->second->answer = found->record;
                if (it->second->timer) it->second->timer->cancel();
            }
        } else if (auto* r = std::get_if<relay::Refused>(&*m)) {
            if (state_ == State::Connecting) set_state(State::Down, fmt::format("the relay refused: {}", names::clean_chat(r->text)));
        }
    }
    deadline.cancel();
    // Changes nothing if the link is already Down; otherwise the reader ended by itself.
    set_state(State::Down, error_.empty() ? "the relay closed the connection" : error_);
}
#pragma GCC diagnostic pop

}  // namespace net
