// An evening of races in the program as start-up assembles it, on the synthetic disc, in a real
// window on a virtual display: seven retail bots and the autopilot, a lobby hosted alone, then race
// after race started, stopped and started again, the track changing before every start so that
// the level is built anew too. After each start, once the race runs, the asset stores' and the
// renderer's live figures are taken: they are the same after every start on the same track, the
// images and meshes the renderer took on for a start are gone by the next, and the resident size
// after the last start is within 5 % of that after the second. BRUMAK_RACE_STARTS sets the number
// of starts (4 by default; the soak runs 50).
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/startup/assembly.hpp"
#include "client/common/command.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/drive/drive.hpp"
#include "client/scene/loading.hpp"
#include "client/data/maps.hpp"
#include "client/common/scene.hpp"
#include "engine/gpu/renderer.hpp"
#include "engine/render/plugin.hpp"
#include "engine/render/ui_material.hpp"
#include "test_disc/test_disc.hpp"
// Last: its network headers' system headers define names the simulation uses.
#include "client/common/lobby.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"

namespace {

constexpr const char* child_flag = "BRUMAK_E2E_STARTS_CHILD";
constexpr const char* data_var = "BRUMAK_E2E_STARTS_DATA";
// Race ticks after the go before a start's figures are taken: the race, its karts and their
// effects are all out by then, and frames in flight have long completed.
constexpr std::uint32_t SETTLE_TICKS = 90;

std::size_t starts_wanted() {
    const char* v = std::getenv("BRUMAK_RACE_STARTS");
    const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return n >= 2 ? static_cast<std::size_t>(n) : 4;
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct Figures {
    std::uint64_t rss = 0;
    // The allocator's bytes in live blocks, and all it holds: what it keeps of freed memory, which
    // it does not give back, shows in the resident size but not in the bytes in use.
    std::uint64_t heap_used = 0, heap_held = 0;
    std::size_t meshes = 0, images = 0, materials = 0, ui_materials = 0, entities = 0;
    engine::gpu::Renderer::LiveCounts gpu;
    // What the renderer holds for assets no longer in their stores: a replaced level's pictures
    // and meshes, a gone loading screen's material.
    std::size_t orphans = 0;
    // The ids of the images and meshes the renderer holds, sorted.
    std::vector<std::uint64_t> image_ids, mesh_ids;
    std::uint32_t track = 0;
    bool operator==(const Figures& o) const {
        return meshes == o.meshes && images == o.images && materials == o.materials && ui_materials == o.ui_materials &&
               entities == o.entities && gpu == o.gpu;
    }
};

std::string describe(const Figures& f) {
    return fmt::format("track {:#x} rss {:.1f} MB (heap in use {:.1f} MB, held {:.1f} MB), stores: meshes {} images {} "
                       "materials {} ui materials {}, entities {}, renderer: images {} meshes {} ui materials {} pipelines {} "
                       "buffers {} textures {}, orphans {}",
                       f.track, static_cast<double>(f.rss) / 1e6, static_cast<double>(f.heap_used) / 1e6,
                       static_cast<double>(f.heap_held) / 1e6, f.meshes, f.images, f.materials, f.ui_materials, f.entities,
                       f.gpu.images, f.gpu.meshes, f.gpu.ui_materials, f.gpu.pipelines, f.gpu.buffers, f.gpu.textures, f.orphans);
}

enum class Step { Setup, Lobby, Start, Racing, Stopping, Done };

struct Script {
    Step step = Step::Setup;
    std::size_t wanted = 4;
    std::vector<std::uint32_t> tracks;  // the two the evening switches between
    std::vector<Figures> figures;       // one per start
    std::uint64_t frames = 0, step_frames = 0;
    std::optional<std::uint32_t> go_tick;
    std::uint64_t quit_at = 0;
    std::string failure;
};

Figures take_figures(engine::World& world, engine::Ctx& ctx) {
    Figures f;
    f.rss = resident_bytes();
    const struct mallinfo2 heap = ::mallinfo2();
    f.heap_used = heap.uordblks + heap.hblkhd;
    f.heap_held = heap.arena + heap.hblkhd;
    f.meshes = ctx.res<engine::Assets<engine::Mesh>>().size();
    f.images = ctx.res<engine::Assets<engine::Image>>().size();
    f.materials = ctx.res<engine::Assets<engine::Material>>().size();
    f.ui_materials = ctx.res<engine::Assets<engine::UiMaterial>>().size();
    f.entities = world.entity_count();
    f.track = static_cast<std::uint32_t>(ctx.res<client::scene::CurrentTrack>().id);
    if (auto* r = dynamic_cast<engine::gpu::Renderer*>(ctx.res<engine::RenderBackend>().backend.get())) {
        f.gpu = r->live_counts();
        auto ids = r->live_ids();
        std::ranges::sort(ids.images);
        std::ranges::sort(ids.meshes);
        f.image_ids = ids.images;
        f.mesh_ids = ids.meshes;
        const auto missing = [](const auto& store, const std::vector<std::uint64_t>& held) {
            return static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&](std::uint64_t id) { return !store.contains(id); }));
        };
        f.orphans = missing(ctx.res<engine::Assets<engine::Image>>(), ids.images) +
                    missing(ctx.res<engine::Assets<engine::Mesh>>(), ids.meshes) +
                    missing(ctx.res<engine::Assets<engine::UiMaterial>>(), ids.ui_materials);
    }
    return f;
}

void script(engine::World& world, engine::Ctx& ctx) {
    namespace c = client::command;
    Script& s = ctx.res_mut<Script>();
    ++s.frames;
    ++s.step_frames;
    if (support::e2e::ending(s.frames, s.quit_at)) return;
    const auto fail = [&](std::string why) {
        s.failure = std::move(why);
        s.quit_at = s.frames + 2;
    };
    // A start that does not come round within this many frames has stuck.
    if (s.step_frames > 6000) return fail(fmt::format("stuck at step {} after {} starts", static_cast<int>(s.step), s.figures.size()));
    const auto next = [&](Step step) {
        s.step = step;
        s.step_frames = 0;
    };
    if (ctx.try_res<client::loading::Loading>() != nullptr) return;
    const auto* lobby = ctx.try_res<client::lobby::Lobby>();
    switch (s.step) {
        case Step::Setup:
            if (s.step_frames < 10) return;
            ctx.write(c::Action{c::Bots{7, std::nullopt, c::BotKind::Retail}});
            ctx.write(c::Action{c::Autopilot{c::SWITCH_ON}});
            ctx.write(c::Action{c::CreateLobby{}});
            return next(Step::Lobby);
        case Step::Lobby:
            if (lobby == nullptr || !lobby->host() || lobby->roster.empty()) return;
            return next(Step::Start);
        case Step::Start: {
            // Each start is on the other track, which is built first.
            const auto want = s.tracks[s.figures.size() % s.tracks.size()];
            if (static_cast<std::uint32_t>(ctx.res<client::scene::CurrentTrack>().id) != want) {
                if (s.step_frames == 1) ctx.write(c::Action{c::Track{static_cast<client::scene::TrackId>(want)}});
                if (s.step_frames > 300) s.step_frames = 0;  // asked again
                return;
            }
            if (s.step_frames < 5 || lobby == nullptr || !lobby->countdown.idle() || lobby->pending) return;
            ctx.write(c::Action{c::StartRace{}});
            s.go_tick.reset();
            return next(Step::Racing);
        }
        case Step::Racing: {
            if (lobby == nullptr || !lobby->race || !lobby->race->loaded || !lobby->race->running) return;
            const auto* session = ctx.try_res<client::drive::RaceSession>();
            if (session == nullptr || !session->rollback) return;
            const std::uint32_t tick = session->rollback->frame();
            if (!s.go_tick) s.go_tick = tick;
            if (tick < *s.go_tick + SETTLE_TICKS) return;
            s.figures.push_back(take_figures(world, ctx));
            fmt::print(stderr, "start {}: {}\n", s.figures.size(), describe(s.figures.back()));
            if (s.figures.size() >= s.wanted) {
                s.quit_at = s.frames + 5;
                return next(Step::Done);
            }
            ctx.write(c::Action{c::StopRace{}});
            return next(Step::Stopping);
        }
        case Step::Stopping:
            if (lobby == nullptr || lobby->race || lobby->pending) return;
            return next(Step::Start);
        case Step::Done: return;
    }
}

TEST(E2eRaceStarts, Child) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    client::set_data_dir_override(std::filesystem::path(std::getenv(data_var)));
    client::config::Config config = client::config::Config::load();
    client::assembly::Loads loads = client::assembly::start_up(config);
    config.vsync = false;

    Script script_state;
    script_state.wanted = starts_wanted();
    for (const auto id : client::maps::all_track_ids()) {
        if (script_state.tracks.size() < 2) script_state.tracks.push_back(static_cast<std::uint32_t>(id));
    }
    ASSERT_FALSE(script_state.tracks.empty());

    engine::App app;
    client::assembly::assemble(app, std::move(config), std::move(loads));
    app.insert_resource(std::move(script_state));
    app.add_systems(engine::Schedule::Last, &script);
    EXPECT_EQ(app.run(), 0);

    const Script& s = app.world().resource<Script>();
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    ASSERT_EQ(s.figures.size(), s.wanted);
    // The same track, the same figures: starts 1, 3, ... are on one track and 2, 4, ... on the
    // other; the first start also builds what only the first race needs.
    for (std::size_t i = 3; i < s.figures.size(); ++i) {
        const Figures& was = s.figures[i - 2];
        const Figures& now = s.figures[i];
        EXPECT_EQ(now, was) << "start " << i + 1 << ": " << describe(now) << "\nstart " << i - 1 << ": " << describe(was);
    }
    for (std::size_t i = 0; i < s.figures.size(); ++i) EXPECT_EQ(s.figures[i].orphans, 0u) << "start " << i + 1;
    // Every start is on the other track, so its level is built anew: what the renderer took on for
    // a start (held then and not at the start before: the level's pictures and meshes, the race's
    // karts) is gone by the next start, which replaces the level again.
    const auto ids_text = [](const std::vector<std::uint64_t>& ids) { return fmt::format("{}", fmt::join(ids, " ")); };
    for (std::size_t i = 1; i + 1 < s.figures.size(); ++i) {
        const Figures& before = s.figures[i - 1];
        const Figures& at = s.figures[i];
        const Figures& after = s.figures[i + 1];
        std::vector<std::uint64_t> new_images, new_meshes, kept_images, kept_meshes;
        std::ranges::set_difference(at.image_ids, before.image_ids, std::back_inserter(new_images));
        std::ranges::set_difference(at.mesh_ids, before.mesh_ids, std::back_inserter(new_meshes));
        EXPECT_FALSE(new_images.empty() || new_meshes.empty()) << "start " << i + 1 << " made no new images or no new meshes";
        std::ranges::set_intersection(new_images, after.image_ids, std::back_inserter(kept_images));
        std::ranges::set_intersection(new_meshes, after.mesh_ids, std::back_inserter(kept_meshes));
        EXPECT_TRUE(kept_images.empty() && kept_meshes.empty())
            << fmt::format("start {} on track {:#x} still holds {} of the {} images and {} of the {} meshes made for start {} on "
                           "track {:#x}: images [{}], meshes [{}]",
                           i + 2, after.track, kept_images.size(), new_images.size(), kept_meshes.size(), new_meshes.size(), i + 1,
                           at.track, ids_text(kept_images), ids_text(kept_meshes));
    }
    const double second = static_cast<double>(s.figures[1].rss);
    const double last = static_cast<double>(s.figures.back().rss);
    EXPECT_LE(last, second * 1.05) << "resident size after start 2: " << second / 1e6 << " MB, after start " << s.figures.size()
                                   << ": " << last / 1e6 << " MB";
    // The heap in use after the last start, against an early start on the same track: unlike the
    // resident size, it leaves out what the allocator keeps of freed memory as it fragments.
    const Figures& base = s.figures[s.figures.size() % 2 == 0 ? 1 : std::min<std::size_t>(2, s.figures.size() - 1)];
    const double heap_base = static_cast<double>(base.heap_used);
    const double heap_last = static_cast<double>(s.figures.back().heap_used);
    EXPECT_LE(heap_last, heap_base * 1.02) << "early: " << describe(base) << "\nlast: " << describe(s.figures.back());
}

TEST(E2eRaceStarts, FiguresStayFlatOverAnEveningOfRaces) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("brumak-e2e-starts-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(support::e2e::run_program_child("E2eRaceStarts.Child", child_flag, data_var, dir, test_disc::shared_default().bin), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
