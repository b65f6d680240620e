/*
 * Holds pads as a deque plus the tick of its front, so a pad's tick is its position and every trim
 * must move both together. Runs are appended through insert, which refuses to leave a hole, and
 * read back with take. For sending, pads_to_send trims the window before copying from its front,
 * and the lead it returns has the form lag_value expects.
 */
#include "net/session/pads.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/panic.hpp"

namespace net::session {

std::string Gap::text() const { return fmt::format("Gap {{ have_until: {}, packet_starts: {} }}", have_until, packet_starts); }

std::optional<Gap> PadWindow::insert(std::uint32_t first, const std::vector<Pad>& run) {
    const std::uint32_t e = end();
    if (first > e) return Gap{e, first};
    // With ticks 100 to 129 held, a five-pad run from 128 overlaps by 2 and adds only 130 to 132;
    // held pads are never overwritten.
    const std::uint32_t overlap = e - first;
    if (run.size() > overlap) pads.insert(pads.end(), run.begin() + overlap, run.end());
    return std::nullopt;
}

Unplaced classify_unplaced(std::uint32_t first, std::uint32_t furthest_played) {
    // Widened to 64 bits so the sum cannot wrap near the top of the tick range.
    return std::uint64_t{first} > std::uint64_t{furthest_played} + PREDICTION_WINDOW ? Unplaced::FarFuture : Unplaced::Gap;
}

std::vector<Pad> PadWindow::take(std::uint32_t from, std::uint32_t to) const {
    if (from >= to) return {};
    if (from < start || to > end()) util::panic("just accepted");
    return {pads.begin() + (from - start), pads.begin() + (to - start)};
}

void PadWindow::drop_before(std::uint32_t tick) {
    const std::uint32_t k = tick >= start ? tick - start : 0;
    const std::size_t n = std::min<std::size_t>(k, pads.size());
    pads.erase(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(n));
    // Advances by the pads really removed, so a tick past the end empties the window but leaves
    // its end unchanged.
    start += static_cast<std::uint32_t>(n);
}

Outgoing pads_to_send(PadWindow& w, std::uint32_t ack, std::uint32_t own_ack) {
    const std::uint32_t e = w.end();
    // An acknowledgement beyond the end counts as the end.
    ack = std::min(ack, e);
    const std::uint32_t acknowledged = ack >= w.start ? ack - w.start : 0;
    std::size_t drop = std::min<std::size_t>(acknowledged, w.pads.size());
    if (w.pads.size() - drop > MAX_HELD_PADS) drop = w.pads.size() - MAX_HELD_PADS;
    w.pads.erase(w.pads.begin(), w.pads.begin() + static_cast<std::ptrdiff_t>(drop));
    w.start += static_cast<std::uint32_t>(drop);
    const auto carried = static_cast<std::ptrdiff_t>(std::min<std::size_t>(w.pads.size(), MAX_UNACKED_PADS));
    return Outgoing{{w.pads.begin(), w.pads.begin() + carried}, w.start, own_ack, static_cast<std::int32_t>(e - own_ack)};
}

void keep_newest(PadWindow& w, Pad pad) {
    w.pads.push_back(pad);
    if (w.pads.size() > MAX_HELD_PADS) w.drop_before(w.end() - MAX_HELD_PADS);
}

float lag_value(std::uint32_t sent_end, std::uint32_t received_end, std::int32_t their_lead) {
    // Sent end 110, received end 100 and their lead 4 give 6, so a lag of 3.
    const auto diff = static_cast<std::int32_t>(sent_end - (received_end + static_cast<std::uint32_t>(their_lead)));
    return 0.5f * static_cast<float>(diff);
}

void SlotRelay::record(std::uint64_t slot, std::uint32_t first, std::vector<Pad> run) {
    // The slot has reported even if its run loses.
    waiting.erase(slot);
    // Compared as plain sums, as every peer does, so that all pick the same run.
    if (tick + static_cast<std::uint32_t>(pads.size()) < first + static_cast<std::uint32_t>(run.size())) {
        pads = std::move(run);
        tick = first;
    }
}

}  // namespace net::session
