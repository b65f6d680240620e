/*
 * Holds the console's scrollback and the path that log events take into it. `capture_lines` cuts
 * an event into lines, `LogCapture` pushes them onto a queue it shares with `LogChannel`, and one
 * receiver pops them; `store` appends a line and `page` moves the view. The scrollback has no
 * locking of its own, so just the queue may be used from several threads.
 */
#include "client/common/console.hpp"

#include <algorithm>

#include "engine/app/app.hpp"

namespace client::console {

void store(Console& console, Log line, float now) {
    if (line.spans.empty()) return;
    line.born = now;
    if (console.lines.size() >= MAX_LINES) console.lines.pop_front();
    // Read after the drop and before the push, `n` is the largest offset once the line is in: at
    // 1000 lines and offset 999 one line goes, n is 999 and the offset stays 999.
    const std::size_t n = console.lines.size();
    console.lines.push_back(std::move(line));
    if (console.offset > 0) console.offset = std::min(console.offset + 1, n);
    console.generation += 1;  // unsigned: wraps
    console.active_at = now;
}

void clear(Console& console) {
    console.lines.clear();
    console.offset = 0;
    console.generation += 1;
}

void page(Console& console, bool up, float now) {
    const std::size_t limit = console.max_offset();
    if (up) {
        // Tested before adding, so that a huge offset cannot wrap to a small one; with 10 lines,
        // offset 5 rises to the limit 9.
        const std::size_t raised = console.offset > SIZE_MAX - 8 ? SIZE_MAX : console.offset + 8;
        console.offset = std::min(raised, limit);
    } else {
        console.offset = std::min(console.offset > 8 ? console.offset - 8 : 0, limit);
    }
    console.active_at = now;
}

// ---- LineQueue: a multi-producer, single-consumer linked queue ----

LineQueue::LineQueue() : head_(new Node), tail_(head_.load()) {}

// Starts at the stub, so it frees both that node and the lines nobody popped.
LineQueue::~LineQueue() {
    Node* n = tail_;
    while (n != nullptr) {
        Node* next = n->next.load(std::memory_order_acquire);
        delete n;
        n = next;
    }
}

void LineQueue::push(Log line) {
    if (closed()) return;
    Node* node = new Node;
    node->line = std::move(line);
    Node* prev = head_.exchange(node, std::memory_order_acq_rel);
    // Until this store the receiver sees the queue end at `prev`; the line then arrives next frame.
    prev->next.store(node, std::memory_order_release);
}

std::optional<Log> LineQueue::pop() {
    Node* next = tail_->next.load(std::memory_order_acquire);
    if (next == nullptr) return std::nullopt;
    // The line is moved out of `next`, which stays allocated as the new stub; the old stub is what
    // gets deleted.
    std::optional<Log> line(std::move(next->line));
    delete tail_;
    tail_ = next;
    return line;
}

// ---- Capture ----

std::vector<Log> capture_lines(const engine::log::Event& event) {
    using engine::log::Level;
    const bool console_target = event.target == "console";
    if (!console_target && event.level != Level::Warn && event.level != Level::Error) return {};
    const Color color = event.level == Level::Warn ? WARNING_AMBER : event.level == Level::Error ? ERROR_RED : WHITE;
    std::string label;
    if (!console_target) {
        const auto colons = event.target.rfind("::");
        // The last path segment alone: "a::b::c" gives "c: ".
        label = std::string(colons == std::string_view::npos ? event.target : event.target.substr(colons + 2));
        label += ": ";
    }
    std::vector<Log> out;
    std::string_view message = event.message;
    while (!message.empty()) {
        const auto feed = message.find('\n');
        std::string_view line = message.substr(0, feed);
        message = feed == std::string_view::npos ? std::string_view() : message.substr(feed + 1);
        // A "\r" is cut just where a "\n" followed it. An empty line inside the message still gets
        // a span, so `store` keeps it.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        Log log;
        if (!console_target) log.spans.push_back(LogSpan{label, LABEL_GREY, false});
        log.spans.push_back(LogSpan{std::string(line), color, false});
        out.push_back(std::move(log));
    }
    return out;
}

void LogCapture::on_event(const engine::log::Event& event) {
    // Spares the cutting of lines that `push` would drop anyway.
    if (queue_->closed()) return;
    for (Log& line : capture_lines(event)) queue_->push(std::move(line));
}

std::shared_ptr<engine::log::Layer> capture_log_layer(engine::App& app) {
    auto queue = std::make_shared<LineQueue>();
    app.insert_resource(LogChannel(queue));
    return std::make_shared<LogCapture>(std::move(queue));
}

}  // namespace client::console
