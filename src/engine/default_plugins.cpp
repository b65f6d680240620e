#include "engine/default_plugins.hpp"

#include "engine/log/log.hpp"

namespace engine {

PluginGroup default_plugins() {
    PluginGroup group;
    group.add(log::LogPlugin{});
    return group;
}

}  // namespace engine
