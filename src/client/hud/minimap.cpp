/*
 * Puts the track's map on the HUD as one UI node per loaded level and keeps an image node on it
 * for each kart. setup_minimap decodes the pictures from the level's memory and the racer pack,
 * stores the dot images in the MinimapDots resource and spawns the Map entity. update_dots needs
 * both, so it returns until they exist, then places each kart's dot as a child of the map.
 * show_map sets only the Map's visibility; despawning the map with its descendants takes the dots
 * along.
 */
#include "client/hud/minimap.hpp"

#include "client/common/racer_pack.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/scene.hpp"
#include "client/hud/speedometer.hpp"
#include "engine/ui/draw.hpp"
#include "loader/icon.hpp"
#include "render/minimap.hpp"
#include "util/log.hpp"

namespace client::minimap {

namespace {

const std::uint32_t minimap_frag_spv[] = {
#include "shaders/minimap.frag.spv.inc"
};

using engine::ui::px;

// Kept between runs of setup_minimap. A changed level clears attempted, while dots_tried stays
// set, so the dots are tried once however many levels follow.
struct SetupState {
    bool attempted = false;
    bool dots_tried = false;
};

}  // namespace

engine::UiMaterial MapMaterial::material() const {
    // Built on the first call and then shared, so later materials point at the same shader words
    // instead of copying them.
    static const auto words =
        std::make_shared<const std::vector<std::uint32_t>>(std::begin(minimap_frag_spv), std::end(minimap_frag_spv));
    engine::UiMaterial m;
    m.fragment = words;
    m.texture = picture;
    m.blend = engine::UiBlend::Premultiplied;
    return m;
}

// The values are passed by position, so their order here must match the field order of the
// client's MapView.
MapView map_view_of(const loader::level::MapView& r) {
    return MapView{r.w0,       r.w2,       r.p4[0], r.p4[1], r.p8[0], r.p8[1], r.p12[0], r.p12[1],
                   static_cast<std::uint16_t>(r.w16), r.w18};
}

// All or nothing: one failed strip drops the whole list. A returned list therefore has one image
// per entry of DOT_COLOURS, in that order, and update_dots indexes it without a check.
std::optional<std::vector<render::hud_icons::IconImage>> dot_images(const std::vector<loader::icon::IconGroup>& groups,
                                                                    const loader::vram::Vram& vram, std::uint32_t index) {
    std::vector<render::hud_icons::IconImage> out;
    for (std::size_t c = 0; c < DOT_COLOURS.size(); ++c) {
        auto img = render::minimap::dot_strip(groups, vram, index, dot_colour_word(c));
        if (!img) return std::nullopt;
        out.push_back(std::move(*img));
    }
    return out;
}

void setup_minimap(engine::Ctx& ctx) {
    const auto* vram = ctx.try_res<scene::LevelVram>();
    const auto* level = ctx.try_res<scene::LoadedLevel>();
    // Leaving before the local state is touched means that waiting for a resource does not use up
    // the single attempt.
    if (vram == nullptr || level == nullptr || ctx.try_res<engine::Assets<engine::Image>>() == nullptr ||
        ctx.try_res<engine::Assets<engine::UiMaterial>>() == nullptr)
        return;
    auto& state = ctx.local<SetupState>();
    if (ctx.try_res<MinimapDots>() == nullptr && !state.dots_tried) {
        state.dots_tried = true;
        const auto& groups = hud::racer_pack_icon_groups();
        auto dots = dot_images(groups, vram->vram, 49);
        auto followed = dot_images(groups, vram->vram, 50);
        if (!dots || !followed) {
            // A pack without them still races: the minimap shows without dots.
            util::log::get("client::minimap").error("the racer pack has no minimap dots (icons 49 and 50 of group 5)");
        } else {
            MinimapDots made;
            for (const auto& d : *dots) made.dots.push_back(hud::add_image(ctx, d, engine::Sampler::nearest()));
            for (const auto& d : *followed) made.followed_dots.push_back(hud::add_image(ctx, d, engine::Sampler::nearest()));
            // One size serves both kinds and every tint, taken from the first followed picture.
            made.size = {followed->front().width, followed->front().height};
            ctx.commands().insert_resource(std::move(made));
        }
    }
    bool build = false;
    // A new level throws away the old map and clears the attempt, so an earlier failure does not
    // block it.
    if (ctx.changed<scene::LoadedLevel>()) {
        state.attempted = false;
        for (auto [e] : ctx.query<engine::Entity, engine::With<Map>>()) ctx.commands().despawn_with_descendants(e);
        build = true;
    } else {
        // With no map and attempted set, the last build failed; trying again would decode the same
        // data on every run.
        build = !state.attempted && ctx.query<engine::Entity, engine::With<Map>>().count() == 0;
    }
    if (!build) return;
    state.attempted = true;
    auto record = loader::level::map_view(vram->dram.payload);
    // Two cases end here: the record could not be read, or it was read and the level has none.
    if (!record || !*record) return;
    const MapView view = map_view_of(**record);
    auto icons = loader::icon::level_icons(vram->dram.payload);
    // Unreadable level icons are passed on as an empty list, which leaves it to map_picture to say
    // whether a picture can still be made.
    auto picture = render::minimap::map_picture(icons ? *icons : std::vector<loader::icon::Icon>{}, vram->vram,
                                                view.single_icon == 0);
    if (!picture) return;
    const auto image = hud::add_image(ctx, *picture, engine::Sampler::nearest());
    const auto material = ctx.res_mut<engine::Assets<engine::UiMaterial>>().add(MapMaterial{image}.material());
    engine::ui::Node node = hud::absolute({}, {}, px(24), px(135));
    // Picture pixels are drawn 2 wide and 3 high, the same factors as for the dots. A picture of
    // 64 by 40 takes 128 by 120 logical pixels.
    node.width = px(2.0f * static_cast<float>(picture->width));
    node.height = px(3.0f * static_cast<float>(picture->height));
    ctx.commands().spawn(Map{picture->width, picture->height, view}, node, engine::ui::MaterialNode{material},
                         engine::Visibility::Inherited);
}

// Matches the Dot entities to the karts by slot: surplus dots are despawned, existing ones updated
// and missing ones spawned.
void update_dots(engine::Ctx& ctx) {
    const auto* dots = ctx.try_res<MinimapDots>();
    const auto v = hud::viewed(ctx);
    if (dots == nullptr || !v) return;
    std::optional<std::pair<engine::Entity, Map>> map;
    for (auto [e, m] : ctx.query<engine::Entity, const Map>())
        if (!map) map = std::pair{e, m};
    if (!map) return;
    const auto& karts = v->race.karts;
    std::vector<std::optional<engine::Entity>> existing(karts.size());
    for (auto [e, dot] : ctx.query<engine::Entity, const Dot>()) {
        // The range check must come before the table is indexed, since the race may now have fewer
        // karts than when the dot was made.
        if (dot.slot >= karts.size()) ctx.commands().despawn_with_descendants(e);
        else existing[dot.slot] = e;
    }
    const float w = 2.0f * static_cast<float>(dots->size[0]), h = 3.0f * static_cast<float>(dots->size[1]);
    auto nodes = ctx.query<engine::Mut<engine::ui::Node>, engine::Mut<engine::ui::ImageNode>, engine::Mut<engine::ui::ZIndex>>();
    for (std::size_t i = 0; i < karts.size(); ++i) {
        const vehicle::Driver& d = karts[i].driver;
        // The shift drops the low 8 bits of the race position before the map lookup, so 1000
        // becomes 3. The corner that comes back is relative to the map's own box, because the dot
        // is its child.
        const auto at = dot_corner(map_position(map->second.view, d.pos_curr.x >> 8, d.pos_curr.z >> 8), map->second.width,
                                   map->second.height);
        const bool followed = i == v->slot;
        // The race frame goes in so that the followed dot's picture can change with time;
        // pick.followed then chooses the list and pick.index the tint.
        const DotImage pick = dot_image(d.character, followed, v->race.records.frame);
        const auto& image = (pick.followed ? dots->followed_dots : dots->dots)[pick.index];
        engine::ui::Node node = hud::absolute(px(at[0]), px(at[1]));
        node.width = px(w);
        node.height = px(h);
        const std::int32_t z = followed ? 1 : 0;
        if (existing[i]) {
            if (auto item = nodes.get(*existing[i])) {
                auto& [n, img, zi] = *item;
                n.set_if_neq(node);
                // Image and z are read first and written only on a difference, so a dot that keeps
                // its look is not marked as changed.
                if (img.read().image != image) img.write().image = image;
                if (zi.read().value != z) zi.write().value = z;
            }
        } else {
            ctx.commands().spawn(engine::ChildOf{map->first}, Dot{i}, node, engine::ui::ImageNode{image}, engine::ui::ZIndex{z});
        }
    }
}

void show_map(engine::Ctx& ctx) {
    const auto* show = ctx.try_res<speedometer::ShowSpeedometer>();
    // A missing ShowSpeedometer resource counts as the speedometer being off, so the map shows.
    const bool shown = !(show != nullptr && show->show);
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<Map>>()) vis.set_if_neq(hud::shown_if(shown));
}

void MinimapPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::Update, engine::systems(setup_minimap, update_dots, show_map).run_if(hud::while_driving()));
}

}  // namespace client::minimap
