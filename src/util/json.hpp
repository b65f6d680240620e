#pragma once
// The JSON value reader that the program's JSON readers build on: white space, strings with their
// escapes, and numbers. Each reader keeps its own text and byte position, walks arrays and objects
// by its own rules and words its own faults, so what it gets back here is a fault kind and the byte
// it concerns, never a text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace util::json {

// Which JSON is read. `Standard` is JSON as its standard has it. `Lenient` is what brain files'
// headers are written in: a number is the longest run of the characters "+-.Ee" and digits, as long
// as the decimal reader takes it whole ("01" and "1." too); a string may hold raw control
// characters; the four digits of a \u escape may begin with a plus; and a surrogate escape stands
// alone as U+FFFD, never joined with its neighbour.
enum class Dialect : std::uint8_t { Standard, Lenient };

enum class Fault : std::uint8_t {
    End,                    // the text ends inside the value
    ControlCharacter,       // a raw control character in a string (Standard only)
    BadEscape,              // a backslash before a character that starts no escape
    BadUnicodeEscape,       // "\u" without four hexadecimal digits after it
    LoneLeadingSurrogate,   // a leading surrogate escape with no trailing one after it (Standard only)
    LoneTrailingSurrogate,  // a trailing surrogate escape with no leading one before it (Standard only)
    BadNumber,              // a number its dialect refuses
};

// `at` is the byte the fault concerns:
// - End: the end of the text;
// - ControlCharacter: that character;
// - BadEscape: the character after the backslash;
// - BadUnicodeEscape: where the four digits should begin;
// - Lone...Surrogate: the backslash of the (first) escape;
// - BadNumber: where the number stops fitting the grammar, which may be the end of the text
//   (Standard), or the end of the run (Lenient).
struct Error {
    Fault fault;
    std::size_t at;
};

// A number as its text; `integer` when it has neither a fraction nor an exponent. The text always
// passes `util::read_decimal`, which gives its value.
struct Number {
    std::string_view text;
    bool integer;
};

constexpr bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte from `pos` on that is not JSON white space (space, tab, line feed, carriage return).
std::size_t skip_white_space(std::string_view text, std::size_t pos);

// The string whose opening quotation mark is at `pos`, unescaped into UTF-8; `pos` ends past its
// closing quotation mark. The result is never longer than the text it is read from. On a fault
// `pos` is left somewhere inside the string.
std::expected<std::string, Error> read_string(std::string_view text, std::size_t& pos, Dialect dialect);

// The number that starts at `pos` (at a '-' or a digit); `pos` ends past it. On a fault `pos` is
// left somewhere inside the number.
std::expected<Number, Error> read_number(std::string_view text, std::size_t& pos, Dialect dialect);

}  // namespace util::json
