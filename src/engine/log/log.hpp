#pragma once
// The log plugin: sets the level filter of every logger (util::log), writes lines on standard
// error, and hands each event that passes the filter to an optional extra layer (the console's
// capture attaches there).
//
// Filter text: comma-separated directives, each "level" (the default) or "target=level", where a
// target names a module path and everything below it ("engine::gpu" covers "engine::gpu::pipeline");
// the longest matching target wins. Levels: trace, debug, info, warn, error, off.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/app.hpp"
#include "util/result.hpp"

namespace engine::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
};

// Sees every event that passes the filter, on whichever thread logged it, possibly several at once.
class Layer {
public:
    virtual ~Layer() = default;
    virtual void on_event(const Event& event) = 0;
};

class Filter {
public:
    // Panics on a malformed directive: filters are written in the program, not by users.
    static Filter parse(std::string_view text);
    // The same for text that comes from outside; the error names the first bad directive.
    static util::Result<Filter> try_parse(std::string_view text);
    Level level_for(std::string_view target) const;

private:
    Level default_ = Level::Info;
    std::vector<std::pair<std::string, Level>> directives_;
};

// The engine's default directives: the graphics layer only reports warnings and errors.
inline constexpr std::string_view default_filter = "engine::gpu=warn,engine::render=warn,vulkan=warn";

struct LogPlugin : Plugin {
    Level level = Level::Info;
    std::string filter{default_filter};
    // The environment variable whose filter text goes over `level` and `filter` (later directives
    // win); a malformed value is reported in one line on standard error and ignored. Empty: none.
    std::string env_override = "BRUMAK_LOG";
    // Called once while the plugin is built; its layer (if any) receives the events.
    std::function<std::shared_ptr<Layer>(App&)> custom_layer;

    void build(App& app) override;
};

}  // namespace engine::log
