/*
 * Builds a small textured level, its VRAM picture and extra instances to place in a level. Records
 * are appended to a TextureArea, which returns each one's payload offset and notes where pointer
 * words lie; quads and instances then refer to those offsets. A record must therefore be written
 * before anything that points at it. The helpers that add instances write models into the area but
 * do not copy its bytes or slots into the level, so their caller has to do that once the last
 * record is written.
 */
#include "support/scene_fixture.hpp"

namespace support {

// Fills the CLUT row and the three pages, whose word ranges 320-383, 384-511 and 512-767 do not
// overlap. Texel u = 130 has index 130 / 64 = 2: it goes into word 352 shifted by 8, into word 449
// unshifted, and into word 642 as the colour itself. The packed pages are built with |=, which
// relies on the zeroed start.
std::vector<std::uint16_t> scene_vram_texels() {
    std::vector<std::uint16_t> t(1024 * 512, 0);
    const std::array<std::uint16_t, 4> colours{0, VRAM_WHITE, VRAM_SEMI_RED, VRAM_GREEN};
    for (std::size_t i = 0; i < 4; ++i) t[480 * 1024 + i] = colours[i];
    for (std::size_t v = 0; v < 256; ++v) {
        for (std::size_t u = 0; u < 256; ++u) {
            const std::uint16_t index = static_cast<std::uint16_t>(u / 64);
            // 4-bit page at x 320: four indices per word.
            t[v * 1024 + 320 + u / 4] |= static_cast<std::uint16_t>(index << (4 * (u % 4)));
            // 8-bit page at x 384: two indices per word.
            t[v * 1024 + 384 + u / 2] |= static_cast<std::uint16_t>(index << (8 * (u % 2)));
            // 15-bit page at x 512: the colours themselves.
            t[v * 1024 + 512 + u] = colours[index];
        }
    }
    return t;
}

std::uint32_t TextureArea::layout(const std::array<Placement, 3>& p, const Placement* fourth) {
    w.align(4);
    const std::uint32_t start = at();
    for (const auto& q : p) write_placement(w, q);
    if (fourth) {
        write_placement(w, *fourth);
    } else {
        // The slot is noted before the word is written, while at() is still the word's own offset.
        // The word and 8 zero bytes fill the 12 bytes of a placement, keeping the layout at 48.
        slots.push_back(at());
        w.u32(0);
        w.zeros(8);
    }
    return start;
}

std::uint32_t TextureArea::rect(const Placement& p) {
    w.align(4);
    const std::uint32_t start = at();
    write_placement(w, p);
    return start;
}

std::uint32_t TextureArea::pointer(std::uint32_t target) {
    w.align(4);
    const std::uint32_t start = at();
    slots.push_back(start);
    w.u32(target);
    return start;
}

std::uint32_t TextureArea::model(const ModelSpec& desc) {
    w.align(4);
    // The model writer stores offsets of the buffer it appends to, so it writes into one that
    // stands for the whole payload so far.
    const std::uint32_t start = at();
    ByteWriter whole;
    whole.zeros(start);
    // The leading zeros make every offset the writer stores or adds to slots a payload offset
    // already, so nothing needs relocating. The padding is then left out and just the new bytes
    // are appended.
    const std::uint32_t offset = write_model(whole, desc, &slots);
    w.raw(whole.bytes.data() + start, whole.size() - start);
    return offset;
}

// Writes a 12-byte head and one pointer per frame, the first frame also being the current one. Two
// frames take 20 bytes, with slots at start, start + 12 and start + 16. Without frames the current
// pointer is 0 but still a slot.
std::uint32_t TextureArea::animated(std::int16_t timing, std::uint16_t skip, const std::vector<std::uint32_t>& frames) {
    w.align(4);
    const std::uint32_t start = at();
    slots.push_back(start);
    w.u32(frames.empty() ? 0 : frames[0]);
    w.i16(static_cast<std::int16_t>(frames.size()));
    w.i16(timing);
    w.u16(skip);
    w.u16(0);
    for (auto f : frames) {
        slots.push_back(at());
        w.u32(f);
    }
    return start;
}

Placement column_placement(std::uint16_t tpage, std::uint32_t column, std::uint16_t clut) {
    // Both edges are inclusive, so column 3 spans 192 to 255, the most a byte holds; a higher
    // column would wrap.
    const auto u0 = static_cast<std::uint8_t>(64 * column), u1 = static_cast<std::uint8_t>(64 * column + 63);
    Placement p;
    p.uv = {{{u0, 0}, {u1, 0}, {u0, 63}, {u1, 63}}};
    p.clut = clut;
    p.tpage = tpage;
    return p;
}

SceneLevel scene_level_spec() {
    SceneLevel s;
    s.desc = drivable_lev_spec();
    TextureArea area;
    const Placement white = column_placement(TPAGE_4BIT, 1);
    const Placement green = column_placement(TPAGE_4BIT, 3);
    s.layout_white = area.layout({white, white, white});
    s.layout_green = area.layout({green, green, green}, &green);
    s.layout_8bit = area.layout({column_placement(TPAGE_8BIT, 1), column_placement(TPAGE_8BIT, 1), column_placement(TPAGE_8BIT, 1)});
    s.animated = area.animated(0, 0, {s.layout_white, s.layout_green});
    s.low = area.rect(column_placement(TPAGE_15BIT, 3));
    // The level gets a copy of the bytes, so records added to area after this point would not
    // reach it.
    s.desc.texture_area = area.w.bytes;
    s.slots = area.slots;

    auto& q = s.desc.quads;
    q[0].texture_ptrs = {s.layout_white, s.layout_white, s.layout_white, s.layout_white};
    // The added 1 sets the pointer to the animated record apart from the plain layout offsets used
    // on the other quads.
    q[1].texture_ptrs = {s.animated + 1, 0, 0, 0};
    q[2].low_texture_ptr = s.low;
    q[5].texture_ptrs = {s.layout_8bit, s.layout_8bit, s.layout_8bit, s.layout_8bit};
    q[5].flags |= 0x40;
    q[5].terrain = 1;

    // Quad 15 alone in a water leaf.
    s.desc.bsp[0].children = {static_cast<std::uint16_t>(0x4000 | 1), static_cast<std::uint16_t>(0x4000 | 2), 0xFFFF, 0xFFFF};
    s.desc.bsp[1].quad_count = 15;
    LevBspSpec water = s.desc.bsp[1];
    water.flags = 2;
    water.first_quad = 15;
    water.quad_count = 1;
    // The root's second child refers to index 2, so this node must land there: the base level has
    // to bring exactly two nodes.
    s.desc.bsp.push_back(water);
    LevWaterSpec w;
    const std::uint16_t v15 = q[15].vertices[0];
    w.vertices = {{v15, {}}};
    w.vertices[0].second[1] = 0xFFFF;
    // The same corners, CLUT and page as column_placement(TPAGE_15BIT, 1), the white column,
    // spelled out as bytes with the low byte of each word first.
    w.env_map = {64, 0, static_cast<std::uint8_t>(SCENE_CLUT & 0xFF), static_cast<std::uint8_t>(SCENE_CLUT >> 8), 127, 0,
                 static_cast<std::uint8_t>(TPAGE_15BIT & 0xFF), static_cast<std::uint8_t>(TPAGE_15BIT >> 8), 64, 63, 127, 63};
    s.desc.water = w;

    // The centre vertex sways and pulses, phase 0, colour (200, 100, 50).
    s.desc.scenery = {{40, 0u, 0xC000u << 16, 200u | (100u << 8) | (50u << 16)}};

    LevSkySpec sky;
    sky.vertices = {{{0, 600, 0}, {128, 128, 128}}, {{30000, 0, 0}, {255, 0, 0}}, {{0, 0, 30000}, {0, 0, 255}}};
    // Faces 0 and 3 hold the same triangle with opposite winding.
    sky.faces[0] = {{0, 1, 2}};
    sky.faces[3] = {{2, 1, 0}};
    s.desc.skybox = sky;
    return s;
}

namespace {

// A solid of four faces, 200 units wide and high, standing on the model's origin, in one colour
// (red in the low byte); its plain frames sink it `sink` units. Plain frames store a vertex's
// second coordinate in its third byte.
LodSpec solid(std::uint32_t colour, std::int16_t sink = 0) {
    LodSpec lod;
    lod.colours = {colour};
    // A strip round the four corners and back to the first two: every face once.
    lod.commands = {0x00010000, 0x00020000, 0x00030000, 0x00040000, 0x04010000, 0x04020000};
    // The first three numbers are the frame's origin, added to each vertex. The last vertex, bytes
    // 100, 60, 200, is x 100, z 60, y 200 and so ends up at (0, 200, 0) without a sink: the tip
    // above three ground corners. Six commands share these four vertices, the last two going back
    // to slots 1 and 2.
    lod.frame = FrameSpec{{-100, static_cast<std::int16_t>(-sink), -60}, {0, 0, 0, 200, 0, 0, 100, 160, 0, 100, 60, 200}};
    return lod;
}

}  // namespace

// Needs at least one point, since the barrel and the drum are both placed at path[0].
void add_path_hazards(LevSpec& lev, TextureArea& area, LevV3 from, LevV3 step, std::size_t points, LevV3 turtle) {
    LodSpec sinking = solid(TURTLE_COLOUR);
    // The turtle has no static frame, just the animation, whose five frames are sunk by 120, 90,
    // 60, 30 and 0 units.
    sinking.frame.reset();
    sinking.animations.push_back({"sink", 5, {}, {}});
    for (std::int16_t k = 0; k < 5; ++k) sinking.animations[0].frames.push_back(*solid(TURTLE_COLOUR, static_cast<std::int16_t>(30 * (4 - k))).frame);

    std::vector<std::pair<LevV3, LevV3>> path;
    for (std::size_t k = 0; k < points; ++k) {
        const auto n = static_cast<int>(k);
        path.push_back({LevV3{static_cast<std::int16_t>(from.x + n * step.x), static_cast<std::int16_t>(from.y + n * step.y),
                              static_cast<std::int16_t>(from.z + n * step.z)},
                        LevV3{0, static_cast<std::int16_t>(512 * n), 0}});
    }
    lev.recorded_paths = {path};
    const auto place = [&](const char* name, const char* model, const LodSpec& l, LevV3 pos) {
        LevInstanceSpec d;
        d.name = name;
        d.model_ptr = area.model({model, 0, {l}});
        d.pos = pos;
        d.s48 = {4096, 4096, 4096};
        lev.instances.push_back(d);
    };
    place("barrel0", "barrel", solid(ROLLER_COLOUR), path[0].first);
    place("drum1", "drum", solid(DRUM_COLOUR), path[0].first);
    place("turtle1", "turtle", sinking, turtle);
}

void give_instances_bodies(LevSpec& lev, TextureArea& area, std::uint32_t colour) {
    for (LevInstanceSpec& d : lev.instances) {
        // An instance that already has a model pointer is kept, so bodies made by add_path_hazards
        // survive a later call.
        if (d.model_name.empty() || d.model_ptr) continue;
        LodSpec lod = solid(colour);
        // Frame counts of 3 and 1 give two animations, holding 3 and 1 copies of the still frame,
        // so the body looks the same at any frame.
        for (const std::uint16_t n : d.anim_frames) lod.animations.push_back({"anim", n, {}, std::vector<FrameSpec>(n, *lod.frame)});
        d.model_ptr = area.model({d.model_name, 0, {lod}});
        // An all-zero s48 gets the 4096 triple that the other helpers write; one already set is
        // kept.
        if (d.s48.x == 0 && d.s48.y == 0 && d.s48.z == 0) d.s48 = {4096, 4096, 4096};
    }
}

void add_facing_sign(LevSpec& lev, TextureArea& area, LevV3 at, std::int16_t yaw) {
    // An upright triangle in the model's x-y plane, 200 units wide and high, centred on its origin.
    LodSpec lod;
    lod.half22 = 0x2;
    lod.colours = {SIGN_COLOUR};
    lod.commands = {0x00010000, 0x00020000, 0x00030000};
    // With the origin added and the third byte read as y, the corners are (-100, -100, 0), (100,
    // -100, 0) and (0, 100, 0).
    lod.frame = FrameSpec{{-100, -100, 0}, {0, 0, 0, 200, 0, 0, 100, 0, 200}};
    LevInstanceSpec d;
    d.name = "sign";
    d.model_ptr = area.model({"sign", 0, {lod}});
    d.pos = at;
    d.s48 = {4096, 4096, 4096};
    d.s54 = {0, yaw, 0};
    lev.instances.push_back(d);
}

}  // namespace support
