#include "engine/app/schedule.hpp"

#include <algorithm>
#include <map>
#include <queue>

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
    dirty_ = false;
}

std::vector<std::string> ScheduleGraph::order() {
    if (dirty_) build();
    std::vector<std::string> out;
    for (std::size_t i : order_) out.push_back(nodes_[i].system.name);
    return out;
}

void ScheduleGraph::run(World& world) {
    if (dirty_) build();
    for (std::size_t i : order_) {
        bool go = true;
        for (const Condition* c : conditions_[i])
            if (!(*c)(world)) {
                go = false;
                break;
            }
        if (go) run_system_once(world, nodes_[i].system);
    }
}

}  // namespace engine
