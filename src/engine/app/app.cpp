/*
 * Drives the frame loop: collects plugins, lets them fill the world and the schedules, then
 * advances the clocks and runs the schedules in a fixed order. Plugins build on being added and
 * finish once, on the first `run` or `update`, after which adding another panics. All schedules
 * work on the one world, which also holds the clocks and the exit messages. A runner decides how
 * often `update` is called and turns an exit message into the return code.
 */
#include "engine/app/app.hpp"

namespace engine {

PluginGroup::Member& PluginGroup::find(TypeIndex t, const std::string& name) {
    for (auto& m : members_)
        if (m.type == t) return m;
    util::panic(fmt::format("the plugin group has no {}", name));
}

// `schedule()` indexes this array by the enum's value, so the graphs must stand in the
// enumerators' order.
App::App()
    : schedules_{ScheduleGraph("Startup"), ScheduleGraph("PreUpdate"), ScheduleGraph("FixedUpdate"),
                 ScheduleGraph("Update"), ScheduleGraph("PostUpdate"), ScheduleGraph("Last")} {
    world_.insert_resource(RealTime{});
    world_.insert_resource(VirtualTime{});
    world_.insert_resource(FixedTime{});
    world_.insert_resource(TimeUpdate{});
    world_.messages<AppExit>();
    runner_ = [](App& app) {
        app.update();
        return app.exit_requested().value_or(0);
    };
}

App::~App() = default;

App& App::add_plugin_erased(TypeIndex type, std::string name, std::unique_ptr<Plugin> plugin) {
    if (finished_) util::panic(fmt::format("plugin {} added after the app started running", name));
    for (auto& p : plugins_)
        if (p.type == type) util::panic(fmt::format("plugin {} added twice", name));
    // `build` may add further plugins and so reallocate `plugins_`; the pointer to the heap object
    // stays valid where a reference to the element would not. Storing the entry before building
    // also lets nested calls detect it as a duplicate.
    Plugin* raw = plugin.get();
    plugins_.push_back({type, std::move(name), std::move(plugin)});
    raw->build(*this);
    return *this;
}

App& App::add_plugins(PluginGroup group) {
    for (auto& m : group.members_)
        if (m.plugin) add_plugin_erased(m.type, std::move(m.name), std::move(m.plugin));
    return *this;
}

App& App::add_systems(Schedule s, SystemConfigs configs) {
    schedule(s).add(std::move(configs));
    return *this;
}

App& App::configure_sets(Schedule s, SetConfig config) {
    schedule(s).configure(std::move(config));
    return *this;
}

void App::set_executor(ExecutorKind kind) {
    for (auto& s : schedules_) s.set_executor(kind);
}

App& App::add_frame_hook(std::function<void(App&)> hook) {
    frame_hooks_.push_back(std::move(hook));
    return *this;
}

App& App::set_runner(std::function<int(App&)> runner) {
    runner_ = std::move(runner);
    return *this;
}

void App::finish_plugins() {
    if (finished_) return;
    // Set before the loop, so a `finish` that adds a plugin panics instead of growing the list
    // being walked.
    finished_ = true;
    // A finish step may look at what later plugins added; all of them are built by now.
    for (std::size_t i = 0; i < plugins_.size(); ++i) plugins_[i].plugin->finish(*this);
}

void App::advance_time() {
    auto now = std::chrono::steady_clock::now();
    Duration real{0};
    if (auto manual = world_.resource<TimeUpdate>().manual) {
        real = *manual;
    } else if (last_instant_) {
        real = std::chrono::duration_cast<Duration>(now - *last_instant_);
    }
    // Recorded under manual time too, so returning to the real clock does not count the manual
    // stretch. On the first unscripted frame there is no earlier instant and the delta is zero.
    last_instant_ = now;
    auto& rt = world_.resource_mut<RealTime>();
    rt.delta = real;
    rt.elapsed += real;
    rt.frame += 1;
    auto& vt = world_.resource_mut<VirtualTime>();
    vt.delta = vt.advance_for(real);
    vt.elapsed += vt.delta;
}

void App::update() {
    finish_plugins();
    if (!started_) {
        started_ = true;
        schedule(Schedule::Startup).run(world_);
    }
    advance_time();
    // Messages live two swaps. While FixedUpdate has systems, swap only after it has run, so that a
    // message written in a frame without a fixed step still reaches the fixed systems; but while
    // game time stands still no step can come, and the messages must not pile up meanwhile.
    if (fixed_ran_ || schedule(Schedule::FixedUpdate).size() == 0 ||
        world_.resource<VirtualTime>().delta == Duration{0}) {
        world_.update_messages();
        fixed_ran_ = false;
    }
    schedule(Schedule::PreUpdate).run(world_);

    Duration vdelta = world_.resource<VirtualTime>().delta;
    std::uint32_t steps = fixed_steps_due(world_.resource_mut<FixedTime>(), vdelta);
    for (std::uint32_t i = 0; i < steps; ++i) {
        auto& fixed = world_.resource_mut<FixedTime>();
        // Each pass uses up one step before the systems run: with a 10 ms step, two passes take an
        // overstep of 25 ms down to 5 ms.
        fixed.overstep -= fixed.step;
        fixed.elapsed += fixed.step;
        schedule(Schedule::FixedUpdate).run(world_);
        fixed_ran_ = true;
    }

    schedule(Schedule::Update).run(world_);
    schedule(Schedule::PostUpdate).run(world_);
    schedule(Schedule::Last).run(world_);
    for (auto& hook : frame_hooks_) hook(*this);
}

int App::run() {
    finish_plugins();
    // Moved out so that a call to `set_runner` during the run cannot destroy the function being
    // executed.
    auto runner = std::move(runner_);
    return runner(*this);
}

std::optional<int> App::exit_requested() {
    std::optional<int> code;
    // Reads on past the first message so the cursor passes them all: codes 3 and 1 yield 3, and
    // the 1 is not reported by a later call.
    for (const AppExit& e : world_.read<AppExit>(exit_cursor_))
        if (!code) code = e.code;
    return code;
}

std::function<int(App&)> headless_runner(std::optional<std::uint64_t> max_frames) {
    return [max_frames](App& app) {
        // A limit of 0 runs no frame; an exit written in the last allowed frame still returns its
        // code.
        for (std::uint64_t frame = 0; !max_frames || frame < *max_frames; ++frame) {
            app.update();
            if (auto code = app.exit_requested()) return *code;
        }
        return 0;
    };
}

}  // namespace engine
