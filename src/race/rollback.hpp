#pragma once
// The rollback session: turns pads that arrive at any time, in any order between players, into
// one deterministic sequence of simulated frames. A missing pad is predicted by repeating the
// player's last real pad; a copy of the race is kept before every frame that is not final yet;
// a late pad that contradicts its prediction sends the race back to that frame to be simulated
// again. Everything is counted in frames: there is no clock here.
//
// The session is a template over the race so that its bookkeeping can be exercised on a toy race.
// The race type needs a value copy (a snapshot shares nothing with its source), a member
// `step(level, std::span<const Pad>)` taking one pad per player in slot order, and a free
// `state_hash(const R&)` found by argument-dependent lookup.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "race/pad.hpp"
#include "util/panic.hpp"

namespace race::rollback {

inline constexpr std::uint32_t NO_FRAME = std::numeric_limits<std::uint32_t>::max();
// A snapshot is a whole race; four seconds of them at the most, then the race waits.
inline constexpr std::size_t SNAPSHOT_CAP = 120;
// Real pads kept per player so that a leaver's last pads can be relayed to the others.
inline constexpr std::size_t RECENT_PADS = 120;
// Frames between state hashes of an online race of two players or more.
inline constexpr std::uint32_t ONLINE_HASH_INTERVAL = 30;

// A pad offered for a later frame than the player's next one: the queue would have a hole.
struct Hole {
    std::uint32_t expected{};
    bool operator==(const Hole&) const = default;
};

// "Hole { expected: 12 }", the record form of the race debug text.
inline std::string hole_text(const Hole& h) { return fmt::format("Hole {{ expected: {} }}", h.expected); }

// State hashes by frame, at most 64 after a trim, in increasing frame order.
class HashHistory {
public:
    static constexpr std::size_t LIMIT = 64;

    void insert(std::uint32_t frame, std::uint64_t hash) { entries_[frame] = hash; }
    void trim() {
        while (entries_.size() > LIMIT) entries_.erase(entries_.begin());
    }
    std::optional<std::uint64_t> get(std::uint32_t frame) const {
        const auto it = entries_.find(frame);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return entries_.size(); }
    const std::map<std::uint32_t, std::uint64_t>& entries() const { return entries_; }

private:
    std::map<std::uint32_t, std::uint64_t> entries_;
};

enum class Outcome : std::uint8_t {
    Stepped,
    WaitingForLocalPad,
    SnapshotLimit,
};

// What one drive tick's `advance` did. `output` holds the stepped frame's output when a frame was
// stepped; `resimulated` counts the frames simulated again before it.
template <class Out>
struct Advance {
    Outcome outcome{};
    std::optional<Out> output;
    std::uint32_t resimulated{};
};

// What the late-player search needs besides the session: the caller's view of the lobby.
struct LateQuery {
    // Next slot to examine; moves past each slot returned.
    std::size_t position{};
    // When false this peer's own slot is skipped.
    bool include_own{};
    // A lobby is open and this peer is its slot 0, so it makes the bots' pads: the bot slots
    // (the last `bots` slots below `racers`) are never waited for.
    bool lobby_open{};
    std::uint32_t lobby_slot{};
    std::uint32_t racers{};
    std::uint32_t bots{};
    // Finished karts by slot; slots beyond the list count as not finished.
    std::vector<bool> finished;
    // This peer watches or its own kart has finished.
    bool local_done{};
    std::uint32_t frame{};
};

namespace detail {
template <class R, class L>
using StepOutput = decltype(std::declval<R&>().step(std::declval<const L&>(), std::declval<std::span<const Pad>>()));

template <class R, class L>
using StoredOutput = std::conditional_t<std::is_void_v<StepOutput<R, L>>, std::monostate, StepOutput<R, L>>;
}  // namespace detail

template <class R>
class Rollback {
public:
    // A session of `players` players over `race`, at frame 0. `local_slot` is the player this
    // machine makes pads for (none when it watches or there are no players); an online race of
    // two players or more hashes every 30th frame.
    Rollback(R race, std::size_t players, std::optional<std::uint32_t> local_slot, bool online)
        : race_(std::move(race)),
          pad_queues_(players),
          last_pads_(players, NEUTRAL_PAD),
          recent_pads_(players),
          gone_(players, false),
          hash_interval_(online && players >= 2 ? ONLINE_HASH_INTERVAL : 0) {
        if (players > 0 && local_slot) {
            util::check(*local_slot < players, "the local slot is a player of the race");
            local_slot_ = local_slot;
        }
    }

    // A new race built by `R::make` from the level, its instance lists, the players' set-ups and the
    // settings; this machine makes the pads of `local_slot` unless it watches.
    template <class L, class I, class Players, class S>
    static Rollback make(const L& level, I instances, const Players& players, const S& settings,
                         std::optional<std::uint32_t> local_slot, bool watching) {
        R race = R::make(level, std::move(instances), players, settings);
        return Rollback(std::move(race), players.size(), watching ? std::nullopt : local_slot, settings.online);
    }

    const R& race() const { return race_; }
    R& race_mut() { return race_; }
    std::optional<std::uint32_t> local_slot() const { return local_slot_; }
    std::size_t players() const { return pad_queues_.size(); }
    std::uint32_t frame() const { return frame_; }
    std::uint32_t base_frame() const { return base_frame_; }
    std::uint32_t hash_interval() const { return hash_interval_; }
    void set_hash_interval(std::uint32_t interval) { hash_interval_ = interval; }
    const std::deque<R>& snapshots() const { return snapshots_; }
    const std::deque<std::vector<Pad>>& pad_history() const { return pad_history_; }
    bool gone(std::size_t slot) const { return gone_.at(check_slot(slot)); }
    Pad last_pad(std::size_t slot) const { return last_pads_.at(check_slot(slot)); }
    bool has_mismatch() const { return mismatch_; }
    std::uint32_t earliest_mismatch() const { return earliest_mismatch_; }
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& pending_hashes() const { return pending_hashes_; }

    // Hands over the (frame, hash) pairs made since the last call, in frame order.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> take_pending_hashes() {
        return std::exchange(pending_hashes_, {});
    }

    // The first frame whose pad of `slot` is not known yet; the largest u32 for a player who left.
    std::uint32_t known_until(std::size_t slot) const {
        check_slot(slot);
        if (gone_[slot]) return NO_FRAME;
        return next_frame_of(slot);
    }

    // Offers one real pad of `slot` for frame `f`. Pads for frames already known, and pads of
    // players who left, are dropped; a pad beyond the next expected frame is a `Hole`.
    std::expected<void, Hole> add_pad(std::size_t slot, std::uint32_t f, Pad pad) {
        check_slot(slot);
        if (gone_[slot]) return {};
        const std::uint32_t next = next_frame_of(slot);
        if (f < next) return {};
        if (f > next) return std::unexpected(Hole{next});
        pad_queues_[slot].push_back(pad);
        last_pads_[slot] = pad;
        recent_pads_[slot].push_back(pad);
        if (recent_pads_[slot].size() > RECENT_PADS) recent_pads_[slot].pop_front();
        if (f < frame_ && !pads_equal(pad, pad_history_[f - base_frame_][slot])) note_mismatch(f);
        return {};
    }

    // The player left: from the first frame whose pad is missing on, its kart gets the neutral
    // pad, and a prediction that was not neutral there is corrected.
    void mark_gone(std::size_t slot) {
        check_slot(slot);
        if (gone_[slot]) return;
        const std::uint32_t g = next_frame_of(slot);
        gone_[slot] = true;
        last_pads_[slot] = NEUTRAL_PAD;
        if (g < frame_ && !is_neutral(pad_history_[g - base_frame_][slot])) note_mismatch(g);
    }

    // The first frame for which some present player's pad is missing, at most `frame`.
    std::uint32_t confirmed_frame() const {
        std::uint32_t c = NO_FRAME;
        for (std::size_t i = 0; i < players(); ++i) c = std::min(c, known_until(i));
        return std::min(c, frame_);
    }

    // The last real pads of `slot` (top bytes cleared) and the frame of the first of them.
    std::pair<std::uint32_t, std::vector<Pad>> recent_pads(std::size_t slot) const {
        check_slot(slot);
        const auto& recent = recent_pads_[slot];
        std::vector<Pad> pads;
        pads.reserve(recent.size());
        for (const Pad p : recent) pads.push_back(from_wire(p));
        const std::uint32_t first = static_cast<std::uint32_t>(next_frame_of(slot) - recent.size());
        return {first, std::move(pads)};
    }

    // Goes back to the earliest contradicted frame and simulates up to the present again.
    // Returns the number of frames simulated again.
    template <class L>
    std::uint32_t resimulate(const L& level) {
        if (!std::exchange(mismatch_, false)) return 0;
        const std::uint32_t target = frame_;
        const std::size_t d = earliest_mismatch_ - base_frame_;
        util::check(d < snapshots_.size(), "a mismatched frame has its snapshot");
        race_ = snapshots_[d];
        snapshots_.erase(snapshots_.begin() + static_cast<std::ptrdiff_t>(d), snapshots_.end());
        pad_history_.erase(pad_history_.begin() + static_cast<std::ptrdiff_t>(d), pad_history_.end());
        frame_ = earliest_mismatch_;
        while (frame_ < target) (void)advance_frame(level);
        return target - earliest_mismatch_;
    }

    // One drive tick: re-simulates after a mismatch, lets confirmed frames go, then steps at most
    // one new frame.
    template <class L>
    Advance<detail::StoredOutput<R, L>> advance(const L& level) {
        Advance<detail::StoredOutput<R, L>> result;
        result.resimulated = resimulate(level);
        const std::uint32_t c = confirmed_frame();
        while (base_frame_ < c) {
            if (hashes_frame(base_frame_)) pending_hashes_.emplace_back(base_frame_, state_hash(snapshots_.front()));
            snapshots_.pop_front();
            pad_history_.pop_front();
            for (auto& q : pad_queues_)
                if (!q.empty()) q.pop_front();
            ++base_frame_;
        }
        if (local_slot_ && frame_ >= known_until(*local_slot_)) {
            result.outcome = Outcome::WaitingForLocalPad;
        } else if (snapshots_.size() >= SNAPSHOT_CAP) {
            result.outcome = Outcome::SnapshotLimit;
        } else {
            result.outcome = Outcome::Stepped;
            result.output.emplace(advance_frame(level));
        }
        return result;
    }

    // Which players the race waits for: returns the next lagging slot after `q.position` and
    // moves past it, or nothing when no slot is left.
    std::optional<std::size_t> late_player(LateQuery& q) const {
        while (q.position < players()) {
            const std::size_t i = q.position++;
            if (!q.include_own && local_slot_ && i == *local_slot_) continue;
            if (q.lobby_open && q.lobby_slot == 0 && q.bots <= q.racers && i >= q.racers - q.bots && i < q.racers)
                continue;
            const bool finished = i < q.finished.size() && q.finished[i];
            if (q.local_done && finished) continue;
            const std::uint32_t k = known_until(i);
            const bool lags = q.local_done ? q.frame >= k : q.frame > saturating_add(k, 60);
            if (lags) return i;
        }
        return std::nullopt;
    }

private:
    static std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
        return a > NO_FRAME - b ? NO_FRAME : a + b;
    }

    std::size_t check_slot(std::size_t slot) const {
        if (slot >= pad_queues_.size())
            util::panic(fmt::format("slot {} is not a player of a race of {}", slot, pad_queues_.size()));
        return slot;
    }

    std::uint32_t next_frame_of(std::size_t slot) const {
        return base_frame_ + static_cast<std::uint32_t>(pad_queues_[slot].size());
    }

    bool hashes_frame(std::uint32_t f) const { return hash_interval_ != 0 && f % hash_interval_ == 0; }

    void note_mismatch(std::uint32_t f) {
        earliest_mismatch_ = mismatch_ ? std::min(earliest_mismatch_, f) : f;
        mismatch_ = true;
    }

    template <class L>
    detail::StoredOutput<R, L> step_race(const L& level, const std::vector<Pad>& pads) {
        if constexpr (std::is_void_v<detail::StepOutput<R, L>>) {
            race_.step(level, std::span<const Pad>(pads));
            return {};
        } else {
            return race_.step(level, std::span<const Pad>(pads));
        }
    }

    template <class L>
    detail::StoredOutput<R, L> advance_frame(const L& level) {
        std::vector<Pad> pads(players());
        bool all_known = true;
        for (std::size_t i = 0; i < players(); ++i) {
            const auto& q = pad_queues_[i];
            const std::size_t k = frame_ - base_frame_;
            pads[i] = k < q.size() ? q[k] : last_pads_[i];
            if (!gone_[i] && frame_ >= known_until(i)) all_known = false;
        }
        if (snapshots_.empty() && all_known) {
            // Every pad is real and nothing earlier is pending: the frame is final at once.
            if (hashes_frame(frame_)) pending_hashes_.emplace_back(frame_, state_hash(race_));
            auto out = step_race(level, pads);
            for (auto& q : pad_queues_)
                if (!q.empty()) q.pop_front();
            ++frame_;
            ++base_frame_;
            return out;
        }
        snapshots_.push_back(race_);
        auto out = step_race(level, pads);
        pad_history_.push_back(std::move(pads));
        ++frame_;
        return out;
    }

    R race_;
    std::optional<std::uint32_t> local_slot_;
    std::deque<R> snapshots_;
    std::deque<std::vector<Pad>> pad_history_;
    std::vector<std::deque<Pad>> pad_queues_;
    std::vector<Pad> last_pads_;
    std::vector<std::deque<Pad>> recent_pads_;
    std::vector<bool> gone_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pending_hashes_;
    bool mismatch_{};
    std::uint32_t earliest_mismatch_{};
    std::uint32_t frame_{};
    std::uint32_t base_frame_{};
    std::uint32_t hash_interval_{};
};

}  // namespace race::rollback
