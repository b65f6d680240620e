#pragma once
// Errors are values: a Result carries either the value or the user-facing text of what went wrong.
#include <expected>
#include <fmt/format.h>
#include <string>
#include <utility>

namespace util {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning a failure: `return util::fail("bad {}", x);`
template <class... Args>
[[nodiscard]] std::unexpected<std::string> fail(fmt::format_string<Args...> text, Args&&... args) {
    return std::unexpected<std::string>(fmt::format(text, std::forward<Args>(args)...));
}

[[nodiscard]] inline std::unexpected<std::string> fail_text(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace util

// Propagates the error of an expression that yields a Result; otherwise evaluates to its value.
// Uses a GNU statement expression, which g++ and clang both accept.
#define TRY(expr)                                                   \
    ({                                                              \
        auto&& try_result_ = (expr);                                \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                             \
    })
