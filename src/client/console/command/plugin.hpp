#pragma once
// The command line's systems: keys in the pre-update schedule, then every frame in this order:
// opening and filling the lists, submission, the input row with the suggestion list, the pictures
// (the track panel and the offer icon).
#include <memory>

#include "client/console/command/line.hpp"
#include "client/common/track_picture/store.hpp"
#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"
#include "render/hud_icons.hpp"

namespace client::command {

// Resources that replace the program's services, for tests and tools.
struct CommandServices {
    std::shared_ptr<const Lookups> lookups;  // none: program_lookups()
    Clipboard clipboard;                     // empty: the platform's clipboard
    // The rows of every track for completion; empty: the track catalogue's.
    std::function<std::vector<TrackRow>()> track_rows;
    // The track panel's sources; empty: the located disc, the track catalogue and the track
    // picture cache.
    std::function<util::Result<render::hud_icons::IconImage>()> track_sheet;
    std::function<std::optional<render::hud_icons::IconImage>(TrackId)> map_picture;
    std::function<std::optional<track_picture::TrackPicture>(track_picture::TrackPictures&, TrackId, engine::Assets<engine::Image>&)>
        cached_picture;
};

void edit_line(engine::Ctx& ctx);
void build_suggestions(engine::Ctx& ctx);
void submit_line(engine::Ctx& ctx);
void show_input_row(engine::Ctx& ctx);
void show_track_panel(engine::Ctx& ctx);

struct CommandPlugin : engine::Plugin {
    void build(engine::App& app) override;
};

}  // namespace client::command
