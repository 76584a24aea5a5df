// Item stack and slot row writes and the stack delete (see database_items.h). State: main thread
// only, on the main connection.
#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "targets/server/database/database_items.h"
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

constexpr std::string_view STACK_STATEMENT =
    "INSERT INTO item_stacks(id, owner_id, item_type, count, state, simulation_unit_id, revision, finance_sequence) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)" QUORLS_ITEM_STACK_CONFLICT;
constexpr std::string_view SLOT_STATEMENT =
    "INSERT INTO item_slots(stack_id, owner_kind, owner_key, x, y, slot_index, state) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)" QUORLS_ITEM_SLOT_CONFLICT;
constexpr std::string_view STACK_ROWS_STATEMENT =
    "INSERT INTO item_stacks(id, owner_id, item_type, count, state, simulation_unit_id, revision, finance_sequence) "
    "SELECT * FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::int8[], $6::int8[], $7::int8[], "
    "$8::int8[])" QUORLS_ITEM_STACK_CONFLICT;
constexpr std::string_view SLOT_ROWS_STATEMENT =
    "INSERT INTO item_slots(stack_id, owner_kind, owner_key, x, y, slot_index, state) "
    "SELECT * FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::int8[], $6::int8[], "
    "$7::int8[])" QUORLS_ITEM_SLOT_CONFLICT;
constexpr std::string_view DELETE_STATEMENT = "DELETE FROM item_stacks WHERE id = $1";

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
  Db_Params<7> slot;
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
  return written();
}

// One synchronous statement that must answer a command result, timed as one row.
Db_Result<bool> exec_row(DatabaseState& db, std::string_view statement, const char* table, const Oid* types,
                         const char* const* values, const s32* lengths, const s32* formats, s32 count) {
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, statement, count, types, values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "upsert", table);
  PQclear(result);
  if (!check.ok) return refused(check.error);
  db_log_finish("upsert", table, started, 1, "");
  return written();
}

template <s32 N>
bool send_row(DatabaseState& db, const char* table, u64 id, std::string_view statement, const Db_Params<N>& p) {
  return db_async_send_params(db, "upsert", table, id, statement, p.count, p.types, p.values, p.lengths, p.formats, 0,
                              PGRES_COMMAND_OK);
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
  if (db.async_active) {
    if (!send_row(db, "item_stacks", stack->id, STACK_STATEMENT, p.stack)) {
      return refused(tprint("upsert.item_stacks.async_send failed stack=%", stack->id));
    }
    if (!send_row(db, "item_slots", stack->id, SLOT_STATEMENT, p.slot)) {
      return refused(tprint("upsert.item_slots.async_send failed stack=%", stack->id));
    }
    return written();
  }
  Db_Result<bool> stack_row = exec_row(db, STACK_STATEMENT, "item_stacks", p.stack.types, p.stack.values,
                                       p.stack.lengths, p.stack.formats, p.stack.count);
  if (!stack_row.ok) return stack_row;
  return exec_row(db, SLOT_STATEMENT, "item_slots", p.slot.types, p.slot.values, p.slot.lengths, p.slot.formats,
                  p.slot.count);
}

Db_Result<bool> db_delete_item(DatabaseState& db, u64 id) {
  Db_Params<1> p;
  p.u64_as_int8(id);
  if (db.async_active) {
    if (!db_async_send_params(db, "delete", "item_stacks", id, DELETE_STATEMENT, p.count, p.types, p.values, p.lengths,
                              p.formats, 0, PGRES_COMMAND_OK)) {
      return refused(tprint("delete.item_stacks.async_send failed stack=%", id));
    }
    return written();
  }
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, DELETE_STATEMENT, p.count, p.types, p.values, p.lengths,
                                       p.formats, 0);
  Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "delete", "item_stacks");
  PQclear(result);
  if (!check.ok) return refused(check.error);
  db_log_finish("delete", "item_stacks", started, -1, "");
  return written();
}

void db_item_rows_begin(Db_Item_Rows& rows) {
  Oid stack_types[8];
  Oid slot_types[7];
  for (Oid& t : stack_types) t = DB_OID_INT8;
  for (Oid& t : slot_types) t = DB_OID_INT8;
  db_row_batch_begin(rows.stacks, "upsert", "item_stacks", STACK_ROWS_STATEMENT, 8, stack_types);
  db_row_batch_begin(rows.slots, "upsert", "item_slots", SLOT_ROWS_STATEMENT, 7, slot_types);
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
