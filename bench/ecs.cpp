// The engine core's hot paths: query iteration over 10,000 entities and message throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "engine/engine.hpp"

namespace {

struct Position {
    float x = 0, y = 0, z = 0;
};
struct Velocity {
    float x = 1, y = 0.5f, z = 0.25f;
};
struct Hidden {};
struct Hit {
    std::uint32_t who = 0;
    std::uint32_t damage = 0;
};

void fill(engine::World& w, int n) {
    for (int i = 0; i < n; ++i) {
        engine::Entity e = w.spawn(Position{}, Velocity{});
        if (i % 10 == 0) w.insert(e, Hidden{});
    }
}

void QueryOneComponent(benchmark::State& state) {
    engine::World w;
    fill(w, 10'000);
    for (auto _ : state) {
        for (auto [p] : engine::Query<Position>(w)) p.x += 1.0f;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(QueryOneComponent);

void QueryTwoComponentsWithFilter(benchmark::State& state) {
    engine::World w;
    fill(w, 10'000);
    for (auto _ : state) {
        for (auto [p, v] : engine::Query<Position, const Velocity, engine::Without<Hidden>>(w)) {
            p.x += v.x;
            p.y += v.y;
            p.z += v.z;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(QueryTwoComponentsWithFilter);

void QueryInASystem(benchmark::State& state) {
    engine::App app;
    fill(app.world(), 10'000);
    app.add_systems(engine::Schedule::Update, [](engine::Ctx& ctx) {
        for (auto [p, v] : ctx.query<Position, const Velocity>()) p.x += v.x;
    });
    for (auto _ : state) app.update();
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(QueryInASystem);

void MessagesWriteAndRead(benchmark::State& state) {
    engine::World w;
    std::uint64_t cursor = 0;
    const auto batch = static_cast<std::uint32_t>(state.range(0));
    std::uint64_t sum = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < batch; ++i) w.write(Hit{i, 3});
        for (const Hit& h : w.read<Hit>(cursor)) sum += h.damage;
        w.update_messages();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(MessagesWriteAndRead)->Arg(16)->Arg(1024);

void SpawnAndDespawnThroughCommands(benchmark::State& state) {
    engine::World w;
    engine::CommandQueue queue;
    std::vector<engine::Entity> spawned;
    for (auto _ : state) {
        engine::Commands cmd(w, queue);
        for (int i = 0; i < 1000; ++i) spawned.push_back(cmd.spawn(Position{}, Velocity{}));
        queue.apply(w);
        for (auto e : spawned) cmd.despawn(e);
        queue.apply(w);
        spawned.clear();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(SpawnAndDespawnThroughCommands);

}  // namespace

namespace {

// A frame of 24 small systems: the executors' own cost per system. With declared access the
// multi-threaded executor spreads them over the workers.
template <int N>
struct Counter {
    std::uint64_t n = 0;
};

template <int N>
void add_counter(engine::App& app) {
    app.insert_resource(Counter<N>{});
    app.add_systems(engine::Schedule::Update,
                    engine::system([](engine::Ctx& ctx) { ctx.res_mut<Counter<N>>().n += 1; }).template writes<Counter<N>>());
}

void FrameOfSmallSystems(benchmark::State& state) {
    engine::App app;
    app.set_executor(state.range(0) ? engine::ExecutorKind::MultiThreaded : engine::ExecutorKind::SingleThreaded);
    [&]<int... I>(std::integer_sequence<int, I...>) { (add_counter<I>(app), ...); }(std::make_integer_sequence<int, 24>{});
    for (auto _ : state) app.update();
    state.SetItemsProcessed(state.iterations() * 24);
}
BENCHMARK(FrameOfSmallSystems)->ArgName("multi")->Arg(0)->Arg(1);

// A frame of 8 systems with disjoint access that each take some 50 us, well over the cost of a
// hand-off: the multi-threaded executor should take a fraction of the single-threaded one's time,
// and on a loaded machine, where a worker may be slow to wake, no more than it.
// Measured (Release, shared 16-core machine, load average 26 to 39, medians of 5): single 672 to
// 698 us, multi 447 to 537 us (the workers wait for cores under that load; the calling thread runs
// what they have not started). The frame of small systems above, same runs: single 312 to 440 ns,
// multi 311 to 447 ns; before the multi-threaded executor ran the single-threaded loop itself it
// took a fifth longer (534 to 554 ns against 427 to 442 ns).
template <int N>
struct Work {
    std::uint64_t state = N + 1;
};

template <int N>
void add_work(engine::App& app) {
    app.insert_resource(Work<N>{});
    app.add_systems(engine::Schedule::Update, engine::system([](engine::Ctx& ctx) {
                                                  std::uint64_t x = ctx.res<Work<N>>().state;
                                                  for (int i = 0; i < 50'000; ++i) {
                                                      x ^= x << 13;
                                                      x ^= x >> 7;
                                                      x ^= x << 17;
                                                  }
                                                  ctx.res_mut<Work<N>>().state = x;
                                              }).template writes<Work<N>>());
}

void FrameOfSlowSystems(benchmark::State& state) {
    engine::App app;
    app.set_executor(state.range(0) ? engine::ExecutorKind::MultiThreaded : engine::ExecutorKind::SingleThreaded);
    [&]<int... I>(std::integer_sequence<int, I...>) { (add_work<I>(app), ...); }(std::make_integer_sequence<int, 8>{});
    for (auto _ : state) app.update();
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(FrameOfSlowSystems)->ArgName("multi")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
