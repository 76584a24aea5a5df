// The target node's side of a creature hand-off: the receive and the recovery at lease renewal
// (see database_entity_handoff.h). State: main thread only, on the main connection.
#include <vector>

#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/database_entity_handoff.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_injectors.h"

namespace {

// Bound as $1 of the cargo query. It has to be the same number as the owner kind in the source
// side's closure, because both select the same slots.
constexpr s64 RECEIVE_OWNER_KIND_ENTITY = 3;

// The closure wrote the new revision, the target unit and its epoch into the task row, so these
// conditions find the task only as it was moved for this tenure of the unit.
constexpr std::string_view RECEIVE_TASK_STATEMENT =
    "SELECT id, task_type, owner_id, parent_id, assigned_quorl_id, state, location_x, location_y, data::text AS data, "
    "revision, executor_unit_id, executor_unit_epoch, claimed_tool_id, walk_failed FROM tasks "
    "WHERE id = $1 AND revision = $2 AND executor_unit_id = $3 AND executor_unit_epoch = $4";

// The rows of one closure, only while this node owns the unit at the epoch under its live lease.
constexpr std::string_view RECEIVE_ENTITIES_STATEMENT = R"SQL(SELECT entity.id, entity.entity_type, entity.owner_id,
  entity.x, entity.y, entity.health, entity.data::text AS data, entity.simulation_unit_id, entity.revision,
  entity.execution_state
FROM entities entity
JOIN simulation_units unit ON unit.id = entity.simulation_unit_id
JOIN game_nodes owner ON owner.node_id = unit.owner_node_id
WHERE entity.simulation_unit_id = $5 AND unit.authority_epoch = $6 AND unit.owner_node_id = $7 AND unit.ready
  AND owner.lease_token = $8 AND owner.simulation_ready AND owner.lease_expires_at > clock_timestamp()
  AND entity.deleted = false AND octet_length(entity.execution_state) > 0
  AND ((entity.id = $1 AND entity.revision = $2) OR ($3 <> 0 AND entity.id = $3 AND entity.revision = $4))
ORDER BY entity.id)SQL";

// Without a cart $3 is 0 and NULLIF makes it NULL, which matches no slot. The unit condition
// leaves out stacks that the store does not place in the target unit.
constexpr std::string_view RECEIVE_CARGO_STATEMENT =
    "SELECT s.id, s.owner_id, s.item_type, s.count, s.state, s.simulation_unit_id, s.revision, s.finance_sequence, "
    "sl.owner_kind, sl.owner_key, sl.x, sl.y, sl.slot_index, sl.state AS slot_state "
    "FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id "
    "WHERE sl.owner_kind = $1 AND sl.owner_key IN ($2, NULLIF($3, 0)) AND s.simulation_unit_id = $4";

// Every pending row in the ready units this node owns under its live lease, with the active task
// the unit executes for it: a quorl's run state restores only over its task, and a hand-off
// whose call never came has not brought that task here.
constexpr std::string_view HANDOFF_RECOVERY_STATEMENT = R"SQL(SELECT entity.id, entity.entity_type, entity.owner_id,
  entity.x, entity.y, entity.health, entity.data::text AS data, entity.simulation_unit_id, entity.revision,
  entity.execution_state, unit.authority_epoch, assigned.id AS task_id, assigned.revision AS task_revision
FROM entities entity
JOIN simulation_units unit ON unit.id = entity.simulation_unit_id
JOIN game_nodes owner ON owner.node_id = unit.owner_node_id
LEFT JOIN LATERAL (
  SELECT task.id, task.revision FROM tasks task
  WHERE task.assigned_quorl_id = entity.id AND task.executor_unit_id = entity.simulation_unit_id
    AND task.executor_unit_epoch = unit.authority_epoch AND task.state IN (2, 3)
  ORDER BY task.id LIMIT 1
) assigned ON true
WHERE unit.owner_node_id = $1 AND unit.ready AND owner.lease_token = $2 AND owner.simulation_ready
  AND owner.lease_expires_at > clock_timestamp() AND NOT entity.deleted AND octet_length(entity.execution_state) > 0
ORDER BY entity.id)SQL";

// This checks the owner and readiness but not the lease; the recovery query checks the lease
// itself. The cast to text lets the caller compare the answer with "true".
constexpr std::string_view HANDOFF_PENDING_STATEMENT = R"SQL(SELECT EXISTS (
  SELECT 1 FROM entities entity JOIN simulation_units unit ON unit.id = entity.simulation_unit_id
  WHERE unit.owner_node_id = $1 AND unit.ready AND NOT entity.deleted AND octet_length(entity.execution_state) > 0
)::text AS pending)SQL";

Db_Result<bool> handoff_receive_failed(std::string error) {
  Db_Result<bool> out;
  out.error = std::move(error);
  return out;
}

// A missing column reads as 0 like a NULL, and 0 stands for "none" in the ids here. The recovery
// relies on this for the task columns of its left join when a creature has no active task.
u64 handoff_cell_u64(const PGresult* r, s32 row, s32 col) {
  return col < 0 ? 0 : static_cast<u64>(parse_binary_s64(r, row, col).value);  // NULL reads as 0
}

// A binary boolean is a single byte. A missing column, a NULL or a value of another length reads
// as false.
bool handoff_cell_bool(const PGresult* r, s32 row, s32 col) {
  return col >= 0 && !PQgetisnull(r, row, col) && PQgetlength(r, row, col) == 1 && PQgetvalue(r, row, col)[0] != 0;
}

// Goes before each cast from Entity to Quorl or Cart in this code; a null entity is of no kind, so
// callers need no separate test.
bool handoff_is_kind(const Entity* entity, const Type_Info* kind) { return entity && entity->entity_type == kind; }

// The epoch must be equal, not merely recent: a unit that was given up and taken again has another
// epoch, and rows moved for the old one must not go into it.
bool handoff_unit_available(const SimulationUnit* unit, u64 epoch) {
  return unit && unit->authoritative && unit->ready && unit->authority_epoch == epoch;
}

// An id of 0 or a creature that is not resident is ignored, so a hand-off without a cart needs no
// special case. The other lifecycle flags are kept.
void handoff_freeze(u64 id) {
  Entity* entity = id ? get_entity_raw(id) : nullptr;
  if (entity) entity->lifecycle_state = entity->lifecycle_state | ENTITY_STATE::FROZEN;
}

// The creature and the cart restored by this receive (0 where nothing was restored).
struct Handoff_Members {
  u64 creature = 0;
  u64 cart = 0;
  // Run on each failure after the creature rows were restored, so that nothing acts here while its
  // row is still pending.
  void freeze_all() const {
    handoff_freeze(creature);
    handoff_freeze(cart);
  }
};

// The task row at the moved revision into the task manager, saved at that revision.
Db_Result<bool> handoff_receive_task(DatabaseState& db, u64 id, u64 task_id_value, u64 task_revision,
                                     u64 target_unit_id, u64 target_epoch) {
  Db_Params<4> params;
  params.u64_as_int8(task_id_value);
  params.u64_as_int8(task_revision);
  params.u64_as_int8(target_unit_id);
  params.u64_as_int8(target_epoch);
  PGresult* r = db_pq_exec_params(db, RECEIVE_TASK_STATEMENT, params.count, params.types, params.values, params.lengths,
                                  params.formats, 1);
  Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "receive", "tasks.handoff");
  if (!check.ok) {
    PQclear(r);
    return handoff_receive_failed(check.error);
  }
  // No row means that the task is no longer at this revision, unit and epoch, for example because
  // the unit changed epoch after the closure.
  if (PQntuples(r) != 1) {
    PQclear(r);
    return handoff_receive_failed("received entity handoff task revision is unavailable");
  }
  Db_Kind kind = db_task_type_from_id(db, static_cast<s64>(handoff_cell_u64(r, 0, PQfnumber(r, "task_type"))));
  u64 owner_id = handoff_cell_u64(r, 0, PQfnumber(r, "owner_id"));
  u64 parent_id = handoff_cell_u64(r, 0, PQfnumber(r, "parent_id"));
  u64 assigned = handoff_cell_u64(r, 0, PQfnumber(r, "assigned_quorl_id"));
  u64 state = handoff_cell_u64(r, 0, PQfnumber(r, "state"));
  vec2l location{static_cast<s64>(handoff_cell_u64(r, 0, PQfnumber(r, "location_x"))),
                 static_cast<s64>(handoff_cell_u64(r, 0, PQfnumber(r, "location_y")))};
  // The data is only viewed, not copied, so the result must not be cleared until the payload has
  // been applied below.
  std::string_view data = db_text_value(r, 0, PQfnumber(r, "data"));
  u64 claimed_tool = handoff_cell_u64(r, 0, PQfnumber(r, "claimed_tool_id"));
  bool walk_failed = handoff_cell_bool(r, 0, PQfnumber(r, "walk_failed"));
  // The task must belong to the creature being received and be in state 2 or 3, the same states
  // that the source's closure and the recovery query accept.
  bool usable = kind && kind != db_no_kind() && assigned == id && (state == 2 || state == 3);
  Task* task = nullptr;
  if (usable) {
    task = find_task_in_storage(*task_manager.tasks, task_id_value);
    const TaskPersistenceState* persisted = task ? task_persistence_state(task_id_value, false) : nullptr;
    // With the row at revision 8, a resident task at 9 is kept, and so is one at 8 with unsaved
    // changes. One at 7, or a clean one at 8, is overwritten from the row.
    if (task && (task->revision > task_revision || (persisted && persisted->dirty))) {
      // This node already runs the task past the row (a call that came twice): the row would
      // roll it back and mark the older state saved.
      PQclear(r);
      Db_Result<bool> kept;
      kept.ok = true;
      kept.value = true;
      return kept;
    }
    if (task) {
      // A resident task is updated in place instead of being injected a second time under the same
      // id. If the payload does not apply, the pointer is dropped and the receive fails below.
      if (!db_apply_task_to_existing(task, kind, owner_id, parent_id, assigned, TASK_STATE(state), location, data)) {
        task = nullptr;
      }
    } else {
      task = db_inject_task(&task_manager, kind, task_id_value, owner_id, parent_id, assigned, TASK_STATE(state),
                            location, data);
    }
  }
  PQclear(r);
  if (!task) return handoff_receive_failed("received entity handoff task payload is invalid");
  // The task takes over the row's revision, executor and claimed tool before it is marked saved,
  // so that what counts as saved is what the row holds.
  task->revision = task_revision;
  task->executor_unit_id = simulation_unit_id{target_unit_id};
  task->executor_unit_epoch = target_epoch;
  task->claimed_tool_id = item_id{claimed_tool};
  task->walk_failed = walk_failed;
  task_persistence_mark_saved(task);
  Db_Result<bool> out;
  out.ok = true;
  out.value = true;
  return out;
}

// The shapes a closure may have: a creature alone, or a quorl with the cart hitched to it.
bool handoff_shape_valid(const Entity* creature, const Entity* cart, u64 task_id_value) {
  if (!creature) return false;
  const bool quorl = handoff_is_kind(creature, type_of<Quorl>());
  if (task_id_value != 0 && !quorl) return false;  // a task travels only with a quorl
  // The link must hold from both ends: the quorl names this cart as towed, and the cart is hitched
  // and names this quorl. A one-sided link is refused.
  if (cart) {
    if (!quorl || !handoff_is_kind(cart, type_of<Cart>())) return false;
    const Quorl* q = reinterpret_cast<const Quorl*>(creature);
    const Cart* c = reinterpret_cast<const Cart*>(cart);
    return q->towed_cart_id == cart->id && c->state == CART_STATE::HITCHED && c->hitched_quorl_id == creature->id;
  }
  // A quorl that arrives alone must tow nothing; otherwise its cart was left out of the closure.
  if (quorl) return static_cast<u64>(reinterpret_cast<const Quorl*>(creature)->towed_cart_id) == 0;
  // A cart may come alone only when it is unhitched and names no quorl; a hitched one has to
  // arrive with its quorl.
  if (handoff_is_kind(creature, type_of<Cart>())) {
    const Cart* c = reinterpret_cast<const Cart*>(creature);
    return c->state != CART_STATE::HITCHED && static_cast<u64>(c->hitched_quorl_id) == 0;
  }
  return true;
}

// Loads the stacks the creature and the cart carry into the unit; the kept ids are those the
// store holds for them there. Stacks this node already holds from an earlier receive of the same
// rows (one whose clear failed) are not loaded twice.
Db_Result<bool> handoff_receive_cargo(DatabaseState& db, const Entity* creature, u64 cart_id, u64 target_unit_id,
                                      std::vector<u64>& kept) {
  Db_Params<4> params;
  params.int8(RECEIVE_OWNER_KIND_ENTITY);
  params.u64_as_int8(static_cast<u64>(creature->id));
  params.u64_as_int8(cart_id);
  params.u64_as_int8(target_unit_id);
  PGresult* r = db_pq_exec_params(db, RECEIVE_CARGO_STATEMENT, params.count, params.types, params.values,
                                  params.lengths, params.formats, 1);
  Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "receive", "item_stacks.handoff");
  if (!check.ok) {
    PQclear(r);
    return handoff_receive_failed(check.error);
  }
  const s32 id_column = PQfnumber(r, "id");
  // Stays true when there are no rows, so a creature that carries nothing skips the load and
  // passes with an empty list.
  bool all_held = true;
  for (s32 row = 0; row < PQntuples(r); row++) {
    kept.push_back(handoff_cell_u64(r, row, id_column));
    all_held &= get_item_raw(kept.back()) != nullptr;
  }
  // Both branches give up the result: it is cleared here when every stack is already resident, and
  // otherwise handed to the item reader, which frees it. It must not be used after this point.
  if (all_held) {
    PQclear(r);
  } else if (!db_read_items_for_chunk(db, world_to_chunk(creature->p), r, false)) {
    return handoff_receive_failed("received entity handoff cargo hydration failed");
  }
  // Checks what is now in memory, not what the rows said. Each stack must be resident, have its
  // slot in the target unit's pool and be held by the creature or the cart. With cart_id 0 the
  // creature is the only holder accepted, so a holder key of 0 cannot pass as the missing cart.
  for (u64 stack_id : kept) {
    const ItemSlot* slot = get_item_raw(stack_id) ? get_item_slot(stack_id) : nullptr;
    const u64 holder = slot ? slot->owner.key : 0;
    if (!slot || slot->pool_id != target_unit_id || slot->owner.kind != OWNER_KIND::ENTITY ||
        (holder != static_cast<u64>(creature->id) && (cart_id == 0 || holder != cart_id))) {
      return handoff_receive_failed("received entity handoff cargo closure is invalid");
    }
  }
  Db_Result<bool> out;
  out.ok = true;
  out.value = true;
  return out;
}

// Runs only after the stored snapshot was cleared. The resident snapshot and the frozen flag go
// first and the CREATE change is recorded last, when the creature is already active. An id of 0
// does nothing, which covers a hand-off without a cart.
void handoff_activate(u64 id) {
  Entity* entity = id ? get_entity_raw(id) : nullptr;
  if (!entity) return;
  array_free(entity->execution_state);
  entity->lifecycle_state = entity->lifecycle_state & ~ENTITY_STATE::FROZEN;
  record_entity_committed_change(entity, CommittedWorldOperation::CREATE);
}

// A creature that stays frozen fails again at every renewal: its line is written at the 1st,
// 2nd, 3rd, 4th, 8th, 16th ... failure in a row.
bool handoff_recovery_line_due(DatabaseState& db, u64 id) {
  // Every call counts as a failure, whether or not a line is due, so it must be called once per
  // failed attempt.
  u64 failures = ++*db.handoff_recovery_failures.find_or_add(id).value;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, so the 8th failure is
  // written, while 6 & 5 is 4 and the 6th is not.
  return failures <= 4 || (failures & (failures - 1)) == 0;
}

// What the recovery keeps of a pending row after its restore, because the result set is freed
// before the second pass begins.
struct Handoff_Remembered_Row {
  u64 id = 0;
  u64 revision = 0;
  u64 unit_id = 0;
};

const Handoff_Remembered_Row* handoff_remembered(const std::vector<Handoff_Remembered_Row>& rows, u64 id) {
  for (const Handoff_Remembered_Row& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The closure the recovery hands to the receive; `skip` when the restored rows do not form one.
struct Handoff_Recovered_Closure {
  bool skip = false;
  // An id of 0 with revision 0 means none, the form in which db_receive_entity_handoff accepts a
  // missing cart or task.
  u64 cart = 0, cart_revision = 0, task = 0, task_revision = 0;
};

Handoff_Recovered_Closure handoff_recovered_closure(const std::vector<Handoff_Remembered_Row>& rows,
                                                    const Handoff_Remembered_Row& row) {
  Handoff_Recovered_Closure out;
  Entity* entity = get_entity_raw(row.id);
  if (!entity) {
    out.skip = true;
    return out;
  }
  if (handoff_is_kind(entity, type_of<Cart>())) {
    out.skip = static_cast<u64>(reinterpret_cast<Cart*>(entity)->hitched_quorl_id) != 0;  // goes with its quorl
    return out;
  }
  // Other kinds travel alone, without cart or task, so the empty closure is right for them.
  if (!handoff_is_kind(entity, type_of<Quorl>())) return out;
  const Quorl* quorl = reinterpret_cast<const Quorl*>(entity);
  // Both ids come from the restored quorl; the revisions to go with them are found below.
  out.cart = static_cast<u64>(quorl->towed_cart_id);
  out.task = static_cast<u64>(quorl->taskid);
  u64 hitched = 0;
  s32 hitched_count = 0;
  // Looks for the link from the cart's side. If the quorl tows cart 40 but restored cart 41 names
  // this quorl, or if two carts name it, the rows contradict each other and the closure is
  // skipped. A towed cart that names another quorl gets past this function, but
  // handoff_shape_valid refuses it.
  for (const Handoff_Remembered_Row& other : rows) {
    const Entity* cart = get_entity_raw(other.id);
    if (handoff_is_kind(cart, type_of<Cart>()) && reinterpret_cast<const Cart*>(cart)->hitched_quorl_id == entity->id) {
      hitched = other.id;
      hitched_count++;
    }
  }
  if (hitched_count > 1 || (hitched_count == 1 && hitched != out.cart)) {
    out.skip = true;
    return out;
  }
  if (out.cart != 0) {
    // The cart needs a restored pending row of its own in the same unit. Its revision is taken
    // from that row because the receive matches revisions exactly.
    const Handoff_Remembered_Row* cart_row = handoff_remembered(rows, out.cart);
    const Entity* cart = get_entity_raw(out.cart);
    if (!cart_row || !handoff_is_kind(cart, type_of<Cart>()) || static_cast<u64>(cart->unit_id) != row.unit_id ||
        reinterpret_cast<const Cart*>(cart)->state != CART_STATE::HITCHED) {
      out.skip = true;
      return out;
    }
    out.cart_revision = cart_row->revision;
  }
  if (out.task != 0) {
    // The first pass has already tried to bring the task here, so a task still absent means that
    // this quorl cannot be received now.
    const Task* task = find_task_in_storage(*task_manager.tasks, out.task);
    if (!task) {
      out.skip = true;
      return out;
    }
    out.task_revision = task->revision;
  }
  return out;
}

}  // namespace

Db_Result<bool> db_receive_entity_handoff(DatabaseState& db, u64 id, u64 revision, u64 cart_id, u64 cart_revision,
                                          u64 task_id_value, u64 task_revision, u64 target_unit_id, u64 target_epoch,
                                          std::string_view target_node_id, u64 target_lease_token) {
  // Cart and task each need an id and a revision together: cart 12 with revision 0 is refused, as
  // is a cart equal to the creature. Nothing has been read or changed at this point.
  if (id == 0 || revision == 0 || target_unit_id == 0 || target_epoch == 0 || target_node_id.empty() ||
      target_lease_token == 0 || (task_id_value == 0) != (task_revision == 0) ||
      (cart_id == 0) != (cart_revision == 0) || cart_id == id) {
    return handoff_receive_failed("invalid received entity handoff");
  }
  // The local unit is checked first, so a node that does not run the unit at this epoch stops
  // before any query.
  SimulationUnit* unit = get_simulation_unit(target_unit_id);
  if (!handoff_unit_available(unit, target_epoch)) {
    return handoff_receive_failed("received entity handoff targets unavailable local authority");
  }
  // The task comes before the creature, because a quorl's run state restores only over its task. A
  // failure here returns with no creature restored, so there is nothing to freeze.
  if (task_id_value != 0) {
    Db_Result<bool> task = handoff_receive_task(db, id, task_id_value, task_revision, target_unit_id, target_epoch);
    if (!task.ok) return task;
  }

  Db_Params<8> params;
  params.u64_as_int8(id);
  params.u64_as_int8(revision);
  params.u64_as_int8(cart_id);
  params.u64_as_int8(cart_revision);
  params.u64_as_int8(target_unit_id);
  params.u64_as_int8(target_epoch);
  params.text(target_node_id, DB_OID_TEXT);
  params.u64_as_int8(target_lease_token);
  // The store checks ownership, epoch and lease again, since the unit in memory may lag behind it.
  PGresult* rows = db_pq_exec_params(db, RECEIVE_ENTITIES_STATEMENT, params.count, params.types, params.values,
                                     params.lengths, params.formats, 1);
  Db_Check check = db_result_ok(rows, PGRES_TUPLES_OK, "receive", "entities.handoff");
  if (!check.ok) {
    PQclear(rows);
    return handoff_receive_failed(check.error);
  }
  // A cart that is expected but not found leaves one row where two are needed, and the receive
  // stops before restoring half of the closure. No row at all can also mean that the lease or the
  // epoch no longer holds.
  if (PQntuples(rows) != (cart_id != 0 ? 2 : 1)) {
    PQclear(rows);
    return handoff_receive_failed("received entity handoff closure is incomplete");
  }
  Handoff_Members members;
  bool restored = true;
  // The loop goes on after a row that failed. A restore may report failure and still yield an
  // entity, and each such entity must be noted in members so that freeze_all reaches it.
  for (s32 row = 0; row < PQntuples(rows); row++) {
    Db_Entity_Restore entity = db_restore_entity_row(db, rows, row, unit);
    restored &= entity.ok;
    if (!entity.entity) continue;
    u64 restored_id = static_cast<u64>(entity.entity->id);
    if (restored_id == id) members.creature = id;
    if (cart_id != 0 && restored_id == cart_id) members.cart = cart_id;
  }
  PQclear(rows);
  Entity* creature = members.creature ? get_entity_raw(members.creature) : nullptr;
  Entity* cart = members.cart ? get_entity_raw(members.cart) : nullptr;
  if (!restored || !creature || (cart_id != 0 && !cart) || !handoff_shape_valid(creature, cart, task_id_value)) {
    members.freeze_all();
    return handoff_receive_failed("received entity handoff execution snapshot is invalid");
  }

  // Cargo is loaded while the snapshots are still stored, so a failure leaves the rows pending and
  // the recovery can try the whole closure again.
  std::vector<u64> cargo;
  Db_Result<bool> loaded = handoff_receive_cargo(db, creature, cart_id, target_unit_id, cargo);
  if (!loaded.ok) {
    members.freeze_all();
    return loaded;
  }

  // This is the point of no return. Until the clear succeeds the rows stay pending and the
  // creatures must not run; afterwards the recovery no longer finds them, and only work in memory
  // is left. An ok result with a false value means that a fence no longer held.
  Db_Result<bool> cleared = db_clear_entity_execution_state(db, id, revision, cart_id, cart_revision, target_unit_id,
                                                            target_epoch, target_node_id, target_lease_token);
  if (!cleared.ok || !cleared.value) {
    members.freeze_all();
    return handoff_receive_failed(cleared.error.empty() ? "received entity handoff lost authority before activation"
                                                        : cleared.error);
  }
  // The carriers' CREATE changes are recorded before those of the stacks they hold.
  handoff_activate(members.creature);
  handoff_activate(members.cart);
  for (u64 stack_id : cargo) {
    if (ItemStack* stack = get_item_raw(stack_id)) record_item_committed_change(stack, CommittedWorldOperation::CREATE);
  }
  Db_Result<bool> out;
  out.ok = true;
  out.value = true;
  return out;
}

Db_Result<bool> db_entity_handoffs_pending(DatabaseState& db, std::string_view target_node_id) {
  Db_Result<bool> out;
  Db_Params<1> params;
  params.text(target_node_id, DB_OID_TEXT);
  PGresult* result = db_pq_exec_params(db, HANDOFF_PENDING_STATEMENT, params.count, params.types, params.values,
                                       params.lengths, params.formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "entities.handoff");
  // EXISTS yields exactly one row, so any other number is reported as an error and not as "nothing
  // pending".
  if (check.ok && PQntuples(result) == 1) {
    out.ok = true;
    out.value = db_text_value(result, 0, 0) == "true";
  } else {
    out.error = check.ok ? "pending entity handoff check returned no row" : check.error;
  }
  PQclear(result);
  return out;
}

Db_Result<s64> db_recover_pending_entity_handoffs(DatabaseState* db, std::string_view target_node_id,
                                                  u64 target_lease_token) {
  Db_Result<s64> out;
  if (!db || target_lease_token == 0 || target_node_id.empty()) {
    out.error = "invalid pending entity handoff recovery fence";
    return out;
  }
  Db_Params<2> params;
  params.text(target_node_id, DB_OID_TEXT);
  params.u64_as_int8(target_lease_token);
  PGresult* rows = db_pq_exec_params(*db, HANDOFF_RECOVERY_STATEMENT, params.count, params.types, params.values,
                                     params.lengths, params.formats, 1);
  Db_Check check = db_result_ok(rows, PGRES_TUPLES_OK, "recover", "entities.handoff");
  if (!check.ok) {
    PQclear(rows);
    out.error = check.error;
    return out;
  }
  const s32 id_column = PQfnumber(rows, "id");
  const s32 unit_column = PQfnumber(rows, "simulation_unit_id");
  const s32 epoch_column = PQfnumber(rows, "authority_epoch");
  const s32 revision_column = PQfnumber(rows, "revision");
  const s32 task_column = PQfnumber(rows, "task_id");
  const s32 task_revision_column = PQfnumber(rows, "task_revision");
  // The two task columns are not required here: if absent they read as 0, the same as a creature
  // without an active task.
  if (id_column < 0 || unit_column < 0 || epoch_column < 0 || revision_column < 0) {
    PQclear(rows);
    out.error = "pending entity handoff recovery result is incomplete";
    return out;
  }
  // Failure counts are kept only for rows still pending, so a creature that leaves and later
  // sticks again starts from its first line.
  Hash_Table<u64, u64> still_pending;
  for (s32 row = 0; row < PQntuples(rows); row++) {
    u64 id = handoff_cell_u64(rows, row, id_column);
    if (const u64* failures = db->handoff_recovery_failures.find(id)) still_pending.set(id, *failures);
  }
  db->handoff_recovery_failures = std::move(still_pending);

  std::vector<Handoff_Remembered_Row> restored;
  // First pass: restore every row before any closure is formed. The rows come in id order, so the
  // cart of quorl 5 may be row 12 and would not be resident yet if each row were finished in turn.
  // A row that fails is logged when due and passed over, and the others go on.
  for (s32 row = 0; row < PQntuples(rows); row++) {
    Handoff_Remembered_Row entry{handoff_cell_u64(rows, row, id_column), handoff_cell_u64(rows, row, revision_column),
                                 handoff_cell_u64(rows, row, unit_column)};
    SimulationUnit* unit = get_simulation_unit(entry.unit_id);
    // The row carries the unit's epoch as stored. If it differs from the epoch in memory, this
    // node's view of the unit is out of step and the creature has to wait.
    if (!handoff_unit_available(unit, handoff_cell_u64(rows, row, epoch_column))) {
      if (handoff_recovery_line_due(*db, entry.id)) {
        log_error(DB, "Pending entity handoff remains frozen entity=% unit=%: local authority is unavailable.",
                  entry.id, entry.unit_id);
      }
      continue;
    }
    // A task this node lacks, or holds at another revision, is taken from its row first; when
    // that fails, the restore below fails and says so.
    const u64 task = handoff_cell_u64(rows, row, task_column);
    const u64 task_revision = handoff_cell_u64(rows, row, task_revision_column);
    const Task* present = task ? find_task_in_storage(*task_manager.tasks, task) : nullptr;
    // With the row at revision 8, a task held at 7 is fetched again, while one held at 8 is left
    // alone and costs no query.
    if (task != 0 && (!present || present->revision != task_revision)) {
      handoff_receive_task(*db, entry.id, task, task_revision, entry.unit_id, unit->authority_epoch);
    }
    if (!db_restore_entity_row(*db, rows, row, unit).ok) {
      if (handoff_recovery_line_due(*db, entry.id)) {
        log_error(DB, "Pending entity handoff remains frozen entity=% unit=%: execution snapshot is invalid.", entry.id,
                  entry.unit_id);
      }
      continue;
    }
    restored.push_back(entry);
  }
  PQclear(rows);

  // Second pass: each remembered row is turned into a closure and goes through the same receive as
  // a hand-off that was called for, with all of its fences. A hitched cart is skipped here because
  // its quorl's closure brings it along.
  for (const Handoff_Remembered_Row& row : restored) {
    Handoff_Recovered_Closure closure = handoff_recovered_closure(restored, row);
    if (closure.skip) continue;
    SimulationUnit* unit = get_simulation_unit(row.unit_id);
    // A unit that is gone by now gives epoch 0, which the receive refuses as an invalid argument.
    Db_Result<bool> received = db_receive_entity_handoff(
        *db, row.id, row.revision, closure.cart, closure.cart_revision, closure.task, closure.task_revision,
        row.unit_id, unit ? unit->authority_epoch : 0, target_node_id, target_lease_token);
    if (received.ok && received.value) {
      // Counts closures, not creatures: a quorl received with its cart adds 1.
      out.value++;
      db->handoff_recovery_failures.remove(row.id);
      continue;
    }
    // Uses the same count as the first pass, so failures of either kind in a row add up for one
    // creature.
    if (handoff_recovery_line_due(*db, row.id)) {
      log_error(DB, "Pending entity handoff remains frozen entity=% unit=% error=%.", row.id, row.unit_id,
                received.error.empty() ? std::string("activation fence changed") : received.error);
    }
  }
  // Ok means that the pass ran to its end, even if some creatures stayed frozen; the value tells
  // how many hand-offs were activated.
  out.ok = true;
  return out;
}
