#pragma once
// XA streams: decoding a prepared XA file (2,336-byte sectors of one channel) into stereo frames,
// the per-frame streaming step (fade, elapsed count, taking the pending request) and installing a
// decoded stream only into the request that asked for it.
#include <cstdint>
#include <optional>
#include <span>

#include "howl/engine.hpp"
#include "util/result.hpp"

namespace howl::xa {

inline constexpr std::size_t kSectorBytes = 2336;

// Whole sectors only; the mode (stereo, rate) comes from the last whole sector's coding byte.
XaStream decode(std::span<const std::uint8_t> file);

// One frame of the streaming system under the lock; hands back the request to load, if any.
std::optional<XaRequest> step(Engine& e);

// Installs a loaded stream when `serial` is still the engine's newest request, it still plays and
// nothing is installed; a failed or empty load ends the stream. True when the result was used.
bool install(Engine& e, std::uint32_t serial, util::Result<XaStream> loaded);

}  // namespace howl::xa
