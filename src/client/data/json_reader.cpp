/*
 * Walks a JSON text with one cursor, pos_, which the readers share: peek names the next value from
 * its first character, and a typed reader then consumes that value or returns a fault. Beginning
 * an array or object pushes an entry on open_first_, and next_element or next_key must then be
 * called, with the value read after each success, until it reports the end, which pops the entry.
 * Inner containers must therefore be finished before the outer one goes on, and finish comes after
 * the outermost value. A fault does not put the cursor back, so reading cannot be resumed or
 * retried after one.
 */
#include "client/data/json_reader.hpp"

#include <cfloat>
#include <cmath>
#include <utility>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"

namespace client::config {

namespace {

// Containers nested this deep are refused, the outermost value counting as the first level.
constexpr std::size_t MAX_DEPTH = 128;

// Rounds a JSON number to single precision. A number too large for it becomes the largest
// single-precision value of its sign, so that what is read can always be written back.
float to_float32(std::string_view text) {
    // The text has passed the JSON number grammar, which the decimal reader takes whole.
    const float f = util::read_decimal<float>(text).value_or(0.0f);
    if (std::isinf(f)) return f < 0 ? -FLT_MAX : FLT_MAX;
    return f;
}

}  // namespace

std::unexpected<std::string> JsonReader::fault_at(std::size_t offset, std::string_view message) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return util::fail("{} at line {} column {}", message, line, column);
}

void JsonReader::skip_white_space() { pos_ = util::json::skip_white_space(text_, pos_); }

// Looks at one character only, so a Bool or Null here is a guess that literal still has to
// confirm. Unless the result is End, pos_ is left on the value's first character, which the
// readers rely on when they index text_ without a bounds check.
JsonReader::Kind JsonReader::peek() {
    skip_white_space();
    if (pos_ >= text_.size()) return Kind::End;
    switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return text_[pos_] == '-' || util::is_ascii_digit(text_[pos_]) ? Kind::Number : Kind::Other;
    }
}

// Points the fault at the first character that differs: "trux" fails at the "x", while "tru" at
// the end of the text is an EOF. What follows the word is not looked at, so "nullx" passes here
// and the "x" is refused by whichever call comes next.
util::Result<void> JsonReader::literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= text_.size()) return fault_at(text_.size(), "EOF while parsing a value");
        if (text_[pos_ + i] != word[i]) return fault_at(pos_ + i, "expected value");
    }
    pos_ += word.size();
    return {};
}

std::unexpected<std::string> JsonReader::fault(const util::json::Error& e) const {
    using util::json::Fault;
    switch (e.fault) {
    case Fault::End: return fault_at(e.at, "EOF while parsing a string");
    case Fault::ControlCharacter:
        return fault_at(e.at, "control character (\\u0000-\\u001F) found while parsing a string");
    case Fault::BadEscape:
    case Fault::BadUnicodeEscape: return fault_at(e.at, "invalid escape");
    case Fault::LoneLeadingSurrogate: return fault_at(e.at, "lone leading surrogate in hex escape");
    case Fault::LoneTrailingSurrogate: return fault_at(e.at, "lone trailing surrogate in hex escape");
    case Fault::BadNumber:
        return fault_at(e.at, e.at >= text_.size() ? "EOF while parsing a value" : "invalid number");
    }
    // Each case above returns, so a new Fault value needs its own case: reaching this point is
    // undefined behaviour.
    std::unreachable();
}

util::Result<std::string> JsonReader::scan_string() {
    auto s = util::json::read_string(text_, pos_, util::json::Dialect::Standard);
    if (!s) return fault(s.error());
    return std::move(*s);
}

util::Result<util::json::Number> JsonReader::scan_number() {
    const auto n = util::json::read_number(text_, pos_, util::json::Dialect::Standard);
    if (!n) return fault(n.error());
    return *n;
}

// Reads a scalar in full before complaining about its type, both to quote it in the message and so
// that a malformed value is reported as malformed rather than as the wrong type. Of an array or
// object only the opening bracket is seen.
std::unexpected<std::string> JsonReader::invalid_type(std::string_view expected) {
    // Saved because the scans below move pos_, while the fault must point at the start of the
    // value; callers have already peeked past the white space.
    std::size_t at = pos_;
    std::string found;
    switch (peek()) {
    case Kind::End: return fault_at(pos_, "EOF while parsing a value");
    case Kind::Other: return fault_at(pos_, "expected value");
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
    case Kind::Null: {
        if (auto r = literal("null"); !r) return std::unexpected(r.error());
        found = "null";
        break;
    }
    case Kind::Bool: {
        bool value = text_[pos_] == 't';
        if (auto r = literal(value ? "true" : "false"); !r) return std::unexpected(r.error());
        found = fmt::format("boolean `{}`", value);
        break;
    }
    case Kind::Number: {
        auto n = scan_number();
        if (!n) return std::unexpected(n.error());
        found = fmt::format("{} `{}`", n->integer ? "integer" : "floating point", n->text);
        break;
    }
    case Kind::String: {
        auto s = scan_string();
        if (!s) return std::unexpected(s.error());
        found = "string " + quote_json(*s);
        break;
    }
    }
    return fault_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

util::Result<void> JsonReader::null(std::string_view expected) {
    if (peek() != Kind::Null) return invalid_type(expected);
    return literal("null");
}

util::Result<bool> JsonReader::boolean(std::string_view expected) {
    if (peek() != Kind::Bool) return invalid_type(expected);
    bool value = text_[pos_] == 't';
    TRY(literal(value ? "true" : "false"));
    return value;
}

util::Result<std::string> JsonReader::string(std::string_view expected) {
    if (peek() != Kind::String) return invalid_type(expected);
    return scan_string();
}

util::Result<std::uint64_t> JsonReader::unsigned_integer(std::uint64_t max, std::string_view expected) {
    if (peek() != Kind::Number) return invalid_type(expected);
    std::size_t at = pos_;
    auto n = TRY(scan_number());
    if (!n.integer) return fault_at(at, fmt::format("invalid type: floating point `{}`, expected {}", n.text, expected));
    std::uint64_t value = 0;
    // A minus sign alone puts the number out of range, so "-0" is refused too.
    bool in_range = !n.text.starts_with('-');
    for (char c : n.text) {
        if (!in_range || c == '-') break;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) in_range = false;
        else value = value * 10 + digit;
    }
    if (!in_range) return fault_at(at, fmt::format("invalid value: integer `{}`, expected {}", n.text, expected));
    return value;
}

util::Result<float> JsonReader::float32(std::string_view expected) {
    if (peek() != Kind::Number) return invalid_type(expected);
    auto n = TRY(scan_number());
    return to_float32(n.text);
}

util::Result<void> JsonReader::enter(Kind kind, std::string_view expected) {
    if (peek() != kind) return invalid_type(expected);
    // With 127 containers open, 127 + 1 reaches the limit and the next one is refused, its bracket
    // not consumed. This also bounds the recursion in skip_value.
    if (open_first_.size() + 1 >= MAX_DEPTH) return fault_at(pos_, "recursion limit exceeded");
    ++pos_;
    open_first_.push_back(true);
    return {};
}

util::Result<void> JsonReader::begin_array(std::string_view expected) { return enter(Kind::Array, expected); }
util::Result<void> JsonReader::begin_object(std::string_view expected) { return enter(Kind::Object, expected); }

// Needs an open container, since back() on an empty open_first_ is undefined, and a close that
// matches its kind. For "[1,2]" the first call stops at the 1, the second steps over the comma to
// the 2, and the third consumes the bracket, pops the entry and returns false.
util::Result<bool> JsonReader::next_member(char close, std::string_view eof) {
    skip_white_space();
    if (pos_ >= text_.size()) return fault_at(pos_, eof);
    bool first = open_first_.back();
    open_first_.back() = false;
    // Tested before the comma so that an empty container and the end after a last member take the
    // same path.
    if (text_[pos_] == close) {
        ++pos_;
        open_first_.pop_back();
        return false;
    }
    // No comma is due before the first member. A stray one, as in "[,1]", is left for the value or
    // key reader to refuse.
    if (first) return true;
    if (text_[pos_] != ',') return fault_at(pos_, fmt::format("expected `,` or `{}`", close));
    ++pos_;
    skip_white_space();
    if (pos_ >= text_.size()) return fault_at(pos_, "EOF while parsing a value");
    if (text_[pos_] == close) return fault_at(pos_, "trailing comma");
    return true;
}

util::Result<bool> JsonReader::next_element() { return next_member(']', "EOF while parsing a list"); }

util::Result<std::optional<std::string>> JsonReader::next_key() {
    // An empty optional means the object has ended; a key of "" is still a key. On true,
    // next_member has left pos_ on a character inside the text.
    if (!TRY(next_member('}', "EOF while parsing an object"))) return std::optional<std::string>();
    if (text_[pos_] != '"') return fault_at(pos_, "key must be a string");
    // Kept so that a caller can point a fault at the key after the cursor has moved on.
    key_offset_ = pos_;
    auto key = TRY(scan_string());
    skip_white_space();
    if (pos_ >= text_.size()) return fault_at(pos_, "EOF while parsing an object");
    if (text_[pos_] != ':') return fault_at(pos_, "expected `:`");
    ++pos_;
    return std::optional<std::string>(std::move(key));
}

// Skipped values go through the same scanners as wanted ones, so a syntax fault or excessive
// nesting inside them still fails the read.
util::Result<void> JsonReader::skip_value() {
    switch (peek()) {
    case Kind::End: return fault_at(pos_, "EOF while parsing a value");
    case Kind::Other: return fault_at(pos_, "expected value");
    case Kind::Null: return literal("null");
    case Kind::Bool: return literal(text_[pos_] == 't' ? "true" : "false");
    case Kind::Number: TRY(scan_number()); return {};
    case Kind::String: TRY(scan_string()); return {};
    case Kind::Array:
        TRY(begin_array("a sequence"));
        while (TRY(next_element())) TRY(skip_value());
        return {};
    case Kind::Object:
        TRY(begin_object("a map"));
        while (TRY(next_key())) TRY(skip_value());
        return {};
    }
    return {};
}

util::Result<void> JsonReader::finish() {
    skip_white_space();
    if (pos_ < text_.size()) return fault_at(pos_, "trailing characters");
    return {};
}

std::string quote_json(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out.push_back(HEX[(c >> 4) & 15]);
                out.push_back(HEX[c & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace client::config
