/*
 * Turns titled text sections into a flat list of lines, and keeps a selection and a scrolling
 * window over it. The list is rebuilt from the set of open sections on each call, so selected and
 * top are plain indices into it that must be corrected whenever a section opens or closes.
 * Keyboard movement shifts the window to keep the selection in view, while scrolling shifts the
 * selection to stay in the window. Text is measured in characters, not bytes, throughout.
 */
#include "client/common/accordion.hpp"

#include <algorithm>

#include "client/common/command_parse.hpp"
#include "client/common/menu_audio.hpp"

namespace client::accordion {

namespace {

using command::char_at;

// Byte offsets of each character of a text, and its end.
std::vector<std::size_t> char_starts(std::string_view text) {
    // Holds one entry more than there are characters, so any character count up to the full length
    // maps to a byte offset. A one-byte character followed by a two-byte one gives 0, 1, 3.
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < text.size(); pos += char_at(text, pos).second) starts.push_back(pos);
    starts.push_back(text.size());
    return starts;
}

void wrap_piece(std::string_view piece, std::vector<std::string>& out) {
    std::string expanded;
    for (const char c : piece) {
        if (c == '\t') {
            expanded += "    ";
        } else {
            expanded += c;
        }
    }
    // A view into expanded, which must stay unchanged from here on.
    std::string_view rest = command::trim_end(expanded);
    while (true) {
        const auto starts = char_starts(rest);
        const std::size_t n = starts.size() - 1;
        if (n <= WRAP_CHARS) break;
        std::size_t cut;  // in characters
        // A space right after the 80th character means the first 80 already end on a whole word.
        if (char_at(rest, starts[WRAP_CHARS]).first == ' ') {
            cut = WRAP_CHARS;
        } else {
            std::size_t space = WRAP_CHARS;
            for (std::size_t i = WRAP_CHARS; i-- > 0;) {
                if (char_at(rest, starts[i]).first == ' ') {
                    space = i;
                    break;
                }
            }
            // No space, or only the very first character: a hard cut.
            cut = (space == WRAP_CHARS || space == 0) ? WRAP_CHARS : space;
        }
        // The cut is at least one character, so each pass shortens the rest. With 85 characters
        // and the last usable space at index 78, the line takes 78 characters, the space is
        // dropped and 6 remain.
        out.emplace_back(rest.substr(0, starts[cut]));
        rest = command::trim_start(rest.substr(starts[cut]));
    }
    // An empty piece still adds one empty line, which keeps blank lines in the text.
    out.emplace_back(rest);
}

// Moves the window no further than needed to show the selection. With 22 rows, top 5 and selection
// 30, top becomes 9 and the selection sits on the last row.
void follow(Accordion& a, std::size_t count) {
    if (count == 0) {
        a.selected = 0;
        a.top = 0;
        return;
    }
    if (a.selected < a.top) {
        a.top = a.selected;
    } else if (a.rows > 0 && a.selected >= a.top + a.rows) {
        a.top = a.selected - a.rows + 1;
    }
}

std::size_t max_top(const Accordion& a, std::size_t count) { return count > a.rows ? count - a.rows : 0; }

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += char_at(text, pos).second;
    return std::string(text.substr(0, pos));
}

std::vector<std::string> wrap_body(std::string_view body) {
    std::vector<std::string> out;
    while (true) {
        const auto feed = body.find('\n');
        // Without a line feed the length is npos, which takes the whole rest. A body ending in a
        // line feed gets a final empty line.
        wrap_piece(body.substr(0, feed), out);
        if (feed == std::string_view::npos) break;
        body.remove_prefix(feed + 1);
    }
    return out;
}

const std::vector<std::string>& AccordionSection::lines() const {
    if (!body_lines) body_lines = wrap_body(body);
    return *body_lines;
}

std::vector<ListLine> Accordion::lines() const {
    std::vector<ListLine> out;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        out.push_back({s, std::nullopt});
        if (!open.contains(s)) continue;
        // Only open sections are asked for their lines, so a body is not wrapped until it is first
        // opened.
        const std::size_t n = sections[s].lines().size();
        for (std::size_t i = 0; i < n; ++i) out.push_back({s, i});
    }
    return out;
}

void Accordion::toggle() {
    const auto list = lines();
    if (selected >= list.size()) return;
    const std::size_t s = list[selected].section;
    // erase returns 0 for a closed section, which is then opened. A selected body line toggles the
    // section it belongs to.
    if (!open.erase(s)) open.insert(s);
    const auto after = lines();
    const auto header = std::find(after.begin(), after.end(), ListLine{s, std::nullopt});
    // The selection goes to the section's title, since closing removes the body lines it may have
    // stood on.
    selected = header == after.end() ? 0 : static_cast<std::size_t>(header - after.begin());
    // Closing can leave top past the end of the shorter list, so it is pulled back before follow
    // brings the title into view.
    top = std::min(top, max_top(*this, after.size()));
    follow(*this, after.size());
}

void Accordion::click(std::size_t row, MenuAudio* audio) {
    if (top + row < lines().size()) selected = top + row;
    toggle();
    // Played even when the list is empty and nothing was toggled; a null audio means silence.
    if (audio != nullptr) audio->play_menu_sound(1);
}

void Accordion::hover(std::size_t row) {
    // The row is already in the window, so top needs no change.
    if (top + row < lines().size()) selected = top + row;
}

void Accordion::move_selection(std::int64_t delta) {
    const std::size_t count = lines().size();
    if (count == 0) {
        selected = 0;
        return;
    }
    const auto last = static_cast<std::int64_t>(count - 1);
    // Brings a selection past the end back to the last line before moving.
    const std::int64_t now = static_cast<std::int64_t>(std::min(selected, count - 1));
    // Saturating: a huge delta stops at the ends.
    std::int64_t target = delta > 0 ? (delta > last - now ? last : now + delta) : (delta < -now ? 0 : now + delta);
    selected = static_cast<std::size_t>(target);
    follow(*this, count);
}

void Accordion::scroll(std::int64_t delta) {
    const std::size_t count = lines().size();
    const auto limit = static_cast<std::int64_t>(max_top(*this, count));
    const auto now = static_cast<std::int64_t>(std::min<std::size_t>(top, static_cast<std::size_t>(limit)));
    const std::int64_t target = delta > 0 ? (delta > limit - now ? limit : now + delta) : (delta < -now ? 0 : now + delta);
    top = static_cast<std::size_t>(target);
    if (rows > 0) selected = std::clamp(selected, top, top + rows - 1);
}

std::vector<VisibleRow> Accordion::visible_rows() const {
    const auto list = lines();
    std::vector<VisibleRow> out;
    for (std::size_t k = top; k < std::min(top + rows, list.size()); ++k) {
        const ListLine& l = list[k];
        const AccordionSection& s = sections[l.section];
        VisibleRow row;
        row.selected = k == selected;
        if (l.item) {
            row.text = "  " + s.lines()[*l.item];
        } else {
            row.header = true;
            const std::string tag = take_chars(s.tag, TAG_CHARS);
            const std::size_t n = command::char_count(tag);
            // The tag is cut to 40 characters first, so at least 38 remain for the name and the
            // unsigned subtraction cannot wrap.
            const std::string name = take_chars(s.name, TITLE_CHARS - n);
            row.text = open.contains(l.section) ? "- " : "+ ";
            row.text += name;
            // Padding lines the tags up at the right edge: a 10-character name and a 3-character
            // tag get 65 spaces, for 2 + 10 + 65 + 2 + 3 = 82.
            row.text.append(TITLE_CHARS - n - command::char_count(name), ' ');
            row.text += "  ";
            row.text += tag;
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace client::accordion
