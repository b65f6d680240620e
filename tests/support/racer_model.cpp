/*
 * Builds a model in memory from a handful of counts. One loop over the strips emits a command word
 * and a vertex together, so vertex n belongs to command n. That single pose then serves as the
 * static frame and, shifted in y, as the frames of the animation rows.
 */
#include "support/racer_model.hpp"

#include "support/scene_fixture.hpp"

namespace support {

loader::model::Model racer_model(const RacerModelOptions& o) {
    loader::model::Lod lod;
    lod.name = "racer";
    lod.scale = {4096, 4096, 4096};
    lod.colours = {0x00FFFFFF, 0x00C08040, 0x004080C0, 0x00808080};
    const auto placement = [](const Placement& p) {
        loader::texture::TexturePlacement t;
        for (std::size_t i = 0; i < 4; ++i) t.uv[i] = {p.uv[i][0], p.uv[i][1]};
        t.clut = p.clut;
        t.tpage = p.tpage;
        return t;
    };
    lod.textures = {placement(column_placement(TPAGE_15BIT, 1)),                      // white
                    placement(column_placement(with_semi_mode(TPAGE_15BIT, 0), 2)),   // semi red
                    placement(column_placement(TPAGE_8BIT, 3))};                      // green
    std::vector<loader::model::Vertex> pose;
    for (std::size_t s = 0; s < o.strips; ++s) {
        // The zero test comes first to keep the modulo from dividing by zero, and lets 0 turn
        // blending off.
        const bool blended = o.blended_every != 0 && s % o.blended_every == 0;
        for (std::size_t i = 0; i < o.strip_length; ++i) {
            // Texture numbers count from 1 into lod.textures, and 0 means untextured. With
            // blended_every at 8, strips 0 to 8 get 2, 0, 1, 3, 0, 3, 1, 0, 2.
            const std::uint32_t texture = blended ? 2 : (s % 3 == 1 ? 0 : (s % 2 == 0 ? 1 : 3));
            // Slots cycle through 1 to 255 and skip 0. At 20 vertices per strip, vertex 15 of
            // strip 12 is number 255 and gets slot 1 again.
            const auto slot = static_cast<std::uint32_t>((s * o.strip_length + i) % 255 + 1);
            std::uint32_t w = texture | (static_cast<std::uint32_t>(i % 4) << 9) | (slot << 16);
            if (i == 0) w |= 1u << 31;
            lod.commands.push_back(w);
            const auto x = static_cast<std::int32_t>(s * 4) - 80;
            const auto y = static_cast<std::int32_t>(i % 2 == 0 ? 0 : 12);
            const auto z = static_cast<std::int32_t>(i * 6) - 60;
            pose.push_back({x, y, z});
        }
    }
    lod.frame = loader::model::Frame{pose, {}};
    for (std::size_t r = 0; r < o.rows; ++r) {
        loader::model::Animation row;
        row.name = "row";
        row.frame_count = static_cast<std::uint16_t>(o.frames);
        for (std::size_t f = 0; f < o.frames; ++f) {
            loader::model::Frame frame{pose, {}};
            // Each frame starts from a fresh copy of the pose, so shifts do not add up: in row 2,
            // frame 7 moves y by 7 * 2 + 2 = 16.
            for (auto& v : frame.vertices) v[1] += static_cast<std::int32_t>(f * 2 + r);
            row.frames.push_back(std::move(frame));
        }
        lod.animations.push_back(std::move(row));
    }
    loader::model::Model m;
    m.name = "racer";
    m.lods = {std::move(lod)};
    return m;
}

}  // namespace support
