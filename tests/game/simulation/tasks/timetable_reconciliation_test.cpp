// Timetable reconciliation on a small world: which quorls are counted, how an hour change lets
// go of the previous activity's task, the idle states, the 300-second wait after a failed eat
// start, and the stale eat and sleep tasks. Without a task store every claim fails, so no eat
// task is assigned here (the database tests show the assigned case).
#include "game/simulation/tasks/timetable_reconciliation.h"

#include <vector>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/domain/player_timetable.h"
#include "game/domain/players.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/task_fixture.h"

namespace {

using Activity = QUORL_TIMETABLE_ACTIVITY;

constexpr f64 HOUR = 3600.0;
// Times are elapsed game seconds on the first day: 11 * 3600 = 39600 is the start of hour 11, the
// last work hour before the meal at 43200.
constexpr f64 WORK_HOUR = 11 * HOUR;  // the default timetable: 6-11 and 13-17 work
constexpr f64 EAT_HOUR = 12 * HOUR;   // 12 and 18 eat
constexpr f64 FREE_HOUR = 19 * HOUR;  // 19-21 free time
constexpr f64 SLEEP_HOUR = 23 * HOUR;

// Extends the task world with what reconciliation reads: walkable ground, navigation ports and two
// stored players with default timetables. The quorl starts without a followed activity, so a test
// that needs a change of hour sets active_timetable_activity itself.
class Timetable_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    // The base goes first because the lines below already use its unit and quorl.
    Task_World_Test::SetUp();
    // Walkable grass, so the bread search finds a path to the bread.
    install_simulation_unit_navigation_ports();
    // Summaries are kept outside the fixture, so they are dropped before the tiles change and
    // again in TearDown. One built from another test's ground would not match this grass.
    reset_chunk_navigation_summaries();
    for_each_unit_chunk(unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    });
    // Two owners are needed to show that reconciling player 1 leaves player 2's quorls and tasks
    // alone.
    authoritative_players.set(1, make_default_player(1));
    authoritative_players.set(2, make_default_player(2));
    // A middle value; the tests that depend on hunger set 20 for a hungry quorl or 100 for a full
    // one.
    quorl->hunger = 50.0f;
  }
  void TearDown() override {
    // Undone before the base teardown. The emptied ports keep the functions installed here from
    // reaching the next test.
    deinit_authoritative_players();
    reset_chunk_navigation_summaries();
    navigation_ports() = {};
    Task_World_Test::TearDown();
  }
  static Player* player(u64 id = 1) { return get_player(id); }

  // A root of the kind held by the quorl as assignment leaves it running.
  template <typename Kind>
  Kind* running(Quorl* q) {
    // The root belongs to the quorl's owner, because reconciliation matches personal tasks by
    // owner as well as by target quorl.
    Kind* task = add_root<Kind>(static_cast<u64>(q->entity.owner_id), {3, 3});
    // Only kinds that have the field get a target; the requires test lets the same helper compile
    // for kinds without it.
    if constexpr (requires { task->target_quorl_id; }) task->target_quorl_id = q->entity.id;
    give_task(q, &task->task);
    return task;
  }
  static s64 tasks_of_kind_in_state(const Type_Info* kind, TASK_STATE state) {
    s64 n = 0;
    for (const auto& entry : task_manager.tasks->id_index) {
      const Task* task = get_task(entry.key);
      if (task && task->task_type == kind && task->state == state) n++;
    }
    return n;
  }
};

// Each row puts a new quorl on a task under one activity, applies the activity of another hour,
// and checks both sides of the link: the task's state and the quorl's taskid. Work that can pause
// goes back to QUEUED, eat and sleep tasks are cancelled, and a task that cannot pause holds the
// change back.
TEST_F(Timetable_Test, AnHourChangeLetsGoOfThePreviousActivitysTask) {
  struct Case {
    const char* name;
    f64 at;
    // What the quorl followed before the call; NONE stands for a quorl to which no activity was
    // applied yet.
    Activity followed;
    const Type_Info* kind;     // the quorl's task, null for none
    TASK_STATE task_after;     // NONE: no task
    Activity active_after;
    // Set only when the change has to wait for the running task; the active activity then stays
    // the old one.
    Activity pending_after;
    QUORL_STATE state_after;
    const char* log;           // a line the change must log, or null
  };
  // At 12:00 the build task returns to QUEUED and EAT becomes active at once. At 19:00 the trade
  // run stays RUNNING, so WORK stays active and FREE_TIME is parked as pending. In the two rows
  // that start from NONE there is no earlier activity to let go of, so the task runs on and
  // nothing is recorded.
  const Case cases[] = {
      {"work to eat pauses a build task", EAT_HOUR, Activity::WORK, &type_info_BuildTask, TASK_STATE::QUEUED,
       Activity::EAT, Activity::NONE, QUORL_STATE::IDLE, nullptr},
      {"eat to work cancels the eat task", WORK_HOUR, Activity::EAT, &type_info_EatTask, TASK_STATE::CANCELLED,
       Activity::WORK, Activity::NONE, QUORL_STATE::IDLE, "reason=timetable activity changed"},
      {"sleep to work cancels the sleep task", WORK_HOUR, Activity::SLEEP, &type_info_SleepTask,
       TASK_STATE::CANCELLED, Activity::WORK, Activity::NONE, QUORL_STATE::IDLE,
       "reason=timetable activity changed"},
      {"a trade run cannot pause: the change waits", FREE_HOUR, Activity::WORK, &type_info_TradeRunTask,
       TASK_STATE::RUNNING, Activity::WORK, Activity::FREE_TIME, QUORL_STATE::WALKING, nullptr},
      {"a quorl first applied at its eat task keeps it in a work hour", WORK_HOUR, Activity::NONE,
       &type_info_EatTask, TASK_STATE::RUNNING, Activity::NONE, Activity::NONE, QUORL_STATE::WALKING, nullptr},
      {"a quorl first applied at its build task keeps it in a work hour", WORK_HOUR, Activity::NONE,
       &type_info_BuildTask, TASK_STATE::RUNNING, Activity::NONE, Activity::NONE, QUORL_STATE::WALKING, nullptr},
      {"free time without a task", FREE_HOUR, Activity::WORK, nullptr, TASK_STATE::NONE, Activity::FREE_TIME,
       Activity::NONE, QUORL_STATE::FREE_TIME, nullptr},
  };
  // Numbered away from the fixture's quorl 900. A new quorl for each row keeps tasks and
  // activities from carrying over.
  u64 next_quorl = 1000;
  for (const Case& c : cases) {
    Quorl* q = add_quorl(next_quorl++, {48, 48});
    q->hunger = 100.0f;  // no eat start: only the release is under test here
    q->active_timetable_activity = c.followed;
    Task* task = nullptr;
    // The kind is a runtime value while running() needs a type at compile time, hence one line per
    // kind used in the table.
    if (c.kind == &type_info_BuildTask) task = &running<BuildTask>(q)->task;
    if (c.kind == &type_info_EatTask) task = &running<EatTask>(q)->task;
    if (c.kind == &type_info_SleepTask) task = &running<SleepTask>(q)->task;
    if (c.kind == &type_info_TradeRunTask) task = &running<TradeRunTask>(q)->task;
    // The id is kept so that the task can be looked up again after the call; 0 marks the row
    // without a task.
    const u64 task_id = task ? task_id_of(*task) : 0;
    // Any speed other than zero will do: it makes the stop in the free time row visible.
    q->entity.v = vec2{1, 1};
    // Opened after the setup, so the count below concerns the call under test.
    Task_Log log;

    quorl_timetable_apply_activity(player(), q, player_timetable_activity_at(player()->timetable, c.at), c.at);

    if (task_id) {
      // A cancelled task is still found in storage here; the call changes its state and does not
      // remove it.
      ASSERT_NE(get_task(task_id), nullptr) << c.name;
      EXPECT_EQ(get_task(task_id)->state, c.task_after) << c.name;
      // The quorl keeps its taskid only while the task stays RUNNING. A paused or cancelled task
      // must leave 0 behind, or the quorl would still point at work it no longer does.
      const bool kept = c.task_after == TASK_STATE::RUNNING;
      EXPECT_EQ(static_cast<u64>(q->taskid), kept ? task_id : 0u) << c.name;
    }
    EXPECT_EQ(q->active_timetable_activity, c.active_after) << c.name;
    EXPECT_EQ(q->pending_timetable_activity, c.pending_after) << c.name;
    EXPECT_EQ(q->state, c.state_after) << c.name;
    if (c.log) {
      EXPECT_EQ(log.count_containing(c.log), 1u) << c.name;
    }
    if (c.state_after == QUORL_STATE::FREE_TIME) {
      EXPECT_EQ(q->entity.v, (vec2{0, 0})) << c.name << ": an idle-state change stops the quorl";
      // The stop must also be journalled as an entity change, not just made in memory.
      EXPECT_NE(change_of(CommittedWorldObjectKind::ENTITY, static_cast<u64>(q->entity.id)), nullptr) << c.name;
    }
  }
  // Checked once after the loop, so it covers all seven rows.
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// Traced in seconds: the failure at 43200 sets the retry time to 43500, the call at 43499 does
// nothing, and the call at 43500 tries again and moves the retry time to 43800. The boundary
// itself counts as due.
TEST_F(Timetable_Test, AFailedEatStartWaitsThreeHundredGameSeconds) {
  struct Case {
    const char* name;
    bool bread;
  };
  // Without bread nothing is found; with bread the eat task is made, but no store takes the
  // claim, so it is taken apart again.
  const Case cases[] = {{"no bread", false}, {"bread but no claim", true}};
  u64 next_quorl = 1000;
  for (const Case& c : cases) {
    Quorl* q = add_quorl(next_quorl++, {48, 48});
    q->hunger = 20.0f;
    // EAT is already the followed activity, so the calls test the eat start alone and not a change
    // of hour.
    q->active_timetable_activity = Activity::EAT;
    // The stack id comes from next_quorl after its increment: quorl 1001 gets bread 10020. The
    // lookup further down repeats the expression, so next_quorl must not change in between.
    if (c.bread) put_stack(next_quorl * 10, &type_info_Bread, {{2, 1}});
    // A baseline, because the claim failure has to bring the count back to where it was before the
    // attempt.
    const s64 tasks_before = task_manager.tasks->count;
    Task_Log log;

    quorl_timetable_apply_activity(player(), q, Activity::EAT, EAT_HOUR);
    EXPECT_EQ(q->timetable_retry_at, EAT_HOUR + PLAYER_TIMETABLE_RETRY_SECONDS) << c.name;
    EXPECT_EQ(static_cast<u64>(q->taskid), 0u) << c.name;
    EXPECT_EQ(task_manager.tasks->count, tasks_before) << c.name << ": nothing of the eat task survives";
    if (c.bread) {
      // Taking the task apart must also free the bread; the retry at +300 makes a task again.
      EXPECT_FALSE(has_flag(get_item_raw(next_quorl * 10)->state, ITEM_STATE::RESERVED)) << c.name;
    }
    // One line is logged for each root made, so this counts tries that got past the food search.
    // Without bread it is 0 and stays 0.
    const size_t attempts = log.count_containing("task.create root");
    EXPECT_EQ(attempts, c.bread ? 1u : 0u) << c.name;

    quorl_timetable_apply_activity(player(), q, Activity::EAT, EAT_HOUR + 299);
    EXPECT_EQ(log.count_containing("task.create root"), attempts) << c.name << ": no try before +300";
    EXPECT_EQ(q->timetable_retry_at, EAT_HOUR + PLAYER_TIMETABLE_RETRY_SECONDS) << c.name;

    quorl_timetable_apply_activity(player(), q, Activity::EAT, EAT_HOUR + 300);
    EXPECT_EQ(log.count_containing("task.create root"), attempts * 2) << c.name << ": tried again at +300";
    // In the row without bread no log line shows the second try; the moved retry time is what
    // proves it.
    EXPECT_EQ(q->timetable_retry_at, EAT_HOUR + 300 + PLAYER_TIMETABLE_RETRY_SECONDS) << c.name;
  }
}

// The eat start takes the owner's bread, the better meal, even when berries lie nearer, and
// berries when there is no bread; other kinds are no food. The task is made at the food's tile
// (and taken apart again: no store takes the claim here).
TEST_F(Timetable_Test, AnEatStartTakesBreadBeforeBerriesAndNothingElse) {
  struct Case {
    const char* name;
    bool bread;
    bool berries;
    bool meat;
    const char* location;  // of the eat task made; null when none
  };
  // The quorl at (48, 48) stands on tile (1, 1). The berries at (1, 2) are one tile away and the
  // bread at (3, 1) two, so the first row fails if distance alone decides.
  const Case cases[] = {
      {"bread and berries", true, true, false, "location=(3, 1)"},
      {"berries only", false, true, false, "location=(1, 2)"},
      {"raw meat only", false, false, true, nullptr},
  };
  // One counter numbers both quorls and stacks, so no id comes up twice across the rows.
  u64 next_id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorl* q = add_quorl(next_id++, {48, 48});
    q->hunger = 20.0f;
    q->active_timetable_activity = Activity::EAT;
    // Ids are kept instead of pointers, because adding further stacks can move the item pool.
    std::vector<u64> stacks;
    if (c.bread) stacks.push_back(put_stack(next_id++, &type_info_Bread, {{3, 1}})->id);
    if (c.berries) stacks.push_back(put_stack(next_id++, &type_info_Berry, {{1, 2}})->id);
    if (c.meat) stacks.push_back(put_stack(next_id++, &type_info_RawMeat, {{1, 2}})->id);
    Task_Log log;
    quorl_timetable_apply_activity(player(), q, Activity::EAT, EAT_HOUR);
    // The eat task is gone when the call returns, so its log line is the only trace of which food
    // was chosen.
    EXPECT_EQ(log.count_containing("task.create root"), c.location ? 1u : 0u);
    if (c.location) {
      EXPECT_EQ(log.count_containing(c.location), 1u);
    }
    // The stacks are taken away so the next case sees only its own.
    for (u64 id : stacks) get_item_raw(id)->state = ITEM_STATE::DESTROYED;
  }
}

// Bread lies next to the quorl, so hunger alone explains why no task is made. The quorl starts in
// FREE_TIME to make the switch to IDLE visible.
TEST_F(Timetable_Test, AFullQuorlOnlyGoesIdleInAnEatHour) {
  put_stack(50, &type_info_Bread, {{2, 1}});
  quorl->hunger = 100.0f;
  quorl->state = QUORL_STATE::FREE_TIME;
  quorl_timetable_apply_activity(player(), quorl, Activity::EAT, EAT_HOUR);
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
  // No try was made, so no wait begins; a failed one would have left 43500 here.
  EXPECT_EQ(quorl->timetable_retry_at, 0.0);
  EXPECT_EQ(task_manager.tasks->count, 0);
}

TEST_F(Timetable_Test, WhichQuorlsAreCountedAndReconciled) {
  // Player 1: quorl 900 (live), a frozen one, a destroyed one and one in a unit that is not
  // authoritative; player 2: one quorl.
  Quorl* frozen = add_quorl(901, {48, 48});
  frozen->entity.lifecycle_state = ENTITY_STATE::FROZEN;
  Quorl* destroyed = add_quorl(902, {48, 48});
  destroyed->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
  // A second unit from chunk 4 on. The remote quorl's x of 4 * 1024 + 48 = 4144 lies in that
  // chunk, as a chunk is 32 tiles of 32 units wide.
  SimulationUnit* remote = make_unit_with_chunks({4, 0}, 2);
  remote->authoritative = false;
  Quorl remote_record;
  init_entity(remote_record.entity, 903, 1, vec2{4 * 1024 + 48, 48});
  // Entered by hand, since this quorl belongs in the other unit's storage: one call stores the
  // record, the next ties its id to the unit.
  entity_storage_add(remote->entities, remote_record);
  register_entity_in_simulation_unit(903, remote);
  Quorl* foreign = add_quorl(904, {48, 48});
  foreign->entity.owner_id = player_id{2};

  // The three are 900, 901 and 903. Being counted is not the same as being changed: of these, only
  // 900 takes on the new activity.
  EXPECT_EQ(reconcile_player_timetable(player(1), FREE_HOUR), 3) << "live, frozen and remote; not destroyed";
  EXPECT_EQ(quorl->active_timetable_activity, Activity::FREE_TIME);
  const Entity* remote_quorl = find_entity_in_storage(remote->entities, 903);
  ASSERT_NE(remote_quorl, nullptr);
  EXPECT_EQ(reinterpret_cast<const Quorl*>(remote_quorl)->active_timetable_activity, Activity::NONE)
      << "counted, but get_quorl finds no quorl of a unit that is not authoritative here";
  EXPECT_EQ(frozen->active_timetable_activity, Activity::NONE) << "get_quorl does not return a frozen quorl";
  EXPECT_EQ(foreign->active_timetable_activity, Activity::NONE);

  // Three for player 1 and one for player 2. Quorls that already follow the hour are counted
  // again.
  EXPECT_EQ(reconcile_all_player_timetables(FREE_HOUR), 4) << "both players";
  EXPECT_EQ(foreign->active_timetable_activity, Activity::FREE_TIME);
  EXPECT_EQ(reconcile_player_timetable(nullptr, FREE_HOUR), 0);
}

// One bad field switches off reconciliation for the whole timetable, yet work stays allowed, so a
// damaged timetable does not leave its quorls without work.
TEST_F(Timetable_Test, AnInvalidTimetableReconcilesNobodyYetLetsItsQuorlsWork) {
  struct Case {
    const char* name;
    void (*spoil)(PlayerTimetable&);
  };
  // The bad slots are 5 and 20 while the clock stands at hour 19, so the whole day is checked and
  // not just the current slot.
  const Case cases[] = {
      {"schema 2", [](PlayerTimetable& t) { t.schema_version = 2; }},
      {"an hour 0", [](PlayerTimetable& t) { t.slots[5] = Activity::NONE; }},
      {"an hour above 4", [](PlayerTimetable& t) { t.slots[20] = static_cast<Activity>(5); }},
  };
  // quorl_timetable_allows_work takes no time and reads this clock. Hour 19 would forbid work
  // under a valid timetable, so the true below comes from the timetable being refused.
  game_simulation.world_clock.elapsed_game_seconds = FREE_HOUR;
  for (const Case& c : cases) {
    // Restores the default first, so each row has just its own defect.
    initialize_player_timetable(player());
    c.spoil(player()->timetable);
    quorl->state = QUORL_STATE::IDLE;
    EXPECT_EQ(reconcile_player_timetable(player(), FREE_HOUR), 0) << c.name;
    EXPECT_EQ(reconcile_all_player_timetables(FREE_HOUR), 0) << c.name;
    EXPECT_EQ(quorl->active_timetable_activity, Activity::NONE) << c.name;
    EXPECT_EQ(quorl->state, QUORL_STATE::IDLE) << c.name;
    EXPECT_TRUE(quorl_timetable_allows_work(quorl)) << c.name;
  }
}

TEST_F(Timetable_Test, WorkIsAllowedOnlyInAWorkHourOfAKnownOwnersTimetable) {
  struct Case {
    const char* name;
    f64 now;
    u64 owner;
    bool allowed;
  };
  // The last two rows use the eat hour, which forbids work for player 1's quorl. Their true
  // therefore comes from finding no timetable for the owner.
  const Case cases[] = {
      {"work hour", WORK_HOUR, 1, true},     {"eat hour", EAT_HOUR, 1, false},
      {"free time", FREE_HOUR, 1, false},    {"sleep hour", SLEEP_HOUR, 1, false},
      {"ownerless quorl", EAT_HOUR, 0, true}, {"unknown owner", EAT_HOUR, 77, true},
  };
  for (const Case& c : cases) {
    game_simulation.world_clock.elapsed_game_seconds = c.now;
    quorl->entity.owner_id = player_id{c.owner};
    EXPECT_EQ(quorl_timetable_allows_work(quorl), c.allowed) << c.name;
  }
  EXPECT_TRUE(quorl_timetable_allows_work(nullptr));
}

// Six tasks surround one quorl and just two may be cancelled: those that are open, belong to its
// owner, target it, and are not the one it holds.
TEST_F(Timetable_Test, OpenEatAndSleepTasksThatAreNotTheQuorlsOwnAreCancelledAsStale) {
  struct Case {
    const char* name;
    bool whole_tick;  // the tick's phase, or the one player's reconciliation
  };
  for (const Case& c : {Case{"one player", false}, Case{"the tick's phase", true}}) {
    // A full quorl starts no eat task of its own, which keeps the set of tasks fixed.
    quorl->hunger = 100.0f;
    EatTask* current = running<EatTask>(quorl);
    EatTask* stale_eat = add_root<EatTask>(1, {3, 3});
    stale_eat->target_quorl_id = quorl->entity.id;
    SleepTask* stale_sleep = add_root<SleepTask>(1, {3, 3});
    stale_sleep->target_quorl_id = quorl->entity.id;
    EatTask* finished = add_root<EatTask>(1, {3, 3});
    finished->target_quorl_id = quorl->entity.id;
    finished->task.state = TASK_STATE::COMPLETED;
    // Player 2 owns this task but not the quorl it targets. In the whole-tick round player 2 is
    // reconciled too, and the task must still stay QUEUED.
    EatTask* strangers = add_root<EatTask>(2, {3, 3});
    strangers->target_quorl_id = quorl->entity.id;
    EatTask* other_quorls = add_root<EatTask>(1, {3, 3});
    other_quorls->target_quorl_id = entity_id{12345};
    Task_Log log;

    if (c.whole_tick) {
      reconcile_all_player_timetables(EAT_HOUR);
    } else {
      reconcile_player_timetable(player(), EAT_HOUR);
    }
    EXPECT_EQ(stale_eat->task.state, TASK_STATE::CANCELLED) << c.name;
    EXPECT_EQ(stale_sleep->task.state, TASK_STATE::CANCELLED) << c.name;
    EXPECT_EQ(log.count_containing("reason=stale timetable personal task"), 2u) << c.name;
    EXPECT_EQ(current->task.state, TASK_STATE::RUNNING) << c.name << ": the quorl's own task stays";
    EXPECT_EQ(finished->task.state, TASK_STATE::COMPLETED) << c.name;
    EXPECT_EQ(strangers->task.state, TASK_STATE::QUEUED) << c.name << ": another player's task";
    EXPECT_EQ(other_quorls->task.state, TASK_STATE::QUEUED) << c.name;
    // The second round builds the same six tasks, so these must go first or they would be counted
    // as stale again.
    for (EatTask* t : {current, stale_eat, finished, strangers, other_quorls}) task_remove_from_storage(&t->task);
    task_remove_from_storage(&stale_sleep->task);
    // The held task was just removed, so the quorl must not keep its id into the next round.
    quorl->taskid = task_id{0};
    quorl->active_timetable_activity = Activity::NONE;
  }
}

TEST_F(Timetable_Test, TheGameDeltaFollowsTheClocksRate) {
  struct Case {
    const char* name;
    f64 real;
    f32 rate;
    f32 expected;
  };
  // Game time runs sixty times as fast as real time at rate 1: 1.0 * 60 * 1 = 60, and 0.5 * 60 * 2
  // = 60 as well. Negative rates and negative steps end at 0, so game time never runs backwards.
  const Case cases[] = {
      {"one real second", 1.0, 1.0f, 60.0f},
      {"double rate", 0.5, 2.0f, 60.0f},
      {"a negative rate stops game time", 1.0, -3.0f, 0.0f},
      {"a zero step", 0.0, 1.0f, 0.0f},
      {"a negative step", -1.0, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    game_simulation.world_clock.rate_multiplier = c.rate;
    EXPECT_FLOAT_EQ(authoritative_game_delta(c.real), c.expected) << c.name;
  }
}

}  // namespace
