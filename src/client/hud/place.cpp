/*
 * Shows the viewed racer's place as a digit picture with a suffix. At start-up the pack's digit
 * models are rendered to pictures and stored as images in BigDigits, in place order. update_place
 * does nothing without that resource, a race session and a lobby; its first run spawns a hidden
 * root with the digit and suffix as children, and later runs fill them in and switch the
 * visibility.
 */
#include "client/hud/place.hpp"

#include "client/common/figures.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "render/hud_icons.hpp"
#include "render/place.hpp"
#include "util/panic.hpp"

namespace client::place {

using engine::ui::px;

// Keeps the order of the pictures, since the index decides which place an image stands for. The
// first picture that makes no valid image ends the call with its error.
util::Result<BigDigits> add_big_digits(std::vector<render::hud_icons::IconImage> pictures,
                                       engine::Assets<engine::Image>& images) {
    BigDigits out;
    for (auto& p : pictures) {
        auto image = engine::Image::rgba(p.width, p.height, std::move(p.pixels), engine::Sampler{});
        if (!image) return std::unexpected(image.error());
        // Only the pixels were moved out of p, so its width and height can still be read here.
        out.digits.push_back({images.add(std::move(*image)), digit_width(p.width), digit_height(p.height)});
    }
    return out;
}

util::Result<BigDigits> build_big_digits(std::span<const loader::model::Lod> models, engine::Assets<engine::Image>& images) {
    auto pictures = render::place::render_big_digits(models);
    if (!pictures) return std::unexpected(pictures.error());
    return add_big_digits(std::move(*pictures), images);
}

util::Result<BigDigits> big_digits_from_pack(std::vector<loader::model::Model>& pack_models,
                                             engine::Assets<engine::Image>& images) {
    auto model = render::take_pack_model(pack_models, 56);
    if (!model) return util::fail("the pack has no big1");
    // The model taken from the pack stays alive in this function while its lods are rendered; only
    // the finished images outlive the call.
    return build_big_digits(model->lods, images);
}

void update_place(engine::Ctx& ctx) {
    const auto* digits = ctx.try_res<BigDigits>();
    if (ctx.try_res<drive::RaceSession>() == nullptr || ctx.try_res<lobby::Lobby>() == nullptr || digits == nullptr) return;
    if (ctx.query<engine::Entity, engine::With<PlaceHud>>().count() == 0) {
        engine::ui::Node root = hud::absolute(px(16), {}, {}, px(12));
        root.column_gap = px(4);
        root.align_items = engine::ui::AlignItems::Start;
        auto& cmd = ctx.commands();
        // Spawned hidden, because the digit has no picture and the suffix no text until a later
        // run sets them.
        const engine::Entity e = cmd.spawn(PlaceHud{}, root, engine::Visibility::Hidden);
        cmd.spawn(engine::ChildOf{e}, BigDigit{}, engine::ui::Node{}, engine::ui::ImageNode{});
        engine::ui::Node suffix;
        suffix.margin.top = px(27);
        cmd.spawn(engine::ChildOf{e}, Suffix{}, suffix, hud::hud_text("", font::FontKind::Big, hud::RED_TOP, hud::RED_BOTTOM));
        return;
    }
    const auto v = hud::viewed(ctx);
    // The number of digits is passed along so that a place without a picture can be turned down.
    // Without a viewed racer there is no place, and the root is hidden.
    const auto place = v ? shown_place(v->driver.driver_rank, hud::current_race(ctx) != nullptr, digits->digits.size())
                         : std::nullopt;
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<PlaceHud>>()) vis.set_if_neq(hud::shown_if(place.has_value()));
    if (!place) return;
    const std::uint32_t shown = *place;
    // Places count from 1 and the list from 0, so place 3 reads entry 2. The index relies on
    // shown_place never giving 0 or more than the size it was handed.
    const BigDigitImage& pic = digits->digits[shown - 1];
    for (auto [image, node] : ctx.query<engine::Mut<engine::ui::ImageNode>, engine::Mut<engine::ui::Node>, engine::With<BigDigit>>()) {
        // The same handle also means the same width and height, as both come from one entry, so
        // nothing needs writing.
        if (image.read().image == pic.image) continue;
        image.write().image = pic.image;
        node.write().width = px(pic.width);
        node.write().height = px(pic.height);
    }
    for (auto [text] : ctx.query<engine::Mut<font::ZkrText>, engine::With<Suffix>>())
        hud::set_text(text, render::place::place_suffix(shown));
}

void PlacePlugin::build(engine::App& app) { app.add_systems(engine::Schedule::Update, update_place); }

}  // namespace client::place
