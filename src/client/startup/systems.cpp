/*
 * Turns the racer cycling keys into a command. cycle_racer gathers the keyboard, the key bindings
 * and the current choice, cycled_racer works out the step, and the result leaves as an Action, so
 * the choice itself is not written here.
 */
#include "client/startup/systems.hpp"

#include "client/common/command.hpp"
#include "client/common/scene.hpp"
#include "engine/input/keyboard.hpp"

namespace client::main {

std::optional<std::uint32_t> cycled_racer(std::uint32_t racer, const config::Controls& controls,
                                          const std::function<bool(engine::KeyCode)>& just_pressed) {
    const auto any = [&](config::Control c) {
        for (engine::KeyCode k : controls[c])
            if (just_pressed(k)) return true;
        return false;
    };
    const std::uint32_t next = any(config::Control::NextRacer) ? 1 : 0;
    const std::uint32_t previous = any(config::Control::PreviousRacer) ? 1 : 0;
    if (next == previous) return std::nullopt;
    // RACERS is added before the subtraction because the values are unsigned: a step back from
    // racer 0 gives (0 + 16 + 0 - 1) % 16 = 15, and a step on from 15 gives 0.
    return (racer + RACERS + next - previous) % RACERS;
}

void cycle_racer(engine::Ctx& ctx) {
    const auto* keyboard = ctx.try_res<engine::input::Keyboard>();
    const auto* config = ctx.try_res<config::Config>();
    const auto* choice = ctx.try_res<scene::SceneChoice>();
    if (!keyboard || !config || !choice) return;
    const auto racer = cycled_racer(choice->racer % RACERS, config->controls,
                                    [keyboard](engine::KeyCode k) { return keyboard->just_pressed(k); });
    if (racer) ctx.write<command::Action>(command::Character{*racer});
}

}  // namespace client::main
