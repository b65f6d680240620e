/*
 * Runs entries of the synthetic disc through the DRAM, model, icon and VRAM parsers and checks
 * that their results fit together. The racer's model comes first, then the icon groups and model
 * list of the pack, then the images of the VRAM file. The last step joins them: the images are
 * uploaded to one VRAM, and the texture placements gathered from model and icons are sampled from
 * it. A placement that points at an area no image filled therefore fails here, even though each
 * parser succeeded alone.
 */
#include <gtest/gtest.h>

#include "loader/dram.hpp"
#include "loader/icon.hpp"
#include "loader/model.hpp"
#include "loader/texture.hpp"
#include "loader/vram.hpp"
#include "test_disc/game_files.hpp"
#include "test_disc/test_disc.hpp"

using loader::model::Vertex;

// The synthetic disc's racer 0, its pack and shared.vrm are read by the real parsers.
TEST(FormatsDiscFiles, RacerPackAndSharedVramParse) {
    const auto content = test_disc::default_content();

    auto racer = loader::dram::Dram::parse(content.bigfile.entries[242]);
    ASSERT_TRUE(racer) << racer.error();
    // A slot is the payload offset of a word that itself holds a payload offset. The bound lets a
    // pointer equal the payload size, so one that marks the end passes.
    for (std::uint32_t slot : racer->pointer_slots) {
        EXPECT_LE(util::load_le<std::uint32_t>(racer->payload.data() + slot), racer->payload.size()) << slot;
    }
    auto model = loader::model::Model::parse(racer->payload, 0);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->name, "racer00");
    ASSERT_EQ(model->lods.size(), 2u);
    const auto& body = model->lods[0];
    ASSERT_TRUE(body.frame);
    ASSERT_EQ(body.frame->vertices.size(), 8u);
    EXPECT_EQ(body.frame->vertices[1], (Vertex{40, 20, -60}));
    EXPECT_EQ(body.textures.size(), 3u);
    ASSERT_EQ(body.animations.size(), 2u);
    EXPECT_EQ(body.animations[0].frames.size(), 2u);
    const auto& steer = body.animations[1];
    EXPECT_EQ(steer.frame_count, 3);
    EXPECT_TRUE(steer.half_rate);
    ASSERT_EQ(steer.frames.size(), 2u);
    EXPECT_EQ(steer.frames[0], *body.frame);
    // The second stored frame is the static frame with vertex i moved by i in x and z, so vertex 3
    // moves by (3, 0, 3). Shifts that differ per vertex expose a decoder that mixes up vertices or
    // axes.
    for (std::int32_t i = 0; i < 8; ++i) {
        const Vertex& v = body.frame->vertices[static_cast<std::size_t>(i)];
        EXPECT_EQ(steer.frames[1].vertices[static_cast<std::size_t>(i)], (Vertex{v[0] + i, v[1], v[2] + i})) << i;
    }
    const auto tris = loader::model::triangles(body, body.frame->vertices);
    ASSERT_EQ(tris.size(), 7u);
    const auto& p = body.frame->vertices;
    EXPECT_EQ(tris.back().vertices, (std::array{p[6], p[2], p[4]}));
    EXPECT_EQ(tris.back().texture, 0);

    auto pack = loader::dram::Dram::parse(content.bigfile.entries[260]);
    ASSERT_TRUE(pack) << pack.error();
    auto groups = loader::icon::icon_groups_at_start(pack->payload);
    ASSERT_TRUE(groups) << groups.error();
    std::vector<std::int16_t> group_ids;
    for (const auto& g : *groups) group_ids.push_back(g.id);
    EXPECT_EQ(group_ids, (std::vector<std::int16_t>{0, 1, 2, 4, 5, 11}));
    auto models = loader::model::parse_model_list(pack->payload);
    ASSERT_TRUE(models) << models.error();
    std::vector<std::int16_t> model_ids;
    for (const auto& m : *models) model_ids.push_back(m.id);
    EXPECT_EQ(model_ids, test_disc::racer_pack_model_ids());

    auto images = loader::vram::parse_vram_file(content.bigfile.entries[258]);
    ASSERT_TRUE(images) << images.error();
    auto vram = loader::vram::new_vram();
    for (const auto& image : *images) ASSERT_TRUE(image.upload(vram));
    // Every texel of every icon and model texture samples cleanly, and the pictures are not blank.
    std::vector<loader::texture::TexturePlacement> placements = body.textures;
    for (const auto& g : *groups) {
        for (const auto& icon : g.icons) placements.push_back(icon.placement);
    }
    for (const auto& t : placements) {
        std::size_t seen = 0;
        // Corner 0 is the top left, corner 1 gives the right edge and corner 2 the bottom edge,
        // all inclusive. The counters are 32 bits wide because an 8-bit one could not pass an edge
        // at 255 and the loop would not end.
        for (std::uint32_t v = t.uv[0][1]; v <= t.uv[2][1]; ++v) {
            for (std::uint32_t u = t.uv[0][0]; u <= t.uv[1][0]; ++u) {
                auto texel = loader::texture::sample_texel(vram, t.clut, t.tpage, static_cast<std::uint8_t>(u),
                                                           static_cast<std::uint8_t>(v));
                ASSERT_TRUE(texel) << texel.error();
                if (texel->kind != loader::texture::TexelKind::Transparent) ++seen;
            }
        }
        EXPECT_GT(seen, 0u) << t.tpage << " " << int(t.uv[0][0]) << "," << int(t.uv[0][1]);
    }
}
