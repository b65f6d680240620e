#include "howl/reverb.hpp"

#include <algorithm>

#include "howl/processor.hpp"
#include "howl/tables.hpp"

namespace howl::reverb {
namespace {

using processor::clamp16;

// The half-band filter is symmetric and every other tap is 0: fold the two halves onto the ten
// non-zero taps and the centre. Each product is at most 32,768 × 16,384 and the taps' magnitudes
// add up to 47,526, so the sum stays inside 32 bits.
constexpr std::size_t kRing = ReverbUnit::kRing;
static_assert(kRing == 39);

std::int64_t fir(const std::array<std::int16_t, 2 * kRing>& ring, std::uint32_t index) {
    const std::int16_t* x = ring.data() + index;
    const auto& h = tables::kHalfBand;
    std::int32_t sum = h[19] * x[19];
    for (std::size_t j = 0; j < 19; j += 2) sum += h[j] * (std::int32_t{x[j]} + x[38 - j]);
    return sum / 32768;
}

void put_ring(std::array<std::int16_t, 2 * kRing>& ring, std::uint32_t index, std::int16_t v) {
    ring[index] = v;
    ring[index + kRing] = v;
}

constexpr bool folds() {
    for (std::size_t j = 0; j < 19; ++j) {
        if (tables::kHalfBand[j] != tables::kHalfBand[38 - j]) return false;
        if (j % 2 == 1 && tables::kHalfBand[j] != 0) return false;
    }
    return true;
}
static_assert(folds(), "the half-band filter folds");

struct Core {
    ReverbUnit& r;
    const tables::ReverbPreset& p;
    std::uint32_t addr(std::int64_t reg, std::int64_t extra = 0) const {
        const std::int64_t s = r.size;
        const std::int64_t a = (std::int64_t{r.current} + reg * 4 + extra) % s;
        return static_cast<std::uint32_t>(a < 0 ? a + s : a);
    }
    std::int64_t at(std::uint32_t a) const { return r.work[a]; }
    void put(std::uint32_t a, std::int64_t v) const {
        if (r.write_enabled) r.work[a] = static_cast<std::int16_t>(clamp16(v));
    }
    std::int64_t reflect(std::int64_t in, std::uint32_t read, std::uint32_t write) const {
        const std::int64_t a = at(read);
        const std::int64_t prev = at(write);
        return prev + ((in + (a * p.wall) / 32768 - prev) * p.iir) / 32768;
    }
    std::int64_t all_pass(std::int64_t x, std::uint32_t address, std::int64_t offset, std::int64_t volume) const {
        const std::int64_t s = r.size;
        std::int64_t da = (std::int64_t{address} - offset * 4) % s;
        if (da < 0) da += s;
        const std::int64_t d = at(static_cast<std::uint32_t>(da));
        const std::int64_t y = x - (d * volume) / 32768;
        put(address, y);
        return d + (volume * y) / 32768;
    }
};

void step(ReverbUnit& r, const tables::ReverbPreset& p) {
    std::array<std::int64_t, 2> in{};
    for (int side = 0; side < 2; ++side) {
        in[side] = (std::int64_t{clamp16(fir(r.in_ring[side], r.in_index))} * p.in_volume[side]) / 32768;
    }
    const Core c{r, p};
    const std::uint32_t same_l = c.addr(p.same_write[0]), same_r = c.addr(p.same_write[1]);
    const std::uint32_t diff_l = c.addr(p.diff_write[0]), diff_r = c.addr(p.diff_write[1]);
    const std::int64_t new_same_l = c.reflect(in[0], c.addr(p.same_read[0]), c.addr(p.same_write[0], -1));
    const std::int64_t new_same_r = c.reflect(in[1], c.addr(p.same_read[1]), c.addr(p.same_write[1], -1));
    const std::int64_t new_diff_l = c.reflect(in[0], c.addr(p.diff_read[1]), c.addr(p.diff_write[0], -1));
    const std::int64_t new_diff_r = c.reflect(in[1], c.addr(p.diff_read[0]), c.addr(p.diff_write[1], -1));
    c.put(same_l, new_same_l);
    c.put(same_r, new_same_r);
    c.put(diff_l, new_diff_l);
    c.put(diff_r, new_diff_r);
    for (int side = 0; side < 2; ++side) {
        std::int64_t out = (std::int64_t{p.comb1} * c.at(c.addr(p.comb1_addr[side]))) / 32768 +
                           (std::int64_t{p.comb2} * c.at(c.addr(p.comb2_addr[side]))) / 32768 +
                           (std::int64_t{p.comb3} * c.at(c.addr(p.comb3_addr[side]))) / 32768 +
                           (std::int64_t{p.comb4} * c.at(c.addr(p.comb4_addr[side]))) / 32768;
        out = c.all_pass(out, c.addr(p.apf1_addr[side]), p.apf1_offset, p.apf1_volume);
        out = c.all_pass(out, c.addr(p.apf2_addr[side]), p.apf2_offset, p.apf2_volume);
        put_ring(r.out_ring[side], r.out_index, static_cast<std::int16_t>(clamp16(out)));
    }
    r.current = (r.current + 1) % r.size;
}

}  // namespace

void apply_number(Engine& e, std::uint16_t number) {
    number = std::min<std::uint16_t>(number, 5);
    if (number == e.reverb_number) return;
    e.reverb_number = number;
    ReverbUnit& r = e.reverb;
    r.out_volume = {0, 0};
    r.write_enabled = 0;
    if (number >= 5) return;
    const std::uint8_t row = tables::kReverbRow[number];
    r.out_volume = {tables::kReverbOut[number], tables::kReverbOut[number]};
    r.write_enabled = 1;
    if (row == r.row) return;
    r.row = row;
    r.size = tables::preset(row)->size_bytes / 2;
    std::fill(r.work.begin(), r.work.end(), 0);
    r.in_ring = {};
    r.out_ring = {};
    r.in_index = r.out_index = r.current = 0;
    r.half_phase = 0;
}

Frame process(ReverbUnit& r, std::int32_t wet_left, std::int32_t wet_right) {
    put_ring(r.in_ring[0], r.in_index, static_cast<std::int16_t>(clamp16(wet_left)));
    put_ring(r.in_ring[1], r.in_index, static_cast<std::int16_t>(clamp16(wet_right)));
    r.in_index = (r.in_index + 1) % ReverbUnit::kRing;
    const std::uint8_t was = r.half_phase;
    r.half_phase ^= 1;
    const tables::ReverbPreset* preset = tables::preset(r.row);
    if (was == 1 && r.size != 0 && preset != nullptr) {
        step(r, *preset);
    } else {
        put_ring(r.out_ring[0], r.out_index, 0);
        put_ring(r.out_ring[1], r.out_index, 0);
    }
    r.out_index = (r.out_index + 1) % ReverbUnit::kRing;
    Frame out{};
    for (int side = 0; side < 2; ++side) {
        std::int64_t o = clamp16(fir(r.out_ring[side], r.out_index));
        o = clamp16(o * 2);
        out[side] = static_cast<std::int16_t>(std::min<std::int64_t>((o * r.out_volume[side]) / 32768, 32767));
    }
    return out;
}

}  // namespace howl::reverb
