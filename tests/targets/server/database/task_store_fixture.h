#pragma once
// The task store over a real database and a real simulation world: a migrated database of its
// own with the kinds seeded, one player (7), this node's live lease, and one unit (chunk 0, 0 unless
// a derived fixture's constructor sets `unit_min` and `unit_chunks`; id `unit_id`) owned by this
// node at epoch 1, both in the database and in memory, with the task manager, the item
// runtime and the task persistence states reset around each test.
#include <string>
#include <vector>

#include "game/domain/players.h"
#include "game/simulation/item_runtime_fixture.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "migrated_database_test.h"

// A database of the test's own, opened inside a world fixture (one test base only).
class Task_Database : public Migrated_Database_Test {
 public:
  void TestBody() override {}
  void open() { SetUp(); }
  void close() { TearDown(); }
  std::string run(const std::string& statement) { return sql(statement); }
  const std::string& url() const { return database_url(); }
  DatabaseState& state() { return db; }
};

class Task_Store_Test : public Item_Runtime_Test {
 protected:
  static constexpr u64 OWNER = 7;
  static constexpr u64 LEASE = 4242;
  static inline const std::string NODE = "node-a";

  void SetUp() override {
    Item_Runtime_Test::SetUp();
    init_task_manager(&task_manager);
    task_persistence_states.clear();
    saved_authority_ = db_node_authority;
    fail_closed_calls.clear();
    db_node_authority.local_node_id = [] { return std::string_view(NODE); };
    db_node_authority.game_node_lease_token = [] { return lease_token; };
    db_node_authority.fail_closed = [](std::string_view op, std::string_view detail) {
      fail_closed_calls.push_back(std::string(op) + ": " + std::string(detail));
    };
    lease_token = LEASE;
    database_.open();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_task_types(db()).ok);
    ASSERT_TRUE(db_seed_item_types(db()).ok);
    ASSERT_TRUE(db_seed_entity_types(db()).ok);
    sql(tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
               "VALUES (%, 'owner', '', 'a', 'b', 'c'), (8, 'other', '', 'a', 'b', 'd')",
               OWNER));
    authoritative_players.set(OWNER, make_default_player(OWNER));
    sql(tprint("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
               "VALUES ('%', %, true, clock_timestamp() + interval '1 hour')",
               NODE, LEASE));
    unit = grass_unit({unit_min, unit_min}, unit_chunks);
    ASSERT_NE(unit, nullptr);
    unit_id = unit->id;
    add_unit_row(unit_id, unit_min, unit_min, unit_chunks);
  }

  void TearDown() override {
    deinit_task_manager(&task_manager);
    task_persistence_states.clear();
    authoritative_players.clear();
    db_node_authority = saved_authority_;
    database_.close();
    Item_Runtime_Test::TearDown();
  }

  // Public: the table rows' lambdas call them.
 public:
  DatabaseState& db() { return database_.state(); }
  std::string sql(const std::string& statement) { return database_.run(statement); }
  const std::string& url() const { return database_.url(); }

  // The database row of an in-memory unit, owned by this node at its epoch.
  void add_unit_row(u64 id, s64 min_x, s64 min_y, s64 size) {
    SimulationUnit* memory = get_simulation_unit(id);
    u64 epoch = memory ? memory->authority_epoch : 1;
    sql(tprint("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
               "VALUES (%, %, %, %, '%', %, true)",
               id, min_x, min_y, size, NODE, epoch));
  }
  // A quorl in memory and its row, in `unit_id`, owned by `owner`.
  Quorl* quorl(u64 id, u64 owner = OWNER) {
    Quorl* q = add_quorl(unit, id, centre(2, 2));
    q->entity.owner_id = player_id{owner};
    sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES "
               "(%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, 80, 80, 100, %)",
               id, owner, unit_id));
    return q;
  }
  // A ground stack in memory and its row (with its world slot), both at revision 1.
  u64 stack(u64 id, const Type_Info* kind, s64 count, world_tile pos, u64 owner = OWNER) {
    ItemSpawnResult r = attach_item_to_world(unit, create_item_stack(kind, count, id, owner), pos);
    EXPECT_TRUE(r.ok && r.id == id) << "stack " << id << " stands alone (a stack of its kind there would merge it)";
    sql(tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) VALUES "
               "(%, (SELECT id FROM item_types WHERE name = '%'), %, 0, %, %, 1)",
               id, kind->name, count, owner, unit_id));
    sql(tprint("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (%, 1, %, %, %, 4)", id,
               unit_id, pos.x, pos.y));
    return id;
  }

  // A tile of the unit that no earlier call gave out (rows 20..31), so stacks never merge.
  world_tile spare_tile() {
    s64 k = spare_tiles_++;
    return tile(k % 32, 20 + k / 32);
  }

  template <typename Kind>
  Kind* root(Kind record, world_tile location) {
    init_task(&record.task, &task_manager, OWNER, 0);
    record.task.location = location;
    return task_add_root(&task_manager, record);
  }
  template <typename Kind>
  Kind* child(u64 parent, Kind record, world_tile location) {
    init_task(&record.task, &task_manager, OWNER, parent);
    record.task.location = location;
    return task_add_child(&task_manager, parent, record);
  }
  // Writes the task as this node would at the frame flush, and marks it saved.
  void save(Task* task) {
    Db_Result<bool> written = db_upsert_task(db(), task);
    ASSERT_TRUE(written.ok) << written.error;
    task_persistence_mark_saved(task);
  }

  // Every row of the table in id order, as text: equal before and after means nothing changed.
  std::string table_text(const char* table) {
    return sql(tprint("SELECT COALESCE(string_agg(row_to_json(t)::text, ',' ORDER BY id), '') FROM % t", table));
  }
  std::string column(const char* table, u64 id, const char* name) {
    return sql(tprint("SELECT %::text FROM % WHERE id = %", name, table, id));
  }

  static inline u64 lease_token = 0;
  static inline std::vector<std::string> fail_closed_calls;
  SimulationUnit* unit = nullptr;
  u64 unit_id = 0;
  // The unit's first chunk (both coordinates) and side in chunks, set before SetUp runs: a power
  // of two, with unit_min + 1 a multiple of it, as the unit grid requires.
  s64 unit_min = 0;
  s64 unit_chunks = 1;
  s64 spare_tiles_ = 0;

 private:
  Task_Database database_;
  Db_Node_Authority saved_authority_{};
};
