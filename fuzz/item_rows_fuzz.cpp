// libFuzzer target: arbitrary rows as the store's chunk read of item stacks returns them (int8
// cells in binary, in a result built in memory), read by the store's own reader into a unit of
// this target's. Input: a row count byte, then each row's fourteen cells, each a length byte
// (255: NULL) and that many bytes. The reader must never crash or leak; every row is loaded or
// set aside; every loaded stack has an id, a revision, a positive count and an item kind, and
// sits where its locator says; and the unit's pool stays consistent.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/item/item_pool.h"
#include "game/item/item_storage_port.h"
#include "game/object/default_objects.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"

namespace {

constexpr u64 UNIT_ID = 1;
constexpr const char* COLUMNS[] = {
    "id",         "owner_id",  "item_type", "count", "state",      "simulation_unit_id", "revision", "finance_sequence",
    "owner_kind", "owner_key", "x",         "y",     "slot_index", "slot_state"};
constexpr s32 COLUMN_COUNT = s32(sizeof COLUMNS / sizeof COLUMNS[0]);

std::unique_ptr<SimulationUnit> unit;
Chunk chunk;
Hash_Table<u64, ItemLocator> locators;

void install_storage() {
  Item_Storage_Port& port = item_storage_port();
  port.get_item_locator = [](u64 id, ItemLocator* out) {
    const ItemLocator* found = locators.find(id);
    *out = found ? *found : ItemLocator{0, 0};
    return found != nullptr;
  };
  port.set_item_locator = [](u64 id, ItemLocator locator) { locators.set(id, locator); };
  port.remove_item_locator = [](u64 id) { locators.remove(id); };
  port.get_item_pool = [](u64 pool_id) { return pool_id == UNIT_ID ? &unit->item_pool : nullptr; };
  port.resolve_item_slot_storage = [](ItemOwner owner) -> ItemSlotStorage* {
    return owner.kind == OWNER_KIND::SIMULATION_UNIT && owner.key == UNIT_ID ? &unit->world_item_slots : nullptr;
  };
  port.item_pool_id_for_owner = [](ItemOwner owner, world_tile, bool, u64* pool_id) {
    *pool_id = owner.kind == OWNER_KIND::SIMULATION_UNIT ? owner.key : 0;
    return owner.kind == OWNER_KIND::SIMULATION_UNIT;
  };
  port.get_entity_raw = [](u64) -> Entity* { return nullptr; };
  port.current_worker_unit = [](u64*) { return false; };
}

// The store's record with its item kind registry as a seeded store holds it (ids from 1 in the
// kinds' order); no connection.
DatabaseState& store() {
  static DatabaseState* db = [] {
    auto* made = new DatabaseState();
    s64 id = 1;
    for (Db_Kind kind : db_item_kinds()) made->item_id_to_item_type.set(id++, kind);
    return made;
  }();
  return *db;
}

}  // namespace

// --- the world the rows load into: one authoritative unit holding the one chunk at (0, 0), with
// no creatures or blocks in it; the simulation's journal is never written by a read ---
GameSimulation game_simulation;
Tilemap tilemap;
Chunk* get_chunk(chunk_key key) { return key.x == 0 && key.y == 0 ? &chunk : nullptr; }
SimulationUnit* get_simulation_unit(u64 id) { return id == UNIT_ID ? unit.get() : nullptr; }
SimulationUnit* get_simulation_unit(world_tile) { return unit.get(); }
Entity* get_entity_raw(u64) { return nullptr; }
Workshop* get_workshop_globally_raw(u64) { return nullptr; }
Exchange* get_exchange_globally_raw(u64) { return nullptr; }
const Item* item_cdo(const Type_Info*) { return nullptr; }
bool record_item_committed_change(ItemStack*, CommittedWorldOperation) { std::abort(); }
// No pipelined writer runs without a connection.
bool db_async_shutdown(DatabaseState&) { return true; }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  static bool ready = false;
  if (!ready) {
    install_storage();
    set_item_pool_validation(true);
    ready = true;
  }
  unit = std::make_unique<SimulationUnit>();
  unit->id = UNIT_ID;
  unit->authoritative = true;
  unit->ready = true;
  chunk.unit = unit.get();
  locators.clear();

  std::vector<PGresAttDesc> attributes(COLUMN_COUNT);
  for (s32 c = 0; c < COLUMN_COUNT; c++)
    attributes[size_t(c)] = PGresAttDesc{const_cast<char*>(COLUMNS[c]), 0, 0, 1, 20, 8, -1};
  PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  if (!result || !PQsetResultAttrs(result, COLUMN_COUNT, attributes.data())) std::abort();
  const s32 rows = data[0] % 8;
  size_t at = 1;
  for (s32 r = 0; r < rows; r++) {
    for (s32 c = 0; c < COLUMN_COUNT; c++) {
      size_t length = at < size ? data[at++] : 8;
      const bool null = length == 255;
      if (null) length = 0;
      if (length > size - at) length = size - at;
      std::string cell(reinterpret_cast<const char*>(data + at), length);
      at += length;
      if (!PQsetvalue(result, r, c, null ? nullptr : cell.data(), null ? -1 : s32(cell.size()))) std::abort();
    }
  }
  const s64 quarantined_before = store().items_quarantined;
  if (!db_read_items_for_chunk(store(), make_chunk_key(0, 0), result, false)) std::abort();
  const ItemPool& pool = unit->item_pool;
  if (pool.stacks.count + (store().items_quarantined - quarantined_before) != rows) std::abort();
  for (s64 i = 0; i < pool.stacks.count; i++) {
    const ItemStack& stack = pool.stacks[i];
    if (stack.id == 0 || stack.revision == 0 || stack.count <= 0) std::abort();
    if (!stack.item_type || stack.item_type == db_no_kind()) std::abort();
    const ItemLocator* locator = locators.find(stack.id);
    if (!locator || locator->pool_id != UNIT_ID || locator->stack_index != i) std::abort();
  }
  if (!validate_item_pool_from(UNIT_ID, 0)) std::abort();
  // The pools' storage is freed as the unit's release frees it.
  array_free(unit->item_pool.stacks);
  array_free(unit->item_pool.placements);
  array_free(unit->world_item_slots.slots);
  unit.reset();
  chunk.unit = nullptr;
  reset_temporary_storage();
  return 0;
}
