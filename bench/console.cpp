// The console and the command line: draining the log capture, rebuilding the rows, a quiet frame's
// fades, the suggestion list, wrapping the licence text, and one captured line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "client/common/accordion.hpp"
#include "client/console/command/complete.hpp"
#include "client/console/command/line.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/console/window.hpp"
#include "client/menus/notices.hpp"
#include "engine/text/plugin.hpp"

namespace {

using namespace client;

// Four threads send 2,500 lines each; the intake drains the 10,000 into the console.
void BM_DrainTenThousandFromFourThreads(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto queue = std::make_shared<console::LineQueue>();
        console::LogCapture capture(queue);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&capture] {
                for (int i = 0; i < 2500; ++i) capture.on_event({engine::log::Level::Warn, "net::session", "peer lost"});
            });
        }
        for (auto& th : threads) th.join();
        console::Console c;
        state.ResumeTiming();
        while (auto line = queue->pop()) console::store(c, std::move(*line), 1.0f);
        benchmark::DoNotOptimize(c.generation);
    }
}
BENCHMARK(BM_DrainTenThousandFromFourThreads)->Unit(benchmark::kMillisecond);

// One line captured: kept, split and sent.
void BM_CaptureOneLine(benchmark::State& state) {
    auto queue = std::make_shared<console::LineQueue>();
    console::LogCapture capture(queue);
    std::size_t n = 0;
    for (auto _ : state) {
        capture.on_event({engine::log::Level::Warn, "client::lobby::events", "the host left the lobby"});
        // Drained now and then, as the frames do.
        if (++n % 1024 == 0) {
            state.PauseTiming();
            while (queue->pop()) {
            }
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_CaptureOneLine)->Unit(benchmark::kNanosecond);

struct ConsoleApp {
    engine::App app;
    explicit ConsoleApp(bool text) {
        app.world().resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(16);
        if (text) app.add_plugin(engine::text::TextPlugin{});
        app.add_plugin(console::ConsolePlugin{});
        app.init_resource<command::CommandLine>();
        app.update();
        for (int i = 0; i < 30; ++i) {
            app.world().write(console::Log::labelled("lap 3/3 best 1:02.45, and a few more words", "player" + std::to_string(i),
                                                     console::LABEL_GREY));
        }
        app.update();
    }
};

// A new line: the 24 rows and the newer row go and come again, and are shaped.
void BM_RebuildRowsWithShaping(benchmark::State& state) {
    ConsoleApp a(true);
    for (auto _ : state) {
        a.app.world().write(console::Log::error("again"));
        a.app.update();
    }
    // What the frames left: rows, each shaped.
    std::size_t rows = 0, shaped = 0;
    const auto count = a.app.world().register_system(engine::SystemConfigs(std::function<void(engine::Ctx&)>([&](engine::Ctx& ctx) {
        for (auto [t, d] : ctx.query<const engine::text::Text, engine::Opt<const engine::text::ShapedTextData>>()) {
            ++rows;
            shaped += d != nullptr;
        }
    })));
    a.app.world().run_system(count);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["shaped"] = static_cast<double>(shaped);
}
BENCHMARK(BM_RebuildRowsWithShaping)->Unit(benchmark::kMicrosecond);

// A frame in which nothing arrives: only the fades run over the rows.
void BM_QuietFadeLines(benchmark::State& state) {
    ConsoleApp a(false);
    const auto id = a.app.world().register_system(engine::SystemConfigs(&console::fade_lines));
    for (auto _ : state) a.app.world().run_system(id);
}
BENCHMARK(BM_QuietFadeLines)->Unit(benchmark::kMicrosecond);

// The suggestion list of a cup being made over 60 tracks, and of the bare "/".
void BM_SuggestionList(benchmark::State& state) {
    command::CommandLine line;
    line.open = true;
    for (int i = 0; i < 60; ++i) {
        line.tracks.push_back({"Track number " + std::to_string(i), "track_number_" + std::to_string(i),
                               static_cast<command::TrackId>(i)});
    }
    line.current[std::size_t(command::ValueKind::Track)] = "Track number 7";
    const std::string typing = "/cup create fun track_number_1,track_number_2,Track n";
    const std::string slash = "/";
    for (auto _ : state) {
        line.text = typing;
        benchmark::DoNotOptimize(command::suggestion_rows(line));
        benchmark::DoNotOptimize(command::ghost(line));
        line.text = slash;
        benchmark::DoNotOptimize(command::suggestion_rows(line));
    }
}
BENCHMARK(BM_SuggestionList)->Unit(benchmark::kMicrosecond);

// The program's own licence entry (its statement and the GPL) wrapped for the accordion.
void BM_WrapLicence(benchmark::State& state) {
    const std::string text = notices::list().front().text;
    for (auto _ : state) benchmark::DoNotOptimize(accordion::wrap_body(text));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WrapLicence)->Unit(benchmark::kMillisecond);

}  // namespace
