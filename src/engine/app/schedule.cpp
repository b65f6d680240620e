#include "engine/app/schedule.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "util/thread.hpp"

namespace engine {

std::string_view schedule_name(Schedule s) {
    switch (s) {
        case Schedule::Startup: return "Startup";
        case Schedule::PreUpdate: return "PreUpdate";
        case Schedule::FixedUpdate: return "FixedUpdate";
        case Schedule::Update: return "Update";
        case Schedule::PostUpdate: return "PostUpdate";
        case Schedule::Last: return "Last";
    }
    return "?";
}

void ScheduleGraph::add(SystemConfigs configs) {
    std::size_t base = nodes_.size();
    for (auto& n : configs.nodes) nodes_.push_back(std::move(n));
    for (auto [a, b] : configs.edges) edges_.emplace_back(a + base, b + base);
    dirty_ = true;
}

void ScheduleGraph::configure(SetConfig config) {
    sets_.push_back(std::move(config));
    dirty_ = true;
}

void ScheduleGraph::build() {
    std::size_t n = nodes_.size();
    // Which nodes each label names.
    std::map<const void*, std::vector<std::size_t>> by_key;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_set;
    for (std::size_t i = 0; i < n; ++i) {
        if (nodes_[i].system.key) by_key[nodes_[i].system.key].push_back(i);
        for (auto& s : nodes_[i].sets) by_set[s].push_back(i);
    }
    static const std::vector<std::size_t> none;
    auto named = [&](const Label& l) -> const std::vector<std::size_t>& {
        if (l.key) {
            auto it = by_key.find(l.key);
            return it == by_key.end() ? none : it->second;
        }
        auto it = by_set.find(l.set);
        return it == by_set.end() ? none : it->second;
    };

    std::vector<std::vector<std::size_t>> next(n);
    std::vector<std::size_t> indegree(n, 0);
    auto edge = [&](std::size_t a, std::size_t b) {
        if (a == b) return;
        next[a].push_back(b);
        ++indegree[b];
    };
    for (auto [a, b] : edges_) edge(a, b);
    for (std::size_t i = 0; i < n; ++i) {
        for (auto& l : nodes_[i].before)
            for (std::size_t j : named(l)) edge(i, j);
        for (auto& l : nodes_[i].after)
            for (std::size_t j : named(l)) edge(j, i);
    }
    conditions_.assign(n, {});
    for (std::size_t i = 0; i < n; ++i)
        for (auto& c : nodes_[i].conditions) conditions_[i].push_back(&c);
    for (auto& s : sets_) {
        auto it = by_set.find(s.set);
        if (it == by_set.end()) continue;
        for (std::size_t i : it->second) {
            for (auto& l : s.befores)
                for (std::size_t j : named(l)) edge(i, j);
            for (auto& l : s.afters)
                for (std::size_t j : named(l)) edge(j, i);
            for (auto& c : s.conditions) conditions_[i].push_back(&c);
        }
    }

    next_ = next;
    indegree_ = indegree;
    // Kahn's algorithm, always taking the earliest registered system that is ready.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < n; ++i)
        if (indegree[i] == 0) ready.push(i);
    order_.clear();
    while (!ready.empty()) {
        std::size_t i = ready.top();
        ready.pop();
        order_.push_back(i);
        for (std::size_t j : next[i])
            if (--indegree[j] == 0) ready.push(j);
    }
    if (order_.size() != n) {
        std::string names;
        for (std::size_t i = 0; i < n; ++i)
            if (indegree[i] > 0) names += (names.empty() ? "" : ", ") + nodes_[i].system.name;
        util::panic(fmt::format("the ordering constraints of schedule {} form a cycle through {}", name_, names));
    }
    // What each declared node must see complete before it starts: the declared nodes ahead of it
    // that it conflicts with, and the last node ahead of it that runs alone (which itself waited
    // for everything ahead of it).
    const auto alone = [&](std::size_t i) { return nodes_[i].system.exclusive || !nodes_[i].system.access; };
    waits_for_.assign(n, {});
    std::size_t after_alone = 0;  // the rank after the last node that runs alone
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = order_[r];
        if (alone(i)) {
            after_alone = r + 1;
            continue;
        }
        if (after_alone > 0) waits_for_[i].push_back(order_[after_alone - 1]);
        for (std::size_t q = after_alone; q < r; ++q) {
            const std::size_t j = order_[q];
            if (!alone(j) && nodes_[i].system.access->conflicts_with(*nodes_[j].system.access)) waits_for_[i].push_back(j);
        }
    }
    cost_ns_.assign(n, HANDOFF_NS);
    any_pays_ = true;
    since_measured_ = 0;
    rank_.assign(n, 0);
    for (std::size_t r = 0; r < n; ++r) rank_[order_[r]] = r;
    dirty_ = false;
}

std::vector<std::string> ScheduleGraph::order() {
    if (dirty_) build();
    std::vector<std::string> out;
    for (std::size_t i : order_) out.push_back(nodes_[i].system.name);
    return out;
}

bool ScheduleGraph::conditions_hold(std::size_t node, World& world) const {
    for (const Condition* c : conditions_[node])
        if (!(*c)(world)) return false;
    return true;
}

void ScheduleGraph::run(World& world) {
    if (dirty_) build();
    if (kind_ == ExecutorKind::MultiThreaded) run_multi(world);
    else run_single(world);
}

void ScheduleGraph::run_single(World& world) {
    for (std::size_t i : order_)
        if (conditions_hold(i, world)) run_system_once(world, nodes_[i].system);
}

namespace {

// Worker threads shared by every multi-threaded schedule of the process. A queued job waits until
// a worker starts it, and until then the schedule that queued it may take it back and run it
// itself: a job runs exactly once, on whichever thread gets to it first.
class ComputePool {
public:
    explicit ComputePool(unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                util::set_thread_name("compute");
                work();
            });
    }
    ~ComputePool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    std::size_t threads() const { return threads_.size(); }
    // Queues the jobs of `owner` under one lock and wakes a worker for each.
    void spawn(const void* owner, std::vector<std::function<void()>>& jobs) {
        if (jobs.empty()) return;
        {
            std::lock_guard lock(mutex_);
            for (auto& j : jobs) jobs_.push_back({owner, std::move(j)});
        }
        // One wake-up per job: waking every worker for two jobs sends the rest back to sleep.
        for (std::size_t k = 0; k < jobs.size(); ++k) cv_.notify_one();
        jobs.clear();
    }
    // A job of `owner` that no worker has started, taken out of the queue; empty when there is
    // none. The newest goes first: the workers take the oldest.
    std::function<void()> take_back(const void* owner) {
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.end(); it != jobs_.begin();) {
            --it;
            if (it->owner != owner) continue;
            std::function<void()> job = std::move(it->run);
            jobs_.erase(it);
            return job;
        }
        return {};
    }

private:
    struct Job {
        const void* owner;
        std::function<void()> run;
    };
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front().run);
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

ComputePool& compute_pool() {
    // One thread per core beside the calling one; hardware_concurrency() is 0 when unknown.
    static ComputePool pool(std::max(2u, std::thread::hardware_concurrency()) - 1);
    return pool;
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::size_t ScheduleGraph::workers() { return compute_pool().threads(); }

void ScheduleGraph::run_multi(World& world) {
    std::size_t n = nodes_.size();
    if (n == 0) return;
    const auto alone = [&](std::size_t i) { return nodes_[i].system.exclusive || !nodes_[i].system.access; };
    if (!any_pays_) {
        // Nothing here pays for a hand-off: run in order on this thread, as the single-threaded
        // executor does, and now and then measure again. (Declared access was checked when the
        // systems first ran, beside others.)
        if (++since_measured_ < REMEASURE) {
            run_single(world);
            return;
        }
        since_measured_ = 0;
        // One reading of the clock between two systems: a system's cost takes in the commands
        // of the one before it, which is close enough to tell whether it pays.
        std::uint64_t mark = now_ns();
        for (std::size_t i : order_) {
            if (!conditions_hold(i, world)) continue;
            const std::uint64_t start = mark;
            run_system_body(world, nodes_[i].system, false);
            mark = now_ns();
            cost_ns_[i] = mark - start;
            any_pays_ = any_pays_ || (pays(i) && !alone(i));
            apply_system_commands(world, nodes_[i].system);
        }
        return;
    }
    std::vector<std::size_t> waiting = indegree_;
    std::vector<std::size_t> ready, running, to_apply, starting, here;
    std::vector<std::function<void()>> jobs;
    std::size_t finished = 0;
    std::vector<char> completed(n, 0);
    std::size_t first_open = 0;  // the rank of the first node not yet complete
    std::exception_ptr failure;
    bool paying = false;  // some system that ran beside others pays for the hand-off

    struct Done {
        std::size_t node;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Done> done;

    auto complete = [&](std::size_t i) {
        ++finished;
        completed[i] = 1;
        while (first_open < n && completed[order_[first_open]]) ++first_open;
        for (std::size_t j : next_[i])
            if (--waiting[j] == 0) ready.push_back(j);
    };
    auto run_and_report = [&](std::size_t i) {
        std::exception_ptr error;
        const std::uint64_t start = now_ns();
        try {
            run_system_body(world, nodes_[i].system, true);
        } catch (...) {
            error = std::current_exception();
        }
        cost_ns_[i] = now_ns() - start;
        // Notify under the lock: once the schedule sees the last result it returns and the
        // condition variable is gone.
        std::lock_guard lock(mutex);
        done.push_back({i, error});
        cv.notify_one();
    };

    for (std::size_t i = 0; i < n; ++i)
        if (waiting[i] == 0) ready.push_back(i);

    while (finished < n || !running.empty()) {
        if (running.empty() && failure) break;
        // Commands change the world's structure: apply them only while nothing runs.
        if (running.empty() && !to_apply.empty()) {
            // In the schedule's order, not the order the threads finished in: where the commands
            // of two systems touch the same thing, the later system's win, as in one thread.
            std::sort(to_apply.begin(), to_apply.end(), [&](std::size_t a, std::size_t b) { return rank_[a] < rank_[b]; });
            for (std::size_t i : to_apply) {
                apply_system_commands(world, nodes_[i].system);
                complete(i);
            }
            to_apply.clear();
            continue;
        }
        bool started = false;
        if (to_apply.empty() && !failure) {
            std::sort(ready.begin(), ready.end(), [&](std::size_t a, std::size_t b) { return rank_[a] < rank_[b]; });
            for (std::size_t k = 0; k < ready.size();) {
                std::size_t i = ready[k];
                if (!running.empty() && alone(i)) break;
                // Of two systems that conflict, the one ahead in the schedule runs first (and its
                // commands are applied), whichever became ready first: so each sees what it would
                // see on one thread, and spawns and despawns take their ids in the schedule's order.
                bool clash = alone(i) ? first_open != rank_[i]
                                      : std::any_of(waits_for_[i].begin(), waits_for_[i].end(),
                                                    [&](std::size_t j) { return !completed[j]; });
                for (std::size_t r : running)
                    if (!clash && nodes_[i].system.access->conflicts_with(*nodes_[r].system.access)) clash = true;
                if (clash) {
                    ++k;
                    continue;
                }
                ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(k));
                started = true;
                // Workers may be running and report back into this frame: a panic here waits for
                // them like a system's panic does.
                bool holds = false;
                try {
                    holds = conditions_hold(i, world);
                } catch (...) {
                    failure = std::current_exception();
                    complete(i);
                    break;
                }
                if (!holds) {
                    complete(i);
                    k = 0;  // newly ready systems may come first
                    std::sort(ready.begin(), ready.end(),
                              [&](std::size_t a, std::size_t b) { return rank_[a] < rank_[b]; });
                    continue;
                }
                if (alone(i)) {
                    // Nothing else runs: run it here and now.
                    const std::uint64_t start = now_ns();
                    run_system_once(world, nodes_[i].system);
                    cost_ns_[i] = now_ns() - start;
                    complete(i);
                    break;
                }
                running.push_back(i);
                starting.push_back(i);
            }
            // The workers take those that pay for the hand-off, but one when all do; this thread
            // runs the rest itself rather than wait idle.
            if (!starting.empty()) {
                const bool all_pay = std::all_of(starting.begin(), starting.end(), [&](std::size_t i) { return pays(i); });
                here.clear();
                for (std::size_t k = 0; k < starting.size(); ++k) {
                    const std::size_t i = starting[k];
                    if (pays(i) && !(all_pay && k + 1 == starting.size()))
                        jobs.push_back([&run_and_report, i] { run_and_report(i); });
                    else
                        here.push_back(i);
                }
                compute_pool().spawn(&done, jobs);
                for (std::size_t i : here) run_and_report(i);
                starting.clear();
            }
        }
        if (started && running.empty()) continue;
        if (running.empty()) {
            if (to_apply.empty()) util::panic(fmt::format("schedule {} stalled", name_));
            continue;
        }
        std::vector<Done> batch;
        {
            std::unique_lock lock(mutex);
            if (done.empty()) {
                // Nothing to start and nothing back yet: rather than sleep while a system waits
                // for a worker (all busy, or not yet awake), run it here.
                lock.unlock();
                if (std::function<void()> job = compute_pool().take_back(&done)) {
                    job();
                    continue;
                }
                lock.lock();
            }
            cv.wait(lock, [&] { return !done.empty(); });
            batch.swap(done);
        }
        for (auto& d : batch) {
            running.erase(std::find(running.begin(), running.end(), d.node));
            paying = paying || pays(d.node);
            if (d.error) {
                if (!failure) failure = d.error;
            } else if (!nodes_[d.node].system.state.commands.empty()) {
                to_apply.push_back(d.node);
            } else {
                complete(d.node);
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
    // Only what ran beside others counts: a system whose conditions keep it off is measured when
    // it first runs, and one that runs alone never goes to a worker anyway.
    any_pays_ = paying;
    since_measured_ = 0;
}

}  // namespace engine
