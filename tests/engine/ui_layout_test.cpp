/*
 * Builds small node trees in a World, lays them out and compares the boxes with numbers that can
 * be worked out by hand. Ui holds the world and its window, spawns nodes and reads back the
 * ComputedNode that layout_ui writes, so a test must call layout before it asks for a box.
 * FakeText stands in for real text with a fixed size per character, which keeps the expected sizes
 * independent of fonts. The trees cover flex rows and columns, grids, scrolling, transforms,
 * visibility, stacking order and rounding to pixels.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"

namespace {

using engine::Entity;
using engine::World;
using namespace engine::ui;

// Text of a fixed-pitch face: 10 px per character, 20 px lines, breaking at spaces and, inside a
// word too long for the row, between characters.
class FakeText final : public Measure {
public:
    explicit FakeText(std::string text) : text_(std::move(text)) {}
    // Fills lines greedily and returns the widest line and the total height. A given width takes
    // precedence over the available one. An empty text skips the loop and measures 0 by 20, one
    // empty line.
    glm::vec2 measure(std::optional<float> width, float available) const override {
        const float room = width ? *width : available;
        const bool unbounded = room > 1e6f;
        // At least one column, or the loop that splits long words would make no progress. Half of
        // INT32_MAX leaves room for adding a word and a space without overflow. A width of 257
        // gives 25 columns, as the part of a character is cut off.
        const int cols = unbounded ? INT32_MAX / 2 : std::max(1, static_cast<int>(room / 10.0f));
        int lines = 1, col = 0, widest = 0;
        std::size_t i = 0;
        while (i < text_.size()) {
            std::size_t end = text_.find(' ', i);
            if (end == std::string::npos) end = text_.size();
            int word = static_cast<int>(end - i);
            // A word after the first needs one more column for its space. On a break that space is
            // dropped; otherwise the branch below counts it.
            if (col > 0 && col + 1 + word > cols) {
                ++lines;
                col = 0;
            } else if (col > 0) {
                ++col;
            }
            // Reached with col at 0, since a word that shares a line has already been found to
            // fit. Ten characters in four columns take 4 and 4, and the last 2 go on to a third
            // line.
            while (col + word > cols) {
                const int take = cols - col;
                word -= take;
                widest = std::max(widest, cols);
                ++lines;
                col = 0;
            }
            col += word;
            widest = std::max(widest, col);
            i = end + 1;
        }
        return {10.0f * static_cast<float>(widest), 20.0f * static_cast<float>(lines)};
    }

private:
    std::string text_;
};

class Ui {
public:
    explicit Ui(std::uint32_t w = 1280, std::uint32_t h = 720, float sf = 1.0f) { resize(w, h, sf); }
    // Replaces the Window resource. Sizes are physical, and layout works in logical pixels: 1000
    // at a scale factor of 1.5 is 666.67.
    void resize(std::uint32_t w, std::uint32_t h, float sf = 1.0f) {
        engine::Window win;
        win.physical_width = w;
        win.physical_height = h;
        win.scale_factor = sf;
        world.insert_resource(win);
    }
    // Without a parent the node is a root of its own.
    Entity node(Node n, std::optional<Entity> parent = std::nullopt) {
        Entity e = world.spawn(std::move(n));
        if (parent) world.insert(e, engine::ChildOf{*parent});
        return e;
    }
    // The measure makes the node a leaf that takes its size from the text, with any padding in n
    // around it.
    Entity text(std::string s, Node n, Entity parent) {
        Entity e = node(std::move(n), parent);
        world.insert(e, ContentSize{std::make_shared<FakeText>(std::move(s))});
        return e;
    }
    // Lays out what changed since the previous call; later changes get a newer tick.
    bool layout() {
        bool ran = layout_ui(world, last_);
        last_ = world.next_tick();
        return ran;
    }
    // Dereferences the component without a check, so the entity must have been through a layout.
    const ComputedNode& at(Entity e) const { return *std::as_const(world).get<ComputedNode>(e); }
    // x, y, width, height of the border box.
    std::vector<float> box(Entity e) const {
        // The position is in window coordinates, not relative to the parent. Tests compare these
        // floats exactly, which works at scale 1 because edges are rounded to whole pixels.
        const auto& c = at(e);
        return {c.position.x, c.position.y, c.size.x, c.size.y};
    }

    World world;
    std::uint64_t last_ = 0;
};

using Box = std::vector<float>;

TEST(UiLayout, ConsoleWindowTakesFortyPercentButNotLessThan480) {
    struct Case {
        std::uint32_t width;
        Box window;
    };
    // 40 percent of 1280 is 512, but of 800 it is 320, so the minimum of 480 wins. The height is
    // 300 for the log and 36 for the input row, and 720 - 40 - 336 puts the top at 344.
    for (const Case& c : {Case{1280, {20, 344, 512, 336}}, Case{800, {20, 344, 480, 336}}}) {
        Ui ui(c.width, 720);
        Node window;
        window.position_type = PositionType::Absolute;
        window.left = px(20);
        window.bottom = px(40);
        window.width = percent(40);
        window.min_width = px(480);
        window.flex_direction = FlexDirection::Column;
        Entity win = ui.node(window);
        ui.world.insert(win, GlobalZIndex{2147483647});
        ui.world.insert(win, engine::Visibility::Hidden);

        Node log;
        log.height = px(300);
        log.padding = UiRect::all(px(6));
        log.flex_direction = FlexDirection::Column;
        // Aligning to the end makes rows that do not fit spill over the top, so the latest one
        // stays in view.
        log.justify_content = JustifyContent::End;
        log.overflow = Overflow::clip();
        Entity area = ui.node(log, win);
        std::vector<Entity> rows;
        for (int i = 0; i < 20; ++i) {
            Node row;
            // Twenty rows need 400 px and the log has 288 inside its padding. Without shrinking
            // they keep their 20 px and overflow.
            row.flex_shrink = 0;
            rows.push_back(ui.text("line " + std::to_string(i), row, area));
        }
        Node input;
        input.flex_direction = FlexDirection::Column;
        Entity in = ui.node(input, win);
        ui.world.insert(in, engine::Visibility::Hidden);
        Node command;
        command.align_items = AlignItems::Center;
        Entity cmd = ui.node(command, in);
        Node cmd_text;
        cmd_text.padding = UiRect::all(px(8));
        ui.text("/help", cmd_text, cmd);
        ui.layout();

        SCOPED_TRACE(c.width);
        EXPECT_EQ(ui.box(win), c.window);
        EXPECT_EQ(ui.box(area), (Box{20, 344, c.window[2], 300}));
        // The newest row stands on the bottom padding; the oldest are pushed out at the top.
        EXPECT_EQ(ui.box(rows.back()), (Box{26, 344 + 294 - 20, c.window[2] - 12, 20}));
        // The inner bottom is at 638, so 400 px of rows begin at 238, above the log's own top at
        // 344.
        EXPECT_EQ(ui.box(rows.front())[1], 344 + 294 - 400);
        // Clipped to the log area's padding box, on both axes.
        ASSERT_TRUE(ui.at(rows.front()).clip.has_value());
        EXPECT_EQ(ui.at(rows.front()).clip->min, (glm::vec2{20, 344}));
        EXPECT_EQ(ui.at(rows.front()).clip->max, (glm::vec2{20 + c.window[2], 644}));
        // The hidden input row keeps its place; hidden nodes are laid out but not shown.
        EXPECT_EQ(ui.box(in), (Box{20, 644, c.window[2], 36}));
        // The log has no visibility of its own and is hidden through the window above it.
        EXPECT_FALSE(ui.at(in).visible);
        EXPECT_FALSE(ui.at(area).visible);
    }
}

TEST(UiLayout, ToastRowsCentreInAColumnWithGapsAndMargins) {
    Ui ui(1280, 720);
    Node column;
    column.position_type = PositionType::Absolute;
    column.left = px(0);
    // A fractional top, so that the rounding of edges shows in the results.
    column.top = px(117.9f);
    column.width = percent(100);
    column.flex_direction = FlexDirection::Column;
    column.align_items = AlignItems::Center;
    column.row_gap = px(4);
    Entity col = ui.node(column);
    std::vector<Entity> rows;
    for (auto [text, margin] : {std::pair{"saved", 0.0f}, std::pair{"rollback 3", 47.0588264f}}) {
        Node row;
        row.flex_direction = FlexDirection::Column;
        row.align_items = AlignItems::Center;
        // The horizontal pair comes first, then the vertical one: "saved" is 50 by 20 and its row
        // becomes 74 by 28.
        row.padding = UiRect{px(12), px(12), px(4), px(4)};
        row.margin.top = px(margin);
        rows.push_back(ui.node(row, col));
        ui.text(text, Node{}, rows.back());
    }
    ui.layout();
    // Edges round to whole pixels at scale 1.
    // 117.9 + 107.06 = 224.96: both edges round.
    EXPECT_EQ(ui.box(col), (Box{0, 118, 1280, 107}));
    EXPECT_EQ(ui.box(rows[0]), (Box{(1280 - 74) / 2, 118, 74, 28}));
    // 117.9 + 28 + 4 + 47.06 is 196.96, which rounds to 197. The gap and the row's own margin add
    // up; neither swallows the other.
    EXPECT_EQ(ui.box(rows[1]), (Box{(1280 - 124) / 2, 197, 124, 28}));
}

TEST(UiLayout, NegativeMarginsAndPercentInsets) {
    Ui ui(1280, 720);
    // The wrong-way banner: halfway down, pulled up by 90, its text centred.
    Node banner;
    banner.position_type = PositionType::Absolute;
    // Half of 720 is 360, and the margin of -90 brings the banner to 270.
    banner.top = percent(50);
    banner.width = percent(100);
    banner.margin.top = px(-90);
    banner.justify_content = JustifyContent::Center;
    Entity b = ui.node(banner);
    Entity text = ui.text("WRONG WAY!", Node{}, b);
    // The lamps: a row of four 96 px images centred by a negative left margin.
    Node lights;
    lights.position_type = PositionType::Absolute;
    lights.left = percent(50);
    lights.top = px(120);
    // Half of the row's 384 px, so it starts at 640 - 192 = 448. The row has no width of its own
    // and gets 384 from its four lamps.
    lights.margin.left = px(-192);
    Entity row = ui.node(lights);
    std::vector<Entity> lamps;
    for (int i = 0; i < 4; ++i) {
        Node lamp;
        lamp.width = px(96);
        lamp.height = px(96);
        lamps.push_back(ui.node(lamp, row));
    }
    ui.layout();
    EXPECT_EQ(ui.box(b), (Box{0, 270, 1280, 20}));
    EXPECT_EQ(ui.box(text), (Box{590, 270, 100, 20}));
    EXPECT_EQ(ui.box(row), (Box{448, 120, 384, 96}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ui.box(lamps[i]), (Box{448.0f + 96.0f * i, 120, 96, 96}));
}

TEST(UiLayout, MenuGridSpansRowsAndScrollsWithinItsHeight) {
    Ui ui(1280, 720);
    Node root;
    root.position_type = PositionType::Absolute;
    root.width = percent(100);
    root.height = percent(100);
    root.justify_content = JustifyContent::Center;
    root.align_items = AlignItems::Center;
    Entity r = ui.node(root);
    Node panel;
    panel.flex_direction = FlexDirection::Column;
    panel.align_items = AlignItems::Center;
    panel.padding = UiRect{px(12), px(12), px(6), px(6)};
    panel.border = UiRect::all(px(1));
    Entity p = ui.node(panel, r);
    Node title;
    title.margin.bottom = px(4);
    Entity t = ui.text("OPTIONS", title, p);
    Node list;
    list.display = Display::Grid;
    list.grid_template_columns = {GridTrack::automatic(), GridTrack::automatic()};
    list.width = percent(100);
    // The list stops growing here while its ten rows need 240, which leaves 60 to scroll.
    list.max_height = px(180);
    list.overflow.y = OverflowAxis::Clip;
    Entity l = ui.node(list, p);
    // Far past the end on purpose, to see the offset brought back to 60 and written to the
    // component.
    ui.world.insert(l, ScrollPosition{{0, 1000}});
    std::vector<Entity> cells;
    // Adds a cell at the next free place of the grid, so the order of calls decides rows and
    // columns. A label gets 16 px beside its text: "VOLUME" is 60 + 16 = 76 wide.
    auto cell = [&](const char* s, bool label, bool span) {
        Node c;
        c.padding = UiRect{px(0), px(label ? 16 : 0), px(2), px(2)};
        c.align_items = AlignItems::Center;
        if (span) {
            c.grid_span_all_columns = true;
            c.justify_content = JustifyContent::Center;
        }
        cells.push_back(ui.node(c, l));
        ui.text(s, Node{}, cells.back());
    };
    cell("VOLUME", true, false);
    cell("100", false, false);
    cell("BACK", true, true);  // a row of its own across both columns
    for (int i = 0; i < 8; ++i) {
        cell("KEY", true, false);
        cell("ENTER", false, false);
    }
    ui.layout();
    // Columns: 60 + 16 and 50 wide; rows 24 high; 10 rows = 240, clipped at 180.
    EXPECT_EQ(ui.box(p)[2], 1 + 12 + 126 + 12 + 1);
    EXPECT_EQ(ui.box(l)[3], 180);
    EXPECT_EQ(ui.at(l).content_size, (glm::vec2{126, 240}));
    // The scroll offset is clamped to what the content allows and read back.
    EXPECT_EQ(std::as_const(ui.world).get<ScrollPosition>(l)->offset, (glm::vec2{0, 60}));
    // The scroll offset is already in the cells' positions, so the first row stands 60 above the
    // list's top.
    const float list_x = ui.box(l)[0], list_y = ui.box(l)[1];
    EXPECT_EQ(ui.box(cells[0]), (Box{list_x, list_y - 60, 76, 24}));
    EXPECT_EQ(ui.box(cells[1]), (Box{list_x + 76, list_y - 60, 50, 24}));
    EXPECT_EQ(ui.box(cells[2]), (Box{list_x, list_y - 60 + 24, 126, 24}));
    EXPECT_EQ(ui.box(cells[3])[1], list_y - 60 + 48);
    // The panel centres in the window; the title centres in the panel.
    const Box pb = ui.box(p);
    EXPECT_EQ(pb[0], (1280 - pb[2]) / 2);
    // The panel's height counts the list at its clipped 180, not at the 240 of its content.
    EXPECT_EQ(pb[3], 1 + 6 + 20 + 4 + 180 + 6 + 1);
    EXPECT_EQ(ui.box(t)[0], pb[0] + (pb[2] - 70) / 2);
}

// A cell across both automatic columns makes them as wide as it needs, its lack spread evenly over
// them, as CSS grid does; a page of such rows only must not collapse to its panel's padding.
TEST(UiLayout, CellsAcrossAutomaticColumnsSizeThem) {
    struct Case {
        const char* name;
        float gap;
        std::vector<std::pair<const char*, const char*>> rows;  // a null value: one cell across
        std::vector<float> columns;                            // the laid-out column widths
    };
    // "A MUCH LONGER ROW HERE" is 220 wide over columns of 76 and 30. It lacks 114, so each column
    // gets 57 more: 133 and 87. A gap of 10 lies under the cell too, which leaves a lack of 104,
    // or 52 each. With spanning rows alone, 190 is split into 95 and 95.
    const std::vector<Case> cases = {
        {"only spanning rows", 0, {{"RESUME", nullptr}, {"QUIT TO THE DESKTOP", nullptr}, {"OPTIONS", nullptr}}, {95, 95}},
        {"a wide row over narrow cells", 0, {{"VOLUME", "100"}, {"A MUCH LONGER ROW HERE", nullptr}}, {133, 87}},
        {"the gap counts", 10, {{"VOLUME", "100"}, {"A MUCH LONGER ROW HERE", nullptr}}, {128, 82}},
        {"a narrow row leaves them", 0, {{"VOLUME", "100"}, {"BACK", nullptr}}, {76, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ui ui(1280, 720);
        Node root;
        root.position_type = PositionType::Absolute;
        root.width = percent(100);
        root.height = percent(100);
        root.justify_content = JustifyContent::Center;
        root.align_items = AlignItems::Center;
        Entity r = ui.node(root);
        Node panel;
        panel.flex_direction = FlexDirection::Column;
        panel.align_items = AlignItems::Center;
        panel.padding = UiRect{px(12), px(12), px(6), px(6)};
        panel.border = UiRect::all(px(1));
        Entity p = ui.node(panel, r);
        Node list;
        list.display = Display::Grid;
        list.grid_template_columns = {GridTrack::automatic(), GridTrack::automatic()};
        list.column_gap = px(c.gap);
        // The panel takes its width from its content, so this percentage refers to a size that the
        // columns themselves have to supply.
        list.width = percent(100);
        Entity l = ui.node(list, p);
        std::vector<std::pair<Entity, Entity>> cells;  // cell, text
        for (auto [label, value] : c.rows) {
            Node cell;
            cell.padding = UiRect{px(0), px(value ? 16 : 0), px(2), px(2)};
            // A null value stands for one cell across, which also goes without the padding on the
            // right.
            cell.grid_span_all_columns = value == nullptr;
            cell.justify_content = JustifyContent::Center;
            Entity e = ui.node(cell, l);
            cells.emplace_back(e, ui.text(label, Node{}, e));
            if (value) {
                Entity v = ui.node(Node{}, l);
                cells.emplace_back(v, ui.text(value, Node{}, v));
            }
        }
        ui.layout();
        const float total = c.columns[0] + c.gap + c.columns[1];
        EXPECT_EQ(ui.box(p)[2], 1 + 12 + total + 12 + 1);
        const Box lb = ui.box(l);
        EXPECT_EQ(lb[2], total);
        // Walks the cells in the order they were pushed: a row with a value takes two entries, a
        // row across takes one. The step at the end of the loop must match the pushes above.
        std::size_t k = 0;
        for (auto [label, value] : c.rows) {
            const Box cell = ui.box(cells[k].first);
            EXPECT_EQ(cell[0], lb[0]);
            // A cell across covers the gap between the columns as well.
            EXPECT_EQ(cell[2], value ? c.columns[0] : total);
            if (value) {
                EXPECT_EQ(ui.box(cells[k + 1].first), (Box{lb[0] + c.columns[0] + c.gap, cell[1], c.columns[1], cell[3]}));
            }
            // No text runs out of its cell or breaks.
            const Box text = ui.box(cells[k].second);
            EXPECT_GE(text[0], cell[0]);
            EXPECT_LE(text[0] + text[2], cell[0] + cell[2]);
            // One line of text is 20 high, so a break would show up here as 40.
            EXPECT_EQ(text[3], 20);
            k += value ? 2 : 1;
        }
    }
}

// In a grid whose width comes from its content, a cell across an automatic and a flexible column
// leaves the automatic one to its own cells and makes the flexible one's share as wide as it needs,
// as CSS grid does; a narrower cell across takes nothing.
TEST(UiLayout, CellsAcrossAFlexibleColumnSizeItsShare) {
    struct Case {
        const char* name;
        const char* across;
        std::array<float, 2> columns;
    };
    // The label column stays at 60 + 16 = 76, and the flexible one takes all the rest of the 220:
    // 144. Two automatic columns would have shared the lack. "BACK" with 40 fits in 76 + 30 and
    // changes nothing.
    const std::vector<Case> cases = {
        {"a wide cell across", "A MUCH LONGER ROW HERE", {76, 144}},
        {"a narrow cell across", "BACK", {76, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ui ui(1280, 720);
        Node panel;
        panel.position_type = PositionType::Absolute;
        panel.flex_direction = FlexDirection::Column;
        panel.padding = UiRect::all(px(4));
        Entity p = ui.node(panel);
        Node list;
        list.display = Display::Grid;
        list.grid_template_columns = {GridTrack::automatic(), GridTrack::fr(1)};
        list.width = percent(100);
        Entity l = ui.node(list, p);
        Node label;
        // Padding on the right makes the label cell 76 wide, the width the automatic column must
        // keep.
        label.padding.right = px(16);
        const Entity lc = ui.node(label, l);
        ui.text("VOLUME", Node{}, lc);
        const Entity vc = ui.node(Node{}, l);
        ui.text("100", Node{}, vc);
        Node wide;
        wide.grid_span_all_columns = true;
        const Entity wc = ui.node(wide, l);
        const Entity wt = ui.text(c.across, Node{}, wc);
        ui.layout();
        const Box lb = ui.box(l);
        EXPECT_EQ(lb[2], c.columns[0] + c.columns[1]);
        // The panel fits its content, so the flexible column's width shows in it: 4 + 220 + 4 for
        // the wide case.
        EXPECT_EQ(ui.box(p)[2], 4 + c.columns[0] + c.columns[1] + 4);
        EXPECT_EQ(ui.box(lc)[2], c.columns[0]);
        EXPECT_EQ(ui.box(vc)[0], lb[0] + c.columns[0]);
        EXPECT_EQ(ui.box(vc)[2], c.columns[1]);
        EXPECT_EQ(ui.box(wc)[2], lb[2]);
        // Its text neither runs out of the cell nor breaks.
        EXPECT_LE(ui.box(wt)[0] + ui.box(wt)[2], ui.box(wc)[0] + ui.box(wc)[2]);
        EXPECT_EQ(ui.box(wt)[3], 20);
    }
}

TEST(UiLayout, ChatTextWrapsBesideItsIcon) {
    Ui ui(1280, 720);
    Node area;
    area.position_type = PositionType::Absolute;
    area.width = px(300);
    area.padding = UiRect::all(px(6));
    area.flex_direction = FlexDirection::Column;
    Entity a = ui.node(area);
    Node line;
    line.column_gap = px(6);
    line.flex_shrink = 0;
    Entity row = ui.node(line, a);
    Node icon;
    icon.width = px(25);
    icon.height = px(22);
    // Keeps the icon at 25 px when the text beside it wants more than the row has.
    icon.flex_shrink = 0;
    Entity i = ui.node(icon, row);
    Node text;
    text.flex_grow = 1;
    text.flex_shrink = 1;
    // A basis and a minimum of 0 let the text take just what the icon leaves, 288 - 25 - 6 = 257.
    // On one line its 53 characters would need 530 px.
    text.flex_basis = px(0);
    text.min_width = px(0);
    Entity t = ui.text("bob: anyone up for another round on the crystal track", text, row);
    ui.layout();
    // 288 inside, 25 + 6 for the icon: 257 px, 25 columns of text, three lines.
    EXPECT_EQ(ui.box(i), (Box{6, 6, 25, 22}));
    // 25 columns break the text after "for" and after "the", and three lines of 20 make 60. The
    // row takes that height.
    EXPECT_EQ(ui.box(t), (Box{37, 6, 257, 60}));
    EXPECT_EQ(ui.box(row), (Box{6, 6, 288, 60}));
}

TEST(UiLayout, TransformsMoveDrawingNotLayout) {
    Ui ui(1280, 720);
    Node parent;
    parent.position_type = PositionType::Absolute;
    parent.left = px(100);
    parent.top = px(100);
    parent.width = px(200);
    parent.height = px(40);
    Entity p = ui.node(parent);
    Node label;
    label.position_type = PositionType::Absolute;
    // Percent insets refer to the parent: 100 + 200 gives x 300, and 100 + 40 / 2 gives y 120.
    label.left = percent(100);
    label.top = percent(50);
    label.width = px(60);
    label.height = px(20);
    Entity l = ui.node(label, p);
    // A percentage in a transform refers to the node's own size, so this moves the label up by
    // half of its 20 px.
    ui.world.insert(l, UiTransform{px(-4), percent(-50), {1, 1}});
    Entity scaled = ui.node(Node{.width = px(10), .height = px(10)}, l);
    ui.world.insert(p, UiTransform{px(0), px(0), {2, 2}});
    ui.layout();
    EXPECT_EQ(ui.box(l), (Box{300, 120, 60, 20}));  // layout unchanged
    // The label's own shift, then the parent's scale about its centre (200, 120).
    auto r = ui.at(l).screen_rect();
    // The shifted left edge is 296, 96 right of the centre, and doubling that distance gives 392.
    // The top is 10 above the centre and ends up 20 above it, at 100.
    EXPECT_FLOAT_EQ(r.min.x, 200 + 2 * (300 - 4 - 200));
    EXPECT_FLOAT_EQ(r.min.y, 120 + 2 * (120 - 10 - 120));
    EXPECT_FLOAT_EQ(r.size().x, 120);
    // The parent's scale reaches the grandchild through the label, so its 10 px are drawn as 20.
    EXPECT_FLOAT_EQ(ui.at(scaled).screen_rect().size().x, 20);
}

TEST(UiLayout, DisplayNoneFreesSpaceHiddenKeepsIt) {
    Ui ui(1280, 720);
    Node row;
    // An absolute row without a width is as wide as its children, so its own size shows when one
    // of them drops out.
    row.position_type = PositionType::Absolute;
    Entity r = ui.node(row);
    Entity a = ui.node(Node{.width = px(10), .height = px(10)}, r);
    Entity b = ui.node(Node{.width = px(20), .height = px(10)}, r);
    Entity c = ui.node(Node{.width = px(30), .height = px(10)}, r);
    ui.layout();
    EXPECT_EQ(ui.box(c)[0], 30);
    // A hidden node still takes its 20 px, so the third one stays at 10 + 20 = 30.
    ui.world.insert(b, engine::Visibility::Hidden);
    ui.layout();
    EXPECT_EQ(ui.box(c)[0], 30);
    EXPECT_FALSE(ui.at(b).visible);
    // Changed in place, without inserting the component again; the next layout has to notice this
    // too.
    ui.world.get<Node>(b)->display = Display::None;
    ui.layout();
    EXPECT_EQ(ui.box(c)[0], 10);
    EXPECT_EQ(ui.box(r)[2], 40);
    EXPECT_EQ(ui.box(a)[0], 0);
    // The node without display is missing from the stack as well, not just from the layout.
    EXPECT_EQ(std::as_const(ui.world).resource<UiStack>().nodes, (std::vector<Entity>{r, a, c}));
}

TEST(UiLayout, StackingOrderFollowsChildOrderZIndexAndGlobalZIndex) {
    Ui ui(1280, 720);
    Entity console = ui.node(Node{});
    // The largest 32-bit value puts the console last although it was spawned first. The menu, one
    // lower, comes right before it.
    ui.world.insert(console, GlobalZIndex{2147483647});
    Entity root = ui.node(Node{});
    Entity a = ui.node(Node{}, root);
    Entity b = ui.node(Node{}, root);
    Entity c = ui.node(Node{}, root);
    ui.world.insert(a, ZIndex{1});
    Entity glint = ui.node(Node{}, b);
    // A global index takes the node out of its parent's place: below 0, it goes before even the
    // root that contains it.
    ui.world.insert(glint, GlobalZIndex{-1});
    Entity menu = ui.node(Node{});
    ui.world.insert(menu, GlobalZIndex{2147483646});
    ui.layout();
    // Plain siblings keep their child order, b before c, and a follows them because of its ZIndex
    // of 1. The root comes before its children.
    EXPECT_EQ(std::as_const(ui.world).resource<UiStack>().nodes,
              (std::vector<Entity>{glint, root, b, c, a, menu, console}));
    EXPECT_EQ(ui.at(console).stack_index, 6u);
}

TEST(UiLayout, EdgesRoundToPhysicalPixelsAndUnchangedTreesAreSkipped) {
    Ui ui(1000, 600, 1.5f);  // 666.67 x 400 logical
    Node n;
    n.position_type = PositionType::Absolute;
    // 10.2 logical pixels are 15.3 physical ones, so the edge must move to a whole physical pixel.
    n.left = px(10.2f);
    n.width = percent(50);
    n.height = px(10);
    Entity e = ui.node(n);
    ui.layout();
    const auto& c = ui.at(e);
    EXPECT_NEAR(c.position.x * 1.5f, std::round(c.position.x * 1.5f), 1e-3);
    EXPECT_NEAR((c.position.x + c.size.x) * 1.5f, std::round((c.position.x + c.size.x) * 1.5f), 1e-3);
    // Rounding can move each edge by half a physical pixel, so the width may be off by one, which
    // is 0.67 logical pixels at this scale.
    EXPECT_NEAR(c.size.x, 1000.0f / 1.5f / 2.0f, 0.7f);
    // Nothing changed: no layout; a window resize: layout.
    EXPECT_FALSE(layout_ui(ui.world, ui.world.change_tick()));
    ui.resize(2000, 600, 1.5f);
    EXPECT_TRUE(layout_ui(ui.world, ui.world.change_tick()));
    EXPECT_NEAR(ui.at(e).size.x, 2000.0f / 1.5f / 2.0f, 0.7f);
}

// A sized item may still shrink: its automatic minimum is its content's narrowest size, not the
// size it asks for. A minimum of its own, or flex-shrink 0, holds it.
TEST(UiLayout, SizedItemsShrinkDownToTheirContentOrTheirMinimum) {
    struct Case {
        FlexDirection direction;
        std::optional<float> second_min;
        float second_shrink;
        float first, second;
    };
    // Two items of 150 in a box of 200 are 100 too long, and each gives up 50. A minimum of 130
    // holds the second, so the first goes down to 70. With a shrink factor of 0 the second keeps
    // 150, and the first bears it all and ends at 50.
    const Case cases[] = {
        {FlexDirection::Row, std::nullopt, 1, 100, 100},
        {FlexDirection::Row, 130, 1, 70, 130},
        {FlexDirection::Row, std::nullopt, 0, 50, 150},
        {FlexDirection::Column, std::nullopt, 1, 100, 100},
        // Content inside: no narrower than it (60 px and a margin of 10).
        {FlexDirection::Row, std::nullopt, 1, 100, 100},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const bool row = c.direction == FlexDirection::Row;
        Ui ui;
        Node box;
        box.flex_direction = c.direction;
        box.width = px(row ? 200 : 50);
        box.height = px(row ? 50 : 200);
        Entity r = ui.node(box);
        Node item;
        (row ? item.width : item.height) = px(150);
        Entity first = ui.node(item, r);
        // The first item was already spawned from its own copy, so the changes from here on affect
        // the second one alone.
        if (c.second_min) (row ? item.min_width : item.min_height) = px(*c.second_min);
        item.flex_shrink = c.second_shrink;
        Entity second = ui.node(item, r);
        // The expected sizes of this case are the literals below, not those in the table.
        // Shrinking follows the widths asked for: 150 and 350 are 300 too long for 200, so the
        // first would give up 90 and come to 60. Its content holds it at 60 + 10 = 70, and the
        // second gets the remaining 130.
        if (i == 4) {
            Node inner;
            inner.width = px(60);
            inner.margin.left = px(10);
            inner.flex_shrink = 0;
            ui.node(inner, first);
            ui.world.get<Node>(second)->width = px(350);
        }
        ui.layout();
        SCOPED_TRACE(i);
        // Picks the size along the flex direction, so rows and columns share the same checks.
        const auto main = [&](Entity e) { return row ? ui.at(e).size.x : ui.at(e).size.y; };
        if (i == 4) {
            EXPECT_EQ(main(first), 70);
            EXPECT_EQ(main(second), 130);
            continue;
        }
        EXPECT_EQ(main(first), c.first);
        EXPECT_EQ(main(second), c.second);
    }
}

}  // namespace
