// The ownership fence of the object writes against the real database: a creature, block or item
// row is written, changed or deleted only while this node owns the object's unit under its live
// lease token; otherwise the row stays as the owner left it, the refusal is counted by table,
// and the frame reports it in one line.
#include <functional>

#include "captured_log_text.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "task_store_fixture.h"

namespace {

class Object_Fence_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    reset_server_persistence_state(db());
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('node-b', 77, true, clock_timestamp() + interval '1 hour')");
  }
  void TearDown() override {
    if (db().async_active) {
      db_async_drain(db());
      db_async_shutdown(db());
    }
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

 public:
  // A wall of this node's player standing in the unit's chunk, not yet stored.
  Block* wall(u64 id, world_tile pos) {
    Wall record{};
    record.block.id = id;
    record.block.owner_id = OWNER;
    record.block.pos = pos;
    record.block.health = 50;
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_chunk(pos)), record)) << "block " << id;
    return get_block_raw(id);
  }
  s64 refused(const char* table) { return db_fenced_writes_refused(db(), table); }
  // The store as one line per table of interest, to compare before and after a write.
  std::string rows() {
    return sql(
        "SELECT concat_ws(' / ', (SELECT string_agg(id || ':' || health, ',' ORDER BY id) FROM entities), "
        "(SELECT string_agg(id || ':' || health, ',' ORDER BY id) FROM blocks), "
        "(SELECT string_agg(id || ':' || count, ',' ORDER BY id) FROM item_stacks), "
        "(SELECT string_agg(stack_id || ':' || slot_index, ',' ORDER BY stack_id) FROM item_slots))");
  }
};

// Each writer, first as the owner (the row is written), then with one fence broken: the row
// written before stays exactly as it was, and the refusal is counted under the writer's tables.
TEST_F(Object_Fence_Test, EveryObjectWriteNeedsTheUnitOwnedUnderTheLiveLease) {
  struct Fence_Break {
    const char* name;
    const char* sql;  // makes this node's write lose its fence ("" keeps it)
  };
  const Fence_Break breaks[] = {
      {"the owner with its live lease", ""},
      {"the unit owned by another node", "UPDATE simulation_units SET owner_node_id = 'node-b'"},
      {"this node's lease expired", "UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' "
                                    "WHERE node_id = 'node-a'"},
      {"a stale lease token (the node took a new lease)", "UPDATE game_nodes SET lease_token = 4243 WHERE node_id = "
                                                          "'node-a'"},
  };
  struct Writer {
    const char* name;
    std::vector<const char*> tables;  // where a refusal is counted
    // Stores the object as the owner (before the fence breaks), then the write under test.
    std::function<void(Object_Fence_Test&, u64 id)> store;
    std::function<Db_Result<bool>(Object_Fence_Test&, u64 id)> write;
  };
  const Writer writers[] = {
      {"a creature upsert", {"entities"}, [](Object_Fence_Test& f, u64 id) { ASSERT_TRUE(f.quorl(id)); },
       [](Object_Fence_Test& f, u64 id) {
         Entity* entity = get_entity_raw(id);
         entity->health = 7;
         return db_upsert_entity(f.db(), entity);
       }},
      {"a creature delete", {"entities"}, [](Object_Fence_Test& f, u64 id) { ASSERT_TRUE(f.quorl(id)); },
       [](Object_Fence_Test& f, u64 id) { return db_delete_entity(f.db(), id); }},
      {"a block upsert", {"blocks"},
       [](Object_Fence_Test& f, u64 id) { ASSERT_TRUE(db_upsert_block(f.db(), f.wall(id, f.spare_tile())).ok); },
       [](Object_Fence_Test& f, u64 id) {
         Block* block = get_block_raw(id);
         block->health = 7;
         return db_upsert_block(f.db(), block);
       }},
      {"a block delete", {"blocks"},
       [](Object_Fence_Test& f, u64 id) { ASSERT_TRUE(db_upsert_block(f.db(), f.wall(id, f.spare_tile())).ok); },
       [](Object_Fence_Test& f, u64 id) { return db_delete_block(f.db(), id); }},
      {"a stack and its slot", {"item_stacks", "item_slots"},
       [](Object_Fence_Test& f, u64 id) { f.stack(id, &type_info_Log, 3, f.spare_tile()); },
       [](Object_Fence_Test& f, u64 id) {
         ItemStack* stack = get_item_raw(id);
         stack->count = 7;
         stack->revision = 2;
         return db_upsert_item(f.db(), stack);
       }},
      {"a stack delete", {"item_stacks"},
       [](Object_Fence_Test& f, u64 id) { f.stack(id, &type_info_Log, 3, f.spare_tile()); },
       [](Object_Fence_Test& f, u64 id) { return db_delete_item(f.db(), id); }},
  };
  u64 id = 5000;
  for (const Writer& writer : writers) {
    for (const Fence_Break& fence : breaks) {
      SCOPED_TRACE(tprint("% / %", writer.name, fence.name));
      ++id;
      writer.store(*this, id);
      const std::string before = rows();
      s64 counted_before[2] = {refused(writer.tables[0]), writer.tables.size() > 1 ? refused(writer.tables[1]) : 0};
      if (*fence.sql) sql(fence.sql);
      Db_Result<bool> written = writer.write(*this, id);
      EXPECT_TRUE(written.ok) << "a refused row is dropped, not an error: " << written.error;
      const bool owner = *fence.sql == '\0';
      if (owner) {
        EXPECT_NE(rows(), before) << "the owner's write went through";
      } else {
        EXPECT_EQ(rows(), before) << "nothing changed";
      }
      for (size_t t = 0; t < writer.tables.size(); ++t) {
        EXPECT_EQ(refused(writer.tables[t]) - counted_before[t], owner ? 0 : 1) << writer.tables[t];
      }
      // The fence whole again for the next case.
      sql(tprint("UPDATE simulation_units SET owner_node_id = '%'", NODE));
      sql(tprint("UPDATE game_nodes SET lease_token = %, lease_expires_at = clock_timestamp() + interval '1 hour' "
                 "WHERE node_id = '%'",
                 LEASE, NODE));
    }
  }
}

// The frame flush gathers every kind of object into its row batches: with the unit lost, none of
// them is written, each is counted, and the frame reports them in one line (the next frame, with
// nothing refused, reports nothing).
TEST_F(Object_Fence_Test, AFrameOfRefusedRowsIsReportedOnce) {
  Quorl* q = quorl(6001);
  Block* block = wall(6002, spare_tile());
  u64 stack_id = stack(6003, &type_info_Log, 3, spare_tile());
  Block* removed = wall(6004, spare_tile());
  ASSERT_TRUE(db_upsert_block(db(), removed).ok);
  const std::string before = rows();
  sql("UPDATE simulation_units SET owner_node_id = 'node-b'");
  ASSERT_TRUE(db_async_start(db()));
  q->entity.health = 7;
  entity_mark_persist_dirty(db(), &q->entity);
  block_mark_persist_dirty(db(), block);
  get_item_raw(stack_id)->revision = 2;
  item_mark_persist_dirty(db(), get_item_raw(stack_id));
  db().async_flushing = true;
  ASSERT_TRUE(db_delete_block(db(), removed->id).ok);
  db().async_flushing = false;

  Captured_Log log;
  db_flush_frame(db(), true);
  ASSERT_TRUE(db_async_drain(db()));
  db_flush_frame(db(), true);  // reads what the first frame's statements answered
  db_flush_frame(db(), true);
  std::vector<std::string> lines = lines_containing(log, "Fenced writes refused");
  ASSERT_EQ(lines.size(), 1u) << log_dump(log);
  for (const char* counted : {"entities=1", "blocks=2", "item_stacks=1", "item_slots=1"}) {
    EXPECT_NE(lines[0].find(counted), std::string::npos) << counted << " in " << lines[0];
  }
  ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
  EXPECT_EQ(rows(), before) << "no row changed";
}

}  // namespace
