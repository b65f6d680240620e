#pragma once
// The whole sound state of the running game: the bank's tables and samples, 24 voices with the
// processor's model of each, the music sequencer and director, the voice-line queue, the XA stream
// slot and the reverb unit. The game changes it through the channel, music and voiceline
// operations (which only write register records and pending-change bits); the mixer applies
// those at its 60 Hz engine tick and renders from it. Everything here is integer arithmetic.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "loader/howl/bank.hpp"
#include "loader/howl/song_pack.hpp"
#include "loader/xa.hpp"

namespace howl {

inline constexpr std::size_t kVoices = 24;
inline constexpr std::size_t kSeqTracks = 24;
inline constexpr std::uint32_t kFramesPerTick = 735;  // 44,100 Hz / 60
inline constexpr std::uint32_t kOutputRate = 44100;
inline constexpr std::uint16_t kEnvelope1 = 0x80FF;
inline constexpr std::uint16_t kEnvelope2 = 0x1FC2;
inline constexpr std::uint8_t kNone8 = 255;

// Pending-change bits of a voice.
enum Pending : std::uint32_t {
    kKeyOff = 1u << 0,
    kKeyOn = 1u << 1,
    kSlotChanged = 1u << 2,
    kEnvelopeChanged = 1u << 3,
    kPitchChanged = 1u << 4,
    kReverbChanged = 1u << 5,
    kVolumeChanged = 1u << 6,
    kStartAll = 0x7E,
};

enum class VoiceKind : std::uint8_t { EngineSound = 0, Effect = 1, MusicNote = 2 };

inline constexpr std::uint8_t kVoiceActive = 1u << 0;
inline constexpr std::uint8_t kVoiceHeld = 1u << 2;

struct Voice {
    std::uint32_t handle = 0;  // effect handle, engine-sound number or sequencer track
    std::uint32_t start_tick = 0;
    std::int16_t countdown = 0;
    std::uint8_t flags = 0;
    std::uint32_t param = 0;  // music notes: reverb, velocity, bend, pan
    std::uint8_t note = 0;    // music notes only
    VoiceKind kind = VoiceKind::EngineSound;
    bool operator==(const Voice&) const = default;
};

struct Registers {
    std::uint32_t volume = 0;  // left in the low half, right in the high half
    std::uint16_t slot = 0;
    std::uint16_t envelope1 = kEnvelope1;
    std::uint16_t envelope2 = kEnvelope2;
    std::uint16_t pitch = 0;
    std::uint16_t reverb = 0;
    bool operator==(const Registers&) const = default;
};

enum class Phase : std::uint8_t { Off = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

// One voice of the sound processor.
struct ProcVoice {
    std::uint64_t block_pos = 0;
    std::uint64_t loop_pos = 0;
    // The last three samples of the block before, then the 28 of this block: the interpolation
    // reads four neighbours without asking which block they come from.
    std::array<std::int16_t, 31> window{};
    std::int32_t s1 = 0;
    std::int32_t s2 = 0;
    std::uint16_t volume_left = 0;
    std::uint16_t volume_right = 0;
    std::uint32_t envelope = std::uint32_t{kEnvelope1} | (std::uint32_t{kEnvelope2} << 16);
    std::uint32_t counter = 0;  // pitch counter: sample index << 12 | phase << 4
    std::int32_t level = 0;
    std::uint32_t envelope_counter = 0;
    Phase phase = Phase::Off;
    std::uint16_t start_slot = 0;
    std::uint16_t pitch = 0;
    std::uint16_t playing_slot = 0;
    std::uint8_t block_flags = 0;
    std::uint8_t reverb = 0;
};

struct ReverbUnit {
    static constexpr std::size_t kWork = 49184;
    static constexpr std::size_t kRing = 39;
    std::vector<std::int16_t> work = std::vector<std::int16_t>(kWork, 0);
    std::uint32_t size = 0;  // S in samples; 0 = off
    std::uint32_t current = 0;
    // Each ring is kept twice over, so that the 39 values from any index on lie side by side.
    std::array<std::array<std::int16_t, 2 * kRing>, 2> in_ring{};
    std::uint32_t in_index = 0;
    std::array<std::array<std::int16_t, 2 * kRing>, 2> out_ring{};
    std::uint32_t out_index = 0;
    std::array<std::int16_t, 2> out_volume{};
    std::uint8_t row = kNone8;
    std::uint8_t write_enabled = 0;
    std::uint8_t half_phase = 0;
    std::array<std::int16_t, 2> main_volume{0x3FFF, 0x3FFF};
    // The row's address offsets reduced modulo `size` once, for the `size` and row they were made
    // for: a step then wraps with a compare instead of a division.
    std::array<std::uint32_t, 28> offsets{};
    std::uint8_t offsets_row = kNone8;
    std::uint32_t offsets_size = 0;
};

// A sample's blocks decoded once, in order from its start, each from the history the block before
// leaves: what a voice meets from its key-on on. A voice that comes to a block with another
// history (after a loop) decodes that block itself. 28 samples of 16 bits for every 16 bytes of
// ADPCM: 3.5 times the sample's size. `data` and `size` name the bytes it was made from.
using DecodedBlock = std::array<std::int16_t, 28>;
struct DecodedSample {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::vector<DecodedBlock> blocks;
};
DecodedSample decode_sample(const std::vector<std::uint8_t>& bytes);

// What the decoded blocks of the bank's samples may take together: slots past it (in slot order)
// are decoded as they play, which sounds the same and allocates nothing either. 32 MiB covers
// 9.1 MiB of ADPCM. A custom track's samples come on top: the map reader holds them to 512 KiB,
// so 1.75 MiB decoded.
inline constexpr std::size_t kDecodedBudget = std::size_t{32} << 20;

// A custom track's sample for set_track, decoded when it is made: make it before taking the
// engine lock, so that the audio thread never waits for the decoding.
struct TrackSample {
    TrackSample(std::uint16_t slot, std::vector<std::uint8_t> bytes);
    std::uint16_t slot = 0;
    std::vector<std::uint8_t> bytes;
    DecodedSample decoded;
};

// A few voice or player numbers, held without allocating: the tick and the sequencer walk such
// copies while they change the lists they were taken from.
struct VoiceSet {
    std::array<std::uint8_t, kVoices> items{};
    std::uint8_t count = 0;
    VoiceSet() = default;
    explicit VoiceSet(const std::vector<std::uint8_t>& list);
    void push_back(std::uint8_t v) { items[count++] = v; }
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    const std::uint8_t* begin() const { return items.data(); }
    const std::uint8_t* end() const { return items.data() + count; }
};

struct Player {
    std::vector<std::uint8_t> tracks;
    std::uint32_t tempo_step = 0;
    std::uint32_t accumulator = 0;
    std::uint16_t sequence = 0;
    std::uint16_t ticks_per_beat = 0;
    std::uint16_t tempo = 0;
    std::uint8_t flags = 0;  // bit 0 active, bit 1 paused, bit 2 stop when the ramp ends
    std::uint8_t volume = 0;
    std::uint8_t volume_target = 0;
    std::uint8_t ramp_step = 0;
};

struct SeqTrack {
    std::uint8_t player = 0;
    std::uint32_t start = 0;
    std::uint32_t position = 0;
    std::uint32_t wait = 0;
    std::uint32_t accumulator = 0;
    std::uint8_t flags = 0;  // bit 0 active, bit 2 drum track, bit 3 jump back to the start
    std::uint8_t program = 0;
    std::uint8_t reverb = 0;
    std::uint8_t volume = 0;
    std::uint8_t volume_target = 0;
    std::uint8_t ramp_step = 0;
    std::uint8_t bend = 128;
    std::uint8_t pan = 128;
};

// A caller-owned pair naming one looping effect.
struct HeldSlot {
    std::uint32_t playing = 0;
    std::uint32_t handle = 0;
    bool operator==(const HeldSlot&) const = default;
};

using Frame = std::array<std::int16_t, 2>;

struct XaStream {
    std::vector<Frame> frames;
    std::uint32_t rate = 37800;  // or 18,900
};

enum class XaState : std::uint8_t { Idle = 0, Playing = 1, FadingOut = 2 };

struct XaRequest {
    std::uint32_t serial = 0;
    loader::xa::Track entry;
    std::uint16_t index = 0;
    std::uint8_t category = kNone8;  // 255: nothing pending
};

struct VoiceLineRequest {
    std::uint8_t kind = 0;
    std::uint8_t character = 0;
    std::uint8_t extra = 0;
    std::uint8_t volume = 0;
    bool operator==(const VoiceLineRequest&) const = default;
};

struct VoiceLines {
    std::vector<VoiceLineRequest> queue;  // front first; at most 8
    std::array<std::uint32_t, 16> said{};
    std::array<std::uint32_t, 16> last_tick{};
    std::uint32_t wrong_way_run = 0;
    std::uint8_t wrong_way = 0;
    std::uint16_t countdown = 0;
    std::uint8_t enabled = 0;
    std::uint8_t armed = 0;
    std::uint8_t last_speaker = 0;
};

struct Preview {
    bool voice = false;
    std::uint32_t voice_handle = 0;
    bool song = false;
    std::uint16_t song_sequence = 0;
    std::uint32_t clock = 0;
    std::uint8_t category = kNone8;
};

// A queue of voice numbers with room for all of them.
struct FreeRing {
    std::array<std::uint8_t, kVoices> slots{};
    std::uint8_t head = 0;
    std::uint8_t count = 0;
    bool empty() const { return count == 0; }
    std::uint8_t pop();
    void push(std::uint8_t voice);
};

class Engine {
public:
    // The silent engine: no effects, engine sounds, songs or samples.
    Engine();
    Engine(std::vector<loader::howl::Effect> effects, std::vector<loader::howl::EngineSound> engine_sounds,
           std::vector<loader::howl::SongPack> songs, std::vector<std::optional<std::vector<std::uint8_t>>> samples);

    // Clamps each to 0..100 and applies the category volumes to every playing voice.
    void set_volumes(std::uint8_t effects, std::uint8_t music, std::uint8_t voice);
    // Chooses the song and reverb of a track and installs a custom track's samples and pack.
    // Decodes nothing: the samples come decoded.
    void set_track(std::uint32_t track, std::optional<loader::howl::SongPack> song, std::optional<std::uint8_t> reverb,
                   std::vector<TrackSample> samples);

    // Renders `out.size()` frames (the mixer's block).
    void render(std::span<Frame> out);
    // Up to kChunk frames within one engine tick.
    static constexpr std::size_t kChunk = 128;
    void render_chunk(std::span<Frame> out);
    // One frame; runs the engine tick first when one is due.
    Frame render_frame();

    std::uint32_t next_random();
    const std::vector<std::uint8_t>* sample(std::uint16_t slot) const {
        if (slot >= samples.size() || !samples[slot]) return nullptr;
        return &*samples[slot];
    }

    // 1. current song, 2. song list
    std::optional<std::uint16_t> current_song;
    std::vector<loader::howl::SongPack> songs;
    // 3. sequencer
    std::array<Player, 2> players;
    std::uint16_t stock_songs = 0;
    std::array<SeqTrack, kSeqTracks> tracks{};
    bool sequence_playing = false;
    std::uint16_t playing_sequence = 0;
    std::int32_t tempo_offset = 0;
    // 4. sample table
    std::vector<std::optional<std::vector<std::uint8_t>>> samples;
    // 5. XA stream slot
    std::optional<XaStream> xa;
    std::uint64_t xa_position = 0;
    std::array<std::int16_t, 2> xa_volume{};
    bool xa_playing = false;
    // 6. processor voices and reverb
    std::array<ProcVoice, kVoices> proc{};
    ReverbUnit reverb;
    // the mixer's decoded blocks, one entry per sample slot, changed together with `samples`: the
    // bank's within kDecodedBudget, the current custom track's on top
    std::vector<DecodedSample> decoded;
    // 7-12. voice allocation, records, pending changes, registers
    FreeRing free;
    std::vector<std::uint8_t> playing;
    std::array<Voice, kVoices> voices{};
    std::array<std::uint32_t, kVoices> pending{};
    std::array<Registers, kVoices> regs{};
    std::array<Registers, kVoices> applied{};
    // 13. bank tables
    std::vector<loader::howl::Effect> effects;
    std::vector<loader::howl::EngineSound> engine_sounds;
    // 14. saved voices (while paused)
    std::vector<Voice> saved;
    // 15. voice lines
    VoiceLines lines;
    // 16. XA categories
    std::array<std::vector<loader::xa::Track>, loader::xa::kCategories> xa_tracks;
    // 17. samples displaced by the current custom track, with their decoded blocks
    struct Replaced {
        std::uint16_t slot = 0;
        std::optional<std::vector<std::uint8_t>> bytes;
        DecodedSample decoded;
    };
    std::vector<Replaced> replaced;
    // 18. pause-menu preview
    Preview preview;
    // 19. XA request and playback
    std::uint8_t xa_category = kNone8;
    std::uint16_t xa_index = 0;
    XaRequest request;
    std::int32_t fade_volume = 0;
    std::int32_t fade_length = 0;
    std::int32_t elapsed = 0;
    std::uint32_t serial = 0;
    XaState xa_state = XaState::Idle;
    // 20. counters
    std::uint32_t handle_serial = 0;
    std::uint32_t tick = 0;
    std::uint32_t seed = 0x15A37E63;
    std::uint32_t frames_to_tick = 0;
    // 21-25.
    std::uint16_t reverb_number = 5;
    std::uint16_t finish_entry = 0;
    std::uint16_t intro_rotation = 0;
    bool stereo = true;
    std::uint8_t director = kNone8;
    std::uint8_t effects_volume = 215;
    std::uint8_t music_volume = 175;
    std::uint8_t voice_volume = 255;
};

// Shared ownership of the one engine behind the sound engine lock. A panic that unwinds through a
// held lock poisons it: every later lock panics too, so no thread goes on with half-changed state.
class SharedEngine {
public:
    SharedEngine();
    explicit SharedEngine(Engine engine);

    class Guard {
    public:
        Guard(Guard&&) = delete;
        ~Guard();
        Engine& operator*() const { return *engine_; }
        Engine* operator->() const { return engine_; }

    private:
        friend class SharedEngine;
        struct State;
        Guard(State& state);
        State& state_;
        Engine* engine_;
        int exceptions_;
    };

    Guard lock() const;
    // True once a panic unwound through the lock.
    bool poisoned() const;

private:
    std::shared_ptr<Guard::State> state_;
};

}  // namespace howl
