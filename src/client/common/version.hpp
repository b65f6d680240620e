#pragma once
// The program's version, answered on the console's "/version".
#include <string_view>

#include "engine/app/app.hpp"

namespace client::version {

inline constexpr std::string_view VERSION = "v0.2.5";
// Where the program's source can be had (the About page); empty: not said.
inline constexpr std::string_view SOURCE = "";

// Logs "Version {VERSION}" to the console's log target for every "/version" command of the frame.
void print_version(engine::Ctx& ctx);

struct VersionPlugin : engine::Plugin {
    void build(engine::App& app) override;
};

}  // namespace client::version
