#pragma once
// The engine's core in one include: world, systems, queries, commands, app, schedules and clocks.
#include "engine/app/app.hpp"
#include "engine/app/schedule.hpp"
#include "engine/ecs/commands.hpp"
#include "engine/ecs/entity.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/ecs/world.hpp"
#include "engine/time/time.hpp"
