#pragma once
// The drive tick as an engine system, and the stages other parts of the program hang on it.
#include <functional>
#include <vector>

#include "client/drive/tick.hpp"
#include "engine/ecs/system.hpp"
#include "net/thread.hpp"

namespace client::drive {

// Resource: what runs inside the tick on behalf of presentation, sound and the policy bots. Each
// plugin adds its stage when it is built; stages run in the order they were added.
struct DriveStages {
    // After a frame was stepped.
    std::vector<std::function<void(engine::Ctx&, const SteppedFrame&)>> present;
    // After a re-simulation, with the karts as they were before it and the frames redone.
    std::vector<std::function<void(engine::Ctx&, const std::vector<race::KartSim>&, std::uint32_t)>> correction;
    // The race stands still offline.
    std::vector<std::function<void(engine::Ctx&)>> freeze;
    // A race was just set up.
    std::vector<std::function<void(engine::Ctx&, const RaceRollback&)>> set_up;
    // The policy bots (one owner).
    std::function<util::Result<BrainsSetUp>(engine::Ctx&, const race::Race&, std::span<const std::uint32_t>)> brains_setup;
    std::function<std::vector<std::pair<std::uint32_t, race::Pad>>(engine::Ctx&, const RaceRollback&, std::uint32_t)>
        bot_stage;
    // A click on the reward text of the race overlay.
    std::function<void(engine::World&)> reset_reward;
};

// The tick's sends, through the lobby's network handle.
class HandleSink final : public NetSink {
public:
    explicit HandleSink(const net::NetHandle& handle) : handle_(handle) {}
    void send_pad(race::Pad pad) override { handle_.send_pad(pad); }
    void send_bot_pads(std::vector<race::Pad> pads) override { handle_.send_bot_pads(std::move(pads)); }
    void relay_pads(std::uint32_t slot, std::uint32_t first, std::vector<race::Pad> pads) override {
        handle_.relay_pads(std::move(pads), static_cast<std::uint8_t>(slot), first);
    }
    void tick_hash(std::uint32_t tick, std::uint64_t hash) override { handle_.send({net::NetCommand::TickHash{tick, hash}}); }

private:
    const net::NetHandle& handle_;
};

// The fixed-step system: gathers the session, the loaded level, the input and the stages, and runs
// one tick.
void tick(engine::Ctx& ctx);

}  // namespace client::drive
