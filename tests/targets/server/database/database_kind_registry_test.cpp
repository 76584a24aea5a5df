/*
 * Checks the two-way mapping between a kind's code, which is its position in a list of names, and
 * the id its row has in the database. Each test connects and migrates first, because seeding needs
 * the type tables. Seeding then fills the maps inside DatabaseState, and the lookup functions
 * answer from those maps. The tests cover an empty database, rows that were there before, a list
 * that grows, and a seed that fails partway followed by a reset.
 */
#include "targets/server/database/database_kind_registry.h"

#include <gtest/gtest.h>

#include "support/database_fixture.h"
#include "targets/server/database/database_migrations.h"
#include "targets/server/database/database_startup_caches.h"
#include "targets/server/database/database_statements.h"

namespace {

class Kind_Registry_Test : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it is checked
    // again here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_connect(db, database_url()).ok);
    ASSERT_TRUE(run_migrations(db).ok);
  }
  void TearDown() override {
    db_disconnect(db);
    Database_Test::TearDown();
  }
  DatabaseState db;
};

constexpr Db_Kind QUORL = 2, BED = 1, LOG_ITEM = 5, TRADE_RUN_TASK = 19;

}  // namespace

TEST_F(Kind_Registry_Test, EmptyDatabaseNumbersKindsInListOrder) {
  ASSERT_TRUE(db_load_kind_registries(db).ok);
  EXPECT_EQ(sql("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM entity_types"), "1=Cow,2=Quorl,3=Pig,4=Cart");
  EXPECT_EQ(sql("SELECT count(*) FROM block_types"), "10");
  EXPECT_EQ(sql("SELECT count(*) FROM item_types"), "12");
  EXPECT_EQ(sql("SELECT count(*) FROM task_types"), "19");
  EXPECT_EQ(db_entity_type_id(db, QUORL), 2);
  EXPECT_EQ(db_entity_type_from_id(db, 2), QUORL);
  EXPECT_EQ(db_block_type_id(db, BED), 1);
  EXPECT_EQ(db_item_type_id(db, LOG_ITEM), 5);
  EXPECT_EQ(db_task_type_id(db, TRADE_RUN_TASK), 19);
  EXPECT_EQ(db_task_type_name(TRADE_RUN_TASK), "TradeRunTask");
  EXPECT_TRUE(db.entity_types_loaded && db.block_types_loaded && db.item_types_loaded && db.task_types_loaded);

  struct Row {
    const char* name;
    s64 got;
  } unknown[] = {
      {"no-kind code 0", db_block_type_id(db, 0)},
      {"empty kind", db_block_type_id(db, DB_KIND_EMPTY)},
      {"code past the list", db_block_type_id(db, 11)},
  };
  // Id 0 is the answer for a code without a row. The block list has 10 names, so 11 is the first
  // code past its end.
  for (const Row& row : unknown) EXPECT_EQ(row.got, 0) << row.name;
  EXPECT_EQ(db_item_type_from_id(db, 999), DB_KIND_EMPTY);
}

TEST_F(Kind_Registry_Test, IdsComeFromTheTableAndUnknownRowsAreIgnored) {
  // An older program registered these first, in another order, plus a kind since removed.
  sql("INSERT INTO item_types (name) VALUES ('OldItem'), ('Log'), ('Berry')");
  ASSERT_TRUE(db_seed_item_types(db).ok);
  s64 old_id = std::stoll(sql("SELECT id FROM item_types WHERE name = 'OldItem'"));
  EXPECT_EQ(db_item_type_from_id(db, old_id), DB_KIND_EMPTY);
  EXPECT_EQ(db_item_type_id(db, LOG_ITEM), 2);
  EXPECT_EQ(db_item_type_id(db, 1), 3);  // Berry
  auto names = db.item_type_to_id;
  auto kinds = db.item_id_to_item_type;
  // OldItem has a row but no name in the program's list, so the map holds the 12 listed names and
  // not 13.
  EXPECT_EQ(names.size(), 12u);

  // Seeding again changes nothing.
  ASSERT_TRUE(db_seed_item_types(db).ok);
  EXPECT_EQ(db.item_type_to_id, names);
  EXPECT_EQ(db.item_id_to_item_type, kinds);
}

TEST_F(Kind_Registry_Test, SeedingTakesTheFamilysListOfNames) {
  // A later program version adds a kind: it gets the next sequence value, not max(id) + 1.
  constexpr std::string_view v1[] = {"", "Cow", "Quorl"};
  constexpr std::string_view v2[] = {"", "Cow", "Quorl", "Goat"};
  ASSERT_TRUE(db_seed_entity_types(db, v1).ok);
  ASSERT_TRUE(db_seed_entity_types(db, v1).ok);
  ASSERT_TRUE(db_seed_entity_types(db, v2).ok);
  s64 goat = db_type_id_lookup(db.entity_type_to_id, "Goat");
  // Cow and Quorl hold ids 1 and 2, so max(id) + 1 would be 3. The repeated seed has used up
  // sequence values, which puts Goat higher. Its code is still 3, its position in v2.
  EXPECT_GT(goat, 3);
  EXPECT_EQ(db_type_from_id_lookup(db.entity_id_to_entity_type, goat), 3);
  EXPECT_EQ(db_type_id_lookup(db.entity_type_to_id, ""), 0);
}

TEST_F(Kind_Registry_Test, FailedSeedKeepsEarlierFamiliesAndResetEmptiesEverything) {
  sql("DROP TABLE task_types CASCADE");
  Db_Result<bool> r = db_load_kind_registries(db);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("seed.task_types failed: ERROR:  relation \"task_types\" does not exist")) << r.error;
  EXPECT_TRUE(db.entity_types_loaded && db.block_types_loaded && db.item_types_loaded);
  EXPECT_FALSE(db.task_types_loaded);
  EXPECT_EQ(db_entity_type_id(db, QUORL), 2);

  db.dirty_blocks.push_back(12);
  db_reset_runtime_caches(db);
  EXPECT_EQ(db_entity_type_id(db, QUORL), 0);
  EXPECT_EQ(db_entity_type_from_id(db, 2), DB_KIND_EMPTY);
  EXPECT_TRUE(db.dirty_blocks.empty());
  // The task flag is left out because the failed seed never set it.
  EXPECT_FALSE(db.entity_types_loaded || db.block_types_loaded || db.item_types_loaded);
}
