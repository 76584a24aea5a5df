#pragma once
// The `simulation_units` rows as the store reads them: the in-memory copy of one row, the read
// of every placement, the authority reads (which unit and which node hold a chunk, a unit or a
// creature), the parsers both row shapes share, and the topology revision read.
// State: the struct is plain data; the statements run on the main thread only, synchronously
// on the main connection (callers bracket them with a barrier while the pipelined writer runs).
#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "game/world/coordinates.h"
#include "targets/server/database/postgres_backend/database_state.h"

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

// Every unit row, ordered by min_y, min_x, size, id. A row that does not parse fails the whole
// read with "invalid SimulationUnit placement row".
Db_List_Result<SimulationUnitPlacement> db_read_simulation_unit_placements(DatabaseState& db);

// The placement read's select list over the unit row `alias`, every number as text; the
// statements that reply with unit rows use it so that one parser reads them all.
std::string db_simulation_unit_placement_columns(std::string_view alias);

struct Db_Parsed_Simulation_Unit_Placement {
  SimulationUnitPlacement placement;  // all zero when not ok
  bool ok = false;
};
// One reply row with the placement read's columns (simulation_unit_id, owner_node_id,
// authority_epoch, ready, min_x, min_y, size, tick_cost_us). Valid: positive id and epoch, a
// power-of-two size whose square fits s64, a square that fits s64 and is aligned to its size.
Db_Parsed_Simulation_Unit_Placement db_parse_simulation_unit_placement(const PGresult* result, s32 row);
// The three new unit ids a split or a root growth takes: each must lie in 1 .. below - 1 and no
// two may be equal. Each statement words its own errors.
enum class Db_Child_Ids_Check { OK, OUT_OF_RANGE, DUPLICATE };
Db_Child_Ids_Check db_check_child_ids(const u64 (&ids)[3], u64 below);
// Every row of a reply that holds unit rows, parsed; the result is cleared. One row that does not
// parse fails the whole reply with `invalid_row` and an empty list.
Db_List_Result<SimulationUnitPlacement> db_take_simulation_unit_placements(PGresult* result,
                                                                           std::string_view invalid_row);

// Who holds a unit: its owner, the owner's current lease token (0 without owner) and whether the
// unit is ready under a live, simulation-ready owner. `parsed_ok` false with an empty error: no
// unit answers (not a failure); with an error: the read failed.
struct Db_Simulation_Unit_Authority {
  u64 unit_id = 0;
  std::string owner_node_id;
  u64 authority_epoch = 0;
  u64 lease_token = 0;
  bool lease_active = false;
  bool parsed_ok = false;
  std::string error;
};
// The smallest unit (then the lowest id) whose square contains the chunk.
Db_Simulation_Unit_Authority db_read_simulation_unit_authority(DatabaseState& db, chunk_key key);
Db_Simulation_Unit_Authority db_read_simulation_unit_authority(DatabaseState& db, u64 unit_id);
// The unit that holds a creature that is not deleted.
Db_Simulation_Unit_Authority db_read_entity_simulation_unit_authority(DatabaseState& db, u64 entity_id);
// The same reads for many chunks or creatures in one statement: `rows[i]` answers `keys[i]` as
// the single read would (`parsed_ok` false and no error: no row; `error` set: that row or the
// whole statement failed).
struct Db_Simulation_Unit_Authorities {
  std::vector<Db_Simulation_Unit_Authority> rows;
};
Db_Simulation_Unit_Authorities db_read_simulation_unit_authorities(DatabaseState& db, const std::vector<chunk_key>& keys);
Db_Simulation_Unit_Authorities db_read_entity_simulation_unit_authorities(DatabaseState& db,
                                                                          const std::vector<u64>& entity_ids);
// One reply row with the authority columns (simulation_unit_id, owner_node_id, authority_epoch,
// lease_token, lease_active); `parsed_ok` tells whether it is valid, the error stays empty.
Db_Simulation_Unit_Authority db_parse_simulation_unit_authority(const PGresult* result, s32 row);

// The topology revision, read under the topology lock so that it never returns a revision that
// a running change is about to replace.
Db_Result<u64> db_read_world_topology_revision(DatabaseState& db);
// Advances the topology revision alone, as a change committed by another node would; only a
// fault point of the area commands' snapshot calls it. False when the row did not change.
bool db_advance_world_topology_revision(DatabaseState& db);
