#pragma once
// Split and merge pressure from the units' tick cost, the two tests, and the once-per-tick
// rebalancing that asks the cluster layer for at most one structural change.
// State: main thread only (after the unit jobs' barrier and after the tick's commit).
#include "engine/base.h"

struct SimulationUnit;

constexpr f64 SIMULATION_UNIT_TICK_EMA_ALPHA = 1.0 / 64.0;
constexpr f64 SIMULATION_UNIT_SPLIT_COST_US = 3333.333333333334;  // 80 % of the 1/240 s tick
constexpr f64 SIMULATION_UNIT_MERGE_COST_US = 1666.666666666667;  // 40 % of the tick
constexpr u32 SIMULATION_UNIT_SPLIT_SUSTAINED_TICKS = 120;
constexpr u32 SIMULATION_UNIT_MERGE_SUSTAINED_TICKS = 2400;
constexpr u64 SIMULATION_UNIT_TIMING_WARMUP_TICKS = 64;

void update_simulation_unit_pressure();
bool simulation_unit_should_split(const SimulationUnit* unit);
bool simulation_unit_should_merge(const SimulationUnit* unit);
void rebalance_simulation_units();
