#pragma once
// How karts, weapons and mines meet the level's instances: the point-in-volume test of the hazard
// contacts, and the touch that breaks crates, takes fruit, bounces karts off turtles and opens
// the teeth.
#include <cstdint>
#include <vector>

#include "coll/records.hpp"
#include "instance/instances.hpp"
#include "instance/trigger.hpp"
#include "vehicle/physics.hpp"
#include "vehicle/tick.hpp"

namespace instance {

// Toucher models.
inline constexpr std::uint16_t MODEL_KART = 24;
inline constexpr std::uint16_t MODEL_FRUIT_ONLY = 63;  // takes fruit and nothing else

// Touch answers.
inline constexpr std::uint32_t TOUCH_NOTHING = 0;
inline constexpr std::uint32_t TOUCH_SOLID = 1;
inline constexpr std::uint32_t TOUCH_PASS = 2;  // the toucher passes through the instance

// The touch of `instance` by a toucher of `model` acting for `driver` (the kart itself, or the
// owner of a weapon): 0, 1 or 2; 1 for an instance no list holds.
std::uint32_t find_instance(LevelInstances& lists, std::uint64_t instance, vehicle::Driver& driver, std::uint16_t model);
// The same with the toucher's model taken from a collision search's query.
std::uint32_t find_instance_for_search(LevelInstances& lists, std::uint64_t instance, vehicle::Driver& driver,
                                       const coll::Input1& input);

// The touch the kart physics offers its instance hitbox hits.
vehicle::InstanceTouch kart_touch(LevelInstances& lists);

// What presentation reads of a moving instance.
inline constexpr std::uint8_t VIEW_SHOWN = 0;
inline constexpr std::uint8_t VIEW_HIDDEN = 1;
inline constexpr std::uint8_t VIEW_NONE = 2;
#define INSTANCE_VIEW_FIELDS(X)                                                                    \
    X(I32x3, pos) X(std::uint8_t, flag) X(std::int16_t, frame) X(math::Matrix, rot) X(std::uint8_t, status)
BRUMAK_RECORD(InstanceView, INSTANCE_VIEW_FIELDS)

// The view of element `index` of list `kind`; an index outside the list panics.
InstanceView read_instance(const LevelInstances& lists, Kind kind, std::size_t index);

// An element named by its list and its place there, with the level instance it stands for.
struct Tag {
    Kind kind = Kind::Armadillo;
    std::size_t index = 0;
    std::uint64_t instance = 0;
    bool operator==(const Tag&) const = default;
};
// The tags of list `kind` in list order: what presentation keys to find an instance's element.
std::vector<Tag> tag_list(const LevelInstances& lists, Kind kind);

}  // namespace instance
