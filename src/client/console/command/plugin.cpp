/*
 * Connects the command line to the running program: keys come in as messages, edits go to the
 * CommandLine resource, and the result is shown in the console window's nodes. edit_line runs in
 * PreUpdate and applies the frame's keys. In Update, build_suggestions opens the line and gathers
 * what can be offered, submit_line sends a finished line, and the two show systems draw what is
 * left. They run in that order, so a line opened or sent in a frame is already drawn that way in
 * the same frame. CommandServices can replace the lookups, clipboard, track rows and picture
 * sources; without it the program's own are used.
 */
#include "client/console/command/plugin.hpp"

#include <random>

#include "client/console/command/complete.hpp"
#include "client/console/command/nodes.hpp"
#include "client/console/command/track_panel.hpp"
#include "client/data/config.hpp"
#include "client/data/disc.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/console/window.hpp"
#include "client/common/lobby.hpp"
#include "client/data/maps.hpp"
#include "client/data/racer_names.hpp"
#include "client/common/scene.hpp"
#include "client/console/suggest.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/platform.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"
#include "engine/time/time.hpp"
#include "util/log.hpp"

namespace client::command {

namespace {

// Returns a reference into the services or to the program's lookups, so that parsing a line and
// resolving a cup's first track go by the same source.
const Lookups& lookups_of(const engine::Ctx& ctx) {
    const auto* services = ctx.try_res<CommandServices>();
    return services && services->lookups ? *services->lookups : program_lookups();
}

std::vector<TrackRow> program_track_rows() {
    std::vector<TrackRow> rows;
    for (const TrackId id : maps::all_track_ids()) rows.push_back({maps::track_name(id), maps::track_key(id), id});
    return rows;
}

// What the suggestion list was last built for.
struct ListKey {
    std::string text;
    std::size_t selection = 0;
    // Empty when no value is offered, which differs from an offered value with empty text.
    std::optional<std::string> offered;
    bool operator==(const ListKey&) const = default;
};

const engine::LinearRgba GREY_LINEAR = engine::LinearRgba::from_srgb(0.6f, 0.6f, 0.6f);

}  // namespace

// Applies the frame's key messages in order. The modifier flags are local to the system and last
// from frame to frame, so a Control held down over several frames stays known.
void edit_line(engine::Ctx& ctx) {
    Modifiers& mods = ctx.local<Modifiers>();
    auto* line_ptr = ctx.try_res<CommandLine>();
    // Taken before any key is applied, because a key such as Escape can close the line during the
    // loop and the clearing of the keyboard below must still happen.
    const bool was_open = line_ptr != nullptr && line_ptr->open;
    const float now = console::now_secs(ctx);
    const auto* services = ctx.try_res<CommandServices>();
    const Clipboard clipboard = services && services->clipboard
                                    ? services->clipboard
                                    : Clipboard([]() -> util::Result<std::string> { return engine::platform::clipboard_text(); });
    const Lookups& lookups = lookups_of(ctx);
    for (const auto& key : ctx.read<engine::input::KeyboardInput>()) {
        track_modifiers(mods, key);
        // The modifiers are tracked even while the line is closed, so one pressed before opening
        // counts afterwards. The Enter that opens the line is not applied to it, since opening
        // happens later, in Update.
        if (!was_open) continue;
        CommandLine& line = ctx.res_mut<CommandLine>();
        // Keys after a submission or Escape in the same frame find the line closed.
        if (!line.open) continue;
        apply_key(line, mods, key, clipboard, ctx.res_mut<console::Console>(), now, lookups);
    }
    if (was_open) {
        // Systems that read Keyboard after this see no key held or pressed, so typing does not
        // also steer something else. The same clearing keeps an Enter typed into the line from
        // reading as a request to open it.
        if (auto* keyboard = ctx.try_res_mut<engine::input::Keyboard>()) *keyboard = engine::input::Keyboard{};
    }
}

// Opens the line on Enter and fills in the values it can offer. The player list is rebuilt on each
// frame the line is open, as the roster can change; tracks, cups and current values are taken
// once, at opening.
void build_suggestions(engine::Ctx& ctx) {
    const auto* keyboard = ctx.try_res<engine::input::Keyboard>();
    const bool enter = keyboard != nullptr && keyboard->just_pressed(engine::KeyCode::Enter);
    const CommandLine& seen = ctx.res<CommandLine>();
    // A closed line without Enter is left before res_mut is called, so idle frames do not write to
    // the resource.
    if (!seen.open && !enter) return;
    CommandLine& line = ctx.res_mut<CommandLine>();
    // The players /promote offers, to the host alone: the lobby's guests (the roster's first entry is
    // the host).
    line.players.clear();
    if (const auto* l = ctx.try_res<lobby::Lobby>(); l != nullptr && l->host())
        for (std::size_t i = 1; i < l->roster.size(); ++i) line.players.push_back({l->roster[i].name, l->roster[i].character});
    if (line.open || !enter) return;
    line.open = true;
    const auto* choice = ctx.try_res<scene::SceneChoice>();
    // The remainder keeps the index within 0-15: a choice of 17 reads entry 1. Without a
    // SceneChoice, entry 0 is used.
    line.current[std::size_t(ValueKind::Racer)] = std::string(RACER_NAMES[choice ? choice->racer % 16 : 0]);
    line.current[std::size_t(ValueKind::Player)].clear();
    const auto* services = ctx.try_res<CommandServices>();
    line.tracks = services && services->track_rows ? services->track_rows() : program_track_rows();
    const auto* track = ctx.try_res<scene::CurrentTrack>();
    const TrackId current = track ? static_cast<TrackId>(track->id) : 0;
    line.current[std::size_t(ValueKind::Track)] = maps::track_name(current);
    // The rows may come from the services with names of their own; the current value has to be
    // spelled as in its row, so a matching row overrides the name from maps.
    for (const TrackRow& row : line.tracks) {
        if (row.id == current) line.current[std::size_t(ValueKind::Track)] = row.name;
    }
    line.cups.clear();
    if (const auto* config = ctx.try_res<config::Config>()) {
        const Lookups& lookups = lookups_of(ctx);
        for (const auto& cup : config->cups) {
            CupRow row{cup.name, cup_description(cup.tracks.size(), cup.laps), false, 0};
            if (!cup.tracks.empty()) {
                // When the lookup fails, first_known stays false and `first` stays 0. The flag
                // must be checked before `first` is used, because 0 is also an ordinary id.
                if (const auto id = lookups.track(cup.tracks.front())) {
                    row.first_known = true;
                    row.first = *id;
                }
            }
            line.cups.push_back(std::move(row));
        }
    }
    // The last cup in the configuration is the one offered first.
    line.current[std::size_t(ValueKind::Cup)] = line.cups.empty() ? std::string() : line.cups.back().name;
    // Seeded once per run; any draw near uniform over the 399 names will do.
    auto& rng = ctx.local<std::optional<std::mt19937>>();
    if (!rng) rng.emplace(std::random_device{}());
    // Both bounds of this distribution are included, hence the - 1: the draw is 0 to 398.
    line.name_index = std::uniform_int_distribution<std::uint32_t>(0, LOBBY_NAMES - 1)(*rng);
}

// Sends the line that submit_key marked. The flag is cleared before submit runs, so one Enter
// sends once.
void submit_line(engine::Ctx& ctx) {
    if (!ctx.res<CommandLine>().submitted) return;
    CommandLine& line = ctx.res_mut<CommandLine>();
    line.submitted = false;
    Submission s = submit(line, lookups_of(ctx));
    if (auto* console = ctx.try_res_mut<console::Console>()) console->offset = 0;
    // submit fills at most one of the two. For an empty line neither is set, and the line closes
    // without a message.
    if (s.action) ctx.write(std::move(*s.action));
    if (s.error) ctx.write(console::Log::error(std::move(*s.error)));
}

// Draws the line as prompt, cursor, rest and ghost spans, then the suggestion list. Spans are
// compared first and written only when they differ, so a frame without changes writes nothing to
// them.
void show_input_row(engine::Ctx& ctx) {
    const CommandLine& line = ctx.res<CommandLine>();
    const engine::Visibility wanted = line.open ? engine::Visibility::Inherited : engine::Visibility::Hidden;
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<InputRow>>()) vis.set_if_neq(wanted);
    auto& key = ctx.local<std::optional<ListKey>>();
    if (!line.open) {
        // Forgetting the key makes the list get built afresh at the next opening, even for the
        // same text.
        key.reset();
        return;
    }
    const std::string_view text = line.text;
    const std::string_view before = text.substr(0, line.cursor);
    // Length in bytes of the character under the cursor; 0 means the cursor is at the end of the
    // text.
    const std::size_t c_len = line.cursor < text.size() ? char_at(text, line.cursor).second : 0;
    const auto g = ghost(line);
    std::string cursor_text;
    std::string ghost_text;
    bool on_ghost = false;
    if (c_len > 0) {
        cursor_text = std::string(text.substr(line.cursor, c_len));
        ghost_text = g.value_or("");
    } else if (g && !g->empty()) {
        // At the end of the text the cursor block sits on the ghost's first character: with the
        // ghost `cd`, `c` goes into the cursor span and `d` into the ghost span. Leaving `c` in
        // both would show it twice.
        const std::size_t first = char_at(*g, 0).second;
        cursor_text = g->substr(0, first);
        ghost_text = g->substr(first);
        on_ghost = true;
    } else {
        // A space gives the block some width when there is no character to cover.
        cursor_text = " ";
    }
    const std::string after(text.substr(line.cursor + c_len));
    const std::string prompt = "> " + std::string(before);
    const float secs = console::now_secs(ctx);
    const double phase_f = std::floor(static_cast<double>(secs) * 2.0);
    // The phase goes up twice a second: at 1.3 s, floor(2.6) = 2 is even and the block is white.
    // The limits are there because converting a double outside the range of the integer type is
    // undefined in C++.
    const std::uint32_t phase = phase_f <= 0.0 ? 0 : phase_f >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(phase_f);
    engine::LinearRgba cursor_color;
    engine::LinearRgba cursor_background;
    if (phase % 2 == 0) {
        cursor_color = engine::LinearRgba::black();
        cursor_background = engine::LinearRgba::white();
    } else {
        // In the off half of the blink, a ghost character keeps the ghost's grey, so it does not
        // look typed.
        cursor_color = on_ghost ? GREY_LINEAR : engine::LinearRgba::white();
        cursor_background = {0.0f, 0.0f, 0.0f, 0.0f};
    }
    for (auto [t] : ctx.query<engine::Mut<engine::text::Text>, engine::With<CommandText>>()) {
        if (!t.read().spans.empty() && t.read().spans[0].text != prompt) t->spans[0].text = prompt;
    }
    for (auto [s] : ctx.query<engine::Mut<engine::text::TextSpan>, engine::With<CursorSpan>>()) {
        if (s.read().text != cursor_text) s->text = cursor_text;
        if (!(s.read().style.color == cursor_color)) s->style.color = cursor_color;
        if (s.read().style.background != cursor_background) s->style.background = cursor_background;
    }
    for (auto [s] : ctx.query<engine::Mut<engine::text::TextSpan>, engine::With<AfterSpan>>()) {
        if (s.read().text != after) s->text = after;
    }
    for (auto [s] : ctx.query<engine::Mut<engine::text::TextSpan>, engine::With<GhostSpan>>()) {
        if (s.read().text != ghost_text) s->text = ghost_text;
    }

    // The suggestion list, rebuilt only when its key changes.
    engine::Entity list;
    std::size_t lists = 0;
    std::vector<engine::Entity> old_rows;
    for (auto [e, children] : ctx.query<engine::Entity, engine::Opt<const engine::Children>, engine::With<Suggestions>>()) {
        list = e;
        ++lists;
        old_rows = children ? children->entities : std::vector<engine::Entity>{};
    }
    // Rows need exactly one parent. With several lists, `list` and `old_rows` would describe only
    // the last one found. The key is left as it was, so the build is tried again next frame.
    if (lists != 1) return;
    // The offered value is part of the key because Up and Down can cycle it while the text and the
    // selection stay the same.
    const auto offered = offered_value(line);
    ListKey now_key{line.text, line.selection, offered ? std::optional<std::string>(offered->text) : std::nullopt};
    if (key && *key == now_key) return;
    key = std::move(now_key);
    auto& cmd = ctx.commands();
    // The old rows must go before the new ones are spawned, or the list would grow with each
    // change.
    for (const engine::Entity e : old_rows) cmd.despawn_with_descendants(e);
    const auto rows = suggestion_rows(line);
    for (auto [node] : ctx.query<engine::Mut<engine::ui::Node>, engine::With<Suggestions>>()) {
        const auto display = rows.empty() ? engine::ui::Display::None : engine::ui::Display::Grid;
        if (node.read().display != display) node->display = display;
    }
    // Each suggestion becomes two children of the list, left then right; the spawning order is
    // what keeps the pairs together in the grid.
    for (const SuggestionRow& row : rows) {
        const engine::text::TextStyle left{engine::text::FontHandle::default_font(), 20.0f, row.color.to_linear(), {}};
        const engine::text::TextStyle right{engine::text::FontHandle::default_font(), 20.0f, GREY_LINEAR, {}};
        cmd.spawn(engine::ChildOf{list}, engine::ui::Node{}, engine::text::Text{{{row.left, left}}});
        cmd.spawn(engine::ChildOf{list}, engine::ui::Node{}, engine::text::Text{{{row.right, right}}});
    }
}

namespace {

// The picture of a track for the panel, made at most once a run; none when it has none.
std::optional<track_picture::PictureImage> panel_picture(TrackId track, track_picture::TrackPictures& pictures,
                                                         const std::optional<track_picture::TrackPicture>& cached,
                                                         engine::Assets<engine::Image>& images, const CommandServices* services) {
    using track_picture::PictureImage;
    constexpr TrackId GAME_TRACKS = 18;
    if (track < GAME_TRACKS) {
        // The sheet is made at the first request and then becomes either an image handle or
        // SheetFailed. Both end the SheetNotMade state, so a failure is logged once and not
        // retried.
        if (std::holds_alternative<track_picture::SheetNotMade>(pictures.sheet)) {
            auto sheet = services && services->track_sheet ? services->track_sheet() : track_sheet_pixels(disc::located());
            auto image = sheet ? engine::Image::rgba(sheet->width, sheet->height, std::move(sheet->pixels))
                               : util::Result<engine::Image>(util::fail_text(sheet.error()));
            if (image) {
                pictures.sheet = images.add(std::move(*image));
            } else {
                util::log::get("client::track_picture").warn("no pictures of the tracks: {}", image.error());
                pictures.sheet = track_picture::SheetFailed{};
            }
        }
        if (const auto* sheet = std::get_if<engine::Handle<engine::Image>>(&pictures.sheet)) {
            // The sheet holds one cell per track, stacked downwards: track 3 starts at y = 3 *
            // SHEET_CELL_H. The rectangle picks the cell in sheet pixels, while the last pair is
            // the size on screen, twice the cell.
            const float y = static_cast<float>(SHEET_CELL_H * track);
            return PictureImage{*sheet, {0.0f, y, static_cast<float>(SHEET_CELL_W), y + static_cast<float>(SHEET_CELL_H)},
                                {2.0f * SHEET_CELL_W, 2.0f * SHEET_CELL_H}};
        }
    }
    // Reached by tracks outside the sheet, and by the game's tracks when the sheet failed.
    if (cached) return PictureImage{cached->image, cached->rect, cached->size};
    // A failed map picture is kept as an entry without an image, so it is not tried again.
    if (const auto it = pictures.minimaps.find(track); it != pictures.minimaps.end()) {
        return it->second.image ? std::optional(it->second) : std::nullopt;
    }
    auto pixels = services && services->map_picture ? services->map_picture(track)
                                                    : map_picture_pixels(track, maps::catalogue(), disc::located());
    PictureImage made;
    if (pixels) {
        made = track_picture::store::rgba_image(images, pixels->width, pixels->height, std::move(pixels->pixels));
        made.size = {2.0f * static_cast<float>(pixels->width), 2.0f * static_cast<float>(pixels->height)};
    }
    // Stored even when no pixels were made; that entry without an image is what the lookup above
    // finds next time.
    pictures.minimaps[track] = made;
    return made.image ? std::optional(made) : std::nullopt;
}

// The top bit of the id marks a custom track: 0x80000005 is one, 5 is not.
bool is_custom(TrackId id) { return (id & 0x80000000u) != 0; }

}  // namespace

// Shows the picture belonging to the offered value: a racer as the small portrait, a track in the
// panel. With the line closed there is no offer, so both are emptied or hidden by the same path.
void show_track_panel(engine::Ctx& ctx) {
    const CommandLine& line = ctx.res<CommandLine>();
    const auto offer = line.open ? offered_value(line) : std::nullopt;
    // Stays at its default unless a racer is offered, which removes the portrait of an earlier
    // offer.
    console::SmallPortrait portrait;
    std::optional<TrackId> track;
    if (offer) {
        if (const auto* r = std::get_if<OfferPicture::Racer>(&offer->picture.kind)) portrait.racer = r->racer;
        if (const auto* t = std::get_if<OfferPicture::Track>(&offer->picture.kind)) track = t->id;
    }
    for (auto [p] : ctx.query<engine::Mut<console::SmallPortrait>, engine::With<OfferIcon>>()) p.set_if_neq(portrait);

    // The picture, and the request for a custom track's picture; the resources are written only
    // while a track is offered or a request stands.
    std::optional<track_picture::PictureImage> picture;
    const auto* seen = ctx.try_res<track_picture::TrackPictures>();
    // A standing request lets the block run without an offered track too, so that update_request
    // learns the track is no longer wanted.
    if (seen != nullptr && (track || seen->wanted) && ctx.try_res<engine::Assets<engine::Image>>() != nullptr) {
        auto& pictures = ctx.res_mut<track_picture::TrackPictures>();
        auto& images = ctx.res_mut<engine::Assets<engine::Image>>();
        const auto* services = ctx.try_res<CommandServices>();
        const auto cached_of = [&](TrackId id) {
            return services && services->cached_picture ? services->cached_picture(pictures, id, images)
                                                        : track_picture::store::cached_picture(pictures, id, images);
        };
        std::optional<track_picture::TrackPicture> cached;
        // A game track normally comes from the sheet, so the cache is asked for one only after the
        // sheet has failed.
        if (track && (is_custom(*track) || std::holds_alternative<track_picture::SheetFailed>(pictures.sheet)))
            cached = cached_of(*track);
        const auto* clock = ctx.try_res<engine::RealTime>();
        const float now = clock ? engine::seconds_f32(clock->elapsed) : 0.0f;
        // Only custom tracks are passed on; for a game track the request is updated as if no track
        // were offered.
        update_request(pictures.wanted, track && is_custom(*track) ? track : std::nullopt, cached.has_value(), now);
        if (track) picture = panel_picture(*track, pictures, cached, images, services);
    }

    const auto display = picture ? engine::ui::Display::Flex : engine::ui::Display::None;
    for (auto [node] : ctx.query<engine::Mut<engine::ui::Node>, engine::With<TrackPanel>>()) {
        if (node.read().display != display) node->display = display;
    }
    // The hidden panel keeps its last image, which is compared again when a picture returns.
    if (!picture) return;
    const engine::ui::Rect rect{{picture->rect.min_x, picture->rect.min_y}, {picture->rect.max_x, picture->rect.max_y}};
    for (auto [image, node] : ctx.query<engine::Mut<engine::ui::ImageNode>, engine::Mut<engine::ui::Node>, engine::With<TrackImage>>()) {
        // Both parts are compared, since the game's tracks share one image and differ only in the
        // rectangle.
        if (image.read().image == picture->image && image.read().rect == rect) continue;
        image->image = picture->image;
        image->rect = rect;
        node->width = engine::ui::px(picture->size[0]);
        node->height = engine::ui::px(picture->size[1]);
    }
}

// Sets up the resources and messages the systems use, so the plugin does not depend on others
// having added them first.
void CommandPlugin::build(engine::App& app) {
    app.init_resource<CommandLine>();
    app.init_resource<track_picture::TrackPictures>();
    app.init_resource<engine::Assets<engine::Image>>();
    app.add_message<Action>();
    app.add_message<console::Log>();
    app.add_message<engine::input::KeyboardInput>();
    // Editing has to come before the Update systems: `submitted` set here is handled by
    // submit_line in the same frame.
    app.add_systems(engine::Schedule::PreUpdate, engine::system(edit_line).in_set(line_editing()));
    // The chain fixes the order. Drawing before submit_line would show a sent line for one more
    // frame.
    app.add_systems(engine::Schedule::Update,
                    engine::systems(build_suggestions, submit_line, show_input_row, show_track_panel).chain());
}

}  // namespace client::command
