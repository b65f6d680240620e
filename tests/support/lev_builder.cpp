/*
 * Writes a level description out as LEV bytes and supplies ready-made descriptions, from an empty
 * one to one that fills the optional sections. build_lev leaves room for the header, appends the
 * sections to one buffer and remembers where each began, then patches those offsets into the
 * header. Pointers are offsets from the start of the buffer, with 0 for an absent section, so a
 * section is written after the ones it points at. The richer descriptions start from the drivable
 * one and rely on its layout, above all on its single leaf being BSP node 1.
 */
#include "support/lev_builder.hpp"

#include <array>
#include <string>
#include <tuple>

#include "support/model_builder.hpp"
#include "support/support.hpp"

namespace support {
namespace {

constexpr std::uint32_t HEADER_SIZE = 400;

void v3(ByteWriter& w, LevV3 v) {
    w.i16(v.x);
    w.i16(v.y);
    w.i16(v.z);
}

// The offset at which the next section starts. It pads the buffer as it goes, so it must be called
// just before the section's first write.
std::uint32_t here(ByteWriter& w) {
    w.align(4);
    return static_cast<std::uint32_t>(w.size());
}

// Exactly 16 bytes: a shorter name is filled up with zeros, a longer one is cut, and one of 16 or
// more has no closing zero.
void name16(ByteWriter& w, const std::string& s) {
    std::size_t n = std::min<std::size_t>(s.size(), 16);
    w.raw(s.data(), n);
    w.zeros(16 - n);
}

}  // namespace

// Indices, counts and pointers are written as the description gives them, without a check, so the
// caller answers for their agreement. The returned image also carries the section offsets, for
// tests that patch or inspect the bytes.
LevImage build_lev(const LevSpec& desc) {
    LevImage img;
    ByteWriter w;
    w.zeros(HEADER_SIZE);
    w.raw(desc.texture_area.data(), desc.texture_area.size());

    // Model records first, so that instances can point at them.
    std::vector<std::uint32_t> model_of(desc.instances.size(), 0);
    for (std::size_t i = 0; i < desc.instances.size(); ++i) {
        const auto& d = desc.instances[i];
        // An instance without a model name keeps model pointer 0.
        if (d.model_name.empty()) continue;
        if (!d.anim_frames.empty()) {
            LodSpec lod;
            // One animation per entry, the entry being its frame count: {8, 6} gives two
            // animations of 8 and 6 frames.
            for (std::uint16_t n : d.anim_frames) lod.animations.push_back({"anim", n, {}, {}});
            model_of[i] = write_model(w, {d.model_name, 0, {lod}});
            continue;
        }
        // Without animations a bare 32-byte record does: the name and 16 zero bytes.
        model_of[i] = here(w);
        name16(w, d.model_name);
        w.zeros(16);
    }

    img.instance_array = here(w);
    for (std::size_t i = 0; i < desc.instances.size(); ++i) {
        const auto& d = desc.instances[i];
        name16(w, d.name);
        // An explicit pointer wins over the record written above, even when it is 0. An instance
        // takes 64 bytes in all, the stride used for hitbox pointers below.
        w.u32(d.model_ptr ? *d.model_ptr : model_of[i]);
        v3(w, d.pos);
        w.zeros(2);
        w.u32(d.w28);
        w.u32(d.w32);
        w.zeros(12);
        v3(w, d.s48);
        v3(w, d.s54);
        w.i32(d.w60);
    }
    // The offset was taken before it was known whether anything follows; an empty list must read
    // as absent.
    if (desc.instances.empty()) img.instance_array = 0;

    img.vertex_array = here(w);
    // 16 bytes a vertex; the water and scenery lists compute vertex pointers with that stride.
    for (const auto& v : desc.vertices) {
        v3(w, v.pos);
        w.u16(v.flags);
        w.raw(v.color_a.data(), 4);
        w.raw(v.color_b.data(), 4);
    }

    img.quad_array = here(w);
    // 92 bytes a quad, the stride by which leaves point at their first quad. A field added here
    // must be matched there.
    for (const auto& q : desc.quads) {
        for (auto v : q.vertices) w.u16(v);
        w.u16(q.flags);
        w.u32(q.draw_modes);
        w.u32(q.w24);
        for (auto t : q.texture_ptrs) w.u32(t);
        v3(w, q.min);
        v3(w, q.max);
        w.u8(q.terrain);
        w.u8(q.b57);
        w.u8(q.b58);
        w.u8(static_cast<std::uint8_t>(q.b59));
        w.i16(q.id);
        w.u8(q.checkpoint);
        w.u8(static_cast<std::uint8_t>(q.normal_shift));
        w.u32(q.low_texture_ptr);
        w.u32(q.w68);
        for (auto d : q.normal_dividends) w.i16(d);
    }

    // Hitbox lists, each ended by a record whose flags are 0.
    std::vector<std::uint32_t> hitbox_list(desc.bsp.size(), 0);
    for (std::size_t i = 0; i < desc.bsp.size(); ++i) {
        if (desc.bsp[i].hitboxes.empty()) continue;
        hitbox_list[i] = here(w);
        for (const auto& h : desc.bsp[i].hitboxes) {
            w.u16(h.flags);
            w.i16(h.height);
            v3(w, h.min);
            v3(w, h.max);
            v3(w, h.pos);
            w.i16(h.radius);
            w.zeros(4);
            // A raw pointer wins over an instance index, and with neither the pointer is 0.
            // Instance 2 gives the array's offset + 128, which is why the instances are written
            // before the hitboxes.
            std::uint32_t p = 0;
            if (h.raw_pointer) p = *h.raw_pointer;
            else if (h.instance) p = img.instance_array + 64 * *h.instance;
            w.u32(p);
        }
        // One whole zero record, 32 bytes like the others.
        w.zeros(32);
    }

    img.bsp_root = here(w);
    for (std::size_t i = 0; i < desc.bsp.size(); ++i) {
        const auto& n = desc.bsp[i];
        // The leaf bit is set from `leaf`, so the description's flags need not hold it.
        w.u16(static_cast<std::uint16_t>(n.flags | (n.leaf ? 1 : 0)));
        w.i16(n.id);
        v3(w, n.min);
        v3(w, n.max);
        // Both kinds of node are 32 bytes long, 16 of them shared; the second half is either list
        // pointers or a plane and child references. Equal size lets a child be found by its index.
        if (n.leaf) {
            w.zeros(4);
            w.u32(hitbox_list[i]);
            w.u32(n.quad_count);
            // A leaf names its quads by a start and a count, so they must lie next to each other
            // in the quad array.
            w.u32(n.null_quads ? 0 : img.quad_array + 92 * n.first_quad);
        } else {
            for (auto p : n.plane) w.i16(p);
            for (auto c : n.children) w.u16(c);
        }
    }

    img.mesh_info = here(w);
    w.u32(static_cast<std::uint32_t>(desc.quads.size()));
    w.u32(static_cast<std::uint32_t>(desc.vertices.size()));
    w.zeros(4);
    w.u32(img.quad_array);
    w.u32(img.vertex_array);
    w.zeros(4);
    w.u32(img.bsp_root);
    w.u32(static_cast<std::uint32_t>(desc.bsp.size()));

    if (!desc.models.empty()) {
        img.model_array = here(w);
        for (auto m : desc.models) w.u32(m);
    }

    // Extra block: n, then entries +4 (map view), +8 (extra words), +12, +16 (extra points).
    std::uint32_t n = desc.extra_n.value_or(desc.extra_points ? 4 : !desc.extra_words.empty() ? 2 : desc.map_view ? 1 : 0);
    if (n != 0 || desc.extra_n) {
        std::uint32_t view = 0, words = 0, points = 0;
        if (desc.map_view) {
            view = here(w);
            for (auto v : *desc.map_view) w.i16(v);
        }
        if (!desc.extra_words.empty()) {
            words = here(w);
            for (auto v : desc.extra_words) w.u16(v);
        }
        if (desc.extra_points) {
            points = here(w);
            for (auto p : desc.extra_points->first) v3(w, p);
            // The second list starts at a fixed distance: 852 bytes hold 142 points of 6 bytes,
            // and a shorter first list is padded up to there.
            w.pad_to(points + 852);
            for (auto p : desc.extra_points->second) v3(w, p);
        }
        img.extra_block = here(w);
        w.u32(n);
        w.u32(view);
        w.u32(words);
        w.u32(0);
        w.u32(points);
    }

    // Writes the points of each path, then a table of (count, offset) pairs, whose offset goes to
    // `list`. An empty path keeps its place in the table as (0, 0), so path numbers do not shift;
    // with no paths `list` is left alone.
    auto write_paths = [&](const auto& paths, std::uint32_t& list, auto write_point) {
        if (paths.empty()) return;
        std::vector<std::uint32_t> at;
        for (const auto& path : paths) {
            at.push_back(path.empty() ? 0 : here(w));
            for (const auto& p : path) write_point(p);
        }
        list = here(w);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            w.u32(static_cast<std::uint32_t>(paths[i].size()));
            w.u32(at[i]);
        }
    };
    write_paths(desc.position_paths, img.position_list, [&](const LevV3& p) { v3(w, p); });
    write_paths(desc.recorded_paths, img.recorded_list, [&](const std::pair<LevV3, LevV3>& p) {
        v3(w, p.first);
        v3(w, p.second);
    });

    if (desc.skybox) {
        std::uint32_t verts = here(w);
        for (const auto& [pos, color] : desc.skybox->vertices) {
            v3(w, pos);
            w.zeros(2);
            w.raw(color.data(), 3);
            w.zeros(1);
        }
        std::array<std::uint32_t, 8> faces{};
        for (std::size_t k = 0; k < 8; ++k) {
            if (desc.skybox->faces[k].empty()) continue;
            faces[k] = here(w);
            for (const auto& f : desc.skybox->faces[k]) {
                // Faces hold byte offsets into the vertices, which are 12 bytes each: vertex 2 is
                // written as 24.
                for (auto v : f) w.u16(static_cast<std::uint16_t>(v * 12));
                w.zeros(2);
            }
        }
        img.skybox = here(w);
        w.u32(static_cast<std::uint32_t>(desc.skybox->vertices.size()));
        w.u32(verts);
        // The eight counts come together before the eight pointers; an empty face list has 0 in
        // both.
        for (std::size_t k = 0; k < 8; ++k) w.i16(static_cast<std::int16_t>(desc.skybox->faces[k].size()));
        for (std::size_t k = 0; k < 8; ++k) w.u32(faces[k]);
    }

    // One lane is enough for the table to be written, with 0 for the lanes left out; lane 1 alone
    // gives {0, offset, 0}.
    bool any_lane = desc.nav[0] || desc.nav[1] || desc.nav[2];
    if (any_lane) {
        for (std::size_t lane = 0; lane < 3; ++lane) {
            if (!desc.nav[lane]) continue;
            const auto& p = *desc.nav[lane];
            img.nav_lanes[lane] = here(w);
            w.u16(p.marker);
            // The count can be set apart from the number of frames that follow.
            w.i16(p.count.value_or(static_cast<std::int16_t>(p.frames.size())));
            w.i32(p.w4);
            w.zeros(4);
            for (auto v : p.head_a) w.i16(v);
            for (auto v : p.head_b) w.i16(v);
            for (const auto& f : p.frames) {
                v3(w, f.pos);
                w.raw(f.rot.data(), 4);
                w.i16(f.dist_to_next_xyz);
                w.i16(f.dist_to_next_xz);
                w.u16(f.flags);
                w.i16(f.path_change_opcode);
                w.u8(f.go_back_count);
                w.u8(f.special_bits);
            }
        }
        img.nav_table = here(w);
        for (auto v : img.nav_lanes) w.u32(v);
    }

    std::uint32_t env_map = 0;
    if (desc.water && !desc.water->vertices.empty()) {
        env_map = here(w);
        w.raw(desc.water->env_map.data(), 12);
        std::vector<std::uint32_t> tables;
        // One colour table per water vertex, all written before the list so that the list can
        // point at them. Vertex 10 is named by the vertex array's offset + 160.
        for (const auto& [vertex, colors] : desc.water->vertices) {
            tables.push_back(here(w));
            for (auto c : colors) w.u16(c);
        }
        img.water_list = here(w);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            w.u32(img.vertex_array + 16 * desc.water->vertices[i].first);
            w.u32(tables[i]);
        }
    }

    if (!desc.scenery.empty()) {
        img.scenery_list = here(w);
        for (const auto& s : desc.scenery) {
            w.u32(img.vertex_array + 16 * s.vertex);
            w.u32(s.w4);
            w.u32(s.w8);
            w.u32(s.w12);
        }
    }

    // Restart points last, so that nothing but an explicit tail follows them.
    if (!desc.restarts.empty()) {
        img.restart_array = here(w);
        auto put = [&](const LevRestartSpec& r) {
            v3(w, r.pos);
            w.u16(r.w6);
            w.u8(r.b8);
            w.u8(r.b9);
            w.u8(r.b10);
            w.u8(r.b11);
        };
        for (const auto& r : desc.restarts) put(r);
        // The tail record follows the array but is left out of the header's count, which is taken
        // from `restarts` alone.
        if (desc.restart_tail) put(*desc.restart_tail);
    }

    // Only now are all the offsets known. Header words not set here keep the zeros written at the
    // start.
    w.put_u32(0, img.mesh_info);
    w.put_u32(4, img.skybox);
    w.put_u32(12, static_cast<std::uint32_t>(desc.instances.size()));
    w.put_u32(16, img.instance_array);
    w.put_u32(20, static_cast<std::uint32_t>(desc.models.size()));
    w.put_u32(24, img.model_array);
    if (desc.water && !desc.water->vertices.empty()) {
        w.put_u32(52, static_cast<std::uint32_t>(desc.water->vertices.size()));
        w.put_u32(56, img.water_list);
        w.put_u32(68, env_map);
    }
    // Eight start slots of 12 bytes, position then rotation: slot 3 begins at byte 144.
    for (std::size_t i = 0; i < 8; ++i) {
        std::size_t at = 108 + 12 * i;
        const auto& [pos, rot] = desc.starts[i];
        const std::int16_t vals[6] = {pos.x, pos.y, pos.z, rot.x, rot.y, rot.z};
        for (std::size_t k = 0; k < 6; ++k) w.put_u16(at + 2 * k, static_cast<std::uint16_t>(vals[k]));
    }
    w.put_u32(308, img.extra_block);
    w.put_u32(312, static_cast<std::uint32_t>(desc.position_paths.size()));
    w.put_u32(316, img.position_list);
    w.put_u32(320, static_cast<std::uint32_t>(desc.recorded_paths.size()));
    w.put_u32(324, img.recorded_list);
    w.put_u32(328, static_cast<std::uint32_t>(desc.restarts.size()));
    w.put_u32(332, img.restart_array);
    for (std::size_t g = 0; g < 3; ++g) {
        if (!desc.tints[g]) continue;
        for (std::size_t k = 0; k < 3; ++k) w.bytes[352 + 4 * g + k] = (*desc.tints[g])[k];
        // The fourth byte marks the tint as present, so a black tint differs from none.
        w.bytes[352 + 4 * g + 3] = 1;
    }
    w.put_u32(372, static_cast<std::uint32_t>(desc.scenery.size()));
    w.put_u32(376, img.scenery_list);
    w.put_u32(392, img.nav_table);
    // Last of all, so that a poke can override anything written before it. Sizes other than 1 and
    // 2 write four bytes.
    for (const auto& [off, value, size] : desc.header_pokes) {
        if (size == 1) w.bytes.at(off) = static_cast<std::uint8_t>(value);
        else if (size == 2) w.put_u16(off, static_cast<std::uint16_t>(value));
        else w.put_u32(off, value);
    }
    img.bytes = std::move(w.bytes);
    return img;
}

LevSpec minimal_lev_spec() { return LevSpec{}; }

// A flat square of 4 x 4 quads with a closed ring of checkpoints, under a root with one leaf.
LevSpec drivable_lev_spec() {
    LevSpec s;
    // 9 x 9 vertices, x and z from -2048 to 2048 in steps of 512; index = row * 9 + column.
    for (int row = 0; row < 9; ++row) {
        for (int col = 0; col < 9; ++col) {
            LevVertexSpec v;
            v.pos = LevV3{static_cast<std::int16_t>(col * 512 - 2048), 0, static_cast<std::int16_t>(row * 512 - 2048)};
            v.color_a = {128, 128, 128, 0};
            v.color_b = {128, 128, 128, 0};
            s.vertices.push_back(v);
        }
    }
    // The ring of checkpoint nodes, counter-clockwise seen from above, radius 1536; node 0 is the
    // finish line and the lap is 5000 x 8 units long.
    const std::array<LevV3, 8> ring = {LevV3{1536, 0, 0},    LevV3{1086, 0, 1086},  LevV3{0, 0, 1536},
                                       LevV3{-1086, 0, 1086}, LevV3{-1536, 0, 0},   LevV3{-1086, 0, -1086},
                                       LevV3{0, 0, -1536},    LevV3{1086, 0, -1086}};
    for (std::size_t i = 0; i < ring.size(); ++i) {
        LevRestartSpec r;
        r.pos = ring[i];
        // Falls from 5000 at node 0 to 625 at node 7, in steps of 625; the link in the next line
        // wraps from node 7 to node 0.
        r.w6 = static_cast<std::uint16_t>(5000 - 625 * i);
        r.b8 = static_cast<std::uint8_t>((i + 1) % ring.size());
        s.restarts.push_back(r);
    }
    // Quad (qx, qz) spans columns 2qx .. 2qx + 2 and rows 2qz .. 2qz + 2: corners 0 to 3, then the
    // edge midpoints 4 (0-1), 5 (0-2), 7 (1-3), 8 (2-3) and the centre 6.
    for (int qz = 0; qz < 4; ++qz) {
        for (int qx = 0; qx < 4; ++qx) {
            // Quad (1, 2) starts at row 4, column 2, which is vertex 38.
            auto idx = [&](int dc, int dr) { return static_cast<std::uint16_t>((2 * qz + dr) * 9 + 2 * qx + dc); };
            LevQuadSpec q;
            q.vertices = {idx(0, 0), idx(2, 0), idx(0, 2), idx(2, 2), idx(1, 0), idx(0, 1), idx(1, 1), idx(2, 1), idx(1, 2)};
            q.flags = 0x1000;  // ground
            q.min = LevV3{static_cast<std::int16_t>(qx * 1024 - 2048), 0, static_cast<std::int16_t>(qz * 1024 - 2048)};
            q.max = LevV3{static_cast<std::int16_t>(qx * 1024 - 1024), 0, static_cast<std::int16_t>(qz * 1024 - 1024)};
            q.id = static_cast<std::int16_t>(qz * 4 + qx);
            // Each triangle's cross product is (0, 2^18, 0) high and low detail alike: 4096 * 2^18 >> 18.
            q.normal_shift = 18;
            q.normal_dividends.fill(4096);
            // The nearest checkpoint node to the quad's centre.
            std::int32_t cx = qx * 1024 - 1536, cz = qz * 1024 - 1536;
            // -1 stands for no distance yet. The quad at (0, 0) has its centre at (-1536, -1536)
            // and gets node 5, 450 units off on both axes.
            std::int64_t best = -1;
            for (std::size_t i = 0; i < ring.size(); ++i) {
                std::int64_t dx = cx - ring[i].x, dz = cz - ring[i].z;
                std::int64_t d = dx * dx + dz * dz;
                if (best < 0 || d < best) {
                    best = d;
                    q.checkpoint = static_cast<std::uint8_t>(i);
                }
            }
            s.quads.push_back(q);
        }
    }
    LevBspSpec root;
    root.min = LevV3{-2048, -256, -2048};
    root.max = LevV3{2048, 256, 2048};
    root.plane = {4096, 0, 0, 0};
    // 0x4000 marks the child as a leaf and 1 is its index; 0xFFFF fills the places without a
    // child.
    root.children = {static_cast<std::uint16_t>(0x4000 | 1), 0xFFFF, 0xFFFF, 0xFFFF};
    LevBspSpec leaf;
    leaf.leaf = true;
    leaf.min = LevV3{-2048, 0, -2048};
    leaf.max = LevV3{2048, 0, 2048};
    leaf.quad_count = 16;
    s.bsp = {root, leaf};
    // Start slots in two columns just before the finish line, facing along the ring.
    for (std::size_t i = 0; i < 8; ++i) {
        // The columns lie 256 units to either side of the ring's radius of 1536, with rows 128
        // apart: slot 5 stands at x = 1792, z = -384.
        std::int16_t x = static_cast<std::int16_t>(i % 2 ? 1792 : 1280);
        std::int16_t z = static_cast<std::int16_t>(-128 - 128 * static_cast<int>(i / 2));
        s.starts[i] = {LevV3{x, 64, z}, LevV3{0, 0, 0}};
    }
    return s;
}

LevSpec race_ring_lev_spec() {
    LevSpec s = drivable_lev_spec();
    // Three quarters of a turn, 3072 of 4096, for all eight slots; the rest of the level is
    // unchanged.
    for (auto& slot : s.starts) slot.second.y = 3072;
    return s;
}

// Places one or more of each hazard, pickup and crate around the race ring. `def` appends an
// instance and gives its index, and `hitbox` takes that index to put a box in leaf 1, so an
// instance must exist before its hitbox.
LevSpec hazard_ring_lev_spec() {
    LevSpec s = race_ring_lev_spec();
    // A point on the circle of `r` at the 12-bit angle `a` (a table of 16ths of a turn suffices).
    static constexpr std::array<std::array<int, 2>, 16> DIR = {{{1000, 0},    {924, 383},  {707, 707},  {383, 924},
                                                                {0, 1000},    {-383, 924}, {-707, 707}, {-924, 383},
                                                                {-1000, 0},   {-924, -383}, {-707, -707}, {-383, -924},
                                                                {0, -1000},   {383, -924}, {707, -707}, {924, -383}}};
    // Directions are in thousandths, multiplied before the division, which drops the fraction:
    // at(3, 1400) is x = 536, z = 1293. The mask lets a sixteenth beyond 15 go round again.
    const auto at = [](int sixteenth, int r, int y = 0) {
        const auto& d = DIR[static_cast<std::size_t>(sixteenth & 15)];
        return LevV3{static_cast<std::int16_t>(d[0] * r / 1000), static_cast<std::int16_t>(y),
                     static_cast<std::int16_t>(d[1] * r / 1000)};
    };
    // 256 steps a sixteenth, so yaw(4) is a quarter turn, 1024.
    const auto yaw = [](int sixteenth) { return LevV3{0, static_cast<std::int16_t>(sixteenth * 256), 0}; };
    const auto def = [&](std::string name, std::string model, LevV3 pos, std::vector<std::uint16_t> anims = {},
                         LevV3 angles = {}, std::int32_t type = 0) {
        LevInstanceSpec d;
        d.name = std::move(name);
        d.model_name = std::move(model);
        d.pos = pos;
        d.w32 = 1;
        d.s54 = angles;
        d.w60 = type;
        d.anim_frames = std::move(anims);
        s.instances.push_back(d);
        // An index rather than a reference, since later appends may move the instances.
        return static_cast<std::uint32_t>(s.instances.size() - 1);
    };
    // The box is computed from the instance's position at the time of the call, so a later move of
    // the instance would leave it behind.
    const auto hitbox = [&](std::uint32_t instance, std::uint8_t klass) {
        const LevV3 p = s.instances[instance].pos;
        LevHitboxSpec h;
        // The class sits in the high byte: class 4 gives 0x480.
        h.flags = static_cast<std::uint16_t>(0x80 | (klass << 8));
        h.pos = {p.x, static_cast<std::int16_t>(p.y + 40), p.z};
        h.radius = 60;
        // The bounds enclose the sphere: its centre is 40 above the instance and its radius 60, so
        // it reaches from 20 below to 100 above.
        h.min = {static_cast<std::int16_t>(p.x - 60), static_cast<std::int16_t>(p.y - 20), static_cast<std::int16_t>(p.z - 60)};
        h.max = {static_cast<std::int16_t>(p.x + 60), static_cast<std::int16_t>(p.y + 100), static_cast<std::int16_t>(p.z + 60)};
        h.instance = instance;
        s.bsp[1].hitboxes.push_back(h);
    };
    // The drivable leaf is flat at height 0, while the hitboxes added below reach from -20 to 100;
    // the leaf has to be tall enough to contain them.
    s.bsp[1].min.y = -300;
    s.bsp[1].max.y = 300;
    // Timing words: flame jet 0 and plant 0 wait 40 frames (the plant's side flag set), armadillo
    // 2 waits 5.
    s.extra_words = {40, 1, 5};
    // Position path 0 (the minecarts' and drums') rounds the ring; path 1 is the seal's, across it.
    s.position_paths.emplace_back();
    // Even sixteenths only, which makes eight points an eighth of a turn apart.
    for (int k = 0; k < 16; k += 2) s.position_paths[0].push_back(at(k, 1550));
    // Two points in one direction, so the path runs straight outwards from radius 1300 to 1800.
    s.position_paths.push_back({at(9, 1300), at(9, 1800)});
    // Recorded paths: a barrel across the ring, a snowball along it.
    s.recorded_paths.push_back({{at(5, 1300), yaw(5)}, {at(5, 1500), yaw(5)}, {at(5, 1700), yaw(5)}});
    s.recorded_paths.push_back({{at(11, 1500), yaw(11)}, {at(12, 1500), yaw(12)}});

    def("dillo2", "armadillo", at(1, 1500), {8, 6}, yaw(5));
    def("fireball1", "fireball", at(2, 1560));
    def("jet0", "flamejet", at(3, 1400), {}, yaw(3));
    def("cart1", "minecart", at(0, 1550), {6});
    def("barrel0", "barrel", at(5, 1500));
    def("snowball1", "snowball", at(11, 1500));
    def("drum0", "drum", at(13, 1500), {4});
    hitbox(def("turtle3", "turtle", at(6, 1700), {5}), 0);
    def("spider2", "spider", at(7, 1420), {30, 4});
    def("seal1", "seal", at(9, 1500), {10}, yaw(4));
    hitbox(def("teeth", "teeth", at(10, 1550), {10}, yaw(2)), 0);
    def("plant0", "plant", at(14, 1700), {4, 4, 6, 8, 0, 4, 20, 30}, yaw(12));
    hitbox(def("fruit", "fruit", at(15, 1400)), 4);
    hitbox(def("fruit", "fruit", at(15, 1680)), 4);
    // The empty braces stand for no animations and zero angles; the number after them goes into
    // w60 and is what sets the three crates apart.
    hitbox(def("crate", "box", at(4, 1400), {}, {}, 7), 4);
    hitbox(def("crate", "box", at(4, 1680), {}, {}, 8), 4);
    hitbox(def("crate", "box", at(8, 1550), {}, {}, 92), 4);
    return s;
}

// Gives the optional sections small, distinct values, so that a field read from the wrong place
// shows up as a wrong number.
LevSpec full_lev_spec() {
    LevSpec s = drivable_lev_spec();
    // The first instance names a model and gets a record; the second has none and keeps pointer 0.
    s.instances = {{"crate", "box", {1, 2, 3}, 7, 0x5, {4, 5, 6}, {7, 8, 9}, -2}, {"drum", "", {}, 0, 0, {}, {}, 3}};
    s.models = {0x1234, 0};
    s.bsp[1].hitboxes = {LevHitboxSpec{0x80, 10, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, 40, 1u, {}}};
    s.map_view = std::array<std::int16_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    s.extra_words = {11, 12, 13};
    // 142 points fill the first list's 852 bytes exactly, so no padding comes between the two.
    s.extra_points = {std::vector<LevV3>(142, LevV3{1, 2, 3}), std::vector<LevV3>(150, LevV3{4, 5, 6})};
    // The second path is empty, which covers the (0, 0) entry of the table.
    s.position_paths = {{{1, 1, 1}, {2, 2, 2}}, {}};
    s.recorded_paths = {{{{1, 2, 3}, {4, 5, 6}}}};
    LevSkySpec sky;
    sky.vertices = {{{0, 100, 0}, {10, 20, 30}}, {{100, 100, 0}, {40, 50, 60}}, {{0, 100, 100}, {1, 2, 3}}};
    // Only list 2 has faces; the other seven are written with count and pointer 0.
    sky.faces[2] = {{0, 1, 2}, {2, 1, 0}};
    s.skybox = sky;
    s.tints[1] = std::array<std::uint8_t, 3>{9, 8, 7};
    LevNavSpec lane;
    lane.w4 = -5;
    lane.head_a[0] = 3;
    lane.frames = {{{1, 2, 3}, {4, 5, 6, 7}, 100, 90, 0x4000, -1, 2, 3}};
    s.nav[1] = lane;
    LevWaterSpec water;
    // Vertex 80 is the last of the 9 x 9 grid, so these indices depend on the drivable level's
    // size.
    water.vertices = {{10, {}}, {80, {}}};
    water.vertices[1].second[27] = 0xBEEF;
    water.env_map = {1, 2, 0x34, 0x12, 5, 6, 0xFF, 0x01, 9, 10, 11, 12};
    s.water = water;
    s.scenery = {{40, 1, 2, 3}};
    // Offset, value and size in bytes; these land in header fields that the builder does not fill
    // from the description.
    s.header_pokes = {{260, 0x1234, 4}, {264, 0xFFFE, 2}, {304, 0xFFFFFFFF, 4}, {220, 2, 4}, {396, 9, 1}, {388, 0xFFFF, 2}, {390, 5, 2}};
    return s;
}

// Only the bytes are kept; a test that needs the section offsets calls build_lev itself.
std::vector<std::uint8_t> minimal_lev() { return build_lev(minimal_lev_spec()).bytes; }
std::vector<std::uint8_t> drivable_lev() { return build_lev(drivable_lev_spec()).bytes; }

}  // namespace support
