/*
 * Brings nicknames, chat lines and lobby names into the form in which they are sent and shown.
 * Nicknames and chat lines share one path that decodes, filters, trims and cuts, and yields an
 * empty text for input that does not decode; a lobby name is refused with a message instead. The
 * work is done on decoded characters, so limits count characters and not bytes. Nothing here keeps
 * state between calls.
 */
#include "net/names.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace net::names {

namespace {

constexpr std::size_t NICKNAME_CHARS = 12;
constexpr std::size_t CHAT_CHARS = 200;

bool is_lobby_name_char(char32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ') return true;
    // The error text in lobby_name spells out this same set, so a change here needs one there.
    return std::u32string_view(U"!%'+,-./:=?_").find(c) != std::u32string_view::npos;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Control characters out, then white space trimmed, then cut to `limit` characters.
std::string clean(std::string_view text, std::size_t limit) {
    auto decoded = util::decode_utf8(text);
    if (!decoded) return {};  // callers hold valid UTF-8; anything else has no sensible cleaning
    std::u32string kept;
    kept.reserve(decoded->size());
    for (char32_t c : *decoded) {
        // Dropped without a replacement: a tab between "a" and "b" gives "ab". Doing this before
        // the trim means that a control character at an end cannot shield the spaces behind it.
        if (!is_control_char(c)) kept.push_back(c);
    }
    // A text of white space alone moves begin up to end, and the result is empty.
    std::size_t begin = 0, end = kept.size();
    while (begin < end && util::is_white_space(kept[begin])) ++begin;
    while (end > begin && util::is_white_space(kept[end - 1])) --end;
    return take_chars(util::encode_utf8(std::u32string_view(kept).substr(begin, end - begin)), limit);
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // The loop stops at the start of character n + 1, so the last character kept has all its
    // bytes. With n = 1, the bytes C3 A9 61 stop at index 2 and give the two bytes of one
    // character.
    for (std::size_t seen = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) break;
            ++seen;
        }
    }
    return std::string(text.substr(0, i));
}

std::string clean_nickname(std::string_view text) { return clean(text, NICKNAME_CHARS); }

std::string clean_chat(std::string_view text) { return clean(text, CHAT_CHARS); }

util::Result<std::string> lobby_name(std::string_view text) {
    auto decoded = util::decode_utf8(text);
    if (!decoded) return util::fail("A lobby name must be UTF-8 text");
    std::u32string joined;
    bool gap = false;
    for (char32_t c : *decoded) {
        if (util::is_white_space(c)) {
            gap = true;
            continue;
        }
        // A space is written only once a further character follows, so runs at either end vanish:
        // "  a   b " gives "a b".
        if (gap && !joined.empty()) joined.push_back(U' ');
        gap = false;
        joined.push_back(c);
    }
    for (char32_t c : joined) {
        if (!is_lobby_name_char(c)) {
            std::string bad;
            util::append_utf8(bad, c);
            return util::fail(
                "A lobby name cannot have '{}': it can have letters A to Z, digits, spaces and ' ! : , = - % . + ? _ /",
                bad);
        }
    }
    // Measured after the joining, so surplus white space does not count against the limit.
    if (joined.size() > LOBBY_NAME_CHARS) return util::fail("A lobby name has at most {} characters", LOBBY_NAME_CHARS);
    return util::encode_utf8(joined);
}

std::vector<std::string> display_names(const std::vector<Player>& players) {
    std::vector<std::string> lowered;
    lowered.reserve(players.size());
    for (const auto& p : players) lowered.push_back(util::to_lower(p.nickname));
    std::vector<std::string> out;
    out.reserve(players.size());
    for (std::size_t i = 0; i < players.size(); ++i) {
        const std::string key = players[i].key.text();
        if (players[i].nickname.empty()) {
            out.push_back(key);
            continue;
        }
        std::size_t same = 0;
        // Each entry also matches itself, so 1 means unique and 2 or more means shared. "Ann" and
        // "ann" with keys starting 3f2 and a01 become "Ann#3f2" and "ann#a01".
        for (const auto& l : lowered) same += l == lowered[i];
        out.push_back(same < 2 ? players[i].nickname : fmt::format("{}#{}", players[i].nickname, key.substr(0, 3)));
    }
    return out;
}

}  // namespace net::names
