#pragma once
// Taking a track picture: a producer renders a view of the track into an off-screen image and
// inserts `Capture`; `take_capture` waits a few frames, asks the engine for the image, and cleans
// up what the producer set up; `keep_capture` judges the image and keeps it (store.hpp). At most
// one capture runs at a time.
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "client/common/track_picture/store.hpp"
#include "engine/engine.hpp"
#include "engine/render/camera.hpp"
#include "engine/transform/transform.hpp"

namespace client::track_picture {

// A picture of the separate picture scene: asked for on its 8th frame, retried while it comes out
// nearly black, given up after five dark pictures or 600 frames.
inline constexpr std::uint32_t STAGED_REQUEST_FRAME = 8;
inline constexpr std::uint32_t STAGED_LAST_FRAME = 600;
inline constexpr std::uint32_t STAGED_ATTEMPTS = 5;
inline constexpr float MIN_LIT_FRACTION = 0.05f;
// A picture of the race scene: asked for on its 2nd frame, cleaned up on its 3rd.
inline constexpr std::uint32_t RACE_REQUEST_FRAME = 2;

struct Staged {
    engine::Entity root;  // parent of every mesh of the picture scene
};
struct RaceScene {
    std::vector<std::pair<engine::Entity, engine::Visibility>> hidden;  // karts and their former visibility
    std::vector<engine::Entity> shadows;                                // moved off the drawn layers
    map::TrackId track = 0;                                             // loaded when the capture began
};
using CaptureKind = std::variant<Staged, RaceScene>;

// Resource: the capture in progress.
struct Capture {
    std::vector<engine::Entity> cameras;
    CaptureKind kind;
    engine::Handle<engine::Image> target;
    map::MapHash map_hash = 0;
    std::uint32_t frames = 0;
    std::uint32_t attempts = 0;
    bool done = false;
};

// On a screenshot entity: whose picture the answer is.
struct KeepCapture {
    map::MapHash hash = 0;
    bool staged = false;
};

// The render target of every picture: 338 x 142, RGBA8 sRGB.
engine::Handle<engine::Image> picture_target(engine::Assets<engine::Image>& images);

// The share of pixels whose red, green and blue are not all zero (alpha ignored).
float lit_fraction(std::span<const std::uint8_t> pixels);

// Exclusive system, each frame while `Capture` exists.
void take_capture(engine::World& world);
// Runs when the engine answers a screenshot that carries `KeepCapture`; removes the screenshot entity.
void keep_capture(engine::World& world, engine::Entity screenshot);

// Registers the observer that hands each answered screenshot carrying `KeepCapture` to keep_capture.
void observe_screenshots(engine::World& world);

// The race-scene producer: a copy of the chase camera's view of a custom track without a final
// picture, once per load of the track. Exclusive system.
void capture_picture(engine::World& world, engine::Ctx& ctx);

// The render layer that no picture camera draws: kart shadows go there during a race capture.
inline constexpr unsigned HIDDEN_LAYER = 31;

class TrackPicturePlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::track_picture
