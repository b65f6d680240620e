/*
 * Carries each kart's motion record from one simulated frame to the next and hides the jumps a
 * re-simulation causes. A step first moves the current pose, offset, shadow and animation into
 * their previous-value fields, then reads new ones from the simulation, so both ends of the step
 * are at hand. A correction adds the difference between the old and the new pose to the offset,
 * which later steps shrink by the record's decay. The loops over entries reach a kart by its slot
 * number and pass over a slot the race does not have.
 */
#include "client/kart/upkeep.hpp"

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "vehicle/shadow.hpp"

namespace client::kart {
namespace {

const glm::quat IDENTITY(1.0f, 0.0f, 0.0f, 0.0f);

void read_display_values(KartMotion& m, const vehicle::Driver& d) {
    m.scale = {d.inst_scale_x, d.inst_scale_y, d.inst_scale_z};
    m.anim = d.anim_index;
    m.frame = d.anim_frame;
    m.wheel_rotation = d.wheel_rotation;
    m.hazard_timer = d.hazard_timer;
    m.hidden = kart_hidden(d);
    m.burning = d.burn_timer != 0;
}

}  // namespace

void step_motion(KartMotion& m, const race::KartSim& kart) {
    const vehicle::Driver& d = kart.driver;
    const float f = m.decay;
    const engine::Transform pose = kart_pose(d);
    // The correction's rotation fades towards none along the shorter arc.
    const glm::quat r = slerp_short(IDENTITY, m.offset.rotation, f);
    // The blend from an older animation fades by the same factor as the offset. It is dropped once
    // its weight is under 0.01, since multiplying alone would not bring it to an end.
    if (m.blend && m.blend->weight >= 0.01f) {
        m.blend->prev_weight = m.blend->weight;
        m.blend->weight *= f;
    } else {
        m.blend.reset();
    }
    m.prev = m.curr;
    m.curr = pose;
    m.prev_offset = m.offset;
    m.offset.rotation = r;
    m.offset.translation *= f;
    // Scale fades towards 1, not 0: with a decay of 0.5 an offset scale of 1.2 becomes 0.5 + 0.6 =
    // 1.1.
    m.offset.scale = glm::vec3(1.0f - f) + m.offset.scale * f;
    m.prev_shadow = m.shadow;
    vehicle::ground_shadow(m.shadow, d, kart.collision.gte);
    m.prev_anim = m.anim;
    m.prev_frame = m.frame;
    read_display_values(m, d);
}

void freeze_motion(KartMotion& m) {
    m.prev = m.curr;
    m.prev_offset = m.offset;
    m.prev_shadow = m.shadow;
    m.prev_anim = m.anim;
    m.prev_frame = m.frame;
    if (m.blend) m.blend->prev_weight = m.blend->weight;
}

KartMotion fresh_motion(const race::KartSim& kart, float depth) {
    KartMotion m = KartMotion::from_kart(kart);
    m.depth = depth;
    return m;
}

void absorb_correction(KartMotion& m, const race::KartSim& kart, const engine::Transform& shown, std::uint32_t frames) {
    m.depth = next_resim_depth(m.depth, frames);
    const engine::Transform now = kart_pose(kart.driver);
    const float per_frame = glm::length(m.curr.translation - m.prev.translation);
    const float moved = glm::length(shown.translation - now.translation);
    if (correction_jumps(moved, per_frame, frames)) {
        // The depth updated above is carried over, because the new record replaces everything
        // else.
        m = fresh_motion(kart, m.depth);
        return;
    }
    // The corrected new pose equals the corrected old one: the kart stays where it was shown.
    m.offset.rotation = m.offset.rotation * shown.rotation * glm::conjugate(now.rotation);
    m.offset.translation += shown.translation - now.translation;
    for (int i = 0; i < 3; ++i) m.offset.scale[i] = corrected_scale(shown.scale[i], now.scale[i], m.offset.scale[i]);
    const vehicle::Driver& d = kart.driver;
    const bool changed = m.anim != d.anim_index || m.frame != d.anim_frame;
    // The record still holds the animation from before the correction here, so the blend starts
    // from what was shown. A running blend with a weight of 0.5 or more is kept.
    if (changed && (!m.blend || m.blend->weight < 0.5f)) m.blend = MotionBlend{m.anim, m.frame, 1.0f, 1.0f};
}

void update_motions(std::vector<MotionEntry>& entries, const race::Race& race, std::optional<std::uint64_t> own_slot,
                    const Smoothing& smoothing, const PingOf& ping) {
    for (MotionEntry& e : entries) {
        if (e.own && own_slot) e.slot->value = *own_slot;
        const std::uint64_t s = e.slot->value;
        if (s >= race.karts.size()) continue;
        // The own kart is left out, so its decay stays as its record has it.
        if (!e.own) {
            const auto measured = ping ? ping(s) : std::nullopt;
            e.motion->decay = decay_factor(smoothing_seconds(smoothing, measured, e.motion->depth));
        }
        step_motion(*e.motion, race.karts[s]);
    }
}

void start_motions(std::vector<MotionEntry>& entries, const race::Race& race, std::optional<std::uint64_t> own_slot) {
    for (MotionEntry& e : entries) {
        if (e.own && own_slot) e.slot->value = *own_slot;
        const std::uint64_t s = e.slot->value;
        if (s < race.karts.size()) *e.motion = KartMotion::from_kart(race.karts[s]);
    }
}

void correct_motions(std::vector<MotionEntry>& entries, const race::Race& race, const std::vector<race::KartSim>& before,
                     std::uint32_t frames) {
    std::vector<engine::Transform> shown;
    shown.reserve(before.size());
    for (const race::KartSim& k : before) shown.push_back(kart_pose(k.driver));
    for (MotionEntry& e : entries) {
        if (e.own) continue;
        const std::uint64_t s = e.slot->value;
        if (s >= race.karts.size() || s >= shown.size()) continue;
        absorb_correction(*e.motion, race.karts[s], shown[s], frames);
    }
}

}  // namespace client::kart
