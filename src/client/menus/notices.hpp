#pragma once
// The licences that apply to the program, for the about page: the program's own, one per outside
// work it contains, and last the font the list is drawn in.
#include <string>
#include <string_view>
#include <vector>

namespace client::notices {

struct Notice {
    std::string name;
    std::string licence;  // a licence expression ("GPL-3.0-or-later"); may be empty
    std::string text;

    static Notice make(std::string_view name, std::string_view licence, std::string_view text);
    bool operator==(const Notice&) const = default;
};

// Built on the first call from the texts compiled into the program, then shared.
const std::vector<Notice>& list();

// The entries of an outside-works document: one per "## NAME" section after the title, sections
// whose name contains "(web page" left out. The licence is the first "License: " line of the
// section, cut before its first comma and without full stops at its end.
std::vector<Notice> parse_outside_works(std::string_view markdown);

// The compiled-in outside-works document.
std::string_view outside_works();

}  // namespace client::notices
