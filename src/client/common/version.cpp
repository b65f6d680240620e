/*
 * Answers the console's version command by reading the frame's actions and logging one line for
 * each match; the plugin registers the message and runs the reader every update.
 */
#include "client/common/version.hpp"

#include "client/common/command.hpp"
#include "util/log.hpp"

namespace client::version {

void print_version(engine::Ctx& ctx) {
    for (const command::Action& action : ctx.read<command::Action>()) {
        if (std::holds_alternative<command::Version>(action)) util::log::get("console").info("Version {}", VERSION);
    }
}

void VersionPlugin::build(engine::App& app) {
    app.add_message<command::Action>();
    app.add_systems(engine::Schedule::Update, &print_version);
}

}  // namespace client::version
