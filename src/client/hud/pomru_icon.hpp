#pragma once
// The fruit counter's turning 3-D fruit (the level's own fruit model, else the pack's display
// model) and the small fruit picture that flies from above the viewed kart into the counter,
// once for every fruit counted.
#include <array>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "engine/engine.hpp"
#include "loader/model.hpp"

namespace client::pomru_icon {

// Resource, inserted by start-up: the racer pack's fruit display model.
struct PomruModel {
    std::vector<loader::model::Lod> records;
};

struct PomruIcon {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    float size = 1.0f;
};
struct FlyingPomru {
    std::array<float, 2> size{};
};

void spawn_icon(engine::Ctx& ctx);
void spin_icon(engine::Ctx& ctx);
void fly_pickups(engine::Ctx& ctx);

class PomruIconPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::pomru_icon
