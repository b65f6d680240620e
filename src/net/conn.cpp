#include "net/conn.hpp"

#include <algorithm>

namespace net::conn {

namespace {

asio::awaitable<void> dial(std::shared_ptr<Endpoint> endpoint, PeerId member, QueueSender<std::shared_ptr<Connection>> opened) {
    const Timing timing = endpoint->options().timing;
    for (int attempt = 0; attempt < timing.mesh_attempts; ++attempt) {
        auto c = co_await endpoint->connect(member, MESH_ALPN);
        // Our side done is not a link yet: a member that never heard our last flight forgets the
        // connection at its handshake limit, and a link on it would carry this peer's pads to
        // nobody, nor bring the member's, until the silence limit took the member out of the race.
        // One the member never confirms is closed at our own limit and dialled again.
        if (c && (co_await (*c)->confirm()).has_value()) {
            opened.send(std::move(*c));  // a session that is gone drops it, which closes it
            co_return;
        }
        Timer pause(endpoint->io(), timing.mesh_pause);
        asio::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

std::uint64_t micros_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

Span round_trip(std::uint64_t sent, std::uint64_t now) {
    const std::uint64_t us = sent > now ? 0 : now - sent;
    return Span{us / 1'000'000, static_cast<std::uint32_t>((us % 1'000'000) * 1'000)};
}

bool removed(const std::optional<CloseInfo>& info) { return info && info->application && info->by_peer && info->code == CLOSE_REMOVED; }

std::vector<PeerId> dial_targets(const PeerId& own, std::span<const PeerId> members, std::span<const std::uint8_t> flags,
                                 const std::function<bool(const PeerId&)>& linked) {
    std::vector<PeerId> out;
    const auto self = std::find(members.begin(), members.end(), own);
    if (self == members.end()) return out;
    const auto flag = [&](std::size_t i) { return i < flags.size() ? flags[i] : std::uint8_t{0}; };
    const bool own_hidden = flag(static_cast<std::size_t>(self - members.begin())) != 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const PeerId& m = members[i];
        if (m == own || std::find(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i), m) != members.begin() + static_cast<std::ptrdiff_t>(i)) continue;
        if (linked && linked(m)) continue;
        const bool theirs_hidden = flag(i) != 0;
        const bool dial = own_hidden != theirs_hidden ? own_hidden : own < m;
        if (dial) out.push_back(m);
    }
    return out;
}

void spawn_mesh_link(std::shared_ptr<Endpoint> endpoint, std::span<const PeerId> members,
                     std::span<const std::uint8_t> flags, const std::function<bool(const PeerId&)>& linked,
                     QueueSender<std::shared_ptr<Connection>> opened) {
    for (const auto& m : dial_targets(endpoint->id(), members, flags, linked)) {
        asio::co_spawn(endpoint->io(), dial(endpoint, m, opened), asio::detached);
    }
}

}  // namespace net::conn
