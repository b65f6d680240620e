#pragma once
// Absolute URLs as browsers parse and serialise them, and the relay URLs players type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace net {

// A parsed absolute URL in normalised form: scheme and domain in lower case, percent-encoding
// applied, dot segments resolved, a scheme's default port dropped, "/" as the path of a bare host.
struct Url {
    std::string scheme;  // without the ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: domain, dotted IPv4, "[IPv6]" or opaque host
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The normalised text; equal texts are the same URL.
    std::string text() const;
    bool operator==(const Url&) const = default;
};

// Parses an absolute URL; the error is the parser's message.
util::Result<Url> parse_url(std::string_view text);

// A relay URL as typed by a person: trimmed of white space, with "https://" put in front unless
// it contains "://". Fails with "Not a relay URL: {}", also for a URL without a host.
util::Result<Url> complete_relay_url(std::string_view text);

// complete_relay_url, as its normalised text.
util::Result<std::string> parse_relay_url(std::string_view text);

}  // namespace net
