/*
 * Parses absolute URLs into normalised parts, writes them back as text, and builds on that to
 * accept relay addresses as people type them. Parsing cuts the scheme off the front, then the
 * fragment and query off the end, and what remains is read as authority and path in a way that
 * depends on the scheme. Hosts take one of three routes: bracketed IPv6, an opaque host for other
 * schemes, or a domain that is converted to ASCII and may turn out to be an IPv4 address. Each
 * part is escaped as it is stored, so writing the text only joins them.
 */
#include "net/relay_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace net {

namespace {


// Also decides which schemes are special, so adding one here changes how its host, slashes and
// path are parsed as well.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes need a host (except "file"), treat "\" like "/" and have their hosts processed
// as domain names. "file" is named separately because it has no default port.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// The percent-encode sets of the URL standard, each a superset of the one before it.
bool in_c0_control_set(std::uint8_t c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(std::uint8_t c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Has "#" but not "`", so it does not contain the fragment set; the path set adds "`" again.
bool in_query_set(std::uint8_t c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(std::uint8_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(std::uint8_t c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(std::uint8_t c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= ']') || c == '|';
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". None of the sets contains "%", which leaves
// escapes already in the input as they are: "%20" does not become "%2520".
std::string percent_encode(std::string_view in, bool (*in_set)(std::uint8_t)) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
        auto c = static_cast<std::uint8_t>(ch);
        if (in_set(c)) {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A "%" without two hex digits after it is kept literally, so malformed escapes are not an
        // error at this point.
        if (in[i] == '%' && i + 2 < in.size() && util::hex_digit_value(in[i + 1]) >= 0 && util::hex_digit_value(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(util::hex_digit_value(in[i + 1]) * 16 + util::hex_digit_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

bool is_forbidden_host_char(char ch) {
    switch (ch) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Applied after percent-decoding and IDNA, so a "%" found here is one that did not form a valid
// escape, or was itself escaped as "%25".
bool is_forbidden_domain_char(char ch) {
    auto c = static_cast<std::uint8_t>(ch);
    return is_forbidden_host_char(ch) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives one part more than there are separators, so the result is not empty even for empty input,
// and callers may use back(). The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s = s.substr(at + 1);
    }
}

// One part of an IPv4 address: decimal, octal after "0", hexadecimal after "0x". Saturates
// above 2^32 so that an overlong part stays out of range without overflowing.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part, as in "1..2", is not a number. "0" alone is decimal, and "0x" with no digits
    // after it counts as 0.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d = util::hex_digit_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                        std::uint64_t{1} << 33);
    }
    return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Decides whether a domain must be an IPv4 address. Once this is true, a failure to parse it is an
// error and it does not fall back to being a name.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), util::is_ascii_digit)) return true;
    return ipv4_number(last).has_value();
}

util::Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = ipv4_parts(host);
    if (parts.size() > 4) return util::fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return util::fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return util::fail("invalid IPv4 address");
    }
    // The last part covers 5 - count bytes: with one part the limit is 2^32, with two 2^24, with
    // four 256.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return util::fail("invalid IPv4 address");
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Takes the text between the brackets and returns the address with brackets, in lowercase hex with
// the longest zero run shortened. `piece` is the next slot to fill, and `compress` the slot where
// the pieces after "::" begin, or -1 without one.
util::Result<std::string> parse_ipv6(std::string_view s) {
    auto bad = [] { return util::fail("invalid IPv6 address"); };
    std::array<std::uint32_t, 8> pieces{};
    int piece = 0, compress = -1;
    std::size_t p = 0, n = s.size();
    auto at = [&](std::size_t i) { return i < n ? s[i] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return bad();
        p = 2;
        // "::" takes up a slot itself, since it stands for at least one zero piece.
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8) return bad();
        if (s[p] == ':') {
            // A second "::" would leave it unclear how many zeros each one stands for.
            if (compress != -1) return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && util::hex_digit_value(at(p)) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(util::hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6) return bad();
            // The digits were read as hex, so go back and read them again as decimal.
            p -= length;
            int seen = 0;
            while (p < n) {
                int part = -1;
                if (seen > 0) {
                    if (at(p) != '.' || seen >= 4) return bad();
                    ++p;
                }
                if (!util::is_ascii_digit(at(p))) return bad();
                while (util::is_ascii_digit(at(p))) {
                    int d = at(p) - '0';
                    if (part == -1) part = d;
                    else if (part == 0) return bad();
                    else part = part * 10 + d;
                    if (part > 255) return bad();
                    ++p;
                }
                // Two decimal numbers share one 16-bit piece: "1.2" gives 1 * 256 + 2 = 0x102.
                // `piece` moves on after the second and the fourth.
                pieces[piece] = pieces[piece] * 0x100 + static_cast<std::uint32_t>(part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return bad();
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by another piece, so "1:" is refused; in "1::" the
            // second colon is taken by the branch above.
            if (p == n) return bad();
        } else if (p < n) {
            return bad();
        }
        pieces[piece++] = value;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "1::2",
        // compress is 2 and piece is 3, so one swap takes the 2 from slot 2 to slot 7.
        int swaps = piece - compress;
        for (int i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(pieces[i], pieces[compress + swaps - 1]);
    } else if (piece != 8) {
        return bad();
    }
    // The first longest run of two or more zero pieces is written "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the start
            // needs both. "1::2" gets its first colon after the 1 and its second here.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Maps a UTF-8 domain to its ASCII form by UTS #46, which also lowercases it and turns
// international labels into "xn--" ones.
util::Result<std::string> domain_to_ascii(const std::string& domain) {
    // Opened once on first use and kept for the life of the process. If ICU cannot open it, each
    // later call fails too.
    static UIDNA* idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &err);
        return U_SUCCESS(err) ? made : nullptr;
    }();
    auto bad = [] { return util::fail("invalid international domain name"); };
    if (!idna) return bad();
    // Hyphen placement and label lengths are DNS rules, which URLs do not enforce.
    constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // The first size is a guess. On overflow ICU returns the length it needs, so the second
    // attempt has enough room.
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(len));
            continue;
        }
        if (U_FAILURE(err) || (info.errors & ~IGNORED) != 0) return bad();
        out.resize(static_cast<std::size_t>(len));
        // Empty labels are among the ignored errors, so a domain that maps to nothing has to be
        // refused separately.
        if (out.empty()) return bad();
        return out;
    }
    return bad();
}

// Returns the host in the form it is stored and printed. Brackets mean IPv6 whatever the scheme
// is.
util::Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return util::fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        // Hosts of other schemes are opaque: they are not lowercased, decoded or tried as IPv4,
        // only checked and escaped.
        for (char c : input) {
            if (is_forbidden_host_char(c)) return util::fail("invalid host character");
        }
        return percent_encode(input, in_c0_control_set);
    }
    // Decoding comes first so that escaped letters are mapped like plain ones, and the character
    // check comes last so that it also covers what decoding and mapping produced.
    auto ascii = TRY(domain_to_ascii(percent_decode(input)));
    for (char c : ascii) {
        if (is_forbidden_domain_char(c)) return util::fail("invalid domain character");
    }
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    // "." may also be written "%2e", so two dots take 2, 4 or 6 characters. Checking the size
    // first avoids copying long segments.
    if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
    std::string l;
    for (char c : s) l.push_back(util::ascii_lower(c));
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: separators, then segments with "." and ".." resolved.
std::string parse_path(std::string_view p, bool special) {
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (p.empty()) return special ? "/" : "";
    if (is_sep(p.front())) p.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        auto end = std::find_if(p.begin(), p.end(), is_sep);
        auto segment = p.substr(0, static_cast<std::size_t>(end - p.begin()));
        bool last = end == p.end();
        if (is_double_dot(segment)) {
            // With no segments left there is nothing to remove, so ".." cannot climb above the
            // root.
            if (!segments.empty()) segments.pop_back();
            // A final ".." or "." names a directory, and the empty segment keeps its trailing
            // slash: "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, in_path_set));
        }
        if (last) break;
        p.remove_prefix(segment.size() + 1);
    }
    std::string out;
    for (auto& s : segments) out += "/" + s;
    return out;
}

struct Authority {
    std::string_view userinfo;
    bool has_userinfo = false;
    std::string_view host;
    std::optional<std::string_view> port;
};

Authority split_authority(std::string_view a) {
    Authority out;
    // The last "@" ends the user information. Earlier ones belong to it and are escaped as "%40"
    // when stored.
    if (auto at = a.rfind('@'); at != std::string_view::npos) {
        out.userinfo = a.substr(0, at);
        out.has_userinfo = true;
        a = a.substr(at + 1);
    }
    bool in_brackets = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == '[') in_brackets = true;
        if (a[i] == ']') in_brackets = false;
        // Colons inside brackets belong to an IPv6 address, so "[::1]:80" splits into "[::1]" and
        // "80".
        if (a[i] == ':' && !in_brackets) {
            out.host = a.substr(0, i);
            out.port = a.substr(i + 1);
            return out;
        }
    }
    out.host = a;
    return out;
}

// Fills in the user name, password, port and host. url.scheme must be set beforehand because the
// default port depends on it.
util::Result<void> parse_authority(Url& url, std::string_view authority, bool special) {
    auto parts = split_authority(authority);
    if (parts.has_userinfo) {
        auto colon = parts.userinfo.find(':');
        url.username = percent_encode(parts.userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) {
            url.password = percent_encode(parts.userinfo.substr(colon + 1), in_userinfo_set);
        }
    }
    if (parts.host.empty() && (special || parts.port || parts.has_userinfo)) return util::fail("empty host");
    // A colon with nothing after it, as in "host:", counts as no port.
    if (parts.port && !parts.port->empty()) {
        std::uint32_t value = 0;
        for (char c : *parts.port) {
            if (!util::is_ascii_digit(c)) return util::fail("invalid port number");
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit so that a long run of digits cannot overflow `value`;
            // leading zeros are harmless.
            if (value > 65535) return util::fail("invalid port number");
        }
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    url.host = TRY(parse_host(parts.host, special));
    return {};
}

}  // namespace

// Parses an absolute URL; there is no base to resolve a relative one against. Spaces and control
// characters are trimmed from both ends, and tabs and line breaks are removed everywhere.
util::Result<Url> parse_url(std::string_view input) {
    while (!input.empty() && static_cast<std::uint8_t>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<std::uint8_t>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string s;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
    }
    // `rest` and the pieces cut from it are views into `s`, while the parts stored in the URL are
    // copies.
    std::string_view rest = s;

    // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". The scan
    // stops at the first other character, which has to be the colon.
    std::size_t colon = 0;
    while (colon < rest.size() && (util::is_ascii_alpha(rest[colon]) || (colon > 0 && (util::is_ascii_digit(rest[colon]) || rest[colon] == '+' ||
                                                                        rest[colon] == '-' || rest[colon] == '.')))) {
        ++colon;
    }
    if (colon == 0 || colon == rest.size() || rest[colon] != ':') return util::fail("relative URL without a base");
    Url url;
    for (char c : rest.substr(0, colon)) url.scheme.push_back(util::ascii_lower(c));
    rest.remove_prefix(colon + 1);
    bool special = is_special(url.scheme);

    // Everything after the first "#" is the fragment, and after the first "?" before it the query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Cut off before the query is looked for, so in "a#b?c" the "?c" belongs to the fragment.
        url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), special ? in_special_query_set : in_query_set);
        rest = rest.substr(0, question);
    }

    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    // Takes everything up to the first separator and leaves that separator in `r`, where
    // parse_path expects it.
    auto take_authority = [&](std::string_view& r) {
        auto end = std::find_if(r.begin(), r.end(), is_sep);
        auto authority = r.substr(0, static_cast<std::size_t>(end - r.begin()));
        r.remove_prefix(authority.size());
        return authority;
    };
    if (url.scheme == "file") {
        url.host = "";
        if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
            rest.remove_prefix(2);
            auto authority = take_authority(rest);
            if (!authority.empty()) {
                auto host = TRY(parse_host(authority, true));
                if (host != "localhost") url.host = std::move(host);
            }
        }
        url.path = parse_path(rest, true);
    } else if (special) {
        while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
        TRY(parse_authority(url, take_authority(rest), true));
        url.path = parse_path(rest, true);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        TRY(parse_authority(url, take_authority(rest), false));
        url.path = parse_path(rest, false);
    } else if (rest.starts_with("/")) {
        url.path = parse_path(rest, false);
    } else {
        // With no slash after the scheme, as in "mailto:a@b", the path is opaque: it has no
        // segments, its dots are not resolved, and the host stays unset.
        url.path = percent_encode(rest, in_c0_control_set);
    }
    return url;
}

// Joins the parts without escaping anything, relying on parse_url having stored them escaped.
std::string Url::text() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            // An empty password loses its colon, so "user:@host" is written as "user@host".
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (path.starts_with("//")) {
        // Without a host, a path that begins with "//" would read back as an authority.
        out += "/.";
    }
    out += path;
    // A query that is present but empty still writes its "?", and the fragment does the same with
    // "#".
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Turns typed text into a URL with a non-empty host. White space is trimmed on decoded code
// points, so Unicode spaces outside ASCII can be removed too.
util::Result<Url> complete_relay_url(std::string_view text) {
    auto decoded = util::decode_utf8(text);
    if (!decoded) return util::fail("Not a relay URL: not UTF-8 text");
    std::size_t begin = 0, end = decoded->size();
    while (begin < end && util::is_white_space((*decoded)[begin])) ++begin;
    while (end > begin && util::is_white_space((*decoded)[end - 1])) --end;
    std::string trimmed = util::encode_utf8(std::u32string_view(*decoded).substr(begin, end - begin));
    // Must happen before parsing: in "localhost:8080" the parser would take "localhost" for the
    // scheme. With the prefix, 8080 is read as the port.
    if (trimmed.find("://") == std::string::npos) trimmed = "https://" + trimmed;
    auto url = parse_url(trimmed);
    if (!url) return util::fail("Not a relay URL: {}", url.error());
    // A relay is reached at its host. An address without one cannot be dialled, and its text holds
    // no "://", so it would come back with "https://" in front when the settings are next read.
    if (!url->host || url->host->empty()) return util::fail("Not a relay URL: no host");
    return url;
}

util::Result<std::string> parse_relay_url(std::string_view text) {
    auto url = complete_relay_url(text);
    if (!url) return std::unexpected(std::move(url).error());
    return url->text();
}

}  // namespace net
