// Special-animation frame tables and the kart's pose.

#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/pose.hpp"

namespace vehicle {
namespace {

// Frames: offset x, y, z; angles x, y, z; scales x, y, z.
// clang-format off
const std::array<AnimFrame, 11> WHEELIE_START = {{
    {{{0, -19, -537}}, {{-26, 0, 0}}, {{4096, 4262, 3686}}},
    {{{0, 45, -789}}, {{-53, 0, 0}}, {{4096, 4429, 3276}}},
    {{{0, 359, -162}}, {{-82, 0, 0}}, {{4096, 4096, 3596}}},
    {{{0, 779, 720}}, {{-112, 0, 0}}, {{4096, 4420, 4300}}},
    {{{0, 1234, 1471}}, {{-142, 0, 0}}, {{4096, 4217, 5004}}},
    {{{0, 1685, 1994}}, {{-171, 0, 0}}, {{4096, 3974, 5324}}},
    {{{0, 2093, 1958}}, {{-198, 0, 0}}, {{4096, 3771, 5233}}},
    {{{0, 2385, 1690}}, {{-222, 0, 0}}, {{4096, 3686, 5006}}},
    {{{0, 2431, 1398}}, {{-243, 0, 0}}, {{4096, 3750, 4710}}},
    {{{0, 2361, 1115}}, {{-259, 0, 0}}, {{4096, 3891, 4414}}},
    {{{0, 2232, 946}}, {{-269, 0, 0}}, {{4096, 4032, 4186}}},
}};
// A single pose that bridges its neighbours: WHEELIE_START ends at offset y 2232 and pitch -269,
// this frame holds 2132 and -273, and WHEELIE_RECOVER begins at 1896 and -243. Changing it alone
// makes the kart jump at both joins. Index 0 is the only one that selects it.
const std::array<AnimFrame, 1> WHEELIE_HOLD = {{
    {{{0, 2132, 879}}, {{-273, 0, 0}}, {{4096, 4096, 4096}}},
}};
// The pitch is back to -2 by the fourth frame, and the remaining frames are squash and stretch:
// 4915, 3276, 4915 is about 1.2, 0.8, 1.2 with 4096 as 1.0. The last frame is close to rest but
// not equal to it; an index past the end gives the plain facing pose.
const std::array<AnimFrame, 9> WHEELIE_RECOVER = {{
    {{{0, 1896, 865}}, {{-243, 0, 0}}, {{4096, 4057, 4171}}},
    {{{0, 1502, 844}}, {{-171, 0, 0}}, {{4096, 3974, 4338}}},
    {{{0, 716, 792}}, {{-82, 0, 0}}, {{4096, 3891, 4505}}},
    {{{0, 481, 1014}}, {{-2, 0, 0}}, {{4915, 3276, 4915}}},
    {{{0, 297, 541}}, {{-2, 0, 0}}, {{4596, 3595, 4596}}},
    {{{0, -22, -203}}, {{-2, 0, 0}}, {{4005, 4186, 4005}}},
    {{{0, -224, -389}}, {{-2, 0, 0}}, {{3686, 4505, 3686}}},
    {{{0, -287, -439}}, {{-2, 0, 0}}, {{3792, 4399, 3792}}},
    {{{0, -142, -220}}, {{-2, 0, 0}}, {{3989, 4202, 3989}}},
}};
// Two tips forward in one table: the pitch climbs to 682, returns to 0 at the ninth frame, then
// rises again to only 170 before dying away. The height offset follows the same two humps, so
// angles and offsets have to be edited together.
const std::array<AnimFrame, 16> CRASH_FALL = {{
    {{{0, 5954, 491}}, {{341, 0, 0}}, {{5632, 3328, 4403}}},
    {{{0, 11000, 4199}}, {{682, 0, 0}}, {{7168, 2560, 4710}}},
    {{{0, 10893, 3886}}, {{682, 0, 0}}, {{6345, 3011, 4524}}},
    {{{0, 10546, 3394}}, {{682, 0, 0}}, {{4816, 3849, 4179}}},
    {{{0, 9675, 2322}}, {{633, 0, 0}}, {{3993, 4300, 3993}}},
    {{{0, 8182, 1161}}, {{507, 0, 0}}, {{4020, 4247, 4020}}},
    {{{0, 5619, 171}}, {{338, 0, 0}}, {{4069, 4149, 4069}}},
    {{{0, 2727, -357}}, {{158, 0, 0}}, {{4096, 4096, 4096}}},
    {{{0, 182, 0}}, {{0, 0, 0}}, {{4710, 3788, 4710}}},
    {{{0, 1255, -108}}, {{69, 0, 0}}, {{5324, 3481, 5324}}},
    {{{0, 2330, -218}}, {{139, 0, 0}}, {{5057, 3690, 5057}}},
    {{{0, 2818, -267}}, {{170, 0, 0}}, {{4468, 4151, 4468}}},
    {{{0, 2342, -331}}, {{158, 0, 0}}, {{3879, 4612, 3879}}},
    {{{0, 1665, -315}}, {{126, 0, 0}}, {{3612, 4821, 3612}}},
    {{{0, 1019, -270}}, {{84, 0, 0}}, {{3737, 4633, 3737}}},
    {{{0, 487, -112}}, {{39, 0, 0}}, {{3970, 4284, 3970}}},
}};
// Pure stretch with no rotation. The x and z scales are equal in each frame, and the height scale
// swings from 2227 (about 0.54) up to 6116 (about 1.49) and back past 4096 before settling.
// Offsets carry 8 fraction bits, so the peak of 4636 lifts the kart by about 18 units.
const std::array<AnimFrame, 15> SQUISH_RECOVER = {{
    {{{0, 3091, 0}}, {{0, 0, 0}}, {{4096, 2227, 4096}}},
    {{{0, 3896, 0}}, {{0, 0, 0}}, {{3704, 4456, 3704}}},
    {{{0, 4418, 0}}, {{0, 0, 0}}, {{3200, 5869, 3200}}},
    {{{0, 4636, 0}}, {{0, 0, 0}}, {{3086, 6116, 3086}}},
    {{{0, 4418, 0}}, {{0, 0, 0}}, {{3200, 5869, 3200}}},
    {{{0, 3338, 0}}, {{0, 0, 0}}, {{3758, 5251, 3758}}},
    {{{0, 1669, 0}}, {{0, 0, 0}}, {{4550, 4217, 4550}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{4952, 3246, 4952}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{4670, 2816, 4670}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{4049, 3073, 4049}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{3427, 3639, 3427}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{3145, 4205, 3145}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{3294, 4463, 3294}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{3620, 4367, 3620}}},
    {{{0, 0, 0}}, {{0, 0, 0}}, {{3947, 4191, 3947}}},
}};
// The row comments give the animation value that selects each row. The lookup subtracts
// FIRST_JUMP_TABLE from that value, so the rows must stay in ascending order without gaps, and
// their number must equal LAST_JUMP_TABLE - FIRST_JUMP_TABLE + 1. Scales stay at 4096 throughout;
// only offset and angles change.
const std::array<std::array<AnimFrame, 4>, 13> JUMP = {{
    {{  // 7
        {{{-209, 664, 179}}, {{-3, 2, -41}}, {{4096, 4096, 4096}}},
        {{{-672, 2127, 574}}, {{-6, 9, -132}}, {{4096, 4096, 4096}}},
        {{{-1133, 3591, 969}}, {{-10, 15, -224}}, {{4096, 4096, 4096}}},
        {{{-1343, 4255, 1149}}, {{-11, 18, -265}}, {{4096, 4096, 4096}}},
    }},
    {{  // 8
        {{{-157, 43, 121}}, {{-49, 0, -27}}, {{4096, 4096, 4096}}},
        {{{-503, 137, 389}}, {{-153, 0, -88}}, {{4096, 4096, 4096}}},
        {{{-849, 231, 656}}, {{-256, 0, -148}}, {{4096, 4096, 4096}}},
        {{{-1006, 275, 778}}, {{-303, 0, -176}}, {{4096, 4096, 4096}}},
    }},
    {{  // 9
        {{{78, 328, -103}}, {{35, 0, -17}}, {{4096, 4096, 4096}}},
        {{{252, 1051, -330}}, {{113, 0, -56}}, {{4096, 4096, 4096}}},
        {{{425, 1774, -557}}, {{192, 0, -96}}, {{4096, 4096, 4096}}},
        {{{505, 2103, -659}}, {{227, 0, -113}}, {{4096, 4096, 4096}}},
    }},
    {{  // 10
        {{{-83, 252, 0}}, {{-20, 0, -10}}, {{4096, 4096, 4096}}},
        {{{-267, 808, 0}}, {{-62, 0, -32}}, {{4096, 4096, 4096}}},
        {{{-452, 1364, 0}}, {{-103, 0, -54}}, {{4096, 4096, 4096}}},
        {{{-536, 1617, 0}}, {{-121, 0, -64}}, {{4096, 4096, 4096}}},
    }},
    {{  // 11
        {{{11, 176, -96}}, {{19, 0, -13}}, {{4096, 4096, 4096}}},
        {{{38, 566, -310}}, {{60, 0, -44}}, {{4096, 4096, 4096}}},
        {{{62, 954, -524}}, {{102, 0, -74}}, {{4096, 4096, 4096}}},
        {{{74, 1131, -621}}, {{121, 0, -88}}, {{4096, 4096, 4096}}},
    }},
    {{  // 12
        {{{-107, 313, -298}}, {{31, 0, -14}}, {{4096, 4096, 4096}}},
        {{{-342, 1004, -954}}, {{100, 0, -44}}, {{4096, 4096, 4096}}},
        {{{-576, 1693, -1610}}, {{169, 0, -75}}, {{4096, 4096, 4096}}},
        {{{-684, 2008, -1909}}, {{201, 0, -89}}, {{4096, 4096, 4096}}},
    }},
    {{  // 13
        {{{-61, 81, 115}}, {{-20, 0, -11}}, {{4096, 4096, 4096}}},
        {{{-196, 259, 369}}, {{-64, 0, -37}}, {{4096, 4096, 4096}}},
        {{{-331, 437, 625}}, {{-108, 0, -63}}, {{4096, 4096, 4096}}},
        {{{-393, 519, 740}}, {{-128, 0, -75}}, {{4096, 4096, 4096}}},
    }},
    {{  // 14
        {{{-62, 180, -81}}, {{20, 0, -9}}, {{4096, 4096, 4096}}},
        {{{-199, 578, -260}}, {{65, 0, -30}}, {{4096, 4096, 4096}}},
        {{{-336, 976, -440}}, {{111, 0, -51}}, {{4096, 4096, 4096}}},
        {{{-399, 1157, -521}}, {{131, 0, -61}}, {{4096, 4096, 4096}}},
    }},
    {{  // 15
        {{{-150, 114, 0}}, {{-4, 0, -28}}, {{4096, 4096, 4096}}},
        {{{-481, 363, 0}}, {{-13, 0, -92}}, {{4096, 4096, 4096}}},
        {{{-812, 613, 0}}, {{-22, 0, -155}}, {{4096, 4096, 4096}}},
        {{{-963, 727, 0}}, {{-26, 0, -184}}, {{4096, 4096, 4096}}},
    }},
    {{  // 16
        {{{0, 57, 38}}, {{-7, 0, -2}}, {{4096, 4096, 4096}}},
        {{{0, 199, 132}}, {{-25, 0, -7}}, {{4096, 4096, 4096}}},
        {{{0, 374, 247}}, {{-47, 0, -14}}, {{4096, 4096, 4096}}},
        {{{0, 533, 352}}, {{-67, 0, -20}}, {{4096, 4096, 4096}}},
    }},
    {{  // 17
        {{{0, 238, -83}}, {{18, 0, -6}}, {{4096, 4096, 4096}}},
        {{{0, 761, -267}}, {{58, 0, -20}}, {{4096, 4096, 4096}}},
        {{{0, 1284, -450}}, {{98, 0, -34}}, {{4096, 4096, 4096}}},
        {{{0, 1523, -534}}, {{117, 0, -40}}, {{4096, 4096, 4096}}},
    }},
    {{  // 18
        {{{-145, 0, 148}}, {{-19, 0, -14}}, {{4096, 4096, 4096}}},
        {{{-463, 0, 475}}, {{-62, 0, -45}}, {{4096, 4096, 4096}}},
        {{{-782, 0, 803}}, {{-105, 0, -76}}, {{4096, 4096, 4096}}},
        {{{-927, 0, 951}}, {{-125, 0, -91}}, {{4096, 4096, 4096}}},
    }},
    {{  // 19
        {{{-237, 373, 55}}, {{-10, 0, -19}}, {{4096, 4096, 4096}}},
        {{{-760, 1196, 174}}, {{-34, 0, -62}}, {{4096, 4096, 4096}}},
        {{{-1281, 2018, 294}}, {{-58, 0, -105}}, {{4096, 4096, 4096}}},
        {{{-1520, 2392, 349}}, {{-69, 0, -125}}, {{4096, 4096, 4096}}},
    }},
}};
// clang-format on

// a x b, each entry the saturated 4.12 sum that the coprocessor's rotation product forms.
math::Matrix product(gte::Gte& g, const math::Matrix& a, const math::Matrix& b) {
    // The left factor must be in the rotation registers before the rotate call, which then
    // replaces the packed right factor in place. Whatever rotation `g` held earlier is lost, so
    // callers can reuse one register file across products but can't expect it to keep a matrix.
    math::load_rotation(g, a);
    math::PackedMatrix pb = math::pack(b);
    math::gte_rotate(g, pb);
    return math::unpack(pb);
}

// Used as the left factor, this multiplies row i of the other matrix by its i-th entry, so the
// scaling acts after the rotation, along the kart's own axes. 4096 leaves an axis unchanged.
math::Matrix diagonal(std::int16_t x, std::int16_t y, std::int16_t z) {
    return math::Matrix{{{{x, 0, 0}, {0, y, 0}, {0, 0, z}}}};
}

math::SVec3 svec(const I16x3& a) { return {a[0], a[1], a[2]}; }

// Computes the blasted animation from two sines instead of storing it. Each frame needs its angles
// and scale first, because the offset is derived from the matrix they produce.
std::array<AnimFrame, BLASTED_FRAMES> build_blasted() {
    std::array<AnimFrame, BLASTED_FRAMES> frames{};
    gte::Gte g;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(BLASTED_FRAMES); ++i) {
        // The two phases run at a ratio of 2 to 3 and reach 8192 and 12288 at i = 27. Integer
        // division truncates: i = 9 gives a = 2730 and b = 4096.
        const std::int32_t a = i * 8192 / 27;
        const std::int32_t b = i * 12288 / 27;
        const std::int32_t sa = math::sin_cos(a).first;
        const std::int32_t sb = math::sin_cos(b).first;
        AnimFrame& f = frames[static_cast<std::size_t>(i)];
        // The roll is the phase itself and so grows steadily, while the pitch only rocks back and
        // forth: a sine of 4096 gives -585.
        f.angles = {static_cast<std::int16_t>(-sb / 7), 0, static_cast<std::int16_t>(a)};
        // Width and depth pulse together while the height stays fixed. With a sine of 4096 the x
        // scale is 5120 (1.25) and the z scale 4710 (about 1.15).
        f.scale = {static_cast<std::int16_t>(4096 + sa / 4), 4096, static_cast<std::int16_t>(4096 + sa * 6 / 40)};
        const math::Matrix r = math::matrix_from_angles(g, svec(f.angles));
        // The offset below is the pivot minus the transformed pivot. The pivot is (0, 8192, 0), 32
        // units with 8 fraction bits, and multiplying it by a 4.12 column leaves a factor of 8192
        // / 4096 = 2. An upright matrix has m[1][1] = 4096 and gives 0; an upside-down one has
        // -4096 and gives 16384, or 64 units, which still fits 16 bits.
        const math::Matrix scaled = product(g, diagonal(f.scale[0], f.scale[1], f.scale[2]), r);
        // The kart turns about a point 32 units up rather than about its origin.
        f.offset = {static_cast<std::int16_t>(0 - 2 * scaled.m[0][1]),
                    static_cast<std::int16_t>(8192 - 2 * scaled.m[1][1]),
                    static_cast<std::int16_t>(0 - 2 * scaled.m[2][1])};
    }
    return frames;
}

}  // namespace

const std::array<AnimFrame, BLASTED_FRAMES>& blasted_frames() {
    // Built on the first call and kept until the program ends, so the spans that anim_frames makes
    // from it stay valid.
    static const std::array<AnimFrame, BLASTED_FRAMES> frames = build_blasted();
    return frames;
}

// The returned span views static tables and owns nothing. An empty span means no animation: no
// index is below its size, so anim_pose keeps the facing matrix and position.
std::span<const AnimFrame> anim_frames(KartAnim anim) {
    switch (anim.kind) {
        case KartAnim::Kind::None: return {};
        case KartAnim::Kind::WheelieStart: return WHEELIE_START;
        case KartAnim::Kind::WheelieHold: return WHEELIE_HOLD;
        case KartAnim::Kind::WheelieRecover: return WHEELIE_RECOVER;
        case KartAnim::Kind::CrashFall: return CRASH_FALL;
        case KartAnim::Kind::SquishRecover: return SQUISH_RECOVER;
        case KartAnim::Kind::Blasted: return blasted_frames();
        case KartAnim::Kind::Jump:
            // The range test has to come before the subtraction below, since the array index
            // itself is unchecked.
            if (anim.value < FIRST_JUMP_TABLE || anim.value > LAST_JUMP_TABLE) return {};
            return JUMP[anim.value - FIRST_JUMP_TABLE];
    }
    // Reached only when `kind` holds a value outside the cases above.
    return {};
}

// Builds the drawn pose from copies and leaves the driver unchanged. Position work is done with 8
// fraction bits first; the corrections after the shift are in whole units.
Pose anim_pose(const Driver& d) {
    math::Matrix matrix = d.matrix_facing_dir;
    std::int32_t x = d.pos_curr.x;
    std::int32_t y = d.pos_curr.y;
    std::int32_t z = d.pos_curr.z;

    // The pointer test comes first so that drivers without a bot never reach the dereferences. The
    // result also decides the lift at the end.
    const bool blasted_bot = d.bot && (d.bot->flags & 0x2) != 0 && d.bot->damage_state == 2;
    if (blasted_bot) {
        // A blasted retail bot tumbles by its damage timer instead of the tables.
        const std::int32_t r = d.bot->phys.rot_xz;
        // The two axes turn at different rates: r = 10 gives 2560 about x and 2240 about y. The
        // casts keep just the low 16 bits of larger products.
        const math::SVec3 angles{static_cast<std::int16_t>(r * 256), static_cast<std::int16_t>(r * 224), 0};
        gte::Gte g;
        // The tumble is the right factor, so it turns the kart in its own frame before the facing
        // is applied.
        matrix = product(g, matrix, math::matrix_from_angles(g, angles));
    } else {
        const std::span<const AnimFrame> frames = anim_frames(d.matrix_array);
        // An index at or past the end is not clamped to the last frame; the kart simply shows its
        // plain pose.
        if (d.matrix_index < frames.size()) {
            const AnimFrame& f = frames[d.matrix_index];
            // A fresh register file only where the tables turn the kart: most frames need none.
            gte::Gte g;
            const math::Matrix r = math::matrix_from_angles(g, svec(f.angles));
            const math::Matrix scaled = product(g, diagonal(f.scale[0], f.scale[1], f.scale[2]), r);
            const math::Matrix& facing = d.matrix_facing_dir;
            // The order is rotate, scale, then face. Scaling after the facing would stretch the
            // kart along world axes instead of its own.
            matrix = product(g, facing, scaled);
            std::int32_t* axis[3] = {&x, &y, &z};
            for (std::size_t i = 0; i < 3; ++i) {
                // The offset is in the kart's frame, so the facing matrix turns it into the world;
                // the frame's own rotation and scale don't touch it. Three 16-bit products can sum
                // past 32 bits, hence the wide type. With an identity facing, 2232 comes out as
                // 2232, about 8.7 units.
                const std::int64_t turned = static_cast<std::int64_t>(facing.m[i][0]) * f.offset[0] +
                                            static_cast<std::int64_t>(facing.m[i][1]) * f.offset[1] +
                                            static_cast<std::int64_t>(facing.m[i][2]) * f.offset[2];
                *axis[i] = util::wadd(*axis[i], static_cast<std::int32_t>(turned >> 12));
            }
        }
    }

    Pose pose;
    pose.matrix = matrix;
    // Shifting after the offset is added keeps its fraction: 200 + 100 gives 1 unit, while
    // shifting each part first would give 0.
    pose.pos = {util::shr(x, 8), util::shr(y, 8), util::shr(z, 8)};
    pose.pos[1] = util::wadd(pose.pos[1], d.screen_offset_y * 3 / 8);
    // A squished kart is moved 19 units along the normal, not straight up, so the shift follows a
    // slope. A normal of (0, 4096, 0) adds exactly 19 to y.
    if (d.squish_timer != 0) {
        const math::SVec3& n = d.axis_angle2_normal_vec;
        pose.pos[0] = util::wadd(pose.pos[0], util::shr(n.x * 19, 12));
        pose.pos[1] = util::wadd(pose.pos[1], util::shr(n.y * 19, 12));
        pose.pos[2] = util::wadd(pose.pos[2], util::shr(n.z * 19, 12));
    }
    // This path has no table offset, so the lift is added here, in whole units: 32 is the same
    // height as the 8192 pivot in build_blasted.
    if (blasted_bot) pose.pos[1] = util::wadd(pose.pos[1], 32);
    return pose;
}

}  // namespace vehicle
