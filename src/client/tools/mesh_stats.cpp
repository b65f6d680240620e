/*
 * Counts mesh asset events and logs which kinds of entity they belong to. In the Last schedule
 * count_mesh_events queues the frame's events in MeshStats, tally_entities empties the queue into
 * the tallies by kind, and report prints and clears those tallies when they are due. The three
 * share that one resource and must run in this order, so that a report includes the events of its
 * own frame.
 */
#include "client/tools/mesh_stats.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/render/plugin.hpp"
#include "util/log.hpp"

namespace client::mesh_stats {

namespace {

constexpr std::string_view target = "client::mesh_stats";
constexpr std::size_t shown_kinds = 15;

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool switched_on(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

std::uint64_t mesh_bytes(const engine::Mesh* mesh) {
    if (mesh == nullptr) return 0;
    return std::uint64_t{mesh->positions.size()} * sizeof(glm::vec3) + std::uint64_t{mesh->colors.size()} * sizeof(glm::vec4) +
           std::uint64_t{mesh->uvs.size()} * sizeof(glm::vec2) + std::uint64_t{mesh->indices.size()} * 4u;
}

std::string short_name(std::string_view full) {
    std::string out;
    out.reserve(full.size());
    // Builds the output left to right and cuts it back at each "::". In "std::vector<client::Foo>"
    // the first cut removes "std", the second removes "client" and stops at "<", which leaves
    // "vector<Foo>".
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (full[i] == ':' && i + 1 < full.size() && full[i + 1] == ':') {
            // Drop the path segment just written: an identifier, or "(anonymous namespace)".
            if (!out.empty() && out.back() == ')') {
                const std::size_t open = out.rfind('(');
                out.resize(open == std::string::npos ? 0 : open);
            } else {
                while (!out.empty() && identifier_char(out.back())) out.pop_back();
            }
            // Moves to the second colon; the loop's own increment then passes it.
            ++i;
            continue;
        }
        out.push_back(full[i]);
    }
    return out;
}

std::optional<std::string> kind_name(const engine::World& world, const std::vector<engine::TypeIndex>& types,
                                     std::size_t& pos) {
    while (pos < types.size()) {
        // pos moves on before the type is judged, so a skipped type is not looked at twice and a
        // caller can repeat the call until nothing comes back.
        const std::optional<std::string> full = world.component_name(types[pos++]);
        if (!full) continue;
        // Tested on the full name, because short_name takes these prefixes off. Only the start
        // counts: a type from elsewhere with an engine type as template argument still qualifies.
        if (full->starts_with("engine::") || full->starts_with("std::")) continue;
        return short_name(*full);
    }
    return std::nullopt;
}

std::string entity_kind(const engine::World& world, engine::Entity e) {
    if (!world.alive(e)) return "?";
    const std::vector<engine::TypeIndex> types = world.component_types(e);
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (auto name = kind_name(world, types, pos)) names.push_back(std::move(*name));
    if (names.empty()) return "-";
    // Sorting makes the kind independent of the order in which the component types are listed, so
    // entities with the same components share one row.
    std::sort(names.begin(), names.end());
    std::string out = names[0];
    for (std::size_t i = 1; i < names.size(); ++i) {
        out += '+';
        out += names[i];
    }
    return out;
}

std::string report_text(const MeshStats& stats) {
    // At least 1, so that tallies without a counted frame do not divide by zero.
    const double f = std::max(static_cast<double>(stats.frames), 1.0);
    // Pointers into the map spare a copy of each KindStats with its set of ids. They stay valid
    // because stats is not changed here.
    std::vector<const std::pair<const std::string, KindStats>*> sorted;
    std::uint64_t events = 0, bytes = 0;
    for (const auto& entry : stats.kinds) {
        sorted.push_back(&entry);
        events += entry.second.added + entry.second.modified + entry.second.removed;
        bytes += entry.second.size;
    }
    const auto total = [](const KindStats& k) { return k.added + k.modified + k.removed; };
    // Kinds with the most events come first. The stable sort leaves ties in the map's order, which
    // is by name.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const auto* a, const auto* b) { return total(a->second) > total(b->second); });
    std::string out = fmt::format("mesh events over {:.0f} frames, per frame: {:.1f} events, {:.1f} KiB\n  {:>6} {:>6} {:>6} {:>7} {:>9}  kind",
                                  f, static_cast<double>(events) / f, static_cast<double>(bytes) / f / 1024.0, "added",
                                  "modif", "remov", "meshes", "KiB");
    for (std::size_t i = 0; i < sorted.size() && i < shown_kinds; ++i) {
        const KindStats& k = sorted[i]->second;
        // Unlike the other columns, the mesh count is not divided by the frames: it is the number
        // of distinct ids since the last report.
        out += fmt::format("\n  {:>6.1f} {:>6.1f} {:>6.1f} {:>7} {:>9.1f}  {}", static_cast<double>(k.added) / f,
                           static_cast<double>(k.modified) / f, static_cast<double>(k.removed) / f, k.meshes.size(),
                           static_cast<double>(k.size) / f / 1024.0, sorted[i]->first);
    }
    if (sorted.size() > shown_kinds) out += fmt::format("\n  ... and {} more kinds", sorted.size() - shown_kinds);
    return out;
}

void count_mesh_events(engine::Ctx& ctx) {
    const auto& meshes = ctx.res<engine::Assets<engine::Mesh>>();
    auto& stats = ctx.res_mut<MeshStats>();
    for (const engine::AssetEvent<engine::Mesh>& e : ctx.read<engine::AssetEvent<engine::Mesh>>()) {
        switch (e.change) {
            case engine::AssetChange::Added: stats.events.push_back({e.id, MeshChange::Added, mesh_bytes(meshes.get(e.id))}); break;
            case engine::AssetChange::Modified:
                stats.events.push_back({e.id, MeshChange::Modified, mesh_bytes(meshes.get(e.id))});
                break;
            case engine::AssetChange::Removed: stats.events.push_back({e.id, MeshChange::Removed, 0}); break;
        }
    }
}

void tally_entities(engine::World& world) {
    auto& stats = world.resource<MeshStats>();
    // Taking the queue out leaves it empty for the next frame, so no event is booked twice.
    const std::vector<MeshEvent> events = std::exchange(stats.events, {});
    if (events.empty()) {
        // A quiet frame still counts, or the per-frame rates would come out too high. Returning
        // here saves the query over the drawn meshes.
        ++stats.frames;
        return;
    }
    std::map<std::uint64_t, engine::Entity> drawer;
    // emplace keeps the first entity met for an id, so a mesh drawn by several entities is put
    // down to one of them.
    for (auto [e, mesh] : engine::Query<engine::Entity, const engine::Mesh3d>(world)) drawer.emplace(mesh.mesh.id(), e);

    const engine::World& view = world;
    std::map<engine::Entity, std::string> full_kinds;
    // Builds the kind of an entity once per call of the system, however many events its meshes
    // have. A child is written as its parent's kind, " > " and its own.
    const auto full_kind = [&](engine::Entity e) -> const std::string& {
        auto it = full_kinds.find(e);
        if (it != full_kinds.end()) return it->second;
        std::string kind = entity_kind(view, e);
        if (const auto* parent = view.get<engine::ChildOf>(e)) kind = fmt::format("{} > {}", entity_kind(view, parent->parent), kind);
        return full_kinds.emplace(e, std::move(kind)).first->second;
    };

    ++stats.frames;
    for (const MeshEvent& ev : events) {
        std::string kind;
        // The drawer is looked up after the event, so the mesh may have no entity now; such events
        // go to one of two catch-all rows.
        if (auto it = drawer.find(ev.mesh); it != drawer.end()) kind = full_kind(it->second);
        else kind = ev.change == MeshChange::Removed ? "(removed)" : "(no Mesh3d)";
        KindStats& k = stats.kinds[kind];
        switch (ev.change) {
            case MeshChange::Added: ++k.added; break;
            case MeshChange::Modified: ++k.modified; break;
            case MeshChange::Removed: ++k.removed; break;
        }
        k.size += ev.size;
        k.meshes.insert(ev.mesh);
    }
}

void report(engine::Ctx& ctx) {
    const engine::Duration now = ctx.res<engine::RealTime>().elapsed;
    auto& stats = ctx.res_mut<MeshStats>();
    // last_report starts at 0, so the first report comes once the real clock has reached 2
    // seconds.
    if (now - stats.last_report < std::chrono::seconds(2)) return;
    util::log::get(target).info("{}", report_text(stats));
    stats.last_report = now;
    stats.kinds.clear();
    stats.frames = 0;
}

void MeshStatsPlugin::build(engine::App& app) {
    // Read once, while the app is built; changing the variable later has no effect.
    if (!switched_on(std::getenv("ZKR_MESH_STATS"))) return;
    // Our engine always knows component names, so there is no warning to give about them.
    app.init_resource<MeshStats>();
    app.add_systems(engine::Schedule::Last, engine::systems(count_mesh_events, tally_entities, report).chain());
}

}  // namespace client::mesh_stats
