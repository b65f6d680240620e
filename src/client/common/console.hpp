#pragma once
// The console: the last lines of the program's log of interest, command answers and errors, and
// the lobby's chat, shown in the lower left corner. Lines arrive as `Log` messages on the main
// thread and through `LogChannel` from any thread (the log capture); once a frame the intake moves
// them into `Console`, which keeps the last 1000.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/log/log.hpp"
#include "engine/render/color.hpp"

namespace engine {
class App;
}

namespace client::console {

// A colour as its writer gave it: sRGB-encoded or linear, and its alpha.
struct Color {
    enum class Space : std::uint8_t { Srgb, Linear };
    Space space = Space::Linear;
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;

    static constexpr Color srgb(float r, float g, float b, float a = 1.0f) { return {Space::Srgb, r, g, b, a}; }
    static constexpr Color linear(float r, float g, float b, float a = 1.0f) { return {Space::Linear, r, g, b, a}; }
    engine::LinearRgba to_linear() const {
        return space == Space::Srgb ? engine::LinearRgba::from_srgb(r, g, b, a) : engine::LinearRgba{r, g, b, a};
    }
    bool operator==(const Color&) const = default;
};

inline constexpr Color ERROR_RED = Color::srgb(1.0f, 0.4f, 0.4f);
inline constexpr Color WARNING_AMBER = Color::srgb(1.0f, 0.8f, 0.3f);
inline constexpr Color WHITE = Color::linear(1.0f, 1.0f, 1.0f);
inline constexpr Color LABEL_GREY = Color::srgb(0.6f, 0.6f, 0.6f);

struct LogSpan {
    std::string text;
    Color color = WHITE;
    bool bold = false;
    bool operator==(const LogSpan&) const = default;
};

// Message, and the stored line. Writers leave `born` at 0; the intake stamps it.
struct Log {
    std::vector<LogSpan> spans;
    float born = 0.0f;
    std::optional<std::uint8_t> speaker;  // chat lines: the speaker's racer, 0-15

    static Log error(std::string text) { return Log{{LogSpan{std::move(text), ERROR_RED, false}}, 0.0f, {}}; }
    template <class V>
    static Log labelled(const V& value, std::string label, Color label_color) {
        return Log{{LogSpan{std::move(label), label_color, false}, LogSpan{fmt::format(": {}", value), WHITE, false}},
                   0.0f,
                   {}};
    }
    bool operator==(const Log&) const = default;
};

inline constexpr std::size_t MAX_LINES = 1000;

// Resource. Times are seconds of the real-time clock.
struct Console {
    std::deque<Log> lines;         // oldest first, at most MAX_LINES
    std::size_t offset = 0;        // newest lines below the view; 0: the view follows the newest
    std::uint32_t generation = 0;  // raised by every stored line and every clear (wrapping)
    float active_at = -std::numeric_limits<float>::infinity();
    float held_at = -std::numeric_limits<float>::infinity();

    // The largest offset: one line must stay in view.
    std::size_t max_offset() const { return lines.empty() ? 0 : lines.size() - 1; }
};

// Stores one line at `now` (a line without spans is dropped); a scrolled-up view keeps showing
// the same lines.
void store(Console& console, Log line, float now);
// Empties the console; the activity times stay.
void clear(Console& console);
// Page Up (+8) and Page Down (-8) of the command line.
void page(Console& console, bool up, float now);

// ---- The channel from the log capture ----

// An unbounded queue of lines from many threads to the main thread. Senders never wait or fail: a
// push is one allocation and one atomic exchange; lines pushed after the receiver is gone are
// dropped. Each sender's lines arrive in the order it sent them.
class LineQueue {
public:
    LineQueue();
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    void push(Log line);
    // Receiver only: the oldest line, or none when nothing (fully) arrived yet.
    std::optional<Log> pop();
    void close() { closed_.store(true, std::memory_order_release); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        Log line;
    };
    std::atomic<Node*> head_;  // where senders append
    Node* tail_;               // the receiver's stub: the last node taken
    std::atomic<bool> closed_{false};
};

// Resource: the receiving end. Dropping it closes the queue, so that later lines are dropped.
struct LogChannel {
    std::shared_ptr<LineQueue> queue;
    std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();

    LogChannel() = default;
    explicit LogChannel(std::shared_ptr<LineQueue> q) : queue(std::move(q)) {}
    LogChannel(LogChannel&&) = default;
    LogChannel& operator=(LogChannel&&) = default;
    ~LogChannel() {
        if (queue) queue->close();
    }
};

// The log layer: keeps every event of the target "console" and every warning and error, one line
// per text line of its message, and sends them on the channel.
class LogCapture final : public engine::log::Layer {
public:
    explicit LogCapture(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
    void on_event(const engine::log::Event& event) override;

private:
    std::shared_ptr<LineQueue> queue_;
};

// The lines an event gives (none for events the console does not show).
std::vector<Log> capture_lines(const engine::log::Event& event);

// The log plugin's custom layer: inserts `LogChannel` and returns the capture that feeds it.
std::shared_ptr<engine::log::Layer> capture_log_layer(engine::App& app);

}  // namespace client::console
