/*
 * Builds the state a drive starts with and changes the player's racer in a running one.
 * insert_drive puts the result of new_race into the world, or removes the drive when the scene is
 * not a race. set_racers later updates that same drive and, once the session has a rollback race,
 * the local player's kart in it. Both paths take their animation frame counts from the first part
 * of a racer model, so the drive and the kart agree on them.
 */
#include "client/scene/race_setup.hpp"

#include <cmath>

#include "client/drive/particles.hpp"
#include "client/drive/tick.hpp"
#include "client/common/scene.hpp"
#include "race/race.hpp"
#include "util/panic.hpp"

namespace client::scene {

vehicle::U16x8 anim_frame_counts(const loader::model::Model& racer_model) {
    if (racer_model.lods.empty()) util::panic("the racer model has no parts");
    vehicle::U16x8 counts{};
    const auto& animations = racer_model.lods[0].animations;
    // Rows the model lacks stay 0, and rows past the eighth are ignored. Counts are copied raw,
    // with the flag in their top bit, which set_racer masks off.
    for (std::size_t i = 0; i < 8 && i < animations.size(); ++i) counts[i] = animations[i].frame_count;
    return counts;
}

drive::CameraPose camera_pose(const camera::CameraState& cam) {
    constexpr float TURN = 6.2831855f;
    // Angles have 4096 steps to a turn. The mask wraps negative and oversized values, so -1024
    // becomes 3072, three quarters of a turn.
    const float a = static_cast<float>(cam.yaw & 0xFFF) / 4096.0f * TURN;
    const float b = static_cast<float>((2048 - cam.pitch) & 0xFFF) / 4096.0f * TURN;
    drive::CameraPose p;
    p.eye = {0.01f * cam.pos.x, 0.01f * cam.pos.y, 0.01f * cam.pos.z};
    const float d[3] = {std::sin(a) * std::cos(b), std::sin(b), std::cos(a) * std::cos(b)};
    // The look point lies 2.56 world units from the eye, against d. With yaw 0 and pitch 2048, d
    // is (0, 0, 1), so the camera looks along negative z.
    for (std::size_t k = 0; k < 3; ++k) p.look[k] = p.eye[k] + (-256.0f * 0.01f) * d[k];
    // Roll is left in turns, not radians: 1024 gives 0.25.
    p.roll = static_cast<float>(cam.roll) / 4096.0f;
    return p;
}

drive::Drive new_race(const loader::level::Level& level, const loader::model::Model& racer_model, std::uint32_t racer) {
    drive::Drive d;
    d.anim_num_frames = anim_frame_counts(racer_model);
    race::KartSetup setup;
    setup.anim_num_frames = d.anim_num_frames;
    setup.character = static_cast<std::uint8_t>(racer & 15);
    // This kart exists only to give the chase camera a driver to follow, and is dropped when the
    // function returns.
    const race::KartSim probe = race::KartSim::make(level, 0, setup);
    camera::chase_update(d.camera, probe.driver, level);
    d.weather = drive::Weather::from_header(level.header);
    const auto& h = level.header;
    d.level_word = static_cast<std::uint32_t>(h.h260);
    d.level_pair = {h.h264, h.h266};
    d.level_words = {h.h268, static_cast<std::uint32_t>(h.h272), h.h276, static_cast<std::uint32_t>(h.h280), 0, 0,
                     h.h292, h.h296, h.h300};
    d.racer = racer;
    // Both poses start equal, so blending between them gives no movement before the first step.
    // The chase update above must already have placed the camera.
    d.camera_previous = d.camera_current = camera_pose(d.camera);
    return d;
}

void insert_drive(engine::World& world, const loader::level::Level& level, const loader::model::Model& racer_model,
                  std::uint32_t racer, bool race) {
    if (!race) {
        world.remove_resource<drive::Drive>();
        return;
    }
    world.insert_resource(new_race(level, racer_model, racer));
    world.insert_resource(drive::Particles{});
}

void set_racer(vehicle::Driver& driver, std::uint32_t racer, const vehicle::U16x8& counts) {
    const auto character = static_cast<std::uint8_t>(racer);
    driver.character = character;
    driver.stats = vehicle::class_stats(vehicle::RACER_CLASS[character & 15]);
    driver.anim_num_frames = counts;
    // The top bit of a frame count is a flag, not part of the count.
    const std::int32_t count = driver.anim_index <= 7 ? (counts[driver.anim_index] & 0x7FFF) : 0;
    // The frame must stay inside the new racer's animation: with 12 frames, frame 20 becomes 11.
    // An empty or unknown animation gives frame 0.
    const std::int32_t limit = count == 0 ? 0 : count - 1;
    if (driver.anim_frame < 0) driver.anim_frame = 0;
    else driver.anim_frame = static_cast<std::int16_t>(std::min<std::int32_t>(driver.anim_frame, limit));
}

void set_racers(engine::World& world, std::uint32_t racer) {
    const auto* models = world.try_resource<RacerModels>();
    if (models == nullptr || models->models.empty()) util::panic("set_racers: no racer models");
    const vehicle::U16x8 counts = anim_frame_counts(models->models[0]);
    if (!world.contains_resource<drive::Drive>()) util::panic("set_racers: no race is running");
    auto* drive = &world.resource_mut<drive::Drive>();
    drive->racer = racer;
    drive->anim_num_frames = counts;
    if (!world.contains_resource<drive::RaceSession>()) util::panic("set_racers: the race scene has no session");
    auto* session = &world.resource_mut<drive::RaceSession>();
    // Without a rollback race there is no kart to change yet; the drive already holds the new
    // racer.
    if (!session->rollback) return;
    const std::optional<std::uint32_t> slot = session->rollback->local_slot();
    if (!slot) return;
    auto& karts = session->rollback->race_mut().karts;
    util::check(*slot < karts.size(), "the local player's slot is a kart of the race");
    set_racer(karts[*slot].driver, racer, counts);
}

}  // namespace client::scene
