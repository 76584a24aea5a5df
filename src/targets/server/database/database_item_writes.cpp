// Item stack and slot row writes and the stack delete (see database_items.h). State: main thread
// only, on the main connection.
#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// A stack row never goes back in time: it is replaced only by a higher revision, or by the same
// revision with a finance sequence that is not lower (a finance operation applied to the stack
// without a change of revision). A refused write is still a successful command.
#define QUORLS_ITEM_STACK_CONFLICT                                                                            \
  " ON CONFLICT (id) DO UPDATE SET owner_id = EXCLUDED.owner_id, item_type = EXCLUDED.item_type, "            \
  "count = EXCLUDED.count, state = EXCLUDED.state, simulation_unit_id = EXCLUDED.simulation_unit_id, "        \
  "revision = EXCLUDED.revision, finance_sequence = EXCLUDED.finance_sequence WHERE item_stacks.revision < " \
  "EXCLUDED.revision OR (item_stacks.revision = EXCLUDED.revision AND item_stacks.finance_sequence <= "       \
  "EXCLUDED.finance_sequence)"
// The slot row has no fence: it always follows its stack's latest write.
#define QUORLS_ITEM_SLOT_CONFLICT                                                                             \
  " ON CONFLICT (stack_id) DO UPDATE SET owner_kind = EXCLUDED.owner_kind, owner_key = EXCLUDED.owner_key, " \
  "x = EXCLUDED.x, y = EXCLUDED.y, slot_index = EXCLUDED.slot_index, state = EXCLUDED.state"

// Each row is written only while its unit (the stack's pool, which the slot row carries too) is
// this node's under its live lease; each statement answers how many of its rows were not.
constexpr std::string_view STACK_ROWS_STATEMENT =
    "WITH " QUORLS_FENCE_CTES("$9", "$10") "fenced_rows AS MATERIALIZED (SELECT r.*, "
    QUORLS_FENCE_UNIT_OWNED("r.simulation_unit_id") " AS fenced_in FROM unnest($1::int8[], $2::int8[], $3::int8[], "
    "$4::int8[], $5::int8[], $6::int8[], $7::int8[], $8::int8[]) AS r(id, owner_id, item_type, count, state, "
    "simulation_unit_id, revision, finance_sequence)), written AS (INSERT INTO item_stacks(id, owner_id, item_type, "
    "count, state, simulation_unit_id, revision, finance_sequence) SELECT r.id, r.owner_id, r.item_type, r.count, "
    "r.state, r.simulation_unit_id, r.revision, r.finance_sequence FROM fenced_rows r WHERE r.fenced_in"
    QUORLS_ITEM_STACK_CONFLICT ") SELECT count(*) FILTER (WHERE NOT fenced_in) AS fenced_refused FROM fenced_rows";
constexpr std::string_view SLOT_ROWS_STATEMENT =
    "WITH " QUORLS_FENCE_CTES("$9", "$10") "fenced_rows AS MATERIALIZED (SELECT r.*, " QUORLS_FENCE_UNIT_OWNED("r.unit")
    " AS fenced_in FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::int8[], $6::int8[], $7::int8[], "
    "$8::int8[]) AS r(stack_id, owner_kind, owner_key, x, y, slot_index, state, unit)), written AS (INSERT INTO "
    "item_slots(stack_id, owner_kind, owner_key, x, y, slot_index, state) SELECT r.stack_id, r.owner_kind, "
    "r.owner_key, r.x, r.y, r.slot_index, r.state FROM fenced_rows r WHERE r.fenced_in" QUORLS_ITEM_SLOT_CONFLICT
    ") SELECT count(*) FILTER (WHERE NOT fenced_in) AS fenced_refused FROM fenced_rows";
// A stored stack goes (its slot by cascade) only while its unit is this node's under its live lease.
constexpr std::string_view DELETE_STATEMENT =
    "WITH " QUORLS_FENCE_CTES("$2", "$3") "targets AS MATERIALIZED (SELECT s.id, "
    QUORLS_FENCE_UNIT_OWNED("s.simulation_unit_id") " AS fenced_in FROM item_stacks s WHERE s.id = $1), gone AS "
    "(DELETE FROM item_stacks s USING targets t WHERE s.id = t.id AND t.fenced_in) SELECT count(*) FILTER (WHERE NOT "
    "fenced_in) AS fenced_refused FROM targets";

Db_Result<bool> refused(std::string error) {
  log_error(DB, "%", error);
  Db_Result<bool> out;
  out.error = std::move(error);
  return out;
}

Db_Result<bool> written() {
  Db_Result<bool> out;
  out.ok = true;
  out.value = true;
  return out;
}

// The two rows' parameters of a stack, or the error that refuses the write.
struct Item_Row_Params {
  Db_Params<8> stack;
  Db_Params<8> slot;
};
Db_Result<bool> item_row_params(const DatabaseState& db, const ItemStack& stack, Item_Row_Params* out) {
  const ItemSlot* slot = get_item_slot(stack.id);
  if (!slot) return refused(tprint("upsert.item_stacks: missing slot stack=%", stack.id));
  s64 type_id = db_item_type_id(db, stack.item_type);
  if (type_id == 0) {
    return refused(tprint("upsert.item_stacks: unknown item_type % (not seeded)", db_item_type_name(stack.item_type)));
  }
  out->stack.u64_as_int8(stack.id);
  out->stack.u64_as_int8(stack.owner_id);
  out->stack.int8(type_id);
  out->stack.int8(stack.count);
  out->stack.int8(static_cast<s64>(stack.state));
  out->stack.u64_as_int8(slot->pool_id);
  out->stack.u64_as_int8(stack.revision);
  out->stack.u64_as_int8(stack.finance_sequence);
  out->slot.u64_as_int8(stack.id);
  out->slot.int8(static_cast<s64>(slot->owner.kind));
  out->slot.u64_as_int8(slot->owner.key);
  out->slot.int8(slot->pos.x);
  out->slot.int8(slot->pos.y);
  out->slot.int8(slot->index);
  out->slot.int8(static_cast<s64>(slot->state));
  out->slot.u64_as_int8(slot->pool_id);
  return written();
}

// A stack written outside the frame flush while the pipeline runs waits for the next flush.
Db_Result<bool> deferred(DatabaseState& db, const ItemStack& stack) {
  item_mark_persist_dirty(db, &stack);
  return written();
}

}  // namespace

Db_Result<bool> db_upsert_item(DatabaseState& db, const ItemStack* stack) {
  if (!stack) return refused("upsert.item_stacks: null stack");
  if (db.async_active && !db.async_flushing) return deferred(db, *stack);
  Item_Row_Params p;
  Db_Result<bool> ready = item_row_params(db, *stack, &p);
  if (!ready.ok) return ready;
  // Both rows as batches of one, the stack's first.
  Db_Item_Rows alone;
  db_item_rows_begin(alone);
  db_row_batch_append(alone.stacks, stack->id, p.stack.values, p.stack.lengths);
  db_row_batch_append(alone.slots, stack->id, p.slot.values, p.slot.lengths);
  const f64 started = db_log_begin();
  Db_Check check = db_row_batch_write(db, alone.stacks);
  if (!check.ok) return refused(db.async_active ? tprint("upsert.item_stacks.async_send failed stack=%", stack->id) : check.error);
  if (!db.async_active) db_log_finish("upsert", "item_stacks", started, 1, "");
  const f64 slot_started = db_log_begin();
  check = db_row_batch_write(db, alone.slots);
  if (!check.ok) return refused(db.async_active ? tprint("upsert.item_slots.async_send failed stack=%", stack->id) : check.error);
  if (!db.async_active) db_log_finish("upsert", "item_slots", slot_started, 1, "");
  return written();
}

Db_Result<bool> db_delete_item(DatabaseState& db, u64 id) {
  Db_Params<3> p;
  p.u64_as_int8(id);
  p.text(db_local_node_id(), DB_OID_TEXT);
  p.u64_as_int8(db_game_node_lease_token());
  if (db.async_active) {
    if (!db_async_send_params(db, "delete", "item_stacks", id, DELETE_STATEMENT, p.count, p.types, p.values, p.lengths,
                              p.formats, 0, PGRES_TUPLES_OK)) {
      return refused(tprint("delete.item_stacks.async_send failed stack=%", id));
    }
    return written();
  }
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, DELETE_STATEMENT, p.count, p.types, p.values, p.lengths,
                                       p.formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "delete", "item_stacks");
  if (check.ok) db_note_fenced_result(db, "item_stacks", result);
  PQclear(result);
  if (!check.ok) return refused(check.error);
  db_log_finish("delete", "item_stacks", started, -1, "");
  return written();
}

void db_item_rows_begin(Db_Item_Rows& rows) {
  Oid types[8];
  for (Oid& t : types) t = DB_OID_INT8;
  db_row_batch_begin(rows.stacks, "upsert", "item_stacks", STACK_ROWS_STATEMENT, 8, types);
  db_row_batch_begin(rows.slots, "upsert", "item_slots", SLOT_ROWS_STATEMENT, 8, types);
  db_fence_object_rows(rows.stacks);
  db_fence_object_rows(rows.slots);
}

Db_Result<bool> db_item_rows_add(DatabaseState& db, Db_Item_Rows& rows, const ItemStack* stack) {
  if (!stack) return refused("upsert.item_stacks: null stack");
  if (!db.async_active) return db_upsert_item(db, stack);
  if (!db.async_flushing) return deferred(db, *stack);
  Item_Row_Params p;
  Db_Result<bool> ready = item_row_params(db, *stack, &p);
  if (!ready.ok) return ready;
  // Both batches send together whenever either would send on its own (a second row of a stack,
  // or a full batch), so no slot row ever goes out ahead of its stack's row.
  if (rows.stacks.rows_by_object.contains(stack->id) || rows.slots.rows_by_object.contains(stack->id) ||
      db_row_batch_rows(rows.stacks) >= DB_ROW_BATCH_MAX_ROWS || db_row_batch_rows(rows.slots) >= DB_ROW_BATCH_MAX_ROWS) {
    if (!db_item_rows_send(db, rows)) return refused(tprint("upsert.item_stacks.async_send failed stack=%", stack->id));
  }
  db_fence_object_rows(rows.stacks);
  db_fence_object_rows(rows.slots);
  if (!db_row_batch_add(db, rows.stacks, stack->id, p.stack.values, p.stack.lengths) ||
      !db_row_batch_add(db, rows.slots, stack->id, p.slot.values, p.slot.lengths)) {
    return refused(tprint("upsert.item_stacks.async_send failed stack=%", stack->id));
  }
  return written();
}

bool db_item_rows_send(DatabaseState& db, Db_Item_Rows& rows) {
  bool stacks_sent = db_row_batch_send(db, rows.stacks);
  // A slot row whose stack row was not sent would refer to nothing in this batch; both wait.
  bool slots_sent = stacks_sent && db_row_batch_send(db, rows.slots);
  if (slots_sent) return true;
  // What stays gathered was not written: those stacks go back on the dirty queue, and the
  // gathered rows are dropped so that they are not sent twice.
  std::vector<u64> unsent = rows.slots.object_ids;
  unsent.insert(unsent.end(), rows.stacks.object_ids.begin(), rows.stacks.object_ids.end());
  log_error_throttled(db.error_lines, DB, "upsert.item_stacks row batch not sent stacks=%; written again next frame",
                      unsent.size());
  db_item_rows_begin(rows);
  for (u64 id : unsent) {
    ItemStack* stack = get_item(id);
    if (stack) item_mark_persist_dirty(db, stack);
  }
  return false;
}

bool db_requeue_item_stack(void* database_state, u64 stack_id) {
  auto* db = static_cast<DatabaseState*>(database_state);
  ItemStack* stack = get_item(stack_id);
  if (!db || !stack) return false;
  item_mark_persist_dirty(*db, stack);
  return true;
}

void db_install_item_requeue_rules(DatabaseState& db) {
  db_add_requeue_rule(db, "upsert", "item_stacks", db_requeue_item_stack, &db);
  db_add_requeue_rule(db, "upsert", "item_slots", db_requeue_item_stack, &db);
}
