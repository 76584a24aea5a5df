#pragma once
// Quorl hunger and starvation; a quorl that starves to death cancels its task ("quorl starved").
// Runs inside the job of the quorl's unit.
#include <span>

#include "game/entity/creatures.h"
#include "generated/records.h"

// A full quorl is empty after one game day (86400 game seconds), so the default timetable's
// meals at 12 and 18 carry it through the 18 hours from the evening meal to the next noon.
constexpr f32 QUORL_HUNGER_DECAY_PER_GAME_SECOND = 1.0f / 864.0f;
constexpr f32 QUORL_STARVATION_DAMAGE_PER_GAME_SECOND = 1.0f / 12.0f;
constexpr f32 GAME_SECONDS_PER_REAL_SECOND = 60.0f;

// What eating one item of an edible kind restores. Bread is the better meal and is looked for
// first; berries are what a new player's quorls can gather from the start.
struct Quorl_Food {
  const Type_Info* kind;
  f32 hunger;
};
std::span<const Quorl_Food> quorl_foods();
// The hunger one item of the kind restores; 0 for a kind that is no food.
f32 quorl_food_hunger(const Type_Info* kind);

// Game seconds in dt real seconds: dt * 60 * the rate multiplier, a negative multiplier as 0.
f32 quorl_game_step(f32 dt);
// Lowers hunger with game time, applies starvation at 0 and kills a starving quorl, cancelling
// its task ("quorl starved"). True when the quorl changed in a way the caller should record (a
// death is recorded here).
bool update_quorl_hunger(Quorl& quorl, f32 dt);
