/*
 * Drops trailing dots by editing the host within the URL's text and parsing the result again, and
 * does so for each relay in a peer's address list.
 */
#include "net/dotless.hpp"

#include <algorithm>

#include "util/panic.hpp"

namespace net::dotless {

Url strip_trailing_dot(const Url& url) {
    if (!url.host || url.host->empty() || url.host->back() != '.') return url;
    const std::string& host = *url.host;
    const std::size_t keep = host.find_last_not_of('.');
    if (keep == std::string::npos) return url;
    std::string text = url.text();
    const auto at = text.find(host);
    // For the host "a.b.." keep is 2, so its first 3 characters, "a.b", take its place.
    text.replace(at, host.size(), host.substr(0, keep + 1));
    auto fixed = parse_url(text);
    if (!fixed) util::panic("a relay URL without the dot is still one");
    return std::move(*fixed);
}

std::vector<TransportAddr> fix_answer(std::vector<TransportAddr> addrs) {
    std::vector<TransportAddr> out;
    out.reserve(addrs.size());
    for (auto& a : addrs) {
        if (a.kind == TransportAddr::Kind::Relay) {
            const auto& host = a.relay->host;
            if (host && !host->empty() && host->find_first_not_of('.') == std::string::npos) continue;
            a.relay = strip_trailing_dot(*a.relay);
        }
        out.push_back(std::move(a));
    }
    // Follows the rewrite because "a.b." and "a.b" match only then; unique drops only neighbouring
    // repeats, hence the sort.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace net::dotless
