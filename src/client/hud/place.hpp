#pragma once
// The viewed racer's place near the bottom left corner during a lobby race: a big digit picture
// (the pack's digit models flattened at start-up) and its ordinal suffix.
#include <vector>

#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"
#include "loader/model.hpp"
#include "render/hud_icons.hpp"
#include "util/result.hpp"

namespace client::place {

struct BigDigitImage {
    engine::Handle<engine::Image> image;
    float width = 0.0f;   // logical pixels
    float height = 0.0f;
};
// Resource: entry i shows place i + 1.
struct BigDigits {
    std::vector<BigDigitImage> digits;
};

struct PlaceHud {};
struct BigDigit {};
struct Suffix {};

// Place digit pictures made at start-up, added to `images`.
util::Result<BigDigits> add_big_digits(std::vector<render::hud_icons::IconImage> pictures,
                                       engine::Assets<engine::Image>& images);

// The pictures of the pack's big-digit model records, added to `images`.
util::Result<BigDigits> build_big_digits(std::span<const loader::model::Lod> models, engine::Assets<engine::Image>& images);

// Start-up: the pictures of the pack's big-digit model list (id 56), taken out of `pack_models`.
// Errors "the pack has no big1" and "a big digit has no frame"; start-up stops with "racer pack
// has the big digits" on either.
util::Result<BigDigits> big_digits_from_pack(std::vector<loader::model::Model>& pack_models,
                                             engine::Assets<engine::Image>& images);

void update_place(engine::Ctx& ctx);

class PlacePlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::place
