// The loading and the loading screen: the paused clock while a scene is built, and the waving flag
// with its sweeping letters over it.
#include <cmath>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/common/command.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/common/font.hpp"
#include "client/scene/loading.hpp"
#include "client/common/lobby.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"
#include "util/log.hpp"

namespace client::loading {

namespace {

namespace ui = engine::ui;

// Three below the largest 32-bit integer, which leaves only three layers that can sort above the
// loading screen.
constexpr std::int32_t SCREEN_Z = 2147483644;
constexpr float LETTER_Y = 108.0f;
// The length of LOADING_TEXT. It bounds both the index into that text when letters are spawned and
// the position array in animate_letters.
constexpr std::size_t MAX_LETTERS = 10;

// Position of a letter after t units of 32 ms: it enters from 572 at 60 a unit, reaches 256 after
// about 5.3 units, rests there until 75, then runs off to the left and stands at -44 by 80.
float slide(float t) { return t < 75.0f ? std::max(572.0f - 60.0f * t, 256.0f) : 256.0f - 60.0f * (t - 75.0f); }

struct Size {
    float w, h, sx, sy;
};

// Logical window size with the console pixel scale. A missing TextScale falls back to its
// defaults, but a missing window gives nothing, and the caller must choose a size.
std::optional<Size> window_size(const engine::World& world) {
    const auto* window = world.try_resource<engine::Window>();
    if (window == nullptr) return std::nullopt;
    const float f = window->effective_scale_factor();
    const auto* scale = world.try_resource<font::TextScale>();
    const font::TextScale s = scale ? *scale : font::TextScale{};
    return Size{static_cast<float>(window->physical_width) / f, static_cast<float>(window->physical_height) / f, s.x, s.y};
}

}  // namespace

std::optional<float> letter_x(const LoadingScreen& s, std::size_t i) {
    if (i >= s.letter_x.size()) return std::nullopt;
    // Each letter trails the one before by 4 units (128 ms). At clock 10, letter 1 has t = 6 and
    // already rests, while letter 2 has t = 2 and is still 196 pixels to its right on top of the
    // normal spacing.
    const float t = s.letter_clock - 4.0f * static_cast<float>(i);
    if (!(t >= 0.0f && t < 80.0f)) return std::nullopt;
    return s.letter_x[i] + s.exit_offset - std::floor(s.text_width / 2.0f) + slide(t);
}

void step_letters(LoadingScreen& s, float d, float t, const LeaveGate& gate) {
    // With 1 the timer starts only when the flag is within 500 units of its place, and running out
    // is not enough: the loading must be over and a lobby race must have its go. Any other value
    // leaves on the timer alone.
    if (s.wait_for_scene == 1) {
        if (s.offset <= 500.0f) s.remaining -= d;
        if (s.remaining <= 0.0f && !gate.loading && (!gate.lobby_race || gate.go)) s.leaving = true;
    } else {
        s.remaining -= d;
        if (s.remaining <= 0.0f) s.leaving = true;
    }
    // A negative clock means the letters are not running. They start once the incoming flag is
    // within 500 units; if the screen is already leaving they stay off, which also keeps
    // advance_clock's -1 in force.
    if (s.letter_clock < 0.0f) {
        if (s.leaving || !(s.offset > 0.0f && s.offset <= 500.0f)) return;
        s.letter_clock = 0.0f;
        s.exit_offset = 0.0f;
        return;
    }
    if (s.leaving) {
        // Pushes the letters left by 40 pixels per 32 ms on top of their own slide, so they clear
        // the window together with the flag.
        if (s.exit_offset > -1000.0f) s.exit_offset -= 1.25f * t;
    } else {
        s.exit_offset = 0.0f;
    }
}

namespace {

// Step 4: the clock moves on after the letters were placed with its old value.
void advance_clock(LoadingScreen& s, float t) {
    if (s.letter_clock < 0.0f) return;
    // The cycle ends 80 units after the slot following the last letter, so 10 letters run to 120,
    // about 3.8 seconds. It then starts over, or stops for good on a leaving screen.
    if (s.letter_clock - 4.0f * static_cast<float>(s.letter_x.size()) < 80.0f)
        s.letter_clock += t / 32.0f;
    else
        s.letter_clock = s.leaving ? -1.0f : 0.0f;
}

}  // namespace

void begin_loading(engine::World& world) {
    // A second call during a loading changes nothing, so the frame count that finish_when_whole
    // relies on is not reset.
    if (world.contains_resource<Loading>()) return;
    world.insert_resource(Loading{});
    if (world.contains_resource<engine::VirtualTime>()) {
        // The frame's game time was counted before scene control ran: none of it reaches the fixed
        // steps of this frame either.
        auto& clock = world.resource_mut<engine::VirtualTime>();
        clock.paused = true;
        clock.delta = engine::Duration{0};
    }
}

void show_loading_screen(engine::World& world, std::uint32_t wait_for_scene, float seconds, float slide_in) {
    // Gathered first because despawning changes the storage that the query walks. The alive check
    // covers a screen that went as a descendant of an earlier one.
    std::vector<engine::Entity> old;
    for (auto [e] : engine::Query<engine::Entity, engine::With<LoadingScreen>>(world)) old.push_back(e);
    for (engine::Entity e : old)
        if (world.alive(e)) world.despawn_with_descendants(e);

    LoadingScreen screen = LoadingScreen::spawned(slide_in);
    screen.wait_for_scene = wait_for_scene;
    screen.remaining = seconds;
    // Without the font atlases letter_x stays empty: no letter entities are spawned below and only
    // the flag is shown.
    if (const auto* atlases = world.try_resource<font::FontAtlases>()) {
        const auto layout = render::font::layout_text(atlases->big, LOADING_TEXT);
        for (const auto& g : layout.glyphs) screen.letter_x.push_back(static_cast<float>(g.pos));
        screen.text_width = static_cast<float>(layout.width);
    }
    const Size size = window_size(world).value_or(Size{1024.0f, 720.0f, 2.0f, 3.0f});
    // A step of 0 builds the first picture without moving the wave on. A new screen is not
    // leaving, so a uniform does come back.
    const auto uniform = flag_uniform(screen, 0.0f, size.w, size.h, size.sx, size.sy);
    const engine::Handle<engine::UiMaterial> material = world.init_resource<engine::Assets<engine::UiMaterial>>().add(
        FlagMaterial{uniform.value_or(FlagUniform{})}.material());
    screen.material = material;

    ui::Node node;
    node.position_type = ui::PositionType::Absolute;
    node.width = ui::percent(100);
    node.height = ui::percent(100);
    // Counted here because the screen is moved into the spawn call and its letter_x must not be
    // read afterwards.
    const std::size_t letters = std::min(MAX_LETTERS, screen.letter_x.size());
    // The node takes its own copy of the handle: the arguments of one call are evaluated in no
    // set order, and a copy read from the screen there may read it after it was moved away.
    const engine::Entity s = world.spawn(ui::MaterialNode{material}, node, ui::GlobalZIndex{SCREEN_Z}, std::move(screen));
    for (std::size_t i = 0; i < letters; ++i) {
        ui::Node letter;
        letter.position_type = ui::PositionType::Absolute;
        // Letters are children of the screen, so removing it takes them along. They start hidden
        // until animate_letters has a position for them.
        world.spawn(engine::ChildOf{s}, Letter{i}, letter, engine::Visibility::Hidden,
                    font::ZkrText{std::string(1, LOADING_TEXT[i]), std::nullopt, {255, 200, 48}, {224, 48, 16}, 0, 0});
    }
}

void finish_when_whole(engine::Ctx& ctx) {
    auto& loading = ctx.res_mut<Loading>();
    ++loading.frames;
    bool whole = true;
    const char* missing = "";
    // Without a Drive there is no kart or chase camera to wait for, and the scene counts as whole.
    if (ctx.try_res<drive::Drive>() != nullptr) {
        const bool kart = ctx.query<engine::Entity, engine::With<scene::KartScene>>().count() > 0;
        const bool camera = ctx.query<engine::Entity, engine::With<drive::follow::ChaseCamera>>().count() > 0;
        whole = kart && camera;
        missing = !kart ? "our kart" : "the chase camera";
    }
    // Holds the clock for at least three runs, even if everything is there at once.
    if (loading.frames < 3) return;
    if (!whole) {
        // After 180 runs the wait is given up with a warning, since otherwise the game clock would
        // stay paused for as long as a part is absent.
        if (loading.frames < 180) return;
        util::log::get("client::loading").warn("the scene is not whole after {} frames: no {}", loading.frames, missing);
    }
    ctx.res_mut<engine::VirtualTime>().paused = false;
    ctx.commands().remove_resource<Loading>();
#if defined(__GLIBC__)
    // The scene this load replaced has been freed by now, but its blocks lay among live ones, and
    // the allocator keeps such pages: hand them back, so an evening of races on tracks of different
    // sizes does not stay at the largest one's footprint. It costs a few milliseconds, once a load.
    ::malloc_trim(0);
#endif
}

void animate_letters(engine::Ctx& ctx) {
    const auto* window = ctx.try_res<engine::Window>();
    if (window == nullptr) return;
    const float f = window->effective_scale_factor();
    const float w = static_cast<float>(window->physical_width) / f;
    const float h = static_cast<float>(window->physical_height) / f;
    const font::TextScale scale = ctx.try_res<font::TextScale>() ? ctx.res<font::TextScale>() : font::TextScale{};
    const float d = ctx.res<engine::RealTime>().delta_secs();
    const auto* game_clock = ctx.try_res<engine::VirtualTime>();
    const float game_step_cap = engine::seconds_f32(game_clock ? game_clock->max_delta : engine::VirtualTime{}.max_delta);
    LeaveGate gate;
    gate.loading = ctx.try_res<Loading>() != nullptr;
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    gate.lobby_race = lobby != nullptr && lobby->race.has_value();
    gate.go = gate.lobby_race && lobby->race->running;  // the host's go: every racer has loaded

    auto letters = ctx.query<const Letter, const engine::ChildOf, engine::Mut<ui::Node>, engine::Mut<engine::Visibility>>();
    for (auto [e, mut_screen] : ctx.query<engine::Entity, engine::Mut<LoadingScreen>>()) {
        LoadingScreen& s = mut_screen.write();
        // Chosen from the state before step_letters, so the frame that decides to leave still uses
        // the capped animation step and the game clock's step applies from the next one.
        const float t = s.leaving ? leaving_step_ms(d, game_step_cap) : animation_step_ms(d);
        step_letters(s, d, t, gate);
        std::array<std::optional<float>, MAX_LETTERS> xs{};
        // Positions are taken before advance_clock, so a clock just set to 0 shows its first
        // letter at the very start of the slide.
        for (std::size_t i = 0; i < std::min(MAX_LETTERS, s.letter_x.size()); ++i) xs[i] = letter_x(s, i);
        advance_clock(s, t);
        const auto uniform = flag_uniform(s, t, w, h, scale.x, scale.y);
        // No uniform means the leaving flag has slid out: the screen and its letters go, and
        // nothing more may be done with this entity.
        if (!uniform) {
            ctx.commands().despawn_with_descendants(e);
            continue;
        }
        // Overwrites the bytes of the existing material, so the node's handle stays valid and no
        // new asset is made each frame.
        if (auto* m = ctx.res_mut<engine::Assets<engine::UiMaterial>>().get_mut(s.material)) {
            m->uniform.resize(sizeof(FlagUniform));
            std::memcpy(m->uniform.data(), &*uniform, sizeof(FlagUniform));
        }
        for (auto [letter, parent, node, vis] : letters) {
            // The query holds the letters of every screen; the positions in xs belong to this one
            // only.
            if (parent.parent != e) continue;
            const std::optional<float> x = letter.index < MAX_LETTERS ? xs[letter.index] : std::nullopt;
            const engine::Visibility want = x ? engine::Visibility::Inherited : engine::Visibility::Hidden;
            if (vis.read() != want) *vis = want;
            if (!x) continue;
            // Console pixels are centred on (256, 120). In a 1024 x 720 window with scale 2 x 3, a
            // resting x of 256 gives left 512, and the letters' top is -12 * 3 + 360 = 324.
            node->left = ui::px((*x - 256.0f) * scale.x + w / 2.0f);
            node->top = ui::px((LETTER_Y - 120.0f) * scale.y + h / 2.0f);
        }
    }
}

void loading_screen_command(engine::Ctx& ctx) {
    for (const command::Action& action : ctx.read<command::Action>()) {
        const auto* a = std::get_if<command::LoadingScreen>(&action);
        if (a == nullptr) continue;
        // Whole seconds and the nanosecond rest are converted apart: 2.5 s becomes 2 + 500000000 /
        // 1e9.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(a->duration);
        const float seconds =
            static_cast<float>(whole.count()) + static_cast<float>((a->duration - whole).count()) / 1e9f;
        // Queued because it needs the whole world; seconds is captured by value since the action
        // is gone by then. A slide of 0 puts the flag in place at once, and it leaves on time
        // alone.
        ctx.commands().add([seconds](engine::World& w) { show_loading_screen(w, 0, seconds, 0.0f); });
    }
}

void LoadingPlugin::build(engine::App& app) {
    app.init_resource<engine::Assets<engine::UiMaterial>>();
    app.add_message<command::Action>();
    // Chained, so a loading that ends and a screen that is asked for are both dealt with ahead of
    // the animation. The condition is needed because finish_when_whole takes Loading without
    // checking that it exists.
    app.add_systems(engine::Schedule::Update,
                    engine::systems(engine::SystemConfigs(&finish_when_whole).run_if([](engine::World& w) {
                        return w.contains_resource<Loading>();
                    }),
                                    &loading_screen_command, &animate_letters)
                        .chain());
}

}  // namespace client::loading
