// The reader and the writer of the amendments text.
//
// The reader is our own, for the part of the notation the file uses plus any well-formed value
// under a field it does not know (so that a file written by a newer editor still reads). The text
// is untrusted: its size is capped before anything is read, it must be valid UTF-8, and nesting
// (of values and of block comments) is capped so that no input can exhaust the stack.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "loader/nav_amend.hpp"
#include "util/ascii.hpp"
#include "util/panic.hpp"

namespace loader::nav_amend {

extern const unsigned char BUILTIN_TEXT[];
extern const std::size_t BUILTIN_TEXT_SIZE;
extern const char BUILTIN_SOURCE_PATH[];

namespace {

// Thrown by Reader::fail and fail_span and caught in parse(), which turns the byte offsets into
// lines and columns. Reading therefore unwinds from any depth without passing results up.
struct Failure {
    std::size_t begin;
    std::size_t end;  // past the stretch; equal to `begin` for a single place
    std::string what;
};

// Offset of the first byte that does not start a well-formed UTF-8 sequence, or the size.
std::size_t first_invalid_utf8(std::string_view t) {
    std::size_t p = 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(t[i]); };
    while (p < t.size()) {
        const std::uint8_t c = byte(p);
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = 0;
        // The range allowed for the second byte. The lead bytes E0, ED, F0 and F4 narrow it to
        // shut out overlong forms, surrogates and code points above U+10FFFF; later bytes use the
        // full 80 to BF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) n = 2, lo = 0xA0;
        else if (c == 0xED) n = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) n = 2;
        else if (c == 0xF0) n = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else if (c == 0xF4) n = 3, hi = 0x8F;
        else return p;
        // The last byte of the sequence would be at p + n, so a sequence cut off by the end of the
        // text is reported at its lead byte.
        if (p + n >= t.size()) return p;
        if (byte(p + 1) < lo || byte(p + 1) > hi) return p;
        for (std::size_t k = 2; k <= n; ++k) {
            if (byte(p + k) < 0x80 || byte(p + k) > 0xBF) return p;
        }
        p += n + 1;
    }
    return p;
}

bool is_ident_start(char c) { return util::is_ascii_alpha(c) || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || util::is_ascii_digit(c); }

// What integer() checks a number against; `name` completes its message "the integer does not fit
// ...".
struct IntType {
    const char* name;
    bool is_signed;
    std::uint64_t max;  // largest positive value; a signed type also takes -(max + 1)
};
constexpr IntType U16{"an unsigned 16-bit flag word", false, 0xFFFF};
constexpr IntType I16{"a signed 16-bit coordinate", true, 0x7FFF};
constexpr IntType U32{"an unsigned 32-bit track key", false, 0xFFFFFFFF};
constexpr IntType U64{"an unsigned 64-bit number", false, UINT64_MAX};

template <class T>
struct Change {
    T was{};
    T to{};
};

// One record of a track's list as read. `pos` and `flags` are independent: parse() makes an
// amendment from each one present, so an entry may yield two, one or none.
struct Entry {
    std::uint64_t path = 0;
    std::uint64_t frame = 0;
    std::optional<Change<SVec3>> pos;
    std::optional<Change<std::uint16_t>> flags;
};

// A recursive-descent reader over one text, with `p_` as its single cursor. Each method consumes
// what it reads and leaves the cursor just behind it; errors leave as a thrown Failure, so a
// reader that failed is not resumed. The methods that read known records and those that skip
// unknown values share the cursor and the depth count.
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    std::map<std::uint32_t, std::vector<Entry>> file() {
        std::map<std::uint32_t, std::vector<Entry>> members;
        expect('{', "\"{\"");
        Nest nest(*this, p_ - 1);
        for (;;) {
            // Testing for the closing brace at the top of the loop admits both an empty map and a
            // comma after the last member.
            if (eat('}')) break;
            const auto key = static_cast<std::uint32_t>(integer(U32));
            expect(':', "\":\"");
            // A key given twice keeps only its later list.
            members[key] = list();
            if (eat(',')) continue;
            if (eat('}')) break;
            fail_expected("\",\" or \"}\"");
        }
        skip_blank();
        if (p_ < t_.size()) fail(p_, "only whitespace and comments may follow the closing \"}\"");
        return members;
    }

    [[noreturn]] void fail(std::size_t at, std::string what) { throw Failure{at, at, std::move(what)}; }
    [[noreturn]] void fail_span(std::size_t begin, std::size_t end, std::string what) {
        throw Failure{begin, end, std::move(what)};
    }

private:
    // One level of nesting for as long as it lives.
    struct Nest {
        Reader& r;
        Nest(Reader& reader, std::size_t at) : r(reader) {
            if (++r.depth_ > MAX_DEPTH) r.fail(at, fmt::format("nesting deeper than {} levels", MAX_DEPTH));
        }
        ~Nest() { --r.depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
    };

    std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(t_[i]); }

    // Returns the byte length of the blank character at `p`, or 0 if there is none. The caller
    // must make sure that `p` is inside the text; the following bytes are checked here.
    std::size_t blank_length(std::size_t p) const {
        const std::uint8_t c = byte(p);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
        if (c == 0xC2 && p + 1 < t_.size() && byte(p + 1) == 0x85) return 2;  // U+0085
        if (c == 0xE2 && p + 2 < t_.size() && byte(p + 1) == 0x80) {
            const std::uint8_t d = byte(p + 2);
            if (d == 0x8E || d == 0x8F || d == 0xA8 || d == 0xA9) return 3;  // U+200E/F, U+2028/9
        }
        return 0;
    }

    void skip_blank() {
        while (p_ < t_.size()) {
            if (const std::size_t n = blank_length(p_)) {
                p_ += n;
                continue;
            }
            // A slash that opens no comment is left in place, so the caller's own check reports
            // it.
            if (t_[p_] != '/' || p_ + 1 >= t_.size()) return;
            if (t_[p_ + 1] == '/') {
                const std::size_t nl = t_.find('\n', p_);
                p_ = nl == std::string_view::npos ? t_.size() : nl + 1;
                continue;
            }
            if (t_[p_ + 1] != '*') return;
            // Block comments nest; a counter, never recursion, keeps track of them.
            const std::size_t start = p_;
            std::uint32_t open = 1;
            p_ += 2;
            while (open > 0) {
                // Both marks are two characters long, so with fewer than two left the comment
                // cannot close. The error points at the outermost opening, where the comment
                // began.
                if (p_ + 1 >= t_.size()) fail(start, "unclosed block comment");
                if (t_[p_] == '/' && t_[p_ + 1] == '*') {
                    if (++open > MAX_DEPTH) fail(p_, fmt::format("block comments nested deeper than {} levels", MAX_DEPTH));
                    p_ += 2;
                } else if (t_[p_] == '*' && t_[p_ + 1] == '/') {
                    --open;
                    p_ += 2;
                } else {
                    ++p_;
                }
            }
        }
    }

    // Reports at the cursor. Callers have already skipped blanks, so the place is that of the
    // offending character, or the end of the text when nothing is left.
    [[noreturn]] void fail_expected(std::string_view what) {
        if (p_ >= t_.size()) fail(p_, "unexpected end of the text");
        fail(p_, fmt::format("expected {}", what));
    }

    // Consumes `c` if it is the next character after blanks. On a mismatch the blanks stay
    // consumed, which is harmless because they carry no meaning between tokens.
    bool eat(char c) {
        skip_blank();
        if (p_ < t_.size() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }

    void expect(char c, std::string_view shown) {
        if (!eat(c)) fail_expected(shown);
    }

    // An identifier at the current place (after blanks), consumed; empty when there is none.
    std::string_view ident() {
        skip_blank();
        const std::size_t b = p_;
        if (p_ < t_.size() && is_ident_start(t_[p_])) {
            while (p_ < t_.size() && is_ident_char(t_[p_])) ++p_;
        }
        return t_.substr(b, p_ - b);
    }

    // Looks at the next identifier without consuming it. The cursor returns to where the
    // identifier starts, not to before the blanks.
    std::string_view peek_ident() {
        skip_blank();
        const std::size_t save = p_;
        const std::string_view id = ident();
        p_ = save;
        return id;
    }

    // An integer of the given type, sign-extended into an i64 bit pattern (unsigned types keep
    // their value).
    std::uint64_t integer(const IntType& type) {
        skip_blank();
        const std::size_t begin = p_;
        bool negative = false;
        // The sign must touch the digits, since no blanks are skipped after it.
        if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) negative = t_[p_++] == '-';
        std::uint32_t base = 10;
        const char* base_name = "decimal";
        if (p_ + 1 < t_.size() && t_[p_] == '0' && (t_[p_ + 1] == 'x' || t_[p_ + 1] == 'o' || t_[p_ + 1] == 'b')) {
            const char k = t_[p_ + 1];
            base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
            base_name = k == 'x' ? "hexadecimal" : k == 'o' ? "octal" : "binary";
            p_ += 2;
        }
        if (p_ < t_.size() && t_[p_] == '_') fail(p_, "an integer cannot begin with \"_\"");
        // This only asks for a digit or a letter; a letter too large for the base passes here and
        // gets the more precise message in the loop.
        if (p_ >= t_.size() || hex_value(t_[p_]) < 0) {
            if (base == 10) fail_expected("an integer");
            fail_expected(fmt::format("{} digits", base_name));
        }
        std::uint64_t magnitude = 0;
        bool overflow = false;
        while (p_ < t_.size() && (is_ident_char(t_[p_]))) {
            const char c = t_[p_];
            if (c != '_') {
                const int v = hex_value(c);
                if (v < 0 || static_cast<std::uint32_t>(v) >= base) fail(p_, fmt::format("invalid digit for a {} integer", base_name));
                const auto d = static_cast<std::uint64_t>(v);
                // Tests in advance whether magnitude * base + d would exceed 64 bits. Once set,
                // `overflow` stays set while the remaining digits are still read, so the error
                // span covers the whole number and a wrong digit is still reported as such.
                if (magnitude > (UINT64_MAX - d) / base) overflow = true;
                else magnitude = magnitude * base + d;
            }
            ++p_;
        }
        // A minus sign is accepted for an unsigned type only before zero. For I16 the negative
        // limit is max + 1, so -32768 fits and 32768 does not.
        const bool fits = !overflow && (negative ? (magnitude == 0 || (type.is_signed && magnitude <= type.max + 1))
                                                 : magnitude <= type.max);
        if (!fits) fail_span(begin, p_, fmt::format("the integer does not fit {}", type.name));
        // Negation in unsigned arithmetic gives the two's complement pattern: -5 becomes 2^64 - 5,
        // which coordinate() narrows back to -5.
        return negative ? std::uint64_t{0} - magnitude : magnitude;
    }

    static int hex_value(char c) {
        if (util::is_ascii_digit(c)) return c - '0';
        if (util::is_ascii_alpha(c)) return util::ascii_lower(c) - 'a' + 10;  // beyond f: invalid for any base
        return -1;
    }

    std::int16_t coordinate() { return static_cast<std::int16_t>(integer(I16)); }

    // Reads the entries in file order and keeps duplicates; settle() later decides which one
    // counts.
    std::vector<Entry> list() {
        std::vector<Entry> out;
        expect('[', "\"[\"");
        Nest nest(*this, p_ - 1);
        for (;;) {
            if (eat(']')) break;
            out.push_back(entry());
            if (eat(',')) continue;
            if (eat(']')) break;
            fail_expected("\",\" or \"]\"");
        }
        return out;
    }

    // The record name written before "(", when there is one, must be the record's own.
    void record_head(std::string_view own) {
        // Blanks are skipped before the start is noted, so the error span covers the name alone.
        skip_blank();
        const std::size_t b = p_;
        const std::string_view name = ident();
        if (!name.empty() && name != own) fail_span(b, p_, fmt::format("expected `{}`, found `{}`", own, name));
        expect('(', "\"(\"");
    }

    // The fields of a record after its "(": `field` reads the value of a known field and returns
    // false for a name it does not know, whose value is then skipped.
    template <class F>
    void fields(std::string_view record, F&& field) {
        // Names already read, as views into the text. They are entered by the callback that
        // `field` calls for names it knows, so an unknown field may be repeated.
        std::vector<std::string_view> seen;
        for (;;) {
            if (eat(')')) return;
            skip_blank();
            const std::size_t b = p_;
            const std::string_view name = ident();
            if (name.empty()) fail_expected("a field name or \")\"");
            const std::size_t e = p_;
            expect(':', "\":\"");
            // The callback has to run before the value is read: a repeated field is then reported
            // at its name, and the first value is not overwritten.
            if (!field(name, [&] {
                    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
                        fail_span(b, e, fmt::format("field `{}` of `{}` is given twice", name, record));
                    }
                    seen.push_back(name);
                })) {
                skip_value();
            }
            if (eat(',')) continue;
            if (eat(')')) return;
            fail_expected("\",\" or \")\"");
        }
    }

    void require(bool present, std::string_view name, std::string_view record) {
        // Called straight after fields(), when the cursor is just behind the closing parenthesis,
        // so p_ - 1 places the error on that parenthesis.
        if (!present) fail(p_ - 1, fmt::format("missing field `{}` in `{}`", name, record));
    }

    Entry entry() {
        skip_blank();
        Nest nest(*this, p_);
        record_head("Entry");
        Entry e;
        bool has_path = false, has_frame = false;
        // The lambda returns false for an unknown name without having consumed anything, which
        // leaves the value for fields() to skip.
        fields("Entry", [&](std::string_view name, auto&& once) {
            if (name == "path") {
                once();
                e.path = integer(U64);
                has_path = true;
            } else if (name == "frame") {
                once();
                e.frame = integer(U64);
                has_frame = true;
            } else if (name == "pos") {
                once();
                e.pos = optional([&] { return change<SVec3>([&] { return position(); }); });
            } else if (name == "flags") {
                once();
                e.flags = optional([&] {
                    return change<std::uint16_t>([&] { return static_cast<std::uint16_t>(integer(U16)); });
                });
            } else {
                return false;
            }
            return true;
        });
        require(has_path, "path", "Entry");
        require(has_frame, "frame", "Entry");
        return e;
    }

    // Accepts three spellings: `None`, `Some(value)` and the bare value. A bare record may begin
    // with its own name, so the word is only peeked at and consumed just for the first two.
    template <class F>
    auto optional(F&& value) -> std::optional<decltype(value())> {
        skip_blank();
        Nest nest(*this, p_);
        const std::string_view word = peek_ident();
        if (word == "None") {
            ident();
            return std::nullopt;
        }
        if (word == "Some") {
            ident();
            expect('(', "\"(\"");
            auto v = value();
            expect(')', "\")\"");
            return v;
        }
        return value();
    }

    // Reads a was/to pair whose values are both read by `value`, so the same code serves positions
    // and flag words. Both fields are required, in either order.
    template <class T, class F>
    Change<T> change(F&& value) {
        skip_blank();
        Nest nest(*this, p_);
        record_head("Change");
        Change<T> c;
        bool has_was = false, has_to = false;
        fields("Change", [&](std::string_view name, auto&& once) {
            if (name == "was") {
                once();
                c.was = value();
                has_was = true;
            } else if (name == "to") {
                once();
                c.to = value();
                has_to = true;
            } else {
                return false;
            }
            return true;
        });
        require(has_was, "was", "Change");
        require(has_to, "to", "Change");
        return c;
    }

    SVec3 position() {
        expect('(', "\"(\"");
        Nest nest(*this, p_ - 1);
        SVec3 v;
        std::int16_t* parts[3] = {&v.x, &v.y, &v.z};
        for (int i = 0; i < 3; ++i) {
            // A closing parenthesis gets its own message with the number of integers found: (1, 2)
            // is caught here and (1, 2,) by the check after the comma, both with "not 2".
            if (i > 0 && !eat(',')) {
                skip_blank();
                if (p_ < t_.size() && t_[p_] == ')') fail(p_, fmt::format("a position has three integers, not {}", i));
                fail_expected("\",\"");
            }
            skip_blank();
            if (p_ < t_.size() && t_[p_] == ')') fail(p_, fmt::format("a position has three integers, not {}", i));
            *parts[i] = coordinate();
        }
        // One comma after the third integer is allowed; a fourth integer then fails at the closing
        // parenthesis.
        eat(',');
        expect(')', "\")\"");
        return v;
    }

    // Any well-formed value of the notation, read and dropped.
    void skip_value() {
        // The first character decides the kind of value. The order of the tests matters: the
        // prefixes r and b before a quote must be tried before the identifier case, which would
        // take the letter for a word and stop at the quote.
        skip_blank();
        if (p_ >= t_.size()) fail(p_, "unexpected end of the text");
        const char c = t_[p_];
        if (c == '(') return skip_fields(')');
        if (c == '[') return skip_items(']', false);
        if (c == '{') return skip_items('}', true);
        if (c == '"') return skip_text();
        if (c == '\'') return skip_character();
        if (c == 'r' && p_ + 1 < t_.size() && (t_[p_ + 1] == '"' || t_[p_ + 1] == '#')) return skip_raw_text();
        if (c == 'b' && p_ + 1 < t_.size() && t_[p_ + 1] == '"') {
            ++p_;
            return skip_text();
        }
        if (util::is_ascii_digit(c) || c == '+' || c == '-' || c == '.') return skip_number();
        if (is_ident_start(c)) {
            // A word (true, false, None, inf, a unit variant) or a named record or tuple.
            ident();
            skip_blank();
            if (p_ < t_.size() && t_[p_] == '(') skip_fields(')');
            return;
        }
        fail_expected("a value");
    }

    // "(" ... ")": a unit, a tuple or the fields of a record.
    void skip_fields(char close) {
        // The guard is created while the cursor is still on the opening bracket, so a depth error
        // points there. Every cycle of the skipping methods passes through this one or skip_items,
        // which bounds their recursion.
        Nest nest(*this, p_);
        ++p_;
        for (;;) {
            if (eat(close)) return;
            skip_blank();
            // A word here may be a field name or a value. Only a following colon tells them apart,
            // so without one the cursor goes back and the word is read again as a value.
            const std::size_t save = p_;
            if (!ident().empty()) {
                skip_blank();
                if (p_ < t_.size() && t_[p_] == ':') ++p_;
                else p_ = save;
            }
            skip_value();
            if (eat(',')) continue;
            if (eat(close)) return;
            fail_expected(fmt::format("\",\" or \"{}\"", close));
        }
    }

    // Skips a list, or with `keyed` a map, whose items are two values with a colon between them.
    // The keys may be any value, not just integers.
    void skip_items(char close, bool keyed) {
        Nest nest(*this, p_);
        ++p_;
        for (;;) {
            if (eat(close)) return;
            skip_value();
            if (keyed) {
                expect(':', "\":\"");
                skip_value();
            }
            if (eat(',')) continue;
            if (eat(close)) return;
            fail_expected(fmt::format("\",\" or \"{}\"", close));
        }
    }

    void skip_text() {
        const std::size_t start = p_++;
        for (;;) {
            if (p_ >= t_.size()) fail(start, "unclosed quoted text");
            const char c = t_[p_++];
            if (c == '"') return;
            if (c == '\\') {
                if (p_ >= t_.size()) fail(start, "unclosed quoted text");
                // Whatever follows a backslash is passed over, so an escaped quote does not end
                // the text. One byte is enough even for a longer character, whose remaining bytes
                // cannot equal a quote or a backslash.
                ++p_;
            }
        }
    }

    void skip_raw_text() {
        const std::size_t start = p_++;
        std::size_t hashes = 0;
        while (p_ < t_.size() && t_[p_] == '#') ++hashes, ++p_;
        if (p_ >= t_.size() || t_[p_] != '"') fail_expected("\"\\\"\"");
        ++p_;
        // The closing mark is a quote followed by as many hashes as the opening had: after r##"
        // the text runs to "##, and a quote with a single hash is still content.
        std::string closing(hashes + 1, '#');
        closing[0] = '"';
        const std::size_t end = t_.find(closing, p_);
        if (end == std::string_view::npos) fail(start, "unclosed quoted text");
        p_ = end + closing.size();
    }

    void skip_character() {
        const std::size_t start = p_++;
        if (p_ < t_.size() && t_[p_] == '\\') {
            p_ += 2;
            while (p_ < t_.size() && t_[p_] != '\'' && t_[p_] != '\n') ++p_;
        } else if (p_ < t_.size()) {
            ++p_;
            while (p_ < t_.size() && (byte(p_) & 0xC0) == 0x80) ++p_;
        }
        if (p_ >= t_.size() || t_[p_] != '\'') fail(start, "unclosed character");
        ++p_;
    }

    // Finds the end of a number without checking its form in detail. A sign inside it is taken
    // only straight after e or E, as in 1.5e-3, and at least one digit is required, so a lone "-"
    // or "." fails.
    void skip_number() {
        const std::size_t start = p_;
        if (t_[p_] == '+' || t_[p_] == '-') ++p_;
        bool digits = false;
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (util::is_ascii_digit(c)) digits = true;
            else if ((c == '+' || c == '-') && (t_[p_ - 1] == 'e' || t_[p_ - 1] == 'E')) {
            } else if (!is_ident_char(c) && c != '.') break;
            ++p_;
        }
        if (!digits) fail(start, "expected a value");
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::uint32_t depth_ = 0;
};

// Line and column (both from 1, the column in characters) of a byte offset.
std::string place(std::string_view text, std::size_t at) {
    std::uint64_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format("{}:{}", line, column);
}

// The order both tables are sorted by. settle, set_record and write share it, and the merge in
// write depends on both tables having it.
template <class Record>
auto key(const Record& r) {
    return std::tuple(r.track, r.path, r.frame);
}

// The table that applying `records` one after the other with the set rule gives: per frame the
// last record counts, and only when it changes something.
template <class Record>
std::vector<Record> settle(std::vector<Record> records) {
    // The sort has to be stable: records of the same frame keep their order in the file, so the
    // last of each run is the one that counts.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return key(a) < key(b); });
    std::vector<Record> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + 1 < records.size() && key(records[i + 1]) == key(records[i])) continue;
        // Checked on the last record only. If a frame is given first as 1 to 2 and then as 1 to 1,
        // the second cancels the first and nothing is kept.
        if (!(records[i].to == records[i].was)) out.push_back(records[i]);
    }
    return out;
}

template <class Record>
void set_record(std::vector<Record>& table, const Record& record) {
    // The first record not below the new one is either the record of the same frame or the place
    // where inserting keeps the table sorted.
    const auto it = std::lower_bound(table.begin(), table.end(), record,
                                     [](const Record& a, const Record& b) { return key(a) < key(b); });
    const bool found = it != table.end() && key(*it) == key(record);
    const bool changes = !(record.to == record.was);
    if (found) {
        if (changes) *it = record;
        else table.erase(it);
    } else if (changes) {
        table.insert(it, record);
    }
}

}  // namespace

void NavAmendments::set_position(const PositionAmendment& record) { set_record(positions, record); }
void NavAmendments::set_flags(const FlagAmendment& record) { set_record(flags, record); }

util::Result<NavAmendments> parse(std::string_view text) {
    // The size is checked before any byte is looked at, so its error has the fixed place 1:1.
    if (text.size() > MAX_TEXT_BYTES) {
        return util::fail("1:1: the text is larger than {} MiB", MAX_TEXT_BYTES >> 20);
    }
    // Checked ahead of the reader, which can then step over multi-byte characters by their bit
    // patterns alone.
    if (const std::size_t bad = first_invalid_utf8(text); bad < text.size()) {
        return util::fail("{}: the text is not valid UTF-8", place(text, bad));
    }
    std::map<std::uint32_t, std::vector<Entry>> members;
    try {
        members = Reader(text).file();
    } catch (const Failure& f) {
        if (f.end == f.begin) return util::fail("{}: {}", place(text, f.begin), f.what);
        return util::fail("{}-{}: {}", place(text, f.begin), place(text, f.end), f.what);
    }
    std::vector<PositionAmendment> positions;
    std::vector<FlagAmendment> flags;
    for (const auto& [track, entries] : members) {
        for (const Entry& e : entries) {
            // The map hands over its tracks in ascending order, but the entries of a track are in
            // file order, so both lists still go through settle.
            if (e.pos) positions.push_back({e.path, e.frame, track, e.pos->was, e.pos->to});
            if (e.flags) flags.push_back({e.path, e.frame, track, e.flags->was, e.flags->to});
        }
    }
    return NavAmendments{settle(std::move(positions)), settle(std::move(flags))};
}

std::string write(const NavAmendments& table) {
    std::string out =
        "// Bot path frames changed from where the level has them (see `loader::nav_amend`).\n"
        "// Edited in the viewer: `/debug viewer`, `E`. By track (`LevelId` or map id).\n"
        "{\n";
    const auto& pos = table.positions;
    const auto& fl = table.flags;
    std::size_t i = 0, j = 0;
    std::optional<std::uint32_t> open_track;
    while (i < pos.size() || j < fl.size()) {
        // A merge of two sorted tables: the side with the lower key is taken, and with equal keys
        // both are, which puts the position and the flags of one frame into a single entry. At
        // least one side is taken per pass, so the loop ends.
        const bool take_pos = i < pos.size() && (j >= fl.size() || key(pos[i]) <= key(fl[j]));
        const bool take_flag = j < fl.size() && (i >= pos.size() || key(fl[j]) <= key(pos[i]));
        const std::uint32_t track = take_pos ? pos[i].track : fl[j].track;
        // An empty optional differs from every track, so the first record opens a list without
        // closing one before it.
        if (open_track != track) {
            if (open_track) out += "    ],\n";
            out += fmt::format("    {}: [\n", track);
            open_track = track;
        }
        const std::uint64_t path = take_pos ? pos[i].path : fl[j].path;
        const std::uint64_t frame = take_pos ? pos[i].frame : fl[j].frame;
        out += fmt::format("        (path: {}, frame: {}", path, frame);
        if (take_pos) {
            const auto& r = pos[i++];
            out += fmt::format(", pos: (was: ({}, {}, {}), to: ({}, {}, {}))", r.was.x, r.was.y, r.was.z, r.to.x,
                               r.to.y, r.to.z);
        }
        if (take_flag) {
            const auto& r = fl[j++];
            // The width of 6 includes the 0x, so a flag word is padded to four digits: 5 is
            // written as 0x0005.
            out += fmt::format(", flags: (was: {:#06x}, to: {:#06x})", r.was, r.to);
        }
        out += "),\n";
    }
    if (open_track) out += "    ],\n";
    out += "}\n";
    return out;
}

std::string_view builtin_text() {
    // Pointer and size are both given, so the text does not depend on a terminating zero.
    return {reinterpret_cast<const char*>(BUILTIN_TEXT), BUILTIN_TEXT_SIZE};
}

std::filesystem::path source_path() { return BUILTIN_SOURCE_PATH; }

const NavAmendments& builtin() {
    // A function-local static: one caller parses while any others wait.
    static const NavAmendments table = [] {
        auto parsed = parse(builtin_text());
        // A built-in text that does not parse ends in a panic that names the source file and the
        // place of the error; there is no fallback to an empty table.
        if (!parsed) util::panic(fmt::format("{}: {}", source_path().filename().string(), parsed.error()));
        return std::move(*parsed);
    }();
    return table;
}

}  // namespace loader::nav_amend
