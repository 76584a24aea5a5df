#pragma once
// Quorl hunger and starvation; a quorl that starves to death cancels its task ("quorl starved").
// Runs inside the job of the quorl's unit.
#include "generated/records.h"

constexpr f32 QUORL_HUNGER_DECAY_PER_GAME_SECOND = 1.0f / 360.0f;
constexpr f32 QUORL_STARVATION_DAMAGE_PER_GAME_SECOND = 1.0f / 12.0f;
constexpr f32 QUORL_HUNGER_PUBLISH_EPSILON = 0.1f;
constexpr f32 GAME_SECONDS_PER_REAL_SECOND = 60.0f;

// Game seconds in dt real seconds: dt * 60 * the rate multiplier, a negative multiplier as 0.
f32 quorl_game_step(f32 dt);
// Lowers hunger with game time, applies starvation at 0 and kills a starving quorl, cancelling
// its task ("quorl starved"). True when the quorl changed in a way the caller should record (a
// death is recorded here).
bool update_quorl_hunger(Quorl& quorl, f32 dt);
