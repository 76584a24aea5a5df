#pragma once
// The per-tick navigation refresh: every chunk marked navigation-dirty has its summary
// recomputed, stored in the topology store under its unit's epoch and this node's lease (one
// fenced statement per changed chunk, inside one synchronous barrier per tick) and announced to
// the peers. A store that refuses the row is an ambiguous commit: the node fails closed.
// State: main thread only (it alone owns the database connection).
#include "engine/base.h"
#include "game/world/coordinates.h"
#include "game/simulation/simulation_ports.h"


// The number of summaries stored.
s64 refresh_dirty_chunk_navigation_summaries();
