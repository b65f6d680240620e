/*
 * Checks the way from raw SDL events to input records, the clipboard hooks, and the way from
 * pointer state to UI events. The event tests build SDL events by hand, pass them one by one to
 * the translator and look at what one InputEvents has gathered. The picking tests share a fixture
 * that owns a world and a list of the pointer events its boxes received. Nodes must be laid out
 * before picking, because hits are tested against the laid out boxes, and the list is cleared
 * before each pick so that it holds a single frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "engine/ui/picking.hpp"
#include "engine/window/input_events.hpp"
#include "engine/window/window.hpp"

namespace {

using engine::Entity;
using engine::World;
using namespace engine::ui;
using engine::input::KeyboardInput;
using engine::input::LogicalKey;
using engine::input::NamedKey;

SDL_Event key(SDL_EventType type, SDL_Scancode sc, SDL_Keycode sym, bool repeat = false) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    e.key.repeat = repeat;
    return e;
}
// Copies at most one byte less than the buffer holds. The texts used here are short, so the zeros
// strncpy pads with also end the string.
SDL_Event text(const char* s) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, s, sizeof e.text.text - 1);
    return e;
}

TEST(InputEvents, TextJoinsItsKeyPressOrStandsAlone) {
    engine::window::InputEvents out;
    for (const SDL_Event& e : {key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a), text("a"),             // joined
                               key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, true), text("a"),       // a repeat, joined
                               key(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a), text("\xe3\x81\x82"),    // an IME commit
                               key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN),
                               key(SDL_KEYDOWN, SDL_SCANCODE_LANG1, SDLK_UNKNOWN),              // no code of ours
                               text("x\xff")})
        engine::window::translate(e, out, {100, 100});
    // Nine events make six entries, because a text that follows a key press fills in that entry
    // instead of adding one. After the key release no press is open, so the committed text gets
    // its own entry with no key and scan code 0. The LANG1 press keeps its scan code though it has
    // neither a logical key nor a key code, and still takes the text after it; the invalid byte ff
    // becomes U+FFFD, which is ef bf bd in UTF-8.
    const std::vector<KeyboardInput> want = {
        {LogicalKey::of("a"), engine::KeyCode::KeyA, SDL_SCANCODE_A, true, false, "a"},
        {LogicalKey::of("a"), engine::KeyCode::KeyA, SDL_SCANCODE_A, true, true, "a"},
        {LogicalKey::of("a"), engine::KeyCode::KeyA, SDL_SCANCODE_A, false, false, std::nullopt},
        {LogicalKey{}, std::nullopt, 0, true, false, "\xe3\x81\x82"},
        {LogicalKey::of(NamedKey::Enter), engine::KeyCode::Enter, SDL_SCANCODE_RETURN, true, false, std::nullopt},
        {LogicalKey{}, std::nullopt, SDL_SCANCODE_LANG1, true, false, "x\xef\xbf\xbd"},
    };
    EXPECT_EQ(out.keyboard, want);
}

TEST(InputEvents, MouseMotionSumsOverTheFrame) {
    engine::window::InputEvents out;
    for (const auto& [dx, dy] : {std::pair{3, -1}, std::pair{4, 5}}) {
        SDL_Event m{};
        m.type = SDL_MOUSEMOTION;
        m.motion.xrel = dx;
        m.motion.yrel = dy;
        engine::window::translate(m, out, {200, 100});
    }
    // SDL also reports fingers as mouse motion, marked with this id. Counted in, it would make the
    // sum 57 instead of 3 + 4 = 7.
    SDL_Event touch{};
    touch.type = SDL_MOUSEMOTION;
    touch.motion.which = SDL_TOUCH_MOUSEID;
    touch.motion.xrel = 50;
    engine::window::translate(touch, out, {200, 100});  // fingers move no mouse
    EXPECT_EQ(out.mouse_motion, (glm::vec2{7, 4}));
}

TEST(InputEvents, MouseWheelAndFingers) {
    engine::window::InputEvents out;
    SDL_Event m{};
    m.type = SDL_MOUSEBUTTONDOWN;
    m.button.button = SDL_BUTTON_RIGHT;
    m.button.x = 10;
    m.button.y = 20;
    engine::window::translate(m, out, {200, 100});
    SDL_Event w{};
    w.type = SDL_MOUSEWHEEL;
    w.wheel.preciseY = -2.0f;
    // A flipped wheel reports its amounts with the opposite sign, so -2 has to come out as 2.
    w.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    engine::window::translate(w, out, {200, 100});
    SDL_Event f{};
    f.type = SDL_FINGERDOWN;
    f.tfinger.fingerId = 7;
    // SDL gives finger positions as fractions of the window: 0.5 of 200 and 0.25 of 100 make (100,
    // 25).
    f.tfinger.x = 0.5f;
    f.tfinger.y = 0.25f;
    engine::window::translate(f, out, {200, 100});
    // Both layers of the optional must be filled before the double dereference below. The position
    // comes from the button press alone, as no motion was sent, and the finger after it must not
    // replace it.
    ASSERT_TRUE(out.mouse_position && *out.mouse_position);
    EXPECT_EQ(**out.mouse_position, (glm::vec2{10, 20}));
    ASSERT_EQ(out.mouse_buttons.size(), 1u);
    EXPECT_EQ(out.mouse_buttons[0].first, engine::input::MouseButton::Right);
    ASSERT_EQ(out.wheel.size(), 1u);
    EXPECT_FLOAT_EQ(out.wheel[0].y, 2.0f);
    ASSERT_EQ(out.touches.size(), 1u);
    EXPECT_EQ(out.touches[0].position, (glm::vec2{100, 25}));
}

TEST(Clipboard, TheSeamServesUntilThePlatformIsInstalled) {
    engine::platform::set_clipboard({});
    EXPECT_TRUE(engine::platform::set_clipboard_text("/join abc"));
    EXPECT_EQ(engine::platform::clipboard_text(), "/join abc");
    std::string held;
    // The getter adds a mark to the text, so reading back "x!" shows that both calls went through
    // the installed functions and not through the built-in store.
    engine::platform::set_clipboard({[&] { return held + "!"; }, [&](std::string_view t) -> util::Result<void> {
                                         held = t;
                                         return {};
                                     }});
    EXPECT_TRUE(engine::platform::set_clipboard_text("x"));
    EXPECT_EQ(engine::platform::clipboard_text(), "x!");
    // The installed functions refer to the local string, so they are taken out before it goes
    // away.
    engine::platform::set_clipboard({});
}

// Fixture with a 400 by 300 window. The mouse and touch resources are created up front because the
// tests fetch them from the world to change them.
class Picking : public ::testing::Test {
protected:
    Picking() {
        engine::Window win;
        win.physical_width = 400;
        win.physical_height = 300;
        world.insert_resource(win);
        world.init_resource<engine::input::Mouse>();
        world.init_resource<engine::input::Touches>();
    }
    // Spawns an absolutely placed node; with a parent, x and y count from the parent's corner. The
    // observer is attached even when the box is not pickable, so an event wrongly sent to it would
    // show up in the list.
    Entity box(float x, float y, float w, float h, std::optional<Entity> parent = std::nullopt, bool pickable = true) {
        Node n;
        n.position_type = PositionType::Absolute;
        n.left = px(x);
        n.top = px(y);
        n.width = px(w);
        n.height = px(h);
        Entity e = world.spawn(n);
        if (parent) world.insert(e, engine::ChildOf{*parent});
        if (pickable) world.insert(e, Pickable{});
        world.insert(e, OnPointer{[this](World&, const PointerEvent& ev) { seen.push_back(ev); }});
        return e;
    }
    // One frame: the mouse at `at` with the given button changes, then picking.
    void frame(std::optional<glm::vec2> at, std::vector<std::pair<engine::input::MouseButton, bool>> buttons = {}) {
        layout_ui(world, 0);
        auto& mouse = world.resource_mut<engine::input::Mouse>();
        // Drops the presses and releases of the frame before. This has to come ahead of the new
        // changes, or they would be wiped too.
        mouse.buttons.clear_just();
        mouse.position = at;
        for (auto [b, down] : buttons) down ? mouse.buttons.press(b) : mouse.buttons.release(b);
        seen.clear();
        pick_pointers(world);
    }
    // Keeps the kind and target of each event in the order received, so a test can compare a whole
    // frame at once.
    std::vector<std::pair<PointerEvent::Kind, Entity>> kinds() const {
        std::vector<std::pair<PointerEvent::Kind, Entity>> out;
        for (const auto& e : seen) out.emplace_back(e.kind, e.target);
        return out;
    }
    World world;
    std::vector<PointerEvent> seen;
};

using K = PointerEvent::Kind;
using engine::input::MouseButton;

TEST_F(Picking, TopmostPickableInsideClipsAndTransforms) {
    Entity back = box(0, 0, 200, 200);
    Entity front = box(50, 50, 50, 50, back);
    Entity ghost = box(60, 60, 10, 10, front, false);  // not pickable: the node under it is hit
    Node clip;
    clip.position_type = PositionType::Absolute;
    clip.left = px(250);
    clip.width = px(50);
    clip.height = px(50);
    clip.overflow = Overflow::clip();
    // The clipping parent is not pickable itself, so a hit inside it can come only from its child.
    Entity clipper = world.spawn(clip);
    Entity clipped = box(0, 0, 100, 100, clipper);  // pokes out to x 350, clipped at 300
    Entity moved = box(0, 250, 20, 20);
    // Scaling works about the centre: (10, 260) moves to (110, 260) and the half size grows from
    // 10 to 20. The old centre must then hit nothing, while (125, 275) hits only because of the
    // scale.
    world.insert(moved, UiTransform{px(100), px(0), {2, 2}});  // drawn at 90..130 x 240..280
    layout_ui(world, 0);
    struct Case {
        glm::vec2 at;
        Entity want;
    };
    for (const Case& c : {Case{{10, 10}, back}, Case{{75, 75}, front}, Case{{65, 65}, front}, Case{{275, 25}, clipped},
                          Case{{325, 25}, {}}, Case{{10, 260}, {}}, Case{{125, 275}, moved}, Case{{399, 299}, {}}}) {
        SCOPED_TRACE(testing::Message() << c.at.x << "," << c.at.y);
        EXPECT_EQ(pick(world, c.at), c.want);
    }
    (void)ghost;
}

TEST_F(Picking, OverOutPressReleaseClickAndHitOffsets) {
    Entity a = box(0, 0, 100, 100);
    Entity b = box(200, 0, 100, 100);
    frame(glm::vec2{50, 50});
    EXPECT_EQ(kinds(), (std::vector<std::pair<K, Entity>>{{K::Over, a}}));
    EXPECT_EQ(seen[0].hit, (glm::vec2{0, 0}));
    frame(glm::vec2{75, 25}, {{MouseButton::Left, true}});
    EXPECT_EQ(kinds(), (std::vector<std::pair<K, Entity>>{{K::Move, a}, {K::Press, a}}));
    // The hit is measured from the centre in fractions of the node's size: (75 - 50) / 100 is 0.25
    // and (25 - 50) / 100 is -0.25.
    EXPECT_EQ(seen[1].hit, (glm::vec2{0.25f, -0.25f}));
    frame(glm::vec2{75, 25}, {{MouseButton::Left, false}});
    EXPECT_EQ(kinds(), (std::vector<std::pair<K, Entity>>{{K::Release, a}, {K::Click, a}}));
    // Pressed on a, released on b: no click.
    frame(glm::vec2{75, 25}, {{MouseButton::Right, true}});
    // Moving and releasing fall in the same frame. The move is handled first, so the release goes
    // to b, the node now under the pointer.
    frame(glm::vec2{250, 50}, {{MouseButton::Right, false}});
    EXPECT_EQ(kinds(), (std::vector<std::pair<K, Entity>>{{K::Out, a}, {K::Over, b}, {K::Release, b}}));
    EXPECT_EQ(seen[2].button, MouseButton::Right);
    // A mouse without a position is over nothing, which ends the hover on b.
    frame(std::nullopt);
    EXPECT_EQ(kinds(), (std::vector<std::pair<K, Entity>>{{K::Out, b}}));
    // Messages carry the same events.
    std::uint64_t cursor = 0;
    // Reading from cursor 0 gives the messages of all the frames above, unlike the list that each
    // frame clears: the first is the Over of the first frame, the last the Out just seen.
    std::vector<K> sent;
    for (const PointerEvent& e : world.read<PointerEvent>(cursor)) sent.push_back(e.kind);
    EXPECT_EQ(sent.back(), K::Out);
    EXPECT_EQ(sent.front(), K::Over);
}

TEST_F(Picking, FingersAreTouchPointers) {
    Entity a = box(0, 0, 100, 100);
    layout_ui(world, 0);
    auto& t = world.resource_mut<engine::input::Touches>();
    // Finger 3 lands in this frame, so entering and pressing come together. Its id becomes part of
    // the pointer's id.
    t.fingers = {{3, {10, 10}, true, false}};
    seen.clear();
    pick_pointers(world);
    EXPECT_EQ(kinds(), (std::vector<std::pair<K, Entity>>{{K::Over, a}, {K::Press, a}}));
    EXPECT_EQ(seen[0].pointer, (PointerId{PointerId::Kind::Touch, 3}));
    t.fingers = {{3, {12, 10}, false, true}};
    seen.clear();
    pick_pointers(world);
    // The finger moved by 2 and lifted in one frame. Out comes last, since a lifted finger is over
    // nothing any more, and the click still reaches the node before it.
    EXPECT_EQ(kinds(), (std::vector<std::pair<K, Entity>>{{K::Move, a}, {K::Release, a}, {K::Click, a}, {K::Out, a}}));
}

}  // namespace
