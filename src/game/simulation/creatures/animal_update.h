#pragma once
// One tick of a cow or pig: the wander state machine on a copy, written back, and an UPDATE
// recorded when a replicated field changed. Runs on the worker of the animal's unit.
#include "generated/records.h"

void update(Cow& cow, f32 dt);
void update(Pig& pig, f32 dt);

