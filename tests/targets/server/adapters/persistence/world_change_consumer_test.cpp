// The committed-change consumer and the pending destroys on a real database and a real world:
// which change marks what for the frame flush, and how a destroyed task leaves the store and then
// the task storage, a stage at a time, retried while the store refuses; a creature's death told
// to its owner.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/memory.h"
#include "game/model/behaviour_nodes.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/tasks/task_completion.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "support/log_capture.h"

namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

CommittedWorldChange change(Kind kind, Op operation, u64 id, u64 scope_id = 0) {
  CommittedWorldChange c;
  c.kind = kind;
  c.operation = operation;
  c.id = id;
  c.revision = 1;
  c.scope_id = scope_id;
  return c;
}

class World_Change_Consumer_Test : public Task_Store_Test {
 protected:
  static constexpr u64 QUORL = 100;

  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    reset_server_persistence_state(db());
    reset_server_world_change_consumers();
    install_world_change_consumer(&db());
  }
  void TearDown() override {
    reset_server_world_change_consumers();
    set_pending_destroy_database(nullptr);
    if (!IsSkipped()) reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

  static void consume(std::vector<CommittedWorldChange> changes) {
    consume_committed_world_changes(changes.data(), static_cast<s64>(changes.size()));
  }
  bool row_exists(u64 task_id) { return sql(tprint("SELECT count(*) FROM tasks WHERE id = %", task_id)) == "1"; }
  bool stored(u64 task_id) { return find_task_in_storage(*task_manager.tasks, task_id) != nullptr; }
  // The block's row: "deleted" as text, or "" when there is none.
  std::string block_row(u64 id) { return sql(tprint("SELECT deleted FROM blocks WHERE id = %", id)); }

  // Public: the table rows' lambdas call it.
 public:
  // A block standing in the unit's chunk.
  template <typename Kind>
  Block* place(u64 id, u64 owner, world_tile pos) {
    Kind record{};
    record.block.id = id;
    record.block.owner_id = owner;
    record.block.pos = pos;
    record.block.health = 10;
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_chunk(pos)), record)) << "block " << id;
    return get_block_raw(id);
  }
  // The block's row as this node's frame flush writes it, and its state saved.
  void save_block(Block* block) {
    Db_Result<bool> written = block->owner_id ? db_upsert_block(db(), block) : db_upsert_generated_block_override(db(), block);
    ASSERT_TRUE(written.ok) << written.error;
    block_persistence_mark_saved(block);
  }
  // A queued woodcut root whose row this node wrote (saved at revision 1).
  WoodCutTask* saved_root() {
    WoodCutTask* task = root(WoodCutTask{}, tile(4, 4));
    save(&task->task);
    return task;
  }
};

// One tick of the server's own simulation: the quorl's tree succeeds, the task completes and its
// DESTROY reaches the consumer at the unit phase's commit. Nothing leaves before the frame's
// pending-destroy step; that step deletes the row and only then removes the task.
TEST_F(World_Change_Consumer_Test, ATickThatFinishesATaskDeletesItsRowThenRemovesIt) {
  Quorl* q = quorl(QUORL);
  // The site is water beside the quorl: a walk tree reaches it at once and succeeds.
  Chunk* chunk = get_chunk(world_tile_chunk(tile(2, 1)));
  chunk->tiles[local_tile_index(world_tile_to_chunk_tile(tile(2, 1), 0))] = TILE_TYPE::WATER;
  chunk->navigation_dirty = true;
  BuildTask* build = root(BuildTask{}, tile(2, 1));
  build->task.state = TASK_STATE::RUNNING;
  build->task.assigned_quorl_id = entity_id{QUORL};
  build->task.executor_unit_id = simulation_unit_id{unit_id};
  build->task.executor_unit_epoch = 1;
  save(&build->task);
  const u64 id = task_id_of(build->task);
  q->taskid = task_id{id};
  q->assigned = true;
  q->state = QUORL_STATE::BUILDING;
  BehaviourNode* root_node = make_behaviour_node_kind(BehaviourNodeKind::ROOT);
  BehaviourNode* sequence = make_behaviour_node_kind(BehaviourNodeKind::SEQUENCE);
  array_add(sequence->children, make_behaviour_node_kind(BehaviourNodeKind::WALK));
  array_add(root_node->children, sequence);
  q->behaviour = root_node;
  init_simulation_units_with_workers(1);

  update_simulation(0.005);
  ASSERT_EQ(game_simulation.simulation_tick, 1u);
  ASSERT_EQ(build->task.state, TASK_STATE::COMPLETED);
  ASSERT_EQ(server_pending_destroys.size(), 1u);
  EXPECT_TRUE(row_exists(id)) << "the row goes only at the frame's pending-destroy step";
  EXPECT_TRUE(stored(id));

  EXPECT_EQ(retry_pending_server_destroys(), 1);
  EXPECT_FALSE(row_exists(id));
  EXPECT_FALSE(stored(id));
  EXPECT_EQ(task_persistence_state(id, false), nullptr);
  EXPECT_TRUE(server_pending_destroys.empty());
  EXPECT_TRUE(fail_closed_calls.empty());
}

// The store refuses the delete (no lease): the entry stays with the clients told, the task stays
// in storage, and the next frame that the store accepts finishes it.
TEST_F(World_Change_Consumer_Test, ARefusedRowDeleteIsRetriedNextFrameAndTheTaskStaysUntilThen) {
  const u64 id = task_id_of(saved_root()->task);
  consume({change(Kind::TASK, Op::DESTROY, id)});
  lease_token = 0;
  EXPECT_EQ(retry_pending_server_destroys(), 0);
  EXPECT_EQ(retry_pending_server_destroys(), 0);
  ASSERT_EQ(server_pending_destroys.size(), 1u);
  EXPECT_TRUE(server_pending_destroys[0].replication_sent);
  EXPECT_FALSE(server_pending_destroys[0].persistence_submitted);
  EXPECT_TRUE(row_exists(id));
  EXPECT_TRUE(stored(id));
  ASSERT_NE(task_persistence_state(id, false), nullptr);

  lease_token = LEASE;
  EXPECT_EQ(retry_pending_server_destroys(), 1);
  EXPECT_FALSE(row_exists(id));
  EXPECT_FALSE(stored(id));
  EXPECT_TRUE(server_pending_destroys.empty());
}

// Tasks that finished in one tick: their row deletes join the frame flush's task writes, behind
// the flush's one task barrier, and the tasks leave at the frame's destroy step without another.
// One delete whose row another writer moved on loses its fence: the node fails closed before the
// flush returns, and its entry stays for the next frame with the task still in storage.
TEST_F(World_Change_Consumer_Test, AFlushDeletesTheFramesDestroyedTasksBehindItsOneTaskBarrier) {
  std::vector<u64> finished;
  for (int i = 0; i < 6; ++i) finished.push_back(task_id_of(saved_root()->task));
  const u64 moved_on = task_id_of(saved_root()->task);
  sql(tprint("UPDATE tasks SET revision = 3 WHERE id = %", moved_on));
  Task* changed = &root(GatherTask{}, tile(6, 6))->task;
  ASSERT_TRUE(db_async_start(db()));
  task_mark_db_dirty(db(), changed);
  std::vector<CommittedWorldChange> changes;
  for (u64 id : finished) changes.push_back(change(Kind::TASK, Op::DESTROY, id));
  changes.push_back(change(Kind::TASK, Op::DESTROY, moved_on));
  consume(changes);
  const u64 barriers = db_task_write_barriers();

  db_flush_frame(db(), false);
  EXPECT_EQ(db_task_write_barriers() - barriers, 1u);
  for (u64 id : finished) {
    EXPECT_FALSE(row_exists(id));
    EXPECT_TRUE(stored(id)) << "the task leaves only at the frame's destroy step";
  }
  EXPECT_EQ(sql(tprint("SELECT revision FROM tasks WHERE id = %", task_id_of(*changed))), "1");
  ASSERT_EQ(fail_closed_calls.size(), 1u);
  EXPECT_NE(fail_closed_calls[0].find(TASK_DELETE_FENCE_LOST), std::string::npos);

  EXPECT_EQ(retry_pending_server_destroys(), static_cast<s64>(finished.size()));
  for (u64 id : finished) EXPECT_FALSE(stored(id));
  ASSERT_EQ(server_pending_destroys.size(), 1u);
  EXPECT_EQ(server_pending_destroys[0].id, moved_on);
  EXPECT_FALSE(server_pending_destroys[0].persistence_submitted);
  EXPECT_TRUE(stored(moved_on));
  EXPECT_TRUE(row_exists(moved_on));
}

// Each row sets up one destroyed task; a row left in the table shows that no delete was sent.
TEST_F(World_Change_Consumer_Test, TaskDestroyStagesTable) {
  struct Row {
    const char* name;
    std::function<u64(World_Change_Consumer_Test&)> arrange;
    bool row_left;
  };
  const std::vector<Row> rows = {
      {"saved: the row is deleted", [](World_Change_Consumer_Test& f) { return task_id_of(f.saved_root()->task); },
       false},
      {"never saved here: no delete, the row someone else wrote stays",
       [](World_Change_Consumer_Test& f) {
         Task* task = &f.saved_root()->task;
         remove_task_persistence_state(task_id_of(*task));
         return task_id_of(*task);
       },
       true},
      {"no database: the task leaves the world, no delete is sent",
       [](World_Change_Consumer_Test& f) {
         u64 id = task_id_of(f.saved_root()->task);
         set_pending_destroy_database(nullptr);
         return id;
       },
       true},
      {"a database without a connection counts as none",
       [](World_Change_Consumer_Test& f) {
         u64 id = task_id_of(f.saved_root()->task);
         static DatabaseState disconnected;
         set_pending_destroy_database(&disconnected);
         return id;
       },
       true},
      {"already gone from storage: dropped with its state",
       [](World_Change_Consumer_Test& f) {
         Task* task = &f.saved_root()->task;
         u64 id = task_id_of(*task);
         task_remove_from_storage(task);
         return id;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install_world_change_consumer(&db());
    u64 id = row.arrange(*this);
    consume({change(Kind::TASK, Op::DESTROY, id), change(Kind::TASK, Op::DESTROY, id)});
    EXPECT_EQ(server_pending_destroys.size(), 1u) << "one entry per object";
    EXPECT_EQ(retry_pending_server_destroys(), 1);
    EXPECT_TRUE(server_pending_destroys.empty());
    EXPECT_FALSE(stored(id));
    EXPECT_EQ(task_persistence_state(id, false), nullptr);
    EXPECT_EQ(row_exists(id), row.row_left);
    EXPECT_TRUE(db().dirty_tasks.empty()) << "a destroy is not a write";
  }
  EXPECT_TRUE(fail_closed_calls.empty());
}

// Each row consumes one batch and names the ids each dirty queue must then hold, in order.
TEST_F(World_Change_Consumer_Test, DirtyMarksPerChangeKind) {
  Quorl* q = quorl(QUORL);
  const u64 stack_id = stack(300, &type_info_Berry, 5, spare_tile());
  Tree tree{};
  tree.block.id = 400;
  tree.block.pos = {10, 10};
  ASSERT_TRUE(insert_block_into_world_storage(get_chunk(make_chunk_key(0, 0)), tree));
  Workshop workshop{};
  workshop.block.id = 401;
  workshop.block.pos = {14, 10};
  ASSERT_TRUE(insert_block_into_world_storage(get_chunk(make_chunk_key(0, 0)), workshop));
  BuildTask* parent = root(BuildTask{}, tile(4, 4));
  const u64 parent_id = task_id_of(parent->task);
  const u64 child_a = task_id_of(child(parent_id, BuildsiteHaulTask{}, tile(5, 4))->task);
  Task* child_b_task = &child(parent_id, BuildsiteHaulTask{}, tile(6, 4))->task;
  const u64 child_b = task_id_of(*child_b_task);
  WoodCutTask* saved = saved_root();
  const u64 saved_id = task_id_of(saved->task);
  ASSERT_NE(q, nullptr);

  struct Row {
    const char* name;
    std::vector<CommittedWorldChange> changes;
    std::vector<u64> blocks, items, entities, tasks;
    std::function<void()> before = [] {};
  };
  const std::vector<Row> rows = {
      {"a block", {change(Kind::BLOCK, Op::UPDATE, 400)}, {400}, {}, {}, {}},
      {"a stack", {change(Kind::ITEM, Op::MOVE, stack_id)}, {}, {stack_id}, {}, {}},
      {"an entity", {change(Kind::ENTITY, Op::CREATE, QUORL)}, {}, {}, {QUORL}, {}},
      {"a task", {change(Kind::TASK, Op::UPDATE, parent_id)}, {}, {}, {}, {parent_id}},
      {"a task tree: parent, then children in order",
       {change(Kind::TASK_TREE, Op::CREATE, parent_id)}, {}, {}, {}, {parent_id, child_a, child_b}},
      {"a craft order marks its workshop", {change(Kind::CRAFT_ORDER, Op::UPDATE, 77, 401)}, {401}, {}, {}, {}},
      {"one object changed twice is queued once",
       {change(Kind::BLOCK, Op::UPDATE, 400), change(Kind::BLOCK, Op::MOVE, 400)}, {400}, {}, {}, {}},
      {"a task saved at its revision is not marked", {change(Kind::TASK, Op::UPDATE, saved_id)}, {}, {}, {}, {}},
      {"a task saved at an older revision is",
       {change(Kind::TASK, Op::UPDATE, saved_id)}, {}, {}, {}, {saved_id},
       [&] { saved->task.revision++; }},
      {"a tree passes over a task saved at its revision",
       {change(Kind::TASK_TREE, Op::UPDATE, parent_id)}, {}, {}, {}, {parent_id, child_b},
       [&] { task_persistence_mark_saved(get_task(child_a)); }},
      {"objects that cannot be found mark nothing",
       {change(Kind::BLOCK, Op::UPDATE, 999), change(Kind::ITEM, Op::UPDATE, 999),
        change(Kind::ENTITY, Op::UPDATE, 999), change(Kind::TASK, Op::UPDATE, 999),
        change(Kind::TASK_TREE, Op::UPDATE, 999), change(Kind::CRAFT_ORDER, Op::CREATE, 77, 999)},
       {}, {}, {}, {}},
      {"timetables, stockpiles, contracts and loans mark nothing",
       {change(Kind::PLAYER_TIMETABLE, Op::UPDATE, OWNER), change(Kind::STOCKPILE, Op::CREATE, 5),
        change(Kind::PLAYER_CONTRACT, Op::UPDATE, 6), change(Kind::PLAYER_LOAN, Op::UPDATE, 7)},
       {}, {}, {}, {}},
      {"a destroyed task is not marked", {change(Kind::TASK, Op::DESTROY, parent_id)}, {}, {}, {}, {}},
      {"a destroyed block is not marked", {change(Kind::BLOCK, Op::DESTROY, 400)}, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_server_persistence_state(db());
    saved->task.revision = 1;
    task_persistence_mark_saved(&saved->task);
    row.before();
    consume(row.changes);
    EXPECT_EQ(db().dirty_blocks, row.blocks);
    EXPECT_EQ(db().dirty_items, row.items);
    EXPECT_EQ(db().dirty_entities, row.entities);
    EXPECT_EQ(db().dirty_tasks, row.tasks);
    reset_server_world_change_consumers();
  }
}

// A changed stack is projected into the economy's holdings; a destroyed one leaves them, found
// in storage or not.
TEST_F(World_Change_Consumer_Test, StacksAreProjectedIntoTheEconomysHoldings) {
  const u64 kept = stack(310, &type_info_Berry, 5, spare_tile());
  const u64 destroyed = stack(311, &type_info_Berry, 3, spare_tile());
  economy_runtime.holdings.clear();
  consume({change(Kind::ITEM, Op::UPDATE, kept), change(Kind::ITEM, Op::CREATE, destroyed)});
  ASSERT_NE(economy_runtime.holdings.find(kept), nullptr);
  EXPECT_EQ(economy_runtime.holdings.find(kept)->count, 5);
  ASSERT_NE(economy_runtime.holdings.find(destroyed), nullptr);

  economy_seed_holding(EconomyHolding{999, OWNER, &type_info_Berry, 1, ITEM_STATE::NONE});
  get_item_raw(destroyed)->state = get_item_raw(destroyed)->state | ITEM_STATE::DESTROYED;
  consume({change(Kind::ITEM, Op::DESTROY, destroyed), change(Kind::ITEM, Op::DESTROY, 999)});
  EXPECT_EQ(economy_runtime.holdings.find(destroyed), nullptr);
  EXPECT_EQ(economy_runtime.holdings.find(999), nullptr) << "a stack no longer stored leaves too";
  EXPECT_NE(economy_runtime.holdings.find(kept), nullptr);
  economy_runtime.holdings.clear();
}

// Each row destroys one creature with a row in the table; what the row holds afterwards shows
// whether the delete (or the tombstone of a generated creature) was sent. The creature leaves its
// unit in every row, with the store's line.
TEST_F(World_Change_Consumer_Test, EntityDestroyStagesTable) {
  struct Row {
    const char* name;
    u64 id;
    u64 owner;
    bool saved_here;
    const char* row_after;  // "deleted" flag, or "" when the row is gone
  };
  const u64 generated = PERSISTENT_ID_GENERATED_BIT | 41;
  const std::vector<Row> rows = {
      {"a player's quorl saved here: the row goes", 101, OWNER, true, ""},
      {"a player's quorl this node never wrote: no delete", 102, OWNER, false, "f"},
      {"a generated ownerless quorl never written here: tombstoned", generated, 0, false, "t"},
      {"an ownerless quorl that was not generated: no delete", 103, 0, true, "f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* q = add_quorl(unit, row.id, centre(3, 3));
    q->entity.owner_id = player_id{row.owner};
    q->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES "
               "(%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, 80, 80, 0, %)",
               row.id, row.owner ? tprint("%", row.owner) : std::string("NULL"), unit_id));
    if (row.saved_here) entity_persistence_mark_saved(&q->entity);
    Captured_Log log;
    consume({change(Kind::ENTITY, Op::DESTROY, row.id, unit_id)});
    EXPECT_TRUE(db().dirty_entities.empty()) << "a destroy is not a write";
    EXPECT_EQ(retry_pending_server_destroys(), 1);
    EXPECT_TRUE(server_pending_destroys.empty());
    EXPECT_EQ(get_entity_raw(row.id), nullptr);
    EXPECT_EQ(tilemap.entity_to_simulation_unit.find(row.id), nullptr);
    EXPECT_EQ(entity_persistence_state(row.id, false), nullptr);
    EXPECT_EQ(sql(tprint("SELECT deleted FROM entities WHERE id = %", row.id)), row.row_after);
    EXPECT_EQ(log.count_containing(tprint("entity.destroy id=% owner=% unit=%", row.id, row.owner, unit_id)), 1u);
  }
}

// A destroyed stack: its row goes when this node saved it (the witness row of one it never wrote
// stays), and the stack leaves its pool either way.
TEST_F(World_Change_Consumer_Test, ItemDestroyDeletesASavedStacksRowThenRemovesIt) {
  for (bool saved_here : {true, false}) {
    SCOPED_TRACE(saved_here ? "saved here" : "never written here");
    const u64 id = stack(saved_here ? 320 : 321, &type_info_Berry, 2, spare_tile());
    if (saved_here) item_persistence_mark_saved(get_item_raw(id));
    get_item_raw(id)->state = get_item_raw(id)->state | ITEM_STATE::DESTROYED;
    consume({change(Kind::ITEM, Op::DESTROY, id)});
    EXPECT_TRUE(db().dirty_items.empty()) << "a destroy is not a write";
    EXPECT_EQ(retry_pending_server_destroys(), 1);
    EXPECT_EQ(get_item_raw(id), nullptr);
    EXPECT_EQ(item_persistence_state(id, false), nullptr);
    EXPECT_EQ(sql(tprint("SELECT count(*) FROM item_stacks WHERE id = %", id)), saved_here ? "0" : "1");
  }
}

// A trade consumes one custody stack whole and credits another, and a flush runs before the
// frame's destroy step (the tick's assignment flush does): the consumed stack's row delete goes
// into that flush's batch with the credit, so a crash after it commits finds neither the old
// holding nor a missing credit. The stack itself leaves at the frame's destroy step, which sends
// nothing more.
TEST_F(World_Change_Consumer_Test, AFlushDeletesADestroyedStacksRowInTheBatchOfTheWritesBeside) {
  const u64 consumed = stack(330, &type_info_Gold, 40, spare_tile());
  const u64 credited = stack(331, &type_info_Gold, 10, spare_tile());
  item_persistence_mark_saved(get_item_raw(consumed));
  item_persistence_mark_saved(get_item_raw(credited));
  get_item_raw(consumed)->state = get_item_raw(consumed)->state | ITEM_STATE::DESTROYED;
  get_item_raw(credited)->count = 50;
  ASSERT_TRUE(db_async_start(db()));
  consume({change(Kind::ITEM, Op::DESTROY, consumed), change(Kind::ITEM, Op::UPDATE, credited)});

  db_flush_frame(db(), false);
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(sql(tprint("SELECT count(*) FROM item_stacks WHERE id = %", consumed)), "0");
  EXPECT_EQ(sql(tprint("SELECT count FROM item_stacks WHERE id = %", credited)), "50");
  ASSERT_EQ(server_pending_destroys.size(), 1u);
  EXPECT_TRUE(server_pending_destroys[0].persistence_submitted);
  EXPECT_NE(get_item_raw(consumed), nullptr) << "the stack leaves only at the frame's destroy step";

  EXPECT_EQ(retry_pending_server_destroys(), 1);
  EXPECT_EQ(get_item_raw(consumed), nullptr);
  EXPECT_FALSE(db().async_flushing);
}

// Each row destroys one block; its row afterwards shows whether a delete or a tombstone was sent.
// The block leaves the world and frees its tile in every row.
TEST_F(World_Change_Consumer_Test, BlockDestroyStagesTable) {
  enum class Before { NO_ROW, ROW_SAVED_HERE, ROW_WRITTEN_ELSEWHERE };
  struct Row {
    const char* name;
    u64 id;
    u64 owner;
    Before before;
    bool database;
    const char* row_after;  // "deleted" of the row, "" when there is none
  };
  const u64 g = PERSISTENT_ID_GENERATED_BIT;
  const std::vector<Row> rows = {
      {"a player's wall saved here: the row goes", 2001, OWNER, Before::ROW_SAVED_HERE, true, ""},
      {"a player's wall this node never wrote: no delete", 2002, OWNER, Before::ROW_WRITTEN_ELSEWHERE, true, "f"},
      {"a player's wall never written: nothing to delete", 2003, OWNER, Before::NO_ROW, true, ""},
      {"a generated tree never written: tombstoned, or hydration would bring it back", g | 2004, 0, Before::NO_ROW,
       true, "t"},
      {"a generated tree with its override: the same row becomes the tombstone", g | 2005, 0, Before::ROW_SAVED_HERE,
       true, "t"},
      {"an ownerless block generation did not make: no statement", 2006, 0, Before::NO_ROW, true, ""},
      {"no database: the block leaves, nothing is written", g | 2007, 0, Before::NO_ROW, false, ""},
  };
  s64 column_x = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_pending_destroy_database(row.database ? &db() : nullptr);
    const world_tile pos = tile(column_x, 14);
    column_x += 3;
    Block* block = row.owner ? place<Wall>(row.id, row.owner, pos) : place<Tree>(row.id, row.owner, pos);
    ASSERT_NE(block, nullptr);
    if (row.before != Before::NO_ROW) save_block(block);
    if (row.before == Before::ROW_WRITTEN_ELSEWHERE) remove_block_persistence_state(row.id);
    block->state = block->state | BLOCK_STATE::DESTROYED;

    consume({change(Kind::BLOCK, Op::DESTROY, row.id), change(Kind::BLOCK, Op::DESTROY, row.id)});
    EXPECT_EQ(server_pending_destroys.size(), 1u) << "one entry per object";
    EXPECT_NE(get_block_raw(row.id), nullptr) << "nothing leaves before the frame's pending-destroy step";
    EXPECT_EQ(retry_pending_server_destroys(), 1);

    EXPECT_TRUE(server_pending_destroys.empty());
    EXPECT_EQ(get_block_raw(row.id), nullptr);
    EXPECT_EQ(get_block_from_pos_raw(pos), nullptr) << "its tile is free";
    EXPECT_EQ(block_persistence_state(row.id, false), nullptr);
    EXPECT_TRUE(db().dirty_blocks.empty()) << "a destroy is not a write";
    EXPECT_EQ(block_row(row.id), row.row_after);
    if (*row.row_after) {
      EXPECT_EQ(sql(tprint("SELECT count(*) FROM blocks WHERE id = %", row.id)), "1");
    }
  }
}

// With the pipeline running, a tombstone asked for outside the frame flush would only mark the
// block dirty, and the block then leaves the world: the destroy sends it at once.
TEST_F(World_Change_Consumer_Test, WhileThePipelineRunsADestroyedBlocksRowChangeGoesOutWithTheDestroy) {
  const u64 tree_id = PERSISTENT_ID_GENERATED_BIT | 2101;
  place<Tree>(tree_id, 0, tile(2, 16))->state = BLOCK_STATE::DESTROYED;
  Block* wall = place<Wall>(2102, OWNER, tile(6, 16));
  save_block(wall);
  wall->state = BLOCK_STATE::DESTROYED;
  ASSERT_TRUE(db_async_start(db()));

  consume({change(Kind::BLOCK, Op::DESTROY, tree_id), change(Kind::BLOCK, Op::DESTROY, 2102)});
  EXPECT_EQ(retry_pending_server_destroys(), 2);
  EXPECT_FALSE(db().async_flushing) << "the forced send is only for the one call";
  ASSERT_TRUE(db_async_drain(db()));

  EXPECT_EQ(block_row(tree_id), "t");
  EXPECT_EQ(block_row(2102), "");
  EXPECT_TRUE(db().dirty_blocks.empty());
}

// The store refuses the delete: the entry stays with the clients told, the block stays in the
// world (its tile taken), and the next frame the store accepts finishes it.
TEST_F(World_Change_Consumer_Test, ARefusedBlockRowDeleteIsRetriedNextFrameAndTheBlockStaysUntilThen) {
  Block* wall = place<Wall>(2201, OWNER, tile(3, 18));
  save_block(wall);
  wall->state = BLOCK_STATE::DESTROYED;
  consume({change(Kind::BLOCK, Op::DESTROY, 2201)});
  sql("ALTER TABLE blocks RENAME TO blocks_away");
  EXPECT_EQ(retry_pending_server_destroys(), 0);
  sql("ALTER TABLE blocks_away RENAME TO blocks");
  ASSERT_EQ(server_pending_destroys.size(), 1u);
  EXPECT_TRUE(server_pending_destroys[0].replication_sent);
  EXPECT_FALSE(server_pending_destroys[0].persistence_submitted);
  EXPECT_NE(get_block_raw(2201), nullptr);
  EXPECT_NE(get_block_from_pos_raw(tile(3, 18)), nullptr);
  EXPECT_EQ(block_row(2201), "f");

  EXPECT_EQ(retry_pending_server_destroys(), 1);
  EXPECT_EQ(block_row(2201), "");
  EXPECT_EQ(get_block_raw(2201), nullptr);
  EXPECT_TRUE(server_pending_destroys.empty());
}

// A flush sends the frame's destroyed block and creature rows as gathered statements: the wall's
// row goes, the generated tree's becomes a tombstone, the quorl's goes and the generated quorl's
// becomes a tombstone. When nothing can be sent, the block destroys stay to be submitted again and
// the creature deletes wait on the delete retry list; the next flush that can send finishes them.
TEST_F(World_Change_Consumer_Test, AFlushGathersDestroyedRowsAndResubmitsWhatItCouldNotSend) {
  set_pending_destroy_database(&db());
  const u64 tree = PERSISTENT_ID_GENERATED_BIT | 2302;
  const u64 wild = PERSISTENT_ID_GENERATED_BIT | 2304;
  Block* wall = place<Wall>(2301, OWNER, tile(1, 20));
  save_block(wall);
  wall->state = BLOCK_STATE::DESTROYED;
  place<Tree>(tree, 0, tile(4, 20))->state = BLOCK_STATE::DESTROYED;
  for (u64 id : {u64(2303), wild}) {
    const u64 owner = id == wild ? 0 : OWNER;
    Quorl* q = add_quorl(unit, id, centre(3, 3));
    q->entity.owner_id = player_id{owner};
    q->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES "
               "(%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, 80, 80, 0, %)",
               id, owner ? tprint("%", owner) : std::string("NULL"), unit_id));
    entity_persistence_mark_saved(&q->entity);
  }
  ASSERT_TRUE(db_async_start(db()));
  consume({change(Kind::BLOCK, Op::DESTROY, 2301), change(Kind::BLOCK, Op::DESTROY, tree),
           change(Kind::ENTITY, Op::DESTROY, 2303, unit_id), change(Kind::ENTITY, Op::DESTROY, wild, unit_id)});

  db().async_tracker_failed = true;  // nothing can be sent this frame
  db_flush_frame(db(), false);
  db().async_tracker_failed = false;
  ASSERT_EQ(server_pending_destroys.size(), 4u);
  for (const ServerPendingDestroy& entry : server_pending_destroys) {
    EXPECT_EQ(entry.persistence_submitted, entry.kind == Kind::ENTITY) << "object " << entry.id;
  }
  EXPECT_EQ(db().entity_persistence_delete_retries, (std::vector<u64>{wild, 2303}));

  db_flush_frame(db(), false);
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(block_row(2301), "");
  EXPECT_EQ(block_row(tree), "t");
  EXPECT_EQ(sql("SELECT string_agg(id::text || ':' || deleted, ',' ORDER BY id) FROM entities WHERE id IN (2303, " +
                std::to_string(wild) + ")"),
            tprint("%:true", wild));
  EXPECT_TRUE(db().entity_persistence_delete_retries.empty());
  EXPECT_EQ(retry_pending_server_destroys(), 4);
}

// Deaths told to the owner: a quorl that starves in a tick reaches its owner's session as
// CREATURE_DIED with its id, kind, name and cause; a creature's move, a death with the owner not
// logged in here and a wild creature's death reach nobody.
struct Death_Reports {
  static inline std::vector<std::vector<u8>> sent;
  static inline Socket_Peer owner_peer;
  static inline bool owner_online = true;
  static inline u64 owner = 0;
  explicit Death_Reports(u64 owner_id) {
    sent.clear();
    owner_online = true;
    owner = owner_id;
    session_transport.send = [](Socket_Peer* peer, const void* data, s64 size) {
      sent.emplace_back(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
      EXPECT_EQ(peer, &owner_peer);
      return true;
    };
    replication_audience_port.player_session_peer = [](u64 id) {
      return id == owner && owner_online ? &owner_peer : nullptr;
    };
  }
  ~Death_Reports() {
    session_transport = default_session_transport();
    replication_audience_port = default_replication_audience_port();
  }
  // The one CREATURE_DIED sent: id, kind, name, cause.
  static std::tuple<u64, ENTITY_TYPE, std::string, CREATURE_DEATH_CAUSE> only_report() {
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    Packet packet;
    init_packet_to_read(packet, sent[0].data(), s64(sent[0].size()));
    PACKET_TYPE type{};
    RPC_SERVER_ID call{};
    EXPECT_TRUE(packet_read(packet, &type) && packet_read(packet, &call));
    EXPECT_EQ(type, PACKET_TYPE::RPC_EVENT);
    EXPECT_EQ(call, RPC_SERVER_ID::CREATURE_DIED);
    RpcServerCreatureDiedArgs args{};
    Push_Allocator temporary(temporary_allocator());  // the name is read into frame storage
    EXPECT_TRUE(packet_read(packet, &args));
    return {args.id, args.entity_type, std::string(args.name.view()), args.cause};
  }
};

TEST_F(World_Change_Consumer_Test, AQuorlThatStarvesInATickIsReportedToItsOwner) {
  Death_Reports reports(OWNER);
  Quorl* q = quorl(QUORL);
  const std::string name(q->name.view());
  q->hunger = 0;
  q->entity.health = 1;
  q->starvation_accum = 0.99f;  // one tick's hunger damage finishes it
  const f64 rate = game_simulation.world_clock.rate_multiplier;
  game_simulation.world_clock.rate_multiplier = 1;
  init_simulation_units_with_workers(1);
  update_simulation(0.005);
  game_simulation.world_clock.rate_multiplier = rate;
  ASSERT_TRUE(has_flag(q->entity.lifecycle_state, ENTITY_STATE::DESTROYED));
  EXPECT_EQ(reports.only_report(),
            std::make_tuple(QUORL, ENTITY_TYPE::QUORL, name, CREATURE_DEATH_CAUSE::STARVED));
}

TEST_F(World_Change_Consumer_Test, OnlyADeathOfAPlayersCreatureWithItsOwnerOnlineHereIsReported) {
  Death_Reports reports(OWNER);
  Quorl* q = quorl(QUORL);
  const u64 wild = 101;
  quorl(wild, 0);
  struct Row {
    const char* name;
    u64 id;
    Op operation;
    bool online;
    bool reported;
  };
  const Row rows[] = {
      {"a quorl moves", QUORL, Op::UPDATE, true, false},
      {"a creature with no owner dies", wild, Op::DESTROY, true, false},
      {"a quorl dies, its owner elsewhere", QUORL, Op::DESTROY, false, false},
      {"a quorl dies, its owner here", QUORL, Op::DESTROY, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reports.sent.clear();
    reports.owner_online = row.online;
    reset_server_world_change_consumers();
    consume({change(Kind::ENTITY, row.operation, row.id)});
    if (!row.reported) {
      EXPECT_TRUE(reports.sent.empty());
      continue;
    }
    // Fed, it died of something else.
    EXPECT_EQ(reports.only_report(), std::make_tuple(QUORL, ENTITY_TYPE::QUORL, std::string(q->name.view()),
                                                     CREATURE_DEATH_CAUSE::UNKNOWN));
  }
}

}  // namespace
