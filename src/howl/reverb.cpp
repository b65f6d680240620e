/*
 * Adds reverb to the wet mix with a core that runs on alternate calls of process. Each frame
 * enters the input rings; on the second of two calls, step filters them down to one sample per
 * side, mixes it with echoes kept in the circular work buffer and puts the result in the output
 * rings. The other calls put zeros there, and the same filter then fills the gaps. apply_number
 * picks the preset and clears this history when the preset row changes.
 */
#include "howl/reverb.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// The 39 taps as 16-bit values, with a 40th of 0: the ring holds one value past any 39 read.
alignas(16) constexpr std::array<std::int16_t, 40> kHalfBand16 = [] {
    std::array<std::int16_t, 40> t{};
    for (std::size_t j = 0; j < 39; ++j) t[j] = static_cast<std::int16_t>(tables::kHalfBand[j]);
    return t;
}();
static_assert((kRing - 1) + 40 <= 2 * kRing, "a read from any index stays inside the doubled ring");
#endif

// index is the oldest sample of the window, the slot after the last one written. Both paths
// divide, which truncates toward zero: a sum of -1 gives 0, where a right shift would give -1.
std::int64_t fir(const std::array<std::int16_t, 2 * kRing>& ring, std::uint32_t index) {
    const std::int16_t* x = ring.data() + index;
#if defined(__SSE2__)
    // Pairs of 16 × 16-bit products summed in 32 bits; the whole sum fits as well (see above).
    if (index < kRing) {
        const auto* h = reinterpret_cast<const __m128i*>(kHalfBand16.data());
        __m128i acc = _mm_setzero_si128();
        for (std::size_t k = 0; k < 5; ++k)
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x) + k), _mm_load_si128(h + k)));
        // Swapping the halves and then the neighbours leaves the sum of all four lanes in the
        // lowest one.
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
        return _mm_cvtsi128_si32(acc) / 32768;
    }
#endif
    const auto& h = tables::kHalfBand;
    std::int32_t sum = h[19] * x[19];
    // Taps 0, 2 up to 18 pair with 38, 36 down to 20; the odd ones skipped are 0 and the centre is
    // already in.
    for (std::size_t j = 0; j < 19; j += 2) sum += h[j] * (std::int32_t{x[j]} + x[38 - j]);
    return sum / 32768;
}

// Writing each value twice, 39 apart, keeps a 39-sample window contiguous from any index below 39,
// so fir needs no wrap.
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

// Offsets in the order `step` uses them.
enum Off : std::size_t {
    // Each name is the left entry; the slot after it is the right one.
    kSameWrite = 0, kSameWritePrev = 2, kSameRead = 4, kDiffWrite = 6, kDiffWritePrev = 8, kDiffRead = 10,
    kComb1 = 12, kComb2 = 14, kComb3 = 16, kComb4 = 18, kApf1 = 20, kApf2 = 22, kApf1Back = 24, kApf2Back = 26,
};

void make_offsets(ReverbUnit& r, const tables::ReverbPreset& p) {
    const std::int64_t s = r.size;
    // The remainder takes the sign of v, so a negative offset needs s added: in row 1 a diff_write
    // of 0 gives -1 for the previous sample, which becomes 4959 of 4960.
    auto reduce = [s](std::int64_t v) {
        const std::int64_t a = v % s;
        return static_cast<std::uint32_t>(a < 0 ? a + s : a);
    };
    for (std::size_t side = 0; side < 2; ++side) {
        r.offsets[kSameWrite + side] = reduce(std::int64_t{p.same_write[side]} * 4);
        r.offsets[kSameWritePrev + side] = reduce(std::int64_t{p.same_write[side]} * 4 - 1);
        r.offsets[kSameRead + side] = reduce(std::int64_t{p.same_read[side]} * 4);
        r.offsets[kDiffWrite + side] = reduce(std::int64_t{p.diff_write[side]} * 4);
        r.offsets[kDiffWritePrev + side] = reduce(std::int64_t{p.diff_write[side]} * 4 - 1);
        r.offsets[kDiffRead + side] = reduce(std::int64_t{p.diff_read[side]} * 4);
        r.offsets[kComb1 + side] = reduce(std::int64_t{p.comb1_addr[side]} * 4);
        r.offsets[kComb2 + side] = reduce(std::int64_t{p.comb2_addr[side]} * 4);
        r.offsets[kComb3 + side] = reduce(std::int64_t{p.comb3_addr[side]} * 4);
        r.offsets[kComb4 + side] = reduce(std::int64_t{p.comb4_addr[side]} * 4);
        r.offsets[kApf1 + side] = reduce(std::int64_t{p.apf1_addr[side]} * 4);
        r.offsets[kApf2 + side] = reduce(std::int64_t{p.apf2_addr[side]} * 4);
        r.offsets[kApf1Back + side] = reduce(std::int64_t{p.apf1_addr[side]} * 4 - std::int64_t{p.apf1_offset} * 4);
        r.offsets[kApf2Back + side] = reduce(std::int64_t{p.apf2_addr[side]} * 4 - std::int64_t{p.apf2_offset} * 4);
    }
    r.offsets_row = r.row;
    r.offsets_size = r.size;
}

struct Core {
    ReverbUnit& r;
    const tables::ReverbPreset& p;
    std::uint32_t current;  // below size
    // (current + offset) modulo size; both are below size.
    std::uint32_t addr(std::size_t off) const {
        const std::uint32_t a = current + r.offsets[off];
        return a >= r.size ? a - r.size : a;
    }
    std::int64_t at(std::uint32_t a) const { return r.work[a]; }
    void put(std::uint32_t a, std::int64_t v) const {
        // With writes off the buffer keeps its old contents while current goes on moving.
        if (r.write_enabled) r.work[a] = static_cast<std::int16_t>(clamp16(v));
    }
    // A one-pole low-pass. The slot passed as write is read here: it lies just before the one
    // being filled and holds the previous step's result. The new value moves from it toward the
    // target by iir / 32768, so with iir 28032 going from 0 toward 1000 gives 855.
    std::int64_t reflect(std::int64_t in, std::uint32_t read, std::uint32_t write) const {
        const std::int64_t a = at(read);
        const std::int64_t prev = at(write);
        return prev + ((in + (a * p.wall) / 32768 - prev) * p.iir) / 32768;
    }
    std::int64_t all_pass(std::int64_t x, std::uint32_t address, std::uint32_t back, std::int64_t volume) const {
        const std::int64_t d = at(back);
        // y is clamped when stored but goes into the result unclamped.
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
    if (r.offsets_row != r.row || r.offsets_size != r.size) make_offsets(r, p);
    const Core c{r, p, r.current < r.size ? r.current : r.current % r.size};
    const std::uint32_t same_l = c.addr(kSameWrite), same_r = c.addr(kSameWrite + 1);
    const std::uint32_t diff_l = c.addr(kDiffWrite), diff_r = c.addr(kDiffWrite + 1);
    // All four results are computed before the first is stored, so none is built on another's new
    // value. The diff pair reads the opposite side, which carries sound across.
    const std::int64_t new_same_l = c.reflect(in[0], c.addr(kSameRead), c.addr(kSameWritePrev));
    const std::int64_t new_same_r = c.reflect(in[1], c.addr(kSameRead + 1), c.addr(kSameWritePrev + 1));
    const std::int64_t new_diff_l = c.reflect(in[0], c.addr(kDiffRead + 1), c.addr(kDiffWritePrev));
    const std::int64_t new_diff_r = c.reflect(in[1], c.addr(kDiffRead), c.addr(kDiffWritePrev + 1));
    c.put(same_l, new_same_l);
    c.put(same_r, new_same_r);
    c.put(diff_l, new_diff_l);
    c.put(diff_r, new_diff_r);
    for (std::size_t side = 0; side < 2; ++side) {
        std::int64_t out = (std::int64_t{p.comb1} * c.at(c.addr(kComb1 + side))) / 32768 +
                           (std::int64_t{p.comb2} * c.at(c.addr(kComb2 + side))) / 32768 +
                           (std::int64_t{p.comb3} * c.at(c.addr(kComb3 + side))) / 32768 +
                           (std::int64_t{p.comb4} * c.at(c.addr(kComb4 + side))) / 32768;
        out = c.all_pass(out, c.addr(kApf1 + side), c.addr(kApf1Back + side), p.apf1_volume);
        out = c.all_pass(out, c.addr(kApf2 + side), c.addr(kApf2Back + side), p.apf2_volume);
        put_ring(r.out_ring[side], r.out_index, static_cast<std::int16_t>(clamp16(out)));
    }
    r.current = c.current + 1 >= r.size ? 0 : c.current + 1;
}

}  // namespace

void apply_number(Engine& e, std::uint16_t number) {
    number = std::min<std::uint16_t>(number, 5);
    if (number == e.reverb_number) return;
    e.reverb_number = number;
    ReverbUnit& r = e.reverb;
    // Silence is set first, so number 5 can leave early with the row and buffers kept.
    r.out_volume = {0, 0};
    r.write_enabled = 0;
    if (number >= 5) return;
    const std::uint8_t row = tables::kReverbRow[number];
    r.out_volume = {tables::kReverbOut[number], tables::kReverbOut[number]};
    r.write_enabled = 1;
    // Numbers 2 and 3 share row 3, so switching between them leaves the buffers alone and the tail
    // goes on. The same holds for coming back from 5 to the row used before.
    if (row == r.row) return;
    r.row = row;
    r.size = tables::preset(row)->size_bytes / 2;
    // The new row reads the buffer at other places, so all history goes. The offsets follow on the
    // next step, which sees the changed row.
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
    // After a reset the first call puts zeros and the second runs the core. A size of 0 or a row
    // without a preset also gives zeros, which keeps step from taking a remainder by 0.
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
        // Every other ring entry is zero, so one filter pass has a gain of about one half: a
        // steady 1000 comes out as 500 or 499, and doubling brings it back to 1000 or 998.
        o = clamp16(o * 2);
        out[side] = static_cast<std::int16_t>(std::min<std::int64_t>((o * r.out_volume[side]) / 32768, 32767));
    }
    return out;
}

}  // namespace howl::reverb
