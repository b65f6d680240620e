#pragma once
// The standings board at the left edge during a lobby race: a portrait per racer sorted by place
// (the first four shown), each easing to its slot and jumping right when its racer gains a place,
// names under them, and place numbers that turn orange-red once decided.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace client::leaderboard {

struct Board {
    std::vector<std::string> keys;
    std::vector<std::uint8_t> characters;
    std::vector<std::uint64_t> order;  // slots from first place to last
};
struct Row {
    std::uint64_t slot = 0;
    float y = 0.0f;      // game lines
    float pulse = 0.0f;  // 1 right after a gained place, falling to 0
};
struct NameTag {
    std::uint64_t slot = 0;
};
struct PlaceLabel {
    std::uint64_t place = 0;  // 0-based
};

void build_board(engine::Ctx& ctx);
void order_rows(engine::Ctx& ctx);
void row_portraits(engine::Ctx& ctx);
void name_texts(engine::Ctx& ctx);
void name_colours(engine::Ctx& ctx);

class LeaderboardPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::leaderboard
