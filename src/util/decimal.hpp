#pragma once
// Decimal numbers as the usual decimal-to-binary conversion reads them, independent of the locale:
// the one number conversion of the JSON readers, whose numbers' texts `util::json::read_number`
// takes by each one's grammar.
#include <optional>
#include <string_view>

namespace util {

// `text` as a whole is an optional sign, digits with at most one point (at least one digit) and an
// optional exponent ("e" or "E", an optional sign, digits). Gives the nearest T (float or double);
// a number beyond T's range is an infinity and one below its least a zero, each of the number's
// sign. Any other text is nullopt.
template <class T>
std::optional<T> read_decimal(std::string_view text);

extern template std::optional<float> read_decimal<float>(std::string_view);
extern template std::optional<double> read_decimal<double>(std::string_view);

}  // namespace util
