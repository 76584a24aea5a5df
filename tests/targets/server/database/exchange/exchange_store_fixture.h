#pragma once
// Two exchange blocks stored on a migrated test database (920 and 921, one chunk apart), put into
// the world on demand, with the markets they gain freed at teardown.
#include <vector>

#include "engine/format.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/simulation/market/exchange_operations.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/task_store_fixture.h"

class Exchange_Store_Fixture : public Task_Store_Test {
 public:
  static constexpr u64 BUYER = 7;   // the fixture's player
  static constexpr u64 SELLER = 8;  // the fixture's second user
  static constexpr u64 EXCHANGE = 920;
  static constexpr u64 SECOND_EXCHANGE = 921;

 protected:

  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_server_persistence_state(db());
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    for (u64 id : {EXCHANGE, SECOND_EXCHANGE}) {
      sql(tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES "
                 "(%, (SELECT id FROM block_types WHERE name = 'Exchange'), %, %, 3, 100, 0, 1)",
                 id, OWNER, 20 + 4 * (id - EXCHANGE)));
    }
  }
  void TearDown() override {
    if (!IsSkipped()) {
      for (u64 id : exchanges_) deinit_exchange_authoritative_runtime(get_exchange_globally_raw(id));
      reset_server_persistence_state(db());
      economy_clear_trades();  // projected trades go with the test
    }
    Task_Store_Test::TearDown();
  }

  // The exchange block in memory (its row is there from SetUp).
  Exchange* exchange_block(u64 id) {
    const vec2l pos{static_cast<s64>(20 + 4 * (id - EXCHANGE)), 3};
    Exchange record{};
    init_block(record.block, id, OWNER, pos);
    record.block.block_type = type_of<Exchange>();
    EXPECT_TRUE(attach_block_to_world(get_chunk(world_tile_chunk(world_tile{pos})), record).ok);
    exchanges_.push_back(id);
    return get_exchange_globally_raw(id);
  }

 private:
  std::vector<u64> exchanges_;
};
