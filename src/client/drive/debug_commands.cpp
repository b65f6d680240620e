/*
 * Carries out debug commands on the local player's kart, or stalls the thread, and switches the
 * debug HUD setting, answering with toasts where there is something to say. The two systems at the
 * end collect the messages that concern them, then pass them one by one to `debug_command` or
 * `toggle_hud`, which decide what is allowed and what changes. Those two receive the race, the
 * stall and the save from their caller, so they need no engine context. Changes to a kart are
 * refused online, while a stall is accepted only there.
 */
#include "client/drive/debug_commands.hpp"

#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "client/drive/drive.hpp"
#include "client/common/lobby.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace client::drive {

namespace {

constexpr std::uint32_t HELD_ITEM_FLAG = 1u << 15;
constexpr std::uint32_t FINISHED_FLAG = 1u << 25;
const toast::Rgb WHITE{1.0f, 1.0f, 1.0f};
const toast::Rgb LIGHT_RED{1.0f, 0.4f, 0.4f};

toast::Toast toast_of(std::string text, std::uint32_t ms, toast::Rgb color) {
    return toast::Toast{std::move(text), ms, color, 28.0f};
}

}  // namespace

// Takes the largest unit that fits at least once. Negative durations count as zero and give "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
    // Whole units with up to nine decimals, trailing zeros dropped: 3s, 1.5s, 500ms, 20us, 7ns.
    struct Unit {
        std::int64_t ns;
        const char* name;
        // How many digits the remainder can have in nanoseconds, which is the width it is padded
        // to.
        int digits;
    };
    static constexpr Unit UNITS[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "us", 3}};
    const std::int64_t n = d.count() < 0 ? 0 : d.count();
    for (const Unit& u : UNITS) {
        if (n < u.ns) continue;
        std::string text = fmt::format("{}", n / u.ns);
        if (const std::int64_t rest = n % u.ns; rest != 0) {
            // The zero padding keeps the decimal places right: 1,050,000 ns is 1 ms with a rest of
            // 50000, padded to "050000" and trimmed to "05", giving "1.05ms" and not "1.5ms". The
            // rest is not zero, so trimming stops before the text is empty.
            std::string frac = fmt::format("{:0{}}", rest, u.digits);
            while (frac.back() == '0') frac.pop_back();
            text += "." + frac;
        }
        return text + u.name;
    }
    return fmt::format("{}ns", n);
}

std::vector<toast::Toast> debug_command(const command::Action& action, RaceRollback* race, bool online,
                                        const std::function<void(std::chrono::nanoseconds)>& stall) {
    const auto* weapon = std::get_if<command::SetWeapon>(&action);
    const auto* pomru = std::get_if<command::SetPomru>(&action);
    const auto* fx = std::get_if<command::Fx>(&action);
    // Other kinds of Fx are not handled here and end in the empty result at the bottom.
    const bool finish = fx != nullptr && fx->kind == command::FxKind::Finish;
    if (weapon != nullptr || pomru != nullptr || finish) {
        // Checked before the race pointer, so an online player is told why nothing happened, while
        // offline without a race the command passes silently.
        if (online) return {toast_of("Not online", 2500, LIGHT_RED)};
        if (race == nullptr) return {};
        const auto slot = race->local_slot();
        auto& karts = race->race_mut().karts;
        // The slot indexes `karts` on the next line, so it has to be present and in range.
        util::check(slot.has_value() && *slot < karts.size(), "the race holds the local kart");
        vehicle::Driver& d = karts[*slot].driver;
        if (weapon != nullptr) {
            const std::uint8_t k = weapon->item;
            d.item_roll_timer = 0;
            d.no_item_timer = 0;
            // Cleared for every item first, so a count of 3 left by item 10 or 11 does not carry
            // over to the next one.
            d.num_held_items = 0;
            d.actions_flag_set &= ~HELD_ITEM_FLAG;
            // Item 5 is stored as 0, though the toast still names the number asked for. Items 10
            // and 11 come with a count of 3; the others keep 0.
            d.held_item_id = k == 5 ? 0 : k;
            if (k == 10 || k == 11) d.num_held_items = 3;
            return {toast_of(fmt::format("(debug) rolled item {}", k), 2000, WHITE)};
        }
        if (pomru != nullptr) {
            d.num_pomrus = static_cast<std::int8_t>(pomru->count);
            return {toast_of(fmt::format("(debug) pomru set to {}", pomru->count), 2000, WHITE)};
        }
        d.actions_flag_set |= FINISHED_FLAG;
        // Ranks count from zero, so 0 is first place.
        d.driver_rank = 0;
        return {toast_of("(debug) finished first", 2000, WHITE)};
    }
    if (const auto* s = std::get_if<command::Stall>(&action)) {
        if (!online) return {toast_of("Only online", 2500, LIGHT_RED)};
        util::log::get("client::drive").debug("(debug) stalling for {}", duration_text(s->duration));
        // An empty function is allowed and skipped, as calling one would throw. A stall that goes
        // through gives no toast.
        if (stall) stall(s->duration);
    }
    return {};
}

std::optional<toast::Toast> toggle_hud(config::Config& config, std::uint8_t value,
                                       const std::function<util::Result<void>(const config::Config&)>& save) {
    // Any value other than the on and off switches flips the current setting.
    config.debug_hud = value == command::SWITCH_ON    ? true
                       : value == command::SWITCH_OFF ? false
                                                      : !config.debug_hud;
    // The setting is changed before saving and is not rolled back: after a failed save it still
    // holds for this session, and only the toast tells of the failure.
    auto saved = save(config);
    if (!saved) return toast_of(std::move(saved).error(), 3000, LIGHT_RED);
    return std::nullopt;
}

void debug_commands(engine::Ctx& ctx) {
    std::vector<command::Action> actions;
    for (const command::Action& a : ctx.read<command::Action>()) {
        if (std::holds_alternative<command::SetWeapon>(a) || std::holds_alternative<command::SetPomru>(a) ||
            std::holds_alternative<command::Stall>(a) || std::holds_alternative<command::Fx>(a)) {
            actions.push_back(a);
        }
    }
    // Leaves before looking up the session or the lobby when no message concerns this system.
    if (actions.empty()) return;
    auto* session = ctx.try_res_mut<RaceSession>();
    const bool online = lobby::in_race(ctx.try_res<lobby::Lobby>());
    for (const command::Action& a : actions) {
        // Null without a session or when the session has no rollback; `debug_command` accepts
        // that.
        RaceRollback* race = session && session->rollback ? &*session->rollback : nullptr;
        // The sleep blocks the thread running this system, so commands after a stall wait until it
        // ends.
        for (auto& t : debug_command(a, race, online, [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); })) {
            ctx.write<toast::Toast>(std::move(t));
        }
    }
}

void hud_toggle(engine::Ctx& ctx) {
    std::vector<std::uint8_t> asked;
    for (const command::Action& a : ctx.read<command::Action>()) {
        if (const auto* hud = std::get_if<command::Hud>(&a)) asked.push_back(hud->value);
    }
    // Without a config resource the requests just read are dropped.
    if (asked.empty() || ctx.try_res<config::Config>() == nullptr) return;
    // Each request is applied and saved in turn, so two toggles read in one run cancel out.
    for (const std::uint8_t value : asked) {
        auto toast = toggle_hud(ctx.res_mut<config::Config>(), value, [](const config::Config& c) { return c.save(); });
        if (toast) ctx.write<toast::Toast>(std::move(*toast));
    }
}

}  // namespace client::drive
