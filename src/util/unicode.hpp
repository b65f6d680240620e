#pragma once
// UTF-8 validation and decoding, and Unicode character properties (backed by ICU).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util {

bool valid_utf8(std::span<const std::uint8_t> bytes);
inline bool valid_utf8(std::string_view s) {
    return valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Decodes valid UTF-8 into code points; nullopt when the text is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view s);
// Bytes read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD (the usual
// "lossy" reading, so names in game data always become printable text).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

bool is_white_space(char32_t c);  // White_Space property
bool is_alphabetic(char32_t c);   // Alphabetic property
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c); // a letter or digit of any script: Alphabetic or Numeric
bool is_control(char32_t c);      // general category Cc
// Full lower-case mapping of one character (may yield several characters).
std::u32string to_lower(char32_t c);
std::string to_lower(std::string_view utf8);

}  // namespace util
