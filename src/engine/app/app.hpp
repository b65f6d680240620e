#pragma once
// The application: a world, its schedules and the plugins that fill them.
//
// A frame (`update`) runs: the clocks; the message buffer swap; PreUpdate; FixedUpdate once per
// whole fixed step due; Update; PostUpdate; Last; then the frame hooks (the renderer's extraction
// plugs in there). The first frame runs Startup before all that. `run` hands the app to its runner:
// by default one frame; a window plugin installs its event loop, and `headless_runner` runs frames
// until an `AppExit` message or a frame count.
//
// Plugins are built the moment they are added, so a plugin sees exactly what was inserted before
// it; their `finish` runs when the app starts running, and after that nothing more may be added.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/schedule.hpp"
#include "engine/ecs/system.hpp"
#include "engine/ecs/world.hpp"
#include "engine/time/time.hpp"

namespace engine {

class App;

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual void build(App& app) = 0;
    // Runs once all plugins are built, when the app starts running.
    virtual void finish(App&) {}
};

// An ordered list of plugins added in one go; members can be replaced or left out first.
class PluginGroup {
public:
    template <class P>
    PluginGroup& add(P plugin) & {
        members_.push_back({type_index<P>(), type_name<P>(), std::make_unique<P>(std::move(plugin))});
        return *this;
    }
    // Replaces the member of type P (its settings); panics when the group has none.
    template <class P>
    PluginGroup& set(P plugin) & {
        find(type_index<P>(), type_name<P>()).plugin = std::make_unique<P>(std::move(plugin));
        return *this;
    }
    template <class P>
    PluginGroup& disable() & {
        find(type_index<P>(), type_name<P>()).plugin.reset();
        return *this;
    }
    template <class P>
    PluginGroup&& add(P plugin) && {
        return std::move(add(std::move(plugin)));
    }
    template <class P>
    PluginGroup&& set(P plugin) && {
        return std::move(set(std::move(plugin)));
    }
    template <class P>
    PluginGroup&& disable() && {
        return std::move(disable<P>());
    }
    template <class P>
    bool contains() const {
        for (auto& m : members_)
            if (m.type == type_index<P>() && m.plugin) return true;
        return false;
    }

private:
    friend class App;
    struct Member {
        TypeIndex type;
        std::string name;
        std::unique_ptr<Plugin> plugin;
    };
    Member& find(TypeIndex t, const std::string& name);
    std::vector<Member> members_;
};

// Message that ends the app's run with the given exit code.
struct AppExit {
    int code = 0;
};

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    World& world() { return world_; }

    template <class P>
    App& add_plugin(P plugin) {
        return add_plugin_erased(type_index<P>(), type_name<P>(), std::make_unique<P>(std::move(plugin)));
    }
    App& add_plugins(PluginGroup group);
    // Adds several plugins or groups in one call, in order.
    template <class... P>
        requires(sizeof...(P) > 1)
    App& add_plugins(P... plugins) {
        (add_one(std::move(plugins)), ...);
        return *this;
    }
    template <class P>
    bool has_plugin() const {
        for (auto& p : plugins_)
            if (p.type == type_index<P>()) return true;
        return false;
    }

    // The type names of the plugins in the order they were added (a group's members after it).
    std::vector<std::string> plugin_names() const {
        std::vector<std::string> names;
        for (auto& p : plugins_) names.push_back(p.name);
        return names;
    }

    template <class T>
    App& insert_resource(T value) {
        world_.insert_resource(std::move(value));
        return *this;
    }
    template <class T>
    App& init_resource() {
        world_.init_resource<T>();
        return *this;
    }
    template <class M>
    App& add_message() {
        world_.messages<M>();
        return *this;
    }
    template <class Trigger, class C>
    App& add_observer(Observer fn) {
        world_.observe<Trigger, C>(std::move(fn));
        return *this;
    }
    SystemId register_system(SystemConfigs system) { return world_.register_system(std::move(system)); }

    App& add_systems(Schedule schedule, SystemConfigs configs);
    App& configure_sets(Schedule schedule, SetConfig config);
    ScheduleGraph& schedule(Schedule s) { return schedules_[static_cast<std::size_t>(s)]; }
    // Gives every schedule the executor `kind`.
    void set_executor(ExecutorKind kind);

    // Called after Last in every frame.
    App& add_frame_hook(std::function<void(App&)> hook);
    App& set_runner(std::function<int(App&)> runner);

    // Finishes the plugins (once) and runs one frame.
    void update();
    // Finishes the plugins and hands the app to its runner; returns the runner's exit code.
    int run();
    // The exit code of the first AppExit written since the last call, if any.
    std::optional<int> exit_requested();

private:
    template <class P>
    void add_one(P p) {
        if constexpr (std::is_same_v<P, PluginGroup>) add_plugins(std::move(p));
        else add_plugin(std::move(p));
    }
    App& add_plugin_erased(TypeIndex type, std::string name, std::unique_ptr<Plugin> plugin);
    void finish_plugins();
    void advance_time();

    struct Added {
        TypeIndex type;
        std::string name;
        std::unique_ptr<Plugin> plugin;
    };
    World world_;
    std::array<ScheduleGraph, schedule_count> schedules_;
    std::vector<Added> plugins_;
    std::vector<std::function<void(App&)>> frame_hooks_;
    std::function<int(App&)> runner_;
    bool finished_ = false;
    bool started_ = false;
    bool fixed_ran_ = false;
    std::uint64_t exit_cursor_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_instant_;
};

// Runs frames until an AppExit (its code is returned) or, when `max_frames` is set, until that many
// frames have run (0 is returned).
std::function<int(App&)> headless_runner(std::optional<std::uint64_t> max_frames = std::nullopt);

}  // namespace engine
