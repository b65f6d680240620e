/*
 * Follows a console line from log event to screen. The first tests call the plain functions:
 * events become coloured lines, a queue carries them between threads, a bounded store keeps them
 * with a scroll offset, and fade functions turn ages into factors. The later ones run the plugin
 * in a headless app, write lines, actions or wheel messages, move the clock to a chosen second and
 * then read the resulting entities. Nothing written shows up until that update has run, so each
 * check follows a call that moves the time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "client/common/command.hpp"
#include "client/console/command/line.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/console/window.hpp"
#include "client/common/portrait_row.hpp"
#include "client/common/racer_pack.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/input/messages.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"
#include "support/scene_level.hpp"

namespace {

using namespace client::console;
using engine::log::Level;

// The birth time is left at 0 because store sets it from the time it is given.
Log line(std::string text) { return Log{{LogSpan{std::move(text), WHITE, false}}, 0.0f, {}}; }

TEST(ConsoleStore, RingOffsetsAndEmptyLines) {
    Console c;
    // One line more than the store holds: "0" falls out and "1" becomes the front. The generation
    // counts changes, not lines, so it reads 1001 while the size stays 1000.
    for (int i = 0; i < 1001; ++i) store(c, line(std::to_string(i)), 5.0f);
    EXPECT_EQ(c.lines.size(), 1000u);
    EXPECT_EQ(c.lines.front().spans[0].text, "1");
    EXPECT_EQ(c.generation, 1001u);
    EXPECT_EQ(c.lines.back().born, 5.0f);
    EXPECT_EQ(c.active_at, 5.0f);

    // A full store scrolled to its top stays there.
    c.offset = 999;
    store(c, line("x"), 6.0f);
    EXPECT_EQ(c.offset, 999u);

    Console d;
    for (int i = 0; i < 10; ++i) store(d, line("l"), 1.0f);
    store(d, line("bottom"), 1.0f);
    EXPECT_EQ(d.offset, 0u);  // the view follows the newest line
    // A view that is scrolled up moves along with the store: one new line turns 3 into 4, so the
    // same lines stay in sight.
    d.offset = 3;
    store(d, line("up"), 1.0f);
    EXPECT_EQ(d.offset, 4u);

    const auto gen = d.generation;
    store(d, Log{}, 2.0f);  // no spans: never stored
    EXPECT_EQ(d.generation, gen);
    store(d, line(""), 2.0f);  // one empty span: an empty row
    EXPECT_EQ(d.generation, gen + 1);

    clear(d);
    EXPECT_TRUE(d.lines.empty());
    EXPECT_EQ(d.offset, 0u);
    // The empty row raised the generation by one and the clear by one more, so a reader that
    // compares generations notices a clear too.
    EXPECT_EQ(d.generation, gen + 2);
    EXPECT_EQ(d.active_at, 2.0f);  // activity times stay

    Console p;
    for (int i = 0; i < 5; ++i) store(p, line("p"), 0.0f);
    // A page is longer than these five lines, so paging up stops at size - 1 = 4 and paging down
    // stops at 0.
    page(p, true, 9.0f);
    EXPECT_EQ(p.offset, 4u);
    page(p, false, 9.0f);
    EXPECT_EQ(p.offset, 0u);
    Console empty;
    // With no lines, size - 1 would wrap around in an unsigned offset; it has to stay 0. The key
    // press still counts as activity.
    page(empty, true, 1.0f);
    EXPECT_EQ(empty.offset, 0u);
    EXPECT_EQ(empty.active_at, 1.0f);
}

TEST(ConsoleCapture, EventsToLines) {
    const Color grey = LABEL_GREY;
    struct Case {
        Level level;
        std::string target, message;
        std::vector<std::vector<LogSpan>> want;
    };
    // The rules behind the rows: the last part of the target becomes a grey label, except for
    // "console", which has none. Info from other targets gives no line, while "console" passes
    // even Debug. A final "\n" or "\r\n" ends a line without starting another, so "\n" alone is
    // one empty row, "" is none, and a "\r" with no "\n" after it stays in the text.
    const Case cases[] = {
        {Level::Warn, "client::lobby::events", "first\nsecond",
         {{{"events: ", grey, false}, {"first", WARNING_AMBER, false}},
          {{"events: ", grey, false}, {"second", WARNING_AMBER, false}}}},
        {Level::Info, "client::lobby::events", "quiet", {}},
        {Level::Info, "client::lobby", "quiet", {}},
        {Level::Debug, "console", "any level", {{{"any level", WHITE, false}}}},
        {Level::Info, "console", "Version v0.2.5", {{{"Version v0.2.5", WHITE, false}}}},
        {Level::Error, "net", "boom\r\n", {{{"net: ", grey, false}, {"boom", ERROR_RED, false}}}},
        {Level::Error, "console", "red", {{{"red", ERROR_RED, false}}}},
        {Level::Warn, "console", "\n", {{{"", WARNING_AMBER, false}}}},
        {Level::Warn, "console", "", {}},
        {Level::Warn, "console", "a\r", {{{"a\r", WARNING_AMBER, false}}}},
    };
    for (const Case& c : cases) {
        const auto lines = capture_lines({c.level, c.target, c.message});
        ASSERT_EQ(lines.size(), c.want.size()) << c.target << " " << c.message;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].spans, c.want[i]) << c.message;
            // Capture knows no console time; the birth time is set when the line is stored.
            EXPECT_EQ(lines[i].born, 0.0f);
            EXPECT_FALSE(lines[i].speaker);
        }
    }
}

TEST(ConsoleCapture, FourThreadsKeepTheirOrderAndLateLinesDrop) {
    auto queue = std::make_shared<LineQueue>();
    LogCapture capture(queue);
    constexpr int per_thread = 10'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop changes t while the threads run.
        // The capture is shared by reference and must outlive them, which the join below ensures.
        threads.emplace_back([&capture, t] {
            const std::string target = "console";
            for (int i = 0; i < per_thread; ++i) {
                // The message "2 417" means thread 2, number 417. The drain relies on this shape:
                // one digit for the thread, one space, then the number.
                const std::string message = std::to_string(t) + " " + std::to_string(i);
                capture.on_event({Level::Info, target, message});
            }
        });
    }
    // Holds the number expected next from each thread. Order is checked within a thread; how the
    // four interleave is left open.
    std::array<int, 4> next{};
    int received = 0;
    const auto drain = [&] {
        while (auto l = queue->pop()) {
            const std::string& text = l->spans.at(0).text;
            const int t = text[0] - '0';
            // A failed assertion leaves this lambda but not the test, so the threads are still
            // joined at the end.
            ASSERT_EQ(std::stoi(text.substr(2)), next[t]) << "thread " << t;
            ++next[t];
            ++received;
        }
    };
    // Drain while they send, as the frames would.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < 4 * per_thread && std::chrono::steady_clock::now() < give_up) {
        drain();
        std::this_thread::yield();
    }
    // After the joins nobody sends any more, so one last drain finds whatever is left.
    for (auto& th : threads) th.join();
    drain();
    EXPECT_EQ(received, 4 * per_thread);

    // Once the console's end is gone, lines are dropped silently.
    {
        // The channel is destroyed at the end of this scope, and that closes the queue for the
        // capture, which still holds it.
        LogChannel channel(queue);
    }
    capture.on_event({Level::Error, "x", "late"});
    EXPECT_FALSE(queue->pop());
}

TEST(ConsoleWindow, FadeFactors) {
    const float no_hold = -std::numeric_limits<float>::infinity();
    struct Case {
        float now, held, want;
    };
    // A line born at 100 is full for 60 s and then fades over one second: at 160.5 half is left. A
    // hold brings it back at any age, but its fade starts at once: held at 180, the line is at 0.5
    // by 180.5 and gone by 181.
    for (const Case& c : std::vector<Case>{{100, no_hold, 1}, {160, no_hold, 1}, {160.5f, no_hold, 0.5f},
                                           {161, no_hold, 0}, {170, 170, 1}, {180, 180, 1}, {180.5f, 180, 0.5f},
                                           {181, 180, 0}}) {
        EXPECT_NEAR(line_factor(100.0f, c.held, c.now), c.want, 1e-4) << c.now;
    }
    // The background holds for 2 s after the last activity and fades during the third: active at
    // 10, it is full at 12, half at 12.5 and gone at 13.
    EXPECT_NEAR(window_fade(10.0f, 12.0f), 1.0f, 1e-6);
    EXPECT_NEAR(window_fade(10.0f, 12.5f), 0.5f, 1e-6);
    EXPECT_NEAR(window_fade(10.0f, 13.0f), 0.0f, 1e-6);
    // Minus infinity stands for "never active" and must give a plain 0. A birth time of plus
    // infinity, below, is never old and gives 1.
    EXPECT_EQ(window_fade(-std::numeric_limits<float>::infinity(), 0.0f), 0.0f);
    EXPECT_EQ(line_factor(std::numeric_limits<float>::infinity(), no_hold, 5.0f), 1.0f);
}

// ---- The plugin in a headless app ----

struct ConsoleApp {
    engine::App app;
    ConsoleApp() {
        // A zero step keeps the clock at its start during the first update, so the times given to
        // at count from there.
        app.world().resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(0);
        app.add_plugin(ConsolePlugin{});
        // The command plugin is not added here, so its resource is put in by hand; tests open and
        // close the line through it.
        app.init_resource<client::command::CommandLine>();
        app.update();  // start-up: the window's nodes
    }
    engine::World& w() { return app.world(); }
    // Sets the step to the distance between the clock and the wanted second, then runs one frame:
    // at(12.5) after at(12.0) steps 0.5 s. Calls must go forward in time.
    void at(double secs) {
        const auto now = w().resource<engine::RealTime>().elapsed;
        w().resource_mut<engine::TimeUpdate>().manual =
            std::chrono::duration_cast<engine::Duration>(std::chrono::duration<double>(secs)) - now;
        app.update();
    }
    template <class F>
    void run(F f) {
        // Queries need a Ctx, which a system receives, so the function is registered as one and
        // run once on the spot.
        const auto id = w().register_system(engine::SystemConfigs(std::function<void(engine::Ctx&)>(f)));
        w().run_system(id);
    }
    // The marker is passed for its type alone. With several matches the last one wins; with none
    // the result is a default Entity.
    engine::Entity one(auto marker) {
        engine::Entity found;
        run([&](engine::Ctx& ctx) {
            for (auto [e] : ctx.query<engine::Entity, engine::With<decltype(marker)>>()) found = e;
        });
        return found;
    }
    // The texts of the log area's rows, top to bottom.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        const auto* children = std::as_const(w()).get<engine::Children>(one(LogArea{}));
        if (children == nullptr) return out;
        for (const engine::Entity row : children->entities) {
            const auto* text = std::as_const(w()).get<engine::text::Text>(row);
            // A chat row has no Text of its own: its children are the portrait and then the text,
            // so the last child is read. A row without Text must therefore have children.
            if (text == nullptr) {
                const auto* kids = std::as_const(w()).get<engine::Children>(row);
                text = std::as_const(w()).get<engine::text::Text>(kids->entities.back());
            }
            out.push_back(text->spans.at(0).text);
        }
        return out;
    }
};

TEST(ConsoleWindow, RowsOfTheViewAndTheNewerRow) {
    ConsoleApp a;
    for (int i = 1; i <= 30; ++i) a.w().write(line("line " + std::to_string(i)));
    a.at(1.0);
    auto rows = a.rows();
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows.front(), "line 7");
    EXPECT_EQ(rows.back(), "line 30");

    a.w().resource_mut<Console>().offset = 10;
    a.at(2.0);
    rows = a.rows();
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows.front(), "line 1");
    EXPECT_EQ(rows[19], "line 20");
    EXPECT_EQ(rows.back(), "-- 10 newer --");

    // A clear with a line of the same frame keeps that line.
    a.w().write(client::command::Action{client::command::Clear{}});
    a.w().write(line("after"));
    a.at(3.0);
    EXPECT_EQ(a.rows(), std::vector<std::string>{"after"});
    EXPECT_EQ(a.w().resource<Console>().offset, 0u);
}

TEST(ConsoleWindow, ThreeSpansAndChatPortrait) {
    ConsoleApp a;
    // An empty sheet is enough here: the test reads the cut rectangle, not the picture.
    a.w().insert_resource(PortraitSheet{});
    Log three{{{"a", WHITE, false}, {"b", ERROR_RED, true}, {"c", LABEL_GREY, false}}, 0.0f, {}};
    Log chat = Log::labelled("hi", "Lissa", Color::srgb(1.0f, 0.5f, 0.75f));
    chat.speaker = 3;
    a.w().write(three);
    a.w().write(chat);
    a.at(1.0);
    const auto* area = std::as_const(a.w()).get<engine::Children>(a.one(LogArea{}));
    ASSERT_EQ(area->entities.size(), 2u);
    const engine::Entity text = area->entities[0];
    const auto* spans = std::as_const(a.w()).get<engine::Children>(text);
    // The first span is the row's own Text; the other two are child entities.
    ASSERT_EQ(spans->entities.size(), 2u);
    const auto* bold = std::as_const(a.w()).get<engine::text::TextSpan>(spans->entities[0]);
    EXPECT_EQ(bold->text, "b");
    EXPECT_EQ(bold->style.font, engine::text::FontHandle::mono_bold());
    EXPECT_EQ(bold->style.size, 18.0f);

    const auto* chat_row = std::as_const(a.w()).get<engine::Children>(area->entities[1]);
    ASSERT_EQ(chat_row->entities.size(), 2u);
    const auto* icon = std::as_const(a.w()).get<engine::ui::ImageNode>(chat_row->entities[0]);
    ASSERT_TRUE(icon->rect);
    // Portraits are stacked in cells of 43 by 25 pixels, so racer 3 starts at 3 * 25 = 75 and ends
    // at 100. The number above 15 further down is held at 15, which starts at 375.
    EXPECT_EQ(icon->rect->min, glm::vec2(0.0f, 75.0f));
    EXPECT_EQ(icon->rect->max, glm::vec2(43.0f, 100.0f));
    EXPECT_EQ(std::as_const(a.w()).get<engine::ui::Node>(chat_row->entities[0])->display, engine::ui::Display::Flex);
    const auto* label = std::as_const(a.w()).get<engine::text::Text>(chat_row->entities[1]);
    EXPECT_EQ(label->spans[0].text, "Lissa");

    // A portrait number above 15 shows racer 15.
    a.w().get<SmallPortrait>(chat_row->entities[0])->racer = 20;
    a.at(2.0);
    EXPECT_EQ(std::as_const(a.w()).get<engine::ui::ImageNode>(chat_row->entities[0])->rect->min.y, 375.0f);
}

TEST(ConsoleWindow, AChatPortraitCutsThePortraitSheetOnce) {
    client::hud::use_racer_pack_icons({}, {});  // no portraits in the pack: transparent cells
    ConsoleApp a;
    a.w().init_resource<engine::Assets<engine::Image>>();
    Log chat = Log::labelled("hi", "Lissa", Color::srgb(1.0f, 0.5f, 0.75f));
    chat.speaker = 2;
    // Without a level's picture memory there is nothing to cut the sheet from.
    a.w().write(chat);
    a.at(1.0);
    EXPECT_FALSE(a.w().contains_resource<PortraitSheet>());
    const auto icon = [&] { return a.one(ChatIcon{}); };
    EXPECT_EQ(std::as_const(a.w()).get<engine::ui::Node>(icon())->display, engine::ui::Display::None);

    // The level's picture memory arrives after the first chat line, so the next chat line has to
    // build the sheet and also bring the older row its portrait.
    a.w().insert_resource(client::scene::LevelVram{{}, support::scene_vram()});
    a.w().write(chat);
    a.at(2.0);
    ASSERT_TRUE(a.w().contains_resource<PortraitSheet>());
    const auto sheet = a.w().resource<PortraitSheet>().image;
    const auto* image = a.w().resource<engine::Assets<engine::Image>>().get(sheet);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 43u);
    // 16 portraits of 25 pixels each.
    EXPECT_EQ(image->height, 400u);
    std::size_t shown = 0;
    for (auto [node, picture] :
         engine::Query<const engine::ui::Node, const engine::ui::ImageNode, engine::With<ChatIcon>>(a.w())) {
        if (node.display != engine::ui::Display::Flex) continue;
        ++shown;
        EXPECT_EQ(picture.image, sheet);
        EXPECT_EQ(picture.rect->min, glm::vec2(0.0f, 50.0f));
    }
    EXPECT_EQ(shown, 2u);  // the new row, and the old one rebuilt with it
    // The image count is taken before a third chat line; if that line cut a second sheet, the
    // count would grow.
    const std::size_t images = a.w().resource<engine::Assets<engine::Image>>().size();
    a.w().write(chat);
    a.at(3.0);
    EXPECT_EQ(a.w().resource<engine::Assets<engine::Image>>().size(), images);
    EXPECT_EQ(a.w().resource<PortraitSheet>().image, sheet);
    // The pack's icons are set outside the app and would otherwise reach later tests.
    client::hud::forget_racer_pack();
}

TEST(ConsoleWindow, ShowAndHideTimes) {
    ConsoleApp a;
    const auto window = [&] { return *std::as_const(a.w()).get<engine::Visibility>(a.one(ConsoleWindow{})); };
    a.at(1.0);
    EXPECT_EQ(window(), engine::Visibility::Hidden);
    a.w().write(line("new"));
    // The line is born at 10. The background goes by the 2 s hold and is gone at 13, while the
    // text lasts 60 s and fades until 71, so the window must stay up long after its background has
    // vanished.
    a.at(10.0);
    EXPECT_EQ(window(), engine::Visibility::Inherited);
    const auto background = [&] {
        return std::as_const(a.w()).get<engine::ui::BackgroundColor>(a.one(LogArea{}))->color.a;
    };
    a.at(12.0);
    // A full background has an alpha of 0.25; half the fade gives 0.125.
    EXPECT_NEAR(background(), 0.25f, 1e-6);
    a.at(12.5);
    EXPECT_NEAR(background(), 0.125f, 1e-6);
    a.at(13.0);
    EXPECT_NEAR(background(), 0.0f, 1e-6);
    a.at(70.9);
    EXPECT_EQ(window(), engine::Visibility::Inherited);
    a.at(71.0);
    EXPECT_EQ(window(), engine::Visibility::Hidden);
    // An open command line shows the window with its background.
    a.w().resource_mut<client::command::CommandLine>().open = true;
    a.at(80.0);
    EXPECT_EQ(window(), engine::Visibility::Inherited);
    EXPECT_NEAR(background(), 0.25f, 1e-6);
    // The last frame with the line open was at 80, so the hold counts from there: still full at
    // 82, gone at 83.
    a.w().resource_mut<client::command::CommandLine>().open = false;
    a.at(82.0);
    EXPECT_NEAR(background(), 0.25f, 1e-6);
    a.at(83.0);
    EXPECT_EQ(window(), engine::Visibility::Hidden);
}

TEST(ConsoleWheel, LinesPixelsAndTheClosedLine) {
    ConsoleApp a;
    for (int i = 0; i < 20; ++i) a.w().write(line("l"));
    a.at(1.0);
    using engine::input::MouseWheel;
    const auto wheel = [&](MouseWheel::Unit unit, float y) { a.w().write(MouseWheel{unit, 0.0f, y}); };
    wheel(MouseWheel::Unit::Lines, 3.0f);  // closed: nothing, and nothing kept
    a.at(2.0);
    EXPECT_EQ(a.w().resource<Console>().offset, 0u);
    a.w().resource_mut<client::command::CommandLine>().open = true;
    // Three times 10 pixels make 30. One line takes 27, so the view moves by one and 3 pixels are
    // kept for the next message.
    for (int i = 0; i < 3; ++i) wheel(MouseWheel::Unit::Pixels, 10.0f);
    a.at(3.0);
    EXPECT_EQ(a.w().resource<Console>().offset, 1u);
    wheel(MouseWheel::Unit::Pixels, 25.0f);  // 3 kept + 25: one more line
    a.at(4.0);
    EXPECT_EQ(a.w().resource<Console>().offset, 2u);
    // Five lines down from offset 2 stops at 0 instead of wrapping below it.
    wheel(MouseWheel::Unit::Lines, -5.0f);
    a.at(5.0);
    EXPECT_EQ(a.w().resource<Console>().offset, 0u);
    wheel(MouseWheel::Unit::Lines, 50.0f);
    a.at(6.0);
    EXPECT_EQ(a.w().resource<Console>().offset, 19u);
    // This amount fits no integer type, so it has to be limited before it is converted; the top of
    // 20 lines is 19.
    wheel(MouseWheel::Unit::Lines, 1e30f);
    a.at(7.0);
    EXPECT_EQ(a.w().resource<Console>().offset, 19u);

    ConsoleApp empty;
    empty.w().resource_mut<client::command::CommandLine>().open = true;
    // There is nothing to scroll, but turning the wheel still counts as activity.
    empty.w().write(MouseWheel{MouseWheel::Unit::Lines, 0.0f, 2.0f});
    empty.at(4.0);
    EXPECT_EQ(empty.w().resource<Console>().offset, 0u);
    EXPECT_NEAR(empty.w().resource<Console>().active_at, 4.0f, 1e-4);
}

}  // namespace
