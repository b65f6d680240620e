/*
 * Turns licence texts compiled in as byte arrays into Notice entries. The arrays are viewed as
 * text without copying, the outside-works document is cut at its second-level headings, and each
 * section is searched for its licence line. The resulting notices own their strings, so the views
 * used while parsing need not outlive it. The whole list is put together once, on the first
 * request.
 */
#include "client/menus/notices.hpp"

namespace client::notices {

namespace {

constexpr unsigned char brumak_text[] = {
#include "embedded/notice_brumak.inc"
};
constexpr unsigned char gpl3_text[] = {
#include "embedded/notice_gpl3.inc"
};
constexpr unsigned char outside_works_text[] = {
#include "embedded/notice_outside_works.inc"
};
constexpr unsigned char font_text[] = {
#include "embedded/notice_font.inc"
};

template <std::size_t N>
std::string_view as_text(const unsigned char (&bytes)[N]) {
    return {reinterpret_cast<const char*>(bytes), N};
}

// Text of white space alone gives an empty view. Past that test find_last_not_of must succeed, so
// the length cannot wrap.
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const std::size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Searches the body line by line and keeps the licence empty if no line has the prefix. A line
// "License: MIT, with additions." gives "MIT".
Notice section(std::string_view heading, std::string_view body) {
    std::string_view licence;
    constexpr std::string_view prefix = "License: ";
    for (std::size_t at = 0; at <= body.size();) {
        const std::size_t end = std::min(body.find('\n', at), body.size());
        std::string_view line = body.substr(at, end - at);
        if (line.starts_with(prefix)) {
            licence = line.substr(prefix.size());
            // The carriage return has to go before the full stops, which are looked for at the
            // very end only.
            if (!licence.empty() && licence.back() == '\r') licence.remove_suffix(1);
            licence = licence.substr(0, licence.find(','));
            while (!licence.empty() && licence.back() == '.') licence.remove_suffix(1);
            break;
        }
        at = end + 1;
    }
    return Notice::make(heading, licence, trim(body));
}

}  // namespace

Notice Notice::make(std::string_view name, std::string_view licence, std::string_view text) {
    return Notice{std::string(name), std::string(licence), std::string(text)};
}

// The marker includes the line break before it, so a heading on the document's first line is not a
// section, and deeper headings such as "###" stay in the body. A heading with no line after it
// gets an empty body.
std::vector<Notice> parse_outside_works(std::string_view markdown) {
    constexpr std::string_view marker = "\n## ";
    std::vector<Notice> out;
    std::size_t at = markdown.find(marker);
    // Everything before the first marker is the document's title.
    while (at != std::string_view::npos) {
        const std::size_t start = at + marker.size();
        const std::size_t next = markdown.find(marker, start);
        std::string_view piece = markdown.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        const std::size_t line_end = piece.find('\n');
        std::string_view heading = piece.substr(0, line_end);
        if (!heading.empty() && heading.back() == '\r') heading.remove_suffix(1);
        std::string_view body = line_end == std::string_view::npos ? std::string_view{} : piece.substr(line_end + 1);
        if (heading.find("(web page") == std::string_view::npos) out.push_back(section(heading, body));
        at = next;
    }
    return out;
}

std::string_view outside_works() { return as_text(outside_works_text); }

const std::vector<Notice>& list() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::vector<Notice> notices = [] {
        std::vector<Notice> all;
        all.push_back(Notice::make("brumak", "GPL-3.0-or-later",
                                   std::string(trim(as_text(brumak_text))) + "\n\n" + std::string(as_text(gpl3_text))));
        for (Notice& n : parse_outside_works(outside_works())) all.push_back(std::move(n));
        all.push_back(Notice::make("Liberation Mono", "OFL-1.1", trim(as_text(font_text))));
        return all;
    }();
    return notices;
}

}  // namespace client::notices
