/*
 * Puts one locked sound engine to work in the application. `set_up` builds the engine from the
 * prepared files, and `SoundPlugin::build` expects it in the world before it adds the resources
 * and systems here. From then on the mix pulls samples through `Output`, while menu calls, frame
 * systems, the race stage and loader threads change the same engine, each under its lock. A
 * streaming request goes from `stream_xa` through `XaLoaders::start` to `load_xa`, which works
 * without the lock and takes it again only to install the result. Mute flags and settings stay
 * outside the engine and reach it together in `apply_volumes`.
 */
#include "client/sound/sound.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "client/drive/drive.hpp"
#include "client/drive/systems.hpp"
#include "client/common/pause.hpp"
#include "client/data/maps.hpp"
#include "client/common/scene.hpp"
#include "client/sound/race_sounds.hpp"
#include "client/sound/track_audio.hpp"
#include "engine/ecs/system.hpp"
#include "engine/input/keyboard.hpp"
#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/xa.hpp"
#include "loader/howl/bank.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace client::sound {
namespace {

spdlog::logger& log() { return util::log::get("client::sound"); }

constexpr std::uint32_t kFull = 0x8080FF00;

toast::Toast white_toast(std::string text, std::uint32_t ms) { return toast::Toast{std::move(text), ms, toast::Rgb{}, 28.0f}; }

}  // namespace

// ---- Output ----

void Output::render_block() {
    {
        // The inner scope gives the lock back as soon as the block is rendered, so other users of
        // the engine can get in between two blocks.
        auto engine = engine_.lock();
        engine->render(block_);
    }
    position_ = 0;
}

// `position_` counts single samples, not frames: 5 means frame 2, second channel. It starts at
// 256, one past the block, so the first call renders before it reads.
float Output::next() {
    if (position_ == 2 * kBlock) render_block();
    const std::int16_t v = block_[position_ / 2][position_ % 2];
    ++position_;
    // Dividing by 32768 maps −32768 to exactly −1.0 and keeps 32767 just below 1.0.
    return static_cast<float>(v) * (1.0f / 32768.0f);
}

// Copies in runs up to the end of the current block. From a used-up block, 600 samples are served
// as 256, 256 and 88; `position_` then stays at 88 and the next call goes on from there. An empty
// span renders nothing.
void Output::fill(std::span<float> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        if (position_ == 2 * kBlock) render_block();
        const std::size_t n = std::min<std::size_t>(out.size() - i, 2 * kBlock - position_);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = position_ + k;
            out[i + k] = static_cast<float>(block_[at / 2][at % 2]) * (1.0f / 32768.0f);
        }
        i += n;
        position_ += static_cast<std::uint32_t>(n);
    }
}

// ---- Start-up ----

util::Result<howl::Engine> load_engine(const loader::prepared::DiscFiles& files) {
    using loader::prepared::PreparedFile;
    const auto bytes = loader::prepared::read(files, PreparedFile::kart_hwl());
    if (!bytes) return util::fail_text(bytes.error());
    auto sounds = loader::howl::load_sounds(*bytes);
    if (!sounds) return util::fail_text(sounds.error());
    // A song that cannot be used costs only a warning; the load goes on with the rest.
    for (const std::string& why : sounds->left_out) log().warn("{}: that music is left out", why);
    howl::Engine engine(std::move(sounds->effects), std::move(sounds->engine_sounds), std::move(sounds->songs),
                        std::move(sounds->samples));
    // Without the index only the XA streams are lost, and nobody is told.
    if (auto xnf = loader::prepared::read_xnf(files)) engine.xa_tracks = std::move(xnf->tracks);
    return engine;
}

SoundEngine set_up(const loader::prepared::DiscFiles& files) {
    auto engine = load_engine(files);
    if (!engine) {
        log().warn("no sounds: {}", engine.error());
        // A default engine stands in, so the `SoundEngine` resource exists either way and the
        // systems need no case for a failed load.
        return SoundEngine{howl::SharedEngine(howl::Engine{}), files};
    }
    return SoundEngine{howl::SharedEngine(std::move(*engine)), files};
}

// ---- Mute keys and volumes ----

void toggle_mute(Mute& mute, const config::Controls& controls, const std::function<bool(engine::KeyCode)>& just_pressed,
                 std::uint8_t rebinding, std::vector<toast::Toast>& toasts) {
    if (rebinding != 255) return;
    // The return after the first pressed key makes two keys bound to one control, pressed in the
    // same frame, count as one flip; otherwise they would cancel out.
    const auto flip = [&](config::Control control, bool& flag, const char* on, const char* muted) {
        for (const engine::KeyCode key : controls[control]) {
            if (!just_pressed(key)) continue;
            // The text is chosen before the flag turns: a flag still set here means that this
            // press brings the sound back.
            toasts.push_back(white_toast(flag ? on : muted, 1500));
            flag = !flag;
            return;
        }
    };
    flip(config::Control::MuteMusic, mute.music, "Music on", "Music muted");
    flip(config::Control::MuteSound, mute.sound, "Sound on", "Sound muted");
}

// The sound flag silences all three categories, the music flag only the music. The config itself
// is left as it is, so unmuting brings back the user's own volumes.
void apply_volumes(howl::Engine& engine, const config::Config& config, const Mute& mute) {
    engine.set_volumes(mute.sound ? 0 : config.volume_fx, mute.sound || mute.music ? 0 : config.volume_music,
                       mute.sound ? 0 : config.volume_voice);
}

// ---- XA streaming ----

void load_xa(const XaJob& job) {
    const auto& r = job.request;
    const auto file = loader::prepared::PreparedFile::xa(static_cast<loader::prepared::XaBank>(r.category), r.index);
    auto bytes = loader::prepared::read(job.files, file);
    util::Result<howl::XaStream> loaded = util::fail_text("");
    if (!bytes) {
        log().warn("XA {}: {}", r.entry.debug_text(), bytes.error());
        loaded = util::fail_text(bytes.error());
    } else {
        loaded = howl::xa::decode(*bytes);
    }
    // The lock is taken only now, after the slow read and decode, so rendering is not held up by
    // them. A failed result is handed over as well, with the serial that ties it to its request.
    auto engine = job.engine.lock();
    howl::xa::install(*engine, r.serial, std::move(loaded));
}

XaLoaders::~XaLoaders() {
    // The threads end on their own (a read and a decode); a panic of theirs has nowhere to go now.
    for (auto& l : threads_) {
        // The try sits inside the loop so that a panic from one thread neither leaves the
        // destructor nor keeps the remaining threads from being joined.
        try {
            l.thread.join();
        } catch (...) {
        }
    }
}

void XaLoaders::start(XaJob job) {
    // The flag is shared by the thread and its `Loader` entry, so it stays valid while entries
    // move about in the vector, whichever side lets go first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        util::Thread thread("xa loader", [job = std::move(job), done] {
            // Setting the flag in a destructor marks the thread as done even when `load_xa`
            // throws; without that, `reap` would pass over it for good. The release store pairs
            // with the acquire load in `reap`.
            struct Mark {
                std::atomic<bool>& done;
                ~Mark() { done.store(true, std::memory_order_release); }
            } mark{*done};
            load_xa(job);
        });
        threads_.push_back(Loader{std::move(thread), std::move(done)});
    } catch (const std::system_error& e) {
        util::panic(fmt::format("an XA loader thread could not start: {}", e.what()));
    }
}

void XaLoaders::reap() {
    for (std::size_t i = 0; i < threads_.size();) {
        if (!threads_[i].done->load(std::memory_order_acquire)) {
            ++i;
            continue;
        }
        // Taken out of the list before the join, so that a panic rethrown by the join leaves no
        // joined thread behind in `threads_`. The index stays put, because erasing moves the next
        // entry into this place.
        Loader l = std::move(threads_[i]);
        threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
        l.thread.join();
    }
}

// Unlike `reap`, this waits for loaders that are still reading or decoding.
void XaLoaders::join_all() {
    std::vector<Loader> all = std::move(threads_);
    threads_.clear();
    for (auto& l : all) l.thread.join();
}

void stream_xa(const SoundEngine& sound, XaLoaders& loaders) {
    loaders.reap();
    std::optional<howl::XaRequest> request;
    {
        // The lock is held for the step alone and is released before a thread is started.
        auto engine = sound.engine.lock();
        request = howl::xa::step(*engine);
    }
    if (request) loaders.start(XaJob{sound.files, sound.engine, *request});
}

// ---- Menu sounds ----

void play_menu_sound(howl::Engine& e, std::uint16_t sound) { howl::channel::play(e, sound, 1, kFull); }

void resume_sounds(howl::Engine& e) { howl::channel::resume_sounds(e); }

void preview_volume(howl::Engine& e, const MenuView& menu, bool offline, std::optional<std::uint8_t> character,
                    double elapsed_secs) {
    // The preview clock runs at 30 ticks a second. It is clamped below because converting a double
    // outside the target's range is undefined.
    const double scaled = elapsed_secs * 30.0;
    std::uint32_t clock = 0;
    if (scaled >= 4294967295.0) clock = std::numeric_limits<std::uint32_t>::max();
    else if (scaled > 0.0) clock = static_cast<std::uint32_t>(scaled);  // NaN compares false: 0

    std::uint8_t category = howl::kNone8;
    // The first three rows are the previewed categories 0 to 2, and row 1, the music, is previewed
    // only offline. Otherwise the category becomes `kNone8`, which stops a running preview through
    // the switch below.
    if (menu.open && menu.options_page && menu.row < 3 && (menu.row != 1 || offline))
        category = static_cast<std::uint8_t>(menu.row);

    auto& p = e.preview;
    if (category != p.category) {
        // What the previous category started is stopped first. The song and voice flags guard
        // against stopping something that never began.
        switch (p.category) {
            case 0: howl::channel::stop_sound(e, 72); break;
            case 1:
                if (p.song) howl::music::stop_sequence(e, p.song_sequence);
                break;
            case 2:
                if (p.voice) howl::channel::stop(e, p.voice_handle);
                break;
            default: break;
        }
        p.song = false;
        p.voice = false;
        p.category = category;
        p.clock = clock;
        if (category == 0) {
            howl::channel::play(e, 72, 0, kFull);
        } else if (category == 1) {
            // Sequence 1 is used unless it already has players, in which case 2 is taken. The
            // choice is remembered so that leaving the row stops that same sequence.
            const std::uint16_t sequence = howl::music::players_of(e, 1).empty() ? 1 : 2;
            if (howl::music::start_sequence(e, sequence, 0)) {
                p.song = true;
                p.song_sequence = sequence;
            }
        }
    } else if (category == 2 && clock / 25 != p.clock / 25) {
        // A voice starts whenever the clock enters a new span of 25 ticks, about 0.83 seconds,
        // with the two bases alternating. Going from tick 74 to 75 enters span 3, which is odd, so
        // character 3 gives 44 + 3 = 47; span 4 gives 31. Entering the row plays nothing until the
        // next span begins.
        const std::uint16_t base = (clock / 25) % 2 == 0 ? 28 : 44;
        if (auto handle = howl::channel::play(e, static_cast<std::uint16_t>(base + character.value_or(0)), 0, kFull)) {
            p.voice = true;
            p.voice_handle = *handle;
        }
    }
    // Stored on each call, so the span comparison is between neighbouring calls; a long gap over
    // several spans gives one voice, not several.
    p.clock = clock;
}

void EngineMenuAudio::play_menu_sound(std::uint16_t sound) {
    // The qualified name reaches the free function, which the member of the same name would hide.
    // The temporary from `lock()` lives to the end of the statement, so the lock covers the whole
    // call.
    if (engine_) sound::play_menu_sound(*engine_->lock(), sound);
}
void EngineMenuAudio::stop_sound(std::uint16_t sound) {
    if (engine_) howl::channel::stop_sound(*engine_->lock(), sound);
}
void EngineMenuAudio::pause_all() {
    if (engine_) howl::channel::pause_all(*engine_->lock());
}
void EngineMenuAudio::resume_sounds() {
    if (engine_) sound::resume_sounds(*engine_->lock());
}
void EngineMenuAudio::preview_volume(const MenuView& menu, bool offline, std::optional<std::uint8_t> character,
                                     double elapsed_secs) {
    if (engine_) sound::preview_volume(*engine_->lock(), menu, offline, character, elapsed_secs);
}

// ---- The plugin ----

void spawn_mixer(engine::Ctx& ctx) {
    const auto& sound = ctx.res<SoundEngine>();
    ctx.res_mut<engine::audio::AudioOutput>().mix().play(std::make_shared<Output>(sound.engine), 1.0f);
}

void toggle_mute_system(engine::Ctx& ctx) {
    const auto* keyboard = ctx.try_res<engine::input::Keyboard>();
    const auto* config = ctx.try_res<config::Config>();
    if (keyboard == nullptr || config == nullptr) return;
    const auto* menu = ctx.try_res<pause::PauseMenu>();
    std::vector<toast::Toast> toasts;
    // Works on a copy and writes back only a real difference, so that `apply_volumes_system`,
    // which asks whether `Mute` changed, is not set off every frame.
    Mute mute = ctx.res<Mute>();
    toggle_mute(
        mute, config->controls,
        [&](engine::KeyCode k) { return keyboard->just_pressed(k); },
        menu ? menu->rebinding : std::uint8_t{255}, toasts);
    if (mute != ctx.res<Mute>()) ctx.res_mut<Mute>() = mute;
    for (auto& t : toasts) ctx.write(std::move(t));
}

void apply_volumes_system(engine::Ctx& ctx) {
    const auto* config = ctx.try_res<config::Config>();
    if (config == nullptr) return;
    // `SoundEngine` is among the conditions because a newly inserted engine has not been given the
    // volumes yet.
    if (!ctx.changed<config::Config>() && !ctx.changed<Mute>() && !ctx.changed<SoundEngine>()) return;
    apply_volumes(*ctx.res<SoundEngine>().engine.lock(), *config, ctx.res<Mute>());
}

void stream_xa_system(engine::Ctx& ctx) {
    const auto& sound = ctx.res<SoundEngine>();
    stream_xa(sound, ctx.res_mut<XaLoaders>());
}

void apply_track_audio_system(engine::Ctx& ctx) {
    const auto* level = ctx.try_res<scene::LoadedLevel>();
    if (level == nullptr) return;
    const auto* keyboard = ctx.try_res<engine::input::Keyboard>();
    const auto* menu = ctx.try_res<pause::PauseMenu>();
    // While the pause menu waits for a key to bind, M belongs to that binding and must not act on
    // the music as well.
    const bool capturing = menu != nullptr && menu->rebinding != 255;
    const bool pressed = keyboard != nullptr && keyboard->just_pressed(engine::KeyCode::KeyM) && !capturing;
    const bool changed = ctx.changed<scene::LoadedLevel>();
    if (!changed && !pressed) return;
    std::vector<toast::Toast> toasts;
    apply_track_audio(ctx.res_mut<Soundtracks>(), changed, pressed, level->id,
                      [](map::TrackId id) { return maps::find_map(id); }, ctx.res<SoundEngine>().engine, toasts);
    for (auto& t : toasts) ctx.write(std::move(t));
}

void race_sound_stage(engine::Ctx& ctx, const drive::SteppedFrame& f) {
    const auto* drive = ctx.try_res<drive::Drive>();
    const auto* session = ctx.try_res<drive::RaceSession>();
    if (drive == nullptr || session == nullptr || !session->rollback || f.karts == nullptr) return;
    const drive::RaceRollback& rb = *session->rollback;
    const race::Race& race = rb.race();
    // The followed slot indexes the karts further on, so a slot beyond the list ends the stage
    // here.
    if (f.followed_slot >= race.karts.size()) return;
    const auto* config = ctx.try_res<config::Config>();
    // The listener is the camera the presentation stage has just placed.
    const drive::CameraPose& view = drive->camera_current;
    // `race_sounds` takes the engine lock itself, so it must not be held here. The empty braces
    // leave the karts where the race has them, and a missing config leaves the global voices on.
    const RaceSoundInput in{race,
                            *f.karts,
                            static_cast<std::uint32_t>(rb.frame()),
                            f.followed_slot,
                            race.countdown_start != 0,
                            listener_from(glm::vec3(view.eye[0], view.eye[1], view.eye[2]),
                                          glm::vec3(view.look[0], view.look[1], view.look[2]), view.roll),
                            {},
                            config == nullptr || config->global_voices};
    race_sounds(ctx.res<SoundEngine>().engine, ctx.res_mut<Kept>(), in);
}

void SoundPlugin::build(engine::App& app) {
    // Stops at once with a clear message, since the systems added below fetch this resource
    // without checking for it.
    if (!app.world().contains_resource<SoundEngine>()) util::panic("the sound plugin needs the sound engine first");
    if (!app.world().contains_resource<engine::audio::AudioOutput>()) app.add_plugin(engine::audio::AudioPlugin{});
    app.add_message<toast::Toast>();
    app.insert_resource(Kept{});
    app.insert_resource(Mute{});
    app.insert_resource(XaLoaders{});
    app.insert_resource(Soundtracks{});
    // The menus speak through the sound engine (without this plugin they are silent).
    if (!app.world().contains_resource<MenuSounds>())
        app.insert_resource(MenuSounds{std::make_shared<EngineMenuAudio>(app.world().resource<SoundEngine>().engine)});
    app.add_systems(engine::Schedule::Startup, &spawn_mixer);
    // The last stage of the drive tick: it runs after the presentation stages, which the drive
    // plugin put in first.
    if (auto* stages = app.world().try_resource<drive::DriveStages>()) stages->present.emplace_back(&race_sound_stage);
    const engine::Condition racing = [](engine::World& w) { return drive::drive_exists(w); };
    app.add_systems(engine::Schedule::Update, engine::SystemConfigs(&stream_xa_system).run_if(racing));
    app.add_systems(engine::Schedule::Update,
                    engine::SystemConfigs(&apply_track_audio_system).run_if(racing).before(&toggle_mute_system));
    // Chained so that a flag flipped by a key reaches the engine's volumes in the same frame.
    // These two also run outside a race.
    app.add_systems(engine::Schedule::Update, engine::systems(&toggle_mute_system, &apply_volumes_system).chain());
}

}  // namespace client::sound
