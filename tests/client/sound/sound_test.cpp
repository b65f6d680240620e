#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <map>
#include <thread>

#include "client/data/maps.hpp"
#include "client/drive/drive.hpp"
#include "client/common/scene.hpp"
#include "client/data/config.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "client/sound/race_sounds.hpp"
#include "client/sound/sound.hpp"
#include "client/sound/track_audio.hpp"
#include "support/song_pack_builder.hpp"
#include "engine/engine.hpp"
#include "engine/input/keyboard.hpp"
#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/xa.hpp"
#include "support/bank_builder.hpp"
#include "support/support.hpp"
#include "support/xa_builder.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace {

using namespace client;
using engine::KeyCode;

// Captures the log lines of one scope.
struct LogCapture {
    std::ostringstream out;
    LogCapture() {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)},
                             [](std::string_view) { return spdlog::level::info; });
    }
    ~LogCapture() {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)},
                             [](std::string_view) { return spdlog::level::info; });
    }
};

std::vector<std::uint8_t> tone(bool loop, std::size_t blocks = 8) {
    return support::adpcm_encode(support::sine(28 * blocks, 56, 12000), loop);
}

// A bank with a looping tone on slot 0 (effects 0-99) and a short one on slot 1.
std::vector<std::uint8_t> bank_bytes() {
    support::BankBuilder b;
    b.samples = {tone(true), tone(false, 2)};
    for (int i = 0; i < 100; ++i) b.effects.push_back({0, 255, 4096, std::uint16_t(i == 5 ? 1 : 0), 300});
    for (int i = 0; i < 18; ++i) b.engine_sounds.push_back({200, 4096, 0});
    return b.build();
}

howl::Engine test_engine() {
    auto sounds = loader::howl::load_sounds(bank_bytes());
    EXPECT_TRUE(sounds) << sounds.error();
    return howl::Engine(sounds->effects, sounds->engine_sounds, sounds->songs, sounds->samples);
}

// 2,336-byte stereo sectors of a quiet pattern.
std::vector<std::uint8_t> xa_file(std::size_t sectors) {
    std::vector<std::uint8_t> out;
    for (std::size_t n = 0; n < sectors; ++n) {
        std::vector<std::uint8_t> s(howl::xa::kSectorBytes, 0);
        s[3] = s[7] = 0x01;
        for (std::size_t g = 0; g < 18; ++g)
            for (std::size_t i = 16; i < 128; ++i) s[8 + 128 * g + i] = static_cast<std::uint8_t>(i * 7 + n);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

TEST(SoundMute, KeysFlipEachFlagOnceWithItsToast) {
    struct Case {
        std::vector<KeyCode> pressed;
        std::uint8_t rebinding;
        sound::Mute before;
        sound::Mute after;
        std::vector<std::string> toasts;
    };
    config::Controls controls = config::default_controls();
    controls[config::Control::MuteMusic] = {KeyCode::KeyM, KeyCode::KeyJ};
    controls[config::Control::MuteSound] = {KeyCode::KeyK};
    const std::vector<Case> cases = {
        {{KeyCode::KeyM, KeyCode::KeyK}, 255, {false, false}, {true, true}, {"Music muted", "Sound muted"}},
        {{KeyCode::KeyM, KeyCode::KeyJ}, 255, {false, false}, {true, false}, {"Music muted"}},
        {{KeyCode::KeyJ}, 255, {true, true}, {false, true}, {"Music on"}},
        {{KeyCode::KeyK}, 255, {true, true}, {true, false}, {"Sound on"}},
        {{KeyCode::KeyK, KeyCode::KeyM}, 14, {false, false}, {false, false}, {}},
        {{KeyCode::KeyA}, 255, {false, false}, {false, false}, {}},
    };
    for (const Case& c : cases) {
        sound::Mute mute = c.before;
        std::vector<toast::Toast> toasts;
        auto pressed = [&](KeyCode k) { return std::find(c.pressed.begin(), c.pressed.end(), k) != c.pressed.end(); };
        sound::toggle_mute(mute, controls, pressed, c.rebinding, toasts);
        EXPECT_EQ(mute, c.after);
        ASSERT_EQ(toasts.size(), c.toasts.size());
        for (std::size_t i = 0; i < toasts.size(); ++i) {
            EXPECT_EQ(toasts[i].text, c.toasts[i]);
            EXPECT_EQ(toasts[i].duration_ms, 1500u);
            EXPECT_EQ(toasts[i].size, 28.0f);
        }
    }
    // no key bound: never toggles
    controls[config::Control::MuteSound].clear();
    sound::Mute mute;
    std::vector<toast::Toast> toasts;
    sound::toggle_mute(mute, controls, [](KeyCode) { return true; }, 255, toasts);
    EXPECT_FALSE(mute.sound);
}

TEST(SoundMute, VolumesFollowSettingsAndFlags) {
    struct Case {
        std::uint8_t fx, music, voice;
        sound::Mute mute;
        std::uint8_t want_fx, want_music, want_voice;  // what the settings' 0-100 become at 100 %
    };
    howl::Engine full;
    full.set_volumes(100, 100, 100);
    howl::Engine half;
    half.set_volumes(50, 50, 50);
    const std::vector<Case> cases = {
        {100, 100, 100, {false, false}, full.effects_volume, full.music_volume, full.voice_volume},
        {200, 200, 200, {false, false}, full.effects_volume, full.music_volume, full.voice_volume},
        {50, 50, 50, {true, false}, half.effects_volume, 0, half.voice_volume},
        {50, 50, 50, {false, true}, 0, 0, 0},
        {50, 50, 50, {true, true}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        config::Config cfg;
        cfg.volume_fx = c.fx;
        cfg.volume_music = c.music;
        cfg.volume_voice = c.voice;
        howl::Engine e;
        sound::apply_volumes(e, cfg, c.mute);
        EXPECT_EQ(e.effects_volume, c.want_fx);
        EXPECT_EQ(e.music_volume, c.want_music);
        EXPECT_EQ(e.voice_volume, c.want_voice);
    }
}

TEST(SoundSetUp, LoadsTheBankOrRunsSilent) {
    support::TempDir dir;
    const loader::prepared::DiscFiles files{dir.path(), std::nullopt};
    const auto hwl = loader::prepared::path(dir.path(), loader::prepared::PreparedFile::kart_hwl());
    const auto xnf = loader::prepared::path(dir.path(), loader::prepared::PreparedFile::eng_xnf());

    {  // a bank and an index
        support::write_file(hwl, bank_bytes());
        support::XnfBuilder x;
        x.categories[2] = {{1, 3, 200}, {0, 0, -1}};
        support::write_file(xnf, x.build());
        LogCapture log;
        auto s = sound::set_up(files);
        auto e = s.engine.lock();
        EXPECT_EQ(e->effects.size(), 100u);
        EXPECT_EQ(e->engine_sounds.size(), 18u);
        ASSERT_EQ(e->xa_tracks[2].size(), 2u);
        EXPECT_EQ(e->xa_tracks[2][1].sectors, 0u);
        EXPECT_EQ(log.out.str(), "");
        EXPECT_EQ(s.files.dir, dir.path());
    }
    {  // an index that does not parse costs only the XA lists, silently
        support::write_file(xnf, std::vector<std::uint8_t>{'X', 'I', 'N', 'F'});
        LogCapture log;
        auto s = sound::set_up(files);
        auto e = s.engine.lock();
        EXPECT_EQ(e->effects.size(), 100u);
        EXPECT_TRUE(e->xa_tracks[2].empty());
        EXPECT_EQ(log.out.str(), "");
    }
    struct Bad {
        std::vector<std::uint8_t> bytes;
        std::string warning;
    };
    auto v129 = bank_bytes();
    v129[4] = 129;
    const std::vector<Bad> bad = {
        {{}, "no sounds: failed to fill whole buffer"},
        {v129, "no sounds: not a KART.HWL of the retail game: magic [48, 4f, 57, 4c], version 0x81"},
    };
    for (const Bad& b : bad) {
        support::write_file(hwl, b.bytes);
        LogCapture log;
        auto s = sound::set_up(files);
        auto e = s.engine.lock();
        EXPECT_TRUE(e->effects.empty());
        EXPECT_TRUE(e->samples.empty());
        EXPECT_NE(log.out.str().find(b.warning + "\n"), std::string::npos) << log.out.str();
    }
    {  // no file and no image
        std::filesystem::remove(hwl);
        LogCapture log;
        auto s = sound::set_up(files);
        EXPECT_TRUE(s.engine.lock()->effects.empty());
        EXPECT_NE(log.out.str().find("no sounds: "), std::string::npos);
    }
}

// What the output pulls equals an offline render of the same engine, block edges anywhere.
TEST(SoundOutput, PullsTheEngineInBlocks) {
    howl::Engine a = test_engine();
    howl::channel::play(a, 0, 0, 0x8080FF00);
    howl::channel::play(a, 5, 0, 0x6080C000);
    howl::Engine b = a;
    sound::Output out{howl::SharedEngine(std::move(a))};
    std::vector<float> pulled(2 * 3000);
    out.fill(std::span(pulled).first(6));
    out.fill(std::span(pulled).subspan(6, 1000));
    for (std::size_t i = 1006; i < 1106; ++i) pulled[i] = out.next();
    out.fill(std::span(pulled).subspan(1106));
    std::vector<howl::Frame> want(3000);
    b.render(want);
    bool loud = false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            const float f = pulled[2 * i + ch] * 32768.0f;
            EXPECT_NEAR(f, want[i][ch], 0.01) << i;
            loud = loud || want[i][ch] != 0;
        }
    }
    EXPECT_TRUE(loud);
}

// A source that throws falls silent; the device never sees the exception.
TEST(SoundOutput, APanicUnderTheLockPoisonsItAndSilencesTheSource) {
    howl::SharedEngine shared(test_engine());
    struct Throwing final : engine::audio::Source {
        howl::SharedEngine engine;
        void fill(std::span<float>) override {
            auto e = engine.lock();
            util::panic("broken");
        }
    };
    engine::audio::Mix mix;
    auto src = std::make_shared<Throwing>();
    src->engine = shared;
    mix.play(src);
    mix.play(std::make_shared<sound::Output>(shared));
    std::vector<float> buf(256, 1.0f);
    EXPECT_NO_THROW(mix.fill(buf));
    EXPECT_EQ(mix.failed(), 2u);  // the second saw the poisoned lock
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float f) { return f == 0.0f; }));
    EXPECT_TRUE(shared.poisoned());
    EXPECT_THROW((void)shared.lock(), util::Panic);
}

// The disk driver writes what the device pulled: exactly the offline render. The device runs
// from the moment it opens and writes silence until the source joins the mix; on a busy machine
// that can be a few whole buffers, so the render is found after them.
TEST(SoundOutput, DiskDriverWritesTheOfflineRender) {
    support::TempDir dir;
    const auto file = dir / "out.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    howl::Engine a = test_engine();
    howl::channel::play(a, 0, 0, 0x8080FF00);
    howl::channel::start_engine_sound(a, 16);
    howl::channel::set_engine_sound(a, 16, 0x40A0C001);
    howl::Engine b = a;
    // The first frame that is not silent, in frames of interleaved float pairs.
    const auto first_sound = [](const std::vector<std::uint8_t>& bytes) {
        std::size_t i = 0;
        while (8 * i + 8 <= bytes.size() && std::all_of(bytes.begin() + 8 * i, bytes.begin() + 8 * i + 8, [](std::uint8_t c) { return c == 0; })) ++i;
        return i;
    };
    constexpr std::size_t kCompared = 4 * 4096;
    // The device writes on until it is closed, which under the sanitizers can be hundreds of
    // megabytes: only the start of the file, where the render begins, is read.
    constexpr std::size_t kRead = 8 * (kCompared + (std::size_t{1} << 20));
    {
        auto output = engine::audio::AudioOutput::open(engine::audio::Backend::Sdl);
        if (!output) GTEST_SKIP() << "no disk audio driver: " << output.error();
        ASSERT_TRUE(output->has_device());
        output->mix().play(std::make_shared<sound::Output>(howl::SharedEngine(std::move(a))));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!std::filesystem::exists(file) || std::filesystem::file_size(file) < 8 * kCompared) continue;
            const auto bytes = support::read_file(file, kRead);
            if (bytes.size() / 8 >= first_sound(bytes) + kCompared) break;
        }
        output->close();
    }
    unsetenv("SDL_AUDIODRIVER");
    const auto bytes = support::read_file(file, kRead);
    // The device may go on writing for a while as it closes: only what is compared is rendered.
    const std::size_t frames = std::min(bytes.size() / 8, first_sound(bytes) + kCompared);
    std::vector<howl::Frame> want(frames);
    b.render(want);
    // The silence before the render's own first sound is whole device buffers.
    const auto heard = std::find_if(want.begin(), want.end(), [](const howl::Frame& f) { return f != howl::Frame{0, 0}; });
    ASSERT_LT(heard - want.begin(), 1024);
    ASSERT_GE(first_sound(bytes), static_cast<std::size_t>(heard - want.begin()));
    const std::size_t skip = first_sound(bytes) - static_cast<std::size_t>(heard - want.begin());
    EXPECT_EQ(skip % engine::audio::kBufferFrames, 0u) << skip;
    ASSERT_GE(frames, skip + kCompared);
    for (std::size_t i = 0; i + skip < frames; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            float f;
            std::memcpy(&f, bytes.data() + 8 * (skip + i) + 4 * ch, 4);
            ASSERT_NEAR(f * 32768.0f, want[i][ch], 0.01) << i;
        }
    }
}

TEST(SoundXa, LoadersInstallOnlyTheNewestRequest) {
    support::TempDir dir;
    const loader::prepared::DiscFiles files{dir.path(), std::nullopt};
    namespace p = loader::prepared;
    std::filesystem::create_directories(dir / "xa/game");
    support::write_file(p::path(dir.path(), p::PreparedFile::xa(p::XaBank::Game, 1)), xa_file(2));
    support::write_file(p::path(dir.path(), p::PreparedFile::xa(p::XaBank::Game, 2)), xa_file(3));
    support::write_file(p::path(dir.path(), p::PreparedFile::xa(p::XaBank::Game, 3)), std::vector<std::uint8_t>(2335, 0));
    const sound::SoundEngine sound{howl::SharedEngine(test_engine()), files};
    sound::XaLoaders loaders;
    const loader::xa::Track entry{0, 0, 10};

    // requests in two successive frames: two threads, only the second installs
    howl::music::start_xa(*sound.engine.lock(), 2, 1, entry, 200);
    sound::stream_xa(sound, loaders);
    howl::music::start_xa(*sound.engine.lock(), 2, 2, entry, 200);
    sound::stream_xa(sound, loaders);
    loaders.join_all();
    {
        auto e = sound.engine.lock();
        ASSERT_TRUE(e->xa);
        EXPECT_EQ(e->xa->frames.size(), 3u * 2016);
        EXPECT_TRUE(e->xa_playing);
    }
    // two requests within one frame: only the second is taken
    howl::music::start_xa(*sound.engine.lock(), 2, 1, entry, 200);
    howl::music::start_xa(*sound.engine.lock(), 2, 2, entry, 200);
    sound::stream_xa(sound, loaders);
    EXPECT_EQ(loaders.running(), 1u);
    loaders.join_all();
    EXPECT_EQ(sound.engine.lock()->xa->frames.size(), 3u * 2016);

    // a stream cut by a restart while its thread reads is never installed
    howl::music::start_xa(*sound.engine.lock(), 2, 1, entry, 200);
    sound::stream_xa(sound, loaders);
    howl::channel::stop_all(*sound.engine.lock(), true, true);
    howl::music::start_xa(*sound.engine.lock(), 2, 9, entry, 200);  // and something newer asked
    loaders.join_all();
    EXPECT_FALSE(sound.engine.lock()->xa);

    // a file with no whole sector ends the stream without a word; a missing one with a warning
    for (std::uint16_t index : {3, 4}) {
        LogCapture log;
        howl::music::start_xa(*sound.engine.lock(), 2, index, loader::xa::Track{1, 3, 200}, 200);
        sound::stream_xa(sound, loaders);
        loaders.join_all();
        auto e = sound.engine.lock();
        EXPECT_FALSE(e->xa_playing);
        EXPECT_FALSE(e->xa);
        if (index == 3) EXPECT_EQ(log.out.str(), "");
        else EXPECT_NE(log.out.str().find("XA Track { channel: 1, file: 3, sectors: 200 }: "), std::string::npos) << log.out.str();
    }
}

TEST(SoundMenu, PauseResumeAndPreview) {
    howl::Engine e = test_engine();
    howl::channel::play(e, 3, 0, 0x8080FF00);
    howl::channel::play(e, 4, 0, 0x8080FF00);
    howl::channel::pause_all(e);
    howl::channel::pause_all(e);
    EXPECT_EQ(e.saved.size(), 2u);
    sound::play_menu_sound(e, 1);
    sound::resume_sounds(e);
    EXPECT_EQ(e.playing.size(), 2u);  // the menu sound went first
    EXPECT_TRUE(e.saved.empty());
    sound::resume_sounds(e);
    EXPECT_EQ(e.playing.size(), 0u);

    // the effects slider plays 72, leaving it releases it
    const MenuView fx{true, true, 0};
    sound::preview_volume(e, fx, true, std::nullopt, 1.0);
    ASSERT_EQ(e.playing.size(), 1u);
    EXPECT_EQ(e.voices[e.playing[0]].handle & 0xFFFF, 72u);
    sound::preview_volume(e, MenuView{true, true, 3}, true, std::nullopt, 1.1);
    EXPECT_EQ(e.preview.category, howl::kNone8);
    EXPECT_EQ(e.playing.size(), 0u);
    // the music slider online: nothing
    sound::preview_volume(e, MenuView{true, true, 1}, false, std::nullopt, 1.2);
    EXPECT_EQ(e.preview.category, howl::kNone8);
    // the voice slider for 2 s: the character's sample at clock multiples of 25, bases alternating
    std::vector<std::uint16_t> heard;
    for (int frame = 0; frame <= 60; ++frame) {
        const std::size_t before = e.handle_serial;
        sound::preview_volume(e, MenuView{true, true, 2}, true, std::uint8_t{3}, 10.0 + frame / 30.0);
        if (e.handle_serial != before) heard.push_back(e.voices[e.playing.back()].handle & 0xFFFF);
    }
    EXPECT_EQ(heard, (std::vector<std::uint16_t>{44 + 3, 28 + 3}));  // clocks 325 and 350
    // no engine: nothing at all
    sound::EngineMenuAudio none(std::nullopt);
    none.preview_volume(fx, true, std::nullopt, 1.0);
    none.pause_all();
}

TEST(SoundPlugin, MixerVolumesAndMuteInAHeadlessApp) {
    engine::App app;
    app.add_plugin(engine::audio::AudioPlugin(engine::audio::Backend::Null));
    app.insert_resource(engine::input::Keyboard{});
    config::Config cfg;
    cfg.volume_fx = 50;
    app.insert_resource(cfg);
    const sound::SoundEngine sound{howl::SharedEngine(test_engine()), {}};
    app.insert_resource(sound);
    app.add_plugin(sound::SoundPlugin{});
    app.update();
    EXPECT_EQ(app.world().resource<engine::audio::AudioOutput>().mix().playing(), 1u);
    howl::Engine half;
    half.set_volumes(50, 100, 100);
    EXPECT_EQ(sound.engine.lock()->effects_volume, half.effects_volume);
    EXPECT_EQ(sound.engine.lock()->music_volume, half.music_volume);

    app.world().resource<engine::input::Keyboard>().press(KeyCode::KeyM);
    app.update();
    EXPECT_TRUE(app.world().resource<sound::Mute>().music);
    EXPECT_EQ(sound.engine.lock()->music_volume, 0u);
    EXPECT_TRUE(app.world().contains_resource<sound::Kept>());
}

}  // namespace

namespace {

// A custom track over game track 3 with `n` soundtracks; soundtrack k has k + 1 sequences and
// replaces sample 1 with k + 1 blocks of silence.
map::TrackAudio custom_audio(std::size_t n) {
    map::TrackAudio audio;
    audio.over_track = 3;
    audio.reverb = 2;
    for (std::size_t k = 0; k < n; ++k) {
        support::SongPackSpec desc;
        desc.instruments.push_back({100, 4096, 1, 0x80FF, 0x1FC2});
        for (std::size_t s = 0; s <= k; ++s) desc.sequences.push_back({120, 96, {{0, {0x00, 0x03}}}});
        auto bytes = support::song_pack(desc);
        bytes.resize((bytes.size() + 2047) / 2048 * 2048);
        audio.soundtracks.push_back({static_cast<std::uint8_t>(k), bytes, {{1, std::vector<std::uint8_t>(16 * (k + 1), 0)}}});
    }
    return audio;
}

TEST(SoundTrackAudio, MCyclesSoundtracksAndGameTracksGetTheirOwnBack) {
    const howl::SharedEngine engine(test_engine());
    const auto original = *engine.lock()->samples[1];
    std::map<map::TrackId, std::shared_ptr<const map::Map>> maps;
    auto with_audio = [&](std::int32_t id, std::optional<map::TrackAudio> audio) {
        auto m = std::make_shared<map::Map>();
        m->audio = std::move(audio);
        maps[static_cast<map::TrackId>(id)] = m;
    };
    with_audio(-1, custom_audio(3));
    with_audio(-2, custom_audio(1));
    with_audio(-3, std::nullopt);
    auto find = [&](map::TrackId id) { return maps.count(id) ? maps[id] : nullptr; };
    sound::Soundtracks state;
    auto run = [&](bool changed, bool pressed, std::int32_t id) {
        std::vector<toast::Toast> toasts;
        sound::apply_track_audio(state, changed, pressed, id, find, engine, toasts);
        std::vector<std::string> texts;
        for (auto& t : toasts) texts.push_back(t.text);
        return texts;
    };
    auto installed = [&] {
        auto e = engine.lock();
        return std::pair{e->samples[1]->size() / 16, e->songs.empty() ? 0 : e->songs.back().sequences.size()};
    };

    // loading the track and pressing M in the same frame: the first soundtrack and one toast
    EXPECT_EQ(run(true, true, -1), (std::vector<std::string>{"This track has 3 soundtracks\nPress M to cycle"}));
    EXPECT_EQ(installed(), (std::pair<std::size_t, std::size_t>{1, 1}));
    EXPECT_EQ(engine.lock()->reverb_number, 2);
    // three presses: 2, 3 and 1 of 3, installed in that order
    const std::vector<std::size_t> order = {2, 3, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run(false, true, -1), (std::vector<std::string>{fmt::format("Soundtrack {} of 3", order[i])}));
        EXPECT_EQ(installed(), (std::pair<std::size_t, std::size_t>{order[i], order[i]}));
    }
    // one soundtrack: M does nothing
    EXPECT_TRUE(run(true, false, -2).empty());
    EXPECT_TRUE(run(false, true, -2).empty());
    // a game track puts every displaced sample back; so does a custom track without audio
    EXPECT_TRUE(run(true, false, 5).empty());
    EXPECT_EQ(*engine.lock()->samples[1], original);
    run(true, false, -1);
    EXPECT_TRUE(run(true, false, -3).empty());
    EXPECT_EQ(*engine.lock()->samples[1], original);
    // nothing changed, nothing pressed: nothing at all
    EXPECT_TRUE(run(false, false, -1).empty());
}

// With the default keys M is the music mute too: on a custom track with several soundtracks one
// press moves to the next soundtrack and flips the mute.
TEST(SoundTrackAudio, OneMPressCyclesAndMutesInTheRace) {
    const support::TempDir folder;
    auto m = std::make_shared<map::Map>();
    m->audio = custom_audio(3);
    constexpr map::TrackId id = 0x80000F00u;
    ASSERT_TRUE(maps::catalogue().append_received(m, 1, id, [&]() -> util::Result<std::filesystem::path> {
        return folder.path() / "three.map";
    }));
    engine::App app;
    app.add_plugin(engine::audio::AudioPlugin(engine::audio::Backend::Null));
    app.insert_resource(engine::input::Keyboard{});
    app.insert_resource(config::Config{});
    const sound::SoundEngine sound{howl::SharedEngine(test_engine()), {}};
    app.insert_resource(sound);
    app.insert_resource(drive::Drive{});
    app.insert_resource(scene::LoadedLevel{support::parse_lev(support::drivable_lev()), id});
    app.add_plugin(sound::SoundPlugin{});
    app.update();
    EXPECT_EQ(app.world().resource<sound::Soundtracks>().index, 0u);
    app.world().resource_mut<engine::input::Keyboard>().press(KeyCode::KeyM);
    app.update();
    EXPECT_EQ(app.world().resource<sound::Soundtracks>().index, 1u);
    EXPECT_TRUE(app.world().resource<sound::Mute>().music);
    EXPECT_EQ(sound.engine.lock()->music_volume, 0u);
    maps::catalogue().remove_inside(folder.path());
}

}  // namespace

#include "test_disc/test_disc.hpp"

namespace {

// Start-up on the synthetic disc: the bank and the XA index come out of the image, and a race's
// music and engines are heard.
TEST(SoundSetUp, SyntheticDiscHasSound) {
    support::TempDir dir;
    const loader::prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    LogCapture log;
    auto s = sound::set_up(files);
    EXPECT_EQ(log.out.str(), "");
    auto e = s.engine.lock();
    EXPECT_EQ(e->effects.size(), 110u);
    EXPECT_EQ(e->songs.size(), 18u);
    EXPECT_EQ(e->xa_tracks[0].size(), 7u);
    e->set_volumes(100, 100, 100);
    e->set_track(0, std::nullopt, std::nullopt, {});
    howl::music::play_sequence(*e, 0, 0);
    howl::channel::start_engine_sound(*e, 0);
    howl::channel::set_engine_sound(*e, 0, 0x8090C000);
    std::vector<howl::Frame> second(44100);
    e->render(second);
    EXPECT_TRUE(std::any_of(second.begin(), second.end(), [](const howl::Frame& f) { return f[0] != 0 && f[1] != 0; }));
}

}  // namespace

namespace {

// A one-kart race on the synthetic disc heard through the race sounds and the XA loaders: no
// stream before the final lap, the final lap's stream (music 6) when it begins, the music
// returning when that ends, and the finish stream for the leader (4) or for a kart behind (5).
TEST(SoundXa, FinalLapAndFinishStreamsPlayFromTheDisc) {
    support::TempDir dir;
    const loader::prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    auto sound = sound::set_up(files);
    sound.engine.lock()->set_volumes(100, 100, 100);
    sound::XaLoaders loaders;

    race::Race race;
    race.karts.resize(1);
    race.records = vehicle::LapRecords(1, 3);
    std::vector<race::KartFrame> frames(1);
    sound::Kept kept;
    std::uint32_t frame = 10;
    auto& me = race.karts[0].driver;
    me.distance_to_finish_curr = 20000;
    // One stepped frame: the stage, the streaming step, the loader's work, 1/30 s of sound.
    std::vector<howl::Frame> out(1470);
    bool heard = false;
    const auto step = [&] {
        sound::race_sounds(sound.engine, kept, {race, frames, frame++, 0, false, sound::Listener{}, {}, true});
        sound::stream_xa(sound, loaders);
        loaders.join_all();
        auto e = sound.engine.lock();
        const bool streaming = e->xa.has_value();
        e->render(out);
        if (streaming) heard = heard || std::any_of(out.begin(), out.end(), [](const howl::Frame& f) { return f[0] != 0 && f[1] != 0; });
    };
    // (director state, whether a stream plays, its music entry and decoded frames)
    const auto state = [&] {
        auto e = sound.engine.lock();
        return std::tuple{int{e->director}, e->xa_playing, e->xa ? int{e->xa_index} : -1, e->xa ? e->xa->frames.size() : 0};
    };

    for (me.lap_index = 0; me.lap_index < 2; ++me.lap_index) {
        for (int i = 0; i < 3; ++i) step();
        EXPECT_FALSE(std::get<1>(state())) << "lap " << int{me.lap_index};
    }
    me.lap_index = 1;
    me.distance_to_finish_curr = 5000;
    step();
    EXPECT_EQ(state(), std::make_tuple(3, false, -1, std::size_t{0}));
    me.lap_index = 2;
    step();
    EXPECT_EQ(state(), std::make_tuple(4, true, 6, std::size_t{5 * 2016}));
    EXPECT_TRUE(heard);
    // 5 sectors at 37,800 Hz last about 0.27 s: the music comes back once the stream has ended
    for (int i = 0; i < 30 && std::get<0>(state()) == 4; ++i) step();
    EXPECT_EQ(std::get<0>(state()), 5);
    EXPECT_FALSE(std::get<1>(state()));

    me.actions_flag_set |= vehicle::ACTION_FINISHED;
    me.driver_rank = 0;
    heard = false;
    step();
    EXPECT_EQ(state(), std::make_tuple(7, true, 4, std::size_t{3 * 2016}));
    EXPECT_TRUE(heard);

    // A new race, finished behind the leader.
    frame = 1;
    me.actions_flag_set &= ~vehicle::ACTION_FINISHED;
    for (int i = 0; i < 2; ++i) step();
    me.actions_flag_set |= vehicle::ACTION_FINISHED;
    me.driver_rank = 3;
    step();
    EXPECT_EQ(state(), std::make_tuple(7, true, 5, std::size_t{4 * 2016}));
}

}  // namespace
