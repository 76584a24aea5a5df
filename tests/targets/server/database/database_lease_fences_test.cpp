// The lease fence of every row a node sends that is not an object of a unit (orders, trades,
// loans, a player's timetable, camera and bundle marker, a stockpile's delete) against the real
// database: written while this node's lease is live under its token; otherwise the row stays as
// it was, the refusal is counted by table, and a frame of such rows is reported in one line.
#include <functional>

#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/simulation/tasks/stockpiles.h"
#include "targets/server/database/accounts/database_account_writes.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/database_accounts.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/exchange/exchange_store_fixture.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"

namespace database_lease_fences_test {

class Lease_Fence_Test : public Exchange_Store_Fixture {
 protected:
  void SetUp() override {
    Exchange_Store_Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('node-b', 77, true, clock_timestamp() + interval '1 hour')");
  }
  void TearDown() override {
    if (db().async_active) {
      db_async_drain(db());
      db_async_shutdown(db());
    }
    Exchange_Store_Fixture::TearDown();
  }

 public:
  static constexpr u64 PLAYER = OWNER;
  s64 refused(const char* table) { return db_fenced_writes_refused(db(), table); }

  // Every row these writers touch, as one line: equal before and after means nothing changed.
  std::string rows() {
    return sql(
        "SELECT concat_ws(' / ', (SELECT string_agg(id || ':' || volume, ',' ORDER BY id) FROM bid_orders), "
        "(SELECT string_agg(id || ':' || volume, ',' ORDER BY id) FROM ask_orders), "
        "(SELECT string_agg(id::text, ',' ORDER BY id) FROM transactions), "
        "(SELECT string_agg(id || ':' || revision, ',' ORDER BY id) FROM player_loans), "
        "(SELECT string_agg(id::text, ',' ORDER BY id) FROM stockpiles), "
        "(SELECT string_agg(concat_ws(':', id, camera_x, camera_y, camera_position_set, starting_bundle_issued, "
        "timetable::text), ',' ORDER BY id) FROM users))");
  }
  // The player's row as a new account has it.
  void fresh_player() {
    sql(tprint("UPDATE users SET camera_x = 0, camera_y = 0, camera_position_set = false, starting_bundle_issued = "
               "false, timetable = NULL WHERE id = %",
               OWNER));
  }
  BidOrder bid(u64 id, s64 volume) {
    BidOrder order{};
    order.id = id;
    order.order.owner_id = OWNER;
    order.order.item_type = &type_info_Log;
    order.order.price = 4;
    order.order.volume = volume;
    return order;
  }
  PlayerLoan loan(u64 id) {
    PlayerLoan row{};
    row.id = static_cast<player_loan_id>(id);
    row.owner_id = static_cast<player_id>(OWNER);
    row.principal = 100;
    row.outstanding = 100;
    row.rate_bps = 300;
    row.installment = 34;
    row.origination_day = 1;
    row.last_accrual_day = 1;
    row.horizon_days = 4;
    row.status = LOAN_STATUS::ACTIVE;
    row.revision = 1;
    return row;
  }
  // A stockpile of the player's in the unit's chunk, stored by this node.
  void stockpile(u64 id) {
    Stockpile pile{};
    pile.id = id;
    pile.owner_id = OWNER;
    pile.start = tile(static_cast<s64>(id % 8) * 3, 2);
    pile.end = tile(static_cast<s64>(id % 8) * 3 + 2, 4);
    Db_Result<u64> stored = db_insert_stockpile(db(), pile, unit_id, 1, NODE, LEASE);
    ASSERT_TRUE(stored.ok) << stored.error;
  }
  static PlayerTimetable timetable() {
    PlayerTimetable t = make_default_player(OWNER).timetable;
    t.slots[5] = QUORL_TIMETABLE_ACTIVITY::EAT;
    return t;
  }
};

struct Lease_Writer {
  const char* name;
  const char* table;  // where a refusal is counted
  // Stores what the write changes, as the owner (before the fence breaks).
  std::function<void(Lease_Fence_Test&, u64 id)> store;
  std::function<bool(Lease_Fence_Test&, u64 id)> write;  // whether the call succeeded
  bool needs_unit = false;  // fenced by the unit holding the row, not by the lease alone
};

std::vector<Lease_Writer> lease_writers() {
  using F = Lease_Fence_Test;
  auto nothing = [](F&, u64) {};
  auto fresh_player = [](F& f, u64) { f.fresh_player(); };
  return {
      {"a bid order created", "bid_orders", nothing,
       [](F& f, u64 id) {
         return db_create_bid_order(f.db(), F::PLAYER, F::EXCHANGE, &type_info_Log, 4, 5, id).ok;
       }},
      {"a bid order's volume", "bid_orders",
       [](F& f, u64 id) {
         ASSERT_TRUE(db_create_bid_order(f.db(), F::PLAYER, F::EXCHANGE, &type_info_Log, 4, 5, id).ok);
       },
       [](F& f, u64 id) { return db_update_bid_order_volume(f.db(), F::EXCHANGE, f.bid(id, 2)).ok; }},
      {"an ask order deleted", "ask_orders",
       [](F& f, u64 id) {
         ASSERT_TRUE(db_create_ask_order(f.db(), F::SELLER, F::EXCHANGE, &type_info_Log, 4, 5, id).ok);
       },
       [](F& f, u64 id) { return db_delete_ask_order(f.db(), id).ok; }},
      {"a trade", "transactions", nothing,
       [](F& f, u64 id) {
         return db_create_transaction(f.db(), 4, 1, F::EXCHANGE, &type_info_Log, F::PLAYER, F::SELLER, 12.5, id).ok;
       }},
      {"a loan", "player_loans", nothing,
       [](F& f, u64 id) {
         PlayerLoan row = f.loan(id);
         return db_upsert_player_loan(f.db(), &row).ok;
       }},
      {"a player's timetable", "users.timetable", fresh_player,
       [](F& f, u64) { return db_update_player_timetable(f.db(), F::PLAYER, F::timetable()).ok; }},
      {"a player's camera", "users.camera", fresh_player,
       [](F& f, u64 id) {
         return db_update_player_camera_position(f.db(), F::PLAYER, {static_cast<f32>(id), 64}).ok;
       }},
      {"a player's starting bundle marker", STARTING_BUNDLE_TABLE, fresh_player,
       [](F& f, u64) { return db_mark_starting_bundle_issued(f.db(), F::PLAYER).ok; }},
      {"a stockpile deleted", "stockpiles", [](F& f, u64 id) { f.stockpile(id); },
       [](F& f, u64 id) { return db_delete_stockpile(f.db(), id).ok; }, true},
  };
}

// Each writer, first as the owner (the row is written), then with one fence broken: the row
// stays exactly as it was and the refusal is counted under the writer's table. A node that owns
// no unit but holds its live lease still writes the rows that belong to no unit.
TEST_F(Lease_Fence_Test, EveryOtherRowNeedsThisNodesLiveLease) {
  struct Fence_Break {
    const char* name;
    const char* sql;  // makes this node's write lose its fence ("" keeps it)
    bool lease_lost;
  };
  const Fence_Break breaks[] = {
      {"the owner with its live lease", "", false},
      {"the unit owned by another node", "UPDATE simulation_units SET owner_node_id = 'node-b'", false},
      {"this node's lease expired",
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'node-a'",
       true},
      {"a stale lease token (the node took a new lease)",
       "UPDATE game_nodes SET lease_token = 4243 WHERE node_id = 'node-a'", true},
  };
  u64 id = 7000;
  for (const Lease_Writer& writer : lease_writers()) {
    for (const Fence_Break& fence : breaks) {
      SCOPED_TRACE(tprint("% / %", writer.name, fence.name));
      ++id;
      writer.store(*this, id);
      const std::string before = rows();
      const s64 counted_before = refused(writer.table);
      if (*fence.sql) sql(fence.sql);
      EXPECT_TRUE(writer.write(*this, id)) << "a refused row is dropped, not an error";
      const bool kept_out = fence.lease_lost || (writer.needs_unit && *fence.sql);
      if (kept_out) {
        EXPECT_EQ(rows(), before) << "nothing changed";
      } else {
        EXPECT_NE(rows(), before) << "the write went through";
      }
      EXPECT_EQ(refused(writer.table) - counted_before, kept_out ? 1 : 0) << writer.table;
      // The fence whole again for the next case.
      sql(tprint("UPDATE simulation_units SET owner_node_id = '%'", NODE));
      sql(tprint("UPDATE game_nodes SET lease_token = %, lease_expires_at = clock_timestamp() + interval '1 hour' "
                 "WHERE node_id = '%'",
                 LEASE, NODE));
    }
  }
}

// One frame through the pipelined writer holding every row kind a node sends (objects of its
// unit and the rows above): under the live lease each is written; with the lease expired the
// store is left exactly as it was, every row is counted by its table and the frame reports
// them in one line.
TEST_F(Lease_Fence_Test, AFrameFlushedAfterTheLeaseExpiredWritesNothing) {
  Block* wall = nullptr;
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "lease expired" : "lease live");
    const u64 base = expired ? 8100 : 8000;
    Quorl* q = quorl(base + 1);
    const u64 stack_id = stack(base + 2, &type_info_Log, 3, spare_tile());
    if (!wall) {
      const world_tile at = spare_tile();
      Wall record{};
      record.block.id = 8900;
      record.block.owner_id = OWNER;
      record.block.pos = at;
      record.block.health = 50;
      ASSERT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_chunk(at)), record));
      wall = get_block_raw(record.block.id);
    }
    fresh_player();
    stockpile(base + 3);
    ASSERT_TRUE(db_create_ask_order(db(), SELLER, EXCHANGE, &type_info_Log, 4, 5, base + 4).ok);
    const std::string objects =
        "(SELECT string_agg(id || ':' || health, ',' ORDER BY id) FROM entities) || ' / ' || "
        "(SELECT coalesce(string_agg(id || ':' || health, ',' ORDER BY id), '') FROM blocks) || ' / ' || "
        "(SELECT string_agg(id || ':' || count, ',' ORDER BY id) FROM item_stacks)";
    const std::string before = rows() + " | " + sql("SELECT " + objects);
    if (expired) {
      sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'node-a'");
    }

    ASSERT_TRUE(db_async_start(db()));
    q->entity.health = 7;
    entity_mark_persist_dirty(db(), &q->entity);
    wall->health = expired ? 9 : 8;
    block_mark_persist_dirty(db(), wall);
    get_item_raw(stack_id)->revision = 2;
    item_mark_persist_dirty(db(), get_item_raw(stack_id));
    // The exchange, destroy and retry steps of a frame, as the flush's own steps send them.
    db().async_flushing = true;
    ASSERT_TRUE(db_create_bid_order(db(), OWNER, EXCHANGE, &type_info_Log, 4, 5, base + 5).ok);
    ASSERT_TRUE(db_delete_ask_order(db(), base + 4).ok);
    ASSERT_TRUE(db_create_transaction(db(), 4, 1, EXCHANGE, &type_info_Log, OWNER, SELLER, 3.0, base + 6).ok);
    ASSERT_TRUE(db_delete_stockpile(db(), base + 3).ok);
    ASSERT_TRUE(db_update_player_timetable(db(), OWNER, timetable()).ok);
    ASSERT_TRUE(db_update_player_camera_position(db(), OWNER, {40, 50}).ok);
    ASSERT_TRUE(db_mark_starting_bundle_issued(db(), OWNER).ok);
    db().async_flushing = false;

    Captured_Log log;
    db_flush_frame(db(), true);
    ASSERT_TRUE(db_async_drain(db()));
    db_flush_frame(db(), true);  // reads what the first frame's statements answered
    db_flush_frame(db(), true);
    ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
    const std::string after = rows() + " | " + sql("SELECT " + objects);
    std::vector<std::string> lines = lines_containing(log, "Fenced writes refused");
    if (!expired) {
      EXPECT_NE(after, before);
      for (const char* written : {"8001:7", "8900:8", "8005:5", "8006"}) {
        EXPECT_NE(after.find(written), std::string::npos) << written << " in " << after;
      }
      for (const char* gone : {"8003", "8004:5"}) {
        EXPECT_EQ(after.find(gone), std::string::npos) << gone << " went: " << after;
      }
      EXPECT_TRUE(lines.empty()) << log_dump(log);
    } else {
      EXPECT_EQ(after, before) << "no row changed";
      ASSERT_EQ(lines.size(), 1u) << log_dump(log);
      for (const char* counted : {"entities=1", "blocks=1", "item_stacks=1", "item_slots=1", "bid_orders=1",
                                  "ask_orders=1", "transactions=1", "stockpiles=1", "users.timetable=1",
                                  "users.camera=1", "users.starting_bundle=1"}) {
        EXPECT_NE(lines[0].find(counted), std::string::npos) << counted << " in " << lines[0];
      }
    }
    db_async_shutdown(db());
  }
}

}  // namespace database_lease_fences_test
