/*
 * Gathers relay URLs from a build-time string, a mutex-guarded list set at run time and an
 * environment variable, and merges them into one endpoint configuration. Both strings are split
 * the same way and each piece goes through complete_relay_url. The setters affect only
 * configurations built after them, since relay_map reads the shared state afresh on each call and
 * returns a copy.
 */
#include "net/relays.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "net/dotless.hpp"
#include "util/unicode.hpp"

#ifndef BRUMAK_DEFAULT_RELAYS
#define BRUMAK_DEFAULT_RELAYS ""
#endif

namespace net {

namespace {

// Guards extra_relays only; the flag is a separate atomic, so relay_map can pair a new list with
// an older flag.
std::mutex extra_mutex;
std::vector<Url> extra_relays;
std::atomic<bool> relay_only_flag{false};

// Linear search on the normalised URL; the first occurrence keeps its place.
void push_unique(std::vector<Url>& list, Url url) {
    if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
}

}  // namespace

std::vector<Url> default_relays() {
    std::vector<Url> out;
    std::string_view text = BRUMAK_DEFAULT_RELAYS;
    while (!text.empty()) {
        // Either separator ends a piece, so "a, b" yields "a", an empty piece that is skipped,
        // then "b".
        auto cut = text.find_first_of(", ");
        auto piece = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        if (piece.empty()) continue;
        if (auto url = complete_relay_url(piece)) push_unique(out, std::move(*url));
    }
    return out;
}

void set_extra_relays(std::vector<Url> relays) {
    std::lock_guard lock(extra_mutex);
    extra_relays = std::move(relays);
}

void set_relay_only(bool on) { relay_only_flag.store(on); }
bool relay_only() { return relay_only_flag.load(); }

std::vector<Url> relays_from_env() {
    const char* raw = std::getenv("ZKR_RELAYS");
    // An unset variable or one that is not valid UTF-8 counts as empty, without a message.
    std::string_view text = raw && util::valid_utf8(raw) ? std::string_view(raw) : std::string_view{};
    std::lock_guard lock(extra_mutex);
    std::vector<Url> out;
    for (const auto& url : extra_relays) push_unique(out, url);
    while (!text.empty()) {
        auto cut = text.find_first_of(", ");
        auto piece = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        if (piece.empty()) continue;
        auto url = complete_relay_url(piece);
        if (!url) {
            std::fputs(fmt::format("ZKR_RELAYS: {}: {}\n", piece, url.error()).c_str(), stderr);
            continue;
        }
        push_unique(out, std::move(*url));
    }
    return out;
}

EndpointConfig relay_map() {
    EndpointConfig config;
    auto put = [&](Url url) {
        auto same = std::find_if(config.relays.begin(), config.relays.end(), [&](const RelayEntry& e) { return e.url == url; });
        if (same != config.relays.end()) *same = RelayEntry{std::move(url), DISCOVERY_PORT};
        else config.relays.push_back(RelayEntry{std::move(url), DISCOVERY_PORT});
    };
    // Dots go before put compares URLs, so a dotted built-in relay and the same one typed without
    // the dot share one entry.
    for (const auto& url : default_relays()) put(dotless::strip_trailing_dot(url));
    for (auto& url : relays_from_env()) put(std::move(url));
    config.relay_only = relay_only();
    return config;
}

}  // namespace net
