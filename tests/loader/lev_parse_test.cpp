/*
 * Parses level images made by a builder and checks the resulting fields, or the exact error text
 * when an image is damaged. A LevSpec describes the content and build_lev turns it into a
 * LevImage, which holds the bytes together with the offsets of the sections inside them. Damage is
 * done either in the spec before building or in the bytes afterwards, at those offsets. Whole
 * images go through Level::parse or a helper for input that must parse, while edge cases of a
 * single section call that section's reader directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "loader/level.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/support.hpp"

namespace {

using namespace loader::level;
using support::LevImage;
using support::LevSpec;
using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as the level format stores its numbers: 0x12345678 becomes 78 56 34
// 12. Access through at() throws when an offset lies outside the image, so a wrong offset in a
// test fails there instead of writing past the buffer.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(LevParse, DrivableLevel) {
    Level level = support::parse_lev(support::drivable_lev());
    // The ground is a grid of 9 by 9 vertices, 512 units apart, from -2048 to 2048. A quad block
    // spans 3 by 3 of them and shares its border vertices with its neighbours, which gives 4 by 4
    // blocks. Vertex 80 is the far corner: -2048 + 8 * 512 = 2048 on both axes.
    ASSERT_EQ(level.vertices.size(), 81u);
    ASSERT_EQ(level.quad_blocks.size(), 16u);
    EXPECT_EQ(level.vertices[80].pos, (SVec3{2048, 0, 2048}));
    const QuadBlock& q = level.quad_blocks[5];  // column 1, row 1
    // The block's first vertex is at row 2, column 2, so its index is 2 * 9 + 2 = 20. The four
    // corners come first (20, 22, 38, 40), then the points between them and the centre, 30. Two
    // steps of 512 from column 2 lead from -1024 to 0, which is the box checked below.
    EXPECT_EQ(q.vertex_indices, (VertexIndices{20, 22, 38, 40, 21, 29, 30, 31, 39}));
    EXPECT_EQ(q.flags, QUAD_GROUND);
    EXPECT_EQ(q.normal_shift, 18);
    EXPECT_EQ(q.normal_dividends[9], 4096);
    EXPECT_EQ(q.bbox, (BBox{{-1024, 0, -1024}, {0, 0, 0}}));
    EXPECT_EQ(q.id, 5);

    ASSERT_EQ(level.bsp.size(), 2u);
    // std::get throws when the node is of the other kind, so these lines also check that node 0 is
    // a branch and node 1 a leaf.
    const auto& root = std::get<BspBranch>(level.bsp[0].kind);
    EXPECT_EQ(root.children[0], (BspChild{BspChild::Kind::Leaf, 1}));
    EXPECT_EQ(root.children[1].kind, BspChild::Kind::None);
    const auto& leaf = std::get<BspLeaf>(level.bsp[1].kind);
    EXPECT_EQ(leaf.quads, (QuadRange{0, 16}));
    EXPECT_TRUE(leaf.hitboxes.empty());

    EXPECT_EQ(level.starts[0].pos, (SVec3{1280, 64, -128}));
    ASSERT_EQ(level.restart_points.size(), 8u);
    EXPECT_EQ(level.restart_points[0].w6, 5000);
    EXPECT_EQ(level.restart_points[7].b8, 0);
    EXPECT_FALSE(level.restart_tail);
    // The addresses are compared, not the values: the result points into the level's own restart
    // points, so it is valid only as long as that level is. Index 8 is one past the eight points
    // and would name the tail, which this level lacks.
    EXPECT_EQ(level.checkpoint_node(7), &level.restart_points[7]);
    EXPECT_EQ(level.checkpoint_node(8), nullptr);
    EXPECT_EQ(level.checkpoint_node(CHECKPOINT_NONE), nullptr);
}

TEST(LevParse, MinimalLevelIsEmpty) {
    Bytes bytes = support::minimal_lev();
    EXPECT_GE(bytes.size(), 400u);
    Level level = support::parse_lev(bytes);
    // Comparing with a default Level covers the whole structure at once: a section that is absent
    // must leave its field exactly as default construction does.
    EXPECT_EQ(level, Level{});
}

// Returned by value, so a test can edit its copy without changing what the next one starts from.
LevSpec full_spec() { return support::full_lev_spec(); }

TEST(LevParse, EverySection) {
    Level level = support::parse_lev(support::build_lev(full_spec()).bytes);
    ASSERT_EQ(level.instances.size(), 2u);
    EXPECT_EQ(level.instances[0].name, "crate");
    EXPECT_EQ(level.instances[0].model_name, "box");
    EXPECT_EQ(level.instances[0].w32, 5u);
    EXPECT_EQ(level.instances[0].s54, (SVec3{7, 8, 9}));
    EXPECT_EQ(level.instances[0].w60, -2);
    // A null model pointer is accepted and gives an empty name, unlike a pointer that leads
    // outside the payload, which is an error in the message cases.
    EXPECT_EQ(level.instances[1].model_ptr, 0u);
    EXPECT_EQ(level.instances[1].model_name, "");
    EXPECT_EQ(level.models, (std::vector<std::uint32_t>{0x1234, 0}));
    const auto& hitboxes = std::get<BspLeaf>(level.bsp[1].kind).hitboxes;
    ASSERT_EQ(hitboxes.size(), 1u);
    EXPECT_EQ(hitboxes[0].radius, 40);
    // The file stores a pointer to an instance definition; parsing turns it into an index into
    // level.instances.
    EXPECT_EQ(hitboxes[0].instance, 1u);
    // Always 20 words while the payload lasts, whatever follows the three written.
    ASSERT_EQ(level.extra_words.size(), 20u);
    EXPECT_EQ(std::vector<std::uint16_t>(level.extra_words.begin(), level.extra_words.begin() + 3), (std::vector<std::uint16_t>{11, 12, 13}));
    ASSERT_TRUE(level.extra_points);
    EXPECT_EQ(level.extra_points->target.size(), 142u);
    EXPECT_EQ(level.extra_points->eye[149], (SVec3{4, 5, 6}));
    EXPECT_EQ(level.position_paths.size(), 2u);
    EXPECT_EQ(level.position_paths[0][1], (SVec3{2, 2, 2}));
    EXPECT_TRUE(level.position_paths[1].empty());
    EXPECT_EQ(level.recorded_paths[0][0].b, (SVec3{4, 5, 6}));
    ASSERT_TRUE(level.skybox);
    EXPECT_EQ(level.skybox->vertices[1].color, (Rgb{40, 50, 60}));
    EXPECT_EQ(level.skybox->faces[2][1], (SkyFace{2, 1, 0}));
    EXPECT_FALSE(level.tints[0]);
    EXPECT_EQ(level.tints[1], (Rgb{9, 8, 7}));
    EXPECT_TRUE(level.nav_paths[0].frames.empty());
    EXPECT_EQ(level.nav_paths[1].w4, -5);
    EXPECT_EQ(level.nav_paths[1].head_a[0], 3);
    ASSERT_EQ(level.nav_paths[1].frames.size(), 1u);
    EXPECT_EQ(level.nav_paths[1].frames[0],
              (NavFrame{{1, 2, 3}, {4, 5, 6, 7}, 100, 90, 0x4000, -1, 2, 3}));
    ASSERT_EQ(level.water.vertices.size(), 2u);
    EXPECT_EQ(level.water.vertices[1].vertex, 80u);
    // Index 27 is the last of 28 colours of two bytes each. That makes a table 56 bytes long,
    // which is why the message case with a table starting 55 bytes before the end is refused.
    EXPECT_EQ(level.water.vertices[1].colors[27], 0xBEEF);
    // The word and the placement below agree on the same two bytes: 1 and 2 read low byte first
    // are 0x0201, and they are also the first Uv.
    EXPECT_EQ(level.water.env_word, 0x0201);
    EXPECT_EQ(level.water.env_map, (TexturePlacement{{Uv{1, 2}, Uv{5, 6}, Uv{9, 10}, Uv{11, 12}}, 0x1234, 0x1FF}));
    EXPECT_EQ(level.scenery, (std::vector<SceneryVertex>{{40, 1, 2, 3}}));
    EXPECT_EQ(level.header.h260, 0x1234);
    EXPECT_EQ(level.header.h264, -2);
    EXPECT_EQ(level.header.h304, -1);
    EXPECT_EQ(level.h220, 2u);
    EXPECT_EQ(level.h396, 9);
    EXPECT_EQ(level.h388, (I16Pair{-1, 5}));
    auto view = map_view(support::build_lev(full_spec()).bytes);
    // Two layers are tested here: the outer result says whether reading succeeded, the inner
    // optional whether the level has a map view at all. Both must hold before the double
    // dereference below.
    ASSERT_TRUE(view && *view);
    EXPECT_EQ(**view, (MapView{1, 2, {3, 4}, {5, 6}, {7, 8}, 9, 10}));
}

// Every message of the level parse, each from the smallest damage that leads to it.
struct MessageCase {
    const char* name;
    std::function<Bytes()> make;
    // The complete text is compared, offsets included, so a changed order of reads in the parser
    // can change which message is expected.
    std::string message;
};

// Edits to the spec run before the build, so the builder lays out the changed content
// consistently; edits to the bytes run after it, when the section offsets are known. An empty
// function skips its step, which is what {} as the first argument is for.
Bytes damaged(const std::function<void(LevSpec&)>& edit_spec, const std::function<void(LevImage&)>& edit_bytes = {}) {
    LevSpec desc = full_spec();
    if (edit_spec) edit_spec(desc);
    LevImage img = support::build_lev(desc);
    if (edit_bytes) edit_bytes(img);
    return img.bytes;
}

std::vector<MessageCase> message_cases() {
    using Img = LevImage;
    // Expected offsets come from building the same spec a second time, so they hold only while
    // build_lev gives one layout for one spec. Damage to ranges is kept to the smallest step: 81
    // vertices of 16 bytes need 1296 bytes, and placing them at size - 1296 + 1 makes the read end
    // one byte too late. BSP nodes are 32 bytes long, so bsp_root + 32 + 28 is the field at 28 of
    // node 1, the leaf.
    return {
        {"three bytes", [] { return Bytes(3, 1); }, "LEV read of 4 bytes at 0x0 is out of range"},
        {"mesh info null", [] { return damaged({}, [](Img& i) { put32(i.bytes, 0, 0); }); }, "LEV mesh_info pointer is null"},
        {"mesh info past end", [] { return damaged({}, [](Img& i) { put32(i.bytes, 0, static_cast<std::uint32_t>(i.bytes.size() - 2)); }); },
         fmt::format("LEV read of 4 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 2)},
        {"quad array null", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.mesh_info + 12, 0); }); }, "LEV quad block array pointer is null"},
        {"vertex array null", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.mesh_info + 16, 0); }); }, "LEV vertex array pointer is null"},
        {"BSP root null", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.mesh_info + 24, 0); }); }, "LEV BSP root pointer is null"},
        {"vertex array past end",
         [] { return damaged({}, [](Img& i) { put32(i.bytes, i.mesh_info + 16, static_cast<std::uint32_t>(i.bytes.size() - 81 * 16 + 1)); }); },
         fmt::format("LEV read of 1296 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 81 * 16 + 1)},
        {"quad array one byte past end",
         [] { return damaged({}, [](Img& i) { put32(i.bytes, i.mesh_info + 12, static_cast<std::uint32_t>(i.bytes.size() - 16 * 92 + 1)); }); },
         fmt::format("LEV read of 1472 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 16 * 92 + 1)},
        {"BSP nodes past end", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.mesh_info + 28, 0x10000); }); },
         fmt::format("LEV read of {} bytes at {:#x} is out of range", 0x10000 * 32, support::build_lev(full_spec()).bsp_root)},
        {"leaf quad pointer inside a block", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.bsp_root + 32 + 28, i.quad_array + 4); }); },
         fmt::format("BSP leaf quad pointer {:#x} is not a quad block", support::build_lev(full_spec()).quad_array + 4)},
        {"leaf quad pointer before the array", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.bsp_root + 32 + 28, 8); }); },
         "BSP leaf quad pointer 0x8 is not a quad block"},
        {"hitbox flags past end", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.bsp_root + 32 + 20, static_cast<std::uint32_t>(i.bytes.size() - 1)); }); },
         fmt::format("LEV read of 2 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 1)},
        {"hitbox record past end",
         [] {
             return damaged({}, [](Img& i) {
                 // The list starts 20 bytes before the end, so its 2-byte flags can still be read.
                 // The first read to fail is the word at offset 28 of the record, 8 bytes past the
                 // end of the payload.
                 auto at = static_cast<std::uint32_t>(i.bytes.size() - 20);
                 put16(i.bytes, at, 0x80);
                 put32(i.bytes, i.bsp_root + 32 + 20, at);
             });
         },
         fmt::format("LEV read of 4 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 20 + 28)},
        {"restart points null", [] { return damaged({}, [](Img& i) { put32(i.bytes, 332, 0); }); }, "LEV restart points pointer is null"},
        {"restart points past end", [] { return damaged({}, [](Img& i) { put32(i.bytes, 328, 9); }); },
         fmt::format("LEV read of 108 bytes at {:#x} is out of range", support::build_lev(full_spec()).restart_array)},
        {"instance definitions null", [] { return damaged({}, [](Img& i) { put32(i.bytes, 16, 0); }); }, "LEV instance definitions pointer is null"},
        {"model name past end", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.instance_array + 16, static_cast<std::uint32_t>(i.bytes.size() - 8)); }); },
         fmt::format("LEV read of 16 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 8)},
        {"models null", [] { return damaged({}, [](Img& i) { put32(i.bytes, 24, 0); }); }, "LEV models pointer is null"},
        {"extra points past end",
         [] { return damaged({}, [](Img& i) { put32(i.bytes, i.extra_block + 16, static_cast<std::uint32_t>(i.bytes.size() - 100)); }); },
         fmt::format("LEV read of 2 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size())},
        {"position paths null", [] { return damaged({}, [](Img& i) { put32(i.bytes, 316, 0); }); }, "LEV position paths pointer is null"},
        {"path positions null", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.position_list + 4, 0); }); }, "LEV path positions pointer is null"},
        {"recorded paths null", [] { return damaged({}, [](Img& i) { put32(i.bytes, 324, 0); }); }, "LEV recorded paths pointer is null"},
        {"path points null", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.recorded_list + 4, 0); }); }, "LEV path points pointer is null"},
        {"skybox vertex array null", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.skybox + 4, 0); }); }, "LEV skybox vertex array pointer is null"},
        {"skybox faces null", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.skybox + 24 + 8, 0); }); }, "LEV skybox faces pointer is null"},
        {"sky face offset 13", [] { return damaged([](LevSpec& s) { s.skybox->faces[2][0][1] = 13; }, {}); },
         "skybox face vertex offset 0x9c"},
        {"sky face offset 12 x V",
         [] {
             return damaged({}, [](Img& i) {
                 // Collects the pointer to face list 2, low byte first. The list pointers start at
                 // skybox + 24 with four bytes each, so this one is at 24 + 4 * 2 = 32.
                 std::uint32_t faces = 0;
                 for (int k = 0; k < 4; ++k) faces |= std::uint32_t{i.bytes[i.skybox + 32 + k]} << (8 * k);
                 // Faces name their vertices by byte offset, 12 bytes to a vertex, so 36 would be
                 // vertex 3, the first one past the end. The builder does this multiplication
                 // itself, which is why index 13 in the spec case above is reported as 0x9c, or
                 // 156.
                 put16(i.bytes, faces + 2, 36);
             });
         },
         "skybox face vertex offset 0x24"},
        {"sky face offset not a multiple of 12",
         [] {
             return damaged({}, [](Img& i) {
                 std::uint32_t faces = 0;
                 for (int k = 0; k < 4; ++k) faces |= std::uint32_t{i.bytes[i.skybox + 32 + k]} << (8 * k);
                 // 13 is inside the vertex data but between two vertices, so the range alone does
                 // not decide whether an offset is accepted.
                 put16(i.bytes, faces, 13);
             });
         },
         "skybox face vertex offset 0xd"},
        {"nav lane past end", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.nav_table + 8, static_cast<std::uint32_t>(i.bytes.size() - 6)); }); },
         fmt::format("LEV read of 4 bytes at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 2)},
        {"nav frames past end", [] { return damaged({}, [](Img& i) { put16(i.bytes, i.nav_lanes[1] + 2, 30000); }); },
         fmt::format("LEV read of 600000 bytes at {:#x} is out of range", support::build_lev(full_spec()).nav_lanes[1] + 76)},
        {"water environment map outside", [] { return damaged({}, [](Img& i) { put32(i.bytes, 68, static_cast<std::uint32_t>(i.bytes.size() - 11)); }); },
         "water environment map is outside the payload"},
        {"water texture page", [] { return damaged([](LevSpec& s) { s.water->env_map[6] = 0; s.water->env_map[7] = 2; }, {}); },
         "implausible texture page 0x200"},
        {"water vertex inside a record", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.water_list + 8, i.vertex_array + 16 * 3 + 8); }); },
         fmt::format("water vertex 1 points at {:#x}, not into the vertex array", support::build_lev(full_spec()).vertex_array + 56)},
        {"water vertex past the vertices", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.water_list, i.vertex_array + 16 * 81); }); },
         fmt::format("water vertex 0 points at {:#x}, not into the vertex array", support::build_lev(full_spec()).vertex_array + 16 * 81)},
        {"water colour table outside", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.water_list + 12, static_cast<std::uint32_t>(i.bytes.size() - 55)); }); },
         "water colour table 1 is outside the payload"},
        {"water list outside", [] { return damaged({}, [](Img& i) { put32(i.bytes, 56, static_cast<std::uint32_t>(i.bytes.size() - 2)); }); },
         fmt::format("water read at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 2)},
        {"scenery vertex", [] { return damaged({}, [](Img& i) { put32(i.bytes, i.scenery_list, 4); }); },
         "scenery vertex 0 points at 0x4, not into the vertex array"},
        {"scenery words outside", [] { return damaged({}, [](Img& i) { put32(i.bytes, 376, static_cast<std::uint32_t>(i.bytes.size() - 10)); put32(i.bytes, i.bytes.size() - 10, i.vertex_array); }); },
         fmt::format("scenery read at {:#x} is out of range", support::build_lev(full_spec()).bytes.size() - 2)},
    };
}

TEST(LevParse, Messages) {
    for (const auto& c : message_cases()) {
        SCOPED_TRACE(c.name);
        auto level = Level::parse(c.make());
        // A case that parses ends the whole test here, because there would be no error to read on
        // the next line. The trace set above tells which case it was.
        ASSERT_FALSE(level) << "parsed";
        EXPECT_EQ(level.error(), c.message);
    }
}

TEST(LevParse, SharedHitboxListsAreBounded) {
    // Leaf 0 holds 64 hitboxes; the other leaves are made to name the same list.
    auto build = [](std::size_t sharing) {
        LevSpec desc = support::minimal_lev_spec();
        desc.bsp.push_back({.leaf = true, .hitboxes = std::vector<support::LevHitboxSpec>(64)});
        // Growing the list keeps leaf 0 with its 64 hitboxes and adds leaves without a list of
        // their own.
        desc.bsp.resize(1 + sharing, support::LevBspSpec{.leaf = true});
        LevImage img = support::build_lev(desc);
        // These four bytes are leaf 0's pointer to its hitbox list. They are copied unchanged into
        // the same field of the other leaves, so the file grows by 32 bytes for a leaf while the
        // parsed level grows by 64 hitboxes.
        Bytes list(img.bytes.begin() + img.bsp_root + 20, img.bytes.begin() + img.bsp_root + 24);
        for (std::size_t i = 1; i <= sharing; ++i) {
            std::copy(list.begin(), list.end(), img.bytes.begin() + static_cast<std::ptrdiff_t>(img.bsp_root + 32 * i + 20));
        }
        return img.bytes;
    };
    // One sharing leaf makes 2 * 64 = 128 hitboxes, fewer than the file has bytes, so sharing a
    // list is accepted in itself.
    auto two = Level::parse(build(1));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(std::get<BspLeaf>(two->bsp[1].kind).hitboxes, std::get<BspLeaf>(two->bsp[0].kind).hitboxes);
    EXPECT_EQ(std::get<BspLeaf>(two->bsp[1].kind).hitboxes.size(), 64u);
    // With 101 leaves the lists add up to 101 * 64 = 6464 hitboxes, more than the file has bytes.
    // The limit keeps a small file from expanding into a much larger level in memory.
    const Bytes many = build(100);
    EXPECT_EQ(Level::parse(many).error(),
              fmt::format("implausible LEV file: its BSP leaves list more hitboxes than its {} bytes", many.size()));
}

// Section readers on bare payloads: the reads of the first header words.
TEST(LevParse, ShortPayloadMessages) {
    struct Case {
        std::function<std::string(const Bytes&)> run;
        std::size_t size;
        std::string message;
    };
    // The readers return results of different types, so a generic lambda brings them down to one
    // string. A read that succeeds by mistake gives "ok", which matches none of the expected
    // messages.
    auto err = [](auto r) { return r ? std::string("ok") : r.error(); };
    // Where a four-byte word is read, the payload stops one byte before the word's end: the word
    // at 0x34, or 52, needs bytes 52 to 55, and a payload of 55 bytes ends with byte 54. The tint
    // case reads a single byte at 0x16b, or 363, past a payload of 362 bytes.
    const std::vector<Case> cases = {
        {[&](const Bytes& b) { return err(parse_water(b, 0, 0)); }, 55, "water read at 0x34 is out of range"},
        {[&](const Bytes& b) { return err(parse_water(b, 0, 0)); }, 59, "water read at 0x38 is out of range"},
        {[&](const Bytes& b) { return err(parse_water(b, 0, 0)); }, 71, "water read at 0x44 is out of range"},
        {[&](const Bytes& b) { return err(parse_scenery(b, 0, 0)); }, 375, "scenery read at 0x174 is out of range"},
        {[&](const Bytes& b) { return err(parse_scenery(b, 0, 0)); }, 379, "scenery read at 0x178 is out of range"},
        {[&](const Bytes& b) { return err(parse_extra_words(b)); }, 311, "LEV read of 4 bytes at 0x134 is out of range"},
        {[&](const Bytes& b) { return err(parse_extra_points(b)); }, 311, "LEV read of 4 bytes at 0x134 is out of range"},
        {[&](const Bytes& b) { return err(map_view(b)); }, 311, "LEV read of 4 bytes at 0x134 is out of range"},
        {[&](const Bytes& b) { return err(parse_skybox(b)); }, 7, "LEV read of 4 bytes at 0x4 is out of range"},
        {[&](const Bytes& b) { return err(parse_tints(b)); }, 362, "LEV read of 1 bytes at 0x16b is out of range"},
        {[&](const Bytes& b) { return err(parse_nav_paths(b)); }, 395, "LEV read of 4 bytes at 0x188 is out of range"},
    };
    for (const auto& c : cases) {
        Bytes b(c.size, 0);
        // Counts that make the readers go on to the word under test.
        if (c.size > 55) put32(b, 52, 1);
        // The size conditions also keep put32 inside the payload. At 375 bytes the word at 372
        // does not fit, so at() would throw before the reader ran; that case tests the read of the
        // count itself.
        if (c.size > 375) put32(b, 372, 1);
        EXPECT_EQ(c.run(b), c.message) << c.size;
    }
}

// Input that is unusual but not an error: parsing must succeed and fall back to a defined value.
TEST(LevParse, SoftEndings) {
    // A leaf whose quad pointer is 0 covers quads 0 .. count.
    {
        LevSpec s = support::drivable_lev_spec();
        s.bsp[1].null_quads = true;
        s.bsp[1].quad_count = 7;
        EXPECT_EQ(std::get<BspLeaf>(support::parse_lev(support::build_lev(s).bytes).bsp[1].kind).quads, (QuadRange{0, 7}));
    }
    // A hitbox naming the middle of a definition, or no definition, has no instance.
    for (std::uint32_t delta : {32u, 128u}) {
        LevSpec s = full_spec();
        // Built once just to learn where the instance definitions are, then again with a hitbox
        // pointing there. This needs the pointer's value to leave the layout unchanged. With two
        // definitions of 64 bytes, +32 is the middle of the first and +128 the first address after
        // the second.
        LevImage img = support::build_lev(s);
        s.bsp[1].hitboxes[0].raw_pointer = img.instance_array + delta;
        auto level = support::parse_lev(support::build_lev(s).bytes);
        EXPECT_FALSE(std::get<BspLeaf>(level.bsp[1].kind).hitboxes[0].instance) << delta;
    }
    // Restart count 0 reads neither pointer nor tail; a tail is taken only when 12 bytes follow.
    {
        LevSpec s = support::drivable_lev_spec();
        LevImage img = support::build_lev(s);
        put32(img.bytes, 328, 0);
        // This pointer lies far outside the image, so following it would fail the parse. Success
        // shows that the count is looked at first.
        put32(img.bytes, 332, 0xFFFFFFF0);
        auto level = support::parse_lev(img.bytes);
        EXPECT_TRUE(level.restart_points.empty());
        EXPECT_FALSE(level.restart_tail);
        s.restart_tail = support::LevRestartSpec{{5, 6, 7}, 99, 0, 0xFF, 1, 2};
        level = support::parse_lev(support::build_lev(s).bytes);
        ASSERT_TRUE(level.restart_tail);
        EXPECT_EQ(level.restart_tail->w6, 99);
        // The tail takes the index right after the eight ordinary points, although it is stored in
        // a field of its own. Index 9 is past it and gives null.
        EXPECT_EQ(level.checkpoint_node(8), &*level.restart_tail);
        EXPECT_EQ(level.checkpoint_node(9), nullptr);
    }
    // Names: 16 bytes without a 0 are taken whole; invalid UTF-8 becomes replacement characters.
    {
        LevSpec s = full_spec();
        s.instances[0].name = "abcdefghijklmnop";
        // The explicit length takes the ten bytes and the closing 0. C3 lacks its second byte and
        // becomes one replacement character; E2 82 is a three-byte sequence cut short, and its two
        // bytes together also become one. The four bytes from F0 form a valid character and stay
        // as they are.
        s.instances[1].name = std::string("a\xC3(b\xE2\x82\xF0\x9F\x98\x80", 11);
        auto level = support::parse_lev(support::build_lev(s).bytes);
        EXPECT_EQ(level.instances[0].name, "abcdefghijklmnop");
        EXPECT_EQ(level.instances[1].name, "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xF0\x9F\x98\x80");
    }
}

TEST(LevParse, SectionEdgeCases) {
    // Header word 308 = 0: nothing of the extra block.
    {
        Bytes b = support::drivable_lev();
        // The readers return a result around their value, so -> and * first unwrap that result.
        // For the points and the view, what is then tested is the optional inside it: reading
        // succeeded and found nothing.
        EXPECT_TRUE(parse_extra_words(b)->empty());
        EXPECT_FALSE(*parse_extra_points(b));
        EXPECT_FALSE(*map_view(b));
    }
    // n = 1: the view only, whatever the other entries hold.
    {
        LevSpec s = full_spec();
        // The block still holds entries for the words and the points, but with n = 1 they are out
        // of reach, so both readers must report nothing without an error.
        s.extra_n = 1;
        Bytes b = support::build_lev(s).bytes;
        EXPECT_TRUE(*map_view(b));
        EXPECT_TRUE(parse_extra_words(b)->empty());
        EXPECT_FALSE(*parse_extra_points(b));
    }
    // Extra words 6 bytes before the end: three values, no error.
    {
        LevImage img = support::build_lev(full_spec());
        // The bytes are appended before the pointer is set, because the pointer is computed from
        // the new size. Reading normally takes 20 words; here it stops after three, where the
        // payload ends.
        img.bytes.insert(img.bytes.end(), {1, 0, 2, 0, 3, 0});
        put32(img.bytes, img.extra_block + 8, static_cast<std::uint32_t>(img.bytes.size() - 6));
        EXPECT_EQ(*parse_extra_words(img.bytes), (std::vector<std::uint16_t>{1, 2, 3}));
    }
    // Path entries: count 0 with pointer 0 is an empty path.
    {
        LevImage img = support::build_lev(full_spec());
        // The count has to be tested before the pointer. With a count above 0, the same null
        // pointer is the "path positions null" error.
        put32(img.bytes, img.position_list, 0);
        put32(img.bytes, img.position_list + 4, 0);
        EXPECT_TRUE((*parse_position_paths(img.bytes))[0].empty());
    }
    // Sky face list counts 0 and -3 are empty, their pointers unread.
    {
        LevImage img = support::build_lev(full_spec());
        // The counts are 16-bit numbers starting at skybox + 8, so this is the one for list 2. Its
        // pointer is set to null as well, which would be refused if the count were positive.
        put16(img.bytes, img.skybox + 8 + 2 * 2, static_cast<std::uint16_t>(-3));
        put32(img.bytes, img.skybox + 24 + 4 * 2, 0);
        auto sky = *parse_skybox(img.bytes);
        ASSERT_TRUE(sky);
        for (const auto& list : sky->faces) EXPECT_TRUE(list.empty());
    }
    // A tint switch of 0 is none, whatever its bytes hold.
    {
        LevImage img = support::build_lev(full_spec());
        img.bytes[352] = 50;
        EXPECT_FALSE((*parse_tints(img.bytes))[0]);
    }
    // Lanes: another marker keeps the head values without frames; a count of -1 gives no frames.
    {
        LevSpec s = full_spec();
        s.nav[1]->marker = 0x1234;
        auto lanes = *parse_nav_paths(support::build_lev(s).bytes);
        EXPECT_EQ(lanes[1].w4, -5);
        EXPECT_EQ(lanes[1].head_a[0], 3);
        EXPECT_TRUE(lanes[1].frames.empty());
        // The valid marker is put back before the count is changed. With the wrong marker still in
        // place the frames would be empty anyway, and the count of -1 would go untested.
        s.nav[1]->marker = 0xECFD;
        s.nav[1]->count = -1;
        lanes = *parse_nav_paths(support::build_lev(s).bytes);
        EXPECT_TRUE(lanes[1].frames.empty());
    }
    // Water count 0 with garbage pointers, and scenery count 5 with pointer 0, are empty.
    {
        Bytes b = support::drivable_lev();
        // Words 56 and 68 point to the water list and its environment map. Neither may be followed
        // while the water count at 52 is 0, as both pointers lie outside any payload of this size.
        put32(b, 56, 0xFFFFFFFF);
        put32(b, 68, 0xFFFFFFFF);
        put32(b, 372, 5);
        auto level = support::parse_lev(b);
        EXPECT_EQ(level.water, Water{});
        EXPECT_TRUE(level.scenery.empty());
    }
}

}  // namespace
