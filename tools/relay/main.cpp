// The relay as a process: `relay [--address IP] [--port N] [--discovery N] [--second N]
// [--frame-rate N] [--max-held MIB] [--cert PEM --key PEM]`: with a certificate it is an "https"
// relay; --max-held bounds the frames held for all clients together (the clients of one source
// hold an eighth of it). Prints "{ip}:{port} {discovery} {second}" once it listens.
#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "relay_server.hpp"

int main(int argc, char** argv) {
    relay_server::Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) return std::fprintf(stderr, "relay: %s needs a value\n", key.c_str()), 2;
        const std::string value = argv[i + 1];
        try {
            if (key == "--address") o.address = asio::ip::make_address(value);
            else if (key == "--port") o.port = static_cast<std::uint16_t>(std::stoul(value));
            else if (key == "--discovery") o.discovery = static_cast<std::uint16_t>(std::stoul(value));
            else if (key == "--second") o.second = static_cast<std::uint16_t>(std::stoul(value));
            else if (key == "--cert") o.cert_file = value;
            else if (key == "--key") o.key_file = value;
            else if (key == "--frame-rate") o.frame_rate = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "--max-held") {
                const unsigned long mib = std::stoul(value);
                if (mib == 0 || mib > (1ul << 20)) throw std::out_of_range(value);
                o.max_held = static_cast<std::size_t>(mib) << 20;
                o.max_held_per_source = o.max_held / relay_server::kSourceShare;
            }
            else return std::fprintf(stderr, "relay: unknown argument %s\n", key.c_str()), 2;
        } catch (const std::exception&) {
            return std::fprintf(stderr, "relay: %s: not a value for %s\n", value.c_str(), key.c_str()), 2;
        }
    }
    asio::io_context io(1);
    auto server = relay_server::Server::start(io, o);
    if (!server) return std::fprintf(stderr, "relay: %s\n", server.error().c_str()), 1;
    const auto at = (*server)->local();
    std::puts(fmt::format("{}:{} {} {}", at.address().to_string(), at.port(), (*server)->discovery_port(), (*server)->second_port()).c_str());
    std::fflush(stdout);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code&, int) {
        (*server)->close();
        io.stop();
    });
    io.run();
    return 0;
}
