/*
 * Reduces one environment variable to a yes or no, and replaces the app's executor only on a no.
 */
#include "client/startup/executor.hpp"

#include <cstdlib>

namespace client::executor {

bool multi_requested(std::optional<std::string_view> value) { return value && *value == "multi"; }

bool multi_requested_by_environment() {
    const char* v = std::getenv("ZKR_EXECUTOR");
    // An unset variable gives null, which a string_view must not be built from.
    return multi_requested(v ? std::optional<std::string_view>(v) : std::nullopt);
}

void choose(engine::App& app, bool multi) {
    if (!multi) app.set_executor(engine::ExecutorKind::SingleThreaded);
}

}  // namespace client::executor
