/*
 * Builds a fresh group of default-constructed plugins on each call, so a caller's changes touch
 * only its own copy. Logging goes in first and the window last, with rendering, UI, text and
 * picking between.
 */
#include "engine/default_plugins.hpp"

#include "engine/log/log.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/picking.hpp"
#include "engine/window/plugin.hpp"

namespace engine {

PluginGroup default_plugins() {
    PluginGroup group;
    group.add(log::LogPlugin{});
    group.add(TransformPlugin{});
    group.add(RenderPlugin{});
    group.add(ui::UiPlugin{});
    group.add(text::TextPlugin{});
    group.add(ui::PickingPlugin{});
    group.add(WindowPlugin{});
    return group;
}

}  // namespace engine
