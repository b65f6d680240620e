#pragma once
// A schedule: a set of systems with ordering constraints, run as a whole once per frame (or per
// fixed step). The order is fixed the first time the schedule runs after a change: every
// constraint holds, and systems without a constraint between them keep their registration order.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/ecs/system.hpp"

namespace engine {

enum class Schedule { Startup, PreUpdate, FixedUpdate, Update, PostUpdate, Last };
inline constexpr std::size_t schedule_count = 6;
std::string_view schedule_name(Schedule s);

enum class ExecutorKind {
    SingleThreaded,  // one system after another on the calling thread
    // Systems that declare their access (SystemConfigs::reads/writes) run on worker threads beside
    // others they do not conflict with; exclusive and undeclared systems run alone on the calling
    // thread. Constraints hold as in the single-threaded executor; a system's commands are applied
    // once nothing else is running, before any system that starts after it.
    // Handing a system to a worker costs about as much as a small system takes, so only systems
    // measured (or not yet measured) to take at least HANDOFF go to workers; the rest run on the
    // calling thread, and a schedule with none of those runs in order like the single-threaded
    // executor, measuring its systems again every REMEASURE runs. A system handed off that no
    // worker has started by the time the calling thread has nothing else to do runs on the calling
    // thread instead. Commands of systems that ran beside each other are applied in the schedule's
    // order. Of two systems that conflict (a system that runs alone conflicts with every other) the
    // one ahead in the schedule's order runs first, whichever became ready first, so that each sees
    // what it would see on one thread; systems that spawn or despawn declare that they write
    // Entities, so they too start in that order and every entity gets the id it would get on one
    // thread.
    MultiThreaded,
};

class ScheduleGraph {
public:
    static constexpr std::uint64_t HANDOFF_NS = 20'000;
    static constexpr std::uint32_t REMEASURE = 256;

    explicit ScheduleGraph(std::string name) : name_(std::move(name)) {}
    // The worker threads that multi-threaded schedules share (started on first use).
    static std::size_t workers();

    void add(SystemConfigs configs);
    void configure(SetConfig config);
    // Runs every system whose conditions hold, in order; each system's commands are applied as soon
    // as it returns.
    void run(World& world);

    ExecutorKind executor() const { return kind_; }
    void set_executor(ExecutorKind kind) { kind_ = kind; }
    std::size_t size() const { return nodes_.size(); }
    const std::string& name() const { return name_; }
    // The systems' names in the order they run. Panics on a cycle of constraints.
    std::vector<std::string> order();

private:
    void build();
    void run_single(World& world);
    void run_multi(World& world);
    bool conditions_hold(std::size_t node, World& world) const;
    bool pays(std::size_t node) const { return cost_ns_[node] >= HANDOFF_NS; }

    std::string name_;
    std::vector<SystemNode> nodes_;
    std::vector<std::pair<std::size_t, std::size_t>> edges_;
    std::vector<SetConfig> sets_;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> rank_;                   // each node's position in order_
    std::vector<std::vector<std::size_t>> next_;      // the nodes that wait for each node
    std::vector<std::size_t> indegree_;               // how many nodes each node waits for
    // Per declared node, the nodes ahead of it in order_ that must be complete before it starts.
    std::vector<std::vector<std::size_t>> waits_for_;
    std::vector<std::vector<const Condition*>> conditions_;  // per node, its own and its sets'
    // Per node, what its last measured run took (unmeasured: as if it paid for the hand-off);
    // written only by the thread that ran the node, read after its result came back.
    std::vector<std::uint64_t> cost_ns_;
    bool any_pays_ = true;             // some node's cost pays for the hand-off
    std::uint32_t since_measured_ = 0;  // runs in order without measuring
    bool dirty_ = true;
    ExecutorKind kind_ = ExecutorKind::MultiThreaded;
};

}  // namespace engine
