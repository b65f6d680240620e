#include "util/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "util/ascii.hpp"

namespace util {

namespace {

// Where a number the conversion finds out of range lies: above the type's range when its first
// digit that is not zero stands before the point (after the exponent), below it otherwise.
bool beyond_range(std::string_view body) {
    std::int64_t digits_before_point = 0;
    bool seen_point = false, seen_nonzero = false;
    std::size_t i = 0;
    for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
        if (body[i] == '.') {
            seen_point = true;
        } else if (!seen_nonzero && body[i] == '0') {
            if (seen_point) --digits_before_point;
        } else {
            seen_nonzero = true;
            if (!seen_point) ++digits_before_point;
        }
    }
    std::int64_t exponent = 0;
    if (i < body.size()) {
        std::string_view e = body.substr(i + 1);
        const bool negative = e.starts_with('-');
        if (e.starts_with('-') || e.starts_with('+')) e.remove_prefix(1);
        for (const char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), INT64_C(1) << 40);
        if (negative) exponent = -exponent;
    }
    return digits_before_point + exponent > 0;
}

}  // namespace

template <class T>
std::optional<T> read_decimal(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The conversion below would take a second sign, "inf" and "nan" too.
    if (body.empty() || !(is_ascii_digit(body.front()) || body.front() == '.')) return std::nullopt;
    T value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        value = beyond_range(body) ? std::numeric_limits<T>::infinity() : T(0);
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

template std::optional<float> read_decimal<float>(std::string_view);
template std::optional<double> read_decimal<double>(std::string_view);

}  // namespace util
