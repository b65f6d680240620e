#pragma once
// The command line's systems: keys in the pre-update schedule, then every frame in this order:
// opening and filling the lists, submission, the input row with the suggestion list, the pictures.
#include <memory>

#include "client/command/line.hpp"
#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"

namespace client::command {

// Resources that replace the program's services, for tests and tools.
struct CommandServices {
    std::shared_ptr<const Lookups> lookups;  // none: program_lookups()
    Clipboard clipboard;                     // empty: the platform's clipboard
    // The rows of every track for completion; empty: the track catalogue's.
    std::function<std::vector<TrackRow>()> track_rows;
};

// The game tracks' pictures (18 cells of 169 x 71, track i at y 71 i), while the track picture
// service is not there to make it; without it game tracks show no picture.
struct TrackSheet {
    engine::Handle<engine::Image> image;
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
