#include "server.hpp"

#include <algorithm>
#include <deque>

#include "net/names.hpp"
#include "net/protocols.hpp"
#include "net/source.hpp"

namespace realm_server {

using net::realm::RealmAnswer;
using net::realm::RealmRefusal;
using net::realm::RealmRequest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MAX_TEXT = 64;

bool valid_info(const net::realm::LobbyInfo& info) {
    if (info.name.size() > MAX_TEXT || info.track.size() > MAX_TEXT || info.version.size() > MAX_TEXT) return false;
    auto name = net::names::lobby_name(info.name);
    return name && !name->empty() && *name == info.name;
}

// Where a host's connection comes from: its address while packets come straight from it, none
// while they come only through a relay, which knows the address and bounds it in turn.
std::optional<asio::ip::address> source_of(const net::Connection& conn) {
    if (conn.path_kind() != net::PathKind::Direct) return std::nullopt;
    return net::source_block(conn.stats().remote.address());
}

RealmAnswer refused(RealmRefusal r) {
    RealmAnswer a;
    a.kind = RealmAnswer::Kind::Refused;
    a.refusal = r;
    return a;
}

}  // namespace

util::Result<std::shared_ptr<Server>> Server::start(asio::io_context& io, Options options) {
    auto server = std::shared_ptr<Server>(new Server());
    options.endpoint.alpns = {net::REALM_ALPN};
    options.endpoint.limits.max_stream = net::realm::MAX_ANSWER;  // requests are no larger than answers
    // Nothing here reads the connections' lost packets, and their count costs much of the time sending.
    options.endpoint.count_lost = false;
    server->endpoint_ = TRY(net::Endpoint::bind(io, options.endpoint));
    server->options_ = std::move(options);
    asio::co_spawn(io, [server]() -> asio::awaitable<void> { co_await server->accept_loop(); }, asio::detached);
    return server;
}

asio::awaitable<void> Server::accept_loop() {
    for (;;) {
        auto conn = co_await endpoint_->accept();
        if (!conn) co_return;
        ++connections_;
        const auto source = source_of(*conn);
        if (source) {
            auto& from = sources_[*source];
            if (from.connections >= options_.max_connections_per_source) {
                if (from.connections == 0) sources_.erase(*source);
                conn->close(0, "too many connections from one address");
                continue;
            }
            ++from.connections;
        }
        asio::co_spawn(endpoint_->io(), serve(conn, source), asio::detached);
    }
}

asio::awaitable<void> Server::serve(std::shared_ptr<net::Connection> conn, std::optional<asio::ip::address> source) {
    std::deque<Clock::time_point> recent;
    for (;;) {
        auto in = co_await conn->next();
        if (!in) break;
        if (in->kind != net::Incoming::Kind::Request) continue;
        const auto now = Clock::now();
        while (!recent.empty() && now - recent.front() >= std::chrono::seconds(1)) recent.pop_front();
        recent.push_back(now);
        auto req = net::realm::decode_request(in->bytes);
        const std::size_t n = requests_++;
        if (options_.script) {
            const Reply reply = options_.script(req ? *req : RealmRequest{RealmRequest::Kind::Reserved1, {}, {}}, n);
            switch (reply.act) {
                case Reply::Act::Answer: conn->answer(in->stream, net::realm::encode(reply.answer)); break;
                case Reply::Act::Silence: break;
                case Reply::Act::Garbage: conn->answer(in->stream, {0xFF, 0xFE, 0xFD}); break;
                case Reply::Act::Raw: conn->answer(in->stream, reply.raw); break;
                case Reply::Act::Close: conn->close(0, "scripted"); break;
            }
            continue;
        }
        // The list, the same for every asker and what a flood asks for, is encoded once for each
        // change of the listings and bounded per source as well as per connection.
        if (!req) conn->answer(in->stream, net::realm::encode(refused(RealmRefusal::Invalid)));
        else if (recent.size() > options_.max_rate) conn->answer(in->stream, net::realm::encode(refused(RealmRefusal::TooFast)));
        else if (req->kind == RealmRequest::Kind::Lobbies && source && !list_allowed(*source, now))
            conn->answer(in->stream, net::realm::encode(refused(RealmRefusal::TooFast)));
        else if (req->kind == RealmRequest::Kind::Lobbies) conn->answer(in->stream, list_answer());
        else conn->answer(in->stream, net::realm::encode(handle(*conn, *req)));
    }
    // A listing lives while its host's connection does.
    auto it = listings_.find(conn->remote_id());
    if (it != listings_.end() && it->second.connection == conn->identity()) {
        listings_.erase(it);
        list_answer_.reset();
    }
    if (source) {
        const auto from = sources_.find(*source);
        if (from != sources_.end() && --from->second.connections == 0) sources_.erase(from);
    }
}

bool Server::full(const std::optional<asio::ip::address>& source) const {
    if (listings_.size() >= options_.max_listings) return true;
    if (!source) return false;
    const auto held = std::count_if(listings_.begin(), listings_.end(), [&](const auto& kv) { return kv.second.source == source; });
    return static_cast<std::size_t>(held) >= options_.max_per_source;
}

bool Server::parking_full(const std::optional<asio::ip::address>& source, const net::PeerId& to) const {
    const auto others = [&](const auto& kv) { return kv.first != to; };
    if (static_cast<std::size_t>(std::count_if(parked_.begin(), parked_.end(), others)) >= options_.max_parked) return true;
    if (!source) return false;
    const auto held = std::count_if(parked_.begin(), parked_.end(), [&](const auto& kv) { return others(kv) && kv.second.source == source; });
    return static_cast<std::size_t>(held) >= options_.max_parked_per_source;
}

RealmAnswer Server::handle(const net::Connection& conn, const RealmRequest& req) {
    const auto now = Clock::now();
    std::erase_if(parked_, [&](const auto& kv) { return kv.second.until <= now; });
    const net::PeerId& host = conn.remote_id();
    switch (req.kind) {
        case RealmRequest::Kind::Publish: {
            if (!valid_info(req.info)) return refused(RealmRefusal::Invalid);
            auto it = listings_.find(host);
            const auto source = source_of(conn);
            // A host's listing again keeps its place, wherever it now comes from.
            if (it == listings_.end() && full(source)) return refused(RealmRefusal::Full);
            listings_[host] = Listed{req.info, conn.identity(), it == listings_.end() ? source : it->second.source};
            list_answer_.reset();
            return {};
        }
        case RealmRequest::Kind::HandOver: {
            auto it = listings_.find(host);
            if (it == listings_.end() || it->second.connection != conn.identity()) return refused(RealmRefusal::NotListed);
            auto to = net::PeerId::from_bytes(req.new_host);
            if (!to) return refused(RealmRefusal::Invalid);
            if (parking_full(it->second.source, *to)) return refused(RealmRefusal::Full);
            parked_[*to] = Parked{it->second.info, now + options_.park, it->second.source};
            listings_.erase(it);
            list_answer_.reset();
            return {};
        }
        case RealmRequest::Kind::Claim: {
            auto it = parked_.find(host);
            if (it == parked_.end()) return refused(RealmRefusal::NothingToClaim);
            const auto listed = listings_.find(host);
            const auto source = source_of(conn);
            if (listed == listings_.end() && full(source)) return refused(RealmRefusal::Full);
            listings_[host] = Listed{it->second.info, conn.identity(), listed == listings_.end() ? source : listed->second.source};
            parked_.erase(it);
            list_answer_.reset();
            return {};
        }
        default: return refused(RealmRefusal::Invalid);
    }
}

bool Server::list_allowed(const asio::ip::address& source, Clock::time_point now) {
    auto& lists = sources_[source].lists;
    while (!lists.empty() && now - lists.front() >= std::chrono::seconds(1)) lists.pop_front();
    if (lists.size() >= options_.max_lists_per_source) return false;
    lists.push_back(now);
    return true;
}

const std::vector<std::uint8_t>& Server::list_answer() {
    if (list_answer_) return *list_answer_;
    RealmAnswer a;
    a.kind = RealmAnswer::Kind::Lobbies;
    for (const auto& [id, l] : listings_) a.lobbies.push_back({id.bytes(), l.info});
    auto bytes = net::realm::encode(a);
    while (!a.lobbies.empty() && bytes.size() > net::realm::MAX_ANSWER) {
        a.lobbies.pop_back();
        bytes = net::realm::encode(a);
    }
    return list_answer_.emplace(std::move(bytes));
}

}  // namespace realm_server
