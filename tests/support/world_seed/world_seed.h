#pragma once
// A stored world for cluster tests, written before any node starts through the store's own
// writers (accounts, creature, block, stockpile, item stack and task rows), as a node would have
// written it: a square of chunks in units of equal size, players with their cameras spread over
// the units, quorls spread over every unit, and work whose two ends lie in different units —
// trees cut and hauled to a stockpile in the next unit, wheat reaped in one unit for a mill in
// the next and a bakery in the one after, carts on trade runs from an exchange at home to one in
// the next unit — with the goods those chains move: logs in the stockpiles and on the carts, cut
// logs beside the trees reserved for the hauls that carry them to the next unit's stockpile,
// wheat in the mills, flour in the bakeries and the traders' gold in custody at the far
// exchanges. Each quorl stands on a larder, a one-tile stockpile of its owner's holding bread, as
// a player keeps food by the quorls: they eat in the default timetable's meal hours and live
// through long runs (in a stockpile the loaves are not hauled away to another). A short-lived
// game node "seed" owns the units while it writes (the writers are fenced by their unit's owner
// and lease) and abandons them at the end, so the first node to start claims them and hydrates
// the world. Object ids carry the seed node's id prefix.
// State: main thread only; borrows the simulation's unit tables while it writes (each in-memory
// unit is destroyed again before the call returns), the item model's storage port and the
// store's node authority port.
#include <string>
#include <vector>

#include "engine/base.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct World_Seed_Counts {
  s64 chunks_per_side = 16;  // the world square's side; a power of two, at least 2
  s64 unit_side = 4;         // chunks per unit side; a power of two no larger than the square
  s64 players = 40;
  s64 quorls = 3000;
  // One work chain per this many quorls, the kinds in turn: wood, grain, trade.
  s64 quorls_per_chain = 20;
  // Loaves in each quorl's larder; 0 seeds no larders. A quorl on the default timetable eats
  // about three a day (a loaf is half a day's hunger), so the default lasts a game month.
  s64 loaves_per_quorl = 84;
};

struct World_Seed {
  bool ok = false;
  std::string error;  // the first failure; the store may then hold part of the world
  std::vector<u64> unit_ids;
  std::vector<u64> player_ids;  // accounts "player00" ... with password "pw"
  s64 quorls = 0;
  s64 carts = 0;
  s64 blocks = 0;  // trees, wheat, mills, bakeries and exchanges
  s64 stockpiles = 0;  // the work chains' and the larders
  s64 larders = 0;     // one-tile stockpiles holding bread, one on each quorl's tile
  s64 tasks = 0;
  s64 stacks = 0;  // item stacks: logs in stockpiles, on carts and awaiting hauls, wheat, flour, gold, bread
  s64 chains = 0;  // work chains, each across two or three units
};

// The smallest world with a trade run between two units: two by two chunks in four units of one
// chunk, one player and three one-quorl chains; the third is a cart at an exchange in the third
// unit (chunk (-1, 0)) on a trade run to an exchange in the fourth (chunk (0, 0)). No larders:
// the tests of this world replace its quorls with one they spawn for the run.
World_Seed_Counts world_seed_trade_run_counts();

// The seed node's id in game_nodes.
constexpr const char* WORLD_SEED_NODE = "seed";

// Seeds a migrated store that holds no unit yet (a fresh world); the kinds are seeded and the
// kind registries loaded on the way.
World_Seed seed_world(DatabaseState& db, const World_Seed_Counts& counts);
