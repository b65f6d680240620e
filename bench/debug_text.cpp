// The kart lines of the state hash: 8 drivers with their collision state, folded into FNV-1a.
#include <benchmark/benchmark.h>

#include <vector>

#include "coll/records.hpp"
#include "race/state_hash.hpp"
#include "vehicle/driver.hpp"

namespace {

// Times race::write_kart_line over the same eight prepared records with two different sinks.
// print_and_hash feeds a HashWriter and print_only a CountingSink, with equal arguments, so the
// gap between their times reflects the sinks. Each pass starts with a fresh sink, and the records
// are built once, outside the timed loops.
struct Kart {
    vehicle::Driver driver;
    coll::Collision collision;
};

std::vector<Kart> eight_karts() {
    std::vector<Kart> karts;
    for (std::uint8_t i = 0; i < 8; ++i) {
        // The second argument runs 0, 2, up to 14; the collision record starts value-initialised.
        Kart k{vehicle::Driver::make(i, static_cast<std::uint8_t>(i * 2)), {}};
        // Mid-race values: multi-digit numbers, negatives, present optionals.
        k.driver.pos_curr = {123456 * (i + 1), -98765, 4567890};
        k.driver.velocity = {-1234, 56, 7890};
        k.driver.speed = 12345;
        k.driver.angle = -2048;
        k.driver.last_valid = 1234;
        k.driver.matrix_facing_dir = math::IDENTITY;
        k.driver.matrix_moving_dir = math::IDENTITY;
        for (auto& group : k.driver.skidmarks) {
            for (auto& mark : group) mark.edge = {{{1234, -56, 789}, {-1234, 56, -789}}};
        }
        // Register 0 stays 0 and register 31 gets 3827167 in d and 237283951 in c, so the printed
        // widths vary without overflowing 32 bits.
        for (std::size_t r = 0; r < 32; ++r) {
            k.collision.gte.d[r] = static_cast<std::uint32_t>(r * 123457u);
            k.collision.gte.c[r] = static_cast<std::uint32_t>(r * 7654321u);
        }
        karts.push_back(k);
    }
    return karts;
}

void print_and_hash(benchmark::State& state) {
    const std::vector<Kart> karts = eight_karts();
    std::size_t bytes = 0;
    for (auto _ : state) {
        race::HashWriter w;
        for (const Kart& k : karts) race::write_kart_line(w, k.driver, k.collision, 0x410);
        benchmark::DoNotOptimize(w.finish());
    }
    // An untimed pass into text finds how many bytes one iteration prints; the karts are const, so
    // multiplying by the iteration count gives the total for the throughput figure.
    race::TextWriter t;
    for (const Kart& k : karts) race::write_kart_line(t, k.driver, k.collision, 0x410);
    bytes = t.text().size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(print_and_hash)->Unit(benchmark::kMicrosecond);

// The printing alone, into a sink that only counts, to tell the printer's cost from the hash's.
struct CountingSink {
    // Grows by the view's length in write and by one in put, so it ends as the length of the
    // printed text.
    std::size_t n = 0;
    void write(std::string_view s) { n += s.size(); }
    void put(char) { ++n; }
};

void print_only(benchmark::State& state) {
    const std::vector<Kart> karts = eight_karts();
    for (auto _ : state) {
        CountingSink w;
        for (const Kart& k : karts) race::write_kart_line(w, k.driver, k.collision, 0x410);
        // Using the count keeps the compiler from discarding the printing as dead work.
        benchmark::DoNotOptimize(w.n);
    }
}
BENCHMARK(print_only)->Unit(benchmark::kMicrosecond);

}  // namespace
