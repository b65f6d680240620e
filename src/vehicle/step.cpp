/*
 * Runs the stages of a kart's frame in a fixed order, either for one kart or for all players
 * together. kart_step takes one kart through every stage, while players_step finishes damage,
 * rolls and physics for all players before any contact, and all contacts before any grounding. The
 * stages share the kart record, which each changes for the next, and the tumble rolls share one
 * random generator, so the order of calls is part of the result.
 */
#include "vehicle/step.hpp"

#include "util/panic.hpp"
#include "vehicle/attach.hpp"
#include "vehicle/cloud.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/effects.hpp"
#include "vehicle/ground.hpp"
#include "vehicle/pose.hpp"

namespace vehicle {

void tumble_roll(Driver& d, std::uint32_t& rng) {
    if (!d.pending_tumble) return;
    const std::uint32_t x = race_rng_step(rng);
    // Only the low byte is replaced, by 0 or 4 from bit 2 of the draw: 0x0312 with x = 6 becomes
    // 0x0304.
    d.num_frames_drifting = static_cast<std::int16_t>((d.num_frames_drifting & ~0xFF) | static_cast<std::int16_t>(x & 4));
}

void take_pending_damage(Driver& d, SoundQueue& sounds) {
    if (d.pending_damage_type == 0) return;
    const std::uint8_t kind = d.pending_damage_type;
    // Cleared before the damage is applied, so that a type set during the call is not wiped
    // afterwards.
    d.pending_damage_type = 0;
    apply_damage(d, kind, sounds);
}

std::uint8_t physics_pass(Driver& d, coll::Collision& c, const loader::level::Level& level, const FrameContext& ctx,
                          const KartInput& input, std::size_t kart_index, SoundQueue& sounds) {
    // After kart_step's own call this finds nothing, unless applying that damage set a new type.
    take_pending_damage(d, sounds);
    return physics_step(d, c, level, ctx, input, kart_index, sounds);
}

void correction_pass(Driver& d, SoundQueue& sounds) {
    if (!skips_movement(d)) turbo_pads(d, sounds);
}

void wall_pass(Driver& d) {
    if (!skips_movement(d)) wall_push(d);
}

std::uint8_t grounding_pass(Driver& d, coll::Collision& c, const loader::level::Level& level, const FrameContext& ctx,
                            SoundQueue& sounds) {
    const std::uint8_t off_track = skips_movement(d) ? 0 : ground_step(d, c, level, ctx, sounds);
    // The kart's look after it moved, the state animation, the mask flying round it, the shield.
    if (d.phys_state != PhysState::PlantEaten) pose_step(d, c, sounds);
    // The state is read again because the grounding step may have changed it. The mask and shield
    // below run in every state.
    if (d.phys_state == PhysState::RevEngine) rev_step(d, sounds);
    else if (d.phys_state != PhysState::PlantEaten) anim_step(d, sounds);
    mask_step(d, ctx.elapsed);
    shield_step(d, static_cast<std::uint32_t>(ctx.frame), sounds);
    return off_track;
}

KartStepBytes kart_step(Driver& d, coll::Collision& c, const loader::level::Level& level, const FrameContext& ctx,
                        const KartInput& input, std::size_t kart_index, std::uint32_t& rng, SoundQueue& sounds) {
    KartStepBytes bytes;
    // A blast taken now rolls its tumble in this frame.
    take_pending_damage(d, sounds);
    tumble_roll(d, rng);
    bytes.physics = physics_pass(d, c, level, ctx, input, kart_index, sounds);
    correction_pass(d, sounds);
    wall_pass(d);
    bytes.off_track = grounding_pass(d, c, level, ctx, sounds);
    return bytes;
}

std::vector<KartStepBytes> players_step(std::span<Driver* const> karts, std::span<coll::Collision* const> collisions,
                                        std::span<const KartInput> inputs, std::span<SoundQueue* const> sounds,
                                        const loader::level::Level& level, const FrameContext& ctx, std::uint32_t& rng,
                                        std::int32_t& feedback_frame) {
    const std::size_t players = inputs.size();
    // There may be more karts than players, since the extra ones serve as contact partners.
    util::check(players <= karts.size() && collisions.size() == players && sounds.size() == players,
                "the players' records do not match");
    std::vector<KartStepBytes> bytes(players);
    for (std::size_t i = 0; i < players; ++i) take_pending_damage(*karts[i], *sounds[i]);
    // Rolls are drawn in player order: if players 0 and 2 tumble, player 0 gets the first draw and
    // player 2 the second.
    for (std::size_t i = 0; i < players; ++i) tumble_roll(*karts[i], rng);
    for (std::size_t i = 0; i < players; ++i) {
        bytes[i].physics = physics_step(*karts[i], *collisions[i], level, ctx, inputs[i], i, *sounds[i]);
    }
    // Each player finishes all three steps before the next starts, so a later player's contact
    // meets earlier players already pushed out of walls. Splitting this loop would change the
    // result.
    for (std::size_t i = 0; i < players; ++i) {
        Driver& d = *karts[i];
        if (skips_movement(d)) continue;
        turbo_pads(d, *sounds[i]);
        if (ctx.contacts_enabled != 0) {
            player_contact(karts, players, i, level.nav_paths, static_cast<std::uint32_t>(ctx.frame), feedback_frame,
                           collisions[i]->gte, *sounds[i]);
        }
        wall_push(d);
    }
    for (std::size_t i = 0; i < players; ++i) {
        bytes[i].off_track = grounding_pass(*karts[i], *collisions[i], level, ctx, *sounds[i]);
    }
    return bytes;
}

}  // namespace vehicle
