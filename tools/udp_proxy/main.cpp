// The test proxy as a process: `udp_proxy --peers N [--address IP] [--seed S] [--drop PCT]
// [--duplicate PCT] [--reorder PCT] [--delay MS] [--jitter MS]`. Prints the N mirror ports on one
// line, then reads commands, one a line: "peer I IP:PORT", "block", "unblock", "cut I J" and
// "uncut I J" (nothing passes between peers I and J, or it does again), "quit", and "stats",
// which answers "stats" and FROM>TO:BYTES:PACKETS for every pair that sent anything so far.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "udp_proxy.hpp"

// Two threads share the work: the input thread reads and splits command lines, while this one runs
// the io_context and is the only one that touches the proxy once it has started. Commands cross
// over as posted handlers, so they need no lock and take effect in the order they were typed.
int main(int argc, char** argv) {
    udp_proxy::Faults f;
    std::size_t peers = 2;
    std::uint32_t seed = 1;
    auto address = asio::ip::make_address("127.0.0.1");
    // Options come in key and value pairs, so a last key without a value is refused: with "--peers
    // 3 --drop", i is 3 and i + 1 equals argc, 4.
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) return std::fprintf(stderr, "udp_proxy: %s needs a value\n", key.c_str()), 2;
        const std::string value = argv[i + 1];
        try {
            if (key == "--peers") peers = std::stoul(value);
            else if (key == "--address") address = asio::ip::make_address(value);
            else if (key == "--seed") seed = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "--drop") f.drop_percent = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "--duplicate") f.duplicate_percent = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "--reorder") f.reorder_percent = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "--delay") f.delay = std::chrono::milliseconds(std::stoul(value));
            else if (key == "--jitter") f.jitter = std::chrono::milliseconds(std::stoul(value));
            else return std::fprintf(stderr, "udp_proxy: unknown argument %s\n", key.c_str()), 2;
        } catch (const std::exception&) {
            return std::fprintf(stderr, "udp_proxy: %s: not a value for %s\n", value.c_str(), key.c_str()), 2;
        }
    }
    if (peers == 0 || peers > 64) return std::fprintf(stderr, "udp_proxy: between 1 and 64 peers\n"), 2;
    asio::io_context io(1);
    auto proxy = udp_proxy::Proxy::start(io, address, peers, f, seed);
    std::string ports;
    for (std::size_t i = 0; i < peers; ++i) ports += fmt::format("{}{}", i ? " " : "", proxy->mirror(i).port());
    // The mirrors are bound by now, so these ports are final. The flush matters when stdout is a
    // pipe, where the line would otherwise stay in the buffer while the parent waits for it.
    std::puts(ports.c_str());
    std::fflush(stdout);
    // Keeps io.run() from returning until the closing handler below resets it, even if no receive
    // is pending.
    auto work = asio::make_work_guard(io);
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string cmd;
            words >> cmd;
            if (cmd == "quit") break;
            // line and cmd are copied because the reading loop moves on before the handler runs;
            // proxy and peers can be references, as main joins the thread before they go.
            asio::post(io, [&, line, cmd]() {
                std::istringstream w(line);
                std::string c, at;
                std::size_t i = 0;
                if (cmd == "stats") {
                    std::string out = "stats";
                    for (const auto& [link, t] : proxy->traffic()) out += fmt::format(" {}>{}:{}:{}", link.first, link.second, t.bytes, t.packets);
                    std::puts(out.c_str());
                    std::fflush(stdout);
                    return;
                } else if (cmd == "block" || cmd == "unblock") {
                    proxy->block(cmd == "block");
                } else if (std::size_t j = 0; (cmd == "cut" || cmd == "uncut") && (w >> c >> i >> j) && i < peers && j < peers) {
                    proxy->cut(i, j, cmd == "cut");
                } else if (cmd == "peer" && (w >> c >> i >> at) && i < peers) {
                    const auto colon = at.rfind(':');
                    asio::error_code ec;
                    const auto a = asio::ip::make_address(at.substr(0, colon), ec);
                    if (colon == std::string::npos || ec) return (void)std::fprintf(stderr, "udp_proxy: not an address: %s\n", at.c_str());
                    proxy->set_peer(i, asio::ip::udp::endpoint(a, static_cast<std::uint16_t>(std::stoul(at.substr(colon + 1)))));
                } else {
                    std::fprintf(stderr, "udp_proxy: unknown command: %s\n", line.c_str());
                    return;
                }
                // Written only after the change is in force, so a driver that waits for "ok" knows
                // that later packets meet the new state.
                std::puts("ok");
                std::fflush(stdout);
            });
        }
        // Reached on "quit" and at end of input alike. It queues behind the commands already
        // posted, so those are still answered before the sockets close.
        asio::post(io, [&] {
            proxy->close();
            work.reset();
        });
    });
    io.run();
    input.join();
    return 0;
}
