/*
 * Plays the race music: a director state machine chooses sequences and XA announcements, and a
 * sequencer turns the song pack's event bytes into notes on voices. update moves the director on
 * from the race progress and calls play_sequence, which hands a sequence to one of two players;
 * sequencer_tick then advances those players, ramps their volumes and runs the events that are
 * due. Both sides share the players, tracks and `sequence_playing` in Engine, and sound changes go
 * out as register words with pending bits. With no current song the sequencer does nothing.
 */
#include "howl/music.hpp"

#include <algorithm>

#include "howl/channel.hpp"
#include "howl/tables.hpp"
#include "howl/voiceline.hpp"

namespace howl::music {
namespace {

using loader::howl::kFinalLapTempo;
using loader::howl::kMaxEventsPerTick;
using loader::howl::read_wait;
using loader::howl::tempo_step;
using loader::howl::tempo_with;

// The pointer leads into `songs`, so it holds only until that list changes; null when no song is
// chosen or its index is past the list.
const loader::howl::SongPack* song(const Engine& e) {
    if (!e.current_song || *e.current_song >= e.songs.size()) return nullptr;
    return &e.songs[*e.current_song];
}

// Bytes past the end read as 0, so a truncated event needs no check of its own. The 64-bit
// position keeps position + 1 from wrapping.
std::uint8_t arg(const std::vector<std::uint8_t>& bytes, std::uint64_t pos) { return pos < bytes.size() ? bytes[pos] : 0; }

// Also the level the director ramps back to after dimming the music under an announcement.
std::uint8_t start_volume(std::uint16_t sequence) { return (sequence == 1 || sequence == 2) ? 255 : 190; }

std::uint16_t sequence_to_play(const Progress& p) { return p.mask_music ? p.mask_sequence : 0; }

// Moves `v` toward `target` by `step`; true when it changed.
bool ramp(std::uint8_t& v, std::uint8_t target, std::uint8_t step) {
    if (v == target) return false;
    // Comparing the distance with the step first prevents overshoot and 8-bit wrapping: 250 toward
    // 255 by 8 lands on 255, while 100 toward 190 gives 108.
    if (v < target) v = (target - v <= step) ? target : static_cast<std::uint8_t>(v + step);
    else v = (v - target <= step) ? target : static_cast<std::uint8_t>(v - step);
    return true;
}

// On a drum track the note picks the drum and the bend scales its pitch; otherwise the note and
// bend index a table scaled by the instrument. `found` tells a missing drum or instrument from a
// valid pitch that comes out as 0.
std::uint16_t note_pitch(const Engine& e, const SeqTrack& t, std::uint8_t note, bool* found) {
    *found = false;
    const auto* s = song(e);
    if (!s) return 0;
    if (t.flags & 4) {
        if (note >= s->drums.size()) return 0;
        *found = true;
        const auto& d = s->drums[note];
        if (t.bend == 128) return d.pitch;
        return static_cast<std::uint16_t>((std::uint64_t{d.pitch} * tables::kEffectPitchStep[t.bend]) >> 16);
    }
    if (t.program >= s->instruments.size()) return 0;
    *found = true;
    const auto& ins = s->instruments[t.program];
    // The bend's upper two bits move whole table entries and its lower six go to the fine table.
    // Neutral 128 gives note + 2 with no fine step; 160 gives note + 2 and fine entry 32.
    const std::int32_t index = std::int32_t{note} + t.bend / 64;
    const std::uint64_t base = (index >= 0 && index < static_cast<std::int32_t>(tables::kNoteTable.size())) ? tables::kNoteTable[static_cast<std::size_t>(index)] : 0;
    std::uint64_t pitch = (base * ins.base_pitch) >> 12;
    if (t.bend & 63) pitch = ((tables::kFineTable[t.bend & 63] + 0x100000ull) * pitch) >> 20;
    return static_cast<std::uint16_t>(pitch);
}

void event(Engine& e, std::uint8_t ti, std::uint8_t op, std::uint8_t a1, std::uint8_t a2) {
    SeqTrack& t = e.tracks[ti];
    const Player& player = e.players[t.player];
    switch (op) {
        case 1:
            // The loop walks a copy, since free_voice takes voices out of the playing list.
            for (const std::uint8_t v : channel::voices_of_track(e, ti)) {
                if (e.voices[v].note == a1) channel::free_voice(e, v);
            }
            break;
        case 3: t.flags |= 8; break;
        case 5: {
            if (t.volume == 0 || e.music_volume == 0 || player.volume == 0) break;
            // The parameters are worked out before a voice is taken, so that a note without an
            // instrument does not use one up.
            const auto p = note_params(e, ti, a1, a2);
            if (!p) break;
            const auto v = channel::take_voice(e);
            if (!v) break;
            e.regs[*v] = Registers{p->volume, p->slot, p->envelope1, p->envelope2, p->pitch, p->reverb};
            // Assigned, not or-ed: 0x7E holds every change bit but key-off, so a key-off still
            // pending from the voice's last use is dropped.
            e.pending[*v] = kStartAll;
            // One byte each from the bottom: reverb 1, velocity 100, bend 128 and pan 128 pack to
            // 0x80806401. Later volume changes read the velocity back from here.
            const std::uint32_t param = std::uint32_t{t.reverb} | (std::uint32_t{a2} << 8) | (std::uint32_t{t.bend} << 16) | (std::uint32_t{t.pan} << 24);
            e.voices[*v] = Voice{ti, 0, 0, static_cast<std::uint8_t>(kVoiceActive | kVoiceHeld), param, a1, VoiceKind::MusicNote};
            break;
        }
        case 6:
        case 7:
            (op == 6 ? t.volume : t.pan) = a1;
            for (const std::uint8_t v : channel::voices_of_track(e, ti)) {
                const std::uint64_t velocity = (e.voices[v].param >> 8) & 0xFF;
                // With player 190, music 175, track 255 and velocity 127 the product shifts down
                // to 4107; the cap of 16383 applies before panning.
                const std::uint32_t level = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>((std::uint64_t{player.volume} * e.music_volume * t.volume * velocity) >> 18, 16383));
                e.regs[v].volume = channel::stereo_word(level, t.pan);
                e.pending[v] |= kVolumeChanged;
            }
            break;
        case 8:
            t.reverb = a1;
            for (const std::uint8_t v : channel::voices_of_track(e, ti)) {
                e.regs[v].reverb = a1 != 0;
                e.pending[v] |= kReverbChanged;
            }
            break;
        case 9: t.program = a1; break;
        case 10:
            t.bend = a1;
            for (const std::uint8_t v : channel::voices_of_track(e, ti)) {
                bool found = false;
                // Computed afresh from the note stored in the voice, so successive bends do not
                // add up.
                e.regs[v].pitch = note_pitch(e, t, e.voices[v].note, &found);
                e.pending[v] |= kPitchChanged;
            }
            break;
        default: break;
    }
}

}  // namespace

bool xa_active(const Engine& e) { return e.xa_playing; }

// Posts a request and marks the stream as playing at once, before any frames are there; otherwise
// the director would take the announcement as finished on its next update. The old frames are
// dropped and each start gets a new serial. The volume is scaled by 128, so 255 becomes 32640 and
// still fits 16 bits.
void start_xa(Engine& e, std::uint8_t category, std::uint16_t index, const loader::xa::Track& entry, std::uint8_t volume) {
    e.xa.reset();
    e.xa_position = 0;
    e.xa_playing = true;
    const auto v = static_cast<std::int16_t>(volume * 128);
    e.xa_volume = {v, v};
    e.serial += 1;
    e.request = XaRequest{e.serial, entry, index, category};
    e.xa_state = XaState::Playing;
    e.xa_category = category;
    e.xa_index = index;
    e.fade_volume = volume * 128;
    e.elapsed = 0;
}

std::optional<std::uint32_t> note_volume(const Engine& e, std::uint8_t track, std::uint8_t note, std::uint8_t velocity) {
    const auto* s = song(e);
    if (!s || track >= kSeqTracks) return std::nullopt;
    const SeqTrack& t = e.tracks[track];
    std::uint64_t record = 0;
    if (t.flags & 4) {
        if (note >= s->drums.size()) return std::nullopt;
        record = s->drums[note].volume;
    } else {
        if (t.program >= s->instruments.size()) return std::nullopt;
        record = s->instruments[t.program].volume;
    }
    const std::uint64_t base = (std::uint64_t{t.volume} * e.music_volume * e.players[t.player].volume) >> 10;
    // Levels 255, 175 and 190 give a base of 8280; velocity 127 and a record volume of 128 then
    // give 4107.
    const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>((base * velocity * record) >> 15, 16383));
    return channel::stereo_word(v, t.pan);
}

std::optional<NoteParams> note_params(const Engine& e, std::uint8_t track, std::uint8_t note, std::uint8_t velocity) {
    const auto* s = song(e);
    if (!s || track >= kSeqTracks) return std::nullopt;
    const SeqTrack& t = e.tracks[track];
    bool found = false;
    NoteParams p;
    p.pitch = note_pitch(e, t, note, &found);
    // This also proves the drum or instrument index in range for the lookups below.
    if (!found) return std::nullopt;
    if (t.flags & 4) {
        p.slot = s->drums[note].sample_slot;
        p.envelope1 = kEnvelope1;
        p.envelope2 = kEnvelope2;
    } else {
        const auto& ins = s->instruments[t.program];
        p.slot = ins.sample_slot;
        p.envelope1 = ins.envelope1;
        p.envelope2 = ins.envelope2;
    }
    const auto volume = note_volume(e, track, note, velocity);
    if (!volume) return std::nullopt;
    p.volume = *volume;
    p.reverb = t.reverb != 0;
    return p;
}

// A volume ramp reaches sounding notes only through this recalculation, which uses the note and
// velocity each voice stored at its start.
void refresh_volumes(Engine& e) {
    for (const std::uint8_t v : e.playing) {
        if (e.voices[v].kind != VoiceKind::MusicNote) continue;
        e.regs[v].volume = note_volume(e, static_cast<std::uint8_t>(e.voices[v].handle), e.voices[v].note, (e.voices[v].param >> 8) & 0xFF).value_or(0);
        e.pending[v] |= kVolumeChanged;
    }
}

VoiceSet players_of(const Engine& e, std::uint16_t sequence) {
    VoiceSet out;
    for (std::uint8_t p = 0; p < 2; ++p) {
        if ((e.players[p].flags & 1) && e.players[p].sequence == sequence) out.push_back(p);
    }
    return out;
}

// Needs a player that is not active and returns false when both are busy, or when the song or
// sequence does not exist. Each sequence track claims an inactive sequencer track; once all 24 are
// active, the remaining ones are left out and the rest still play.
bool start_sequence(Engine& e, std::uint16_t sequence, std::int32_t tempo_offset) {
    const auto* s = song(e);
    if (!s || sequence >= s->sequences.size()) return false;
    std::uint8_t pi = 0;
    if (!(e.players[0].flags & 1)) pi = 0;
    else if (!(e.players[1].flags & 1)) pi = 1;
    else return false;
    const auto& seq = s->sequences[sequence];
    Player& p = e.players[pi];
    p.tracks.clear();
    for (const auto& st : seq.tracks) {
        std::size_t ti = 0;
        while (ti < kSeqTracks && (e.tracks[ti].flags & 1)) ++ti;
        if (ti == kSeqTracks) continue;
        SeqTrack& t = e.tracks[ti];
        t = SeqTrack{};
        t.player = pi;
        // `start` keeps the offset before the first wait, so a jump back reads that wait again.
        t.start = st.events;
        t.position = st.events;
        t.wait = read_wait(s->bytes, t.position);
        t.accumulator = 0;
        t.flags = static_cast<std::uint8_t>(1 | (st.drum ? 4 : 0));
        t.program = 0;
        t.reverb = 0;
        t.volume = t.volume_target = 255;
        t.ramp_step = 1;
        t.bend = t.pan = 128;
        p.tracks.push_back(static_cast<std::uint8_t>(ti));
    }
    p.tempo = tempo_with(seq.tempo, tempo_offset);
    p.ticks_per_beat = seq.ticks_per_beat;
    p.tempo_step = tempo_step(p.tempo, p.ticks_per_beat);
    p.accumulator = 0;
    p.sequence = sequence;
    // Also clears the paused and stop-after-ramp bits of the player's last sequence.
    p.flags = 1;
    p.volume = p.volume_target = start_volume(sequence);
    p.ramp_step = 1;
    return true;
}

// Made to be called on every update: the same sequence and tempo return at once, and a new tempo
// alone is set on the running players, so the music keeps its position. Another sequence stops the
// current one first, which frees its player and tracks.
void play_sequence(Engine& e, std::uint16_t sequence, std::int32_t tempo_offset) {
    if (e.sequence_playing && e.playing_sequence == sequence) {
        if (e.tempo_offset == tempo_offset) return;
        const auto* s = song(e);
        for (const std::uint8_t pi : players_of(e, sequence)) {
            Player& p = e.players[pi];
            if (s && sequence < s->sequences.size()) p.tempo = tempo_with(s->sequences[sequence].tempo, tempo_offset);
            p.tempo_step = tempo_step(p.tempo, p.ticks_per_beat);
        }
        e.tempo_offset = tempo_offset;
        return;
    }
    if (e.sequence_playing) stop_sequence(e, e.playing_sequence);
    start_sequence(e, sequence, tempo_offset);
    e.sequence_playing = true;
    e.playing_sequence = sequence;
    e.tempo_offset = tempo_offset;
}

// Frees the tracks' voices as well, because no later event would release the notes still held. The
// track list stays until start_sequence clears it.
void stop_player(Engine& e, std::uint8_t pi) {
    Player& p = e.players[pi];
    if (!(p.flags & 1)) return;
    for (const std::uint8_t ti : p.tracks) {
        for (const std::uint8_t v : channel::voices_of_track(e, ti)) channel::free_voice(e, v);
        e.tracks[ti].flags &= static_cast<std::uint8_t>(~1);
    }
    p.flags &= static_cast<std::uint8_t>(~1);
}

void stop_sequence(Engine& e, std::uint16_t sequence) {
    for (const std::uint8_t pi : players_of(e, sequence)) stop_player(e, pi);
}

// Sets only the target; sequencer_tick then moves 8 a tick, so 255 to 150 takes 14 ticks.
void ramp_volume(Engine& e, std::uint16_t sequence, std::uint8_t target) {
    for (const std::uint8_t pi : players_of(e, sequence)) {
        e.players[pi].volume_target = target;
        e.players[pi].ramp_step = 8;
    }
}

void sequencer_tick(Engine& e) {
    const auto* s = song(e);
    if (!s) return;
    const auto& bytes = s->bytes;
    bool changed = false;
    for (std::uint8_t pi = 0; pi < 2; ++pi) {
        Player& p = e.players[pi];
        if ((p.flags & 3) != 1) continue;
        // The step is 16.16 fixed point and the fraction carries over: a step of 0x18000 gives 1
        // sequence tick, then 2, then 1 again.
        const std::uint32_t sum = p.tempo_step + p.accumulator;
        p.accumulator = sum & 0xFFFF;
        const std::uint32_t ticks = sum >> 16;
        if (p.volume != p.volume_target) {
            ramp(p.volume, p.volume_target, p.ramp_step);
            changed = true;
            // The end of a fade-out. Clearing `sequence_playing` lets play_sequence start the same
            // sequence anew instead of taking it as still running.
            if (p.volume == p.volume_target && (p.flags & 4)) {
                stop_player(e, pi);
                e.sequence_playing = false;
                p.flags &= static_cast<std::uint8_t>(~4);
                continue;
            }
        }
        for (const std::uint8_t ti : p.tracks) {
            SeqTrack& t = e.tracks[ti];
            if (ramp(t.volume, t.volume_target, t.ramp_step)) changed = true;
            if (!(t.flags & 1)) continue;
            t.accumulator += ticks;
            // Packs are checked when they are read, so that no track of theirs comes near this
            // fence; a pack that was not still costs a tick at most kMaxEventsPerTick events of at
            // most 3 + kMaxWaitBytes bytes a track: 8 KiB, 192 KiB for all 24.
            std::uint32_t events = 0;
            // Runs all events that are due, several in one tick when their waits are 0. What is
            // left over counts toward the next wait: 5 accumulated against a wait of 3 leaves 2.
            while (t.accumulator >= t.wait && (t.flags & 1) && events < kMaxEventsPerTick) {
                ++events;
                t.accumulator -= t.wait;
                if (t.position >= bytes.size()) break;
                const std::uint8_t op = bytes[t.position];
                const std::uint8_t a1 = arg(bytes, std::uint64_t{t.position} + 1);
                const std::uint8_t a2 = arg(bytes, std::uint64_t{t.position} + 2);
                event(e, ti, op, a1, a2);
                if (!(t.flags & 1)) break;
                // An op above 10 parks the track: the position stays, so each later tick meets the
                // same byte once and stops there.
                if (op > 10) {
                    t.wait = 0;
                    break;
                }
                if (t.flags & 8) {
                    t.position = t.start;
                    t.flags &= static_cast<std::uint8_t>(~8);
                } else {
                    t.position += loader::howl::event_size(op);
                }
                t.wait = read_wait(bytes, t.position);
                if (t.wait == 0 && events >= kMaxEventsPerTick) break;
            }
        }
    }
    // Done once after both players, however many ramps moved.
    if (changed) refresh_volumes(e);
}

// Entry actions run only on a change of state. update also writes `director` directly where it has
// done the entry work itself.
void enter_state(Engine& e, std::uint8_t state) {
    if (e.director == state) return;
    e.director = state;
    auto stop_music = [&] {
        if (e.sequence_playing) stop_sequence(e, e.playing_sequence);
        e.sequence_playing = false;
        if (e.current_song) {
            // Stops both players whatever sequence they carry, not just those matching the playing
            // number.
            stop_player(e, 0);
            stop_player(e, 1);
        }
    };
    auto xa_entry = [&](std::size_t i) -> const loader::xa::Track* {
        const auto& list = e.xa_tracks[0];
        // An entry with no sectors counts as absent, and no announcement starts.
        return i < list.size() && list[i].sectors != 0 ? &list[i] : nullptr;
    };
    switch (state) {
        case 0:
            if (const auto* t = xa_entry(e.intro_rotation)) start_xa(e, 0, e.intro_rotation, *t, e.music_volume);
            // Moves on even when the entry is absent: 0, 1, 2, 3, then 0 again.
            e.intro_rotation = static_cast<std::uint16_t>((e.intro_rotation + 1) % 4);
            break;
        case 1: stop_music(); break;
        case 2:
        case 5:
            e.lines.wrong_way_run = 0;
            e.lines.wrong_way = 0;
            if (state == 5 && e.sequence_playing) ramp_volume(e, e.playing_sequence, start_volume(e.playing_sequence));
            e.lines.enabled = 1;
            break;
        case 3:
        case 6:
            e.lines.enabled = 0;
            e.lines.countdown = 0;
            e.lines.queue.clear();
            break;
        case 4:
            if (e.sequence_playing) ramp_volume(e, e.playing_sequence, (e.playing_sequence == 1 || e.playing_sequence == 2) ? 150 : 90);
            if (const auto* t = xa_entry(6)) start_xa(e, 0, 6, *t, e.music_volume);
            break;
        case 7: {
            const auto* s = song(e);
            if (e.sequence_playing && s && e.playing_sequence < s->sequences.size()) {
                // Flag 4 makes sequencer_tick stop the player when the ramp reaches 0; from 190 at
                // 8 a tick that takes 24 ticks.
                for (const std::uint8_t pi : players_of(e, e.playing_sequence)) {
                    e.players[pi].flags |= 4;
                    e.players[pi].volume_target = 0;
                    e.players[pi].ramp_step = 8;
                }
            }
            if (const auto* t = xa_entry(e.finish_entry)) start_xa(e, 0, e.finish_entry, *t, e.music_volume);
            break;
        }
        default: break;
    }
}

void update(Engine& e, const Progress& p) {
    VoiceLines& l = e.lines;
    // Counts how many updates in a row gave the same value; a change starts again at 1. This runs
    // even when the director has no state.
    if (p.wrong_way == l.wrong_way) ++l.wrong_way_run;
    else {
        l.wrong_way = p.wrong_way;
        l.wrong_way_run = 1;
    }
    const std::uint8_t state = e.director;
    if (state == kNoState) return;
    // Finishing overrides the states from 2 to 6. State 7 is left out so that the fade and
    // announcement start once, and `finish_entry` is set first because enter_state reads it.
    if (p.finished && state != 0 && state != 1 && state != 7) {
        e.finish_entry = p.leading ? 4 : 5;
        enter_state(e, 7);
        return;
    }
    const std::uint16_t seq = sequence_to_play(p);
    const std::uint32_t laps = p.lap_count;
    const std::uint32_t lap = p.lap_index;
    auto lines_off = [&](std::uint8_t next) {
        l.enabled = 0;
        l.countdown = 0;
        l.queue.clear();
        e.director = next;
    };
    switch (state) {
        case 0:
            // Also true at once when no intro could be started, so the director does not get stuck
            // here.
            if (!xa_active(e)) {
                if (e.sequence_playing) stop_sequence(e, e.playing_sequence);
                e.sequence_playing = false;
                if (e.current_song) {
                    stop_player(e, 0);
                    stop_player(e, 1);
                }
                e.director = 1;
            }
            break;
        case 1:
            if (p.started) {
                l.wrong_way_run = 0;
                l.enabled = 1;
                e.director = 2;
            }
            break;
        case 2:
            play_sequence(e, seq, 0);
            voiceline::update(e, p.voice_group);
            // With 3 laps this fires on lap index 1, near its end. The test for at least 3 laps
            // also keeps laps - 2 from wrapping; shorter races stay in state 2 until the finish.
            if (laps >= 3 && p.distance_to_finish <= 8999 && lap == laps - 2) lines_off(3);
            break;
        case 3:
            play_sequence(e, seq, 0);
            if (lap + 1 == laps) enter_state(e, 4);
            break;
        case 4: {
            std::int32_t offset = 0;
            // start_xa sets `elapsed` to 0, so the old tempo and dimmed volume last until the
            // count passes 225. The tempo then changes in place and the volume ramps back up while
            // the announcement may still play.
            if (e.elapsed > 225) {
                offset = kFinalLapTempo;
                if (e.sequence_playing) ramp_volume(e, e.playing_sequence, start_volume(e.playing_sequence));
            }
            play_sequence(e, seq, offset);
            if (!xa_active(e)) {
                l.wrong_way_run = 0;
                if (e.sequence_playing) ramp_volume(e, e.playing_sequence, start_volume(e.playing_sequence));
                l.enabled = 1;
                e.director = 5;
            }
            break;
        }
        case 5:
            play_sequence(e, seq, kFinalLapTempo);
            voiceline::update(e, p.voice_group);
            if (p.distance_to_finish <= 8999 && lap + 1 == laps) lines_off(6);
            break;
        case 7:
            // Music waits for the finish announcement. If the fade-out has ended by then, the
            // sequence starts from its beginning at the normal tempo.
            if (!xa_active(e)) play_sequence(e, seq, 0);
            break;
        default: break;
    }
}

}  // namespace howl::music
