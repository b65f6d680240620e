#pragma once
// The engine's core in one include: world, systems, queries, commands, app, schedules and clocks.
//
// A plugin in brief:
//
//     struct Speed { float v = 0; };                       // a component
//     struct Paused {};                                    // a resource
//     struct Boost { engine::Entity kart; };               // a message
//
//     void apply_boosts(engine::Ctx& ctx) {
//         for (const Boost& b : ctx.read<Boost>())
//             if (auto hit = ctx.query<Speed>().get(b.kart)) std::get<0>(*hit).v += 10;
//     }
//     void step_speeds(engine::Ctx& ctx) {
//         float dt = ctx.res<engine::FixedTime>().step_secs();
//         for (auto [e, s] : ctx.query<engine::Entity, Speed>()) s.v *= 1 - dt;
//     }
//     struct SpeedPlugin : engine::Plugin {
//         void build(engine::App& app) override {
//             app.add_message<Boost>();
//             app.add_systems(engine::Schedule::FixedUpdate,
//                             engine::systems(apply_boosts, step_speeds)
//                                 .chain()
//                                 .run_if(engine::not_(engine::resource_exists<Paused>())));
//         }
//     };
#include "engine/app/app.hpp"
#include "engine/app/schedule.hpp"
#include "engine/ecs/commands.hpp"
#include "engine/ecs/entity.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/ecs/world.hpp"
#include "engine/time/time.hpp"
