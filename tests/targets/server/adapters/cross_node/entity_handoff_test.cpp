// Creatures crossing nodes against a real store, in this process: the source side's durable
// hand-off of a waiting quorl with its cart, cargo and task (and what keeps it waiting), and the
// target side's ENTITY_HANDOFF receiver with the recovery at lease renewal.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_migration.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/world/simulation_unit_payload.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cross_node/entity_handoff.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/database/database_entity_handoff.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace {

constexpr u64 CROSS_B_UNIT = 9001;  // chunk (1, 0): tiles 32..63 on x, node-b's
constexpr u64 CROSS_B_LEASE = 5151;

// This node is node-a with the fixture's unit (chunk 0, 0); node-b is live in the store with the
// unit east of it and known here as a connected peer record without a connection of its own.
class Cross_Node_Handoff_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_server_persistence_state(db());
    ASSERT_TRUE(db_connect(server_database, url()).ok);
    // The main connection learns the kinds' ids the fixture's connection seeded.
    ASSERT_TRUE(db_seed_task_types(server_database).ok);
    ASSERT_TRUE(db_seed_item_types(server_database).ok);
    ASSERT_TRUE(db_seed_entity_types(server_database).ok);
    set_server_node_id(NODE);
    server_game_node_lease_token = LEASE;
    server_persistence_ready = true;
    simulation_topology_revision = 1;
    sql(tprint("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
               "VALUES ('node-b', %, true, clock_timestamp() + interval '1 hour')",
               CROSS_B_LEASE));
    sql(tprint("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
               "VALUES (%, 1, 0, 1, 'node-b', 1, true)",
               CROSS_B_UNIT));
    b = server_node_get_or_add("node-b", Cluster_Endpoint{"127.0.0.2", 4000});
    ASSERT_NE(b, nullptr);
    b->connected = true;
    b->stale = false;
    b->database_live = true;
    simulation_cluster_port.read_entity_handoff_authority = server_read_entity_handoff_authority;
    simulation_cluster_port.hand_off_entity_to_node = server_hand_off_entity_to_node;
    simulation_cluster_port.end_entity_handoffs = server_end_entity_handoffs;
  }
  void TearDown() override {
    server_faults_shutdown();
    unsetenv("QUORLS_FAULT_FILE");
    simulation_cluster_port = default_simulation_cluster_port();
    server_node_state = Server_Node_State{};
    clear_server_node_id();
    server_game_node_lease_token = 0;
    server_persistence_ready = false;
    server_topology_failed_closed = false;
    simulation_topology_revision = 1;
    db_disconnect(server_database);
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

 public:
  // Quorl `id` on tile (31, y) waiting to cross into (32, y), towing cart id + 1, carrying stack
  // id + 10 and running a build task of this unit.
  void stage_waiting_quorl(u64 id, s64 y) {
    Quorl* q = quorl(id);
    q->entity.p = world_pos{centre(31, y)};
    q->entity.handoff_pending = true;
    q->entity.handoff_tile = tile(32, y);
    Cart record{};
    init(record, id + 1, OWNER, centre(30, y));
    record.state = CART_STATE::HITCHED;
    record.hitched_quorl_id = entity_id{id};
    ASSERT_TRUE(attach_entity_to_simulation_unit(unit, record).ok);
    q = get_quorl_raw(id);
    q->towed_cart_id = entity_id{id + 1};
    ItemSlot slot{};
    slot.owner = ItemOwner{OWNER_KIND::ENTITY, id};
    slot.pos = tile(31, y);
    ASSERT_TRUE(item_pool_add(unit_id, create_item_stack(&type_info_Log, 4, id + 10, OWNER), slot));
    BuildTask* task = root(BuildTask{}, tile(40, y));
    task->task.assigned_quorl_id = entity_id{id};
    task->task.state = TASK_STATE::RUNNING;
    task->task.executor_unit_id = simulation_unit_id{unit_id};
    task->task.executor_unit_epoch = unit->authority_epoch;
    q->taskid = task->task.id;
    q->assigned = true;
    task_id = task_id_of(task->task);
    save(&task->task);
  }
  void set_faults(const std::string& lines) {
    server_faults_shutdown();
    unsetenv("QUORLS_FAULT_FILE");
    if (lines.empty()) return;
    const std::string path = ::testing::TempDir() + "entity_handoff_faults.txt";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(lines.c_str(), file);
    std::fclose(file);
    ASSERT_EQ(setenv("QUORLS_FAULT_FILE", path.c_str(), 1), 0);
    server_faults_start();
    server_faults_update(1e9);
  }

  // A quorl node-b has already moved into this node's unit: its row frozen on tile (31, 5) at
  // revision 4 with node-b's snapshot, as the closure leaves it. This node never held it.
  void stage_incoming(u64 id) {
    Quorl record{};
    init(record, id, OWNER, centre(31, 5));
    ASSERT_TRUE(attach_entity_to_simulation_unit(unit, record).ok);
    Array<u8> blob{};
    ASSERT_TRUE(serialize_entity_execution_state(get_entity_raw(id), &blob));
    const std::string snapshot(reinterpret_cast<const char*>(blob.data), static_cast<size_t>(blob.count));
    array_free(blob);
    ASSERT_TRUE(finalize_entity_destroy_state(id));
    remove_entity_persistence_state(id);
    sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, simulation_unit_id, revision) "
               "VALUES (%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, 1040, 176, 100, '{}', %, 3)",
               id, OWNER, CROSS_B_UNIT));
    Db_Entity_Handoff_Closure closure;
    closure.id = id;
    closure.revision = 3;
    closure.execution_state = snapshot;
    closure.source_unit_id = CROSS_B_UNIT;
    closure.source_epoch = 1;
    closure.target_unit_id = unit_id;
    closure.target_epoch = 1;
    closure.source_node_id = "node-b";
    closure.source_lease_token = CROSS_B_LEASE;
    closure.target_node_id = NODE;
    closure.target_lease_token = LEASE;
    closure.topology_revision = 1;
    closure.target_chunk = {0, 0};
    closure.target_p = centre(31, 5);
    closure.tile_delta = {-1, 0};
    Db_Result<bool> moved = db_handoff_entity_closure(db(), closure);
    ASSERT_TRUE(moved.ok && moved.value) << moved.error;
  }
  RpcNodeEntityHandoffArgs call_for(u64 id) const {
    RpcNodeEntityHandoffArgs args{};
    args.entity = id;
    args.entity_revision = 4;
    args.target_unit_id = unit_id;
    args.target_epoch = 1;
    args.topology_revision = 1;
    args.source_lease_token = CROSS_B_LEASE;
    return args;
  }
  s64 copies_of(u64 id) {
    s64 count = 0;
    for_each_entity_in_storage(unit->entities, [&](Entity& e) { count += entity_id_of(e) == id ? 1 : 0; });
    return count;
  }
  static bool live(u64 id) { return get_entity(id) != nullptr; }

  std::string rows_of(u64 id) {
    return sql(tprint("SELECT concat_ws(':', simulation_unit_id, revision, "
                      "CASE WHEN octet_length(execution_state) > 0 THEN 'frozen' ELSE 'live' END) "
                      "FROM entities WHERE id = %",
                      id));
  }
  static s64 statements_outside_barriers() {
    const Db_Round_Trip_Label* label = db_round_trip_find(server_database, DB_ROUND_TRIP_UNBARRIERED);
    return label ? label->statements : 0;
  }

  ServerNode* b = nullptr;
  u64 task_id = 0;
};

// A crossing into a unit this node runs is answered from memory: a store read there would drain
// the writer inside the tick. Another node's chunk is read from the store.
TEST_F(Cross_Node_Handoff_Test, AChunkOfARunningUnitHereIsAnsweredWithoutTheStore) {
  ASSERT_TRUE(simulation_unit_runs(*unit));
  const s64 before = statements_outside_barriers();
  const Entity_Handoff_Authority here = server_read_entity_handoff_authority(make_chunk_key(0, 0));
  EXPECT_TRUE(here.ok && here.found && here.local && here.lease_active);
  EXPECT_EQ(here.unit_id, unit_id);
  EXPECT_EQ(here.authority_epoch, unit->authority_epoch);
  EXPECT_EQ(here.node_id, NODE);
  EXPECT_EQ(here.lease_token, LEASE);
  EXPECT_EQ(statements_outside_barriers(), before);

  const Entity_Handoff_Authority there = server_read_entity_handoff_authority(make_chunk_key(1, 0));
  EXPECT_TRUE(there.ok && there.found && !there.local && there.lease_active);
  EXPECT_EQ(there.unit_id, CROSS_B_UNIT);
  EXPECT_EQ(there.node_id, "node-b");
  EXPECT_EQ(there.lease_token, CROSS_B_LEASE);
  EXPECT_GT(statements_outside_barriers(), before);
}

TEST_F(Cross_Node_Handoff_Test, AWaitingQuorlCrossesOnlyWhenTheTargetIsUsableAndTheFencesHold) {
  enum Outcome { WAITS, MOVED_HERE_UNKNOWN, GONE };
  struct Row {
    const char* name;
    std::function<void()> prepare;
    const char* faults;
    bool written;  // the live rows reached the store
    Outcome outcome;
  };
  const Row rows[] = {
      {"node-b's record is stale", [&] { b->stale = true; }, "", false, WAITS},
      {"a topology revision the store does not hold", [&] { simulation_topology_revision = 2; }, "", true, WAITS},
      {"the closure's answer is lost and the store cannot say where the row is", [] {},
       "lose_result handoff_closure\nfail handoff_resolution\n", true, MOVED_HERE_UNKNOWN},
      {"the closure's answer is lost; the store finds the row moved", [] {}, "lose_result handoff_closure\n", true,
       GONE},
      {"everything in place, but node-b cannot be reached", [] {}, "", true, GONE},
  };
  u64 id = 900;
  s64 y = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
#if !defined(QUORLS_FAULT_INJECTION)
    if (row.faults[0] != '\0') continue;  // a build without fault points cannot lose an answer
#endif
    stage_waiting_quorl(id, y);
    if (HasFatalFailure()) return;
    b->stale = false;
    simulation_topology_revision = 1;
    server_topology_failed_closed = false;
    row.prepare();
    set_faults(row.faults);
    Captured_Log log(NORMAL);
    const u64 revision = get_entity_raw(id)->revision;
    const u64 task_revision = get_task(task_id)->revision;
    migrate_simulation_unit_entities(unit);
    EXPECT_TRUE(fail_closed_calls.empty());
    EXPECT_EQ(server_topology_failed_closed, row.outcome == MOVED_HERE_UNKNOWN);
    EXPECT_EQ(log.count_containing("Simulation paused after ambiguous entity handoff commit: fault injection failed "
                                   "the handoff resolution. Restart this node to reload PostgreSQL topology."),
              row.outcome == MOVED_HERE_UNKNOWN ? 1u : 0u);
    const std::string moved_row = tprint("%:%:frozen", CROSS_B_UNIT, revision + 1);
    if (row.outcome != GONE) {
      Quorl* q = get_quorl_raw(id);
      ASSERT_NE(q, nullptr) << "still here";
      EXPECT_TRUE(q->entity.handoff_pending) << "still waiting";
      EXPECT_NE(get_entity_raw(id + 1), nullptr);
      EXPECT_NE(get_item_raw(id + 10), nullptr);
      EXPECT_EQ(rows_of(id), row.outcome == MOVED_HERE_UNKNOWN ? moved_row
                             : row.written                     ? tprint("%:%:live", unit_id, revision)
                                                               : tprint("%:1:live", unit_id));
      EXPECT_EQ(log.count_containing("Committed entity handoff"), 0u);
    } else {
      EXPECT_EQ(get_entity_raw(id), nullptr) << "no copy left here";
      EXPECT_EQ(get_entity_raw(id + 1), nullptr);
      EXPECT_EQ(get_item_raw(id + 10), nullptr);
      EXPECT_EQ(tilemap.entity_to_simulation_unit.find(id), nullptr);
      EXPECT_EQ(log.count_containing(tprint("Committed entity handoff could not notify target entity=% "
                                            "target_node=node-b unit=%.",
                                            id, CROSS_B_UNIT)),
                1u);
      EXPECT_EQ(rows_of(id), moved_row) << "frozen in node-b's unit";
      EXPECT_EQ(rows_of(id + 1), tprint("%:2:frozen", CROSS_B_UNIT));
      EXPECT_EQ(column("item_stacks", id + 10, "simulation_unit_id"), std::to_string(CROSS_B_UNIT));
      EXPECT_EQ(sql(tprint("SELECT concat_ws(':', executor_unit_id, revision) FROM tasks WHERE id = %", task_id)),
                tprint("%:%", CROSS_B_UNIT, task_revision + 1));
      EXPECT_EQ(get_task(task_id), nullptr) << "node-b runs the task now";
    }
    set_faults("");
    // Quorls whose hand-off stopped short step aside, so the next row's walk leaves them be.
    if (Quorl* q = get_quorl_raw(id)) q->entity.handoff_pending = false;
    id += 20;
    y += 2;
  }
  // The closure is answered once: a later walk of the unit finds nothing to move.
  migrate_simulation_unit_entities(unit);
  EXPECT_EQ(rows_of(id - 20), tprint("%:2:frozen", CROSS_B_UNIT));
}

// With the writer running, the crossings of one unit-boundary step share one barrier, the owners'
// reads included; inside it each closure commits or is refused on its own, and the writer runs
// again afterwards.
TEST_F(Cross_Node_Handoff_Test, TheCrossingsOfOneStepShareOneBarrierAndEachClosureStandsAlone) {
  constexpr u64 FIRST = 1100, REFUSED = 1120, LAST = 1140;
  s64 y = 2;
  for (u64 id : {FIRST, REFUSED, LAST}) {
    stage_waiting_quorl(id, y);
    if (HasFatalFailure()) return;
    y += 2;
  }
  // Queued again in the store: the closure's task fence refuses this quorl alone.
  sql(tprint("UPDATE tasks SET state = 1 WHERE id = %", static_cast<u64>(get_quorl_raw(REFUSED)->taskid)));
  const auto barriers = [](std::string_view label) {
    const Db_Round_Trip_Label* found = db_round_trip_find(server_database, label);
    return found ? found->count : 0;
  };
  ASSERT_TRUE(db_async_start(server_database));
  const s64 handoff_barriers = barriers("entity handoff");
  const s64 read_barriers = barriers("SimulationUnit authority read");
  const u64 revision = get_entity_raw(FIRST)->revision;

  migrate_simulation_unit_crossers();

  EXPECT_EQ(barriers("entity handoff") - handoff_barriers, 1) << "one barrier for the three crossings";
  EXPECT_EQ(barriers("SimulationUnit authority read") - read_barriers, 0) << "the reads ran inside it";
  EXPECT_TRUE(server_database.async_active) << "the writer runs again";
  EXPECT_FALSE(server_topology_failed_closed);
  for (u64 id : {FIRST, LAST}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(get_entity_raw(id), nullptr);
    EXPECT_EQ(get_entity_raw(id + 1), nullptr);
    EXPECT_EQ(rows_of(id), tprint("%:%:frozen", CROSS_B_UNIT, revision + 1));
    EXPECT_EQ(column("item_stacks", id + 10, "simulation_unit_id"), std::to_string(CROSS_B_UNIT));
  }
  Quorl* refused = get_quorl_raw(REFUSED);
  ASSERT_NE(refused, nullptr) << "refused alone, still here";
  EXPECT_TRUE(refused->entity.handoff_pending);
  EXPECT_NE(get_entity_raw(REFUSED + 1), nullptr);
  EXPECT_NE(get_item_raw(REFUSED + 10), nullptr);
  EXPECT_EQ(rows_of(REFUSED), tprint("%:%:live", unit_id, refused->entity.revision));
  EXPECT_EQ(column("item_stacks", REFUSED + 10, "simulation_unit_id"), std::to_string(unit_id));
  EXPECT_TRUE(fail_closed_calls.empty());
}

// A quorl waiting on a node that cannot take it asks the store for the tile's owner again only
// after a wait that doubles up to about a second, and crosses at the first ask after the node is
// usable again. A hand-off the store refuses (its fences) is tried again on the very next tick.
TEST_F(Cross_Node_Handoff_Test, AQuorlWaitingOnAnUnusableNodeAsksTheStoreLessOftenAndCrossesOnceItIsUsable) {
  constexpr u64 TICKS_WAITING = 600;  // two and a half seconds of ticks
  constexpr u64 LONGEST_WAIT = 240;   // about a second
  struct Row {
    const char* name;
    std::function<void()> refuse;
    std::function<void()> allow;
    bool backs_off;
    u64 ticks;  // ticks the quorl is kept waiting
  };
  const Row rows[] = {
      {"node-b's record is stale", [&] { b->stale = true; }, [&] { b->stale = false; }, true, TICKS_WAITING},
      {"node-b's lease ran out in the store",
       [&] { sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' "
                 "WHERE node_id = 'node-b'"); },
       [&] { sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour' "
                 "WHERE node_id = 'node-b'"); },
       true, TICKS_WAITING},
      {"the store refuses the closure (a topology revision it does not hold)",
       [] { simulation_topology_revision = 2; }, [] { simulation_topology_revision = 1; }, false, 8},
  };
  u64 id = 1000;
  s64 y = 2;
  u64 tick = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stage_waiting_quorl(id, y);
    if (HasFatalFailure()) return;
    row.refuse();
    // The ticks on which the store was asked.
    std::vector<u64> asked;
    for (u64 end = tick + row.ticks; tick < end;) {
      game_simulation.simulation_tick = ++tick;
      const s64 statements = statements_outside_barriers();
      migrate_simulation_unit_entities(unit);
      if (statements_outside_barriers() > statements) asked.push_back(tick);
    }
    ASSERT_NE(get_quorl_raw(id), nullptr) << "still waiting here";
    EXPECT_TRUE(get_quorl_raw(id)->entity.handoff_pending);
    if (row.backs_off) {
      EXPECT_LE(asked.size(), 12u) << "asked on " << asked.size() << " of " << row.ticks << " ticks";
      ASSERT_GE(asked.size(), 4u) << "it goes on asking";
      EXPECT_EQ(asked.front(), tick - row.ticks + 1) << "the first tick asks at once";
      for (size_t i = 1; i < asked.size(); i++) {
        EXPECT_LE(asked[i] - asked[i - 1], LONGEST_WAIT) << "ask " << i;
        if (i > 1) {
          EXPECT_GE(asked[i] - asked[i - 1], asked[i - 1] - asked[i - 2]) << "the wait never shrinks";
        }
      }
      EXPECT_LE(tick - asked.back(), LONGEST_WAIT) << "still asking at the end";
    } else {
      EXPECT_EQ(asked.size(), row.ticks) << "a refused closure is tried again every tick";
    }
    EXPECT_NE(get_entity_raw(id + 1), nullptr);

    row.allow();
    const u64 usable_from = tick;
    while (get_quorl_raw(id) && tick < usable_from + LONGEST_WAIT + 1) {
      game_simulation.simulation_tick = ++tick;
      migrate_simulation_unit_entities(unit);
    }
    EXPECT_EQ(get_entity_raw(id), nullptr) << "crossed within a second of node-b being usable";
    EXPECT_EQ(get_entity_raw(id + 1), nullptr);
    EXPECT_EQ(rows_of(id).substr(0, std::to_string(CROSS_B_UNIT).size()), std::to_string(CROSS_B_UNIT));
    EXPECT_EQ(unit->handoff_waits.find(id), nullptr) << "no wait is kept for a quorl that left";
    id += 20;
    y += 2;
  }
  EXPECT_TRUE(fail_closed_calls.empty());
  EXPECT_FALSE(server_topology_failed_closed);
}

// ENTITY_HANDOFF from node-b for a quorl it moved here: the calls that no longer fit are dropped
// (a stale record without asking the store), the recovery at renewal activates what they left,
// and a call that comes twice activates once.
TEST_F(Cross_Node_Handoff_Test, TheReceiverActivatesCurrentCallsOnceAndTheRecoveryTheRest) {
  constexpr u64 DROPPED = 920, RECEIVED = 930;
  stage_incoming(DROPPED);
  stage_incoming(RECEIVED);
  if (HasFatalFailure()) return;
  struct Row {
    const char* name;
    std::function<void(RpcNodeEntityHandoffArgs&)> prepare;
    const char* topology;  // received/local in the warning
    bool asks_store;
  };
  const Row rows[] = {
      {"a topology revision one ahead", [](RpcNodeEntityHandoffArgs& a) { a.topology_revision = 2; }, "2/1", true},
      {"a stale record of node-b", [&](RpcNodeEntityHandoffArgs&) { b->stale = true; }, "1/1", false},
      {"the unit not ready yet", [&](RpcNodeEntityHandoffArgs&) { unit->ready = false; }, "1/1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    b->stale = false;
    unit->ready = true;
    RpcNodeEntityHandoffArgs args = call_for(DROPPED);
    row.prepare(args);
    Captured_Log log(NORMAL);
    const s64 statements = statements_outside_barriers();
    server_receive_node_entity_handoff(Node_Call_Context{b}, args);
    EXPECT_EQ(log.count_containing(tprint("Dropped stale entity handoff entity=% source=node-b target_unit=% epoch=1 "
                                          "topology=%.",
                                          DROPPED, unit_id, row.topology)),
              1u);
    EXPECT_EQ(statements_outside_barriers() > statements, row.asks_store);
    EXPECT_EQ(copies_of(DROPPED), 0);
    EXPECT_EQ(rows_of(DROPPED), tprint("%:4:frozen", unit_id));
  }
  unit->ready = true;
  b->stale = false;

  Captured_Log log(VERBOSE);
  project_logger_data.enabled_user_flags |= Log_Subsystem::NETWORK;
  for (int call = 0; call < 2; call++) server_receive_node_entity_handoff(Node_Call_Context{b}, call_for(RECEIVED));
  EXPECT_EQ(log.count_containing(tprint("Entity handoff activated entity=% cart=0 task=0 source=node-b unit=% "
                                        "revision=4.",
                                        RECEIVED, unit_id)),
            1u);
  EXPECT_EQ(log.count_containing(tprint("Entity handoff activation failed entity=% cart=0 task=0 source=node-b unit=% "
                                        "error=received entity handoff closure is incomplete.",
                                        RECEIVED, unit_id)),
            1u);
  EXPECT_EQ(copies_of(RECEIVED), 1);
  EXPECT_TRUE(live(RECEIVED));
  EXPECT_EQ(rows_of(RECEIVED), tprint("%:4:live", unit_id));
  EXPECT_FALSE(server_database.async_active) << "no writer was running, so none was started";

  std::string error;
  EXPECT_TRUE(server_recover_pending_entity_handoffs(error)) << error;
  EXPECT_EQ(copies_of(DROPPED), 1);
  EXPECT_TRUE(live(DROPPED)) << "the renewal's recovery activates what the dropped call left";
  EXPECT_EQ(rows_of(DROPPED), tprint("%:4:live", unit_id));
  EXPECT_TRUE(fail_closed_calls.empty());
}

}  // namespace
