// The lobby directory as a process: `realm [--address IP] [--port N] [--seed-file PATH]
// [--max N] [--script silence|garbage] [--relay URL]...`: with relays it logs in there, so players
// reach it by its id alone. Prints "{endpoint id} {ip}:{port}" once it listens.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <sodium.h>

#include "server.hpp"

namespace {

// 32 bytes of the file; a missing file gets a new seed.
util::Result<std::array<std::uint8_t, 32>> load_seed(const std::string& path) {
    std::array<std::uint8_t, 32> seed{};
    std::ifstream in(path, std::ios::binary);
    if (in) {
        in.read(reinterpret_cast<char*>(seed.data()), seed.size());
        if (in.gcount() != 32 || in.peek() != EOF) return util::fail("{}: a seed file holds exactly 32 bytes", path);
        return seed;
    }
    randombytes_buf(seed.data(), seed.size());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), seed.size());
    if (!out) return util::fail("{}: could not write a new seed", path);
    return seed;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    realm_server::Options o;
    o.endpoint.address = asio::ip::make_address("127.0.0.1");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--address") o.endpoint.address = asio::ip::make_address(value);
        else if (key == "--port") o.endpoint.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--relay") {
            auto url = net::complete_relay_url(value);
            if (!url) return std::fprintf(stderr, "realm: %s\n", url.error().c_str()), 2;
            o.endpoint.relays.push_back(net::RelayEntry{*url});
        } else if (key == "--max") o.max_listings = static_cast<std::size_t>(std::stoul(value));
        else if (key == "--seed-file") {
            auto seed = load_seed(value);
            if (!seed) return std::fprintf(stderr, "realm: %s\n", seed.error().c_str()), 2;
            o.endpoint.identity = net::Identity::from_seed(*seed);
        } else if (key == "--script" && (value == "silence" || value == "garbage")) {
            const auto act = value == "silence" ? realm_server::Reply::Act::Silence : realm_server::Reply::Act::Garbage;
            o.script = [act](const net::realm::RealmRequest&, std::size_t) { return realm_server::Reply{act, {}, {}}; };
        } else {
            std::fprintf(stderr, "realm: unknown argument %s\n", key.c_str());
            return 2;
        }
    }
    asio::io_context io(1);
    auto server = realm_server::Server::start(io, std::move(o));
    if (!server) return std::fprintf(stderr, "realm: %s\n", server.error().c_str()), 1;
    // Printed once it is logged in at its relays (at once without relays).
    asio::co_spawn(io, [s = *server]() -> asio::awaitable<void> {
        co_await s->online();
        const auto at = s->local();
        std::puts(fmt::format("{} {}:{}", s->id().text(), at.address().to_string(), at.port()).c_str());
        std::fflush(stdout);
    }, asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code&, int) {
        (*server)->close();
        io.stop();
    });
    io.run();
    return 0;
}
