#pragma once
// The wander state machine of cows and pigs: rest, walk to a random nearby tile, graze. Runs on
// the worker that owns the animal's unit; touches only the animal and that thread's generator
// and path-search scratch.
#include "generated/records.h"

constexpr f32 ANIMAL_WANDER_RADIUS_TILES = 10.0f;
constexpr f32 ANIMAL_EATING_TIME = 5.0f;
constexpr f32 ANIMAL_WAYPOINT_REACHED = 0.2f;  // px: pop the path's next tile
constexpr f32 ANIMAL_ARRIVED = 0.1f;           // px: start eating

void update_cow_state(Cow& cow, f32 dt);
void update_pig_state(Pig& pig, f32 dt);
