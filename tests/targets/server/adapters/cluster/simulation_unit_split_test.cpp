// Split and merge of a node's own units against a real store: the store changes first and the
// runtime follows it exactly (units, creatures, task bindings and revisions); every refusal,
// before or by the store, leaves both as they were; the control node's split request forces a
// split and nobody else's does.
#include "targets/server/adapters/cluster/simulation_unit_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/entity/creatures.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/change_journal.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_rebalance.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "generated/rpc_node_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/database/database_entity_handoff.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace {

// Structural changes are stamped with the tick after the current one, so a split at tick 100 is
// recorded as 101. Later steps move to 200 or 300 to get clear of that stamp.
constexpr u64 SPLIT_X_TICK = 100;
constexpr u64 SPLIT_X_WALKER = 9001;  // quorl in the south-west quarter, task 600
constexpr u64 SPLIT_X_TOWER = 9002;   // quorl in the north-east quarter towing cart 9003, task 601
constexpr u64 SPLIT_X_CART = 9003;
constexpr u8 SPLIT_X_HELLO = 1;  // the node message type byte

// The node under test "node-a" owns the world's root (side 2 at (-1, -1), cost 1003 us), ready
// in the store and in memory, at tick 100. On it: a walking quorl with a running task in the
// south-west quarter and a quorl towing a cart with an assigned task in the north-east one, all
// stored and saved as they are in memory.
class Split_Across_Nodes : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    // The base SetUp may skip the test or fail, and either one returns only from that function.
    // Without this check the code below would go on with no database.
    if (IsSkipped() || HasFatalFailure()) return;
    reset_units();
    init_task_manager(&task_manager);
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("node-a");
    ASSERT_TRUE(db_initialize_persistent_id_allocator(server_database, "node-a",
                                                      game_simulation.runtime.persistent_id_allocator)
                    .ok);
    ASSERT_TRUE(server_begin_game_node_lease());
    // Set before the first ownership pass, so that the topology begins at tick 100. The refusal
    // table puts the structural tick back to this value and expects to be at the starting state
    // again.
    game_simulation.simulation_tick = SPLIT_X_TICK;
    // The first pass gives the store a root for the updates below to change. They mark the unit
    // and the node ready behind the runtime's back, and the second pass brings that readiness into
    // memory, as the assertion on simulation_unit_runs confirms.
    ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
    sql("UPDATE simulation_units SET ready = true, tick_cost_us = 1003");
    sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'node-a'");
    ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
    for_each_simulation_unit([&](SimulationUnit& unit) { root_ = &unit; });
    ASSERT_NE(root_, nullptr);
    ASSERT_TRUE(simulation_unit_runs(*root_));
    ASSERT_EQ(root_->size, 2);
    // Set by hand to match the store, since the tests compare both sides as text. 1003 is chosen
    // not to divide by 4: a split gives 250 to each quarter, and merging them gives 1000, which
    // shows that the remainder is dropped.
    root_->tick_cost_us = 1003;
    root_id_ = root_->id;
    epoch_ = root_->authority_epoch;

    sql("INSERT INTO entity_types(id, name) VALUES (1, 'Quorl'), (2, 'Cart') ON CONFLICT DO NOTHING");
    sql("INSERT INTO task_types(id, name) VALUES (1, 'WalkTask') ON CONFLICT DO NOTHING");
    add_creature<Quorl>(SPLIT_X_WALKER, 1, vec2{-500, -500});
    add_creature<Quorl>(SPLIT_X_TOWER, 1, vec2{500, 500});
    add_creature<Cart>(SPLIT_X_CART, 2, vec2{520, 520});
    // Both creatures must be in memory before they can be linked, and the tasks follow because
    // their rows name the quorls.
    hitch(SPLIT_X_TOWER, SPLIT_X_CART);
    add_task(600, SPLIT_X_WALKER, TASK_STATE::RUNNING, 8);
    add_task(601, SPLIT_X_TOWER, TASK_STATE::ASSIGNED, 4);
    // Some tests replace entries in these global tables with the server's own functions, and
    // TearDown puts the saved ones back.
    saved_cluster_port_ = simulation_cluster_port;
    saved_procedures_ = rpc_node_procedures;
  }
  // Nearly everything under test is global state, so each item is put back by hand: a forced id,
  // an open placement revision or a closed topology left behind would make the next test's split
  // behave differently. The database is disconnected before the base fixture finishes.
  void TearDown() override {
    simulation_cluster_port = saved_cluster_port_;
    rpc_node_procedures = saved_procedures_;
    simulation_unit_merge_planner_port = {};
    server_forced_simulation_unit_split = 0;
    server_simulation_unit_placement_revision = 0;
    reset_units();
    reset_server_simulation_unit_authority_state();
    clear_persistence_state_tables();
    server_topology_failed_closed = false;
    self_database_live = false;
    server_game_node_lease_token = 0;
    db_disconnect(server_database);
    deinit_task_manager(&task_manager);
    Database_Test::TearDown();
  }

 public:
  // The table rows below reach the fixture through a reference.
  using Database_Test::sql;

  static void reset_units() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    game_simulation.simulation_tick = 0;
  }

  // Puts the creature into the root in memory, writes the matching row and then marks it saved.
  // The last step matters, because a split is refused while a towed cart has unsaved changes. It
  // attaches to root_, so it is for use before the root is split.
  template <typename Kind>
  void add_creature(u64 id, s32 type, vec2 p) {
    Kind creature{};
    init(creature, id, 0, p);
    ASSERT_EQ(attach_entity_to_simulation_unit(root_, creature).error, EntitySpawnError::NONE);
    sql(tprint("INSERT INTO entities(id, entity_type, x, y, health, simulation_unit_id, deleted) "
               "VALUES (%, %, %, %, 10, %, false)",
               id, type, p.x, p.y, root_id_));
    entity_persistence_mark_saved(find_entity_in_storage(root_->entities, id));
  }
  // Looks the creature up through its current unit, so it also works after a split or merge has
  // moved it. The id must belong to a quorl that is present, since neither the unit nor the kind
  // is checked before use.
  Quorl* quorl(u64 id) {
    return reinterpret_cast<Quorl*>(find_entity_in_storage(unit_of(id)->entities, id));
  }
  Cart* cart(u64 id) { return reinterpret_cast<Cart*>(find_entity_in_storage(unit_of(id)->entities, id)); }
  // Goes from the entity index to the unit, so it tests the index as well as the storage. An
  // entity that is not indexed gives null, and so does an index entry whose unit can no longer be
  // found.
  static SimulationUnit* unit_of(u64 entity_id) {
    const u64* unit = tilemap.entity_to_simulation_unit.find(entity_id);
    return unit ? get_simulation_unit(*unit) : nullptr;
  }
  // The link is held on both sides, quorl to cart and cart to quorl, and the split checks that
  // they agree. One row of the refusal table redirects the quorl's side alone to show this.
  void hitch(u64 quorl_id, u64 cart_id) {
    quorl(quorl_id)->towed_cart_id = entity_id{cart_id};
    cart(cart_id)->state = CART_STATE::HITCHED;
    cart(cart_id)->hitched_quorl_id = entity_id{quorl_id};
  }
  // The task is bound to the root at its present epoch, in memory and in the row alike, with the
  // same revision. It is then fetched by id to be marked saved, because the storage's task is the
  // one that counts and not the local walk.
  void add_task(u64 id, u64 quorl_id, TASK_STATE state, u64 revision) {
    WalkTask walk{};
    walk.task.id = task_id{id};
    walk.task.state = state;
    walk.task.assigned_quorl_id = entity_id{quorl_id};
    walk.task.executor_unit_id = simulation_unit_id{root_id_};
    walk.task.executor_unit_epoch = epoch_;
    walk.task.revision = revision;
    ASSERT_TRUE(task_storage_add(*task_manager.tasks, walk));
    sql(tprint("INSERT INTO tasks(id, task_type, owner_id, state, location_x, location_y, revision, executor_unit_id, "
               "executor_unit_epoch, assigned_quorl_id) VALUES (%, 1, 0, %, 0, 0, %, %, %, %)",
               id, s32(state), revision, root_id_, epoch_, quorl_id));
    task_persistence_mark_saved(get_task(id));
  }

  // The units as "id:epoch:ready:x,y:size:cost" ordered by min_y, min_x: in memory, in the store.
  static std::string runtime_units() {
    std::vector<const SimulationUnit*> units;
    for_each_simulation_unit([&](SimulationUnit& unit) { units.push_back(&unit); });
    // Sorted as the store's query sorts, by min_y and then min_x, because the order in which units
    // are visited need not match and the two texts are compared directly.
    std::sort(units.begin(), units.end(), [](const SimulationUnit* a, const SimulationUnit* b) {
      return a->min.y != b->min.y ? a->min.y < b->min.y : a->min.x < b->min.x;
    });
    std::string out;
    for (const SimulationUnit* u : units) {
      // Each unit ends in one space and contains no other, so counting spaces counts units. The
      // running flag has to print as true or false, the way the store writes a boolean joined to
      // text.
      out += tprint("%:%:%:%,%:%:% ", u->id, u->authority_epoch, simulation_unit_runs(*u), u->min.x, u->min.y, u->size,
                    u->tick_cost_us);
    }
    return out;
  }
  std::string stored_units() {
    // The separator is empty and the space belongs to each element, which gives the same trailing
    // space as the runtime text. Units of other owners are left out, as this runtime does not hold
    // them.
    return sql("SELECT string_agg(id || ':' || authority_epoch || ':' || ready || ':' || min_x || ',' || min_y "
               "|| ':' || size || ':' || tick_cost_us || ' ', '' ORDER BY min_y, min_x) FROM simulation_units "
               "WHERE owner_node_id = 'node-a'");
  }
  // Each task as "id:executor:epoch:revision", and each creature's unit, in memory and in the store.
  static std::string runtime_bindings() {
    std::string out;
    // The ids are listed in ascending order to match the ORDER BY id of the stored form.
    for (u64 id : {600, 601}) {
      const Task* t = get_task(id);
      out += tprint("%:%:%:% ", id, static_cast<u64>(t->executor_unit_id), t->executor_unit_epoch, t->revision);
    }
    for (u64 id : {SPLIT_X_WALKER, SPLIT_X_TOWER, SPLIT_X_CART}) out += tprint("%@% ", id, unit_of(id)->id);
    return out;
  }
  std::string stored_bindings() {
    // Neither query filters by id, so a task or creature row that was added or lost in the store
    // also shows up as a difference.
    return sql("SELECT string_agg(id || ':' || executor_unit_id || ':' || executor_unit_epoch || ':' || revision "
               "|| ' ', '' ORDER BY id) FROM tasks") +
           sql("SELECT string_agg(id || '@' || simulation_unit_id || ' ', '' ORDER BY id) FROM entities");
  }
  u64 stored_revision() { return std::stoull(sql("SELECT topology_revision FROM world_topology")); }
  // Everything a split or merge may change, in memory and in the store.
  std::string everything() {
    // Pressure counters, positions and dirty flags are not part of this text. A test that changes
    // one of them must restore it itself and cannot rely on the comparison to notice.
    return runtime_units() + "| " + stored_units() + "| " + runtime_bindings() + "| " + stored_bindings() + "| " +
           tprint("revision % % structural % % forced % failed %", simulation_topology_revision, stored_revision(),
                  server_simulation_unit_structural_tick, sql("SELECT structural_tick FROM world_topology"),
                  server_forced_simulation_unit_split, server_topology_failed_closed);
  }
  // The control node is the ready node of the lowest id prefix; "node-a" took the first one.
  void make_node_0_control() {
    // Moves "node-a" behind the others by raising its prefix. The caller must already have
    // inserted "node-0" as a ready node, or the check below fails.
    sql("UPDATE game_nodes SET id_prefix = 4000 WHERE node_id = 'node-a'");
    ASSERT_EQ(sql("SELECT node_id FROM game_nodes WHERE simulation_ready ORDER BY id_prefix LIMIT 1"), "node-0");
  }
  static u64 saved_revision(u64 task) { return task_persistence_state(task, false)->saved_revision; }

  bool split_root_under_pressure() {
    // Writes the sustained count directly, so that one request is enough and the test need not run
    // that many ticks under load.
    root_->split_pressure_ticks = SIMULATION_UNIT_SPLIT_SUSTAINED_TICKS;
    return request_simulation_unit_split_for_target(root_);
  }
  // After a split: past every quarter's warm-up, the south-west quarter under sustained merge
  // pressure, at tick 200.
  void make_quarters_mergeable() {
    // The tick's commit consumes what the split journalled.
    for_each_simulation_unit([](SimulationUnit& unit) { reset_committed_change_journal(&unit.committed_changes); });
    // The split was stamped 101, so at tick 200 the rule of one structural change per tick no
    // longer applies, and a merge from here is stamped 201.
    game_simulation.simulation_tick = 200;
    root_->merge_pressure_ticks = SIMULATION_UNIT_MERGE_SUSTAINED_TICKS;
  }

  // Stays usable across a split and a merge: the south-west quarter keeps the root's object, id
  // and epoch and merely shrinks to side 1, and the merge grows it back to side 2.
  SimulationUnit* root_ = nullptr;
  u64 root_id_ = 0;
  u64 epoch_ = 0;
  Simulation_Cluster_Port saved_cluster_port_;
  Rpc_Node_Procedures saved_procedures_;
};

TEST_F(Split_Across_Nodes, ASplitUnderPressureChangesTheStoreFirstAndTheRuntimeFollowsItExactly) {
  const u64 revision = stored_revision();
  ASSERT_EQ(simulation_topology_revision, revision);
  ASSERT_TRUE(split_root_under_pressure());

  EXPECT_EQ(stored_revision(), revision + 1);
  EXPECT_EQ(simulation_topology_revision, revision + 1);
  const std::string units = runtime_units();
  EXPECT_EQ(units, stored_units()) << "the runtime units are the store's four rows";
  EXPECT_EQ(std::count(units.begin(), units.end(), ' '), 4);
  EXPECT_EQ(root_->size, 1);
  // 1003 / 4 in whole numbers is 250; the remaining 3 us are dropped.
  EXPECT_EQ(root_->tick_cost_us, 250u);

  const u64 northeast = unit_of(SPLIT_X_TOWER)->id;
  EXPECT_NE(northeast, root_id_);
  const std::string e = tprint("%", epoch_);
  // Task 600 goes from revision 8 to 9 although its quarter keeps the root's id, and task 601 goes
  // from 4 to 5 with a new executor. On a split the tasks of the surviving quarter are thus
  // rewritten too, unlike on a merge.
  EXPECT_EQ(runtime_bindings(), tprint("600:%:%:9 601:%:%:5 %@% %@% %@% ", root_id_, e, northeast, e, SPLIT_X_WALKER,
                                       root_id_, SPLIT_X_TOWER, northeast, SPLIT_X_CART, northeast))
      << "each moved task follows its quorl, one revision higher; the towed cart stays with its quorl";
  EXPECT_EQ(stored_bindings(), tprint("600:%:%:9 601:%:%:5 %@% %@% %@% ", root_id_, e, northeast, e, SPLIT_X_WALKER,
                                      root_id_, SPLIT_X_TOWER, northeast, SPLIT_X_CART, northeast));
  // The saved revision has to rise together with the task's own. If it stayed at 8 the task would
  // count as unsaved and hold back the next structural change.
  EXPECT_EQ(saved_revision(600), 9u);
  EXPECT_EQ(saved_revision(601), 5u);
  EXPECT_FALSE(task_persistence_is_dirty(get_task(601)));
  EXPECT_EQ(server_simulation_unit_structural_tick, SPLIT_X_TICK + 1);
  EXPECT_EQ(sql("SELECT structural_tick FROM world_topology"), tprint("%", SPLIT_X_TICK + 1));
  EXPECT_TRUE(server_simulation_unit_placement_requested);
  EXPECT_FALSE(server_topology_failed_closed);

  // A second structural change in the same tick is refused before the store is asked.
  get_simulation_unit(northeast)->split_pressure_ticks = SIMULATION_UNIT_SPLIT_SUSTAINED_TICKS;
  EXPECT_FALSE(request_simulation_unit_split_for_target(root_));

  // A unit of side 1 never splits, even when forced, and the forced id stays until a split succeeds.
  game_simulation.simulation_tick = 300;
  // At tick 300 the rule of one change per tick is out of the way, and the forced id removes the
  // need for pressure, so the unit's side is what this request is tested against.
  server_forced_simulation_unit_split = root_id_;
  const std::string before = everything();
  EXPECT_FALSE(request_simulation_unit_split_for_target(root_));
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(server_forced_simulation_unit_split, root_id_);
}

// Each row makes the split impossible for a while: it is refused, nothing changes in memory or
// in the store, and once the cause is gone the same split goes through.
TEST_F(Split_Across_Nodes, ARefusedSplitChangesNothingUntilTheCauseIsResolved) {
  // Each cause has a resolve step that undoes exactly what it did, so the rows can run one after
  // another on the same fixture.
  struct Row {
    const char* name;
    std::function<void(Split_Across_Nodes&)> cause;
    std::function<void(Split_Across_Nodes&)> resolve;
  };
  // The cart moved to (-500, 520) stands in the north-west quarter while its quorl at (500, 500)
  // stays in the north-east, so no quarter could take both. Task 600 set to revision 9 is ahead of
  // its saved 8. A structural tick of 101 equals the one this split would use, 100 + 1, and is
  // refused whether memory or the store holds it. The two rows marked as refused by the store pass
  // the runtime's checks and fail in the transaction.
  const Row rows[] = {
      {"no pressure and not forced", [](Split_Across_Nodes& t) { t.root_->split_pressure_ticks = 0; },
       [](Split_Across_Nodes&) {}},
      {"a towing quorl in another quarter than its cart",
       [](Split_Across_Nodes& t) { t.cart(SPLIT_X_CART)->entity.p = world_pos{vec2{-500, 520}}; },
       [](Split_Across_Nodes& t) { t.cart(SPLIT_X_CART)->entity.p = world_pos{vec2{520, 520}}; }},
      {"a cart hitched to a quorl that tows another cart",
       [](Split_Across_Nodes& t) { t.quorl(SPLIT_X_TOWER)->towed_cart_id = entity_id{SPLIT_X_WALKER}; },
       [](Split_Across_Nodes& t) { t.quorl(SPLIT_X_TOWER)->towed_cart_id = entity_id{SPLIT_X_CART}; }},
      {"a dirty task", [](Split_Across_Nodes&) { task_persistence_state(601, false)->dirty = true; },
       [](Split_Across_Nodes&) { task_persistence_state(601, false)->dirty = false; }},
      {"a task saved at an older revision than it has", [](Split_Across_Nodes&) { get_task(600)->revision = 9; },
       [](Split_Across_Nodes&) { get_task(600)->revision = 8; }},
      {"an unsaved towed cart",
       [](Split_Across_Nodes&) { entity_persistence_state(SPLIT_X_CART, false)->dirty = true; },
       [](Split_Across_Nodes&) { entity_persistence_state(SPLIT_X_CART, false)->dirty = false; }},
      {"an open placement cycle", [](Split_Across_Nodes&) { server_simulation_unit_placement_revision = 7; },
       [](Split_Across_Nodes&) { server_simulation_unit_placement_revision = 0; }},
      {"a structural change already made for the next tick",
       [](Split_Across_Nodes&) { server_simulation_unit_structural_tick = SPLIT_X_TICK + 1; },
       [](Split_Across_Nodes&) { server_simulation_unit_structural_tick = SPLIT_X_TICK; }},
      {"the store at another revision (store refuses)", [](Split_Across_Nodes&) { simulation_topology_revision += 5; },
       [](Split_Across_Nodes&) { simulation_topology_revision -= 5; }},
      {"the store's structural tick not earlier (store refuses)",
       [](Split_Across_Nodes& t) { t.sql(tprint("UPDATE world_topology SET structural_tick = %", SPLIT_X_TICK + 1)); },
       [](Split_Across_Nodes& t) { t.sql(tprint("UPDATE world_topology SET structural_tick = %", SPLIT_X_TICK)); }},
  };
  root_->split_pressure_ticks = SIMULATION_UNIT_SPLIT_SUSTAINED_TICKS;
  const std::string before = everything();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.cause(*this);
    // Taken after the cause, because several causes change this text themselves, such as the
    // raised topology revision. Comparing with the earlier text would blame the split for them.
    const std::string caused = everything();
    EXPECT_FALSE(request_simulation_unit_split_for_target(root_));
    EXPECT_EQ(everything(), caused) << "a refused split changes nothing";
    row.resolve(*this);
    EXPECT_EQ(everything(), before);
    // Restored on each round because the first row sets it to zero and its resolve step leaves it
    // there, and everything() would not show the difference. Without this the later rows would be
    // refused for lack of pressure and prove nothing.
    root_->split_pressure_ticks = SIMULATION_UNIT_SPLIT_SUSTAINED_TICKS;
  }
  // Shows that the refusals came from their causes and not from something that would have blocked
  // the split all along.
  EXPECT_TRUE(request_simulation_unit_split_for_target(root_)) << "every cause resolved";
  EXPECT_EQ(runtime_units(), stored_units());
}

// Delivers one SIMULATION_UNIT_SPLIT_REQUEST as the node transport does, from `from`.
void split_x_deliver(ServerNode* from, u64 unit_id, u64 epoch, u64 revision) {
  const Packet sent = pack_node_rpc_simulation_unit_split_request(unit_id, epoch, revision);
  std::vector<u8> bytes(sent.buffer, sent.buffer + sent.writehead);
  Packet packet;
  init_packet_to_read(packet, bytes.data(), s64(bytes.size()));
  // Skips the type byte, which has already been used to pick the dispatcher by the time a call
  // arrives from the transport. The bytes vector stays alive until the dispatch is done, as the
  // packet is set up to read from it.
  packet.readhead = 1;
  dispatch_rpc_node(packet, from);
}

TEST_F(Split_Across_Nodes, OnlyTheControlNodesCurrentRequestForcesASplitWhichClearsOnlyOnSuccess) {
  // The leases run for an hour, so both nodes count as live throughout. "node-1" is just as ready
  // as "node-0" and is refused only because another node comes first.
  sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
      "('node-0', 77, true, clock_timestamp() + interval '1 hour'), "
      "('node-1', 78, true, clock_timestamp() + interval '1 hour')");
  make_node_0_control();
  // Fills the global procedure table, so that the dispatch reaches the server's real receiver.
  install_node_call_procedures();
  ServerNode control;
  control.id = "node-0";
  control.connected = true;
  control.stale = false;
  control.database_live = true;
  // A copy that differs in its id alone, so its refusal cannot come from the connection or
  // liveness flags.
  ServerNode other = control;
  other.id = "node-1";
  const u64 revision = stored_revision();

  struct Row {
    const char* name;
    ServerNode* from;
    u64 unit, epoch, revision;
    std::function<void(ServerNode&)> change;
  };
  const auto keep = [](ServerNode&) {};
  // Each row departs in one respect from the request that is accepted after the loop: the sender,
  // revision, epoch, unit or one liveness flag. With a root at epoch 1, for example, a request for
  // epoch 2 is ignored.
  const Row rows[] = {
      {"another node", &other, root_id_, epoch_, revision, keep},
      {"a stale revision", &control, root_id_, epoch_, revision - 1, keep},
      {"another epoch", &control, root_id_, epoch_ + 1, revision, keep},
      {"an unknown unit", &control, root_id_ + 1000, epoch_, revision, keep},
      {"a zero epoch", &control, root_id_, 0, revision, keep},
      {"a stale sender", &control, root_id_, epoch_, revision, [](ServerNode& n) { n.stale = true; }},
      {"a sender not live in the store", &control, root_id_, epoch_, revision,
       [](ServerNode& n) { n.database_live = false; }},
      {"no sender record", nullptr, root_id_, epoch_, revision, keep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy per row, so that a flag cleared by one row does not carry over to control, which must
    // still be valid for the accepted request.
    ServerNode sender = row.from ? *row.from : ServerNode{};
    row.change(sender);
    split_x_deliver(row.from ? &sender : nullptr, row.unit, row.epoch, row.revision);
    EXPECT_EQ(server_forced_simulation_unit_split, 0u);
  }

  split_x_deliver(&control, root_id_, epoch_, revision);
  ASSERT_EQ(server_forced_simulation_unit_split, root_id_);

  // The rebalance tries the forced split, without any pressure, through the server's port.
  simulation_cluster_port.request_simulation_unit_split_for_target = request_simulation_unit_split_for_target;
  simulation_cluster_port.request_simulation_unit_merge_for_target = request_simulation_unit_merge_for_target;
  task_persistence_state(600, false)->dirty = true;
  // The root has no split pressure here, so an attempt can come only from the forced id. The dirty
  // task then refuses it in the same way as it would an ordinary split.
  rebalance_simulation_units();
  EXPECT_EQ(root_->size, 2) << "a dirty task holds the forced split back";
  EXPECT_EQ(server_forced_simulation_unit_split, root_id_) << "the forced id stays until the split succeeds";
  task_persistence_state(600, false)->dirty = false;
  // Nothing sends the request a second time: the id left standing by the refused attempt is enough
  // for this pass to try again.
  rebalance_simulation_units();
  EXPECT_EQ(root_->size, 1);
  EXPECT_EQ(server_forced_simulation_unit_split, 0u);
  EXPECT_EQ(stored_revision(), revision + 1);
  EXPECT_EQ(runtime_units(), stored_units());
}

// The request over the node transport: a fake control node dials the node under test, says
// HELLO and sends the call; the node's own dispatch takes it to the receiver.
TEST_F(Split_Across_Nodes, TheControlNodesRequestArrivesOverTheNodeTransport) {
  sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
      "('node-0', 77, true, clock_timestamp() + interval '1 hour')");
  make_node_0_control();
  ASSERT_TRUE(socket_initialize());
  u16 port = 0;
  ASSERT_TRUE(node_under_test_start("node-a", &port));
  install_node_call_procedures();
  {
    // The step drives the real node's traffic while the fake waits, since both ends live in this
    // process.
    Node_Peer_Fixture fake([] { server_nodes_update_traffic(seconds_since_init()); });
    ASSERT_TRUE(fake.connect(port, server_cluster_secret()));
    ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(SPLIT_X_HELLO) == 1; }));
    ASSERT_TRUE(fake.send(node_peer_hello(NODE_PROTOCOL_VERSION, "node-0", "127.0.0.1", u16(port + 1), 2)));
    // Waits for the record, which the HELLO creates, because the next step changes it directly.
    ASSERT_TRUE(fake.pump_until([] { return server_node_find_by_id("node-0") != nullptr; }));
    ServerNode* sender = server_node_find_by_id("node-0");
    // Without this the receiver would drop the call, as it does for the sender not live in the
    // store in the table above; a connection alone does not give the right to force a split.
    sender->database_live = true;  // the store's live list, as discovery would have it
    const Packet call = pack_node_rpc_simulation_unit_split_request(root_id_, epoch_, stored_revision());
    // The packed call already begins with its type byte, so the buffer goes out whole, up to the
    // write position.
    ASSERT_TRUE(fake.send(Node_Peer_Bytes(call.buffer, call.buffer + call.writehead)));
    EXPECT_TRUE(fake.pump_until([&] { return server_forced_simulation_unit_split == root_id_; }));
  }
  node_under_test_stop();
  socket_shutdown();
}

TEST_F(Split_Across_Nodes, QuartersMergeBackOnlyWithAPlannerThatAcceptsAndNoWarmingNode) {
  ASSERT_TRUE(split_root_under_pressure());
  // Needed before any merge is tried: it clears the journals filled by the split, moves past the
  // warm-up and sets the pressure. Otherwise the refusals below could come from those conditions
  // and not from the planner.
  make_quarters_mergeable();
  const u64 revision = stored_revision();
  const u64 northeast = unit_of(SPLIT_X_TOWER)->id;

  const std::string before = everything();
  EXPECT_FALSE(request_simulation_unit_merge_for_target(root_)) << "no planner: never approved blindly";
  EXPECT_EQ(everything(), before);

  std::vector<SimulationUnitPlacement> planned;
  // The planner lambda captures nothing, so it reports through statics. They keep their values
  // between runs of the test in one process, which is why seen and accept are set again before
  // use.
  static bool accept = false;
  static std::vector<SimulationUnitPlacement>* seen = nullptr;
  static std::vector<std::string> seen_live;
  seen = &planned;
  simulation_unit_merge_planner_port.plan_placement = [](std::vector<SimulationUnitPlacement>& placements,
                                                         const std::vector<std::string>& live) {
    *seen = placements;
    seen_live = live;
    return accept;
  };
  accept = false;
  EXPECT_FALSE(request_simulation_unit_merge_for_target(root_)) << "the planner finds no usable plan";
  EXPECT_EQ(everything(), before);
  // The planner is shown the world as it would be after the merge: one unit of side 2 with the
  // survivor's id in place of four quarters. Its cost is 4 x 250 = 1000, not the original 1003.
  ASSERT_EQ(planned.size(), 1u) << "the siblings are gone from the dry run";
  EXPECT_EQ(planned[0].id, root_id_);
  EXPECT_EQ(planned[0].size, 2);
  EXPECT_EQ(planned[0].tick_cost_us, 1000u) << "the four quarters' costs summed";
  EXPECT_EQ(seen_live, std::vector<std::string>{"node-a"});

  accept = true;
  // A live lease on a node that is not ready yet makes it a warming node. The planner now accepts,
  // so the refusal that follows must come from the store, and the runtime must not have changed
  // before the store answered.
  sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
      "('node-w', 5, false, clock_timestamp() + interval '1 hour')");
  EXPECT_FALSE(request_simulation_unit_merge_for_target(root_)) << "the store refuses while a node is warming";
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(seen_live, std::vector<std::string>{"node-a"}) << "the warming node is left out of the dry run";

  sql("DELETE FROM game_nodes WHERE node_id = 'node-w'");
  ASSERT_TRUE(request_simulation_unit_merge_for_target(root_));
  EXPECT_EQ(stored_revision(), revision + 1);
  EXPECT_EQ(runtime_units(), stored_units());
  // Id and epoch are those of the original root, so whatever names the unit by them stays valid
  // across the split and the merge.
  EXPECT_EQ(runtime_units(), tprint("%:%:true:-1,-1:2:1000 ", root_id_, epoch_));
  const std::string e = tprint("%", epoch_);
  // Task 600 stays at 9 because its quarter survives, while 601 goes from 5 to 6 as its executor
  // changes back to the root.
  EXPECT_EQ(runtime_bindings(), tprint("600:%:%:9 601:%:%:6 %@% %@% %@% ", root_id_, e, root_id_, e, SPLIT_X_WALKER,
                                       root_id_, SPLIT_X_TOWER, root_id_, SPLIT_X_CART, root_id_))
      << "only the retiring quarter's task moves, one revision higher";
  EXPECT_EQ(stored_bindings(), runtime_bindings());
  EXPECT_EQ(saved_revision(601), 6u);
  EXPECT_EQ(server_simulation_unit_structural_tick, 201u);
  // The retired quarter can no longer be found by id, so a pointer to it must not be kept across a
  // merge.
  EXPECT_EQ(get_simulation_unit(northeast), nullptr);
  EXPECT_FALSE(server_topology_failed_closed);
}

// The towing quorl and its cart arrived from another node and wait, frozen, for their activation
// when their unit changes shape: the store moves their rows with the rest, the runtime must
// follow rather than fail after the commit or keep them where their rows no longer are, and the
// activation at the next lease renewal must find them in the unit their rows now name.
class Pending_Handoff_Across_Structural_Change : public Split_Across_Nodes {
 protected:
  void TearDown() override {
    // The kind map belongs to the global database object and is not cleared by the base TearDown,
    // so entries set by the helper below would reach later tests.
    server_database.entity_id_to_entity_type = Db_Kind_Id_To_Kind{};
    Split_Across_Nodes::TearDown();
  }
  void freeze_the_towing_pair() {
    static constexpr char digits[] = "0123456789abcdef";
    for (u64 id : {SPLIT_X_TOWER, SPLIT_X_CART}) {
      Entity* entity = get_entity_raw(id);
      // The state is kept in two places, on the entity and in its row, as after an arrival from
      // another node. The row also gets the entity's revision, so that both describe the same
      // version.
      ASSERT_TRUE(serialize_entity_execution_state(entity, &entity->execution_state));
      std::string hex;
      for (s64 i = 0; i < entity->execution_state.count; i++) {
        // Two digits per byte, high half first, as the store's hex decoding expects: a byte of
        // value 47 becomes "2f".
        hex += digits[entity->execution_state[i] >> 4];
        hex += digits[entity->execution_state[i] & 15];
      }
      sql(tprint("UPDATE entities SET revision = %, execution_state = decode('%', 'hex') WHERE id = %",
                 entity->revision, hex, id));
      entity->lifecycle_state = entity->lifecycle_state | ENTITY_STATE::FROZEN;
    }
    // The rows' kinds as a started node knows them from its registry.
    server_database.entity_id_to_entity_type.set(1, type_of<Quorl>());
    server_database.entity_id_to_entity_type.set(2, type_of<Cart>());
  }
  void expect_the_pair_activated_in_its_rows_unit() {
    EXPECT_FALSE(server_topology_failed_closed);
    EXPECT_EQ(runtime_units(), stored_units());
    EXPECT_EQ(stored_bindings(), runtime_bindings()) << "the frozen pair lies where the store moved its rows";
    // Remembered before the recovery, so the checks afterwards show that the activation left the
    // pair where the structural change had put it and did not move it again.
    SimulationUnit* home = unit_of(SPLIT_X_TOWER);
    ASSERT_NE(home, nullptr);
    for (u64 id : {SPLIT_X_TOWER, SPLIT_X_CART}) {
      EXPECT_TRUE(has_flag(get_entity_raw(id)->lifecycle_state, ENTITY_STATE::FROZEN)) << "entity " << id;
    }
    // Called directly in place of a lease renewal, with this node's id and current lease token.
    // Both creatures are checked to be still frozen just before, so the flags cleared afterwards
    // are its work.
    Db_Result<s64> recovered =
        db_recover_pending_entity_handoffs(&server_database, "node-a", server_game_node_lease_token);
    ASSERT_TRUE(recovered.ok) << recovered.error;
    // The count is per towing group and not per creature: two frozen rows give 1.
    EXPECT_EQ(recovered.value, 1) << "the quorl's closure, its cart with it";
    for (u64 id : {SPLIT_X_TOWER, SPLIT_X_CART}) {
      EXPECT_EQ(unit_of(id), home) << "entity " << id;
      EXPECT_FALSE(has_flag(get_entity_raw(id)->lifecycle_state, ENTITY_STATE::FROZEN)) << "entity " << id;
    }
    // The stored state is what marks a row as waiting, so the handoff is complete only when none
    // is left, for the cart as well as for the quorl.
    EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE octet_length(execution_state) > 0"), "0");
  }
};

TEST_F(Pending_Handoff_Across_Structural_Change, AFrozenPairInARetiringQuarterRidesTheMerge) {
  // Split first and freeze afterwards, so that the pair lies in the north-east quarter, the one
  // that disappears in the merge, and not in the surviving root.
  ASSERT_TRUE(split_root_under_pressure());
  make_quarters_mergeable();
  const u64 northeast = unit_of(SPLIT_X_TOWER)->id;
  ASSERT_NE(northeast, root_id_);
  freeze_the_towing_pair();
  // Frozen creatures must not count as unfinished work here, or the merge would be refused and the
  // case under test never reached.
  ASSERT_TRUE(simulation_unit_topology_quiescent(get_simulation_unit(northeast)));
  simulation_unit_merge_planner_port.plan_placement = [](std::vector<SimulationUnitPlacement>&,
                                                         const std::vector<std::string>&) { return true; };
  ASSERT_TRUE(request_simulation_unit_merge_for_target(root_));
  EXPECT_EQ(unit_of(SPLIT_X_TOWER), root_);
  expect_the_pair_activated_in_its_rows_unit();
}

TEST_F(Pending_Handoff_Across_Structural_Change, AFrozenPairGoesToTheQuarterItStandsInOnASplit) {
  // Frozen while still in the undivided root, so the split itself has to sort the pair by
  // position: (500, 500) and (520, 520) both lie in the north-east quarter, away from the
  // south-west one that root_ becomes.
  freeze_the_towing_pair();
  ASSERT_TRUE(simulation_unit_topology_quiescent(root_));
  ASSERT_TRUE(split_root_under_pressure());
  EXPECT_NE(unit_of(SPLIT_X_TOWER), root_);
  expect_the_pair_activated_in_its_rows_unit();
}

}  // namespace
