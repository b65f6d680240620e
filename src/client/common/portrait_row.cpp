/*
 * Builds the pieces of a racer's portrait display: the picture cut from a shared sheet, a letter
 * in a dark box, the name below it and a ping label at its side. The spawn functions create the
 * entities once. The ping label and its route span keep the player's key, and a system in Update
 * uses that key to look up the lobby's ping and route tables and refresh what they show. Names are
 * not refreshed here, which is why spawning a row returns the name's entity.
 */
#include "client/common/portrait_row.hpp"

#include "client/data/config.hpp"
#include "client/common/figures.hpp"
#include "client/common/racer_pack.hpp"
#include "client/common/lobby.hpp"
#include "client/common/hud_draw.hpp"
#include "engine/text/plugin.hpp"
#include "render/weapons.hpp"
#include "util/panic.hpp"

namespace client::portrait_row {

namespace {

using engine::ui::px;

engine::LinearRgba dark() { return hud::srgb(0.1f, 0.1f, 0.1f, 0.9f); }
engine::LinearRgba path_yellow() { return hud::srgb(1.0f, 0.9f, 0.2f); }

engine::text::TextStyle style(float size, engine::LinearRgba colour) {
    engine::text::TextStyle s;
    s.size = size;
    s.color = colour;
    return s;
}

}  // namespace

// The sheet is a single column of cells 43 wide and 25 high, which is the layout `spawn_portrait`
// cuts from. A sheet that cannot become an image stops the program.
engine::Handle<engine::Image> portrait_sheet(const loader::vram::Vram& vram, engine::Assets<engine::Image>& images) {
    auto sheet = render::weapons::icon_sheet(hud::racer_pack_icons(), vram, PORTRAIT_ICON_IDS, 43, 25);
    auto image = engine::Image::rgba(sheet.width, sheet.height, std::move(sheet.pixels), engine::Sampler::nearest());
    if (!image) util::panic("portrait sheet: " + image.error());
    return images.add(std::move(*image));
}

// Each call with a null `sheet` builds another image, so callers should pass the resource as soon
// as it exists.
engine::Handle<engine::Image> portrait_image(engine::Commands& cmd, const PortraitSheet* sheet, const loader::vram::Vram& vram,
                                             engine::Assets<engine::Image>& images) {
    if (sheet != nullptr) return sheet->image;
    auto made = portrait_sheet(vram, images);
    cmd.insert_resource(PortraitSheet{made});
    return made;
}

// The 43 x 25 cell is drawn at 86 x 75, two logical pixels across and three down per texel, and
// `y` is scaled by the same three. Cell 2 is cut from rows 50 to 75 of the sheet.
engine::Entity spawn_portrait(engine::Commands& cmd, engine::Entity parent, const engine::Handle<engine::Image>& sheet,
                              std::uint8_t character, float y) {
    const float c = static_cast<float>(portrait_cell(character));
    engine::ui::Node n = hud::absolute(px(40), px(3.0f * y));
    n.width = px(86);
    n.height = px(75);
    engine::ui::ImageNode image{sheet};
    image.rect = engine::ui::Rect{{0.0f, 25.0f * c}, {43.0f, 25.0f * c + 25.0f}};
    return cmd.spawn(engine::ChildOf{parent}, n, image, engine::Visibility::Inherited);
}

void spawn_zkr_text(engine::Commands& cmd, engine::Entity parent, bool right) {
    // Only one side is set, so the box keeps the width of its content and sits against that edge.
    engine::ui::Node n = right ? hud::absolute({}, px(0), px(0)) : hud::absolute(px(0), px(0));
    n.padding = engine::ui::UiRect::all(px(2));
    // The text's layout sizes its own node to the letter, padding included, so the letter stands
    // in a dark box of its own that the padding can widen.
    const engine::Entity box = cmd.spawn(engine::ChildOf{parent}, n, engine::ui::BackgroundColor{dark()});
    cmd.spawn(engine::ChildOf{box}, font::ZkrText{"H", std::pair{1.0f, 1.5f}, {255, 244, 144}, {240, 192, 48}, 1, 0});
}

engine::Entity spawn_player_row(engine::Commands& cmd, engine::Entity parent, const std::string& name, const std::string& key,
                                engine::LinearRgba name_colour) {
    // A left edge at 50 % with a shift back by half its own width centres the row on the parent
    // whatever the name's length. The bottom of -6 lets it hang below the parent's edge.
    engine::ui::Node row = hud::absolute(engine::ui::percent(50), {}, {}, px(-6));
    const engine::Entity r = cmd.spawn(engine::ChildOf{parent}, row, engine::ui::UiTransform{engine::ui::percent(-50), px(0)});
    engine::ui::Node name_node;
    name_node.padding = engine::ui::UiRect::axes(px(4), px(1));
    engine::text::Text name_text{{{name, style(16, name_colour)}}};
    name_text.line_height = 1.0f;
    // The row is placed at the portrait's middle, so the layout offers it only the half of the
    // portrait to the right; a name is one line, centred and wider than the portrait if it must be.
    name_text.linebreak = engine::text::LineBreak::None;
    const engine::Entity n = cmd.spawn(engine::ChildOf{r}, name_node, name_text, engine::ui::BackgroundColor{dark()});
    // Starts at the parent's right edge and half way down; the transform below pulls it back 4
    // pixels over the portrait and centres it vertically.
    engine::ui::Node ping = hud::absolute(engine::ui::percent(100), engine::ui::percent(50));
    ping.padding = engine::ui::UiRect::axes(px(3), px(1));
    // Hidden until `update_ping` finds a ping for the key, so no empty dark box shows before that.
    ping.display = engine::ui::Display::None;
    engine::text::Text ping_text{{{"", style(12, hud::srgb(0.8f, 0.8f, 0.8f))}}};
    ping_text.line_height = 1.0f;
    // It stands at the portrait's right edge, where the layout offers it no width at all.
    ping_text.linebreak = engine::text::LineBreak::None;
    // A child of the portrait rather than of the row, because its percentages refer to the
    // portrait's size.
    const engine::Entity p = cmd.spawn(engine::ChildOf{parent}, PingLabel{key}, ping, ping_text, engine::ui::BackgroundColor{dark()},
                                       engine::ui::UiTransform{px(-4), engine::ui::percent(-50)});
    // A span under the ping text, so it follows the number on the same line and is hidden along
    // with it.
    cmd.spawn(engine::ChildOf{p}, RouteSpan{key}, engine::text::TextSpan{"", style(12, path_yellow())});
    // The name's entity, not the row's: the caller gets the node that holds the text.
    return n;
}

void update_ping(engine::Ctx& ctx) {
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    const auto* config = ctx.try_res<config::Config>();
    // Without a configuration the route letters stay off.
    const bool debug = config != nullptr && config->debug_hud;
    for (auto [route, span] : ctx.query<const RouteSpan, engine::Mut<engine::text::TextSpan>>()) {
        std::string text;
        engine::LinearRgba colour = path_yellow();
        if (lobby != nullptr)
            if (auto it = lobby->route.find(route.key); it != lobby->route.end() && debug) {
                // R in yellow for a peer reached through a relay, D in green for a direct one. The
                // leading space parts the letter from the ping before it.
                text = it->second ? " R" : " D";
                if (!it->second) colour = hud::srgb(0.4f, 1.0f, 0.4f);
            }
        // Text and colour are compared separately and written only on a difference, so an
        // unchanged span is not touched. With no route, or with the debug display off, the text
        // goes back to empty.
        if (span.read().text != text) span.write().text = text;
        if (span.read().style.color != colour) span.write().style.color = colour;
    }
    for (auto [label, text, node] : ctx.query<const PingLabel, engine::Mut<engine::text::Text>, engine::ui::Node>()) {
        // Stays empty without a lobby or without a smoothed ping for this key, which clears the
        // text and hides the label below.
        std::optional<std::string> shown;
        if (lobby != nullptr)
            if (auto it = lobby->ping_smoothed.find(label.key); it != lobby->ping_smoothed.end()) shown = ping_text(it->second);
        const std::string want = shown.value_or("");
        // Guarantees a first span before the next line reads it, in the style the label was
        // spawned with.
        if (text.read().spans.empty()) text.write().spans.push_back({"", style(12, hud::srgb(0.8f, 0.8f, 0.8f))});
        if (text.read().spans[0].text != want) text.write().spans[0].text = want;
        node.display = shown ? engine::ui::Display::Flex : engine::ui::Display::None;
    }
}

void PortraitRowPlugin::build(engine::App& app) {
    // While the condition does not hold, the labels keep what they last showed.
    app.add_systems(engine::Schedule::Update, engine::system(update_ping).run_if(when_));
}

}  // namespace client::portrait_row
