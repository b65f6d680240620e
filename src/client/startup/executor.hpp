#pragma once
// The schedule executor: single-threaded unless ZKR_EXECUTOR is exactly "multi".
#include <optional>
#include <string_view>

#include "engine/app/app.hpp"

namespace client::executor {

// `value` is the variable's value, or nothing when it is unset. Case matters; nothing is trimmed.
bool multi_requested(std::optional<std::string_view> value);
// Reads ZKR_EXECUTOR; done before the application exists.
bool multi_requested_by_environment();

// Applied after the last plugin: without the request, every schedule that exists now gets the
// single-threaded executor; with it, the engine's multi-threaded executor stays.
void choose(engine::App& app, bool multi);

}  // namespace client::executor
