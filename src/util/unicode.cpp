/*
 * Converts between UTF-8 and code points and answers character-property questions through ICU. Two
 * readers handle bytes: a strict one that refuses the whole text at the first ill-formed sequence,
 * and a lossy one that substitutes and carries on. Lower-casing a text decodes it strictly, maps
 * one character at a time and encodes the result with the shared append routine.
 */
#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace util {

bool valid_utf8(std::span<const std::uint8_t> b) {
    std::size_t i = 0, n = b.size();
    while (i < n) {
        std::uint8_t c = b[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte gives the length and the top payload bits; later bytes add six bits each.
        // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // Written as n - i so that the test cannot overflow; it also guards the b[i + k] reads
        // below.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0, n = b.size();
    while (i < n) {
        std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and allowed range of the second byte exclude overlongs, surrogates and values
        // past U+10FFFF, so every accepted sequence is well formed.
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        // C0, C1, F5 to FF and stray continuation bytes match no case and leave len at 0.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        // k counts the bytes consumed and starts at 1, so the loop moves on even after a bad byte.
        // E2 82 41 stops at k = 2: one U+FFFD stands for two bytes and 41 is read afresh. In ED A0
        // 80 the second byte is out of range, so three replacements come out.
        std::size_t k = 1;
        if (len != 0) {
            if (i + 1 < n && b[i + 1] >= lo && b[i + 1] <= hi) {
                k = 2;
                while (k < len && i + k < n && (b[i + k] & 0xC0) == 0x80) ++k;
            }
        }
        if (len != 0 && k == len) {
            out.append(reinterpret_cast<const char*>(b.data() + i), len);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    // With the text proved valid, the loop below needs no bounds or continuation checks.
    if (!valid_utf8(bytes)) return std::nullopt;
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint8_t c = bytes[i];
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3Fu);
        out.push_back(static_cast<char32_t>(cp));
        i += len;
    }
    return out;
}

// Picks the shortest form by value: U+00E9 becomes C3 A9. Surrogates and values past U+10FFFF are
// not rejected, so the caller must pass real characters.
void append_utf8(std::string& out, char32_t c) {
    auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
    auto cat = u_charType(static_cast<UChar32>(c));
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

std::u32string to_lower(char32_t c) {
    // Full case mapping goes through ICU's string API (one character may map to several).
    UChar src[2] = {0, 0};
    int32_t src_len = 0;
    UBool err = false;
    // Writes one unit or a surrogate pair, and sets err for a value past U+10FFFF.
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), err);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
    // A value that cannot be mapped, or a result longer than the 8 units of dst, gives back the
    // character itself.
    if (U_FAILURE(status) || err) return std::u32string(1, c);
    std::u32string out;
    for (int32_t i = 0; i < len;) {
        UChar32 cp;
        U16_NEXT(dst, i, len, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

std::string to_lower(std::string_view utf8) {
    auto decoded = decode_utf8(utf8);
    // Ill-formed text comes back unchanged.
    if (!decoded) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    // Characters are mapped one by one, so rules that look at neighbours, such as the Greek final
    // sigma, have no effect.
    for (char32_t c : *decoded) {
        for (char32_t l : to_lower(c)) append_utf8(out, l);
    }
    return out;
}

}  // namespace util
