/*
 * Decides what a kart or weapon meets when it hits a level instance. find_instance() looks the
 * instance id up in one list after another; it either answers at once or hands the element to a
 * touch helper, which may change both the element and the driver. The collision search and the
 * kart physics reach that same function, one with the model id of its query, the other through a
 * plain function pointer and a context pointer. read_instance() and tag_list() leave the lists
 * unchanged, and a tag's kind and index are the arguments read_instance() takes.
 */
#include "instance/touch.hpp"

#include <algorithm>
#include <cstdlib>

#include "util/int.hpp"
#include "util/panic.hpp"
#include "vehicle/cloud.hpp"

namespace instance {

namespace {

using util::wadd;
using util::wmul;
using util::wsub;
using vehicle::ContactShape;
using vehicle::Driver;

constexpr std::int32_t TURTLE_BOUNCE_SPEED = 5120;
constexpr std::uint32_t ACTION_OPENS_TEETH = 1u << 23;
constexpr std::uint32_t ACTION_BOT = 1u << 20;
constexpr std::uint32_t ACTION_USED_ITEM = 1u << 15;
constexpr std::uint8_t NO_ITEM = 15;
constexpr std::uint8_t ROULETTE = 16;
constexpr std::uint32_t CRATE_AWAY_FRAMES = 30;

bool weapon_model(std::uint16_t model) { return model == 41 || model == 59 || model == 86 || model == 94; }

// A linear scan in which the first match wins. The pointer goes into the vector itself, so it must
// not be kept across anything that grows or reorders the list.
template <class T>
T* find(std::vector<T>& list, std::uint64_t instance) {
    for (T& e : list) {
        if (e.instance == instance) return &e;
    }
    return nullptr;
}

// A nonzero no_item_timer counts as a free slot even while held_item_id still names an item;
// touch_crate() clears that timer when it starts the roulette.
bool may_receive_item(const Driver& d) {
    return (d.no_item_timer != 0 || d.held_item_id == NO_ITEM) && d.num_held_items == 0 && d.clock_receive == 0 &&
           (d.actions_flag_set & ACTION_USED_ITEM) == 0 && d.rain_cloud_effect != 1;
}

std::uint32_t touch_crate(LevelInstances& lists, Crate& c, Driver& d, std::uint16_t model) {
    // The first touch of an idle crate starts its cycle with the timer at 0, so the same call goes
    // on to break it. Later touches are ignored until the timer is back at 0.
    if (!c.respawning) {
        c.respawning = true;
        c.paused = false;
        c.respawn_timer = 0;
    } else if (c.respawn_timer != 0) {
        return TOUCH_NOTHING;
    }
    // A crate at a scale between 0 and CRATE_WHOLE cannot be broken.
    if (c.scale != 0 && c.scale != CRATE_WHOLE) return TOUCH_NOTHING;
    // Set before the test for scale 0, so touching a crate that is still away, with its timer run
    // out, starts another 30 frames.
    c.respawn_timer = CRATE_AWAY_FRAMES;
    if (c.scale == 0) return TOUCH_NOTHING;
    c.scale = 0;
    c.times_broken = wadd(c.times_broken, 1);
    if (c.kind == CRATE_PLAIN) c.paused = true;
    if (c.kind == CRATE_FRUIT) {
        // Drawn before the model is looked at: the shared random sequence advances for a fruit
        // crate whatever broke it, and moving the draw inside the test would shift later draws.
        const std::uint32_t r = vehicle::race_rng_step(lists.rng);
        if (model == MODEL_KART || weapon_model(model)) {
            d.pickup_pomru_cooldown = 5;
            // Gives 5 to 8 fruit; r = 6 leaves 2 after the mask, so 7. The count is overwritten
            // here, while touch_fruit() adds to it.
            d.pickup_pomru_collected = static_cast<std::int32_t>((r & 3) + 5);
        }
    } else if (c.kind == CRATE_WEAPON) {
        // A weapon counts only if its owner lacks the ACTION_BOT flag; a kart's own touch counts
        // with or without it.
        const bool toucher = model == MODEL_KART || (weapon_model(model) && (d.actions_flag_set & ACTION_BOT) == 0);
        if (toucher && may_receive_item(d)) {
            d.held_item_id = ROULETTE;
            d.num_times_hit_weapon_box = static_cast<std::uint8_t>(d.num_times_hit_weapon_box + 1);
            d.item_roll_timer = 90;
            d.no_item_timer = 0;
        }
    }
    return TOUCH_SOLID;
}

std::uint32_t touch_door(Door& door, Driver& d, std::uint16_t model) {
    // A kart passes whatever state the door is in; the flag decides only whether the door is also
    // asked to open. Other touchers are stopped while hold is 0.
    if (model == MODEL_KART) {
        if (d.actions_flag_set & ACTION_OPENS_TEETH) {
            door.dir = 1;
            door.open_request = true;
            door.sound_request = true;
        }
        return TOUCH_PASS;
    }
    return door.hold != 0 ? TOUCH_PASS : TOUCH_SOLID;
}

std::uint32_t touch_fruit(Fruit& f, Driver& d, std::uint16_t model) {
    // The flag is what keeps one fruit from being counted twice when several touches reach it.
    if (f.taken) return TOUCH_NOTHING;
    if (model == MODEL_FRUIT_ONLY) {
        f.taken = 1;
        return TOUCH_SOLID;
    }
    if (model == MODEL_KART) {
        f.taken = 1;
        d.pickup_pomru_cooldown = 5;
        d.pickup_pomru_collected = wadd(d.pickup_pomru_collected, 1);
        return TOUCH_SOLID;
    }
    return TOUCH_NOTHING;
}

template <class T>
bool holds(std::vector<T>& list, std::uint64_t instance) {
    return find(list, instance) != nullptr;
}

// The void pointer must be the LevelInstances that kart_touch() stored beside this function.
std::uint32_t kart_touch_fn(void* lists, std::uint64_t instance, Driver& driver, std::uint16_t model) {
    return find_instance(*static_cast<LevelInstances*>(lists), instance, driver, model);
}

}  // namespace

std::uint32_t find_instance(LevelInstances& l, std::uint64_t instance, Driver& d, std::uint16_t model) {
    if (holds(l.armadillos, instance) || holds(l.fireballs, instance) || holds(l.flame_jets, instance) ||
        holds(l.minecarts, instance) || holds(l.rollers, instance) || holds(l.drums, instance)) {
        return TOUCH_SOLID;
    }
    if (Turtle* t = find(l.turtles, instance)) {
        // At 5120 or slower, in either direction, the turtle is solid. A speed of -6000 has
        // magnitude 6000, so it forces a jump: type 1 when sunk is 0, otherwise type 2.
        if (std::abs(std::int32_t{d.speed_approx}) <= TURTLE_BOUNCE_SPEED) return TOUCH_SOLID;
        d.forced_jump_type = t->sunk == 0 ? 1 : 2;
        return TOUCH_PASS;
    }
    if (holds(l.spiders, instance) || holds(l.seals, instance)) return TOUCH_SOLID;
    if (Door* door = find(l.doors, instance)) return touch_door(*door, d, model);
    if (holds(l.plants, instance)) return TOUCH_SOLID;
    if (Fruit* f = find(l.fruits, instance)) return touch_fruit(*f, d, model);
    if (Crate* c = find(l.crates, instance)) return touch_crate(l, *c, d, model);
    return TOUCH_SOLID;
}

std::uint32_t find_instance_for_search(LevelInstances& lists, std::uint64_t instance, Driver& driver,
                                       const coll::Input1& input) {
    return find_instance(lists, instance, driver, static_cast<std::uint16_t>(input.model_id));
}

// The result holds a pointer to `lists`, which must outlive it.
vehicle::InstanceTouch kart_touch(LevelInstances& lists) { return {&kart_touch_fn, &lists}; }

InstanceView read_instance(const LevelInstances& l, Kind kind, std::size_t index) {
    // Returns a reference so that the element is not copied, and checks the index before using it.
    const auto at = [index](const auto& list) -> const auto& {
        if (index >= list.size()) util::panic("instance view index out of range");
        return list[index];
    };
    InstanceView v;
    v.status = VIEW_NONE;
    switch (kind) {
        case Kind::Armadillo: {
            const Armadillo& a = at(l.armadillos);
            return {a.pos, static_cast<std::uint8_t>(a.rolling), a.frame, a.matrix, VIEW_SHOWN};
        }
        case Kind::Minecart: {
            const Minecart& c = at(l.minecarts);
            return {c.pos, 0, c.anim_frame, c.matrix, VIEW_SHOWN};
        }
        case Kind::Spider: {
            const Spider& s = at(l.spiders);
            return {s.pos, s.at_rest, s.anim_frame, s.matrix, VIEW_SHOWN};
        }
        case Kind::Seal: {
            const Seal& s = at(l.seals);
            return {s.pos, 0, s.walk_counter, s.matrix, VIEW_SHOWN};
        }
        case Kind::Door: {
            const Door& d = at(l.doors);
            return {d.pos, 0, d.open, d.matrix, d.hold != 0 ? VIEW_HIDDEN : VIEW_SHOWN};
        }
        case Kind::Plant: {
            const Plant& p = at(l.plants);
            return {p.pos, p.phase, p.frame, p.matrix, VIEW_SHOWN};
        }
        // These kinds have no view, but the lookup still runs so that a bad index panics for them
        // too; the answer is then VIEW_NONE.
        case Kind::Fireball: (void)at(l.fireballs); break;
        case Kind::FlameJet: (void)at(l.flame_jets); break;
        case Kind::Roller: (void)at(l.rollers); break;
        case Kind::Drum: (void)at(l.drums); break;
        case Kind::Turtle: (void)at(l.turtles); break;
        case Kind::Fruit: (void)at(l.fruits); break;
        case Kind::Crate: (void)at(l.crates); break;
    }
    return v;
}

std::vector<Tag> tag_list(const LevelInstances& l, Kind kind) {
    std::vector<Tag> tags;
    // Indices follow list order, so tags go stale once elements are moved or removed.
    const auto tag = [&](const auto& list) {
        tags.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) tags.push_back({kind, i, list[i].instance});
    };
    switch (kind) {
        case Kind::Armadillo: tag(l.armadillos); break;
        case Kind::Fireball: tag(l.fireballs); break;
        case Kind::FlameJet: tag(l.flame_jets); break;
        case Kind::Minecart: tag(l.minecarts); break;
        case Kind::Roller: tag(l.rollers); break;
        case Kind::Drum: tag(l.drums); break;
        case Kind::Turtle: tag(l.turtles); break;
        case Kind::Spider: tag(l.spiders); break;
        case Kind::Seal: tag(l.seals); break;
        case Kind::Door: tag(l.doors); break;
        case Kind::Plant: tag(l.plants); break;
        case Kind::Fruit: tag(l.fruits); break;
        case Kind::Crate: tag(l.crates); break;
    }
    return tags;
}

}  // namespace instance
