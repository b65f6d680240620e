#include "howl/xa.hpp"

#include <algorithm>
#include <limits>

#include "howl/processor.hpp"
#include "howl/tables.hpp"

namespace howl::xa {
namespace {

struct History {
    std::int32_t s1 = 0;
    std::int32_t s2 = 0;
};

// One 28-sample unit; products are shifted each on its own, with no rounding term.
template <class Out>
void unit(const std::uint8_t* group, std::uint32_t u, std::uint8_t param, History& h, Out out) {
    const std::uint32_t shift = param & 15;
    const auto& k = tables::kFilters[std::min<std::uint32_t>(param >> 4, 4)];
    for (std::uint32_t w = 0; w < 28; ++w) {
        const std::uint8_t byte = group[16 + 4 * w + u / 2];
        const std::uint32_t nibble = (u & 1) ? byte >> 4 : byte & 15;
        const std::int32_t t = static_cast<std::int32_t>(nibble << 28) >> 28;
        std::int64_t x = (std::int64_t{t} * 4096) >> shift;
        x += (std::int64_t{h.s1} * k[0]) >> 6;
        x += (std::int64_t{h.s2} * k[1]) >> 6;
        const std::int32_t v = processor::clamp16(x);
        out(w, static_cast<std::int16_t>(v));
        h.s2 = h.s1;
        h.s1 = v;
    }
}

}  // namespace

XaStream decode(std::span<const std::uint8_t> file) {
    XaStream s;
    const std::size_t sectors = file.size() / kSectorBytes;
    if (sectors == 0) return s;
    const std::uint8_t coding = file[(sectors - 1) * kSectorBytes + 3];
    const bool stereo = coding & 1;
    s.rate = (coding & 0x0C) ? 18900 : 37800;
    s.frames.reserve(sectors * 4032);
    History left, right;
    for (std::size_t n = 0; n < sectors; ++n) {
        const std::uint8_t* sector = file.data() + n * kSectorBytes;
        for (std::size_t g = 0; g < 18; ++g) {
            const std::uint8_t* group = sector + 8 + 128 * g;
            if (stereo) {
                for (std::uint32_t q = 0; q < 4; ++q) {
                    const std::size_t base = s.frames.size();
                    s.frames.resize(base + 28);
                    unit(group, 2 * q, group[4 + 2 * q], left, [&](std::uint32_t w, std::int16_t v) { s.frames[base + w][0] = v; });
                    unit(group, 2 * q + 1, group[5 + 2 * q], right, [&](std::uint32_t w, std::int16_t v) { s.frames[base + w][1] = v; });
                }
            } else {
                for (std::uint32_t u = 0; u < 8; ++u) {
                    const std::uint8_t param = group[u < 4 ? 4 + u : 8 + u];
                    unit(group, u, param, left, [&](std::uint32_t, std::int16_t v) { s.frames.push_back({v, v}); });
                }
            }
        }
    }
    return s;
}

std::optional<XaRequest> step(Engine& e) {
    std::int64_t advanced = 0;
    bool fade = e.xa_state == XaState::FadingOut;
    if (e.xa_playing) {
        const std::uint64_t length = e.xa ? processor::xa_length(e.xa->frames.size(), e.xa->rate) : 0;
        const std::int64_t units = static_cast<std::int64_t>(std::min<std::uint64_t>(std::min(e.xa_position, length) / 256,
                                                                                       std::numeric_limits<std::int32_t>::max()));
        advanced = units - std::min<std::int64_t>(e.elapsed, units);
        e.elapsed = static_cast<std::int32_t>(units);
    } else if (!fade) {
        e.xa_state = XaState::Idle;
    }
    if (fade) {
        std::int64_t v = e.fade_volume;
        const std::int64_t d = e.fade_length;
        std::int64_t fall = v;
        if (d >= 1) {
            advanced = std::max<std::int64_t>(advanced, 1);
            fall = advanced >= (v + d - 1) / d ? v : d * advanced;
        }
        v -= fall;
        if (v >= 1) {
            e.fade_volume = static_cast<std::int32_t>(v);
            e.xa_volume = {static_cast<std::int16_t>(std::min<std::int64_t>(v, 32767)), static_cast<std::int16_t>(std::min<std::int64_t>(v, 32767))};
        } else {
            e.fade_volume = 0;
            e.xa.reset();
            e.xa_playing = false;
            e.xa_position = 0;
            e.request.category = kNone8;
            e.xa_state = XaState::Idle;
        }
    }
    if (e.request.category == kNone8) return std::nullopt;
    const XaRequest taken = e.request;
    e.request.category = kNone8;
    return taken;
}

bool install(Engine& e, std::uint32_t serial, util::Result<XaStream> loaded) {
    if (serial != e.serial || !e.xa_playing || e.xa) return false;
    if (!loaded || loaded->frames.empty()) {
        e.xa_playing = false;
        e.xa_position = 0;
        return true;
    }
    e.xa = std::move(*loaded);
    return true;
}

}  // namespace howl::xa
