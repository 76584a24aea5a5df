// The resident checkpoint over a real world and database: which creatures it takes, that it
// changes nothing unless every creature can be saved, and that the saved states come back from
// the store (a truncated one freezing only its own creature).
#include <functional>
#include <string>
#include <vector>

#include "engine/array.h"
#include "game/entity/creatures.h"
#include "game/model/behaviour_execution_state.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "support/log_capture.h"
#include "targets/server/adapters/persistence/resident_execution_checkpoint.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/runtime_state.h"

namespace {

// Creatures of several kinds are built in a simulation unit, the resident checkpoint runs over the
// world, and each creature's revision, held blob and dirty mark tell whether it was taken. A
// creature starts at revision 3, so one successful checkpoint shows as 4, while one left out must
// keep its revision and blob size and stay unmarked. The last case goes on from memory to the
// database: it writes the rows, removes the creatures from the world and reads the chunk back.
constexpr u64 GENERATED = PERSISTENT_ID_GENERATED_BIT;

class Resident_Checkpoint_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    reset_server_persistence_state(server_database);
  }
  void TearDown() override {
    reset_server_persistence_state(server_database);
    Task_Store_Test::TearDown();
  }

  // Builds a creature and returns the one held by the world, not the local record, so later edits
  // reach what the checkpoint reads. The revision and velocity are set after attaching; the
  // velocity is an unusual pair so that the reload case can recognise it. A null unit means the
  // fixture's own.
  template <typename Kind>
  Entity* make(u64 id, vec2 p, u64 owner = OWNER, SimulationUnit* in = nullptr) {
    Kind record{};
    init(record, id, owner, p);
    EntitySpawnResult attached = attach_entity_to_simulation_unit(in ? in : unit, record);
    EXPECT_TRUE(attached.ok) << "entity " << id;
    Entity* entity = get_entity_raw(id);
    entity->revision = 3;
    entity->v = vec2{1.5f, -2.0f};
    return entity;
  }

  // Holds a pointer beside the old values, so the creature must still exist when the two are
  // compared.
  struct Before {
    Entity* entity;
    u64 revision;
    s64 blob_bytes;
  };
  static std::vector<Before> snapshot(const std::vector<Entity*>& entities) {
    std::vector<Before> out;
    for (Entity* e : entities) out.push_back({e, e->revision, e->execution_state.count});
    return out;
  }
  // Compares the blob by size, not by content, and needs the creature to have had no dirty mark
  // before the checkpoint.
  static void expect_untouched(const std::vector<Before>& before) {
    for (const Before& b : before) {
      SCOPED_TRACE(static_cast<u64>(b.entity->id));
      EXPECT_EQ(b.entity->revision, b.revision);
      EXPECT_EQ(b.entity->execution_state.count, b.blob_bytes);
      EXPECT_FALSE(entity_persistence_is_dirty(b.entity));
    }
  }
  // Serializes the creature afresh, apart from the blob it holds. The string is built with an
  // explicit length, so zero bytes inside the blob do not cut it short.
  static std::string current_blob(const Entity* e) {
    Array<u8> blob{};
    EXPECT_TRUE(serialize_entity_execution_state(e, &blob));
    std::string out(reinterpret_cast<const char*>(blob.data), size_t(blob.count));
    array_free(blob);
    return out;
  }
  static std::string held_blob(const Entity* e) {
    return std::string(reinterpret_cast<const char*>(e->execution_state.data), size_t(e->execution_state.count));
  }
};

// Creatures 905 and 908 both have owner 0; only 905 carries the generated bit, and only 905 is
// taken. The others left out are frozen, destroyed or in a unit that is not ready.
TEST_F(Resident_Checkpoint_Test, TakesTheLiveStoredCreaturesOfRunningUnitsOnly) {
  SimulationUnit* idle = grass_unit({1, 1}, 1, /*ready=*/false);
  ASSERT_NE(idle, nullptr);
  std::vector<Entity*> taken = {make<Quorl>(901, centre(2, 2)), make<Cow>(902, centre(3, 2)),
                                make<Pig>(903, centre(4, 2)), make<Cart>(904, centre(5, 2)),
                                make<Cow>(GENERATED | 905, centre(6, 2), 0)};
  Entity* frozen = make<Cow>(906, centre(7, 2));
  frozen->lifecycle_state = frozen->lifecycle_state | ENTITY_STATE::FROZEN;
  Entity* destroyed = make<Pig>(907, centre(8, 2));
  destroyed->lifecycle_state = destroyed->lifecycle_state | ENTITY_STATE::DESTROYED;
  std::vector<Entity*> left = {frozen, destroyed, make<Cow>(908, centre(9, 2), 0),
                               make<Cow>(909, centre(40, 40), OWNER, idle)};
  // Taken after the state flags are set, so only what the checkpoint does can show as a
  // difference.
  std::vector<Before> left_before = snapshot(left);

  ASSERT_TRUE(checkpoint_resident_entity_execution_states());
  for (Entity* e : taken) {
    SCOPED_TRACE(static_cast<u64>(e->id));
    EXPECT_EQ(e->revision, 4u);
    EXPECT_EQ(held_blob(e), current_blob(e)) << "the blob is the creature's current run state";
    EXPECT_TRUE(entity_persistence_is_dirty(e)) << "marked for the next flush";
  }
  EXPECT_EQ(reinterpret_cast<Cart*>(taken[3])->entity.execution_state.count, 45) << "a cart's blob";
  expect_untouched(left_before);
}

TEST_F(Resident_Checkpoint_Test, OneCreatureThatCannotBeSavedLeavesEveryCreatureAsItWas) {
  // The spoil step puts the quorl just past a limit and the mend step puts it exactly on it, so
  // each row tests both sides.
  struct Row {
    const char* name;
    std::function<void(Entity*)> spoil;
    std::function<void(Entity*)> mend;
  };
  // The largest signed 64-bit value ends in FF. From a revision ending in FE, two raises would
  // pass it, so the checkpoint refuses; from FD they end exactly on FF, so it is accepted, though
  // it raises the revision only once.
  const Row rows[] = {
      {"a revision with no room for two raises", [](Entity* e) { e->revision = 0x7FFFFFFFFFFFFFFEull; },
       [](Entity* e) { e->revision = 0x7FFFFFFFFFFFFFFDull; }},
      {"a path longer than a blob may carry",
       [](Entity* e) {
         Quorl* q = reinterpret_cast<Quorl*>(e);
         for (s64 i = 0; i < EXECUTION_STATE_MAX_PATH_TILES + 1; i++) array_add(q->path, make_world_tile(i, 0));
       },
       [](Entity* e) { reinterpret_cast<Quorl*>(e)->path.count = EXECUTION_STATE_MAX_PATH_TILES; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the dirty marks left by the previous row's successful checkpoint, since the same ids
    // are used again.
    reset_server_persistence_state(server_database);
    Entity* cow = make<Cow>(911, centre(2, 3));
    Entity* quorl = make<Quorl>(912, centre(3, 3));
    row.spoil(quorl);
    // The healthy cow is in the snapshot too: the quorl's fault must leave no trace on it.
    std::vector<Before> before = snapshot({cow, quorl});
    EXPECT_FALSE(checkpoint_resident_entity_execution_states());
    expect_untouched(before);

    row.mend(quorl);
    const u64 mended = quorl->revision;
    EXPECT_TRUE(checkpoint_resident_entity_execution_states()) << "the limit itself is allowed";
    EXPECT_EQ(quorl->revision, mended + 1);
    // The cow is at 4, not 5: the refused attempt did not use up a revision.
    EXPECT_EQ(cow->revision, 4u);
    // The path is freed while the quorl still exists; both creatures are then removed so the next
    // row can make 911 and 912 again.
    array_free(reinterpret_cast<Quorl*>(quorl)->path);
    ASSERT_TRUE(finalize_entity_destroy_state(911));
    ASSERT_TRUE(finalize_entity_destroy_state(912));
  }
}

TEST_F(Resident_Checkpoint_Test, SavedStatesComeBackFromTheStoreAndATruncatedOneFreezesOnlyItsCreature) {
  Entity* walker = make<Quorl>(921, centre(2, 4));
  Entity* grazer = make<Cow>(922, centre(3, 4));
  Entity* cart = make<Cart>(923, centre(4, 4));
  ASSERT_TRUE(checkpoint_resident_entity_execution_states());
  for (Entity* e : {walker, grazer, cart}) {
    Db_Result<bool> written = db_upsert_entity(db(), e);
    ASSERT_TRUE(written.ok) << written.error;
  }
  // Cuts one byte off the end of the cow's stored blob, leaving the rest of its row alone.
  sql("UPDATE entities SET execution_state = substring(execution_state from 1 for octet_length(execution_state) - 1) "
      "WHERE id = 922");
  const std::string truncated_bytes = sql("SELECT octet_length(execution_state) FROM entities WHERE id = 922");
  // With the creatures and their persistence state gone, whatever is found after the read must
  // have come from the database.
  for (u64 id : {921, 922, 923}) {
    ASSERT_TRUE(finalize_entity_destroy_state(id));
    remove_entity_persistence_state(id);
  }

  Captured_Log log;
  EXPECT_TRUE(db_read_entities_for_chunk(db(), {0, 0}, nullptr, true)) << "the fault stays with its creature";
  // Revision 4 is the one the checkpoint stored, and the byte count is that of the shortened blob
  // as the database reports it.
  EXPECT_EQ(log.count_containing(tprint("read.entities: invalid execution state; entity frozen id=922 unit=% "
                                        "revision=4 bytes=%",
                                        unit_id, truncated_bytes)),
            1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("invalid execution state"), 1u) << "only the truncated creature";
  for (u64 id : {921, 923}) {
    SCOPED_TRACE(id);
    Entity* back = get_entity_raw(id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->revision, 4u);
    EXPECT_EQ(back->v.x, 1.5f) << "the run state came back";
    EXPECT_EQ(back->v.y, -2.0f);
  }
  ASSERT_NE(get_entity_raw(922), nullptr) << "the truncated creature stays in its unit";
}

}  // namespace
