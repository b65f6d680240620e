// The plugin lives apart from the systems so that code using the jobs alone does not pull in the
// catalogue's finishing step.
#include "client/tracks/drop_map.hpp"
#include "client/common/toast.hpp"
#include "engine/window/window.hpp"

namespace client::drop_map {

void DropMapPlugin::build(engine::App& app) {
    // Registered here too, so that a headless app without a window still has the message.
    app.add_message<engine::FileDropped>();
    app.add_message<Dropped>();
    app.add_message<toast::Toast>();
    app.insert_resource(Importing{});
    app.insert_resource(ImportImage{image_});
    app.add_systems(engine::Schedule::Update, engine::systems(read_dropped_files, start_imports, finish_imports).chain());
}

}  // namespace client::drop_map
