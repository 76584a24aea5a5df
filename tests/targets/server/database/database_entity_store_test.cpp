// The entity store against the real database: every creature kind written and read back into a
// unit, the revision fence, soft and hard deletes, the write modes of the pipelined writer, the
// requeue of a rolled-back batch, the forced sweep's one statement, rows that must not (or
// cannot fully) come back, and the fenced clear of a stored snapshot.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "game/model/behaviour_builders.h"
#include "game/entity/creatures.h"
#include "game/entity/quorl_names.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/changes/entity_kind_data.h"
#include "game/simulation/persistent_ids.h"
#include "support/log_capture.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/database/database_persistence_marks.h"
#include "task_store_fixture.h"

namespace {

// Tests here build creatures in the one-chunk test unit, write them through the store, and check
// the result either by reading the chunk back into memory or by querying the tables directly. What
// an upsert or delete does depends on state shared through db(): async_active decides whether it
// is final at once, async_flushing whether it joins the running batch, and the dirty and
// delete-retry queues hold what is still to be written. Because that state outlives a single call,
// it is reset before and after each test.
class Entity_Store_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or fatal failure in the base SetUp does not unwind into this override, so it has to
    // be tested for before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    reset_server_persistence_state(db());
  }
  void TearDown() override {
    // A test may end, or leave early on a failed assertion, with the pipeline still running.
    // Outstanding batches are drained before the shutdown, and both happen before the reset so
    // that no late result can requeue ids into the state just cleared. The base TearDown comes
    // last because these steps still need db().
    if (db().async_active) {
      db_async_drain(db());
      db_async_shutdown(db());
    }
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

 public:
  // A creature of the kind in the test unit, owned by OWNER, at revision 1.
  template <typename Kind>
  Entity* make(u64 id, vec2 p) {
    // The record is a local that dies on return, so the pointer handed back is looked up by id in
    // the unit and does not point at this copy.
    Kind record{};
    init(record, id, OWNER, p);
    EntitySpawnResult attached = attach_entity_to_simulation_unit(unit, record);
    // EXPECT is used because gtest's fatal assertions need a function returning void. After a
    // failed attach the lookup below decides what the caller gets, so callers should not count on
    // a valid pointer in that case.
    EXPECT_TRUE(attached.ok) << "entity " << id;
    return get_entity_raw(id);
  }
  Db_Result<bool> upsert(const Entity* entity) { return db_upsert_entity(db(), entity); }
  // Reads chunk {0, 0}, the chunk the test unit covers. Creatures meant to come back therefore
  // need both coordinates from 0 up to but not including 1024.
  bool read_chunk() { return db_read_entities_for_chunk(db(), {0, 0}, nullptr, true); }
  // Leaves memory as a node that never held the creature.
  static void forget(u64 id) {
    // A failed ASSERT returns from this helper only; the calling test carries on. Pointers to the
    // creature are invalid afterwards, so whatever a test wants to compare later must be copied
    // out first.
    ASSERT_TRUE(finalize_entity_destroy_state(id));
    remove_entity_persistence_state(id);
  }
  std::string entity_column(u64 id, const char* name) { return column("entities", id, name); }
  // Gives two lowercase digits per byte, the same form PostgreSQL's encode(..., 'hex') produces
  // and decode accepts. Byte 171 becomes "ab": 171 >> 4 is 10 and 171 & 15 is 11. The string's
  // length divided by two is therefore the byte count.
  static std::string hex(const Array<u8>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (s64 i = 0; i < bytes.count; i++) {
      out += digits[bytes[i] >> 4];
      out += digits[bytes[i] & 15];
    }
    return out;
  }
  // A row written straight into the table, as another writer would leave it.
  void insert_row(u64 id, const char* kind, f32 x, std::string_view data, std::string_view state_hex,
                  std::string unit_column = "") {
    // The unit is pasted into the statement as bare SQL text, not as a quoted value. That lets a
    // caller pass "NULL" to store a row without a unit, while an empty argument means the test
    // unit.
    if (unit_column.empty()) unit_column = std::to_string(unit_id);
    // Position y, health and revision are fixed at 40, 100 and 1, and tests rely on these values.
    // The data text goes inside single quotes unescaped, so it must not contain one. An empty
    // state_hex decodes to an empty snapshot.
    sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, simulation_unit_id, revision, "
               "execution_state) VALUES (%, (SELECT id FROM entity_types WHERE name = '%'), %, %, 40, 100, '%', %, 1, "
               "decode('%', 'hex'))",
               id, kind, OWNER, x, data, unit_column, state_hex));
  }
};

// Each kind is written from memory, forgotten, and read back through the chunk read: every
// stored field comes back, the kind's data column and the saved run state included.
TEST_F(Entity_Store_Test, EveryKindComesBackAsWritten) {
  // The makers reach the fixture through a plain Entity_Store_Test reference, so the helpers they
  // call must be public: protected access through a base reference would not compile.
  struct Row {
    const char* name;
    std::function<Entity*(Entity_Store_Test&)> make;
    bool frozen;
  };
  const std::vector<Row> rows = {
      {"a quorl with its own members",
       [](Entity_Store_Test& f) {
         // The cast relies on the Entity being at the very start of the kind's record, as do the
         // other casts from Entity* in these tests. The position sits just inside the unit's edge,
         // and the hunger value has more digits than a float keeps, so a lossy text conversion
         // would show up.
         Quorl* q = reinterpret_cast<Quorl*>(f.make<Quorl>(901, {1023.75f, 0.5f}));
         q->abilities.mining = 7;
         q->hunger = 12.3456789f;
         q->speed = 40.5f;
         q->selected = true;
         q->equipped_tool_id = item_id{5005};
         q->target_p = vec2{3.25f, 900.125f};
         return &q->entity;
       },
       false},
      {"a cow, eating, with negative health",
       [](Entity_Store_Test& f) {
         Cow* c = reinterpret_cast<Cow*>(f.make<Cow>(902, {100.5f, 200.25f}));
         c->state = COW_STATE::EATING;
         c->eatingtimer = 0.001f;
         c->target_p = world_pos{{7, 8}};
         // Health is set below zero to prove that the column and the read both keep the sign.
         c->entity.health = -5;
         return &c->entity;
       },
       false},
      {"a pig walking",
       [](Entity_Store_Test& f) {
         Pig* p = reinterpret_cast<Pig*>(f.make<Pig>(903, {0, 1023.5f}));
         p->state = PIG_STATE::WALKING;
         p->eatingspeed = 2.5f;
         return &p->entity;
       },
       false},
      {"a cart of another owner",
       [](Entity_Store_Test& f) {
         Cart* c = reinterpret_cast<Cart*>(f.make<Cart>(904, {512, 512}));
         // The owner has to be an existing user, since a creature whose owner is unknown is
         // refused by the database. Using someone other than OWNER shows that the owner is read
         // from the row and not filled in with a default.
         c->entity.owner_id = player_id{8};
         c->target_p = world_pos{{600, 700}};
         return &c->entity;
       },
       false},
      {"a quorl saved mid-task: frozen with its tree's run state",
       [](Entity_Store_Test& f) {
         Quorl* q = reinterpret_cast<Quorl*>(f.make<Quorl>(905, {64, 64}));
         // The task is created first so that the quorl can point at it. It stays in memory when
         // the quorl is forgotten, which lets the saved tree find its task again during the read.
         BuildTask* task = f.root(BuildTask{}, tile(4, 4));
         q->taskid = task->task.id;
         q->assigned = true;
         q->state = QUORL_STATE::BUILDING;
         q->behaviour = make_buildbehaviour(false);
         // Marks one nested node so that the tree differs from a freshly built one. Without this,
         // a read that merely rebuilt the tree and dropped the saved run state would still pass.
         q->behaviour->children[0]->children[0]->hasresolved = true;
         q->target_p = vec2{200, 300};
         // The guard holds until the lambda returns, so the path's storage comes from the heap and
         // can live as long as the creature does.
         Push_Allocator heap(heap_allocator());
         array_add(q->path, world_tile{{5, 6}});
         array_add(q->path, world_tile{{5, 7}});
         // The snapshot is taken last because it captures the tree and path as they are at this
         // moment; changes made after it would not be in the stored bytes.
         EXPECT_TRUE(serialize_entity_execution_state(&q->entity, &q->entity.execution_state));
         return &q->entity;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Entity* written = row.make(*this);
    ASSERT_NE(written, nullptr);
    // Moves the revision away from the 1 that a new creature starts with, so that reading 3 back
    // proves it came from the row.
    written->revision = 3;
    u64 id = static_cast<u64>(written->id);
    const Type_Info* kind = written->entity_type;
    // forget() ends the life of what written points at, so the expected values are saved
    // beforehand. This copy is shallow: its plain fields stay usable, but its arrays still refer
    // to the creature's own memory, which is why the snapshot is kept separately as a hex string.
    Entity expected = *written;
    std::string data = entity_specialization_to_json(written);
    std::string state = hex(written->execution_state);
    Db_Result<bool> stored = upsert(written);
    ASSERT_TRUE(stored.ok && stored.value) << stored.error;
    forget(id);

    ASSERT_TRUE(read_chunk());
    // The raw lookup is needed because the plain one does not return frozen creatures, and one of
    // the rows comes back frozen.
    Entity* read = get_entity_raw(id);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->entity_type, kind);
    EXPECT_EQ(read->owner_id, expected.owner_id);
    EXPECT_EQ(read->p.x, expected.p.x);
    EXPECT_EQ(read->p.y, expected.p.y);
    EXPECT_EQ(read->health, expected.health);
    EXPECT_EQ(read->unit_id, simulation_unit_id{unit_id});
    EXPECT_EQ(read->revision, 3u);
    EXPECT_EQ(entity_specialization_to_json(read), data);
    EXPECT_EQ(hex(read->execution_state), state);
    // The lifecycle state is a set of flags, so the frozen bit is masked out and compared on its
    // own instead of testing the whole value.
    EXPECT_EQ((static_cast<u8>(read->lifecycle_state) & static_cast<u8>(ENTITY_STATE::FROZEN)) != 0, row.frozen);
    // A creature that has just been read matches its row, so it must count as saved and not as
    // dirty; otherwise loading a chunk would cause its creatures to be written again.
    EXPECT_TRUE(entity_persistence_is_saved(read));
    EXPECT_FALSE(entity_persistence_is_dirty(read));
    if (kind == type_of<Quorl>() && row.frozen) {
      Quorl* q = reinterpret_cast<Quorl*>(read);
      ASSERT_NE(q->behaviour, nullptr);
      EXPECT_TRUE(q->behaviour->children[0]->children[0]->hasresolved);
      EXPECT_EQ(q->state, QUORL_STATE::BUILDING);
      // Two tiles were added, {5, 6} and then {5, 7}. Checking the second one's y confirms the
      // order of the path as well as its length.
      ASSERT_EQ(q->path.count, 2);
      EXPECT_EQ(q->path[1].y, 7);
      EXPECT_EQ(get_entity(id), nullptr) << "a frozen creature is hidden from the plain lookup";
    }
    // Both memory and table are emptied so that the next kind's chunk read meets one creature, and
    // a row left by a failed case cannot affect it.
    forget(id);
    sql("DELETE FROM entities");
  }
}

// Each case stores revision 5 with health 10, then writes health 20 at another revision. Writing 4
// leaves 5 and 10 in the row, writing 5 gives 5 and 20, and writing 6 gives 6 and 20. A stale
// write still reports success, so callers cannot tell from the result that the row was left alone.
TEST_F(Entity_Store_Test, RevisionFence) {
  struct Row {
    const char* name;
    u64 written;
    std::string revision;
    std::string health;
  };
  const Row rows[] = {
      {"a lower revision leaves the row and still succeeds", 4, "5", "10"},
      {"an equal revision overwrites", 5, "5", "20"},
      {"a higher revision overwrites", 6, "6", "20"},
  };
  u64 id = 910;
  for (const Row& row : rows) {
    Entity* cow = make<Cow>(id, {40, 40});
    cow->revision = 5;
    cow->health = 10;
    ASSERT_TRUE(upsert(cow).ok);
    cow->revision = row.written;
    cow->health = 20;
    Db_Result<bool> again = upsert(cow);
    EXPECT_TRUE(again.ok && again.value) << row.name;
    EXPECT_EQ(entity_column(id, "revision"), row.revision) << row.name;
    EXPECT_EQ(entity_column(id, "health"), row.health) << row.name;
    // A fresh id per case keeps the revision stored by one case from fencing off the next.
    id++;
  }
}

TEST_F(Entity_Store_Test, RefusedUpserts) {
  Entity* cow = make<Cow>(920, {40, 40});
  // Each copy starts from a valid cow and breaks one thing, so the error can be tied to that one
  // check. The copies are never attached to the unit, and the cow itself stays as it was.
  Entity outside = *cow;
  outside.p = world_pos{{1024, 40}};  // the next chunk, outside the one-chunk unit
  Entity no_unit = *cow;
  no_unit.unit_id = simulation_unit_id{};
  Entity no_revision = *cow;
  // The top bit alone is the smallest negative number when read as a signed 64-bit integer, so
  // such a revision would sort below every valid one in the table.
  no_revision.revision = u64(1) << 63;
  Entity no_kind = *cow;
  // This type has type information in the program but no row in entity_types, so the check fails
  // when the kind's id is looked up and not on the creature's own fields.
  no_kind.entity_type = type_of<Empty>();
  struct Row {
    const char* name;
    const Entity* entity;
    std::string error;
  };
  const Row rows[] = {
      {"no entity", nullptr, "upsert.entities: entity has no valid SimulationUnit/revision"},
      {"no unit", &no_unit, "upsert.entities: entity has no valid SimulationUnit/revision"},
      {"revision negative as signed", &no_revision, "upsert.entities: entity has no valid SimulationUnit/revision"},
      {"outside its unit", &outside, "upsert.entities: entity position is outside its SimulationUnit"},
      {"a kind without registry id", &no_kind, "upsert.entities: unknown entity_type Empty (not seeded)"},
  };
  Captured_Log log;
  for (const Row& row : rows) {
    Db_Result<bool> written = upsert(row.entity);
    EXPECT_FALSE(written.ok) << row.name;
    EXPECT_EQ(written.error, row.error) << row.name;
  }
  EXPECT_EQ(log.count_containing("[Database] upsert.entities: unknown entity_type Empty (not seeded)"), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM entities"), "0");
}

TEST_F(Entity_Store_Test, GeneratedCreaturesLeaveATombstoneOthersLeaveNothing) {
  // The generated bit in the id is what selects the kind of delete: with it the row stays and is
  // marked deleted, without it the row is removed. The quorl below has a plain id to show the
  // other case.
  u64 generated = PERSISTENT_ID_GENERATED_BIT | 77;
  Entity* wild = make<Cow>(generated, {40, 40});
  wild->owner_id = player_id{0};
  ASSERT_TRUE(upsert(wild).ok);
  Entity* quorl = make<Quorl>(930, {80, 80});
  ASSERT_TRUE(upsert(quorl).ok);
  // The task is saved with the quorl assigned to it, so deleting the quorl has a stored reference
  // to clear. An empty column afterwards shows that it was cleared.
  GatherTask* task = root(GatherTask{}, tile(3, 3));
  task->task.assigned_quorl_id = entity_id{930};
  save(&task->task);

  ASSERT_TRUE(db_delete_entity(db(), generated).ok);
  ASSERT_TRUE(db_delete_entity(db(), 930).ok);
  EXPECT_EQ(entity_column(generated, "deleted"), "true") << "the generated cow's id stays known";
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE id = 930"), "0");
  EXPECT_EQ(column("tasks", task_id_of(task->task), "assigned_quorl_id"), "") << "the task lets go of the quorl";

  // The cow is still in memory after its row was tombstoned. It has to go before the read, or the
  // lookup would find the old one and say nothing about what the read did.
  forget(generated);
  ASSERT_TRUE(read_chunk());
  EXPECT_EQ(get_entity_raw(generated), nullptr) << "a tombstone is not read";

  Entity* again = make<Cow>(generated, {40, 40});
  again->owner_id = player_id{0};
  ASSERT_TRUE(upsert(again).ok);
  EXPECT_EQ(entity_column(generated, "deleted"), "false") << "a later write at the same revision revives it";
}

// Outside the pipeline a write is final at once; between frame flushes it only marks the creature
// dirty (once however often); inside the flush it joins the batch and lands with its sync.
TEST_F(Entity_Store_Test, WriteModes) {
  Entity* first = make<Cow>(940, {40, 40});
  ASSERT_TRUE(upsert(first).ok);
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE id = 940"), "1") << "pipeline inactive: written at once";

  ASSERT_TRUE(db_async_start(db()));
  Entity* deferred = make<Pig>(941, {40, 40});
  // Both calls report success although nothing has reached the database: here a true result means
  // the write was accepted for later. The second call finds the creature already dirty and does
  // not queue its id again.
  for (int i = 0; i < 2; i++) {
    Db_Result<bool> written = upsert(deferred);
    EXPECT_TRUE(written.ok && written.value);
  }
  EXPECT_TRUE(entity_persistence_is_dirty(deferred));
  EXPECT_EQ(db().dirty_entities, std::vector<u64>{941}) << "queued once for the next flush";
  EXPECT_EQ(db().async_sent_since_sync, 0) << "nothing was sent";

  // The flag is set by hand to play the part of the frame flush. With it on, the upsert and the
  // delete are sent straight into the batch, which accounts for the count of 2 below.
  db().async_flushing = true;
  ASSERT_TRUE(upsert(deferred).ok);
  ASSERT_TRUE(db_delete_entity(db(), 940).ok);
  db().async_flushing = false;
  EXPECT_EQ(db().async_sent_since_sync, 2);
  // The sync closes the batch and the drain waits for its result. The table may only be queried
  // after the drain, because until then the batch need not have been applied.
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM entities"), "941");
}

TEST_F(Entity_Store_Test, RolledBackBatchMarksTheEntityDirtyAgain) {
  // The rules must be in place before the batch fails, since they are what turns its statements
  // back into dirty marks and delete retries.
  db_install_entity_requeue_rules(db());
  Entity* good = make<Cow>(950, {40, 40});
  Entity* broken = make<Cow>(951, {40, 40});
  broken->owner_id = player_id{999};  // no such user: the batch fails
  ASSERT_TRUE(db_async_start(db()));
  Captured_Log log;
  db().async_flushing = true;
  ASSERT_TRUE(upsert(good).ok);
  // Creature 952 exists neither in memory nor in the table. Its delete is harmless by itself, yet
  // it shares the fate of the batch and must be retried like the others.
  ASSERT_TRUE(db_delete_entity(db(), 952).ok);
  ASSERT_TRUE(upsert(broken).ok);
  db().async_flushing = false;
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=3 requeued=3 retry_unavailable=0"), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM entities"), "0");
  EXPECT_TRUE(entity_persistence_is_dirty(good)) << "the good write is made again at the next flush";
  EXPECT_TRUE(entity_persistence_is_dirty(broken));
  // Only the write of 951 is at fault, but the rollback undoes the whole batch, so 950 is queued
  // too. Deletes go onto a list of their own because there may be no creature left to mark.
  EXPECT_EQ(db().dirty_entities, (std::vector<u64>{950, 951}));
  EXPECT_EQ(db().entity_persistence_delete_retries, std::vector<u64>{952});
}

// The whole stored row as one line; "" when there is none.
std::string stored_entity(Entity_Store_Test& f, u64 id) {
  // PostgreSQL's concat_ws leaves NULL columns out together with their separator, so a NULL
  // shortens the line instead of showing as a gap. Comparing two such lines compares the stored
  // columns in one step.
  return f.sql(tprint("SELECT concat_ws(' ', entity_type, owner_id, x, y, health, data::text, deleted, "
                      "simulation_unit_id, revision, encode(execution_state, 'hex')) FROM entities WHERE id = %",
                      id));
}

// Gathered creature rows leave exactly the rows the one-statement-per-creature path leaves (float
// positions, negative health, snapshot bytes and kind data included), in one statement.
TEST_F(Entity_Store_Test, GatheredRowsAreTheSingleRowsRows) {
  // Values such as 0.1 and 3.3 have no exact float form, so the two write paths agree here only if
  // both convert floats in the same way.
  Quorl* q = reinterpret_cast<Quorl*>(make<Quorl>(980, {1023.75f, 0.1f}));
  q->hunger = 12.3456789f;
  ASSERT_TRUE(serialize_entity_execution_state(&q->entity, &q->entity.execution_state));
  Entity* cow = make<Cow>(981, {100.5f, 200.25f});
  cow->health = -5;
  Entity* wild = make<Pig>(PERSISTENT_ID_GENERATED_BIT | 982, {3.3f, 1000.125f});
  wild->owner_id = player_id{0};
  const std::vector<Entity*> entities = {&q->entity, cow, wild};
  std::vector<std::string> single;
  // The pipeline is not running yet, so these upserts are final at once and the rows can be read
  // back immediately as the reference.
  for (Entity* e : entities) {
    e->revision = 3;
    ASSERT_TRUE(upsert(e).ok);
    single.push_back(stored_entity(*this, static_cast<u64>(e->id)));
  }
  // The reference rows are removed so that the gathered write has to create its own. If they
  // stayed, the comparison would pass even when nothing was sent.
  sql("DELETE FROM entities");

  ASSERT_TRUE(db_async_start(db()));
  Db_Entity_Rows rows;
  // The order is begin, then upserts that are handed the row collection, then one send. While
  // gathering, the sent counter stays at 0, and the send raises it to 1 for all three creatures.
  db_entity_rows_begin(rows);
  db().async_flushing = true;
  for (Entity* e : entities) {
    Db_Result<bool> gathered = db_upsert_entity(db(), e, &rows);
    EXPECT_TRUE(gathered.ok && gathered.value) << gathered.error;
  }
  EXPECT_EQ(db().async_sent_since_sync, 0) << "gathered, not yet sent";
  ASSERT_TRUE(db_entity_rows_send(db(), rows));
  db().async_flushing = false;
  EXPECT_EQ(db().async_sent_since_sync, 1) << "one statement for the frame's creatures";
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  for (size_t i = 0; i < entities.size(); i++) {
    EXPECT_EQ(stored_entity(*this, static_cast<u64>(entities[i]->id)), single[i]) << "creature " << i;
  }
}

// A checkpoint rewrites only the creatures whose stored fields changed: an unchanged row keeps
// its row version, while a moved creature, one whose kind data changed and a tombstone that
// comes back get a new one.
TEST_F(Entity_Store_Test, ACheckpointRewritesOnlyTheCreaturesThatChanged) {
  Entity* still = make<Cow>(990, {40, 40});
  Entity* moved = make<Cow>(991, {40, 40});
  Quorl* hungry = reinterpret_cast<Quorl*>(make<Quorl>(992, {40, 40}));
  Entity* revived = make<Pig>(PERSISTENT_ID_GENERATED_BIT | 993, {40, 40});
  revived->owner_id = player_id{0};
  struct Row {
    const char* name;
    Entity* entity;
    bool rewritten;
  };
  const Row rows[] = {{"unchanged", still, false},
                      {"moved", moved, true},
                      {"hungrier", &hungry->entity, true},
                      {"a tombstone written again", revived, true}};
  // In PostgreSQL, xmin is the id of the transaction that created the current row version. An
  // UPDATE creates a new version even if it sets the same values, so an unchanged xmin proves the
  // row was not rewritten.
  auto xmin = [&](const Entity* e) { return sql(tprint("SELECT xmin::text FROM entities WHERE id = %", e->id)); };
  std::vector<std::string> before;
  for (const Row& row : rows) ASSERT_TRUE(upsert(row.entity).ok) << row.name;
  // The tombstone is made before the row versions are recorded, because this UPDATE itself creates
  // a new version that would otherwise be mistaken for the checkpoint's work.
  sql(tprint("UPDATE entities SET deleted = true WHERE id = %", revived->id));
  for (const Row& row : rows) before.push_back(xmin(row.entity));
  moved->p = world_pos{{41.5f, 40}};
  hungry->hunger += 1;

  ASSERT_TRUE(db_async_start(db()));
  // All four creatures are marked dirty, the unchanged cow included. Leaving its row alone must
  // therefore come from comparing stored fields during the flush, not from its absence in the
  // queue.
  for (const Row& row : rows) entity_mark_persist_dirty(db(), row.entity);
  db().async_flushing = true;
  db_flush_dirty_queues(db(), true);
  db().async_flushing = false;
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(xmin(rows[i].entity) != before[i], rows[i].rewritten);
    // The unchanged creature must end up clean as well, though its row was not rewritten;
    // otherwise it would be queued again at each flush.
    EXPECT_FALSE(entity_persistence_is_dirty(rows[i].entity));
  }
  // The id limit leaves out the revived pig, whose generated bit makes its id far larger; its
  // deleted flag is checked separately below.
  EXPECT_EQ(sql("SELECT string_agg(id || ':' || x || ':' || deleted, ' ' ORDER BY id) FROM entities WHERE id < 1000"),
            "990:40:false 991:41.5:false 992:40:false");
  EXPECT_EQ(sql(tprint("SELECT deleted::text FROM entities WHERE id = %", revived->id)), "false");
}

// Each gathered row keeps its own revision fence, and two writes of one creature in one frame
// leave the newer revision whatever their order.
TEST_F(Entity_Store_Test, GatheredRowsKeepTheRevisionFence) {
  struct Write {
    u64 revision;
    s32 health;
  };
  struct Row {
    const char* name;
    u64 stored;  // revision already in the row; 0: no row
    std::vector<Write> writes;
    std::string revision;
    std::string health;
  };
  const std::vector<Row> rows = {
      {"a stale revision leaves the newer row", 5, {{4, 20}}, "5", "10"},
      {"an equal revision overwrites", 5, {{5, 20}}, "5", "20"},
      {"two writes in one frame: the newer wins", 0, {{6, 30}, {7, 40}}, "7", "40"},
      {"two writes in one frame, the older last: the newer stays", 0, {{7, 40}, {6, 30}}, "7", "40"},
      {"an older write after a newer one over a stored row", 5, {{8, 50}, {5, 20}}, "8", "50"},
  };
  std::vector<Entity*> cows;
  for (size_t i = 0; i < rows.size(); i++) {
    Entity* cow = make<Cow>(990 + i, {40, 40});
    cows.push_back(cow);
    // With no stored revision the cow stays in memory only, and the first gathered write has to
    // insert the row.
    if (rows[i].stored == 0) continue;
    cow->revision = rows[i].stored;
    cow->health = 10;
    ASSERT_TRUE(upsert(cow).ok);
  }
  ASSERT_TRUE(db_async_start(db()));
  Db_Entity_Rows batch;
  db_entity_rows_begin(batch);
  db().async_flushing = true;
  // The first pass gathers one write for each of the five cows, and the second adds another for
  // the three cows that have two. Those repeats cannot join the first statement, so two are sent.
  for (size_t w = 0; w < 2; w++) {
    for (size_t i = 0; i < rows.size(); i++) {
      if (w >= rows[i].writes.size()) continue;
      // The same cow object is changed again before anything is sent, so the batch must hold
      // copied values. If it held pointers, the case that writes 7 and then 6 would send revision
      // 6 twice and end with health 30 instead of 40.
      cows[i]->revision = rows[i].writes[w].revision;
      cows[i]->health = rows[i].writes[w].health;
      ASSERT_TRUE(db_upsert_entity(db(), cows[i], &batch).ok) << rows[i].name;
    }
  }
  ASSERT_TRUE(db_entity_rows_send(db(), batch));
  db().async_flushing = false;
  EXPECT_EQ(db().async_sent_since_sync, 2) << "a second write of a creature starts a second statement";
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  // In the last case the row holds revision 5, the first write raises it to 8 with health 50, and
  // the second, at 5, is then older than the row and is fenced off.
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(entity_column(990 + i, "revision"), rows[i].revision) << rows[i].name;
    EXPECT_EQ(entity_column(990 + i, "health"), rows[i].health) << rows[i].name;
  }
}

// Writes of one creature gathered in one frame land in the order they were made, whichever
// statements carry them: a delete after an upsert removes (or tombstones) the row, an upsert after
// a delete brings it back.
TEST_F(Entity_Store_Test, GatheredWritesOfOneCreatureKeepTheirOrder) {
  const u64 generated = PERSISTENT_ID_GENERATED_BIT;
  struct Row {
    const char* name;
    u64 id;
    bool delete_last;
    std::string after;  // "deleted" of the row, "" when there is none
  };
  const std::vector<Row> rows = {
      {"upsert then delete", 1201, true, ""},
      {"delete then upsert", 1202, false, "false"},
      {"a generated creature: upsert then delete", generated | 1203, true, "true"},
      {"a generated creature: delete then upsert", generated | 1204, false, "false"},
  };
  std::vector<Entity*> cows;
  for (const Row& row : rows) {
    // Every case begins with a stored row, so a delete that runs first has something to remove or
    // tombstone.
    Entity* cow = make<Cow>(row.id, {40, 40});
    ASSERT_TRUE(upsert(cow).ok) << row.name;
    cows.push_back(cow);
  }
  ASSERT_TRUE(db_async_start(db()));
  Db_Entity_Rows batch;
  db_entity_rows_begin(batch);
  db().async_flushing = true;
  for (size_t i = 0; i < rows.size(); i++) {
    // Revision 2 is newer than the stored 1, so the fence lets the upsert through and the outcome
    // depends on the order of the writes alone.
    cows[i]->revision = 2;
    if (rows[i].delete_last) {
      ASSERT_TRUE(db_upsert_entity(db(), cows[i], &batch).ok) << rows[i].name;
    }
    // The delete is made exactly once per case, with the upsert placed either before or after it.
    // For 1201 the upsert comes first and no row remains; for 1202 the delete comes first and the
    // upsert inserts the row anew.
    ASSERT_TRUE(db_delete_entity(db(), rows[i].id, &batch).ok) << rows[i].name;
    if (!rows[i].delete_last) {
      ASSERT_TRUE(db_upsert_entity(db(), cows[i], &batch).ok) << rows[i].name;
    }
  }
  ASSERT_TRUE(db_entity_rows_send(db(), batch));
  db().async_flushing = false;
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  for (const Row& row : rows) EXPECT_EQ(entity_column(row.id, "deleted"), row.after) << row.name;
}

// A rolled-back batch of gathered rows requeues every creature in it (upserts marked dirty,
// deletes onto the delete retry list), and the next frame flush writes them all.
TEST_F(Entity_Store_Test, GatheredRolledBackBatchRequeuesEveryCreature) {
  db_install_entity_requeue_rules(db());
  const u64 wild_id = PERSISTENT_ID_GENERATED_BIT | 952;
  Entity* wild = make<Cow>(wild_id, {40, 40});
  wild->owner_id = player_id{0};
  ASSERT_TRUE(upsert(wild).ok);
  Entity* doomed = make<Pig>(953, {40, 40});
  ASSERT_TRUE(upsert(doomed).ok);
  Entity* good = make<Cow>(950, {40, 40});
  Entity* broken = make<Cow>(951, {40, 40});
  broken->owner_id = player_id{999};  // no such user: the batch fails

  ASSERT_TRUE(db_async_start(db()));
  Db_Entity_Rows rows;
  db_entity_rows_begin(rows);
  Captured_Log log;
  db().async_flushing = true;
  // Four creatures go into three statements: the two upserts share one, and the two deletes take
  // one each because a generated creature is tombstoned while a plain one is removed. The log line
  // below counts statements, whereas the queues hold all four ids.
  ASSERT_TRUE(db_delete_entity(db(), wild_id, &rows).ok);
  ASSERT_TRUE(db_delete_entity(db(), 953, &rows).ok);
  ASSERT_TRUE(db_upsert_entity(db(), good, &rows).ok);
  ASSERT_TRUE(db_upsert_entity(db(), broken, &rows).ok);
  ASSERT_TRUE(db_entity_rows_send(db(), rows));
  db().async_flushing = false;
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=3 requeued=3 retry_unavailable=0"), 1u)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(sql("SELECT string_agg(id::text || ':' || deleted, ',' ORDER BY id) FROM entities"),
            tprint("953:false,%:false", wild_id))
      << "nothing of the batch took effect";
  EXPECT_EQ(db().dirty_entities, (std::vector<u64>{950, 951}));
  EXPECT_EQ(db().entity_persistence_delete_retries, (std::vector<u64>{wild_id, 953}));

  // The owner is repaired first, because the same bad write would roll the next batch back again.
  broken->owner_id = player_id{OWNER};
  // This is the complete frame flush, so the test neither sets the flushing flag nor syncs by
  // hand. Afterwards 953 is missing from the result because its delete removed the row, while the
  // generated cow remains as a tombstone.
  db_flush_frame(db(), true);
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(sql("SELECT string_agg(id::text || ':' || deleted, ',' ORDER BY id) FROM entities"),
            tprint("950:false,951:false,%:true", wild_id))
      << "the next flush writes every requeued creature";
  EXPECT_FALSE(entity_persistence_is_dirty(good));
}

TEST_F(Entity_Store_Test, RowsThatDoNotComeBack) {
  // The kind is added to the database table only. A row can then refer to it, while the program's
  // own registry has nothing to match it with.
  sql("INSERT INTO entity_types (id, name) VALUES (99, 'Dragon')");
  // This cow is never written. It waits in memory at revision 4 for the last part of the test,
  // where an older row with the same id turns up.
  Entity* resident = make<Cow>(963, {40, 40});
  resident->revision = 4;
  resident->health = 55;
  struct Row {
    const char* name;
    std::function<void(Entity_Store_Test&)> insert;
    u64 id;
    const char* warning;
    bool read_ok;  // a row the store should not hold fails the read; a logged, contained fault does not
  };
  const Row rows[] = {
      {"a row whose unit was deleted", [](Entity_Store_Test& f) { f.insert_row(960, "Cow", 40, "{}", "", "NULL"); },
       960, nullptr, false},
      {"a kind the registry does not know",
       [](Entity_Store_Test& f) {
         f.sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) "
                      "VALUES (961, 99, %, 40, 40, 1, %)",
                      OWNER, f.unit_id));
       },
       961, "[Warning] [Database] read.entities: entity 961 has unknown entity_type id=99 (not in registry); skipping.",
       true},
      {"a creature of the next chunk (bounds are half-open)",
       [](Entity_Store_Test& f) { f.insert_row(962, "Cow", 1024, "{}", ""); }, 962, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.insert(*this);
    Captured_Log log;
    // The creature is missing from memory in each case, but the result differs: a row without a
    // unit fails the read, while an unknown kind or a row beyond the chunk's edge does not.
    EXPECT_EQ(read_chunk(), row.read_ok);
    EXPECT_EQ(get_entity_raw(row.id), nullptr);
    if (row.warning) {
      EXPECT_EQ(log.count_containing(row.warning), 1u);
    }
    // Without this the row would be met again by the following reads, and the first case's failure
    // would spread to the others.
    sql(tprint("DELETE FROM entities WHERE id = %", row.id));
  }

  // The stored row is older than the creature already in memory. Loading it would throw away newer
  // state, so the read has to fail and leave revision 4 and health 55 as they are.
  insert_row(963, "Cow", 40, "{}", "");  // revision 1 against the resident's 4
  Captured_Log log;
  EXPECT_FALSE(read_chunk());
  EXPECT_EQ(log.lines().size(), 0u) << "fails without a line";
  EXPECT_EQ(get_entity_raw(963)->revision, 4u);
  EXPECT_EQ(get_entity_raw(963)->health, 55) << "the resident creature is untouched";
}

TEST_F(Entity_Store_Test, CorruptedColumns) {
  Array<u8> orphan{};
  {
    // A quorl's valid blob with a tree, whose task no longer exists where it is read.
    Quorl q{};
    // This quorl is never attached to a unit, so nothing else will clean it up: its tree, path and
    // name are released by hand once the snapshot has been taken.
    init(q, 972, OWNER, {40, 40});
    q.taskid = task_id{987654};
    q.behaviour = make_buildbehaviour(false);
    ASSERT_TRUE(serialize_entity_execution_state(&q.entity, &orphan));
    release_quorl_behaviour_and_path(&q);
    free_quorl_name(q.name);
  }
  // The bytes are turned into a string before the array is freed, since the table of cases below
  // outlives it.
  std::string orphan_hex = hex(orphan);
  array_free(orphan);
  struct Row {
    const char* name;
    u64 id;
    const char* kind;
    std::string data;
    std::string state_hex;
    // A null error marks the case where only the kind's data is replaced by defaults. In the other
    // messages the placeholders are filled in later with the unit and the snapshot's size.
    const char* error;
  };
  const std::vector<Row> rows = {
      {"data that does not parse keeps the kind's defaults", 970, "Cow", R"({"state": "FLYING", "eatingtimer": 2})",
       "", nullptr},
      {"a snapshot that is not a creature blob", 971, "Cow", "{}", "deadbeef",
       "[Error] [Database] read.entities: invalid execution state; entity frozen id=971 unit=% revision=1 bytes=%"},
      {"a quorl snapshot whose task is gone", 972, "Quorl", "{}", orphan_hex,
       "[Error] [Database] read.entities: invalid execution state; entity frozen id=972 unit=% revision=1 bytes=%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    insert_row(row.id, row.kind, 40, row.data, row.state_hex);
    Captured_Log log;
    EXPECT_TRUE(read_chunk()) << "each fault is logged and stays with its creature";
    Entity* e = get_entity_raw(row.id);
    ASSERT_NE(e, nullptr) << "the creature stays in its unit";
    if (row.error) {
      // Two hex digits make one byte, so "deadbeef" with its 8 digits must be reported as 4 bytes.
      EXPECT_EQ(log.count_containing(tprint(row.error, unit_id, row.state_hex.size() / 2)), 1u);
      EXPECT_NE(static_cast<u8>(e->lifecycle_state) & static_cast<u8>(ENTITY_STATE::FROZEN), 0) << "and stays frozen";
      EXPECT_EQ(e->execution_state.count, s64(row.state_hex.size() / 2)) << "its snapshot is kept";
    } else {
      Cow* cow = reinterpret_cast<Cow*>(e);
      EXPECT_EQ(cow->state, COW_STATE::IDLE);
      // The row's data gives eatingtimer 2, but the unknown state name makes the whole column
      // unusable. The timer therefore keeps its default of 5 instead of being applied on its own.
      EXPECT_EQ(cow->eatingtimer, 5.0f);
      EXPECT_EQ(e->health, 100) << "the row's columns still apply";
    }
    forget(row.id);
    sql("DELETE FROM entities");
  }
}

TEST_F(Entity_Store_Test, SnapshotClearFences) {
  const u64 A = 980, B = 981;
  // The defaults describe a call that passes each fence, so a case changes just what it wants to
  // test. Zero for both closure fields means there is no partner.
  struct Args {
    u64 id = A, revision = 2, closure_id = 0, closure_revision = 0, unit = 0, epoch = 1;
    std::string node = NODE;
    u64 lease = LEASE;
  };
  // There are three outcomes. Success with true means the snapshots were cleared; success with
  // false means a fence did not match and nothing changed; a failure means the arguments were
  // refused. In states_after, "0,3" means only A was emptied and "3,3" that neither was. A partner
  // at the wrong revision gives "3,3", so the pair is cleared together or not at all.
  struct Row {
    const char* name;
    std::function<void(Entity_Store_Test&, Args&)> prepare;
    bool ok;
    bool value;
    std::string error;
    std::string states_after;  // octet lengths of A and B
  };
  const std::string refused = "invalid entity execution-state clear fence";
  const std::vector<Row> rows = {
      {"one creature at its revision", [](Entity_Store_Test&, Args&) {}, true, true, "", "0,3"},
      {"creature and partner", [](Entity_Store_Test&, Args& a) { a.closure_id = B, a.closure_revision = 7; }, true,
       true, "", "0,0"},
      {"the partner's revision moved on", [](Entity_Store_Test&, Args& a) { a.closure_id = B, a.closure_revision = 6; },
       true, false, "", "3,3"},
      {"the snapshot is already empty",
       [](Entity_Store_Test& f, Args&) { f.sql("UPDATE entities SET execution_state = '\\x'::bytea WHERE id = 980"); },
       true, false, "", "0,3"},
      {"a stale epoch", [](Entity_Store_Test&, Args& a) { a.epoch = 2; }, true, false, "", "3,3"},
      {"another node", [](Entity_Store_Test&, Args& a) { a.node = "node-b"; }, true, false, "", "3,3"},
      {"another lease token", [](Entity_Store_Test&, Args& a) { a.lease = LEASE + 1; }, true, false, "", "3,3"},
      {"an expired lease",
       [](Entity_Store_Test& f, Args&) {
         f.sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second'");
       },
       true, false, "", "3,3"},
      {"closure id equals id", [](Entity_Store_Test&, Args& a) { a.closure_id = A, a.closure_revision = 2; }, false,
       false, refused, "3,3"},
      {"a closure revision without its id", [](Entity_Store_Test&, Args& a) { a.closure_revision = 7; }, false, false,
       refused, "3,3"},
      {"a revision with its top bit set", [](Entity_Store_Test&, Args& a) { a.revision = u64(1) << 63; }, false, false,
       refused, "3,3"},
      {"no lease token", [](Entity_Store_Test&, Args& a) { a.lease = 0; }, false, false, refused, "3,3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sql("DELETE FROM entities");
    // One case lets the lease expire, so it is renewed before each. clock_timestamp() is the
    // actual time of the call, not the start of the transaction.
    sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour'");
    // A is stored at revision 2 and B at 7, matching the revisions the cases pass. Both carry a
    // snapshot of 3 bytes, which is where the 3s in the expected lengths come from.
    for (u64 id : {A, B}) {
      sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id, revision, "
                 "execution_state) VALUES (%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, 40, 40, 100, %, "
                 "%, '\\x010203'::bytea)",
                 id, OWNER, unit_id, id == A ? 2 : 7));
    }
    Args args;
    args.unit = unit_id;
    // Runs after the unit has been filled in and the rows exist, so a case can override any
    // argument or alter the stored rows.
    row.prepare(*this, args);
    Db_Result<bool> cleared = db_clear_entity_execution_state(db(), args.id, args.revision, args.closure_id,
                                                              args.closure_revision, args.unit, args.epoch, args.node,
                                                              args.lease);
    EXPECT_EQ(cleared.ok, row.ok);
    EXPECT_EQ(cleared.value, row.value);
    EXPECT_EQ(cleared.error, row.error);
    EXPECT_EQ(sql("SELECT string_agg(octet_length(execution_state)::text, ',' ORDER BY id) FROM entities"),
              row.states_after);
  }
}

}  // namespace

// The drain's forced sweep while the pipeline runs: every creature, clean or dirty, goes out in
// the flush's one gathered statement with the row the single-row path writes; when that
// statement fails, no row is written and every creature stays dirty for the next flush.
TEST_F(Entity_Store_Test, TheForcedSweepWritesEveryCreatureInOneStatement) {
  struct Row {
    const char* name;
    bool broken;  // one creature's owner does not exist: the store refuses the statement
  };
  const Row cases[] = {{"every creature written", false}, {"a refused statement leaves every creature dirty", true}};
  db_install_entity_requeue_rules(db());
  constexpr u64 QUORLS = 40;
  u64 base = 2000;
  for (const Row& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entity*> entities;
    for (u64 i = 0; i < QUORLS; i++) {
      // The positions stay inside the unit for all 40 quorls: the last one, with i = 39, stands at
      // x = 994.75 and y = 727.125.
      Quorl* q = reinterpret_cast<Quorl*>(make<Quorl>(base + i, {f32(i) * 25.5f + 0.25f, 1000.125f - f32(i) * 7}));
      q->hunger = f32(i) * 0.37f;
      ASSERT_TRUE(serialize_entity_execution_state(&q->entity, &q->entity.execution_state));
      entities.push_back(&q->entity);
    }
    Entity* cow = make<Cow>(base + QUORLS, {100.5f, 200.25f});
    cow->health = -5;
    Entity* wild = make<Pig>(PERSISTENT_ID_GENERATED_BIT | (base + QUORLS + 1), {3.3f, 1000.125f});
    wild->owner_id = player_id{0};
    entities.push_back(cow);
    entities.push_back(wild);
    // What the single-row path leaves, at the revision the sweep writes.
    std::vector<std::string> single;
    for (Entity* e : entities) {
      e->revision = 4;
      ASSERT_TRUE(upsert(e).ok);
      single.push_back(stored_entity(*this, static_cast<u64>(e->id)));
      entity_persistence_mark_saved(e);  // clean: a forced sweep writes it all the same
    }
    sql("DELETE FROM entities");
    // The reference rows were taken with valid owners, so only the gathered statement meets the
    // unknown user. It is a single quorl in the middle, yet it must keep the other 41 creatures
    // from being written as well.
    if (c.broken) entities[QUORLS / 2]->owner_id = player_id{999};

    ASSERT_TRUE(db_async_start(db()));
    // The forced sweep reports 42 creatures, the 40 quorls plus the cow and the pig, although each
    // was just marked saved. They are sent only by the queue flush that follows.
    EXPECT_EQ(persist_dirty_entities(db(), true), s64(entities.size()));
    EXPECT_EQ(db().async_sent_since_sync, 0) << "the sweep only queues";
    db().async_flushing = true;
    db_flush_dirty_queues(db(), true);
    db().async_flushing = false;
    EXPECT_EQ(db().async_sent_since_sync, 1) << "one statement for every creature";
    ASSERT_TRUE(db_async_sync_frame(db()));
    ASSERT_TRUE(db_async_drain(db()));
    // The pipeline is stopped inside the loop because the next case needs its reference upserts to
    // be final at once; with it running they would merely be queued.
    db_async_shutdown(db());

    std::vector<u64> dirty;
    for (size_t i = 0; i < entities.size(); i++) {
      const u64 id = static_cast<u64>(entities[i]->id);
      EXPECT_EQ(stored_entity(*this, id), c.broken ? std::string() : single[i]) << "creature " << i;
      EXPECT_EQ(entity_persistence_is_dirty(entities[i]), c.broken) << "creature " << i;
      dirty.push_back(id);
    }
    std::vector<u64> queued = db().dirty_entities;
    // Both lists are sorted because the test checks which creatures are queued, not in what order.
    std::sort(queued.begin(), queued.end());
    std::sort(dirty.begin(), dirty.end());
    EXPECT_EQ(queued, c.broken ? dirty : std::vector<u64>{}) << "queued for the next flush";
    for (Entity* e : entities) forget(static_cast<u64>(e->id));
    // Ids left in the queue by a refused statement would otherwise carry over once their creatures
    // are gone. The base moves on by 100, more than the 42 ids a case uses, so cases never share
    // an id.
    reset_server_persistence_state(db());
    base += 100;
  }
}
