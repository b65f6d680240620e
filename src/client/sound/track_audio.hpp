#pragma once
// The audio of the shown track: the game's own songs, samples and reverb for a game track, the
// soundtracks of a custom track, and the fixed key M that cycles them.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "client/common/toast.hpp"
#include "howl/engine.hpp"
#include "map/map.hpp"

namespace client::sound {

// Resource: which soundtrack of the current custom track plays. M is also the default music mute
// key: one press both cycles and flips the mute, as the keys are laid out.
struct Soundtracks {
    std::uint32_t index = 0;
};

// One frame. `changed`: the shown track was replaced since the last run; `pressed`: M was pressed
// this frame (and no key is being captured). `id` is the scene's track id, negative for a custom
// track, whose map `find_map` gives.
void apply_track_audio(Soundtracks& state, bool changed, bool pressed, std::int32_t id,
                       const std::function<std::shared_ptr<const map::Map>(map::TrackId)>& find_map,
                       const howl::SharedEngine& engine, std::vector<toast::Toast>& toasts);

// Soundtrack `k` of `audio` (none when it has no soundtrack) into the engine. The pack is parsed
// and the samples decoded before the engine lock is taken.
void install_custom_audio(const howl::SharedEngine& engine, const map::TrackAudio& audio, std::uint32_t k);

}  // namespace client::sound
