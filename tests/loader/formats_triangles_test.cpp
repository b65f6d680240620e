/*
 * Runs short command lists through the triangle builder and compares the triangles, with their
 * textures and colours, to hand-written ones. The vertex, colour and command helpers give values
 * that reveal their index, so a wrong pick shows up in the comparison. All rows share one frame of
 * six vertices and one table of 20 colours, and the rows about running out rely on those sizes.
 */
#include <gtest/gtest.h>

#include "loader/model.hpp"

using loader::model::ModelTriangle;
using loader::model::Vertex;

namespace {

constexpr std::uint32_t REUSE = 1u << 26, FAN = 1u << 30, NEW_STRIP = 1u << 31;

// A vertex command for stack slot `slot` (1 to 255, so the word is never a colour command).
constexpr std::uint32_t vc(std::uint32_t slot, std::uint32_t texture, std::uint32_t colour = 0, std::uint32_t flags = 0) {
    // Texture in bits 0 to 8, colour index from bit 9, slot from bit 16. For example, slot 2 with
    // texture 8 and colour 2 is 0x20408.
    return texture | colour << 9 | slot << 16 | flags;
}

// The axes differ in scale and sign, so swapped coordinates do not compare equal.
Vertex p(std::int32_t i) { return {i, 10 * i, -100 * i}; }

std::uint32_t col(std::uint32_t i) { return 0x100 + i; }

ModelTriangle tri(std::uint16_t texture, std::array<Vertex, 3> v, std::array<std::uint32_t, 3> c) {
    return {texture, v, c};
}

}  // namespace

TEST(FormatsTriangles, StripAndFanMachine) {
    std::vector<std::uint32_t> colours;
    for (std::uint32_t i = 0; i < 20; ++i) colours.push_back(col(i));
    const std::vector<Vertex> frame = {p(1), p(2), p(3), p(4), p(5), p(6)};
    const Vertex zero{};
    const std::uint32_t grey = loader::model::MISSING_COLOUR;

    struct Row {
        const char* name;
        std::vector<std::uint32_t> commands;
        std::vector<ModelTriangle> want;
    };
    // A strip's first triangle takes the texture of its first word, later ones that of their own
    // word. A colour command has no slot bits and recolours the two latest vertices; 0x8204 is 65
    // << 9 | 1 << 2, and 65 lies past the table, hence grey. In the reuse row slot 1 gives p(1)
    // again, slot 9 was not filled and gives zero, and the last word still gets p(3) because
    // neither reuse took a vertex from the frame.
    const std::vector<Row> rows = {
        {"empty", {}, {}},
        {"two vertices", {vc(1, 7), vc(2, 8)}, {}},
        {"strip takes the first word's texture, then each word's own",
         {vc(1, 7, 1), vc(2, 8, 2), vc(3, 9, 3), vc(4, 10, 4)},
         {tri(7, {p(1), p(2), p(3)}, {col(1), col(2), col(3)}), tri(10, {p(2), p(3), p(4)}, {col(2), col(3), col(4)})}},
        {"0x8204 is a colour command (65, 1), not slot 0",
         {vc(1, 1, 1), vc(2, 2, 2), 0x8204, vc(3, 3, 3)},
         {tri(1, {p(1), p(2), p(3)}, {grey, col(1), col(3)})}},
        {"colour command recolours the window",
         {vc(1, 1, 1), vc(2, 2, 2), vc(3, 3, 3), 5 << 9 | 6 << 2, vc(4, 4, 4)},
         {tri(1, {p(1), p(2), p(3)}, {col(1), col(2), col(3)}), tri(4, {p(2), p(3), p(4)}, {col(5), col(6), col(4)})}},
        {"bit 31 restarts the strip",
         {vc(1, 1), vc(2, 2), vc(3, 3), vc(4, 4, 0, NEW_STRIP), vc(5, 5), vc(6, 6)},
         {tri(1, {p(1), p(2), p(3)}, {col(0), col(0), col(0)}), tri(4, {p(4), p(5), p(6)}, {col(0), col(0), col(0)})}},
        {"bit 30 on the third vertex does nothing",
         {vc(1, 1), vc(2, 2), vc(3, 3, 0, FAN)},
         {tri(1, {p(1), p(2), p(3)}, {col(0), col(0), col(0)})}},
        {"fan keeps the pivot",
         {vc(1, 1), vc(2, 2), vc(3, 3), vc(4, 4, 0, FAN), vc(5, 5, 0, FAN)},
         {tri(1, {p(1), p(2), p(3)}, {col(0), col(0), col(0)}), tri(4, {p(1), p(3), p(4)}, {col(0), col(0), col(0)}),
          tri(5, {p(1), p(4), p(5)}, {col(0), col(0), col(0)})}},
        {"reuse takes the slot's vertex and consumes none",
         {vc(1, 1), vc(2, 2), vc(1, 3, 0, REUSE), vc(9, 4, 0, REUSE), vc(3, 5)},
         {tri(1, {p(1), p(2), p(1)}, {col(0), col(0), col(0)}), tri(4, {p(2), p(1), zero}, {col(0), col(0), col(0)}),
          tri(5, {p(1), zero, p(3)}, {col(0), col(0), col(0)})}},
        {"vertices past the frame are zero; texture keeps 9 bits",
         {vc(1, 0), vc(2, 0), vc(3, 0), vc(4, 0), vc(5, 0), vc(6, 0), vc(7, 0x1FF)},
         {tri(0, {p(1), p(2), p(3)}, {col(0), col(0), col(0)}), tri(0, {p(2), p(3), p(4)}, {col(0), col(0), col(0)}),
          tri(0, {p(3), p(4), p(5)}, {col(0), col(0), col(0)}), tri(0, {p(4), p(5), p(6)}, {col(0), col(0), col(0)}),
          tri(0x1FF, {p(5), p(6), zero}, {col(0), col(0), col(0)})}},
        {"colour index past the table is grey",
         {vc(1, 1, 127), vc(2, 2, 19), vc(3, 3, 20)},
         {tri(1, {p(1), p(2), p(3)}, {grey, col(19), grey})}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(loader::model::triangles(row.commands, colours, frame), row.want) << row.name;
    }
}
