#pragma once
// Text rules of online play for names that leave this machine.
#include <cstddef>
#include <string>
#include <string_view>

namespace net::names {

// The first n characters (Unicode scalar values) of a UTF-8 text; all of it when shorter.
std::string take_chars(std::string_view text, std::size_t n);

// Drops control characters (U+0000-U+001F, U+007F-U+009F), trims white space at both ends and
// keeps at most 12 characters. The cut is not trimmed again, so the result can end in a space.
std::string clean_nickname(std::string_view text);

}  // namespace net::names
