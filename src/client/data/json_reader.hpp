#pragma once
// A strict, streaming JSON reader for the settings file. It reads values in the order the caller
// asks for them, so the first fault in the text is the one reported, and every fault text ends
// with " at line {} column {}" (both counted from 1, columns in characters).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace client::config {

class JsonReader {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object, End, Other };

    explicit JsonReader(std::string_view text) : text_(text) {}

    // The kind of the next value, after skipping white space.
    Kind peek();

    // Each reader takes the next value; a value of another kind is the fault
    // "invalid type: {found}, expected {expected}".
    util::Result<void> null(std::string_view expected);
    util::Result<bool> boolean(std::string_view expected);
    util::Result<std::string> string(std::string_view expected);
    // A JSON integer in 0..max; out of range is "invalid value: integer `{}`, expected {}".
    util::Result<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view expected);
    // Any JSON number, rounded to single precision; magnitudes beyond it saturate.
    util::Result<float> float32(std::string_view expected);

    util::Result<void> begin_array(std::string_view expected);
    // True when another element follows; false after the closing bracket.
    util::Result<bool> next_element();
    util::Result<void> begin_object(std::string_view expected);
    // The next member's key (its ":" consumed); nullopt after the closing brace.
    util::Result<std::optional<std::string>> next_key();
    std::size_t key_offset() const { return key_offset_; }

    util::Result<void> skip_value();
    // Only white space may follow the value.
    util::Result<void> finish();

    std::size_t offset() const { return pos_; }
    std::unexpected<std::string> fault_at(std::size_t offset, std::string_view message) const;

private:
    void skip_white_space();
    util::Result<void> literal(std::string_view word);
    util::Result<std::string> scan_string();
    util::Result<util::json::Number> scan_number();
    std::unexpected<std::string> fault(const util::json::Error& e) const;
    // Past the separator before the next member of the innermost container; false after its end.
    util::Result<bool> next_member(char close, std::string_view eof);
    util::Result<void> enter(Kind kind, std::string_view expected);
    std::unexpected<std::string> invalid_type(std::string_view expected);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t key_offset_ = 0;
    // One entry per open array or object: whether its first member is still to come.
    std::vector<bool> open_first_;
};

// A text as a JSON string literal: quotation mark, backslash and control characters escaped.
std::string quote_json(std::string_view text);

}  // namespace client::config
