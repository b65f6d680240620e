#pragma once
// A list of titled text sections that open and close, with one selected line and a window of a
// fixed number of rows over the whole list, drawn as monospace lines of equal width. The About page
// lists the licence notices with it. Plain data with operations; the owner draws and feeds it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace client {
class MenuAudio;
}

namespace client::accordion {

inline constexpr std::size_t WRAP_CHARS = 80;
// Room for the longest licence expression of the notices ("LGPL-3.0-or-later OR GPL-2.0-or-later").
inline constexpr std::size_t TAG_CHARS = 40;
inline constexpr std::size_t TITLE_CHARS = 78;  // marker, space, name and tag fill 82 with two spaces

struct AccordionSection {
    std::string name;
    std::string tag;
    std::string body;
    // Wrapped once, on first use; the body never changes.
    mutable std::optional<std::vector<std::string>> body_lines;

    const std::vector<std::string>& lines() const;
};

struct ListLine {
    std::size_t section = 0;
    std::optional<std::size_t> item;  // none: the title line
    bool operator==(const ListLine&) const = default;
};

struct VisibleRow {
    std::string text;
    bool header = false;
    bool selected = false;
    bool operator==(const VisibleRow&) const = default;
};

struct Accordion {
    std::vector<AccordionSection> sections;
    std::size_t rows = 22;
    std::set<std::size_t> open;
    std::size_t selected = 0;
    std::size_t top = 0;
    float select_carry = 0.0f;
    float scroll_carry = 0.0f;

    std::vector<ListLine> lines() const;
    void toggle();
    // A press on window row `row`: selects that line when it exists, then always toggles the
    // selected line's section and plays the confirm sound.
    void click(std::size_t row, MenuAudio* audio);
    void hover(std::size_t row);
    void move_selection(std::int64_t delta);
    void scroll(std::int64_t delta);
    std::vector<VisibleRow> visible_rows() const;
};

// Marks a text node as row `row` of the window of the accordion kept in resource R.
template <class R>
struct AccordionLine {
    std::size_t row = 0;
};

// The first n characters (Unicode scalar values).
std::string take_chars(std::string_view text, std::size_t n);
// A body's lines: tabs as four spaces, trailing white space gone, wrapped at 80 characters.
std::vector<std::string> wrap_body(std::string_view body);

}  // namespace client::accordion
