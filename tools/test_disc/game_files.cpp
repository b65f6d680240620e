#include "test_disc/game_files.hpp"

#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "support/dram_builder.hpp"
#include "support/model_builder.hpp"
#include "support/vram_builder.hpp"
#include "test_disc/pictures.hpp"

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

// The place display's digits 1 to 8, one LOD each: the big font's glyph as a flat model, a quad
// for every run of inked texels of a row, yellow at the top shading to red, its shadow dark. Two
// units a texel at three quarters scale make a digit as tall as the place suffix beside it.
ModelSpec big_digits_model() {
    ModelSpec m{"big1", 56, {}};
    for (char digit = '1'; digit <= '8'; ++digit) {
        const Picture g = glyph(digit, true);
        LodSpec lod;
        lod.name = fmt::format("big{}", digit);
        lod.scale = {3072, 3072, 4096};
        for (std::uint32_t row = 0; row <= g.h; ++row) {
            const std::uint32_t green = 230 - 200 * row / g.h;
            lod.colours.push_back(255u | green << 8 | 40u << 16);
        }
        const auto shadow = static_cast<std::uint32_t>(lod.colours.size());
        lod.colours.push_back(0x100808);
        std::vector<std::array<std::uint8_t, 3>> xyz;
        for (std::uint32_t y = 0; y < g.h; ++y)
            for (std::uint32_t x = 0; x < g.w;) {
                const std::uint8_t kind = g.at(x, y);
                std::uint32_t end = x + 1;
                while (end < g.w && g.at(end, y) == kind) ++end;
                if (kind != ink::CLEAR) {
                    const auto x0 = static_cast<std::uint8_t>(2 * x), x1 = static_cast<std::uint8_t>(2 * end);
                    const auto y0 = static_cast<std::uint8_t>(2 * (g.h - y)), y1 = static_cast<std::uint8_t>(2 * (g.h - y - 1));
                    const std::uint32_t top = kind == ink::GREY ? y : shadow, bottom = kind == ink::GREY ? y + 1 : shadow;
                    lod.commands.insert(lod.commands.end(), {vc(1, 0, top, NEW_STRIP), vc(1, 0, top), vc(1, 0, bottom), vc(1, 0, bottom)});
                    xyz.insert(xyz.end(), {{x0, y0, 0}, {x1, y0, 0}, {x0, y1, 0}, {x1, y1, 0}});
                }
                x = end;
            }
        lod.frame = plain({0, 0, 0}, xyz);
        m.lods.push_back(std::move(lod));
    }
    return m;
}


// The fonts and HUD pictures: two 4-bit pages in the lower row of the picture memory, clear of the
// tracks' pages and of the older page above, with the palette of pictures.hpp.
constexpr std::uint16_t FONT_TPAGE = 0x18;  // 4-bit, page at x 512, row 256
constexpr std::uint16_t ICON_TPAGE = 0x19;  // 4-bit, page at x 576, row 256

Placement picture_at(std::uint8_t u, std::uint8_t v, std::uint8_t w, std::uint8_t h, std::uint16_t tpage) {
    return rect(u, v, w, h, PICTURE_CLUT, tpage);
}

struct HudArt {
    Page fonts, icons;
    std::vector<IconSpec> big, small;  // the font groups (the small one ends with the minimap's dots)
    std::vector<IconSpec> loose;       // icons of the table alone
    IconSpec fruit, map, fire;
};

// The icon numbers the HUD looks up: portraits by racer, weapons by sheet cell.
constexpr std::array<std::uint32_t, 16> PORTRAIT_IDS = {32, 33, 34, 35, 36, 37, 38, 39, 43, 41, 40, 42, 44, 53, 54, 55};
constexpr std::array<std::uint32_t, 16> WEAPON_IDS = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21, 23, 50};

// Colours that tell pictures apart.
constexpr std::array<std::uint8_t, 13> HUES = {ink::RED, ink::GREEN, ink::BLUE, ink::YELLOW, ink::ORANGE, ink::CYAN, ink::MAGENTA,
                                               ink::PURPLE, ink::BROWN, ink::PINK, ink::DIM_GREEN, ink::DIM_RED, ink::GREY};

Picture disc_picture(std::uint32_t w, std::uint32_t h, float cx, float cy, float rx, float ry, std::uint8_t fill) {
    Picture p(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const float dx = (float(x) + 0.5f - cx) / rx, dy = (float(y) + 0.5f - cy) / ry;
            const float d = dx * dx + dy * dy;
            if (d <= 1.0f) p.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), d > 0.7f ? ink::DARK : fill);
        }
    return p;
}

HudArt make_hud_art() {
    HudArt a;
    const auto chars = font_characters();
    for (std::uint32_t i = 0; i < 64; ++i) {
        const auto u = static_cast<std::uint8_t>(16 * (i % 16)), v = static_cast<std::uint8_t>(16 * (i / 16));
        a.fonts.put(glyph(chars[i], true), u, v);
        a.big.push_back(icon(fmt::format("big{}", i), 200 + i, picture_at(u, v, 16, 16, FONT_TPAGE)));
    }
    // The small font: exactly the glyphs 0 to 48 and 51 to 56 of the character list, so that the
    // program adds its own seven; its icons 49 and 50 are the minimap's dots (a dot's size counts
    // no last texel).
    for (std::uint32_t i = 0; i < 57; ++i) {
        const auto u = static_cast<std::uint8_t>(8 * (i % 32)), v = static_cast<std::uint8_t>(64 + 8 * (i / 32));
        if (i == 49 || i == 50) {
            const std::uint8_t size = i == 49 ? 5 : 7;
            a.fonts.put(disc_picture(size, size, size / 2.0f, size / 2.0f, size / 2.0f, size / 2.0f, ink::GREY), u, v);
            a.small.push_back(icon(i == 49 ? "dot" : "dot_followed", 300 + i,
                                   picture_at(u, v, static_cast<std::uint8_t>(size + 1), static_cast<std::uint8_t>(size + 1), FONT_TPAGE)));
            continue;
        }
        a.fonts.put(glyph(chars[i], false), u, v);
        a.small.push_back(icon(fmt::format("small{}", i), 300 + i, picture_at(u, v, 8, 8, FONT_TPAGE)));
    }
    // The speedometer's digit strip: digit d in the 7 x 7 cell at column 35 + 7 d, row 7.
    Picture strip(120, 14);
    for (std::uint32_t d = 0; d < 10; ++d) {
        const Picture g = glyph(static_cast<char>('0' + d), false);
        for (std::uint32_t y = 0; y < 7; ++y)
            for (std::uint32_t x = 0; x < 7; ++x)
                if (g.at(x, y) == ink::GREY) strip.set(static_cast<std::int32_t>(35 + 7 * d + x), static_cast<std::int32_t>(7 + y), ink::WHITE);
    }
    a.fonts.put(strip, 0, 96);
    a.loose.push_back(icon("speeddigits", 66, picture_at(0, 96, 120, 14, FONT_TPAGE)));
    // The fruit: a red ball with a green leaf (its size counts no last texel).
    Picture fruit = disc_picture(15, 15, 7.5f, 8.5f, 7.0f, 6.5f, ink::RED);
    for (std::int32_t k = 0; k < 4; ++k) {
        fruit.set(8 + k, k == 0 || k == 3 ? 2 : 1, ink::GREEN);
        fruit.set(8 + k, 2, ink::GREEN);
    }
    for (const auto& [x, y] : {std::pair{7, 3}, std::pair{5, 5}, std::pair{4, 6}}) fruit.set(x, y, ink::WHITE);
    a.fonts.put(fruit, 128, 96);
    a.fruit = icon("fruit", 29, picture_at(128, 96, 16, 16, FONT_TPAGE));
    // The start lights: a dim and a lit lamp of each colour, 48 x 32.
    const std::array<std::pair<const char*, std::uint8_t>, 4> lamps = {
        {{"lightredoff", ink::DIM_RED}, {"lightredon", ink::RED}, {"lightgreenoff", ink::DIM_GREEN}, {"lightgreenon", ink::GREEN}}};
    for (std::uint32_t k = 0; k < 4; ++k) {
        Picture lamp = disc_picture(48, 32, 24.0f, 16.0f, 15.0f, 15.0f, lamps[k].second);
        if (k % 2 == 1) {  // a glint on the lit ones
            for (std::int32_t y = 0; y < 3; ++y) {
                lamp.set(18 + y, 8 + y, ink::WHITE);
                lamp.set(19 + y, 8 + y, ink::WHITE);
            }
        }
        a.fonts.put(lamp, 48 * k, 112);
        a.loose.push_back(icon(lamps[k].first, 60 + k, picture_at(static_cast<std::uint8_t>(48 * k), 112, 48, 32, FONT_TPAGE)));
    }
    // The homing tracker: a 32 x 15 corner bracket, mirrored four ways into a frame, with an arrow
    // toward the middle; white, which the tracker tints red (its size counts no last texel).
    Picture corner(32, 15);
    for (std::int32_t x = 0; x < 14; ++x)
        for (std::int32_t y = 0; y < 4; ++y) corner.set(x, y, y == 3 || x == 13 ? ink::DARK : ink::WHITE);
    for (std::int32_t y = 0; y < 13; ++y)
        for (std::int32_t x = 0; x < 4; ++x) corner.set(x, y, (y == 12 || x == 3) && y > 2 ? ink::DARK : ink::WHITE);
    for (std::int32_t k = 0; k < 6; ++k)
        for (std::int32_t j = 0; j <= k; ++j) corner.set(20 + k, 8 + j, ink::WHITE);
    a.fonts.put(corner, 192, 112);
    a.loose.push_back(icon("tracker", 45, picture_at(192, 112, 33, 16, FONT_TPAGE)));
    // The weapon glint: one quarter (47 x 31) of a bright ellipse centred on its far corner.
    a.fonts.put(disc_picture(47, 31, 47.0f, 31.0f, 44.0f, 28.0f, ink::WHITE), 0, 144);
    a.loose.push_back(icon("glint", 49, picture_at(0, 144, 47, 31, FONT_TPAGE)));

    // The minimap's picture of the test level: the drivable square, the ring the karts race
    // round (radius 1536 of 2048 units) and the finish line at its node 0.
    Picture map(64, 64);
    for (std::int32_t y = 0; y < 64; ++y)
        for (std::int32_t x = 0; x < 64; ++x) {
            const float d = std::hypot(float(x) + 0.5f - 32.0f, float(y) + 0.5f - 32.0f);
            const bool rim = x == 0 || y == 0 || x == 63 || y == 63;
            map.set(x, y, rim ? ink::DARK : d > 21.0f && d < 27.0f ? ink::GREY : ink::DIM_GREEN);
        }
    for (std::int32_t x = 53; x < 59; ++x) map.set(x, 32, ink::WHITE);
    a.fonts.put(map, 96, 144);
    a.map = icon("map", 4, picture_at(96, 144, 65, 65, FONT_TPAGE));
    // The flame jets' fire: a tongue of flame, yellow inside orange inside red.
    Picture fire(32, 32);
    for (std::int32_t y = 0; y < 32; ++y)
        for (std::int32_t x = 0; x < 32; ++x) {
            const float half = 13.0f * std::sin(float(y) / 32.0f * 3.14159f) * (0.4f + 0.6f * float(y) / 32.0f);
            const float dx = std::fabs(float(x) + 0.5f - 16.0f);
            if (dx < half) fire.set(x, y, dx < half * 0.35f ? ink::YELLOW : dx < half * 0.7f ? ink::ORANGE : ink::RED);
        }
    a.fonts.put(fire, 160, 144);
    a.fire = icon("fire", 400, picture_at(160, 144, 32, 32, FONT_TPAGE));

    // The racers' portraits, 43 x 25, each its own colour with the racer's number.
    for (std::uint32_t k = 0; k < 16; ++k) {
        const auto u = static_cast<std::uint8_t>(43 * (k % 5)), v = static_cast<std::uint8_t>(25 * (k / 5));
        a.icons.put(badge(43, 25, HUES[k % HUES.size()], std::to_string(k)), u, v);
        a.loose.push_back(icon(fmt::format("face{}", k), PORTRAIT_IDS[k], picture_at(u, v, 43, 25, ICON_TPAGE)));
    }
    // The weapons, 48 x 32 upright and stored on their side (32 x 48): each its own colour with
    // its icon number.
    for (std::uint32_t c = 0; c < 16; ++c) {
        const Picture upright = badge(48, 32, HUES[(c + 5) % HUES.size()], std::to_string(WEAPON_IDS[c]));
        Picture side(32, 48);
        for (std::uint32_t y = 0; y < 32; ++y)
            for (std::uint32_t x = 0; x < 48; ++x) side.set(static_cast<std::int32_t>(31 - y), static_cast<std::int32_t>(x), upright.at(x, y));
        const auto u = static_cast<std::uint8_t>(32 * (c % 8)), v = static_cast<std::uint8_t>(100 + 48 * (c / 8));
        a.icons.put(side, u, v);
        a.loose.push_back(icon(fmt::format("weapon{}", WEAPON_IDS[c]), WEAPON_IDS[c], picture_at(u, v, 32, 48, ICON_TPAGE)));
    }
    return a;
}

const HudArt& hud_art() {
    static const HudArt art = make_hud_art();
    return art;
}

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
    for (std::int16_t id : ids) models.push_back(id == 56 ? big_digits_model() : small_model(id));
    support::write_model_list(b.payload, 4, models, &b.slots);

    std::vector<IconGroupSpec> groups = {
        {"tires", 0, {icon("tire0", 110, indexed(0, 64, 16, 16)), icon("tire1", 111, indexed(16, 64, 16, 16))}},
        {"smoke", 1, {icon("smoke", 112, indexed(32, 64, 16, 16))}},
        {"shadows", 2,
         {icon("shadow0", 0, indexed(48, 64, 16, 8)), icon("shadow1", 1, indexed(48, 72, 16, 8)),
          icon("tiremark", 47, indexed(64, 64, 8, 8))}},
        {"bigfont", 4, hud_art().big},
        {"smallfont", 5, hud_art().small},
        {"fruit", 11, {hud_art().fruit}},
    };
    // The pack's one table header serves both readers: the icon count and records at +0 and +4,
    // the group count and pointers at +8 and +12.
    std::vector<IconSpec> all;
    for (const auto& g : groups) all.insert(all.end(), g.icons.begin(), g.icons.end());
    all.insert(all.end(), hud_art().loose.begin(), hud_art().loose.end());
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
    const HudArt& art = hud_art();
    return support::vram_list_file(std::vector{clut, page, picture, picture_clut(), art.fonts.rect(512, 256, 256),
                                               art.icons.rect(576, 256, 256)});
}

}  // namespace test_disc

namespace test_disc {

namespace {

// The menu's icon of each game track, by track id, as the track panel looks them up.
constexpr std::array<std::uint32_t, 18> TRACK_ICON_IDS = {83, 84, 79, 81, 89, 90, 91, 76, 87, 78, 77, 82, 80, 88, 67, 68, 85, 86};

// Track t's picture: its own colour, a lighter ring like the course's, and its number.
Picture track_picture(std::uint32_t t) {
    Picture p = badge(169, 71, HUES[t % HUES.size()], "");
    for (std::uint32_t y = 4; y + 4 < 71; ++y)
        for (std::uint32_t x = 4; x + 4 < 169; ++x) {
            const float dx = (float(x) - 120.0f) / 40.0f, dy = (float(y) - 35.5f) / 28.0f;
            const float d = dx * dx + dy * dy;
            if (d > 0.55f && d < 1.0f) p.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), d < 0.62f || d > 0.93f ? ink::DARK : ink::GREY);
        }
    const Picture label = text_picture(fmt::format("TRACK {}", t + 1), true, ink::WHITE);
    for (std::uint32_t y = 0; y < label.h; ++y)
        for (std::uint32_t x = 0; x < label.w; ++x)
            if (label.at(x, y) != ink::CLEAR) p.set(static_cast<std::int32_t>(8 + x), static_cast<std::int32_t>(27 + y), label.at(x, y));
    return p;
}

// Three pictures a page, one above the other.
std::uint16_t track_tpage(std::uint32_t t) { return static_cast<std::uint16_t>(t / 3); }
std::uint8_t track_v(std::uint32_t t) { return static_cast<std::uint8_t>(71 * (t % 3)); }

}  // namespace

std::vector<std::uint8_t> menu_vram_file() {
    std::vector<support::VramRect> rects;
    for (std::uint32_t page = 0; page < 6; ++page) {
        Page pictures;
        for (std::uint32_t t = 3 * page; t < 3 * page + 3; ++t) pictures.put(track_picture(t), 0, track_v(t));
        rects.push_back(pictures.rect(static_cast<std::int16_t>(64 * page), 0, 213));
    }
    return support::vram_list_file(rects);
}

std::vector<std::uint8_t> menu_level_file(std::size_t level_size) {
    support::DramBuilder b;
    b.payload.zeros(64);
    std::vector<IconSpec> icons;
    for (std::uint32_t t = 0; t < 18; ++t)
        icons.push_back(icon(fmt::format("track{}", t), TRACK_ICON_IDS[t], picture_at(0, track_v(t), 169, 71, track_tpage(t))));
    b.put_pointer(60, support::write_icon_table(b.payload, icons, &b.slots));
    std::uint32_t x = 216;
    while (b.payload.bytes.size() < level_size) {
        x = x * 1103515245u + 12345u;
        b.payload.u8(static_cast<std::uint8_t>(x >> 16));
    }
    return b.build();
}

}  // namespace test_disc

namespace test_disc {

TrackIcons track_icons(std::uint32_t at, bool fire) {
    support::ByteWriter w;
    w.zeros(at);
    std::vector<IconGroupSpec> groups;
    if (fire) groups.push_back({"fire", 10, {hud_art().fire}});
    const std::vector<IconSpec> icons = {hud_art().map};
    const std::uint32_t table = support::write_icon_table(w, icons);
    // One header serves both readers, as in the racer pack: the icon count and records at +0 and
    // +4, the group count and pointers at +8 and +12.
    const std::uint32_t header = support::write_icon_group_table(w, groups);
    w.put_u32(header, static_cast<std::uint32_t>(icons.size()));
    w.put_u32(header + 4, table + 8);
    return {std::vector<std::uint8_t>(w.bytes.begin() + at, w.bytes.end()), header};
}

std::array<std::int16_t, 10> track_map_view() {
    // x and z from -2048 to 2048 onto 64 map pixels each, the level's origin at the picture's
    // middle (468, 163) in the map's own frame, where the picture's bottom right corner is
    // (500, 195); icon 4 alone. A dot's top left corner stands on the map point, and its node is
    // 6 x 6 map pixels (twice and three times the followed dot's 6 x 6 texels across and down):
    // the origin lies half a dot up and left of the middle, so that a dot is centred on its kart
    // and the karts' on the outer lane stay inside the picture.
    return {2048, 2048, -2048, -2048, 64, 32, 468 - 3, 179 - 3, 0, 1};
}

}  // namespace test_disc
