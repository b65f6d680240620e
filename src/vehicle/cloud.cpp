/*
 * Starts, renews and ends the cloud over a kart. Ending one copies it into the fading list before
 * the slot is cleared, so a later hit creates a fresh cloud instead of renewing the old one.
 */
#include "vehicle/cloud.hpp"

#include "util/int.hpp"

namespace vehicle {

namespace {
constexpr std::int32_t CLOUD_HEIGHT = 128;
constexpr std::int16_t CLOUD_RAIN_FRAMES = 30;
}  // namespace

std::uint32_t race_rng_step(std::uint32_t& rng) {
    rng = (rng * 25173 + 13849) & 0xFFFF;
    return rng;
}

void add_cloud(Driver& d, std::uint32_t frame, std::uint32_t& rng) {
    if (d.cloud) {
        d.cloud->time_ms = CLOUD_TIME_MS;
        // Remainder 0-399 over 100 gives 0-3: a generator at 0 steps to 13849, remainder 249,
        // effect 2.
        d.cloud->effect = static_cast<std::uint8_t>(race_rng_step(rng) % 400 / 100);
        return;
    }
    Cloud c;
    c.pos = {d.inst_pos[0], util::wadd(d.inst_pos[1], CLOUD_HEIGHT), d.inst_pos[2]};
    c.born = frame;
    c.age = 0;
    c.time_ms = CLOUD_TIME_MS;
    c.scale = {4096, 4096, 4096};
    c.rain_frames = CLOUD_RAIN_FRAMES;
    // The item cloud when the kart holds an item it could use.
    c.effect = d.held_item_id != NO_ITEM && d.no_item_timer == 0 ? 1 : 0;
    d.cloud = c;
}

void end_cloud(Driver& d) {
    if (!d.cloud) return;
    Cloud gone = *d.cloud;
    gone.age = 0;
    d.fading_clouds.push_back(gone);
    d.cloud.reset();
}

}  // namespace vehicle
