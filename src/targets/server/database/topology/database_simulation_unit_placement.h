#pragma once
// The in-memory copy of one `simulation_units` row. State: plain data.
#include <string>

#include "engine/base.h"

struct SimulationUnitPlacement {
  u64 id = 0;
  std::string owner_node_id;  // empty: no node owns the unit
  u64 authority_epoch = 0;
  bool ready = false;
  s64 min_x = 0;  // chunk keys of the square's lowest corner
  s64 min_y = 0;
  s64 size = 0;   // chunks per side
  u64 tick_cost_us = 0;
};
