#include "util/json.hpp"

#include <optional>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/unicode.hpp"

namespace util::json {

namespace {

constexpr bool leading_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool trailing_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The four characters at `pos` as one hexadecimal number, `pos` past them; nullopt (and `pos`
// unmoved) when there are fewer than four or they are not hexadecimal digits. Lenient lets a
// plus stand before three digits, as the tools that write brain files read it.
std::optional<char32_t> hex4(std::string_view text, std::size_t& pos, Dialect dialect) {
    // `pos` must not lie past the end, or this unsigned subtraction would wrap to a huge count.
    if (text.size() - pos < 4) return std::nullopt;
    std::string_view digits = text.substr(pos, 4);
    // "+041" is read as 041, giving 0x41, while `pos` still moves by four.
    if (dialect == Dialect::Lenient && digits.front() == '+') digits.remove_prefix(1);
    char32_t v = 0;
    for (const char c : digits) {
        const int h = hex_digit_value(c);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(h);
    }
    pos += 4;
    return v;
}

// Past "\u" and its digits at `pos` (just after the "u"): the character the escape stands for,
// with a surrogate pair joined in Standard.
std::expected<char32_t, Error> unicode_escape(std::string_view text, std::size_t& pos, std::size_t escape_at,
                                              Dialect dialect) {
    if (dialect == Dialect::Lenient) {
        // Too few characters left for the digits is the string running past the end.
        if (text.size() - pos < 4) return std::unexpected(Error{Fault::End, text.size()});
        const auto unit = hex4(text, pos, dialect);
        if (!unit) return std::unexpected(Error{Fault::BadUnicodeEscape, pos});
        return leading_surrogate(*unit) || trailing_surrogate(*unit) ? U'\uFFFD' : *unit;
    }
    const auto unit = hex4(text, pos, dialect);
    if (!unit) return std::unexpected(Error{Fault::BadUnicodeEscape, pos});
    if (trailing_surrogate(*unit)) return std::unexpected(Error{Fault::LoneTrailingSurrogate, escape_at});
    if (!leading_surrogate(*unit)) return *unit;
    // At the very end of the text substr gives an empty view, so a leading surrogate there is
    // reported as lone.
    if (text.substr(pos, 2) != "\\u") return std::unexpected(Error{Fault::LoneLeadingSurrogate, escape_at});
    pos += 2;
    const auto low = hex4(text, pos, dialect);
    if (!low) return std::unexpected(Error{Fault::BadUnicodeEscape, pos});
    if (!trailing_surrogate(*low)) return std::unexpected(Error{Fault::LoneLeadingSurrogate, escape_at});
    // Each half carries ten bits: for D83D and DE00, 0x10000 + (0x3D << 10) + 0x200 is 0x1F600.
    return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
}

}  // namespace

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_white_space(text[pos])) ++pos;
    return pos;
}

std::expected<std::string, Error> read_string(std::string_view text, std::size_t& pos, Dialect dialect) {
    // Skipped unchecked, so the caller must have seen the quotation mark at `pos`.
    ++pos;  // the opening quotation mark
    std::string out;
    for (;;) {
        if (pos >= text.size()) return std::unexpected(Error{Fault::End, text.size()});
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        // The cast keeps bytes from 0x80 up, negative where char is signed, from passing for
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20 && dialect == Dialect::Standard)
            return std::unexpected(Error{Fault::ControlCharacter, pos});
        if (c != '\\') {
            // Copying byte by byte is enough for UTF-8, whose multi-byte sequences never contain
            // the byte of a quotation mark or a backslash.
            out.push_back(c);
            ++pos;
            continue;
        }
        // Kept because `pos` has moved on by the time a lone surrogate is found, and that fault
        // points at the backslash.
        const std::size_t escape_at = pos;
        if (++pos >= text.size()) return std::unexpected(Error{Fault::End, text.size()});
        switch (text[pos++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            const auto ch = unicode_escape(text, pos, escape_at, dialect);
            if (!ch) return std::unexpected(ch.error());
            append_utf8(out, *ch);
            break;
        }
        // The switch has already stepped past the character, hence the minus one.
        default: return std::unexpected(Error{Fault::BadEscape, pos - 1});
        }
    }
}

std::expected<Number, Error> read_number(std::string_view text, std::size_t& pos, Dialect dialect) {
    const std::size_t start = pos;
    if (dialect == Dialect::Lenient) {
        bool integer = true;
        // The run is taken greedily and judged afterwards: "1-2" is refused as a whole, not read
        // as 1 with "-2" left over.
        for (; pos < text.size(); ++pos) {
            const char c = text[pos];
            if (c == '.' || c == 'e' || c == 'E') integer = false;
            else if (!is_ascii_digit(c) && c != '+' && c != '-') break;
        }
        const std::string_view run = text.substr(start, pos - start);
        // The value is dropped, as only acceptance matters here. "1e999" passes, because
        // read_decimal turns it into an infinity instead of refusing it.
        if (!read_decimal<double>(run)) return std::unexpected(Error{Fault::BadNumber, pos});
        return Number{run, integer};
    }
    // Moves past a run of digits and tells whether there was at least one, which the whole part,
    // the fraction and the exponent each require.
    const auto digits = [&] {
        const std::size_t from = pos;
        while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
        return pos > from;
    };
    const auto bad = [&] { return std::unexpected(Error{Fault::BadNumber, pos}); };
    if (pos < text.size() && text[pos] == '-') ++pos;
    if (pos < text.size() && text[pos] == '0') {
        ++pos;
        // A leading zero must stand alone: "0" and "0.5" go on, while "01" fails with `pos` at the
        // 1.
        if (pos < text.size() && is_ascii_digit(text[pos])) return bad();
    } else if (!digits()) {
        return bad();
    }
    bool integer = true;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        integer = false;
        if (!digits()) return bad();
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        integer = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        if (!digits()) return bad();
    }
    // For "1.5e3," this is "1.5e3" with `integer` false and `pos` at the comma. The view points
    // into the caller's text and is valid only as long as that is.
    return Number{text.substr(start, pos - start), integer};
}

}  // namespace util::json
