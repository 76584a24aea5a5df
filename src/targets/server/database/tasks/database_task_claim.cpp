// The durable task assignment claim (see database_task_store.h). State: main thread only, on
// the main connection; db_run_task_claim_statement touches only the connection it is given.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/model/task_manager.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_round_trip.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_claim.h"
#include "targets/server/database/tasks/database_task_store.h"

namespace {

constexpr u64 MAX_CLAIMABLE_REVISION = 0x7FFFFFFFFFFFFFFEull;  // the claim adds 1 to it
constexpr std::string_view CLAIM_REFUSED_LABEL = "claim.tasks refused";

// The claim is a short train of statements sent as one batch, so one transaction: each is small,
// so the server's executor start-up per claim stays small, and parts a claim does not need are
// not sent. A fence that does not hold fails its statement with the refusal error, which rolls
// the whole batch back and skips what follows; a refused claim thus changes no row.
//
// Checks and locks. The whole tree is locked in id order, then the tool and payload stacks in id
// order; every check reads the locked (latest committed) rows. The fences: this node's live lease,
// the executing unit at its epoch, the quorl in that unit, the task next in tree order with
// nothing else of its tree active, and its stacks where the task expects them.
// The children of each tree row are looked up one parent at a time (the OFFSET 0 keeps the
// planner from folding that lookup into a join): as a join, a plan made before `tasks` has
// statistics hashes the whole table on every claim. The tree's state is folded into arrays in
// one pass over the locked rows, so finding the next task needs no join.
constexpr const char* CLAIM_PREPARED_NAME = "quorls_task_claim";
constexpr std::string_view CLAIM_STATEMENT = R"SQL(WITH RECURSIVE task_ancestors AS (
  SELECT id, parent_id, ARRAY[id] AS seen FROM tasks WHERE id = $1
  UNION ALL
  SELECT p.id, p.parent_id, a.seen || p.id FROM tasks p JOIN task_ancestors a ON p.id = a.parent_id
  WHERE NOT p.id = ANY(a.seen)
), task_tree AS (
  SELECT t.id, ARRAY[t.order_index, t.id] AS path, ARRAY[t.id] AS visited
  FROM tasks t
  WHERE t.id = (SELECT min(id) FROM task_ancestors WHERE parent_id IS NULL)
  UNION ALL
  SELECT c.id, tree.path || ARRAY[c.order_index, c.id], tree.visited || c.id
  FROM task_tree tree
  CROSS JOIN LATERAL (SELECT c.id, c.order_index FROM tasks c WHERE c.parent_id = tree.id OFFSET 0) c
  WHERE NOT c.id = ANY(tree.visited)
), locked_tree AS MATERIALIZED (
  SELECT t.id, t.parent_id, t.state, t.revision, t.assigned_quorl_id, t.executor_unit_id, t.owner_id, t.task_type,
         t.data, t.claimed_tool_id
  FROM tasks t
  WHERE t.id = ANY (ARRAY(SELECT id FROM task_tree))
  ORDER BY t.id
  FOR UPDATE OF t
), tree_state AS (
  SELECT COALESCE(array_agg(id) FILTER (WHERE state IN (1, 2, 3)), '{}') AS active,
         COALESCE(array_agg(parent_id) FILTER (WHERE state IN (1, 2, 3) AND parent_id IS NOT NULL), '{}') AS with_active_child,
         count(*) FILTER (WHERE id <> $1 AND state IN (2, 3)) AS others_active
  FROM locked_tree
), current_task AS MATERIALIZED (
  SELECT lt.owner_id, lt.task_type, lt.data, lt.claimed_tool_id FROM locked_tree lt CROSS JOIN tree_state tree_state
  WHERE lt.id = $1 AND lt.revision = $2 AND lt.state = 1 AND lt.assigned_quorl_id IS NULL
    AND lt.executor_unit_id IS NULL AND lt.revision < 9223372036854775807 AND tree_state.others_active = 0
    AND lt.id = (SELECT (min(tree.path))[array_length(min(tree.path), 1)] FROM task_tree tree
                 WHERE tree.id = ANY (tree_state.active) AND NOT tree.id = ANY (tree_state.with_active_child))
    AND EXISTS (
      SELECT 1 FROM game_nodes caller
      JOIN simulation_units u ON u.id = $4 AND u.owner_node_id = caller.node_id
      JOIN entities quorl ON quorl.id = $3
      WHERE caller.node_id = $6 AND caller.lease_token = $7 AND caller.simulation_ready
        AND caller.lease_expires_at > clock_timestamp() AND u.authority_epoch = $5 AND u.ready
        AND quorl.simulation_unit_id = u.id AND NOT quorl.deleted AND quorl.owner_id = lt.owner_id)
), stack_locks AS MATERIALIZED (
  SELECT s.id, s.item_type, s.count, s.state, s.owner_id, s.simulation_unit_id, s.revision FROM item_stacks s
  WHERE s.id = ANY (ARRAY[$9, $12]) AND s.id <> 0 AND EXISTS (SELECT 1 FROM current_task)
  ORDER BY s.id
  FOR UPDATE
), checked AS (
  SELECT 1 FROM current_task ct
  WHERE ($9 = 0 OR EXISTS (
      SELECT 1 FROM stack_locks s
      JOIN item_slots slot ON slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = $16
      JOIN simulation_units u ON u.id = $16 AND u.authority_epoch = $17 AND u.ready
      JOIN game_nodes g ON g.node_id = u.owner_node_id
      WHERE $16 <> 0 AND $17 > 0 AND $11 > 0 AND s.id = $9 AND s.simulation_unit_id = $16
        AND g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
        AND (slot.x >> 5) >= u.min_x AND (slot.x >> 5) < u.min_x + u.size
        AND (slot.y >> 5) >= u.min_y AND (slot.y >> 5) < u.min_y + u.size
        AND s.owner_id = ct.owner_id AND s.count > 0 AND s.revision < 9223372036854775807 AND s.revision = $11
        AND (s.state & 1) = 0
        AND (ct.claimed_tool_id = $9 OR (ct.claimed_tool_id = 0 AND (s.state & 2) = 0))))
    AND ($12 = 0 OR EXISTS (
      SELECT 1 FROM stack_locks s
      JOIN item_slots slot ON slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = s.simulation_unit_id
      JOIN simulation_units u ON u.id = s.simulation_unit_id AND u.ready
      JOIN game_nodes g ON g.node_id = u.owner_node_id
      WHERE ($9 = 0 OR $12 <> $9) AND s.id = $12
        AND g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
        AND (slot.x >> 5) >= u.min_x AND (slot.x >> 5) < u.min_x + u.size
        AND (slot.y >> 5) >= u.min_y AND (slot.y >> 5) < u.min_y + u.size
        AND ((u.id = $18 AND u.authority_epoch = $19 AND $18 <> 0 AND $19 <> 0)
             OR (ct.task_type = $10 AND $18 = 0 AND $19 = 0 AND (s.state & 2) <> 0))
        AND COALESCE(NULLIF($8::jsonb->>'itemid', '')::bigint, 0) = $12
        AND s.count > 0 AND s.revision < 9223372036854775807 AND (s.state & 1) = 0
        AND ($14 = 0 OR s.item_type = $14)
        AND ($15 = 0 OR s.owner_id = ct.owner_id)
        AND (($13 <> 0 AND s.revision = $13) OR ($13 = 0 AND (s.state & 2) <> 0))
        AND (COALESCE(NULLIF(ct.data->>'itemid', '')::bigint, 0) = $12
             OR (COALESCE(NULLIF(ct.data->>'itemid', '')::bigint, 0) = 0 AND $13 > 0 AND (s.state & 2) = 0))))
)
SELECT CASE WHEN count(*) = 1 THEN $1 ELSE ('claim.tasks refused rows=' || count(*))::int8 END FROM checked)SQL";

// A stockpile haul's own fences, sent only for one: the stack its stored data names still lies
// at the data's source location inside a running unit, and its stockpile still holds the task's
// location. Any other task kind passes.
constexpr const char* CLAIM_PILE_PREPARED_NAME = "quorls_task_claim_pile";
constexpr std::string_view CLAIM_PILE_STATEMENT = R"SQL(WITH checked AS (
  SELECT 1 FROM tasks ct
  WHERE ct.id = $1 AND (ct.task_type <> $10 OR (
    EXISTS (
      SELECT 1 FROM item_stacks s
      JOIN item_slots slot ON slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = s.simulation_unit_id
      JOIN simulation_units u ON u.id = s.simulation_unit_id AND u.ready
      JOIN game_nodes g ON g.node_id = u.owner_node_id
      WHERE s.id = COALESCE(NULLIF(ct.data->>'itemid', '')::bigint, 0)
        AND g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
        AND slot.x = (ct.data->'source_location'->>'x')::bigint
        AND slot.y = (ct.data->'source_location'->>'y')::bigint
        AND (slot.x >> 5) >= u.min_x AND (slot.x >> 5) < u.min_x + u.size
        AND (slot.y >> 5) >= u.min_y AND (slot.y >> 5) < u.min_y + u.size
        AND s.owner_id = ct.owner_id AND s.count > 0 AND (s.state & 1) = 0)
    AND EXISTS (
      SELECT 1 FROM stockpiles pile
      JOIN simulation_units u ON (ct.location_x >> 5) >= u.min_x AND (ct.location_x >> 5) < u.min_x + u.size
                             AND (ct.location_y >> 5) >= u.min_y AND (ct.location_y >> 5) < u.min_y + u.size
                             AND u.ready
      JOIN game_nodes g ON g.node_id = u.owner_node_id
      WHERE pile.id = COALESCE(NULLIF(ct.data->>'stockpileid', '')::bigint, 0) AND pile.owner_id = ct.owner_id
        AND g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
        AND pile.start_x <= ct.location_x AND ct.location_x < pile.end_x
        AND pile.start_y <= ct.location_y AND ct.location_y < pile.end_y)))
)
SELECT CASE WHEN count(*) = 1 THEN $1 ELSE ('claim.tasks refused rows=' || count(*))::int8 END FROM checked)SQL";

// The writes, once every check held: the stacks reserved (the revision rises only for a stack
// not reserved yet), then the task assigned. Neither changes a key column the checks did not
// already prove. A stored stockpile haul is claimed only behind its own fences ($20: they were
// sent), whatever kind the task has here.
constexpr const char* CLAIM_WRITE_PREPARED_NAME = "quorls_task_claim_write";
constexpr std::string_view CLAIM_WRITE_STATEMENT = R"SQL(WITH reserved AS (
  UPDATE item_stacks s
  SET state = s.state | 2, revision = s.revision + CASE WHEN (s.state & 2) = 0 THEN 1 ELSE 0 END
  WHERE s.id = ANY (ARRAY[$9, $12]) AND s.id <> 0
  RETURNING s.id
), claimed AS (
  UPDATE tasks t
  SET assigned_quorl_id = $3, state = 2, data = $8::jsonb, revision = t.revision + 1, executor_unit_id = $4,
      executor_unit_epoch = $5, claimed_tool_id = $9, walk_failed = false
  WHERE t.id = $1 AND t.revision = $2 AND ($20 <> 0 OR t.task_type <> $10)
  RETURNING t.revision
)
SELECT CASE WHEN count(*) = 1 THEN min(revision) ELSE ('claim.tasks refused rows=' || count(*))::int8 END FROM claimed)SQL";

struct Claim_Payload {
  u64 stack_id = 0;
  const Type_Info* item_kind = nullptr;
  bool requires_owner = false;
};

// Which stack a task of each kind carries, of which item kind, and whether it must be the
// owner's own.
Claim_Payload claim_payload(Task* task) {
  Claim_Payload p;
  if (auto* haul = task_as<StockpileHaulTask>(task)) {
    p = {static_cast<u64>(haul->itemid), nullptr, true};
  } else if (auto* site = task_as<BuildsiteHaulTask>(task)) {
    p = {static_cast<u64>(site->itemid), type_of<Log>(), false};
  } else if (auto* craft = task_as<CraftHaulTask>(task)) {
    p = {static_cast<u64>(craft->itemid), craft->item_type, false};
  } else if (auto* deploy = task_as<CartDeployTask>(task)) {
    p = {static_cast<u64>(deploy->itemid), type_of<ItemCart>(), false};
  } else if (auto* load = task_as<CartLoadTask>(task)) {
    p = {static_cast<u64>(load->itemid), load->item_type, false};
  } else if (auto* deposit = task_as<ExchangeDepositTask>(task)) {
    p = {static_cast<u64>(deposit->itemid), item_name_to_type(deposit->item_type_name.view()), true};
  } else if (auto* eat = task_as<EatTask>(task)) {
    // The meal's own kind when it is food (bread or berries); anything else is held to bread,
    // which the stored row then refuses.
    const ItemStack* food = get_item_raw(static_cast<u64>(eat->itemid));
    const bool edible = food && quorl_food_hunger(food->item_type) > 0.0f;
    p = {static_cast<u64>(eat->itemid), edible ? food->item_type : type_of<Bread>(), true};
  }
  return p;
}

// The resident unit whose pool holds the stack, when it runs here; else (0, 0).
void stack_source_unit(u64 stack_id, u64* unit_id, u64* epoch) {
  *unit_id = 0;
  *epoch = 0;
  ItemLocator locator;
  if (stack_id == 0 || !get_item_locator_for_target(stack_id, &locator)) return;
  SimulationUnit* unit = get_simulation_unit(locator.pool_id);
  if (!unit || !simulation_unit_runs(*unit)) return;
  *unit_id = unit->id;
  *epoch = unit->authority_epoch;
}

u64 resident_stack_revision(u64 stack_id) {
  ItemStack* stack = stack_id ? get_item_raw(stack_id) : nullptr;
  return stack ? stack->revision : 0;
}

Db_Task_Claim_Params claim_params(DatabaseState& db, Task* task, Quorl* quorl, SimulationUnit* unit,
                                  std::string_view node_id, u64 lease_token) {
  Db_Task_Claim_Params p;
  p.task_id = task_id_of(*task);
  p.task_revision = task->revision;
  p.quorl_id = static_cast<u64>(quorl->entity.id);
  p.unit_id = unit->id;
  p.unit_epoch = unit->authority_epoch;
  p.node_id = node_id;
  p.lease_token = lease_token;
  p.task_json = task_specialization_to_json(task);
  p.tool_id = static_cast<u64>(task->claimed_tool_id);
  p.stockpile_haul_type_id = db_task_type_id(db, type_of<StockpileHaulTask>());
  p.tool_revision = resident_stack_revision(p.tool_id);
  Claim_Payload payload = claim_payload(task);
  p.payload_id = payload.stack_id;
  p.payload_revision = resident_stack_revision(payload.stack_id);
  p.payload_item_type_id = payload.item_kind ? db_item_type_id(db, payload.item_kind) : 0;
  p.payload_requires_owner = payload.requires_owner;
  stack_source_unit(p.tool_id, &p.tool_unit_id, &p.tool_unit_epoch);
  stack_source_unit(p.payload_id, &p.payload_unit_id, &p.payload_unit_epoch);
  p.stockpile_haul = task_as<StockpileHaulTask>(task) != nullptr;
  return p;
}

// The resident tree of the task, root first, breadth first, each id once; empty (with the
// error set) when a parent is not resident.
std::vector<Task*> resident_task_tree(Task* task, std::string* error) {
  std::vector<Task*> tree;
  TaskStorage& storage = *task_manager.tasks;
  Task* root = task;
  std::vector<u64> climbed{task_id_of(*task)};
  while (static_cast<u64>(root->parent_id) != 0) {
    u64 parent_id = static_cast<u64>(root->parent_id);
    Task* parent = find_task_in_storage(storage, parent_id);
    // A parent chain that comes back on itself has no root either; following it would not end.
    bool cycle = std::find(climbed.begin(), climbed.end(), parent_id) != climbed.end();
    if (!parent || cycle) {
      *error = "claim.tasks: queued task has no resident parent";
      return {};
    }
    climbed.push_back(parent_id);
    root = parent;
  }
  std::vector<u64> seen{task_id_of(*root)};
  tree.push_back(root);
  for (size_t i = 0; i < tree.size(); ++i) {
    for (task_id child_id : tree[i]->children) {
      u64 id = static_cast<u64>(child_id);
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      if (Task* child = find_task_in_storage(storage, id)) tree.push_back(child);
    }
  }
  return tree;
}

bool task_unsaved(const Task* task) {
  if (!task_is_active(task)) return false;
  const TaskPersistenceState* state = task_persistence_state(task_id_of(*task), false);
  return !state || !state->saved;
}

template <typename T>
Db_Result<T> claim_error(std::string error) {
  Db_Result<T> out;
  out.error = std::move(error);
  return out;
}

// The 20th parameter: whether the stockpile haul's fences go in the batch.
void fill_claim_params(Db_Params<20>& params, const Db_Task_Claim_Params& p) {
  db_fill_task_claim_params(params, p);
  params.int8(p.stockpile_haul ? 1 : 0);
}

void add_claim_statements(const Db_Task_Claim_Params& p, const Db_Params<20>& params,
                          std::vector<Db_Batch_Statement>* out) {
  out->push_back(db_batch_statement(CLAIM_PREPARED_NAME, CLAIM_STATEMENT, params, 19));
  if (p.stockpile_haul) {
    out->push_back(db_batch_statement(CLAIM_PILE_PREPARED_NAME, CLAIM_PILE_STATEMENT, params, 19));
  }
  out->push_back(db_batch_statement(CLAIM_WRITE_PREPARED_NAME, CLAIM_WRITE_STATEMENT, params));
}

u64 claimed_revision(const PGresult* result) {
  if (PQntuples(result) != 1 || PQnfields(result) < 1) return 0;
  Db_Parsed_S64 revision = parse_binary_s64(result, 0, 0);
  return revision.ok ? static_cast<u64>(revision.value) : 0;
}

enum class Claim_Outcome : u8 { APPLIED, REFUSED, NOT_RUN, FAILED };
struct Claim_Answer {
  Claim_Outcome outcome = Claim_Outcome::NOT_RUN;
  u64 revision = 0;
  std::string error;
};

// The claim statements' answers, in order: the first refusal or failure decides, and every
// statement after it was skipped. All skipped: a statement ahead of the claim failed.
Claim_Answer read_claim(std::span<PGresult* const> results) {
  Claim_Answer answer;
  for (const PGresult* result : results) {
    if (result && PQresultStatus(result) == PGRES_PIPELINE_ABORTED) return answer;
    if (db_result_is_refusal(result, CLAIM_REFUSED_LABEL)) {
      answer.outcome = Claim_Outcome::REFUSED;
      return answer;
    }
    Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "claim", "tasks");
    if (!check.ok) {
      answer.outcome = Claim_Outcome::FAILED;
      answer.error = check.error;
      return answer;
    }
  }
  answer.outcome = Claim_Outcome::APPLIED;
  answer.revision = results.empty() ? 0 : claimed_revision(results.back());
  return answer;
}

// The database said yes: what it reserved becomes reserved here too.
void mirror_reservations(u64 tool_id, u64 payload_id) {
  ItemStack* tool = tool_id ? get_item_raw(tool_id) : nullptr;
  if (tool && !has_flag(tool->state, ITEM_STATE::RESERVED)) reserve_item_stack(tool, "task tool reservation");
  ItemStack* payload = payload_id && payload_id != tool_id ? get_item_raw(payload_id) : nullptr;
  if (payload && !has_flag(payload->state, ITEM_STATE::RESERVED)) {
    reserve_item_stack(payload, "task payload reservation");
  }
}

}  // namespace

Db_Result<u64> db_run_task_claim_statement(DatabaseState& db, const Db_Task_Claim_Params& p) {
  Db_Params<20> params;
  fill_claim_params(params, p);
  std::vector<Db_Batch_Statement> statements;
  add_claim_statements(p, params, &statements);
  Db_Batch_Results batch = db_run_batch(db, statements, "task assignment claim");
  Db_Result<u64> out;
  if (!batch.read) {
    out.error = tprint("claim.tasks: the claim's outcome is unknown: %", batch.error);
    return out;
  }
  Claim_Answer answer = read_claim(batch.results);
  out.ok = answer.outcome != Claim_Outcome::FAILED && batch.commit_error.empty();
  out.error = !answer.error.empty() || batch.commit_error.empty()
                  ? answer.error
                  : tprint("COMMIT.task assignment failed: %", batch.commit_error);
  if (out.ok && answer.outcome == Claim_Outcome::APPLIED) out.value = answer.revision;
  return out;
}

Db_Result<u64> db_run_task_claim_batch(DatabaseState& db, std::span<Task* const> unsaved, const Task* claimed,
                                       const Db_Task_Claim_Params& p) {
  // The claimed task is written without its tool: a reserved tool may be claimed only by a task
  // whose stored row already named it, and a row written in this same batch must not count.
  std::vector<std::unique_ptr<Db_Task_Upsert>> upserts;
  std::vector<Db_Batch_Statement> statements;
  statements.reserve(unsaved.size() + 3);
  for (Task* task : unsaved) {
    auto& upsert = upserts.emplace_back(std::make_unique<Db_Task_Upsert>());
    item_id tool = task->claimed_tool_id;
    if (task == claimed) task->claimed_tool_id = item_id{0};
    Db_Result<bool> built = db_task_upsert_statement(db, task, upsert.get());
    task->claimed_tool_id = tool;
    if (!built.ok) return claim_error<u64>(built.error.empty() ? "claim.tasks: could not persist queued task" : built.error);
    statements.push_back(db_task_upsert_in_batch(*upsert));
  }
  Db_Params<20> params;
  fill_claim_params(params, p);
  add_claim_statements(p, params, &statements);

  Db_Batch_Results batch = db_run_batch(db, statements, "task assignment claim");
  if (!batch.sent) return claim_error<u64>(tprint("claim.tasks: could not send the claim: %", batch.error));
  Db_Result<u64> out;
  if (!batch.read) {
    // The claim may have committed without this node knowing: it stops simulating.
    out.error = tprint("claim.tasks: the claim's outcome is unknown: %", batch.error);
    log_error(DB, "%", out.error);
    db_fail_closed("claim.tasks", out.error);
    return out;
  }
  // The first failure rolled the whole batch back; the statements after it were skipped.
  for (size_t i = 0; i < unsaved.size(); ++i) {
    const PGresult* result = batch.results[i];
    if (result && PQresultStatus(result) == PGRES_PIPELINE_ABORTED) continue;
    Db_Result<bool> written = db_task_upsert_outcome(db, unsaved[i], *upserts[i], result);
    if (!written.ok) {
      out.error = written.error.empty() ? "claim.tasks: could not persist queued task" : written.error;
      return out;
    }
  }
  Claim_Answer answer = read_claim(std::span<PGresult* const>(batch.results).subspan(unsaved.size()));
  if (answer.outcome == Claim_Outcome::NOT_RUN) {
    out.error = "claim.tasks: could not persist queued task";  // an upsert failed without a readable answer
    return out;
  }
  if (answer.outcome == Claim_Outcome::REFUSED) {
    out.ok = true;  // nothing changed; the caller retries later
    return out;
  }
  if (answer.outcome == Claim_Outcome::FAILED || !batch.commit_error.empty()) {
    out.error = answer.outcome == Claim_Outcome::FAILED ? answer.error
                                                        : tprint("COMMIT.task assignment failed: %", batch.commit_error);
    if (answer.outcome != Claim_Outcome::FAILED) log_error(DB, "%", out.error);
    db_fail_closed("claim.tasks", out.error);
    return out;
  }
  out.ok = true;
  out.value = answer.revision;
  if (out.value == 0) return out;
  for (Task* written : unsaved) task_persistence_mark_saved(written);
  return out;
}

Db_Result<u64> db_claim_task_assignment(DatabaseState& db, Task* task, Quorl* quorl, SimulationUnit* unit) {
  std::string_view node_id = db_local_node_id();
  u64 lease_token = db_game_node_lease_token();
  if (!task || !quorl || !unit || task->state != TASK_STATE::QUEUED || task->revision < 1 ||
      task->revision > MAX_CLAIMABLE_REVISION || !simulation_unit_runs(*unit) || node_id.empty() ||
      lease_token == 0 || !task_manager.tasks) {
    return claim_error<u64>("claim.tasks: invalid task, executor, revision, or lease");
  }
  std::string error;
  std::vector<Task*> tree = resident_task_tree(task, &error);
  if (tree.empty()) return claim_error<u64>(error);
  std::vector<Task*> unsaved;
  for (Task* member : tree) {
    if (task_unsaved(member)) unsaved.push_back(member);
  }
  Db_Task_Claim_Params params = claim_params(db, task, quorl, unit, node_id, lease_token);
  Db_Result<u64> claimed = db_run_task_claim_batch(db, unsaved, task, params);
  if (claimed.ok && claimed.value != 0) mirror_reservations(params.tool_id, params.payload_id);
  return claimed;
}

Task_Claim_Result db_claim_task_assignment_for_port(DatabaseState& db, Task* task, Quorl* quorl, SimulationUnit* unit) {
  Db_Result<u64> claimed = db_claim_task_assignment(db, task, quorl, unit);
  Task_Claim_Result result;
  result.ok = claimed.ok;
  result.revision = claimed.ok ? claimed.value : 0;
  result.error = std::move(claimed.error);
  return result;
}
