// Timetable reconciliation with the durable claim on the real database: at the hour change from
// work to eat, the quorl's build task goes back to the queue and an eat task for its owner's
// bread (or, without bread, berries) is claimed in the same call; when the store refuses the claim, nothing of the eat task
// stays and the next try waits 300 game seconds; a stockpile haul paused at that hour is
// claimed again afterwards.
#include "game/domain/player_timetable.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/timetable_reconciliation.h"
#include "task_store_fixture.h"

namespace {

constexpr f64 EAT_HOUR = 12 * 3600.0;  // the default timetable's noon meal

class Timetable_Database_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    current = this;
    task_store_port.claim_task_assignment = claim_on_test_database;
  }
  void TearDown() override {
    task_store_port = default_task_store_port();
    current = nullptr;
    Task_Store_Test::TearDown();
  }
  // The server's claim, on this test's own connection.
  static Task_Claim_Result claim_on_test_database(Task* task, Quorl* quorl, SimulationUnit* unit) {
    return db_claim_task_assignment_for_port(current->db(), task, quorl, unit);
  }
  // A quorl at work on a build task, hungry, with food of its owner (bread unless named) near.
  Quorl* hungry_builder(u64 id, u64 bread, BuildTask** build, const Type_Info* food = &type_info_Bread) {
    Quorl* q = quorl(id);
    q->hunger = 30.0f;
    q->active_timetable_activity = QUORL_TIMETABLE_ACTIVITY::WORK;
    stack(bread, food, 2, tile(4, 4));
    *build = root(BuildTask{}, tile(6, 6));
    (*build)->task.state = TASK_STATE::RUNNING;
    (*build)->task.assigned_quorl_id = q->entity.id;
    (*build)->task.executor_unit_id = simulation_unit_id{unit_id};
    q->taskid = (*build)->task.id;
    q->assigned = true;
    return q;
  }
  static inline Timetable_Database_Test* current = nullptr;
};

TEST_F(Timetable_Database_Test, AtTheEatHourTheBuildTaskIsPausedAndAnEatTaskClaimedInTheSameCall) {
  BuildTask* build = nullptr;
  Quorl* q = hungry_builder(100, 500, &build);

  EXPECT_EQ(reconcile_player_timetable(get_player(OWNER), EAT_HOUR), 1);

  EXPECT_EQ(build->task.state, TASK_STATE::QUEUED) << "paused back into the queue";
  EXPECT_EQ(static_cast<u64>(build->task.assigned_quorl_id), 0u);
  EatTask* eat = task_as<EatTask>(get_task(static_cast<u64>(q->taskid)));
  ASSERT_NE(eat, nullptr) << "the freed quorl was given its meal at once";
  EXPECT_EQ(eat->task.state, TASK_STATE::ASSIGNED);
  EXPECT_EQ(static_cast<u64>(eat->itemid), 500u);
  EXPECT_EQ(static_cast<u64>(eat->target_quorl_id), 100u);
  EXPECT_EQ(q->active_timetable_activity, QUORL_TIMETABLE_ACTIVITY::EAT);
  EXPECT_EQ(q->timetable_retry_at, 0.0);
  const u64 id = task_id_of(eat->task);
  EXPECT_EQ(column("tasks", id, "state"), "2") << "the claim row: ASSIGNED";
  EXPECT_EQ(column("tasks", id, "assigned_quorl_id"), "100");
  EXPECT_EQ(column("item_stacks", 500, "state"), "2") << "the bread is RESERVED by the claim";
  EXPECT_TRUE(fail_closed_calls.empty());
}

// Without bread the quorl's meal is its owner's berries: the store takes the claim of a berry
// stack as it takes bread.
TEST_F(Timetable_Database_Test, WithoutBreadAMealOfBerriesIsClaimed) {
  BuildTask* build = nullptr;
  Quorl* q = hungry_builder(100, 500, &build, &type_info_Berry);

  reconcile_player_timetable(get_player(OWNER), EAT_HOUR);

  EatTask* eat = task_as<EatTask>(get_task(static_cast<u64>(q->taskid)));
  ASSERT_NE(eat, nullptr);
  EXPECT_EQ(eat->task.state, TASK_STATE::ASSIGNED);
  EXPECT_EQ(static_cast<u64>(eat->itemid), 500u);
  EXPECT_EQ(column("item_stacks", 500, "state"), "2") << "the berries are RESERVED by the claim";
  EXPECT_TRUE(fail_closed_calls.empty());
}

TEST_F(Timetable_Database_Test, ARefusedClaimLeavesNoEatTaskAndWaitsThreeHundredGameSeconds) {
  BuildTask* build = nullptr;
  Quorl* q = hungry_builder(100, 500, &build);
  // The store knows no such quorl: the claim is refused.
  sql("DELETE FROM entities WHERE id = 100");

  reconcile_player_timetable(get_player(OWNER), EAT_HOUR);
  EXPECT_EQ(build->task.state, TASK_STATE::QUEUED);
  EXPECT_EQ(static_cast<u64>(q->taskid), 0u);
  EXPECT_EQ(q->timetable_retry_at, EAT_HOUR + PLAYER_TIMETABLE_RETRY_SECONDS);
  EXPECT_EQ(task_manager.tasks->count, 1) << "only the build task is stored";
  EXPECT_EQ(sql("SELECT count(*) FROM tasks WHERE task_type = (SELECT id FROM task_types WHERE name = 'EatTask')"), "0");
  EXPECT_EQ(column("item_stacks", 500, "state"), "0") << "the bread stays free";

  // Even once the store would take it, no new try comes before the wait is over.
  sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES "
             "(100, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, 80, 80, 100, %)",
             OWNER, unit_id));
  reconcile_player_timetable(get_player(OWNER), EAT_HOUR + 299);
  EXPECT_EQ(static_cast<u64>(q->taskid), 0u);
  reconcile_player_timetable(get_player(OWNER), EAT_HOUR + 300);
  ASSERT_NE(task_as<EatTask>(get_task(static_cast<u64>(q->taskid))), nullptr) << "tried again at +300";
}

// The hauling phase queued the haul with its stack RESERVED; a quorl took it and set out for the
// goods, then its meal came first. The paused haul must still be claimable by the next idle
// quorl: its stack was fixed when the haul was made and assignment never chooses another, so a
// haul that gave its stack up could never be claimed again (the claim finds no goods at the
// source) and would keep its stockpile tile from every other haul.
TEST_F(Timetable_Database_Test, AStockpileHaulPausedForAMealIsClaimedAgainWithItsStack) {
  sql(tprint("INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y) VALUES (79, %, 2, 2, 6, 6)", OWNER));
  struct Row {
    const char* name;
    HAUL_STATE stage;
  };
  const Row rows[] = {
      {"before its walk began", HAUL_STATE::START},
      {"on its way to the goods", HAUL_STATE::GRABBING},
  };
  u64 next = 600;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* hauler = quorl(next++);
    hauler->hunger = 30.0f;
    hauler->active_timetable_activity = QUORL_TIMETABLE_ACTIVITY::WORK;
    Quorl* successor = quorl(next++);
    stack(next++, &type_info_Bread, 2, spare_tile());
    const world_tile source = spare_tile();
    const u64 log = stack(next++, &type_info_Log, 2, source);
    ItemStack* goods = get_item_raw(log);
    goods->state = ITEM_STATE::RESERVED;  // as the hauling phase leaves it, here and in the store
    sql(tprint("UPDATE item_stacks SET state = 2, revision = % WHERE id = %", goods->revision, log));
    StockpileHaulTask record{};
    init_task(&record.task, &task_manager, OWNER, 0);
    record.task.location = tile(3, 3);
    record.itemid = item_id{log};
    record.stockpileid = stockpile_id{79};
    record.source_location = source;
    StockpileHaulTask* haul = task_add_to_storage(&task_manager, record);
    save(&haul->task);
    ASSERT_TRUE(task_assign(&haul->task, hauler));
    task_start(&haul->task);
    haul->haul_state = row.stage;
    save(&haul->task);

    reconcile_player_timetable(get_player(OWNER), EAT_HOUR);
    ASSERT_NE(task_as<EatTask>(get_task(static_cast<u64>(hauler->taskid))), nullptr) << "the hauler went to eat";
    ASSERT_EQ(haul->task.state, TASK_STATE::QUEUED) << "the haul was paused";
    EXPECT_TRUE(has_flag(goods->state, ITEM_STATE::RESERVED)) << "no second haul may be made for the goods";
    // The frame flush: the paused task and its stack as they are now.
    save(&haul->task);
    sql(tprint("UPDATE item_stacks SET state = %, revision = % WHERE id = %", static_cast<u32>(goods->state),
               goods->revision, log));

    ASSERT_TRUE(task_assign(&haul->task, successor)) << "the paused haul is claimed again";
    EXPECT_EQ(static_cast<u64>(haul->itemid), log);
    EXPECT_EQ(column("tasks", task_id_of(haul->task), "assigned_quorl_id"),
              std::to_string(static_cast<u64>(successor->entity.id)));
    EXPECT_EQ(column("item_stacks", log, "state"), "2");
    for (Quorl* q : {hauler, successor}) {  // out of the next row's timetable walk
      const u64 id = static_cast<u64>(q->entity.id);
      remove_entity_from_storage(unit->entities, id);
      tilemap.entity_to_simulation_unit.remove(id);
    }
  }
  EXPECT_TRUE(fail_closed_calls.empty());
}

}  // namespace
