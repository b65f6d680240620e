#include "util/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace util::log {

namespace {

struct Registry {
    std::mutex mutex;
    // One fan-out sink behind every logger, so replacing the sinks reaches loggers made earlier.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
        auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
        d->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        return d;
    }();
    std::function<spdlog::level::level_enum(std::string_view)> level_for = [](std::string_view) {
        return spdlog::level::info;
    };
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    // Never destroyed: threads may still log while static objects are being torn down.
    static Registry* r = [] {
        auto* reg = new Registry;
        // Lines logged through spdlog's own default logger reach the same sinks, under "brumak".
        auto fallback = std::make_shared<spdlog::logger>("brumak", reg->sinks);
        fallback->set_level(reg->level_for("brumak"));
        reg->loggers.emplace("brumak", fallback);
        spdlog::set_default_logger(fallback);
        return reg;
    }();
    return *r;
}

}  // namespace

spdlog::logger& get(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return *it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    logger->set_level(r.level_for(target));
    return *r.loggers.emplace(std::string(target), std::move(logger)).first->second;
}

void configure(std::vector<spdlog::sink_ptr> sinks,
               std::function<spdlog::level::level_enum(std::string_view)> level_for) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks->set_sinks(std::move(sinks));
    r.level_for = std::move(level_for);
    for (auto& [target, logger] : r.loggers) logger->set_level(r.level_for(target));
}

}  // namespace util::log
