#pragma once
// The developer tools draw their lines in one group; its switch turns all of their gizmos off.
#include "engine/render/lines.hpp"

namespace client::gizmos {

inline constexpr const char* TOOLS = "tools";

// The tools' group while gizmos are enabled, else null.
inline engine::LineGroup* tools(engine::Lines* lines) {
    if (lines == nullptr) return nullptr;
    engine::LineGroup& g = lines->group(TOOLS);
    return g.config.enabled ? &g : nullptr;
}

}  // namespace client::gizmos
