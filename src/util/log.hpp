#pragma once
// Loggers by target. A target is the module path of the code that logs ("net::session",
// "client::config"); every module logs through the logger of its own path:
//
//     util::log::get("loader::chd").warn("hunk {} is damaged", n);
//
// All loggers share one set of sinks and take their level from one filter; the engine's log plugin
// replaces both when the application is assembled. Until then lines go to standard error at level
// info. spdlog's own default logger (spdlog::info(...)) is routed here too, under the target
// "brumak"; prefer a logger with a module path. Safe from any thread.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace util::log {

spdlog::logger& get(std::string_view target);

// Replaces the sinks of every logger, present and future, and sets each logger's level from
// `level_for(target)`.
void configure(std::vector<spdlog::sink_ptr> sinks,
               std::function<spdlog::level::level_enum(std::string_view target)> level_for);

}  // namespace util::log
