// Task assignment: the tree order, the order in which quorls choose, every gate of a seek, the
// waits it leaves behind, and what each answer of the claim does.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "game/simulation/assignment_fixture.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_assignment_retry.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_persistence.h"

namespace {

using Task_Assignment_Test = Assignment_Test;

// One row per tree shape: which task the tree offers next.
TEST_F(Task_Assignment_Test, NextTaskOfATree) {
  struct Row {
    const char* name;
    std::vector<TASK_STATE> children;  // of a QUEUED root; empty: a childless root
    TASK_STATE root = TASK_STATE::QUEUED;
    s64 expected;  // index of the child offered, -1 for the root, -2 for none
  };
  const std::vector<Row> rows = {
      {"childless queued root offers itself", {}, TASK_STATE::QUEUED, -1},
      {"an assigned root offers nothing", {}, TASK_STATE::ASSIGNED, -2},
      {"first queued child comes first", {TASK_STATE::QUEUED, TASK_STATE::QUEUED}, TASK_STATE::QUEUED, 0},
      {"a running child holds back its later siblings",
       {TASK_STATE::RUNNING, TASK_STATE::QUEUED},
       TASK_STATE::QUEUED,
       -2},
      {"finished children are passed", {TASK_STATE::COMPLETED, TASK_STATE::CANCELLED, TASK_STATE::QUEUED},
       TASK_STATE::QUEUED, 2},
      {"all children done: the root", {TASK_STATE::COMPLETED, TASK_STATE::COMPLETED}, TASK_STATE::QUEUED, -1},
      {"a cancelled root offers nothing", {TASK_STATE::QUEUED}, TASK_STATE::CANCELLED, -2},
  };
  for (const Row& row : rows) {
    BuildTask* root = add_root<BuildTask>();
    std::vector<Task*> children;
    for (TASK_STATE state : row.children) {
      Task* child = &add_child<BuildsiteHaulTask>(task_id_of(root->task))->task;
      child->state = state;
      children.push_back(child);
    }
    root->task.state = row.root;
    Task* expected = row.expected == -1 ? &root->task : row.expected == -2 ? nullptr : children[row.expected];
    EXPECT_EQ(get_next_subtask(task_id_of(root->task)), expected) << row.name;
  }
  // A child missing from storage is passed over; a grandchild comes before its parent.
  BuildTask* root = add_root<BuildTask>();
  array_add(root->task.children, task_id{987654});
  BuildsiteHaulTask* child = add_child<BuildsiteHaulTask>(task_id_of(root->task));
  CartLoadTask* grandchild = add_child<CartLoadTask>(task_id_of(child->task));
  EXPECT_EQ(get_next_subtask(&root->task), &grandchild->task);
  EXPECT_EQ(get_next_subtask(nullptr), nullptr);
  EXPECT_EQ(get_next_subtask(u64{0}), nullptr);
}

TEST_F(Task_Assignment_Test, TheSmallerQuorlIdWinsAndTheAssignmentIsJournalledAndLogged) {
  Quorl* later = add_quorl(902, v2(16, 16));
  Quorl* first = add_quorl(901, v2(16, 16));
  Task* task = &add_root<SowTask>(OWNER, {10, 10})->task;
  const u64 id = task_id_of(*task);
  Task_Log log;
  assign_queued_tasks_before_simulation_units();
  EXPECT_EQ(Scripted_Store::claims, (std::vector<std::pair<u64, u64>>{{id, 901}}));
  EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);
  EXPECT_EQ(task->revision, 2u);
  EXPECT_EQ(static_cast<u64>(task->assigned_quorl_id), 901u);
  EXPECT_EQ(static_cast<u64>(task->executor_unit_id), unit->id);
  EXPECT_EQ(task->executor_unit_epoch, unit->authority_epoch);
  EXPECT_TRUE(first->assigned);
  EXPECT_EQ(static_cast<u64>(first->taskid), id);
  EXPECT_FALSE(later->assigned);
  EXPECT_EQ(later->taskid, task_id{0});
  EXPECT_EQ(log.count_containing(tprint("task.assign id=% type=SowTask owner=1 quorl=901", id)), 1u);
  const CommittedWorldChange* task_change = change_of(CommittedWorldObjectKind::TASK, id);
  ASSERT_NE(task_change, nullptr);
  EXPECT_EQ(task_change->revision, 2u) << "the journal keeps the claimed revision";
  EXPECT_NE(change_of(CommittedWorldObjectKind::ENTITY, 901), nullptr);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::ENTITY, 902), nullptr);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Task_Assignment_Test, TreesWithSmallerIdsAreOfferedFirstWhateverTheirKind) {
  add_quorl(901, v2(16, 16));
  Task* woodcut = &add_root<WoodCutTask>(OWNER, {10, 10})->task;  // older id, stored after builds
  Task* build = &add_root<BuildTask>(OWNER, {11, 10})->task;
  ASSERT_LT(task_id_of(*woodcut), task_id_of(*build));
  assign_queued_tasks_before_simulation_units();
  EXPECT_EQ(woodcut->state, TASK_STATE::ASSIGNED);
  EXPECT_EQ(build->state, TASK_STATE::QUEUED);
}

// One row per gate of a seek: the task one quorl at tile (0, 0) is offered, whether it is
// claimed, and the waits the try leaves on the task.
TEST_F(Task_Assignment_Test, SeekGatesAndTheWaitsTheyLeave) {
  struct Row {
    const char* name;
    std::function<Task*()> make;
    bool claimed;
    f64 attempt_delay;  // expected next_assignment_attempt_time - now; 0: untouched
    bool quorl_slot;    // a per-quorl slot at now + 1 s
  };
  auto deposit_of = [&](const char* item) {
    ExchangeDepositTask* deposit = add_root<ExchangeDepositTask>(OWNER, {10, 10});
    deposit->item_type_name = string_view_of(item);
    return deposit;
  };
  auto woodcut_at = [&](s64 x) { return &add_root<WoodCutTask>(OWNER, {x, 0})->task; };
  auto tool_task = [&](TASK_TOOL_REQUIREMENT requirement) {
    Task* task = &add_root<MineOreTask>(OWNER, {10, 10})->task;
    task->tool.requirement = requirement;
    return task;
  };
  const std::vector<Row> rows = {
      {"woodcut 128 tiles away is assigned", [&] { return woodcut_at(128); }, true, 0, false},
      {"woodcut 129 tiles away is passed over without delay", [&] { return woodcut_at(129); }, false, 0, false},
      {"another player's task", [&] { return &add_root<SowTask>(2, {10, 10})->task; }, false, 0, false},
      {"an eat task is never taken from the queue", [&] { return &add_root<EatTask>(OWNER, {10, 10})->task; },
       false, 0, false},
      {"a sleep task is never taken from the queue", [&] { return &add_root<SleepTask>(OWNER, {10, 10})->task; },
       false, 0, false},
      {"a root outside this node's units", [&] { return &add_root<SowTask>(OWNER, {300, 10})->task; }, false, 0,
       false},
      {"a task still waiting", [&] {
         Task* task = &add_root<SowTask>(OWNER, {10, 10})->task;
         task->next_assignment_attempt_time = now() + 3;
         return task;
       }, false, 3, false},
      {"no route: only this quorl waits 1 s", [&] { return &add_root<SowTask>(OWNER, WALLED)->task; }, false, 0,
       true},
      {"optional tool nobody owns: assigned without a tool", [&] {
         return tool_task(TASK_TOOL_REQUIREMENT::OPTIONAL);
       }, true, 0, false},
      {"required tool nobody owns: passed over without delay", [&] {
         return tool_task(TASK_TOOL_REQUIREMENT::REQUIRED);
       }, false, 0, false},
      {"haul without any logs: every quorl waits 10 s", [&] { return &haul_tree({10, 10})->task; }, false,
       TASK_ASSIGN_RETRY_COOLDOWN_SECONDS, false},
      {"cart load whose cart is gone: every quorl waits 10 s", [&] {
         CartLoadTask* load = add_root<CartLoadTask>(OWNER, {10, 10});
         load->cartid = entity_id{555};
         load->item_type = &type_info_Log;
         return &load->task;
       }, false, TASK_ASSIGN_RETRY_COOLDOWN_SECONDS, false},
      {"trade run without its cart and exchange: every quorl waits 10 s", [&] {
         return &add_root<TradeRunTask>(OWNER, {10, 10})->task;
       }, false, TASK_ASSIGN_RETRY_COOLDOWN_SECONDS, false},
      {"deposit while only another player has the goods: every quorl waits 10 s", [&] {
         ground_stack(80, &type_info_Flour, {12, 12}, 2);
         return &deposit_of("Flour")->task;
       }, false, TASK_ASSIGN_RETRY_COOLDOWN_SECONDS, false},
      {"deposit of the owner's own goods: assigned", [&] {
         ground_stack(81, &type_info_Flour, {14, 12});
         return &deposit_of("Flour")->task;
       }, true, 0, false},
      {"haul with a log lying about: assigned", [&] {
         ground_stack(70, &type_info_Log, {12, 12});
         return &haul_tree({10, 10})->task;
       }, true, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    Scripted_Store::claims.clear();
    remove_entity_from_storage(unit->entities, 901);
    tilemap.entity_to_simulation_unit.remove(901);
    Quorl* quorl = add_quorl(901, v2(0, 0));
    Task* task = row.make();
    ASSERT_NE(task, nullptr);
    const u64 id = task_id_of(*task);
    assign_queued_tasks_before_simulation_units();
    task = get_task(id);
    EXPECT_EQ(Scripted_Store::claims.size(), row.claimed ? 1u : 0u);
    EXPECT_EQ(task->state, row.claimed ? TASK_STATE::ASSIGNED : TASK_STATE::QUEUED);
    EXPECT_EQ(quorl->assigned, row.claimed);
    EXPECT_EQ(task->next_assignment_attempt_time, row.attempt_delay == 0 ? 0 : now() + row.attempt_delay);
    EXPECT_EQ(slot_of(task, 901, now() + TASK_ROUTE_RETRY_COOLDOWN_SECONDS), row.quorl_slot);
    if (!row.quorl_slot) {
      EXPECT_FALSE(any_slot(task));
    }
    EXPECT_EQ(task->claimed_tool_id, item_id{0}) << "nobody owns a tool here";
    if (auto* deposit = task_as<ExchangeDepositTask>(task)) {
      EXPECT_EQ(static_cast<u64>(deposit->itemid), row.claimed ? 81u : 0u) << "only the owner's own stack";
    }
  }
}

TEST_F(Task_Assignment_Test, AHaulKeepsAUsableStackAndReplacesAReservedOne) {
  add_quorl(901, v2(16, 16));
  ItemStack* near = ground_stack(70, &type_info_Log, {11, 10});
  ground_stack(71, &type_info_Log, {30, 30});
  BuildsiteHaulTask* haul = haul_tree({10, 10});
  haul->has_found_item = true;
  haul->itemid = item_id{71};  // chosen earlier, still usable: kept though farther
  Scripted_Store::answer = Store_Answer::REFUSE;
  assign_queued_tasks_before_simulation_units();
  EXPECT_FALSE(haul->has_found_item) << "a failed try forgets its choice";
  EXPECT_EQ(haul->itemid, item_id{0});

  haul->task.next_assignment_attempt_time = 0;
  haul->has_found_item = true;
  haul->itemid = item_id{71};
  get_item_raw(71)->state = ITEM_STATE::RESERVED;
  Scripted_Store::answer = Store_Answer::ACCEPT;
  assign_queued_tasks_before_simulation_units();
  EXPECT_EQ(haul->task.state, TASK_STATE::ASSIGNED);
  EXPECT_TRUE(haul->has_found_item);
  EXPECT_EQ(static_cast<u64>(haul->itemid), near->id) << "the reserved stack was replaced by the nearest";
}

// The store's three answers: only an accepted claim assigns, and the task is then saved at the
// claimed revision; a refusal or a failure requeues the task for 1 s (failing the node closed
// is the store's part) and the seek goes on to the next tree.
TEST_F(Task_Assignment_Test, WhatTheStoresAnswerDoes) {
  struct Row {
    const char* name;
    Store_Answer answer;
    bool assigned;
  };
  const std::vector<Row> rows = {
      {"accepted", Store_Answer::ACCEPT, true},
      {"refused", Store_Answer::REFUSE, false},
      {"failed", Store_Answer::FAIL, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    task_persistence_states.clear();
    reset_committed_change_journal(&unit->committed_changes);
    Scripted_Store::claims.clear();
    Scripted_Store::answer = row.answer;
    remove_entity_from_storage(unit->entities, 901);
    tilemap.entity_to_simulation_unit.remove(901);
    Quorl* quorl = add_quorl(901, v2(16, 16));
    Task* first = &add_root<SowTask>(OWNER, {10, 10})->task;
    Task* second = &add_root<SowTask>(OWNER, {11, 10})->task;
    Task_Log log;
    assign_queued_tasks_before_simulation_units();
    EXPECT_EQ(quorl->assigned, row.assigned);
    if (row.assigned) {
      EXPECT_EQ(Scripted_Store::claims.size(), 1u);
      const TaskPersistenceState* saved = task_persistence_state(task_id_of(*first), false);
      ASSERT_NE(saved, nullptr);
      EXPECT_TRUE(saved->saved);
      EXPECT_FALSE(saved->dirty);
      EXPECT_EQ(saved->saved_revision, 2u);
      continue;
    }
    EXPECT_EQ(Scripted_Store::claims.size(), 2u) << "the seek went on to the next tree";
    for (Task* task : {first, second}) {
      EXPECT_EQ(task->state, TASK_STATE::QUEUED);
      EXPECT_EQ(task->revision, 1u);
      EXPECT_EQ(task->next_assignment_attempt_time, now() + 1.0);
      EXPECT_EQ(task->assigned_quorl_id, entity_id{0});
      EXPECT_EQ(task_persistence_state(task_id_of(*task), false), nullptr);
    }
    EXPECT_EQ(log.count_containing("task.assign"), 0u);
    EXPECT_EQ(change_of(CommittedWorldObjectKind::ENTITY, 901), nullptr);
  }
  task_persistence_states.clear();
}

TEST_F(Task_Assignment_Test, ANinthQuorlWithoutRouteOverwritesTheEarliestSlot) {
  Task* task = &add_root<SowTask>(OWNER, WALLED)->task;
  // Each new quorl is deferred a little later; the earlier ones are still blocked meanwhile.
  for (u64 q = 1; q <= 8; q++) {
    add_quorl(900 + q, v2(16, 16));
    assign_queued_tasks_before_simulation_units();
    EXPECT_TRUE(slot_of(task, 900 + q, now() + TASK_ROUTE_RETRY_COOLDOWN_SECONDS)) << q;
    game_simulation.authoritative_scheduling_seconds += 0.0625;
  }
  add_quorl(909, v2(16, 16));
  assign_queued_tasks_before_simulation_units();
  EXPECT_EQ(static_cast<u64>(task->assignment_retries[0].quorl_id), 909u) << "quorl 901 held the earliest time";
  for (u64 q = 2; q <= 9; q++) EXPECT_TRUE(task_assignment_retry_blocked(task, 900 + q, now())) << q;
  EXPECT_FALSE(task_assignment_retry_blocked(task, 901, now()));
  EXPECT_TRUE(Scripted_Store::claims.empty());
}

TEST_F(Task_Assignment_Test, AnUnforcedSeekWaitsForTheSeekInterval) {
  Quorl* quorl = add_quorl(901, v2(16, 16));
  Task* task = &add_root<SowTask>(OWNER, {10, 10})->task;
  Array<u64> queue{};
  array_add(queue, task_id_of(*task));
  Scripted_Store::answer = Store_Answer::REFUSE;
  quorl_seek_task(quorl, queue, true);
  EXPECT_EQ(quorl->next_task_seek_at, now() + QUORL_TASK_SEEK_INTERVAL);
  EXPECT_EQ(Scripted_Store::claims.size(), 1u);
  task->next_assignment_attempt_time = 0;
  Scripted_Store::answer = Store_Answer::ACCEPT;
  quorl_seek_task(quorl, queue, false);
  EXPECT_EQ(Scripted_Store::claims.size(), 1u) << "too soon";
  game_simulation.authoritative_scheduling_seconds += QUORL_TASK_SEEK_INTERVAL;
  quorl_seek_task(quorl, queue, false);
  EXPECT_TRUE(quorl->assigned);
  array_free(queue);
}

TEST_F(Task_Assignment_Test, TaskAssignRefusesWithoutAskingTheStore) {
  Quorl* quorl = add_quorl(901, v2(16, 16));
  Quorl* stranger = add_quorl(950, v2(16, 16), 2);
  EatTask* eat = add_root<EatTask>(OWNER, {10, 10});
  eat->target_quorl_id = entity_id{777};
  Task* sow = &add_root<SowTask>(OWNER, {10, 10})->task;
  EXPECT_FALSE(task_assign(&eat->task, quorl)) << "another quorl's meal";
  EXPECT_FALSE(task_assign(sow, stranger)) << "another player's quorl";
  EXPECT_FALSE(task_assign(nullptr, quorl));
  unit->ready = false;
  EXPECT_FALSE(task_assign(sow, quorl)) << "the quorl's unit is not ready";
  unit->ready = true;
  EXPECT_TRUE(Scripted_Store::claims.empty());
  EXPECT_EQ(sow->next_assignment_attempt_time, 0) << "a refusal before the claim delays nothing";
  eat->target_quorl_id = entity_id{901};
  EXPECT_TRUE(task_assign(&eat->task, quorl));
}

}  // namespace

namespace {

// A stockpile haul that has not picked its goods up must first reach their tile; afterwards the
// stockpile's tile counts.
TEST_F(Task_Assignment_Test, AStockpileHaulIsFirstRoutedToItsGoods) {
  Quorl* quorl = add_quorl(901, v2(16, 16));
  StockpileHaulTask record{};
  init_task(&record.task, &task_manager, OWNER, 0);
  record.task.location = world_tile{WALLED};
  record.source_location = world_tile{{12, 12}};
  StockpileHaulTask* haul = task_add_to_storage(&task_manager, record);
  ASSERT_NE(haul, nullptr);
  EXPECT_TRUE(task_has_generated_route(&haul->task, quorl)) << "the goods are reachable";
  haul->haul_state = HAUL_STATE::HAULING;
  EXPECT_FALSE(task_has_generated_route(&haul->task, quorl)) << "the stockpile tile is walled in";
  haul->source_location = world_tile{WALLED};
  haul->task.location = world_tile{{12, 12}};
  haul->haul_state = HAUL_STATE::START;
  EXPECT_FALSE(task_has_generated_route(&haul->task, quorl));
  EXPECT_FALSE(task_has_generated_route(nullptr, quorl));
  EXPECT_FALSE(task_has_generated_route(&haul->task, nullptr));
}

}  // namespace

namespace {

// Two players' trees with interleaved ids, one phase: each quorl (in id order) takes the first
// tree of its own owner that still offers a task. A tree that gave a task to an earlier quorl
// offers nothing more; a tree a quorl failed to take (no route from where it stands) is still
// offered to the next one; a quorl that finds nothing logs the length of the whole list.
TEST_F(Task_Assignment_Test, InOnePhaseEachQuorlTakesTheFirstOpenTreeOfItsOwner) {
  ASSERT_NE(ground_stack(5001, &type_info_Log, {12, 12}), nullptr);
  Task* a1 = &add_root<SowTask>(OWNER, {10, 10})->task;
  Task* b1 = &add_root<SowTask>(2, {10, 11})->task;
  BuildsiteHaulTask* a2_first = haul_tree({11, 10});  // two hauls: the second waits for the first
  BuildsiteHaulTask* a2_second = add_child<BuildsiteHaulTask>(static_cast<u64>(a2_first->task.parent_id));
  a2_second->task.location = world_tile{{11, 10}};
  Task* b2 = &add_root<SowTask>(2, {10, 12})->task;
  Task* a3 = &add_root<SowTask>(OWNER, {10, 13})->task;
  const vec2 open = v2(16, 16);
  const vec2 walled_in = v2(static_cast<f32>(WALLED.x) * 32 + 16, static_cast<f32>(WALLED.y) * 32 + 16);
  struct Row {
    const char* name;
    u64 quorl;
    u64 owner;
    vec2 at;
    const Task* takes;  // null: nothing
  };
  const Row rows[] = {
      {"walled-in quorl can reach nothing", 901, OWNER, walled_in, nullptr},
      {"first open quorl takes the tree the walled-in one could not", 902, OWNER, open, a1},
      {"first quorl of the other player takes that player's first tree", 903, 2, open, b1},
      {"next quorl takes the first haul of the two-haul tree", 904, OWNER, open, &a2_first->task},
      {"the second haul is held back, so the next tree", 905, OWNER, open, a3},
      {"second quorl of the other player", 906, 2, open, b2},
      {"nothing left for the first player", 907, OWNER, open, nullptr},
      {"nothing left for the other player", 908, 2, open, nullptr},
  };
  std::vector<Quorl*> quorls;
  for (const Row& row : rows) quorls.push_back(add_quorl(row.quorl, row.at, row.owner));
  Task_Log log(VERBOSE);
  assign_queued_tasks_before_simulation_units();
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& row = rows[i];
    Quorl* quorl = get_quorl(row.quorl);
    ASSERT_NE(quorl, nullptr) << row.name;
    EXPECT_EQ(quorl->assigned, row.takes != nullptr) << row.name;
    EXPECT_EQ(static_cast<u64>(quorl->taskid), row.takes ? task_id_of(*row.takes) : 0u) << row.name;
    if (row.takes) {
      EXPECT_EQ(static_cast<u64>(row.takes->assigned_quorl_id), row.quorl) << row.name;
    }
    const std::string none = tprint("quorl_seek_task: quorl=% no suitable task in queue (count=5)", row.quorl);
    EXPECT_EQ(log.count_containing(none), row.takes ? 0u : 1u) << row.name;
  }
  EXPECT_TRUE(slot_of(a1, 901, now() + TASK_ROUTE_RETRY_COOLDOWN_SECONDS)) << "the walled-in quorl waits for a1";
  EXPECT_EQ(a2_second->task.state, TASK_STATE::QUEUED);
  EXPECT_EQ(Scripted_Store::claims.size(), 5u) << "one claim per task taken, none for held-back or foreign trees";
}

// Quorls choose in ascending id order whichever running units hold them and in whatever order
// each unit stores them. One row per storage layout (each unit's ids in storage order): the
// row's quorls, all of one owner, seek among as many new trees, so the k-th smallest id claims
// the k-th tree, and the claims come in id order. Earlier rows' quorls and trees are taken.
TEST_F(Task_Assignment_Test, QuorlsChooseInIdOrderWhateverUnitAndStorageOrderHoldsThem) {
  SimulationUnit* units[] = {unit, make_unit_with_chunks({8, 0}, 1), make_unit_with_chunks({9, 0}, 1),
                             make_unit_with_chunks({10, 0}, 1)};
  for (SimulationUnit* u : units) ASSERT_NE(u, nullptr);
  struct Row {
    const char* name;
    std::vector<std::vector<u64>> stored;  // per unit, in storage order
  };
  const Row rows[] = {
      {"one unit, stored in reverse", {{1005, 1004, 1003, 1002, 1001}}},
      {"four units, each in order, ids interleaved", {{2001, 2005}, {2003}, {2002, 2006}, {2004}}},
      {"ids that differ in several bytes, one unit empty",
       {{0x0200000001, 0x01FF}, {}, {0x0100000002, 0x0300, 0x0100000001, 0x02FF}}},
  };
  for (const Row& row : rows) {
    std::vector<u64> ids;
    for (size_t u = 0; u < row.stored.size(); u++) {
      for (u64 id : row.stored[u]) {
        Quorl record;
        init_entity(record.entity, id, OWNER, v2(16, 16));
        record.entity.entity_type = &type_info_Quorl;
        entity_storage_add(units[u]->entities, record);
        register_entity_in_simulation_unit(id, units[u]);
        ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<u64, u64>> expected;
    for (size_t k = 0; k < ids.size(); k++) {
      expected.emplace_back(task_id_of(add_root<SowTask>(OWNER, {10, 10 + s64(k)})->task), ids[k]);
    }
    Scripted_Store::claims.clear();
    assign_queued_tasks_before_simulation_units();
    EXPECT_EQ(Scripted_Store::claims, expected) << row.name;
    for (const auto& [task, quorl] : expected) {
      const Quorl* q = get_quorl(quorl);
      ASSERT_NE(q, nullptr) << row.name;
      EXPECT_EQ(static_cast<u64>(q->taskid), task) << row.name << ": quorl " << quorl;
    }
  }
}

}  // namespace

namespace {

// Runs once, inside the first claim of the phase, then the scripted answer.
std::function<void()> assignment_fallback_side_effect;

Task_Claim_Result assignment_fallback_claim(Task* task, Quorl* quorl, SimulationUnit* unit) {
  if (assignment_fallback_side_effect) {
    std::function<void()> once = std::move(assignment_fallback_side_effect);
    assignment_fallback_side_effect = nullptr;
    once();
  }
  return Scripted_Store::claim(task, quorl, unit);
}

// Once a seek has tried a task, the try (here the claim of quorl 901 on tree t1) may have changed
// the quorls and tasks the phase looked up when it began: every later seek must find them as
// they are now. Quorls 901-903 are player 1's, trees t1 and t2 too; b1 is player 2's.
TEST_F(Task_Assignment_Test, SeeksAfterATriedTaskSeeQuorlsAndTasksAsTheyAreNow) {
  std::map<std::string, u64> ids;  // task names to ids, filled per row
  struct Row {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<std::string, u64>> later_claims;  // (task name, quorl) after t1's
  };
  const std::vector<Row> rows = {
      {"quorl 902 died: 903 takes t2",
       [&] {
         Quorl* next = get_quorl(902);
         next->entity.lifecycle_state = next->entity.lifecycle_state | ENTITY_STATE::DESTROYED;
       },
       {{"t2", 903}}},
      {"quorl 902 left and player 2's quorl 950 came into its slot: 903 takes t2, 950 seeks nothing",
       [&] {
         remove_entity_from_storage(unit->entities, 902);
         tilemap.entity_to_simulation_unit.remove(902);
         add_quorl(950, v2(16, 16), 2);
       },
       {{"t2", 903}}},
      {"t2 was withdrawn and a newer tree t3 took its slot: t3 is not offered this phase",
       [&] {
         ASSERT_TRUE(task_remove_from_storage(get_task(ids["t2"])));
         ids["t3"] = task_id_of(add_root<SowTask>(OWNER, {12, 10})->task);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    Scripted_Store::claims.clear();
    for (u64 id : {901, 902, 903, 950}) {
      remove_entity_from_storage(unit->entities, id);
      tilemap.entity_to_simulation_unit.remove(id);
    }
    for (u64 id : {901, 902, 903}) add_quorl(id, v2(16, 16));
    ids = {{"t1", task_id_of(add_root<SowTask>(OWNER, {10, 10})->task)},
           {"t2", task_id_of(add_root<SowTask>(OWNER, {11, 10})->task)},
           {"b1", task_id_of(add_root<SowTask>(2, {10, 11})->task)}};
    assignment_fallback_side_effect = row.change;
    task_store_port.claim_task_assignment = assignment_fallback_claim;
    assign_queued_tasks_before_simulation_units();
    task_store_port.claim_task_assignment = Scripted_Store::claim;
    EXPECT_FALSE(assignment_fallback_side_effect) << "the change ran in the first claim";

    std::vector<std::pair<u64, u64>> expected = {{ids["t1"], 901}};
    for (const auto& [name, quorl] : row.later_claims) expected.emplace_back(ids[name], quorl);
    EXPECT_EQ(Scripted_Store::claims, expected);
    EXPECT_EQ(get_task(ids["b1"])->state, TASK_STATE::QUEUED);
  }
}

}  // namespace
