#pragma once
// A network handle over in-process queues and no thread: what the game sends is read back from
// `sent`, and events are fed through `events`.
#include <thread>
#include <vector>

#include "client/common/lobby.hpp"
#include "net/thread.hpp"

namespace lobby_test {

struct RecordingNet {
    net::QueueReceiver<net::NetCommand> sent_rx;
    net::QueueSender<net::NetEvent> events;
    net::StopReceiver stop_rx;

    // Installs a handle in the lobby.
    void attach(client::lobby::Lobby& lobby) {
        auto [stop_tx, stop] = net::make_stop();
        auto [cmd_tx, cmd_rx] = net::make_queue<net::NetCommand>();
        auto [ev_tx, ev_rx] = net::make_queue<net::NetEvent>();
        sent_rx = std::move(cmd_rx);
        events = std::move(ev_tx);
        stop_rx = std::move(stop);
        lobby.net.emplace(std::move(stop_tx), std::move(cmd_tx), std::move(ev_rx), std::thread{});
    }
    std::vector<net::NetCommand> sent() {
        std::vector<net::NetCommand> out;
        while (auto c = sent_rx.try_take()) out.push_back(std::move(*c));
        return out;
    }
    void feed(std::vector<net::NetEvent::Variant> evs) {
        for (auto& e : evs) events.send(net::NetEvent{std::move(e)});
    }
};

inline net::PeerId peer(std::uint8_t n) {
    net::PeerId::Bytes b{};
    b[0] = n;
    return net::PeerId::trusted(b);
}

}  // namespace lobby_test
