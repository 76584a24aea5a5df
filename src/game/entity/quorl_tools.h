#pragma once
// The tool a quorl has equipped for a kind of work and how much that tool speeds the work (its
// cargo query is quorl_has_cargo in creatures.h): the simulation's rule, which the client's quorl
// label shows. State: reads only; runs on the thread that owns the quorl's unit, or on the main
// thread between unit jobs.
#include "generated/records.h"

// The equipped stack when it is live, still held by this quorl, a real tool and (unless the
// action is NONE) able to do the action with at least the power; else null.
ItemStack* equipped_tool(const Quorl* quorl, TOOL_ACTION action, s32 minimum_power);
// At least 1.0: 1.0 without a matching tool.
f32 equipped_tool_work_rate_multiplier(const Quorl* quorl, TOOL_ACTION action, s32 minimum_power);
