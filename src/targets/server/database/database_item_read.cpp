// The chunk read of item stacks (see database_items.h). State: main thread only, on the main
// connection; a prefetched result comes from a worker's own connection.
#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/world/chunk.h"
#include "game/item/item_pool.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

enum Item_Column : s32 {
  STACK_ID, STACK_OWNER_ID, STACK_ITEM_TYPE, STACK_COUNT, STACK_STATE, STACK_SIMULATION_UNIT_ID, STACK_REVISION,
  STACK_FINANCE_SEQUENCE, STACK_SLOT_OWNER_KIND, STACK_SLOT_OWNER_KEY, STACK_X, STACK_Y, STACK_SLOT_INDEX, STACK_SLOT_STATE,
  ITEM_COLUMN_COUNT
};
constexpr const char* COLUMN_NAMES[ITEM_COLUMN_COUNT] = {
    "id",        "owner_id",  "item_type", "count", "state", "simulation_unit_id", "revision", "finance_sequence",
    "owner_kind", "owner_key", "x",         "y",     "slot_index", "slot_state"};

struct Item_Row {
  s64 cells[ITEM_COLUMN_COUNT] = {};
};

Item_Row read_row(const PGresult* result, s32 row, const s32* columns) {
  Item_Row out;
  for (s32 c = 0; c < ITEM_COLUMN_COUNT; ++c) {
    // A NULL (the stack's unit was deleted) reads as 0.
    out.cells[c] = PQgetisnull(result, row, columns[c]) ? 0 : parse_binary_s64(result, row, columns[c]).value;
  }
  return out;
}

// A row that cannot join the world as it stands: left in the store, reported and counted.
bool quarantine(DatabaseState& db, const std::string& why) {
  db.items_quarantined++;
  log_error(DB, "read.items: % Row quarantined; the chunk loads without it.", why);
  return false;
}

// Empty when the slot's holder exists in the chunk's unit, else why the row cannot load.
std::string holder_problem(const ItemSlot& slot, u64 unit_id) {
  switch (slot.owner.kind) {
    case OWNER_KIND::SIMULATION_UNIT: return "";
    case OWNER_KIND::WORKSHOP: {
      Workshop* workshop = get_workshop_globally_raw(slot.owner.key);
      if (workshop && !has_flag(workshop->block.state, BLOCK_STATE::DESTROYED)) return "";
      return tprint("stack % references missing workshop owner=% at %.", slot.stack_id, slot.owner.key, slot.pos);
    }
    case OWNER_KIND::EXCHANGE: {
      Exchange* exchange = get_exchange_globally_raw(slot.owner.key);
      if (exchange && !has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) return "";
      return tprint("stack % references missing exchange owner=% at %.", slot.stack_id, slot.owner.key, slot.pos);
    }
    case OWNER_KIND::ENTITY: {
      // The carrier was read with this chunk; its unit is the stack's, whatever the stack's row
      // last said (the two rows are written apart when a carrier crosses into another unit).
      const u64* resident = tilemap.entity_to_simulation_unit.find(slot.owner.key);
      if (get_entity_raw(slot.owner.key) && resident && *resident == unit_id) return "";
      return tprint("stack % references missing entity owner=% at %.", slot.stack_id, slot.owner.key, slot.pos);
    }
    default:
      return tprint("stack % has unsupported owner kind=% key=% at %.", slot.stack_id,
                    static_cast<s64>(slot.owner.kind), slot.owner.key, slot.pos);
  }
}

// Places one row's stack into the unit's pool; false when the row was set aside.
bool load_row(DatabaseState& db, const Item_Row& row, SimulationUnit* unit) {
  const s64* c = row.cells;
  const world_tile pos = make_world_tile(c[STACK_X], c[STACK_Y]);
  Db_Kind kind = db_type_from_id_lookup(db.item_id_to_item_type, c[STACK_ITEM_TYPE]);
  if (!kind || kind == db_no_kind()) {
    return quarantine(db, tprint("stack % at % has unknown item_type id=%.", c[STACK_ID], pos, c[STACK_ITEM_TYPE]));
  }
  if (c[STACK_REVISION] == 0 || c[STACK_COUNT] <= 0 || c[STACK_ID] == 0) {
    return quarantine(db, tprint("stack % at % has revision % and count %.", c[STACK_ID], pos, c[STACK_REVISION],
                                 c[STACK_COUNT]));
  }
  ItemStack stack = create_item_stack(kind, c[STACK_COUNT], static_cast<u64>(c[STACK_ID]), static_cast<u64>(c[STACK_OWNER_ID]));
  stack.state = static_cast<ITEM_STATE>(c[STACK_STATE]);
  stack.revision = static_cast<u64>(c[STACK_REVISION]);
  stack.finance_sequence = static_cast<u64>(c[STACK_FINANCE_SEQUENCE]);

  ItemSlot slot;
  slot.owner.kind = static_cast<OWNER_KIND>(c[STACK_SLOT_OWNER_KIND]);
  slot.owner.key = static_cast<u64>(c[STACK_SLOT_OWNER_KEY]);
  slot.pos = pos;
  slot.index = c[STACK_SLOT_INDEX];
  slot.stack_id = stack.id;
  slot.state = static_cast<ITEM_SLOT_STATE>(c[STACK_SLOT_STATE]);
  slot.pool_index = -1;

  // The stack belongs to the unit of the tile it lies on (or of its carrier): no other unit
  // reads it. A row still naming an earlier unit (its rows are written apart from the move that
  // changed it) is taken over and written again.
  const bool stale_unit = static_cast<u64>(c[STACK_SIMULATION_UNIT_ID]) != unit->id ||
                          (slot.owner.kind == OWNER_KIND::SIMULATION_UNIT && slot.owner.key != unit->id);
  if (slot.owner.kind == OWNER_KIND::SIMULATION_UNIT) slot.owner.key = unit->id;
  std::string problem = holder_problem(slot, unit->id);
  if (!problem.empty()) return quarantine(db, problem);
  if (!item_pool_add(unit->id, stack, slot)) {
    return quarantine(db, tprint("stack % at % could not join the item pool of unit %.", stack.id, pos, unit->id));
  }
  ItemStack* added = get_item_raw(stack.id);
  item_persistence_mark_saved(added);
  if (stale_unit) item_mark_persist_dirty(db, added);
  return true;
}

}  // namespace

bool db_read_items_for_chunk(DatabaseState& db, chunk_key key, PGresult* prefetched, bool query_if_missing) {
  Chunk* chunk = get_chunk(key);
  SimulationUnit* unit = chunk ? chunk->unit : nullptr;
  if (!unit) {
    PQclear(prefetched);
    return false;
  }
  f64 started = db_log_begin();
  PGresult* result = prefetched;
  if (!result) {
    if (!query_if_missing || !db.connection) return false;
    const Chunk_Extent extent = chunk_extent(key);
    Db_Params<4> p;
    p.int8(extent.min.x);
    p.int8(extent.max.x);
    p.int8(extent.min.y);
    p.int8(extent.max.y);
    result = db_pq_exec_params(db, DB_READ_ITEMS_FOR_CHUNK_STATEMENT, p.count, p.types, p.values,
                               p.lengths, p.formats, 1);
  }
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "items");
  if (!check.ok) {
    log_error(DB, "%", check.error);
    PQclear(result);
    return false;
  }
  s32 columns[ITEM_COLUMN_COUNT];
  for (s32 c = 0; c < ITEM_COLUMN_COUNT; ++c) {
    columns[c] = PQfnumber(result, COLUMN_NAMES[c]);
    if (columns[c] < 0) {
      log_error(DB, "read.items: result has no column %", COLUMN_NAMES[c]);
      PQclear(result);
      return false;
    }
  }
  const s32 rows = PQntuples(result);
  s64 loaded = 0;
  s64 quarantined = 0;
  // One check of what the chunk added instead of a whole-pool check per added stack: the
  // earlier stacks were checked when they came, and every mutation since checked the pool.
  const bool validation = item_pool_validation_enabled();
  const ItemPool* pool = get_item_pool(unit->id);
  const s64 first_added = pool ? pool->stacks.count : 0;
  set_item_pool_validation(false);
  for (s32 r = 0; r < rows; ++r) {
    if (load_row(db, read_row(result, r, columns), unit)) {
      ++loaded;
    } else {
      ++quarantined;
    }
  }
  set_item_pool_validation(validation);
  if (validation && loaded > 0 && !validate_item_pool_from(unit->id, first_added)) {
    log_error(DB, "read.items: chunk % left the item pool of unit % inconsistent", key, unit->id);
  }
  PQclear(result);
  db_log_finish("read", "items", started, rows, tprint("chunk=% loaded=% quarantined=%", key, loaded, quarantined));
  return true;
}
