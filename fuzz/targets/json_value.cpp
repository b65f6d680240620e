// The JSON value reader under both JSON readers: a string or a number read in each dialect from
// the first byte of the input.
#include "fuzz.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace {

void read_in(std::string_view text, util::json::Dialect dialect) {
    if (text.empty()) return;
    std::size_t pos = 0;
    if (text.front() == '"') {
        const auto s = util::json::read_string(text, pos, dialect);
        if (!s) {
            if (s.error().at > text.size()) fuzz::fault("a string fault past the end of the text");
            return;
        }
        if (pos < 2 || pos > text.size() || text[pos - 1] != '"') fuzz::fault("a string ends off its closing mark");
        if (s->size() > pos) fuzz::fault("a string longer than its text");
        // Escapes only ever add whole characters: surrogates are joined or replaced.
        if (util::valid_utf8(text.substr(0, pos)) && !util::valid_utf8(*s)) fuzz::fault("a string unescaped to bad UTF-8");
    } else if (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) {
        const auto n = util::json::read_number(text, pos, dialect);
        if (!n) {
            if (n.error().at > text.size()) fuzz::fault("a number fault past the end of the text");
            return;
        }
        if (pos == 0 || pos > text.size() || n->text != text.substr(0, pos)) fuzz::fault("a number is not the text read");
        if (!util::read_decimal<double>(n->text) || !util::read_decimal<float>(n->text))
            fuzz::fault("a number the decimal reader refuses");
        if (n->integer && n->text.find_first_of(".eE") != std::string_view::npos) fuzz::fault("an integer with a fraction");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    read_in(text, util::json::Dialect::Standard);
    read_in(text, util::json::Dialect::Lenient);
    return 0;
}
