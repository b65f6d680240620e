// The pause menu's nodes in a headless world: rebuilt only when what they show changes, the knobs,
// the scroll into view, the licence lines, and the pointer on rows, lines and volume bars.
#include <gtest/gtest.h>

#include "client/common/font.hpp"
#include "client/menus/pause/plugin.hpp"
#include "client/menus/public_lobbies.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/node.hpp"

namespace {

using namespace client::pause;
namespace ui = engine::ui;

// Holds the resources set below and run_menu registered as a system, with no window, layout or
// input. A test changes a resource, calls run() for one frame and then reads the nodes through
// queries.
struct MenuWorld {
    engine::World world;
    engine::SystemId draw;
    MenuWorld() {
        world.init_resource<engine::Assets<engine::Image>>();
        world.insert_resource(client::config::Config{});
        world.insert_resource(client::font::TextScale{2, 3});
        PauseMenu menu;
        menu.open = true;
        world.insert_resource(std::move(menu));
        world.insert_resource(client::public_lobbies::PublicLobbies{});
        draw = world.register_system(&run_menu);
    }
    PauseMenu& menu() { return world.resource_mut<PauseMenu>(); }
    void run() { world.run_system(draw); }
    // Gathers the entities before returning them, so a caller can insert components in its loop
    // without changing the world under a running query.
    template <class C>
    std::vector<engine::Entity> with() {
        std::vector<engine::Entity> out;
        for (auto [e, c] : engine::Query<engine::Entity, const C>(world)) {
            (void)c;
            out.push_back(e);
        }
        return out;
    }
};

// The entity carrying Shown tells whether the tree was kept or built again: the same entity means
// kept, another means rebuilt. The entity count shows whether old nodes were left behind.
TEST(PauseDraw, RebuildsOnlyOnChange) {
    MenuWorld m;
    m.run();
    const std::size_t built = m.world.entity_count();
    ASSERT_EQ(m.with<Shown>().size(), 1u);
    // One for each entry of the main page outside a lobby.
    EXPECT_EQ(m.with<Row>().size(), 6u);
    for (int i = 0; i < 3; ++i) m.run();
    EXPECT_EQ(m.world.entity_count(), built);
    const auto root = m.with<Shown>()[0];

    // A new selection recolours without a rebuild.
    m.menu().selected = 2;
    m.run();
    EXPECT_EQ(m.with<Shown>()[0], root);
    for (auto [row, children] : engine::Query<const Row, const engine::Children>(m.world))
        for (auto child : children.entities)
            if (const auto* t = std::as_const(m.world).get<client::font::ZkrText>(child)) {
                // The selected row has 255 in the third component of top, the others 48, so
                // exactly one row may differ.
                EXPECT_EQ(t->top[2], row.index == 2 ? 255 : 48);
            }

    // A new text scale rebuilds; closing removes everything.
    m.world.insert_resource(client::font::TextScale{3, 4});
    m.run();
    EXPECT_NE(m.with<Shown>()[0], root);
    // A new root with an unchanged count means that the old tree was removed whole, not left
    // beside the new one.
    EXPECT_EQ(m.world.entity_count(), built);
    m.menu().open = false;
    m.run();
    // Nothing else in this world creates entities, so zero means that the whole tree is gone.
    EXPECT_EQ(m.world.entity_count(), 0u);
}

TEST(PauseDraw, KnobsAndClampedSelection) {
    MenuWorld m;
    auto& c = m.world.resource_mut<client::config::Config>();
    c.volume_fx = 0;
    c.volume_music = 50;
    c.volume_voice = 100;
    m.menu().page = Page::Options;
    // Beyond the five rows of the Options page; the frame has to pull it back to the last one, 4.
    m.menu().selected = 9;
    m.run();
    EXPECT_EQ(m.world.resource<PauseMenu>().selected, 4u);
    // Two entities with Row for each of the three volume rows, and one each for Controls and Back.
    EXPECT_EQ(m.with<Row>().size(), 3u * 2 + 2);
    m.run();
    std::map<int, float> lefts;
    for (auto [k, node] : engine::Query<const Knob, const ui::Node>(m.world)) lefts[k.slider] = node.left.value;
    // Volumes 0, 50 and 100. The middle knob sits at 154, not at the 155 that a plain half of 310
    // would give, so a change to the rounding shows up here.
    EXPECT_EQ(lefts, (std::map<int, float>{{0, 0.0f}, {1, 154.0f}, {2, 310.0f}}));
}

TEST(PauseDraw, AboutLines) {
    MenuWorld m;
    m.menu().page = Page::About;
    m.menu().about = about_accordion();
    m.run();
    m.run();
    const auto lines = m.with<AboutLine>();
    // The number of line nodes is fixed and does not follow the number of rows in the accordion.
    ASSERT_EQ(lines.size(), 22u);
    const auto rows = m.world.resource<PauseMenu>().about->visible_rows();
    // Nodes past the last row stay in place with an empty text, and at(0) demands that even those
    // have a span.
    for (auto [line, text] : engine::Query<const AboutLine, const engine::text::Text>(m.world))
        EXPECT_EQ(text.spans.at(0).text, line.row < rows.size() ? rows[line.row].text : std::string());
    m.menu().about->hover(1);
    m.run();
    for (auto [line, bg] : engine::Query<const AboutLine, const ui::BackgroundColor>(m.world))
        EXPECT_EQ(bg.color.a > 0.0f, line.row == 1) << line.row;
    EXPECT_EQ(about_line().rfind("brumak v0.2.5, GPL-3.0-or-later", 0), 0u);
}

// Seventeen rows of 20 make 340 pixels of content in a view of 100, so the scroll can range from 0
// to 240. The layout engine does not run: the test writes the measurements that it would have
// left.
TEST(PauseDraw, ScrollsTheSelectedRowIntoView) {
    MenuWorld m;
    m.menu().page = Page::Controls;  // 17 rows
    m.run();
    // Without a layout pass these entities have no ComputedNode, and the queries in lay_out would
    // match nothing.
    for (auto e : m.with<List>()) m.world.insert(e, ui::ComputedNode{});
    for (auto e : m.with<Row>()) m.world.insert(e, ui::ComputedNode{});
    // The layout's read-back: rows of 20 pixels in a list 100 high at y 50.
    const auto lay_out = [&] {
        // Takes the scroll the last frame decided on, so the positions follow it as they would
        // after a real layout.
        const float scroll = m.world.resource<PauseMenu>().scroll;
        for (auto [node] : engine::Query<engine::With<List>, ui::ComputedNode>(m.world)) {
            node.position = {0, 50};
            node.size = {200, 100};
            node.content_size = {200, 340};
        }
        for (auto [row, node] : engine::Query<const Row, ui::ComputedNode>(m.world)) {
            // Screen position, with the list's own top and the scroll included: at scroll 120, row
            // 10 is at 50 + 200 - 120 = 130, the last 20 pixels of the view.
            node.position = {0, 50 + 20.0f * static_cast<float>(row.index) - scroll};
            node.size = {100, 20};
        }
        for (auto [pos] : engine::Query<engine::With<List>, ui::ScrollPosition>(m.world)) pos.offset.y = scroll;
    };
    // Each step starts from the scroll of the one before. Row 10 ends at 220, so 220 - 100 = 120,
    // and row 12 ends at 260, giving 160. Row 11 spans 220 to 240, already inside 160 to 260, so
    // nothing moves. Row 16 needs 340 - 100 = 240, and row 0 goes back to the top.
    struct Step {
        std::uint32_t selected;
        float scroll;
    } steps[] = {{10, 120.0f}, {12, 160.0f}, {11, 160.0f}, {16, 240.0f}, {0, 0.0f}};
    for (const auto& s : steps) {
        lay_out();
        m.menu().selected = s.selected;
        // Asks for the scroll into view. The frame has to clear it again, or the wheel could never
        // move the list away from the selection.
        m.menu().moved = true;
        m.run();
        EXPECT_FLOAT_EQ(m.world.resource<PauseMenu>().scroll, s.scroll) << s.selected;
        EXPECT_FALSE(m.world.resource<PauseMenu>().moved);
    }
    // The wheel's scroll is kept within the content.
    lay_out();
    // Row 0 is still selected, but moved is false, so the result is the limit 340 - 100 = 240 and
    // not a jump back to the top.
    m.menu().scroll = 1000.0f;
    m.run();
    EXPECT_FLOAT_EQ(m.world.resource<PauseMenu>().scroll, 240.0f);
}

// Builds the event that picking would deliver. The hit is measured from the node's centre, so
// hit_x runs from -0.5 at the left edge to 0.5 at the right.
ui::PointerEvent event(ui::PointerEvent::Kind kind, float hit_x = 0.0f,
                       engine::input::MouseButton button = engine::input::MouseButton::Left, bool touch = false) {
    ui::PointerEvent e;
    e.kind = kind;
    e.button = button;
    e.hit = {hit_x, 0.0f};
    if (touch) e.pointer.kind = ui::PointerId::Kind::Touch;
    return e;
}

// Calls the observers' functions directly, so what each one does with an event is tested apart
// from layout and picking.
TEST(PausePointer, RowsAndBars) {
    using K = ui::PointerEvent::Kind;
    using B = engine::input::MouseButton;
    MenuWorld m;
    // A move event does not say which buttons are down; the bar's observer needs this resource to
    // tell a drag from a hover.
    m.world.insert_resource(engine::input::Mouse{});
    const auto row = row_observer(3);
    row.fn(m.world, event(K::Over));
    EXPECT_EQ(m.world.resource<PauseMenu>().selected, 3u);
    row.fn(m.world, event(K::Click, 0, B::Right));
    EXPECT_FALSE(m.world.resource<PauseMenu>().clicked.has_value());
    row.fn(m.world, event(K::Click));
    EXPECT_EQ(m.world.resource<PauseMenu>().clicked, 3u);
    m.menu().clicked.reset();
    // For a finger the release activates the row, where the mouse needs a click. The request was
    // reset just before, so the 3 can only come from this event.
    row.fn(m.world, event(K::Release, 0, B::Left, true));
    EXPECT_EQ(m.world.resource<PauseMenu>().clicked, 3u);

    // Maps the hit onto the volume as (x + 0.5) * 100.
    EXPECT_EQ(bar_volume(-0.5f), 0);
    EXPECT_EQ(bar_volume(0.0f), 50);
    EXPECT_EQ(bar_volume(0.5f), 100);
    const auto bar = volume_bar_observer(1);
    const auto music = [&] { return m.world.resource<client::config::Config>().volume_music; };
    bar.fn(m.world, event(K::Press, 0.0f, B::Right));
    // The music volume begins at 100, so an unchanged 100 means that the press was ignored.
    EXPECT_EQ(music(), 100);
    bar.fn(m.world, event(K::Move, 0.0f));  // no button held
    EXPECT_EQ(music(), 100);
    EXPECT_FALSE(m.world.resource<PauseMenu>().dirty);
    bar.fn(m.world, event(K::Press, -0.5f));
    EXPECT_EQ(music(), 0);
    EXPECT_TRUE(m.world.resource<PauseMenu>().dirty);
    // A drag with the left button held, started outside the bar.
    m.world.resource_mut<engine::input::Mouse>().buttons.press(B::Left);
    // The button is known only from the Mouse resource here, as the bar never saw its press.
    bar.fn(m.world, event(K::Move, 0.0f));
    EXPECT_EQ(music(), 50);
    bar.fn(m.world, event(K::Move, 0.25f, B::Left, true));
    EXPECT_GT(music(), 50);
}

}  // namespace

namespace {

// Runs the plugin in an App with its own schedule, unlike MenuWorld, which calls the drawing
// system alone.
TEST(PausePlugin, KeyOpensTheMenuAndHidesTheKeyboard) {
    engine::App app;
    auto& w = app.world();
    // Each update advances the time by a fixed 16 ms, whatever the machine's speed.
    w.resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(16);
    w.init_resource<engine::Assets<engine::Image>>();
    w.init_resource<engine::input::Keyboard>();
    w.insert_resource(client::config::Config{});
    app.add_plugin(PausePlugin{});
    app.update();
    ASSERT_TRUE(w.contains_resource<VolumeRamp>());
    // The key is given twice, as state in the Keyboard resource and as the message written below,
    // the way a real press arrives.
    w.resource_mut<engine::input::Keyboard>().press(engine::KeyCode::KeyP);
    engine::input::KeyboardInput k;
    k.key = engine::KeyCode::KeyP;
    k.scancode = 19;
    w.write(k);
    app.update();
    EXPECT_TRUE(w.resource<PauseMenu>().open);
    // The press that opened the menu must no longer be seen by systems that read the keyboard
    // after it.
    EXPECT_FALSE(w.resource<engine::input::Keyboard>().pressed(engine::KeyCode::KeyP));
    EXPECT_EQ((engine::Query<engine::Entity, engine::With<Shown>>(w).count()), 1u);
}

}  // namespace

#include "engine/ui/layout.hpp"
#include "engine/window/window.hpp"

namespace {

// The menu laid out by the engine and pointed at through its picking.
struct PointedMenu : MenuWorld {
    // Two rounds are run: the first frame creates the nodes and the layout measures them, then the
    // second frame can use those measurements before the final layout.
    PointedMenu() {
        engine::Window window;
        window.physical_width = 1280;
        window.physical_height = 720;
        world.insert_resource(window);
        world.insert_resource(engine::input::Mouse{});
        menu().page = Page::Options;
        run();
        ui::layout_ui(world);
        run();
        ui::layout_ui(world);
    }
    // Gives the first match, which is enough where a row has two entities with the same index.
    // ASSERT macros need a function returning void, so a miss is reported with ADD_FAILURE and
    // yields the origin.
    glm::vec2 centre_of_row(std::uint32_t index) {
        for (auto [row, node] : engine::Query<const Row, const ui::ComputedNode>(world))
            if (row.index == index) return (node.screen_rect().min + node.screen_rect().max) * 0.5f;
        ADD_FAILURE() << "no row " << index;
        return {};
    }
    // The bar carries no slider number of its own, so it is found as the image node whose child is
    // the knob of that slider.
    ui::Rect bar(std::uint8_t slider) {
        for (auto [e, image, node] : engine::Query<engine::Entity, const ui::ImageNode, const ui::ComputedNode>(world)) {
            for (auto [k, parent] : engine::Query<const Knob, const engine::ChildOf>(world))
                if (parent.parent == e && k.slider == slider) return node.screen_rect();
        }
        ADD_FAILURE() << "no bar " << int(slider);
        return {};
    }
    // One frame of the pointer: where it is, and the buttons pressed and released meanwhile.
    void point(glm::vec2 at, std::vector<engine::input::MouseButton> press = {},
               std::vector<engine::input::MouseButton> release = {}) {
        auto& mouse = world.resource_mut<engine::input::Mouse>();
        // Forgets last frame's presses and releases but keeps held buttons down, so a drag can run
        // over several calls.
        mouse.buttons.clear_just();
        mouse.position = at;
        for (auto b : press) mouse.buttons.press(b);
        for (auto b : release) mouse.buttons.release(b);
        ui::pick_pointers(world);
    }
};

TEST(PausePointer, ThroughTheEnginesPicking) {
    using B = engine::input::MouseButton;
    PointedMenu m;
    // Hover selects; the right button does nothing; a primary click asks for the row.
    m.point(m.centre_of_row(4));
    EXPECT_EQ(m.world.resource<PauseMenu>().selected, 4u);
    m.point(m.centre_of_row(4), {B::Right});
    // Press and release fall in separate frames on the same row, which makes a full click, so only
    // the button can be the reason that nothing is asked for.
    m.point(m.centre_of_row(4), {}, {B::Right});
    EXPECT_FALSE(m.world.resource<PauseMenu>().clicked.has_value());
    m.point(m.centre_of_row(4), {B::Left});
    m.point(m.centre_of_row(4), {}, {B::Left});
    EXPECT_EQ(m.world.resource<PauseMenu>().clicked, 4u);

    // The bar: a press at its centre is 50, at its left edge 0.
    const auto fx = [&] { return m.world.resource<client::config::Config>().volume_fx; };
    const ui::Rect bar = m.bar(0);
    ASSERT_GT(bar.size().x, 0.0f);
    const float y = (bar.min.y + bar.max.y) * 0.5f;
    m.point({(bar.min.x + bar.max.x) * 0.5f, y}, {B::Left});
    EXPECT_EQ(fx(), 50);
    // Lifts the button in a frame of its own, so that the next press is a new one.
    m.point({bar.min.x, y}, {}, {B::Left});
    m.point({bar.min.x, y}, {B::Left});
    EXPECT_EQ(fx(), 0);
    m.point({bar.min.x, y}, {}, {B::Left});
    // A drag begun outside the bar counts once it moves over the bar.
    m.point({bar.min.x - 40.0f, y}, {B::Left});
    m.point({bar.min.x + 10.0f, y});
    m.point({bar.max.x - 1.0f, y});
    // The pointer stops one pixel inside the right edge, hence a bound a little under 100.
    EXPECT_GT(fx(), 95);
    m.point({bar.min.x + 40.0f, y}, {}, {B::Left});
    // Read after the release frame, so the check below does not depend on whether that frame still
    // moved the volume.
    const auto released = fx();
    m.point({bar.min.x + 80.0f, y});  // no button held: nothing
    EXPECT_EQ(fx(), released);
    EXPECT_TRUE(m.world.resource<PauseMenu>().dirty);

    // A finger lifted on a row activates it.
    m.world.resource_mut<PauseMenu>().clicked.reset();
    m.world.resource_mut<engine::input::Mouse>().position.reset();
    engine::input::Touches touches;
    // The finger keeps number 7 in both frames, which ties the lift to the touch. The mouse has no
    // position by now, so it cannot be what activates the row.
    touches.fingers.push_back({7, m.centre_of_row(3), true, false});
    m.world.insert_resource(touches);
    ui::pick_pointers(m.world);
    touches.fingers[0] = {7, m.centre_of_row(3), false, true};
    m.world.insert_resource(touches);
    ui::pick_pointers(m.world);
    EXPECT_EQ(m.world.resource<PauseMenu>().clicked, 3u);
}

}  // namespace

#include "engine/text/font.hpp"

namespace {

// The licence list laid out with the engine's own text: its column holds a whole row of the
// monospace font, whose characters are 0.6 of its size wide, at every scale factor.
TEST(PauseDraw, AboutRowsFitTheirColumn) {
    for (const float sf : {1.0f, 1.5f, 2.0f}) {
        SCOPED_TRACE(sf);
        MenuWorld m;
        engine::Window window;
        // The physical size grows with the factor, so the logical window stays 1280 by 720 in all
        // three rounds.
        window.physical_width = static_cast<std::uint32_t>(1280 * sf);
        window.physical_height = static_cast<std::uint32_t>(720 * sf);
        window.scale_factor = sf;
        m.world.insert_resource(window);
        m.world.insert_resource(engine::text::Fonts{});
        m.menu().page = Page::About;
        m.menu().about = about_accordion();
        m.run();
        // Shaping comes between building and layout: the nodes must exist to be shaped, and the
        // query below needs both the shaped text and the computed node.
        engine::text::shape_texts(m.world, 0);
        ui::layout_ui(m.world);
        std::size_t full = 0;
        for (auto [line, text, shaped, node] :
             engine::Query<const AboutLine, const engine::text::Text, const engine::text::ShapedTextData, const ui::ComputedNode>(
                 m.world)) {
            // Shorter rows say nothing about the column's limit.
            if (text.spans.at(0).text.size() < 82) continue;
            ++full;
            engine::text::PlaceOptions one_line;
            // With line breaking on, a row too wide for its column would wrap and still measure as
            // fitting.
            one_line.linebreak = engine::text::LineBreak::None;
            const float width = engine::text::place(*shaped.shaped, one_line).size.x;
            // A lower bound of 676.5, a little under the 738 that 82 characters at 0.6 of 15 take;
            // text that was not shaped, or shaped far too narrow, would otherwise pass the check
            // below.
            EXPECT_GT(width, 82 * 0.55f * 15.0f) << line.row;
            EXPECT_LE(width, node.size.x) << line.row << ": " << text.spans[0].text;
        }
        // If no row were full, the loop would have checked nothing.
        EXPECT_GT(full, 0u);
    }
}

}  // namespace
