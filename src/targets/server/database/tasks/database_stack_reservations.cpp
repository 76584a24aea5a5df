// The give-back of reservations no task holds (see database_stack_reservations.h). State: main
// thread only, on the main connection.
#include "targets/server/database/tasks/database_stack_reservations.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_round_trip.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace {

// The stacks are locked by a statement of their own first, in the same transaction, so that a
// task delete or claim that changes one of them is waited for and the release's own snapshot,
// taken after that, sees the task rows it wrote (a claim may write its task's row in its own
// transaction). The live rows' holds are gathered once, so the cost does not grow with the
// number of stacks asked times the number of tasks. The answer: every asked stack that is not
// reserved now, with its stored state.
constexpr std::string_view UNHELD_LOCK_STATEMENT =
    "SELECT id FROM item_stacks WHERE id = ANY($1::int8[]) ORDER BY id FOR UPDATE";
constexpr std::string_view UNHELD_RESERVATIONS_STATEMENT = R"SQL(WITH live_caller AS (
  SELECT node_id FROM game_nodes
  WHERE node_id = $4 AND lease_token = $5 AND simulation_ready AND lease_expires_at > clock_timestamp()
), asked AS MATERIALIZED (
  SELECT s.id, s.state, s.revision
  FROM unnest($1::int8[], $2::int8[], $3::int8[]) AS r(id, unit, epoch)
  JOIN item_stacks s ON s.id = r.id AND s.simulation_unit_id = r.unit
  JOIN item_slots slot ON slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = r.unit
  JOIN simulation_units u ON u.id = r.unit AND u.authority_epoch = r.epoch AND u.ready
  JOIN live_caller caller ON u.owner_node_id = caller.node_id
  WHERE (s.state & 1) = 0
), held AS MATERIALIZED (
  SELECT claimed_tool_id::text AS id FROM tasks WHERE state IN (1, 2, 3) AND claimed_tool_id <> 0
  UNION
  SELECT data->>'itemid' FROM tasks WHERE state IN (1, 2, 3) AND data->>'itemid' IS NOT NULL
), released AS (
  UPDATE item_stacks s SET state = s.state & ~2::int8, revision = s.revision + 1
  FROM asked a
  WHERE s.id = a.id AND (a.state & 2) <> 0 AND a.revision < 9223372036854775807
    AND NOT EXISTS (SELECT 1 FROM held h WHERE h.id = a.id::text)
  RETURNING s.id, s.state, s.revision
)
SELECT id, state, revision FROM released
UNION ALL
SELECT id, state, revision FROM asked WHERE (state & 2) = 0)SQL";

struct Unheld_Candidate {
  u64 stack_id = 0;
  u64 unit_id = 0;
  u64 epoch = 0;
};

// The stacks this node's live tasks hold: the payload their kind names and their tool claim.
std::unordered_set<u64> stacks_held_by_tasks_here() {
  std::unordered_set<u64> held;
  if (!task_manager.tasks) return held;
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    if (task.state != TASK_STATE::QUEUED && task.state != TASK_STATE::ASSIGNED && task.state != TASK_STATE::RUNNING) {
      return;
    }
    if (u64 tool = static_cast<u64>(task.claimed_tool_id)) held.insert(tool);
    // The hauling kinds' carried stack, or the food an eat task holds.
    u64 payload = haul_task_itemid(&task);
    if (auto* eat = task_as<EatTask>(&task)) payload = static_cast<u64>(eat->itemid);
    if (payload != 0) held.insert(payload);
  });
  return held;
}

// RESERVED ground stacks of this node's running units that no task here names, whose resident
// copy is what the store holds (saved and clean).
std::vector<Unheld_Candidate> unheld_reserved_stack_candidates() {
  std::vector<Unheld_Candidate> out;
  std::unordered_set<u64> held;
  bool held_known = false;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!unit.authoritative || !unit.ready) return;
    for (const ItemSlot& slot : unit.world_item_slots.slots) {
      if (slot.stack_id == 0) continue;
      const ItemStack* stack = get_item_raw(slot.stack_id);
      if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED) || !has_flag(stack->state, ITEM_STATE::RESERVED)) {
        continue;
      }
      if (item_persistence_is_dirty(stack) || !item_persistence_is_saved(stack)) continue;
      if (!held_known) {
        held = stacks_held_by_tasks_here();
        held_known = true;
      }
      if (held.contains(stack->id)) continue;
      out.push_back(Unheld_Candidate{stack->id, unit.id, unit.authority_epoch});
    }
  });
  return out;
}

template <typename Field>
std::string unheld_int8_array(const std::vector<Unheld_Candidate>& rows, Field field) {
  std::string out = "{";
  for (const Unheld_Candidate& row : rows) {
    if (out.size() > 1) out += ',';
    out += std::to_string(static_cast<s64>(field(row)));
  }
  out += '}';
  return out;
}

// The stored state of a stack comes in over its resident copy when that copy is older and has not
// changed here since; the change is journalled like any other of the stack.
bool take_unheld_stack_state(u64 id, s64 state, u64 revision) {
  ItemStack* stack = get_item_raw(id);
  if (!stack || stack->revision >= revision || item_persistence_is_dirty(stack)) return false;
  stack->state = static_cast<ITEM_STATE>(state & 0xFF);
  stack->revision = revision;
  item_persistence_mark_saved(stack);
  if (!record_item_committed_change(stack, CommittedWorldOperation::UPDATE)) {
    log_warning(DB, "Could not journal the released reservation of stack %", id);
  }
  return true;
}

}  // namespace

bool db_any_unheld_stack_reservation_candidate() { return !unheld_reserved_stack_candidates().empty(); }

Db_Result<Db_Unheld_Reservations> db_release_unheld_stack_reservations(DatabaseState& db) {
  Db_Result<Db_Unheld_Reservations> out;
  std::vector<Unheld_Candidate> candidates = unheld_reserved_stack_candidates();
  out.value.asked = static_cast<s64>(candidates.size());
  if (candidates.empty()) {
    out.ok = true;
    return out;
  }
  Db_Params<5> params;
  params.text(unheld_int8_array(candidates, [](const Unheld_Candidate& c) { return c.stack_id; }), 0);
  params.text(unheld_int8_array(candidates, [](const Unheld_Candidate& c) { return c.unit_id; }), 0);
  params.text(unheld_int8_array(candidates, [](const Unheld_Candidate& c) { return c.epoch; }), 0);
  params.text(db_local_node_id(), DB_OID_TEXT);
  params.u64_as_int8(db_game_node_lease_token());
  const f64 started = db_log_begin();
  const Db_Batch_Statement statements[] = {
      db_batch_statement("quorls_lock_unheld_reservations", UNHELD_LOCK_STATEMENT, params, 1),
      db_batch_statement("quorls_release_unheld_reservations", UNHELD_RESERVATIONS_STATEMENT, params),
  };
  Db_Batch_Results batch = db_run_batch(db, statements, "unheld stack reservations");
  const PGresult* result = batch.results[1];
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "release", "item_stacks");
  if (!check.ok || !batch.error.empty() || !batch.commit_error.empty()) {
    out.error = !check.ok ? check.error : !batch.error.empty() ? batch.error : batch.commit_error;
    return out;
  }
  const s32 rows = PQntuples(result);
  for (s32 row = 0; row < rows; ++row) {
    Db_Parsed_S64 id = parse_binary_s64(result, row, 0);
    Db_Parsed_S64 state = parse_binary_s64(result, row, 1);
    Db_Parsed_S64 revision = parse_binary_s64(result, row, 2);
    if (!id.ok || !state.ok || !revision.ok || revision.value <= 0) continue;
    if (take_unheld_stack_state(static_cast<u64>(id.value), state.value, static_cast<u64>(revision.value))) {
      out.value.released++;
    }
  }
  db_log_finish("release", "item_stacks", started, rows, tprint("asked=%", out.value.asked));
  if (out.value.released > 0) {
    log_info(DB, "Released % stack reservations no task holds", out.value.released);
  }
  out.ok = true;
  return out;
}
