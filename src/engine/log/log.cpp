/*
 * Builds one filter and a list of sinks at plugin start and hands both to util::log. Filter text
 * is parsed into a default level plus prefix directives, and the callback passed along asks that
 * filter for a target's level. Output goes to a coloured standard error sink and, when a custom
 * layer is supplied, to a sink that forwards messages as events. The app owns a guard for that
 * second sink, so the layer is detached with the app even if the sink lives on.
 */
#include "engine/log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "util/log.hpp"

namespace engine::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
    if (s == "trace") return Level::Trace;
    if (s == "debug") return Level::Debug;
    if (s == "info") return Level::Info;
    if (s == "warn") return Level::Warn;
    if (s == "error") return Level::Error;
    if (s == "off") return Level::Off;
    return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// Critical has no counterpart in Level, so it falls to the default and reaches layers as Error.
Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        default: return Level::Error;
    }
}

// The level as a fixed-width upper-case word ("ERROR", " WARN", " INFO", ...), coloured by the sink.
class LevelWord final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Indexed by spdlog's numeric level, so the order must stay; critical (5) prints as ERROR,
        // and anything above 6 is clamped to the last word.
        static constexpr std::string_view words[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
        std::string_view w = words[std::min<std::size_t>(static_cast<std::size_t>(msg.level), 6)];
        dest.append(w.data(), w.data() + w.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

// Hands events to a layer until the app that installed it goes away.
class LayerSink final : public spdlog::sinks::sink {
public:
    explicit LayerSink(std::shared_ptr<Layer> layer) : layer_(std::move(layer)) {}
    void log(const spdlog::details::log_msg& msg) override {
        // The layer is copied under the lock but called outside it, so threads can deliver at once
        // and a layer that logs does not deadlock on this mutex. The copy also keeps the layer
        // alive if detach runs meanwhile, so a call already under way may finish after detach
        // returns.
        std::shared_ptr<Layer> layer;
        {
            std::lock_guard lock(mutex_);
            layer = layer_;
        }
        if (!layer) return;
        // The views point into the spdlog message, so a layer must copy what it wants to keep
        // beyond the call.
        layer->on_event(Event{from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                              std::string_view(msg.payload.data(), msg.payload.size())});
    }
    void detach() {
        std::lock_guard lock(mutex_);
        layer_.reset();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::mutex mutex_;
    std::shared_ptr<Layer> layer_;
};

// Resource owned by the app: when the app is dropped the layer stops receiving events.
struct LayerGuard {
    std::shared_ptr<LayerSink> sink;
    LayerGuard(std::shared_ptr<LayerSink> s) : sink(std::move(s)) {}
    LayerGuard(LayerGuard&&) = default;
    LayerGuard& operator=(LayerGuard&&) = default;
    ~LayerGuard() {
        // Moving empties the source's pointer, so a moved-from guard does not detach the layer its
        // successor holds.
        if (sink) sink->detach();
    }
};

}  // namespace

Filter Filter::parse(std::string_view text) {
    auto f = try_parse(text);
    if (!f) util::panic(f.error());
    return std::move(*f);
}

util::Result<Filter> Filter::try_parse(std::string_view text) {
    Filter f;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Doubled or trailing commas are accepted this way, and so is an empty filter after the
        // plugin's level.
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        auto level = parse_level(eq == std::string_view::npos ? part : part.substr(eq + 1));
        if (!level) return util::fail("bad log filter directive \"{}\"", part);
        if (eq == std::string_view::npos) f.default_ = *level;
        else f.directives_.emplace_back(std::string(part.substr(0, eq)), *level);
    }
    return f;
}

Level Filter::level_for(std::string_view target) const {
    Level best = default_;
    std::size_t best_len = 0;
    for (auto& [prefix, level] : directives_) {
        // The "::" check keeps to whole path segments: "engine::gpu" covers
        // "engine::gpu::pipeline" but not "engine::gpu2".
        bool covers = target.starts_with(prefix) &&
                      (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
        // With >=, the later of two directives for the same target wins, which lets appended text
        // override earlier text.
        if (covers && prefix.size() >= best_len) {
            best = level;
            best_len = prefix.size();
        }
    }
    return best;
}

void LogPlugin::build(App& app) {
    // The plugin's level comes first, so a bare level in the filter text overrides it.
    static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
    std::string text = fmt::format("{},{}", names[static_cast<int>(level)], filter);
    Filter parsed = Filter::parse(text);
    if (const char* extra = env_override.empty() ? nullptr : std::getenv(env_override.c_str())) {
        // The variable's text is appended and the whole is parsed again, so "info" followed by
        // "debug" ends with debug as the default. On failure the filter parsed above stays in
        // force.
        if (auto over = Filter::try_parse(fmt::format("{},{}", text, extra))) {
            parsed = std::move(*over);
        } else {
            // Logging is not set up yet, and a typo in a variable must not stop the program.
            std::string line = fmt::format("{} is ignored: {}\n", env_override, over.error());
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }

    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before the pattern is set, because setting the pattern compiles it
    // and "*" would not be known yet. The UTC time type above is what makes the literal Z correct.
    formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    console->set_formatter(std::move(formatter));
    std::vector<spdlog::sink_ptr> sinks{console};
    if (custom_layer) {
        if (auto layer = custom_layer(app)) {
            auto sink = std::make_shared<LayerSink>(std::move(layer));
            sinks.push_back(sink);
            app.insert_resource(LayerGuard(sink));
        }
    }
    // The filter is captured by value, so the callback does not depend on this function's locals.
    util::log::configure(std::move(sinks),
                         [parsed](std::string_view target) { return to_spdlog(parsed.level_for(target)); });
}

}  // namespace engine::log
