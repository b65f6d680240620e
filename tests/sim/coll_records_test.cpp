/*
 * Pins the names and the order in which for_each_field visits the fields of the collision records.
 * A small helper collects the names from a default-constructed record, and each expectation
 * compares that list with a fixed one, so a renamed, added, dropped or moved field fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coll/records.hpp"

namespace {

template <class R>
std::vector<std::string> field_names() {
    R r;
    std::vector<std::string> names;
    // The visitor takes the value as auto& because the fields differ in type. It does not descend
    // into it, so a nested record such as sps contributes just its own name.
    R::for_each_field(r, [&](const char* name, auto&) { names.emplace_back(name); });
    return names;
}

// The hashed debug text prints these records in this order; a reordering would split peers.
TEST(CollRecords, PrintOrder) {
    EXPECT_EQ(field_names<coll::Scratchpad>(),
              (std::vector<std::string>{"input1", "quad_block_coll", "bbox", "num_triangles_tested",
                                        "did_touch_quadblock", "reset_only_40", "did_touch_hitbox", "candidate",
                                        "hit", "hit_fraction", "num_bsp_hitboxes_hit", "bsp_hitbox",
                                        "bsp_hitboxes_hit", "hit_barycentrics", "hit_level_triangle",
                                        "candidate_delta", "hit_search_triangle", "scrub_triangles",
                                        "num_scrub_triangles", "quad_second_tri_index_a",
                                        "quad_second_tri_index_b", "search_vert", "collision"}));
    // The visited name is "class" while the C++ member is class_, because the bare word is a
    // keyword.
    EXPECT_EQ(field_names<coll::HitboxHit>(), (std::vector<std::string>{"offset", "class", "flag", "instance"}));
    EXPECT_EQ(field_names<coll::SearchVertex>(),
              (std::vector<std::string>{"pos", "normal_axis", "level_vertex", "plane"}));
    EXPECT_EQ(field_names<coll::Collision>(),
              (std::vector<std::string>{"sps", "gte", "door_access_flags", "instance_flags"}));
    EXPECT_EQ(field_names<gte::Gte>(), (std::vector<std::string>{"d", "c", "sf", "mac0", "mac3"}));
}

}  // namespace
