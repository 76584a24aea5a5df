/*
 * Checks, against a freshly migrated database, how record kinds are matched to numeric ids in the
 * entity, block, item and task type tables. Seeding inserts the program's kinds, then fills lookup
 * tables in the shared db state that translate kind to id and back. The tests compare those
 * lookups with the rows read through SQL, so seeding has to come before a lookup. They also cover
 * preexisting rows, repeated seeding, a failing table and a cache reset.
 */
#include "targets/server/database/postgres_backend/database_kind_registry.h"

#include <gtest/gtest.h>

#include <map>

#include "generated/records.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

class Kind_Registry_Test : public Migrated_Database_Test {};

template <typename Table>
auto copy_of(const Table& table) {
  // The decayed types drop const and references, so the map can own and assign its entries. An
  // ordered copy compares equal whatever order the source table iterates in, and later seeding
  // cannot alter it.
  std::map<std::decay_t<decltype(table.begin()->key)>, std::decay_t<decltype(table.begin()->value)>> out;
  for (const auto& entry : table) out[entry.key] = entry.value;
  return out;
}

}  // namespace

TEST_F(Kind_Registry_Test, EmptyDatabaseNumbersKindsInEnumerationOrder) {
  ASSERT_TRUE(db_load_kind_registries(db).ok);
  EXPECT_EQ(sql("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM entity_types"), "1=Cow,2=Quorl,3=Pig,4=Cart");
  EXPECT_EQ(sql("SELECT string_agg(name, ',' ORDER BY id) FROM block_types"),
            "Bed,Bush,Door,Exchange,Tree,Wall,Wheat,Workshop,IronOre,Flag");
  EXPECT_EQ(sql("SELECT string_agg(name, ',' ORDER BY id) FROM item_types"),
            "Berry,Gold,ItemBed,ItemWheat,Log,Axe,IronOreItem,Pickaxe,RawMeat,Bread,Flour,ItemCart");
  // One string checks two facts: there are 19 rows, and the row with id 19 is TradeRunTask, the
  // last in enumeration order.
  EXPECT_EQ(sql("SELECT count(*) || ' ' || max(name) FILTER (WHERE id = 19) FROM task_types"), "19 TradeRunTask");
  EXPECT_EQ(db_entity_type_id(db, &type_info_Quorl), 2);
  EXPECT_EQ(db_entity_type_from_id(db, 2), &type_info_Quorl);
  EXPECT_EQ(db_block_type_id(db, &type_info_Bed), 1);
  EXPECT_EQ(db_item_type_id(db, &type_info_Log), 5);
  EXPECT_EQ(db_task_type_id(db, &type_info_TradeRunTask), 19);
  EXPECT_EQ(db_task_type_name(&type_info_TradeRunTask), "TradeRunTask");
  EXPECT_TRUE(db.entity_types_loaded && db.block_types_loaded && db.item_types_loaded && db.task_types_loaded);

  // The lookups run while this array is initialized, so the registries must already be loaded. Id
  // 0 is the answer for a kind the block table does not know, even when another family has
  // registered it.
  struct Row {
    const char* name;
    s64 got;
  } unknown[] = {
      {"null kind", db_block_type_id(db, nullptr)},
      {"no-kind value", db_block_type_id(db, db_no_kind())},
      {"kind of another family", db_block_type_id(db, &type_info_Cow)},
      {"not a record type", db_block_type_id(db, &type_info_s64)},
  };
  for (const Row& row : unknown) EXPECT_EQ(row.got, 0) << row.name;
  // Neither an id without a row nor the 0 returned for unknown kinds maps back to a real kind.
  EXPECT_EQ(db_item_type_from_id(db, 999), db_no_kind());
  EXPECT_EQ(db_item_type_from_id(db, 0), db_no_kind());
}

TEST_F(Kind_Registry_Test, IdsComeFromTheTableAndUnknownRowsAreIgnored) {
  // An older program registered these first, in another order, plus a kind since removed.
  sql("INSERT INTO item_types (name) VALUES ('OldItem'), ('Log'), ('Berry')");
  ASSERT_TRUE(db_seed_item_types(db).ok);
  // OldItem took id 1 by being inserted first, which leaves Log with 2 and Berry with 3 instead of
  // their empty-database ids 5 and 1.
  s64 old_id = std::stoll(sql("SELECT id FROM item_types WHERE name = 'OldItem'"));
  EXPECT_EQ(db_item_type_from_id(db, old_id), db_no_kind());
  EXPECT_EQ(db_item_type_id(db, &type_info_Log), 2);
  EXPECT_EQ(db_item_type_id(db, &type_info_Berry), 3);
  auto names = copy_of(db.item_type_to_id);
  auto kinds = copy_of(db.item_id_to_item_type);
  // The table now holds 13 rows, but OldItem has no kind in this program and enters neither
  // direction.
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(kinds.size(), 12u);

  // Seeding again changes nothing.
  ASSERT_TRUE(db_seed_item_types(db).ok);
  EXPECT_EQ(copy_of(db.item_type_to_id), names);
  EXPECT_EQ(copy_of(db.item_id_to_item_type), kinds);
}

TEST_F(Kind_Registry_Test, AKindAddedLaterTakesTheNextSequenceValue) {
  // Every conflicting insert of earlier loads used up a sequence value.
  const Db_Kind v1[] = {&type_info_Cow, &type_info_Quorl};
  const Db_Kind v2[] = {&type_info_Cow, &type_info_Quorl, &type_info_Cart};
  ASSERT_TRUE(db_seed_entity_types(db, v1).ok);
  ASSERT_TRUE(db_seed_entity_types(db, v1).ok);
  // The repeat of v1 spent 3 and 4; here Cow and Quorl spend 5 and 6 before Cart is inserted.
  ASSERT_TRUE(db_seed_entity_types(db, v2).ok);
  s64 cart = db_entity_type_id(db, &type_info_Cart);
  EXPECT_EQ(cart, 7);  // ids 1, 2 registered; 3 to 6 spent on conflicts
  EXPECT_EQ(db_entity_type_from_id(db, cart), &type_info_Cart);
  EXPECT_EQ(db_entity_type_id(db, &type_info_Pig), 0);  // not in this program's list
}

TEST_F(Kind_Registry_Test, FailedSeedKeepsEarlierFamiliesAndResetEmptiesEverything) {
  // CASCADE also removes constraints that depend on the table, which would otherwise block the
  // drop.
  sql("DROP TABLE task_types CASCADE");
  Db_Result<bool> r = db_load_kind_registries(db);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("seed.task_types failed: ERROR:  relation \"task_types\" does not exist")) << r.error;
  EXPECT_TRUE(db.entity_types_loaded && db.block_types_loaded && db.item_types_loaded);
  EXPECT_FALSE(db.task_types_loaded);
  EXPECT_EQ(db_entity_type_id(db, &type_info_Quorl), 2);

  // A pending entry outside the registries shows that the reset clears other runtime state too.
  db.dirty_blocks.push_back(12);
  db_reset_runtime_caches(db);
  EXPECT_EQ(db_entity_type_id(db, &type_info_Quorl), 0);
  EXPECT_EQ(db_entity_type_from_id(db, 2), db_no_kind());
  EXPECT_TRUE(db.dirty_blocks.empty());
  EXPECT_FALSE(db.entity_types_loaded || db.block_types_loaded || db.item_types_loaded);
}
