/*
 * Checks the licence notices at three levels. The parser is first fed a small document written in
 * the test; the tests after it read the list the program itself builds, for its order, its
 * required entries, the form of its tags and the width of its texts. Where BRUMAK_EXE is defined,
 * the last test asks ldd and dpkg-query which packages the built program loads and looks each one
 * up in the outside-works text. That last test therefore depends on the machine it runs on, while
 * the others need nothing but the program's own data.
 */
#include "client/menus/notices.hpp"

#include "client/common/accordion.hpp"
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

namespace {

using client::notices::Notice;
using client::notices::parse_outside_works;

TEST(Notices, SectionsOfTheOutsideWorks) {
    // One section for each rule: Alpha's tag ends at the comma, Beta has a carriage return and a
    // line of blanks to drop, Gamma's lower-case line gives no tag, Home is left out for its "(web
    // page)", and Delta loses both full stops and keeps the first of two tags.
    const std::string doc =
        "# Outside works\n\nIntro text.\n"
        "## Alpha\n\nSome text.\nLicense: MIT, with more words.\n"
        "## Beta\r\nLicense: BSD-3-Clause.\n  \n"
        "## Gamma\nNo licence line.\nlicense: lower case does not count\n"
        "## Home (web page)\nLicense: none\n"
        "## Delta\nLicense: Apache-2.0..\nLicense: second ignored\n";
    EXPECT_EQ(parse_outside_works(doc),
              (std::vector<Notice>{
                  Notice::make("Alpha", "MIT", "Some text.\nLicense: MIT, with more words."),
                  Notice::make("Beta", "BSD-3-Clause", "License: BSD-3-Clause."),
                  Notice::make("Gamma", "", "No licence line.\nlicense: lower case does not count"),
                  Notice::make("Delta", "Apache-2.0", "License: Apache-2.0..\nLicense: second ignored"),
              }));
    EXPECT_TRUE(parse_outside_works("# Title only\n").empty());
    EXPECT_TRUE(parse_outside_works("# T\n## Site (web page)\nLicense: X\n").empty());
}

TEST(Notices, OwnFirstFontLastOneGuardedList) {
    const auto& list = client::notices::list();
    ASSERT_GE(list.size(), 3u);
    // Addresses are compared, not contents: a second call must hand back the same object, not an
    // equal copy.
    EXPECT_EQ(&list, &client::notices::list());
    EXPECT_EQ(list.front().name, "brumak");
    EXPECT_EQ(list.front().licence, "GPL-3.0-or-later");
    EXPECT_NE(list.front().text.find("GNU GENERAL PUBLIC LICENSE"), std::string::npos);
    EXPECT_NE(list.front().text.find("END OF TERMS AND CONDITIONS"), std::string::npos);
    EXPECT_EQ(list.back().name, "Liberation Mono");
    EXPECT_EQ(list.back().licence, "OFL-1.1");
    EXPECT_NE(list.back().text.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
    for (const Notice& n : list) EXPECT_FALSE(n.licence.empty()) << n.name;
}

// Header-only libraries leave no trace in the linked libraries, yet they are part of the program.
TEST(Notices, CompiledInLibrariesHaveTheirSections) {
    const auto& list = client::notices::list();
    for (const std::string_view name : {"GLM", "Asio"}) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const Notice& n) { return n.name == name; });
        // Stops the test here, since the next line reads through the iterator.
        ASSERT_NE(it, list.end()) << name;
        EXPECT_FALSE(it->licence.empty()) << name;
    }
}

// The About page writes each tag whole in its column beside its whole name and lays every text
// out line for line: a tag is a licence expression of the SPDX License List in its current form (a
// GNU licence says "-only" or "-or-later", none ends in "+"), and no line of a text is one the page
// has to break.
TEST(Notices, TagsAreCurrentLicenceExpressionsThatFitTheirColumnAndTextsNeedNoWrapping) {
    for (const Notice& n : client::notices::list()) {
        SCOPED_TRACE(n.name);
        // Widths are counted in characters, not bytes, so a letter of two UTF-8 bytes takes one
        // column.
        const auto chars = [](const std::string& t) { return util::decode_utf8(t).value_or(std::u32string{}).size(); };
        EXPECT_LE(chars(n.licence), client::accordion::TAG_CHARS) << n.licence << " is cut to its column";
        EXPECT_LE(chars(n.name) + chars(n.licence), client::accordion::TITLE_CHARS) << n.name << " is cut beside " << n.licence;
        std::string word;
        // The added space ends the last word, which would otherwise never be checked.
        for (const char c : n.licence + " ") {
            if (c != ' ') {
                word += c;
                continue;
            }
            // Strips the brackets of a grouped expression: for "(MIT" the first other character is
            // at 1 and the last at 3, so 3 + 1 - 1 = 3 characters are kept, "MIT".
            const std::string bare = word.substr(word.find_first_not_of('('), word.find_last_not_of(')') + 1 - word.find_first_not_of('('));
            // A plus sign is not among the accepted characters, so "GPL-2.0+" fails as an
            // identifier.
            const bool id = !bare.empty() && std::all_of(bare.begin(), bare.end(), [](char k) {
                return std::isalnum(static_cast<unsigned char>(k)) || k == '-' || k == '.';
            });
            EXPECT_TRUE(id || word == "AND" || word == "OR" || word == "WITH") << n.licence << ": " << word;
            const bool gnu = bare.starts_with("GPL-") || bare.starts_with("LGPL-") || bare.starts_with("AGPL-") || bare.starts_with("GFDL-");
            if (gnu) {
                EXPECT_TRUE(bare.ends_with("-only") || bare.ends_with("-or-later")) << n.licence << ": " << bare << " is deprecated";
            }
            word.clear();
        }
        std::vector<std::string> lines;
        // The bound is inclusive so that a final newline yields one more, empty line: "a\n" gives
        // "a" and "", and an empty text gives a single empty line.
        for (std::size_t at = 0; at <= n.text.size();) {
            const std::size_t end = std::min(n.text.find('\n', at), n.text.size());
            std::string line = n.text.substr(at, end - at);
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
            lines.push_back(std::move(line));
            at = end + 1;
        }
        // A line the page had to break would appear as two entries here, so equality proves that
        // each fits; only white space at line ends may differ.
        EXPECT_EQ(client::accordion::wrap_body(n.text), lines);
    }
}

// Returns what the command writes to standard output. The exit status is dropped and a failed
// start gives an empty string, so callers have to judge by the text.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    return out;
}

#ifdef BRUMAK_EXE
// Every shared library the program loads, by the Debian package that holds it, is named by an
// outside-works notice. The C and C++ runtime and the sanitizers come with the compiler.
TEST(Notices, EveryLinkedLibraryHasANotice) {
    const std::string ldd = run(fmt::format("ldd '{}'", BRUMAK_EXE));
    ASSERT_NE(ldd.find("=>"), std::string::npos) << ldd;
    // Debian records libraries under /lib or /usr/lib, whichever the package installed: ask for both.
    std::vector<std::string> libs;
    std::string query = "dpkg-query -S";
    // Only entries resolved to an absolute path match. Adding 3 skips "=> " and lands on the
    // slash, and the path runs to the space before the load address.
    for (std::size_t at = 0; (at = ldd.find("=> /", at)) != std::string::npos;) {
        const std::size_t end = ldd.find(' ', at + 3);
        std::string lib = std::filesystem::canonical(ldd.substr(at + 3, end - at - 3)).string();
        at = end;
        query += fmt::format(" '{}'", lib);
        // Dropping four characters turns "/usr/lib/x" into "/lib/x".
        if (lib.starts_with("/usr/")) query += fmt::format(" '{}'", lib.substr(4));
        libs.push_back(std::move(lib));
    }
    // A spelling that no package recorded makes dpkg-query complain, which is expected here and
    // thrown away.
    const std::string owners = run(query + " 2>/dev/null");
    const std::set<std::string> runtime{"libc6", "libstdc++6", "libgcc-s1", "libasan8", "libubsan1"};
    const std::string_view works = client::notices::outside_works();
    std::size_t checked = 0;
    for (const std::string& lib : libs) {
        // "package:arch: /path"
        const std::string name = lib.substr(lib.rfind('/'));
        std::string owner;
        for (std::size_t line = 0; line < owners.size();) {
            const std::size_t end = std::min(owners.find('\n', line), owners.size());
            const std::string text = owners.substr(line, end - line);
            // Compares from the last slash on, because the answer may carry either spelling of the
            // directory. The package is what stands before the first colon, without the
            // architecture.
            if (text.ends_with(name)) owner = text.substr(0, text.find(':'));
            line = end + 1;
        }
        ASSERT_FALSE(owner.empty()) << lib << " belongs to no package";
        if (runtime.contains(owner)) continue;
        ++checked;
        bool named = false;
        for (std::size_t line = works.find("Debian packages:"); line != std::string_view::npos;
             line = works.find("Debian packages:", line + 1)) {
            // The list runs on over its wrapped lines to the paragraph's end.
            std::string text(works.substr(line, works.find("\n\n", line) - line));
            std::replace(text.begin(), text.end(), '\n', ' ');
            // Spaces on both sides make it a whole-word match, so "libx1" is not found inside
            // "libx11"; the one appended to the text lets the last name match too.
            if (fmt::format("{} ", text).find(fmt::format(" {} ", owner)) != std::string::npos) named = true;
        }
        EXPECT_TRUE(named) << lib << " (" << owner << ") has no notice";
    }
    // Keeps the test from passing on an almost empty list of libraries.
    EXPECT_GT(checked, 5u);
}
#endif

}  // namespace
