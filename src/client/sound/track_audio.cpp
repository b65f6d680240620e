/*
 * Keeps the sound engine's track data in step with the shown track. A track change resets the
 * soundtrack index and installs either the custom map's audio or the plain track id; a key press
 * without a change steps the index and reinstalls. Both custom paths go through one installer,
 * which gathers songs, samples and reverb first and hands them over in a single locked call.
 */
#include "client/sound/track_audio.hpp"

#include "loader/howl/song_pack.hpp"
#include "util/log.hpp"

namespace client::sound {
namespace {

toast::Toast white_toast(std::string text, std::uint32_t ms) { return toast::Toast{std::move(text), ms, toast::Rgb{}, 28.0f}; }

template <class T>
std::string optional_text(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : std::string("none");
}

}  // namespace

void install_custom_audio(const howl::SharedEngine& engine, const map::TrackAudio& audio, std::uint32_t k) {
    const map::Soundtrack* track = k < audio.soundtracks.size() ? &audio.soundtracks[k] : nullptr;
    std::optional<loader::howl::SongPack> pack;
    if (track) {
        // A pack that fails to parse leaves `pack` empty, yet the track's samples and the reverb
        // still go in.
        if (auto parsed = loader::howl::parse_song_pack(track->song_pack)) pack = std::move(*parsed);
    }
    util::log::get("client::sound")
        .debug("custom track audio: over track {}, soundtrack {} of {} (pack {}, {} songs), reverb {}", audio.over_track,
               k + 1, audio.soundtracks.size(), track ? optional_text(std::optional<unsigned>(track->pack)) : "none",
               pack ? pack->sequences.size() : 0, audio.reverb ? optional_text(std::optional<unsigned>(*audio.reverb)) : "none");
    std::vector<howl::TrackSample> samples;
    if (track)
        for (const map::Sample& s : track->samples) samples.emplace_back(s.number, s.data);
    engine.lock()->set_track(audio.over_track, std::move(pack), audio.reverb, std::move(samples));
}

void apply_track_audio(Soundtracks& state, bool changed, bool pressed, std::int32_t id,
                       const std::function<std::shared_ptr<const map::Map>(map::TrackId)>& find_map,
                       const howl::SharedEngine& engine, std::vector<toast::Toast>& toasts) {
    if (!changed && !pressed) return;
    // Declared out here because `audio` points into the map: this pointer keeps it alive until the
    // function returns.
    std::shared_ptr<const map::Map> map;
    const map::TrackAudio* audio = nullptr;
    if (id < 0) {
        // The catalogue's own lock is taken here, never inside the engine's.
        map = find_map(static_cast<map::TrackId>(id));
        if (map && map->audio) audio = &*map->audio;
    }
    const std::uint32_t n = audio ? static_cast<std::uint32_t>(audio->soundtracks.size()) : 0;
    // A change wins over a press in the same frame: the index ends at 0, not 1.
    if (changed) {
        state.index = 0;
        if (audio) {
            if (n > 1) toasts.push_back(white_toast(fmt::format("This track has {} soundtracks\nPress M to cycle", n), 4000));
            install_custom_audio(engine, *audio, 0);
        } else {
            engine.lock()->set_track(static_cast<std::uint32_t>(id), std::nullopt, std::nullopt, {});
        }
        return;
    }
    if (!audio || n < 2) return;
    // Wraps after the last one: with n = 3, index 2 becomes 0 and the toast reads "Soundtrack 1 of
    // 3".
    state.index = (state.index + 1) % n;
    toasts.push_back(white_toast(fmt::format("Soundtrack {} of {}", state.index + 1, n), 2000));
    install_custom_audio(engine, *audio, state.index);
}

}  // namespace client::sound
