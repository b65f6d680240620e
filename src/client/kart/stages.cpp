#include "client/kart/stages.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "client/common/lobby.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/systems.hpp"
#include "client/kart/mask.hpp"
#include "client/kart/upkeep.hpp"

namespace client::kart {

namespace {

// Every kart entity with its motion record, in the order the world keeps them.
std::vector<MotionEntry> motion_entries(engine::Ctx& ctx) {
    std::vector<MotionEntry> out;
    for (auto [motion, slot, own] : ctx.query<KartMotion, KartSlot, engine::Opt<const drive::Kart>>())
        out.push_back(MotionEntry{&motion, &slot, own != nullptr});
    return out;
}

// The smoothed ping to the lobby player in `slot`; none offline or without a measurement.
PingOf ping_of(engine::Ctx& ctx) {
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    if (lobby == nullptr || !lobby->race) return {};
    return [lobby](std::uint64_t slot) -> std::optional<std::chrono::nanoseconds> {
        const auto& keys = lobby->race->keys;
        if (slot >= keys.size()) return std::nullopt;
        const auto it = lobby->ping_smoothed.find(keys[slot]);
        if (it == lobby->ping_smoothed.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

void add_motion_stages(drive::DriveStages& stages) {
    stages.present.emplace_back([](engine::Ctx& ctx, const drive::SteppedFrame&) {
        const auto* session = ctx.try_res<drive::RaceSession>();
        if (!session || !session->rollback) return;
        const drive::RaceRollback& rb = *session->rollback;
        auto entries = motion_entries(ctx);
        // Watching, the own kart keeps the slot it was given when the race was set up.
        const auto* smoothing = ctx.try_res<Smoothing>();
        update_motions(entries, rb.race(), rb.local_slot(), smoothing ? *smoothing : Smoothing{}, ping_of(ctx));
    });
    // Every kart starts afresh from the new race at once: an online race waits for its start
    // signal with nothing stepped, and its karts must stand where it starts them meanwhile.
    stages.set_up.emplace_back([](engine::Ctx& ctx, const drive::RaceRollback& rb) {
        const auto* session = ctx.try_res<drive::RaceSession>();
        std::optional<std::uint64_t> own = rb.local_slot();
        if (!own && session) own = session->viewed_slot;
        auto entries = motion_entries(ctx);
        start_motions(entries, rb.race(), own);
    });
    // A held offline race shows a still picture: the karts too, not only the camera and the rain.
    stages.freeze.emplace_back([](engine::Ctx& ctx) {
        for (auto [motion] : ctx.query<KartMotion>()) freeze_motion(motion);
        // A mask blends its own last two race frames.
        for (auto [mask] : ctx.query<mask::MaskPart>())
            if (mask.current) mask.previous = mask.current;
    });
    stages.correction.emplace_back([](engine::Ctx& ctx, const std::vector<race::KartSim>& before, std::uint32_t frames) {
        const auto* session = ctx.try_res<drive::RaceSession>();
        if (!session || !session->rollback) return;
        auto entries = motion_entries(ctx);
        correct_motions(entries, session->rollback->race(), before, frames);
    });
}

}  // namespace client::kart
