#include "client/data/json_reader.hpp"

#include <cfloat>
#include <cmath>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/unicode.hpp"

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

void JsonReader::skip_white_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
        ++pos_;
    }
}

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

util::Result<void> JsonReader::literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= text_.size()) return fault_at(text_.size(), "EOF while parsing a value");
        if (text_[pos_ + i] != word[i]) return fault_at(pos_ + i, "expected value");
    }
    pos_ += word.size();
    return {};
}

util::Result<std::string> JsonReader::scan_string() {
    ++pos_;  // the opening quotation mark
    std::string out;
    for (;;) {
        if (pos_ >= text_.size()) return fault_at(pos_, "EOF while parsing a string");
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return fault_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c != '\\') {
            out.push_back(c);
            ++pos_;
            continue;
        }
        std::size_t escape_at = pos_;
        if (++pos_ >= text_.size()) return fault_at(pos_, "EOF while parsing a string");
        switch (text_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            auto hex4 = [&]() -> std::optional<char32_t> {
                if (pos_ + 4 > text_.size()) return std::nullopt;
                char32_t v = 0;
                for (int k = 0; k < 4; ++k) {
                    int h = util::hex_digit_value(text_[pos_ + static_cast<std::size_t>(k)]);
                    if (h < 0) return std::nullopt;
                    v = v * 16 + static_cast<char32_t>(h);
                }
                pos_ += 4;
                return v;
            };
            auto unit = hex4();
            if (!unit) return fault_at(pos_, "invalid escape");
            char32_t cp = *unit;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fault_at(escape_at, "lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (text_.substr(pos_, 2) != "\\u") return fault_at(escape_at, "lone leading surrogate in hex escape");
                pos_ += 2;
                auto low = hex4();
                if (!low) return fault_at(pos_, "invalid escape");
                if (*low < 0xDC00 || *low > 0xDFFF) return fault_at(escape_at, "lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            util::append_utf8(out, cp);
            break;
        }
        default:
            return fault_at(pos_ - 1, "invalid escape");
        }
    }
}

util::Result<JsonReader::Number> JsonReader::scan_number() {
    std::size_t start = pos_;
    auto digits = [&] {
        std::size_t from = pos_;
        while (pos_ < text_.size() && util::is_ascii_digit(text_[pos_])) ++pos_;
        return pos_ > from;
    };
    auto bad = [&]() { return fault_at(pos_, pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number"); };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && util::is_ascii_digit(text_[pos_])) return bad();
    } else if (!digits()) {
        return bad();
    }
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        integer = false;
        if (!digits()) return bad();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        integer = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) return bad();
    }
    return Number{text_.substr(start, pos_ - start), integer};
}

std::unexpected<std::string> JsonReader::invalid_type(std::string_view expected) {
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
    if (open_first_.size() + 1 >= MAX_DEPTH) return fault_at(pos_, "recursion limit exceeded");
    ++pos_;
    open_first_.push_back(true);
    return {};
}

util::Result<void> JsonReader::begin_array(std::string_view expected) { return enter(Kind::Array, expected); }
util::Result<void> JsonReader::begin_object(std::string_view expected) { return enter(Kind::Object, expected); }

util::Result<bool> JsonReader::next_member(char close, std::string_view eof) {
    skip_white_space();
    if (pos_ >= text_.size()) return fault_at(pos_, eof);
    bool first = open_first_.back();
    open_first_.back() = false;
    if (text_[pos_] == close) {
        ++pos_;
        open_first_.pop_back();
        return false;
    }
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
    if (!TRY(next_member('}', "EOF while parsing an object"))) return std::optional<std::string>();
    if (text_[pos_] != '"') return fault_at(pos_, "key must be a string");
    key_offset_ = pos_;
    auto key = TRY(scan_string());
    skip_white_space();
    if (pos_ >= text_.size()) return fault_at(pos_, "EOF while parsing an object");
    if (text_[pos_] != ':') return fault_at(pos_, "expected `:`");
    ++pos_;
    return std::optional<std::string>(std::move(key));
}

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
