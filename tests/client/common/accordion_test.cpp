#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/common/accordion.hpp"
#include "client/common/menu_audio.hpp"

namespace {

using namespace client::accordion;

std::vector<std::size_t> lengths(const std::vector<std::string>& lines) {
    std::vector<std::size_t> out;
    for (const auto& l : lines) out.push_back(l.size());
    return out;
}

TEST(Accordion, Wrapping) {
    const std::string a80(80, 'a');
    struct Case {
        std::string body;
        std::vector<std::size_t> want;
    };
    const Case cases[] = {
        {a80, {80}},
        {std::string(80, 'a') + " ", {80}},                          // trailing white space goes first
        {a80 + " " + std::string(9, 'b'), {80, 9}},                  // the 81st is a space
        {std::string(200, 'c'), {80, 80, 40}},                       // no space: hard cuts
        {std::string(70, 'd') + " " + std::string(20, 'e'), {70, 20}},  // back to the last space
        {std::string(" ").append(90, 'f'), {80, 11}},                     // only the first is a space: hard cut
        {std::string(77, 'g') + "\th", {80, 1}},                      // a tab counts four
        {"", {0}},
        {"x\n\ny\r", {1, 0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(lengths(wrap_body(c.body)), c.want) << c.body.size();
    EXPECT_EQ(wrap_body(std::string(70, 'd') + " " + std::string(20, 'e'))[1], std::string(20, 'e'));
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 81; ++i) wide += "\u00e9";
    const auto w = wrap_body(wide);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], "\u00e9");
    EXPECT_EQ(take_chars("\u00e9a", 1), "\u00e9");
}

struct Sounds : client::MenuAudio {
    std::vector<std::uint16_t> played;
    void play_menu_sound(std::uint16_t s) override { played.push_back(s); }
    void stop_sound(std::uint16_t) override {}
    void pause_all() override {}
    void resume_sounds() override {}
    void preview_volume(const client::MenuView&, bool, std::optional<std::uint8_t>, double) override {}
};

Accordion three() {
    Accordion a;
    a.rows = 4;
    a.sections.push_back({"brumak", "GPL-3.0-or-later", "one\ntwo\nthree", {}});
    a.sections.push_back({std::string(90, 'n'), std::string(50, 't'), "", {}});
    a.sections.push_back({"font", "OFL-1.1", "a\nb", {}});
    return a;
}

TEST(Accordion, RowsToggleAndNavigation) {
    Accordion a = three();
    auto rows = a.visible_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.text[0], '+');
        EXPECT_EQ(r.text.size(), 82u);
        EXPECT_TRUE(r.header);
    }
    EXPECT_TRUE(rows[0].selected);
    EXPECT_EQ(rows[1].text, "+ " + std::string(38, 'n') + "  " + std::string(40, 't'));

    a.toggle();
    rows = a.visible_rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].text.substr(0, 2), "- ");
    EXPECT_EQ(rows[1].text, "  one");
    a.move_selection(2);  // onto "two"
    a.toggle();           // closing from a body line selects the title
    EXPECT_EQ(a.selected, 0u);
    EXPECT_EQ(a.visible_rows()[0].text.substr(0, 2), "+ ");

    // Opening near the bottom keeps the window where it is.
    a.move_selection(2);
    a.toggle();
    EXPECT_EQ(a.top, 0u);
    EXPECT_EQ(a.lines().size(), 5u);

    a.move_selection(-1000);
    EXPECT_EQ(a.selected, 0u);
    a.move_selection(1000);
    EXPECT_EQ(a.selected, 4u);
    EXPECT_EQ(a.top, 1u);
    a.scroll(1000);
    EXPECT_EQ(a.top, 1u);
    a.scroll(-1000);
    EXPECT_EQ(a.top, 0u);
    EXPECT_EQ(a.selected, 3u);  // dragged into the window

    // An empty body shows one blank line.
    Accordion e = three();
    e.selected = 1;
    e.toggle();
    EXPECT_EQ(e.lines().size(), 4u);
    EXPECT_EQ(e.visible_rows()[2].text, "  ");
}

TEST(Accordion, HoverAndClick) {
    Accordion a = three();
    Sounds sounds;
    a.hover(2);
    EXPECT_EQ(a.selected, 2u);
    a.hover(3);  // past the end: nothing
    EXPECT_EQ(a.selected, 2u);
    EXPECT_TRUE(sounds.played.empty());
    a.click(3, &sounds);  // a blank row toggles the selected line's section
    EXPECT_TRUE(a.open.contains(2));
    EXPECT_EQ(sounds.played, std::vector<std::uint16_t>{1});
    a.click(0, nullptr);  // without a sound engine: silent
    EXPECT_TRUE(a.open.contains(0));
}

}  // namespace
