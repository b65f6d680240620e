#pragma once
// Mesh statistics: with ZKR_MESH_STATS=1, every mesh asset event is recorded with the bytes it
// concerns, put down to the kind of entity that draws the mesh, and every 2 seconds of real time a
// table of per-frame rates by kind is logged under client::mesh_stats. Off, nothing is registered.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/app/app.hpp"
#include "engine/ecs/entity.hpp"
#include "engine/render/mesh.hpp"
#include "engine/time/time.hpp"

namespace client::mesh_stats {

enum class MeshChange : std::uint8_t { Added = 0, Modified = 1, Removed = 2 };

struct MeshEvent {
    std::uint64_t mesh = 0;
    MeshChange change = MeshChange::Added;
    std::uint64_t size = 0;  // always 0 for a removal
};

struct KindStats {
    std::set<std::uint64_t> meshes;
    std::uint64_t added = 0, modified = 0, removed = 0;
    std::uint64_t size = 0;
};

// Resource, present only while the tool is on.
struct MeshStats {
    std::vector<MeshEvent> events;  // this frame's, until tallied
    engine::Duration last_report{0};
    std::map<std::string, KindStats> kinds;  // since the last report
    std::uint64_t frames = 0;                // since the last report
};

// Whether the environment value switches the tool on: exactly "1", nothing else.
bool switched_on(const char* value);

// Bytes of the mesh's CPU copy: its attribute arrays as stored and 4 per index; 0 without a mesh.
std::uint64_t mesh_bytes(const engine::Mesh* mesh);

// The name with every namespace path taken off, inside template arguments too.
std::string short_name(std::string_view full);

// The next qualifying short component name of `types` from `pos` on (moving `pos` past it), or
// nothing when the list is used up. The engine's and the standard library's types never qualify.
std::optional<std::string> kind_name(const engine::World& world, const std::vector<engine::TypeIndex>& types,
                                     std::size_t& pos);
// The entity's own kind: its short component names sorted and joined by "+"; "-" with none of
// ours, "?" for an entity that does not exist.
std::string entity_kind(const engine::World& world, engine::Entity e);

// The report's text for the tallies as they stand.
std::string report_text(const MeshStats& stats);

void count_mesh_events(engine::Ctx& ctx);
void tally_entities(engine::World& world);
void report(engine::Ctx& ctx);

class MeshStatsPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::mesh_stats
