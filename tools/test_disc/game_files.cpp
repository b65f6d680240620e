#include "test_disc/game_files.hpp"

#include <fmt/format.h>

#include "support/dram_builder.hpp"
#include "support/model_builder.hpp"
#include "support/vram_builder.hpp"

namespace test_disc {

namespace {

using support::AnimationSpec;
using support::FrameSpec;
using support::IconGroupSpec;
using support::IconSpec;
using support::LodSpec;
using support::ModelSpec;
using support::Placement;

// A picture of `w` x `h` texels at (u, v) of a texture page.
Placement rect(std::uint8_t u, std::uint8_t v, std::uint8_t w, std::uint8_t h, std::uint16_t clut, std::uint16_t tpage) {
    const auto u1 = static_cast<std::uint8_t>(u + w - 1), v1 = static_cast<std::uint8_t>(v + h - 1);
    return {.uv = {{{u, v}, {u1, v}, {u, v1}, {u1, v1}}}, .clut = clut, .tpage = tpage};
}

Placement indexed(std::uint8_t u, std::uint8_t v, std::uint8_t w, std::uint8_t h) {
    return rect(u, v, w, h, INDEXED_CLUT, INDEXED_TPAGE);
}

// Vertex command: stack slot, texture number, colour index and flags.
std::uint32_t vc(std::uint32_t slot, std::uint32_t texture, std::uint32_t colour, std::uint32_t flags = 0) {
    return texture | colour << 9 | slot << 16 | flags;
}
constexpr std::uint32_t NEW_STRIP = 1u << 31, FAN = 1u << 30, REUSE = 1u << 26;

FrameSpec plain(std::array<std::int16_t, 3> offsets, const std::vector<std::array<std::uint8_t, 3>>& xyz) {
    FrameSpec f{offsets, {}};
    // Plain vertex data stores x, z, y.
    for (const auto& v : xyz) f.data.insert(f.data.end(), {v[0], v[2], v[1]});
    return f;
}

// A kart-like box: eight corners drawn as a textured strip over the top and sides and a fan for
// the back, with a colour command between them.
LodSpec body_lod() {
    LodSpec lod;
    lod.name = "body_hi";
    lod.half20 = 0x40;
    lod.half22 = 2;
    lod.scale = {4096, 4096, 6144};
    lod.colours = {0x808080, 0x2040C0, 0xC04020, 0x20C040, 0xFFFFFF};
    lod.textures = {indexed(0, 0, 32, 32), indexed(32, 0, 32, 32), rect(0, 0, 16, 16, 0, DIRECT_TPAGE)};
    lod.commands = {
        vc(1, 1, 0, NEW_STRIP), vc(2, 1, 1), vc(3, 1, 2), vc(4, 2, 3), vc(5, 2, 1), vc(6, 2, 2),
        1 << 9 | 4 << 2,
        vc(7, 3, 0, NEW_STRIP), vc(8, 3, 1), vc(1, 3, 2, REUSE), vc(3, 3, 3, REUSE | FAN), vc(5, 0, 4, REUSE | FAN),
    };
    const std::vector<std::array<std::uint8_t, 3>> box = {
        {0, 40, 0}, {80, 40, 0}, {0, 40, 120}, {80, 40, 120}, {0, 0, 120}, {80, 0, 120}, {0, 0, 0}, {80, 0, 0},
    };
    lod.frame = plain({-40, -20, -60}, box);
    // Idle: the body bobs by a texel.
    std::vector<std::array<std::uint8_t, 3>> up = box;
    for (auto& v : up) v[1] = static_cast<std::uint8_t>(v[1] + 1);
    lod.animations.push_back({"idle", 2, {}, {plain({-40, -20, -60}, box), plain({-40, -20, -60}, up)}});
    // Steer: three frames at half rate, two stored, in the bit stream. The first corner is
    // stored whole (8-bit fields); every other corner is the one before plus its delta word's
    // addends plus 2-bit fields: 0 in the first frame, (1, 0, 1) in the second, which skews it.
    std::vector<std::uint32_t> deltas = {support::delta_word(8, 8, 8, 0, 0, 0)};
    support::BitStream straight, skewed;
    for (support::BitStream* s : {&straight, &skewed}) {
        for (std::uint8_t c : box[0]) s->push(c, 8);
    }
    for (std::size_t i = 1; i < box.size(); ++i) {
        deltas.push_back(support::delta_word(2, 2, 2, box[i][0] - box[i - 1][0], box[i][1] - box[i - 1][1],
                                             box[i][2] - box[i - 1][2]));
        for (std::uint32_t k = 0; k < 3; ++k) straight.push(0, 2);
        for (std::uint32_t field : {1u, 0u, 1u}) skewed.push(field, 2);
    }
    lod.animations.push_back({"steer", 3 | 0x8000, deltas,
                              {FrameSpec{{-40, -20, -60}, straight.bytes()}, FrameSpec{{-40, -20, -60}, skewed.bytes()}}});
    return lod;
}

LodSpec low_lod() {
    LodSpec lod;
    lod.name = "body_lo";
    lod.colours = {0x404040};
    lod.commands = {vc(1, 0, 0, NEW_STRIP), vc(2, 0, 0), vc(3, 0, 0), vc(4, 0, 0)};
    lod.frame = plain({-40, -20, -60}, {{0, 40, 0}, {80, 40, 0}, {0, 40, 120}, {80, 40, 120}});
    return lod;
}

// One textured triangle, for the pack's many small models.
ModelSpec small_model(std::int16_t id) {
    LodSpec lod;
    lod.name = fmt::format("m{}", id);
    lod.colours = {0xFFFFFF};
    lod.textures = {indexed(static_cast<std::uint8_t>(id % 8 * 8), 32, 8, 8)};
    lod.commands = {vc(1, 1, 0, NEW_STRIP), vc(2, 1, 0), vc(3, 1, 0)};
    lod.frame = plain({-8, -8, -8}, {{0, 0, 0}, {16, 0, 0}, {0, 16, 0}});
    return {fmt::format("model{}", id), id, {lod}};
}

IconSpec icon(const std::string& name, std::uint32_t id, Placement p) { return {name, id, p}; }

}  // namespace

std::vector<std::uint8_t> racer_file(std::uint32_t racer) {
    support::DramBuilder b;
    ModelSpec model{fmt::format("racer{:02}", racer), static_cast<std::int16_t>(racer), {body_lod(), low_lod()}};
    support::write_model(b.payload, model, &b.slots);
    return b.build();
}

std::vector<std::int16_t> racer_pack_model_ids() {
    std::vector<std::int16_t> ids = {6, 38, 39, 41, 43};
    for (std::int16_t id = 44; id <= 51; ++id) ids.push_back(id);
    for (std::int16_t id : {54, 55, 56, 57, 58, 59, 62, 64, 66, 68, 69, 70, 71, 86, 90, 93, 94}) ids.push_back(id);
    return ids;
}

std::vector<std::uint8_t> racer_pack_file(const std::vector<std::int16_t>& ids) {
    support::DramBuilder b;
    b.payload.zeros(4 + 4 * (ids.size() + 1));
    std::vector<ModelSpec> models;
    for (std::int16_t id : ids) models.push_back(small_model(id));
    support::write_model_list(b.payload, 4, models, &b.slots);

    std::vector<IconGroupSpec> groups = {
        {"tires", 0, {icon("tire0", 10, indexed(0, 64, 16, 16)), icon("tire1", 11, indexed(16, 64, 16, 16))}},
        {"smoke", 1, {icon("smoke", 12, indexed(32, 64, 16, 16))}},
        {"shadows", 2,
         {icon("shadow0", 0, indexed(48, 64, 16, 8)), icon("shadow1", 1, indexed(48, 72, 16, 8)),
          icon("tiremark", 47, indexed(64, 64, 8, 8))}},
        {"bigfont", 4, {}},
        {"smallfont", 5, {}},
    };
    for (std::uint32_t i = 0; i < 10; ++i) {
        const auto k = static_cast<std::uint8_t>(i);
        groups[3].icons.push_back(icon(fmt::format("big{}", i), 100 + i, indexed(static_cast<std::uint8_t>(k * 16), 96, 16, 16)));
        groups[4].icons.push_back(icon(fmt::format("small{}", i), 200 + i, indexed(static_cast<std::uint8_t>(k * 8), 112, 8, 8)));
    }
    // The minimap's dots are icons 49 and 50 of the small font's group.
    for (std::uint32_t i = static_cast<std::uint32_t>(groups[4].icons.size()); i < 49; ++i)
        groups[4].icons.push_back(icon(fmt::format("fill{}", i), 300 + i, indexed(0, 112, 8, 8)));
    groups[4].icons.push_back(icon("dot", 349, indexed(80, 64, 4, 4)));
    groups[4].icons.push_back(icon("dot_followed", 350, indexed(84, 64, 4, 4)));
    // The pack's one table header serves both readers: the icon count and records at +0 and +4,
    // the group count and pointers at +8 and +12.
    std::vector<IconSpec> all;
    for (const auto& g : groups) all.insert(all.end(), g.icons.begin(), g.icons.end());
    const std::uint32_t icons = support::write_icon_table(b.payload, all, &b.slots);
    const std::uint32_t table = support::write_icon_group_table(b.payload, groups, &b.slots);
    b.payload.put_u32(table, static_cast<std::uint32_t>(all.size()));
    b.put_pointer(table + 4, icons + 8);
    b.put_pointer(0, table);
    return b.build();
}

std::vector<std::uint8_t> shared_vram_file() {
    // 16 colours: 0 is transparent, then a ramp of greys and a few hues, one semi-transparent.
    support::VramRect clut{.x = 0, .y = 480, .w = 16, .h = 1, .texels = {}};
    for (std::uint16_t i = 0; i < 16; ++i) {
        const auto g = static_cast<std::uint16_t>(i * 2);
        clut.texels.push_back(i == 0 ? 0 : static_cast<std::uint16_t>(g | g << 5 | g << 10));
    }
    clut.texels[13] = 0x001F;
    clut.texels[14] = 0x03E0;
    clut.texels[15] = 0x8000 | 0x7C00;
    // A 256 x 128 page of 4-bit indices (64 texels a row): diagonal stripes of every colour.
    support::VramRect page{.x = 512, .y = 0, .w = 64, .h = 128, .texels = {}};
    for (std::uint32_t y = 0; y < 128; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint16_t t = 0;
            for (std::uint32_t k = 0; k < 4; ++k) t = static_cast<std::uint16_t>(t | ((4 * x + k + y) / 4 % 16) << (4 * k));
            page.texels.push_back(t);
        }
    }
    // A 32 x 32 picture of direct colours: red across, green down.
    support::VramRect picture{.x = 640, .y = 256, .w = 32, .h = 32, .texels = {}};
    for (std::uint16_t y = 0; y < 32; ++y) {
        for (std::uint16_t x = 0; x < 32; ++x) picture.texels.push_back(static_cast<std::uint16_t>(x | y << 5 | 8 << 10));
    }
    return support::vram_list_file(std::vector{clut, page, picture});
}

}  // namespace test_disc
