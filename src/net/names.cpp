#include "net/names.hpp"

#include "util/unicode.hpp"

namespace net::names {

namespace {

constexpr std::size_t NICKNAME_CHARS = 12;

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Control characters out, then white space trimmed, then cut to `limit` characters.
std::string clean(std::string_view text, std::size_t limit) {
    auto decoded = util::decode_utf8(text);
    if (!decoded) return {};  // callers hold valid UTF-8; anything else has no sensible cleaning
    std::u32string kept;
    kept.reserve(decoded->size());
    for (char32_t c : *decoded) {
        if (!is_control_char(c)) kept.push_back(c);
    }
    std::size_t begin = 0, end = kept.size();
    while (begin < end && util::is_white_space(kept[begin])) ++begin;
    while (end > begin && util::is_white_space(kept[end - 1])) --end;
    return take_chars(util::encode_utf8(std::u32string_view(kept).substr(begin, end - begin)), limit);
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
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

}  // namespace net::names
