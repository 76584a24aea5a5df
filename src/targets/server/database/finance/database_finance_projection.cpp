// The finance projection (see database_finance.h): loans whose stored revision is newer than
// memory's, and the gold stacks that finance operations after the applied mark changed in
// units this node owns, brought into memory and marked saved (the store already holds them).
// State: main thread only, synchronous on the main connection with the writer paused.
#include "engine/format.h"
#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Any node may project: the fence asks only for this node's own live lease.
constexpr std::string_view HIGH_WATER_STATEMENT =
    "SELECT COALESCE((SELECT MAX(sequence) FROM finance_operations WHERE state = 1), 0)::int8 AS high_water\n"
    "FROM game_nodes self\n"
    "WHERE self.node_id = $1 AND self.lease_token = $2\n"
    "AND self.lease_expires_at > clock_timestamp()";

// The range excludes $3 and includes $4: with 40 applied and a high-water of 45, it returns stacks
// stamped 41 to 45. A stack keeps only its latest finance sequence, so several operations on it
// arrive as one row with the final count.
constexpr std::string_view CHANGED_GOLD_STATEMENT =
    "SELECT stack.id, stack.owner_id, stack.item_type, stack.count, stack.state,\n"
    "stack.simulation_unit_id, stack.revision, stack.finance_sequence,\n"
    "slot.x, slot.y, slot.slot_index, slot.state AS slot_state\n"
    "FROM item_stacks stack\n"
    "JOIN item_slots slot ON slot.stack_id = stack.id\n"
    "JOIN simulation_units unit ON unit.id = stack.simulation_unit_id\n"
    "JOIN game_nodes owner ON owner.node_id = unit.owner_node_id\n"
    "WHERE owner.node_id = $1 AND owner.lease_token = $2\n"
    "AND owner.simulation_ready AND owner.lease_expires_at > clock_timestamp()\n"
    "AND unit.ready\n"
    "AND stack.finance_sequence > $3 AND stack.finance_sequence <= $4\n"
    "ORDER BY stack.finance_sequence, stack.id";

// The order must match the SELECT list above, because cells are read by position.
// GOLD_COLUMN_COUNT must stay last: it sizes the row and bounds the copy loop.
enum Gold_Column : s32 {
  GOLD_ID, GOLD_OWNER_ID, GOLD_ITEM_TYPE, GOLD_COUNT, GOLD_STATE, GOLD_UNIT_ID, GOLD_REVISION, GOLD_FINANCE_SEQUENCE, GOLD_X,
  GOLD_Y, GOLD_SLOT_INDEX, GOLD_SLOT_STATE, GOLD_COLUMN_COUNT
};

struct Gold_Row {
  s64 c[GOLD_COLUMN_COUNT] = {};
};

s64 gold_cell(const PGresult* result, s32 row, s32 column) {
  return PQgetisnull(result, row, column) ? 0 : parse_binary_s64(result, row, column).value;
}

// Tests the raw stored value, before it is cast to ITEM_STATE.
bool destroyed(s64 state) { return (state & static_cast<s64>(ITEM_STATE::DESTROYED)) != 0; }

// Loans whose stored revision is newer than memory's replace the local copy.
std::string refresh_loans(DatabaseState& db, const Db_Finance_Projection_Hooks& hooks) {
  Db_List_Result<PlayerLoan> loans = db_read_player_loans(db);
  if (!loans.ok) return loans.error;
  for (const PlayerLoan& row : loans.rows) {
    const u64 id = static_cast<u64>(row.id);
    const PlayerLoan* local = player_loans.find(id);
    // An equal revision keeps the local copy and calls no hook, so repeating a projection does not
    // announce unchanged loans.
    if (local && local->revision >= row.revision) continue;
    // The table is updated before the hook runs, so a hook that looks the loan up finds the new
    // values.
    player_loans.set(id, row);
    if (hooks.loan_refreshed) hooks.loan_refreshed(row);
  }
  return {};
}

// After a row changed or created a stack: it is saved as the store holds it; a destroyed one
// leaves its owner, the economy holdings and the persistence table.
void settle_stack(u64 id, const Db_Finance_Projection_Hooks& hooks, bool created) {
  ItemStack* stack = get_item_raw(id);
  if (!stack) return;
  item_persistence_mark_saved(stack);
  if (has_flag(stack->state, ITEM_STATE::DESTROYED)) {
    // The hook runs first, while the stack is still in its owner and in the economy holdings. The
    // persistence state goes last.
    if (hooks.item_destroyed) hooks.item_destroyed(id);
    economy_remove_holding(id);
    remove_item_from_owner(id);
    remove_item_persistence_state(id);
    return;
  }
  economy_project_holding(stack);
  if (created) {
    if (hooks.item_created) hooks.item_created(*stack);
  } else if (hooks.item_updated) {
    hooks.item_updated(*stack);
  }
}

// One changed stack; empty, or why the projection stops here.
std::string project_row(DatabaseState& db, const Gold_Row& row, const Db_Finance_Projection_Hooks& hooks) {
  const s64* c = row.c;
  const u64 id = static_cast<u64>(c[GOLD_ID]);
  const u64 sequence = static_cast<u64>(c[GOLD_FINANCE_SEQUENCE]);
  const u64 revision = static_cast<u64>(c[GOLD_REVISION]);
  if (ItemStack* local = get_item_raw(id)) {
    // Makes a row repeatable: a stack already at this sequence is skipped, so a projection that
    // stopped halfway can be run again from the same mark.
    if (local->finance_sequence >= sequence) return {};
    // Local revision 7 against a stored 6 means memory holds a change that the store's row lacks,
    // and copying the row would lose it. Equal revisions pass, since the newer finance sequence
    // decides.
    if (local->revision > revision) {
      return tprint("local item % revision % is ahead of finance revision %", id, local->revision, revision);
    }
    // Owner, unit and slot are left as they are: taking gold changes only a stack's count, state,
    // revision and finance sequence.
    local->count = c[GOLD_COUNT];
    local->state = static_cast<ITEM_STATE>(c[GOLD_STATE]);
    local->revision = revision;
    local->finance_sequence = sequence;
    settle_stack(id, hooks, false);
    return {};
  }
  // A stack that was created and emptied before this node saw it needs no local copy.
  if (destroyed(c[GOLD_STATE])) return {};
  const u64 unit_id = static_cast<u64>(c[GOLD_UNIT_ID]);
  SimulationUnit* unit = get_simulation_unit(unit_id);
  const Db_Kind kind = db_item_type_from_id(db, c[GOLD_ITEM_TYPE]);
  // A new stack needs a ready, authoritative unit in memory and a known item type. Failing here
  // keeps the caller from taking the high-water as applied while this stack is absent.
  if (!unit || !unit->ready || !unit->authoritative || !kind || kind == db_no_kind()) {
    return tprint("finance item % targets unavailable SimulationUnit %", id, unit_id);
  }
  ItemStack stack = create_item_stack(kind, c[GOLD_COUNT], id, static_cast<u64>(c[GOLD_OWNER_ID]));
  // The stored state, revision and sequence replace what create_item_stack set, so the next
  // comparison runs against the store's values.
  stack.state = static_cast<ITEM_STATE>(c[GOLD_STATE]);
  stack.revision = revision;
  stack.finance_sequence = sequence;
  ItemSlot slot;
  slot.owner.kind = OWNER_KIND::SIMULATION_UNIT;
  slot.owner.key = unit_id;
  slot.pos = make_world_tile(c[GOLD_X], c[GOLD_Y]);
  slot.index = c[GOLD_SLOT_INDEX];
  slot.stack_id = id;
  slot.state = static_cast<ITEM_SLOT_STATE>(c[GOLD_SLOT_STATE]);
  slot.pool_index = -1;
  if (!item_pool_add(unit_id, stack, slot)) return tprint("could not project finance item %", id);
  // Passes the id and not `stack`, because settle_stack must work on the pooled item and this one
  // is a local variable.
  settle_stack(id, hooks, true);
  return {};
}

Db_Result<u64> projection_failed(std::string error) {
  Db_Result<u64> out;
  out.error = std::move(error);
  return out;
}

}  // namespace

// The steps run from the lease check and high-water to the loans and then the gold. On failure,
// changes already made in memory stay, and the caller should keep its old mark and call again.
Db_Result<u64> db_apply_finance_state(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                      u64 after_sequence, u64 required_sequence,
                                      const Db_Finance_Projection_Hooks& hooks) {
  if (lease_token == 0 || node_id.empty()) return projection_failed("finance projection requires a live game-node lease");
  const f64 started = db_log_begin();
  Db_Params<2> fence;
  fence.text(node_id, DB_OID_TEXT);
  fence.u64_as_int8(lease_token);
  PGresult* result =
      db_pq_exec_params(db, HIGH_WATER_STATEMENT, fence.count, fence.types, fence.values, fence.lengths, fence.formats, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "finance_high_water");
  if (!check.ok) {
    PQclear(result);
    return projection_failed(check.error);
  }
  if (PQntuples(result) != 1) {
    PQclear(result);
    return projection_failed("game-node lease changed while applying finance state");
  }
  const u64 high_water = static_cast<u64>(gold_cell(result, 0, 0));
  PQclear(result);
  // Checked before memory is touched, so a store that lacks an operation the caller relies on
  // changes nothing here.
  if (high_water < required_sequence) {
    return projection_failed(tprint("finance high-water % is behind required %", high_water, required_sequence));
  }
  Db_Result<u64> out;
  out.ok = true;
  out.value = high_water;
  // With nothing newer than the applied mark, neither loans nor gold are read and no hook runs.
  // The call still succeeds and returns the store's high-water.
  if (after_sequence >= high_water) return out;

  std::string error = refresh_loans(db, hooks);
  if (!error.empty()) return projection_failed(error);

  Db_Params<4> p;
  p.text(node_id, DB_OID_TEXT);
  p.u64_as_int8(lease_token);
  p.u64_as_int8(after_sequence);
  // Bounded by the high-water read above, so the returned value covers exactly the range queried.
  // A stack changed by a later operation carries a higher sequence and waits for the next call.
  p.u64_as_int8(high_water);
  result = db_pq_exec_params(db, CHANGED_GOLD_STATEMENT, p.count, p.types, p.values, p.lengths, p.formats, 1);
  check = db_result_ok(result, PGRES_TUPLES_OK, "read", "finance_items");
  if (!check.ok) {
    PQclear(result);
    return projection_failed(check.error);
  }
  const s32 rows = PQntuples(result);
  // The rows are copied out so that the result can be cleared before any hook runs and no early
  // return below has to free it.
  std::vector<Gold_Row> gold(static_cast<size_t>(rows));
  for (s32 r = 0; r < rows; ++r) {
    for (s32 c = 0; c < GOLD_COLUMN_COUNT; ++c) gold[static_cast<size_t>(r)].c[c] = gold_cell(result, r, c);
  }
  PQclear(result);
  // Stops at the first row that cannot be applied; the rows before it remain applied and are
  // skipped on the next attempt by their finance sequence.
  for (const Gold_Row& row : gold) {
    error = project_row(db, row, hooks);
    if (!error.empty()) return projection_failed(error);
  }
  db_log_finish("apply", "finance_state", started, rows, tprint("after=% high_water=%", after_sequence, high_water));
  return out;
}
