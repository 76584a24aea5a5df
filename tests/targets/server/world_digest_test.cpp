// The world digest: a small world written by the real writers reads back from the store as the
// very lines memory gives (JSON columns reordered by the store included), one changed field
// changes exactly its object's line, the JSON canonical form, and the digest file.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/database/database_world_digest.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/world_digest.h"

namespace {

// Set in the ids of the tree 2002 and the cow 902 below. Expected lines must spell the id with
// this bit, not the bare number.
constexpr u64 GENERATED = PERSISTENT_ID_GENERATED_BIT;

class World_Digest_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone; without this
    // check the seeding would go on with a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    reset_server_persistence_state(db());
    build_world();
  }
  void TearDown() override {
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

  // Returns the block found in the chunk, not the local record, so that later edits change the
  // world the digest reads. The shift by 5 turns a tile into its chunk of 32 by 32 tiles: {9, 9}
  // gives {0, 0}, and x = 40 would give 1.
  template <typename Kind>
  Block* block(u64 id, u64 owner, vec2l pos) {
    Kind record{};
    record.block.id = id;
    record.block.owner_id = owner;
    record.block.pos = pos;
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(chunk_key{vec2l{pos.x >> 5, pos.y >> 5}}), record));
    return get_block_from_chunk_raw(pos, id);
  }
  // Like block(), hands back the entity as the world holds it, so revisions set through the
  // pointer reach the digest and the row written afterwards.
  template <typename Kind>
  Entity* creature(u64 id, u64 owner, vec2 p) {
    Kind record{};
    init(record, id, owner, p);
    EXPECT_TRUE(attach_entity_to_simulation_unit(unit, record).ok) << id;
    return get_entity_raw(id);
  }

  // One of each stored object, written by the writers the frame flush uses.
  void build_world() {
    Block* tree = block<Tree>(2001, OWNER, {3, 4});
    // A decimal that float can't hold exactly; the stored value has to read back as the same
    // float, or the tree's two lines differ.
    tree->build_progress = 0.123456789f;
    tree->needed_materials[0] = {type_of<Log>(), 3};
    // Owner 0 comes out as owner_id=null in the digest, and this tree is stored through the
    // override writer instead of the plain upsert.
    Block* wild = block<Tree>(GENERATED | 2002, 0, {9, 9});
    wild->health = 40;
    ASSERT_TRUE(db_upsert_block(db(), tree).ok);
    ASSERT_TRUE(db_upsert_generated_block_override(db(), wild).ok);

    Entity* worker = creature<Quorl>(901, OWNER, {100.25f, 70.5f});
    worker->revision = 2;
    Entity* grazer = creature<Cow>(GENERATED | 902, 0, {300.125f, 40});
    grazer->revision = 5;
    for (Entity* e : {worker, grazer}) ASSERT_TRUE(db_upsert_entity(db(), e).ok);

    stack_id = stack(701, type_of<Log>(), 4, tile(6, 6));
    ASSERT_TRUE(db_upsert_item(db(), get_item(stack_id)).ok);

    BuildTask* build = root(BuildTask{}, tile(7, 7));
    build->blockid = block_id{2001};
    // The id isn't a constant chosen here, so it is kept for the test that changes this task,
    // which can match no more than "tasks id=" as the line's start.
    task_id = task_id_of(build->task);
    save(&build->task);

    Stockpile pile{};
    pile.id = 801;
    pile.owner_id = OWNER;
    pile.start = tile(10, 10);
    pile.end = tile(12, 13);
    unit->stockpiles.set(pile.id, pile);
    Db_Result<u64> stored = db_insert_stockpile(db(), pile, unit_id, unit->authority_epoch, NODE, LEASE);
    ASSERT_TRUE(stored.ok) << stored.error;
  }

  // Puts the rows through the same world_digest_text as the memory side, so a difference comes
  // from the lines and not from how they are joined.
  std::string store_digest() {
    Db_List_Result<std::string> read = db_read_world_digest_lines(db());
    EXPECT_TRUE(read.ok) << read.error;
    return world_digest_text(read.rows);
  }
  // std::getline yields no empty last entry for a text that ends in a newline, so the size is the
  // number of digest lines.
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }


 public:  // the table rows' lambdas read them
  // Public because a test body belongs to a class derived from this one: C++ would refuse it a
  // protected member reached through a World_Digest_Test reference.
  u64 stack_id = 0;
  u64 task_id = 0;
};

TEST_F(World_Digest_Test, TheStoreReadsBackTheLinesMemoryGives) {
  const std::string memory = world_digest_text(world_digest_lines());
  EXPECT_EQ(memory, store_digest());
  EXPECT_EQ(memory, world_digest_text(world_digest_lines())) << "the same world gives the same digest";
  const std::vector<std::string> lines = split(memory);
  // Two blocks, two entities, one stack, one slot, one task and one stockpile make 8.
  EXPECT_EQ(lines.size(), 8u) << memory;
  for (const char* table : {"blocks ", "entities ", "item_stacks ", "item_slots ", "tasks ", "stockpiles "}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(table, 0) == 0; }))
        << table;
  }
  EXPECT_NE(memory.find("blocks id=" + std::to_string(GENERATED | 2002) + " block_type=Tree owner_id=null"),
            std::string::npos)
      << "a generated block is in, as its override row";

  // Stored tombstones and finished tasks are in no live world.
  sql(tprint("UPDATE entities SET deleted = true WHERE id = %", GENERATED | 902));
  // Marking the cow deleted takes away one line of the 8. It still lives in memory, so the store
  // is counted alone here.
  EXPECT_EQ(split(store_digest()).size(), 7u);
}

// Changes pile up from row to row without being undone, which works because the digest is taken
// again before each change. Both sides of the comparison come from memory, not from the store.
TEST_F(World_Digest_Test, OneChangedFieldChangesOnlyItsObjectsLine) {
  struct Row {
    const char* name;
    std::function<void(World_Digest_Test&)> change;
    std::string line_start;
  };
  const std::vector<Row> rows = {
      {"a stack's count", [](World_Digest_Test& f) { get_item(f.stack_id)->count = 5; },
       "item_stacks id=701 "},
      {"a slot's index", [](World_Digest_Test& f) { get_item_slot(f.stack_id)->index = 2; }, "item_slots stack_id=701 "},
      {"a creature's position by one float step",
       [](World_Digest_Test&) { get_entity_raw(901)->p.x = std::nextafter(100.25f, 200.0f); }, "entities id=901 "},
      {"a creature's saved run state",
       [](World_Digest_Test&) {
         Entity* e = get_entity_raw(901);
         // The array may have no allocator yet, and it needs one before array_add can grow it.
         if (!e->execution_state.allocator.allocate) e->execution_state.allocator = heap_allocator();
         array_add(e->execution_state, u8{7});
       },
       "entities id=901 "},
      {"a task's state", [](World_Digest_Test& f) { get_task(f.task_id)->state = TASK_STATE::ASSIGNED; },
       "tasks id="},
      {"a block's needed materials",
       [](World_Digest_Test&) { get_block_from_chunk_raw({3, 4}, 2001)->needed_materials[0].amount = 2; },
       "blocks id=2001 "},
      {"a stockpile's corner", [](World_Digest_Test& f) { f.unit->stockpiles.find(801)->end.x = 11; },
       "stockpiles id=801 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> before = split(world_digest_text(world_digest_lines()));
    row.change(*this);
    const std::vector<std::string> after = split(world_digest_text(world_digest_lines()));
    std::vector<std::string> gone, added;
    // std::set_difference needs sorted ranges, which the digest's line order provides. A count
    // going from 4 to 5 leaves the old line in gone and the new one in added; a second entry in
    // either would mean that another object's line changed too.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(gone.size(), 1u);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(gone[0].rfind(row.line_start, 0), 0u) << gone[0];
    EXPECT_EQ(added[0].rfind(row.line_start, 0), 0u) << added[0];
  }
  Entity* e = get_entity_raw(901);
  array_free(e->execution_state);
}

TEST(World_Digest_Json, CanonicalForm) {
  struct Row {
    const char* name;
    const char* text;
    const char* canonical;
  };
  // The long integer is above 2^53, so a detour through double would alter it: the nearest double
  // is 4611686018427388928. Text that fails to parse is kept as a quoted string after an
  // exclamation mark, so two different broken texts still differ.
  const Row rows[] = {
      {"keys sorted, space dropped", R"({ "b" : 1, "a" : [true, null, false] })", R"({"a":[true,null,false],"b":1})"},
      {"nested objects sorted too", R"({"z":{"y":1,"x":2},"a":{}})", R"({"a":{},"z":{"x":2,"y":1}})"},
      {"numbers by value", R"([1.50, 1.5e0, 0.1, -0.0, 1e-05])", R"([1.5,1.5,0.1,0,1e-05])"},
      {"integers keep every digit", R"([4611686018427388903, -0, 12])", R"([4611686018427388903,0,12])"},
      {"escapes decoded and written one way", R"(["a\/b", "\u0041\n", "\u00e9"])", "[\"a/b\",\"A\\u000a\",\"\xC3\xA9\"]"},
      {"a repeated key keeps its last value", R"({"a":1,"a":2})", R"({"a":2})"},
      {"text that is not JSON is marked", R"({"a":1)", R"(!"{\"a\":1")"},
      {"trailing text is not JSON", R"(1 2)", R"(!"1 2")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(world_digest_canonical_json(row.text), row.canonical);
  }
}

TEST_F(World_Digest_Test, TheFileHoldsTheSortedDigest) {
  Temporary_Game_Root root;
  const std::string path = root.path("world.digest");
  ASSERT_TRUE(write_world_digest(path));
  std::ifstream in(path);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, world_digest_text(world_digest_lines()));
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  const std::vector<std::string> lines = split(written);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));

  // Capturing starts here so that the count covers the failing write alone, whose folder doesn't
  // exist.
  Captured_Log log;
  EXPECT_FALSE(write_world_digest(root.path("missing/world.digest")));
  EXPECT_EQ(log.count_containing("Could not write the world digest to "), 1u) << log_dump(log);
}

}  // namespace
