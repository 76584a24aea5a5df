// How often the server's own ticks write a generated bush's override row: once for each tick in
// which its stored state changed, and never while it stands still. Real ticks, the committed-change
// consumer and the frame flush run against a real database; a trigger counts the rows written.
#include <string>

#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/resource_blocks.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"

namespace {

class Generated_Block_Writes_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    reset_server_persistence_state(db());
    reset_server_world_change_consumers();
    install_world_change_consumer(&db());
    sql("CREATE TABLE block_writes (id bigint NOT NULL)");
    sql("CREATE FUNCTION count_block_write() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN INSERT INTO block_writes VALUES (NEW.id); RETURN NEW; END $$");
    sql("CREATE TRIGGER count_block_writes AFTER INSERT OR UPDATE ON blocks FOR EACH ROW "
        "EXECUTE FUNCTION count_block_write()");
  }
  void TearDown() override {
    reset_server_world_change_consumers();
    set_pending_destroy_database(nullptr);
    if (!IsSkipped()) reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

  std::string writes_of(u64 id) { return sql(tprint("SELECT count(*) FROM block_writes WHERE id = %", id)); }
  std::string stored_data(u64 id) {
    return sql(tprint("SELECT COALESCE((SELECT data->>'bushstate' || ' ' || (data->>'growthprogress') FROM blocks "
                      "WHERE id = %), '')",
                      id));
  }
};

TEST_F(Generated_Block_Writes_Test, AGeneratedBushIsWrittenOnlyInTicksThatChangedIt) {
  constexpr int TICKS = 12;
  const f32 dt = static_cast<f32>(simulation_fixed_step());
  struct Row {
    const char* name;
    BUSH_STATE state;
    f32 progress;
    const char* writes;
    const char* stored;
  };
  const Row rows[] = {
      {"grown: its berries wait, nothing changes", BUSH_STATE::GROWN, 1.0f, "0", ""},
      {"no growth state: nothing changes", BUSH_STATE::NONE, 0.0f, "0", ""},
      // Grown in its fourth tick: one write a tick until then, none after.
      {"growing: each step of its growth", BUSH_STATE::GROWING, 1.0f - 3.5f * PLANT_GROWTH_PER_SECOND * dt, "4",
       "GROWN 1"},
  };
  u64 ids[3] = {};
  s64 x = 2;
  for (s64 i = 0; i < 3; ++i) {
    Bush bush{};
    bush.block.id = PERSISTENT_ID_GENERATED_BIT | static_cast<u64>(i + 1);
    bush.block.pos = tile(x, 8);
    bush.block.health = 100;
    bush.bushstate = rows[i].state;
    bush.growthprogress = rows[i].progress;
    bush.material = 64;
    ASSERT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_chunk(world_tile{bush.block.pos})), bush));
    ids[i] = bush.block.id;
    x += 3;
  }
  init_simulation_units_with_workers(1);
  ASSERT_TRUE(db_async_start(db()));

  // Slightly more than a step each frame: exactly one tick, then the frame's flush.
  for (int frame = 0; frame < TICKS; ++frame) {
    update_simulation(simulation_fixed_step() * 1.001);
    ASSERT_EQ(game_simulation.simulation_tick, static_cast<u64>(frame + 1));
    db_flush_frame(db(), false);
    ASSERT_TRUE(db_async_drain(db()));
  }

  for (s64 i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(writes_of(ids[i]), rows[i].writes);
    EXPECT_EQ(stored_data(ids[i]), rows[i].stored);
    EXPECT_FALSE(block_persistence_is_dirty(get_block_raw(ids[i])));
  }
  EXPECT_TRUE(db().dirty_blocks.empty());
}

}  // namespace
