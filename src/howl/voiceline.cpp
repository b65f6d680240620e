/*
 * Decides which requested voice lines are heard and when. request thins them out by chance and by
 * time since the character's last bank sample, then plays a bank sample at once or queues the
 * line. update counts down the pause after a line and, once XA is idle, starts a wrong-way warning
 * or the front of the queue. Both share the state in e.lines.
 */
#include "howl/voiceline.hpp"

#include <algorithm>

#include "howl/channel.hpp"
#include "howl/music.hpp"

namespace howl::voiceline {
namespace {

constexpr std::size_t kQueue = 8;

std::uint8_t group_of(std::uint8_t kind) {
    static constexpr std::array<std::uint8_t, 24> kGroup = {4, 1, 5, 2, 1, 1, 1, 3, 6, 6, 7, 7, 7, 7, 7, 4, 0, 0, 0, 0, 0, 8, 8, 8};
    return kGroup[kind];
}

// The bank's per-character voice samples: base sound id of a kind that may fall back to one.
std::optional<std::uint16_t> fallback_base(std::uint8_t kind) {
    const std::uint8_t g = group_of(kind);
    if (g == 1) return 44;
    if (g == 0) return 28;
    return std::nullopt;
}

// The kind must have a fallback base, as the optional is read unchecked. The stamped tick starts
// the wait that request checks.
void play_fallback(Engine& e, std::uint8_t kind, std::uint8_t character, std::uint32_t param) {
    channel::play(e, static_cast<std::uint16_t>(character + *fallback_base(kind)), 2, param);
    e.lines.last_tick[character] = e.tick;
}

}  // namespace

std::uint32_t line_slot(Engine& e, std::uint8_t kind, std::uint8_t character) {
    const std::uint32_t g = group_of(kind);
    // Each character has 19 slots. Kinds below 21 pick one of their group's two, later kinds use
    // slot 16: kind 0 is in group 4, so character 2 gets 8 or 9 plus 38.
    std::uint32_t v = kind < 21 ? 2 * g + (e.next_random() % 2) : g + 8;
    if (character == 10 && v < 2) v += 10;
    return v + 19u * character;
}

void request(Engine& e, std::uint8_t kind, std::uint8_t character, std::uint8_t extra, bool suppress, std::uint32_t param) {
    if (suppress || kind > 23 || character > 15 || extra > 16) return;
    VoiceLines& l = e.lines;
    if (kind >= 8) {
        const std::uint32_t r = e.next_random();
        const bool said = (l.said[character] >> kind) & 1;
        // Passes one time in eight if this kind was already said, one in four if not.
        if (said ? (r & 7) != 0 : (r & 3) != 0) return;
    }
    const std::uint32_t since = e.tick - l.last_tick[character];
    const bool fallback = fallback_base(kind).has_value() && since >= 61;
    if (!l.enabled || (l.countdown != 0 && character == l.last_speaker)) {
        if (fallback) play_fallback(e, kind, character, param);
        return;
    }
    if (since < 60) return;
    if (fallback && (e.next_random() & 1)) {
        play_fallback(e, kind, character, param);
        return;
    }
    // Set even when the line is then dropped as a duplicate.
    l.said[character] |= 1u << kind;
    if (std::any_of(l.queue.begin(), l.queue.end(), [&](const VoiceLineRequest& q) { return q.kind == kind && q.character == character; })) return;
    // New requests go in at the front and update takes from there, so a full queue loses its
    // oldest.
    if (l.queue.size() >= kQueue) l.queue.pop_back();
    l.queue.insert(l.queue.begin(), VoiceLineRequest{kind, character, extra, static_cast<std::uint8_t>(param >> 8)});
}

void update(Engine& e, std::uint8_t voice_group) {
    VoiceLines& l = e.lines;
    if (!l.enabled) return;
    // A countdown of 30 means 29 calls that return here and a 30th that may start a line.
    if (l.countdown > 1) {
        --l.countdown;
        return;
    }
    l.countdown = 0;
    if (e.xa_state != XaState::Idle) return;
    if (l.armed && l.wrong_way_run > 30 && l.wrong_way) {
        // Disarming gives one warning per run; the flag is set again below once the condition
        // ends.
        l.armed = 0;
        l.countdown = 30;
        const std::size_t index = voice_group == 1 ? 30 : 61;
        const auto& list = e.xa_tracks[1];
        if (index < list.size() && list[index].sectors != 0) {
            music::start_xa(e, 1, static_cast<std::uint16_t>(index), list[index], e.voice_volume);
            l.countdown = static_cast<std::uint16_t>(l.countdown + list[index].sectors / 5);
        }
        return;
    }
    if (!l.armed && !(l.wrong_way && l.wrong_way_run > 30)) l.armed = 1;
    if (l.queue.empty()) return;
    const VoiceLineRequest q = l.queue.front();
    l.queue.erase(l.queue.begin());
    l.last_speaker = q.character;
    e.next_random();
    l.countdown = 30;
    const std::uint32_t slot = line_slot(e, q.kind, q.character);
    const auto& list = e.xa_tracks[2];
    if (slot < list.size() && list[slot].sectors != 0) {
        music::start_xa(e, 2, static_cast<std::uint16_t>(slot), list[slot], static_cast<std::uint8_t>(std::uint32_t{q.volume} * e.voice_volume / 255));
        l.countdown = static_cast<std::uint16_t>(l.countdown + list[slot].sectors / 5);
    }
}

// Resets the whole struct, so enabled, countdown and the history go back to their defaults too.
void clear_queue(Engine& e) { e.lines = VoiceLines{}; }

void clear_history(Engine& e) {
    e.lines.said = {};
    e.lines.last_tick = {};
}

// Clearing xa_playing also makes xa::install refuse a load still under way. The queue is left
// alone.
void stop(Engine& e) {
    e.xa.reset();
    e.xa_playing = false;
    e.xa_position = 0;
    e.request.category = kNone8;
    e.xa_state = XaState::Idle;
}

}  // namespace howl::voiceline
