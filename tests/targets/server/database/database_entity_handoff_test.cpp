// A creature's hand-off to another node against the real database: the closure's fences (each
// leaves every row as it was), the resolution of an unknown outcome, arguments refused before any
// statement, the receive with each of its failures, a second receive of the same hand-off, and
// the recovery's two passes with its spaced-out lines.
#include "targets/server/database/database_entity_handoff.h"

#include <functional>
#include <string>
#include <vector>

#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/model/behaviour_builders.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "support/log_capture.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/database/database_persistence_marks.h"
#include "task_store_fixture.h"

namespace {

constexpr u64 HANDOFF_SOURCE_UNIT = 9001;  // chunk (-1, 0), node-b's
constexpr u64 HANDOFF_SOURCE_LEASE = 5151;
// The ends of a PostgreSQL int8, the column type that the unit bounds and revisions must fit.
constexpr s64 HANDOFF_INT8_MAX = 9223372036854775807;
// Written as -MAX - 1 because 9223372036854775808 does not fit a signed 64-bit literal, so the
// minimum can't be written directly.
constexpr s64 HANDOFF_INT8_MIN = -HANDOFF_INT8_MAX - 1;

// What one staged hand-off carries.
struct Handoff_Shape {
  bool cow = false;  // a lone cow instead of a quorl
  bool cart = true;  // a cart hitched to the quorl
  bool task = true;  // an assigned build task with its run state
  // With the cart's one, the default gives three stacks. A cart's cargo is staged only if a cart
  // is really built, so a lone cow gets quorl_cargo stacks and no more.
  s32 quorl_cargo = 2;
  s32 cart_cargo = 1;
  bool broken_hitch = false;  // the quorl names no cart, though the cart is hitched to it
};

// The ids, revisions and snapshots as they stand before the closure. A cart or task id of 0 means
// there is none, and its revision then stays 0 too. Tests derive the moved revisions from these by
// adding 1, so these fields must keep the old values after commit.
struct Staged_Handoff {
  u64 id = 0, cart = 0, task = 0;
  // In staging order, the creature's stacks first and then the cart's. Tests rely on it: with the
  // default shape, stacks[0] and stacks[1] are the quorl's and stacks[2] is the cart's.
  std::vector<u64> stacks;
  std::string blob, cart_blob;
  u64 revision = 3, cart_revision = 0, task_revision = 0;
};

class Entity_Handoff_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A base set-up that skipped or failed only returns to here, so this must stop before the
    // statements below use the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Persistence state kept outside the fixture would otherwise carry over from an earlier test,
    // so it is cleared both here and in TearDown.
    reset_server_persistence_state(db());
    sql(
        tprint("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
               "VALUES ('node-b', %, true, clock_timestamp() + interval '1 hour')",
               HANDOFF_SOURCE_LEASE));
    // The unit is owned by node-b at epoch 1, the owner and epoch that closure_of gives as the
    // source. Changing either here without changing it there makes the closure's fences fail.
    sql(
        tprint("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
               "VALUES (%, -1, 0, 1, 'node-b', 1, true)",
               HANDOFF_SOURCE_UNIT));
  }
  void TearDown() override {
    // Done before the base tears down, while db() can still be used.
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

 public:
  template <typename Kind>
  Kind* make(u64 id) {
    // Attaches a local record to this node's unit and hands back the entity found by its id, not
    // the address of the local, which dies on return. The cast relies on Kind beginning with its
    // Entity.
    Kind record{};
    init(record, id, OWNER, centre(0, 5));
    EntitySpawnResult attached = attach_entity_to_simulation_unit(unit, record);
    EXPECT_TRUE(attached.ok) << "entity " << id;
    return reinterpret_cast<Kind*>(get_entity_raw(id));
  }
  static std::string snapshot_of(Entity* e) {
    // The bytes are written to the entity's own buffer and then copied out, so that the snapshot
    // outlives the entity, which stage destroys soon after.
    EXPECT_TRUE(serialize_entity_execution_state(e, &e->execution_state));
    return std::string(reinterpret_cast<const char*>(e->execution_state.data), size_t(e->execution_state.count));
  }
  static std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
      // The cast to u8 comes first because a plain char may be signed, and a byte such as 0xde
      // would then give a negative index. As u8 it gives 13 and 14, so "de".
      out += digits[u8(c) >> 4];
      out += digits[u8(c) & 15];
    }
    return out;
  }
  void insert_entity(u64 id, const char* kind, u64 revision, std::string_view state_hex = "") {
    // The position is the centre of tile (-1, 5) with tiles 32 wide: -1 * 32 + 16 = -16 and 5 * 32
    // + 16 = 176. After the closure the same creature is expected at 16, 176, the centre of tile
    // (0, 5).
    sql(
        tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, simulation_unit_id, revision, "
               "execution_state) VALUES (%, (SELECT id FROM entity_types WHERE name = '%'), %, -16, 176, 100, '{}', "
               "%, %, decode('%', 'hex'))",
               id, kind, OWNER, HANDOFF_SOURCE_UNIT, revision, state_hex));
  }

  // The creature (ids from `base`) as node-b holds it just before the closure: its rows resident
  // in node-b's unit on tile (-1, 5) at their written revisions, their cargo with them, and the
  // run state the migration serialised. This node holds none of it in memory.
  Staged_Handoff stage(u64 base, Handoff_Shape shape = {}) {
    // Works in a fixed order: build the creature, cart and task in this node's memory, link them,
    // take the snapshots, write the rows as node-b's, then drop the memory copies. The snapshots
    // need live, linked objects, and the receive must later find nothing here but the rows.
    Staged_Handoff s;
    s.id = base;
    Entity* creature = nullptr;
    Quorl* q = nullptr;
    if (shape.cow) {
      creature = &make<Cow>(base)->entity;
    } else {
      q = make<Quorl>(base);
      creature = &q->entity;
    }
    Cart* cart = nullptr;
    if (shape.cart && q) {
      // The cart's id is one above the creature's, so queries ordered by id list the creature
      // first. The revisions 3, 5 and 4 of creature, cart and task differ, so a mix-up between
      // them shows in the results.
      s.cart = base + 1;
      s.cart_revision = 5;
      cart = make<Cart>(s.cart);
      cart->state = CART_STATE::HITCHED;
      cart->hitched_quorl_id = entity_id{s.id};
      // The hitch is recorded on both sides. A broken hitch leaves out only the quorl's side, so
      // the cart still names a quorl that does not name it back.
      if (!shape.broken_hitch) q->towed_cart_id = entity_id{s.cart};
    }
    if (shape.task && q) {
      // Made through this node's task manager to get a real task and id for the quorl to refer to.
      // It is forgotten again below once its row is written.
      BuildTask* task = root(BuildTask{}, tile(4, 4));
      s.task = task_id_of(task->task);
      s.task_revision = 4;
      q->taskid = task->task.id;
      q->assigned = true;
      q->state = QUORL_STATE::BUILDING;
      q->behaviour = make_buildbehaviour(false);
      // A mark set by hand inside the behaviour tree. The receive and recovery tests look for it
      // afterwards to prove that the tree's run state travelled with the snapshot.
      q->behaviour->children[0]->children[0]->hasresolved = true;
    }
    // Must come after the hitch and task fields are set, since whatever is missing here is also
    // missing from the creature that the receive restores.
    s.blob = snapshot_of(creature);
    if (cart) s.cart_blob = snapshot_of(&cart->entity);
    // Node-b's rows; this node has never held any of it.
    insert_entity(s.id, shape.cow ? "Cow" : "Quorl", s.revision);
    if (cart) insert_entity(s.cart, "Cart", s.cart_revision);
    // Both the entity and its persistence record go. Were the creature left in memory, a later
    // receive could not show that it had restored it from the row.
    EXPECT_TRUE(finalize_entity_destroy_state(s.id));
    remove_entity_persistence_state(s.id);
    if (cart) {
      EXPECT_TRUE(finalize_entity_destroy_state(s.cart));
      remove_entity_persistence_state(s.cart);
    }
    if (s.task) {
      // State 2 is what the closure accepts; ClosureFences sets it to 1 to get a refusal. The
      // executor is the source unit at epoch 1, which the closure is expected to replace with the
      // target unit.
      sql(
          tprint("INSERT INTO tasks (id, task_type, owner_id, assigned_quorl_id, state, location_x, location_y, data, "
                 "revision, executor_unit_id, executor_unit_epoch) VALUES (%, (SELECT id FROM task_types WHERE "
                 "name = 'BuildTask'), %, %, 2, 4, 4, '{}', %, %, 1)",
                 s.task, OWNER, s.id, s.task_revision, HANDOFF_SOURCE_UNIT));
      // Comes after the row is written and the quorl's snapshot is taken, because from here on
      // only the database knows the task.
      forget_task(s.task);
    }
    // Stack ids start ten above the base, clear of the creature and cart. With base 1000 the
    // default shape gives stacks 1010 and 1011 to quorl 1000 and stack 1012 to cart 1001.
    u64 stack_id = base + 10;
    for (s32 i = 0; i < shape.quorl_cargo + (cart ? shape.cart_cargo : 0); i++) {
      u64 holder = i < shape.quorl_cargo ? s.id : s.cart;
      // Each stack gets its own count (3, 4, 5, ...) and revision 1, and sits in the source unit.
      // A closure that carries cargo must find the stacks in that unit, and it raises their
      // revision to 2.
      sql(
          tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) VALUES "
                 "(%, (SELECT id FROM item_types WHERE name = 'Log'), %, 0, %, %, 1)",
                 stack_id, 3 + i, OWNER, HANDOFF_SOURCE_UNIT));
      // The slot lies on the creature's tile (-1, 5), also for the cart's cargo. The slot index
      // runs on across both holders instead of starting again at 0 for the cart.
      sql(
          tprint("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) "
                 "VALUES (%, 3, %, -1, 5, %, 4)",
                 stack_id, holder, i));
      s.stacks.push_back(stack_id++);
    }
    return s;
  }
  // Takes the task out of this node's task manager, as if it had never held it.
  void forget_task(u64 id) {
    Task* task = find_task_in_storage(*task_manager.tasks, id);
    // A fatal assertion returns from this helper only; stage goes on with the failure recorded.
    ASSERT_NE(task, nullptr);
    // Freed while the task can still be reached; after the next call the pointer must not be used.
    array_free(task->children);
    remove_task_from_storage(*task_manager.tasks, id);
    remove_task_persistence_state(id);
  }

  // The closure that moves the staged hand-off from tile (-1, 5) to tile (0, 5) of this node's unit.
  Db_Entity_Handoff_Closure closure_of(const Staged_Handoff& s) {
    // Names the revisions the rows hold now, not the ones they will get. Epochs, leases and
    // topology revision match what the fixture set up, so the closure passes all its fences until
    // a test changes a field or a row.
    Db_Entity_Handoff_Closure c;
    c.id = s.id;
    c.revision = s.revision;
    c.execution_state = s.blob;
    // Without a cart, the id, revision, snapshot, target position and delta all stay empty or
    // zero. The parts must agree: BadArgumentsRunNoStatement shows that a cart snapshot with no
    // cart id is refused.
    c.cart_id = s.cart;
    c.cart_revision = s.cart_revision;
    c.cart_execution_state = s.cart_blob;
    c.task = s.task;
    c.task_revision = s.task_revision;
    c.source_unit_id = HANDOFF_SOURCE_UNIT;
    c.source_epoch = 1;
    c.target_unit_id = unit_id;
    c.target_epoch = 1;
    c.source_node_id = "node-b";
    c.source_lease_token = HANDOFF_SOURCE_LEASE;
    c.target_node_id = NODE;
    c.target_lease_token = LEASE;
    c.topology_revision = 1;
    c.target_chunk = {0, 0};
    c.target_p = centre(0, 5);
    c.cart_target_p = s.cart ? centre(0, 5) : vec2{};
    // The shift applied to the cargo's slots, in tiles: -1 + 1 = 0 and 5 + 0 = 5, so a slot on
    // (-1, 5) ends on (0, 5). It has to agree with target_p, or the cargo and its holder would
    // part.
    c.tile_delta = {1, 0};
    c.cart_tile_delta = s.cart ? vec2l{1, 0} : vec2l{};
    return c;
  }
  void commit(const Staged_Handoff& s) {
    Db_Result<bool> moved = db_handoff_entity_closure(db(), closure_of(s));
    // Both parts are tested because a failed fence is no error: it comes back ok with the value
    // false. A fatal failure leaves this helper, not the calling test.
    ASSERT_TRUE(moved.ok && moved.value) << moved.error;
  }
  Db_Result<bool> receive(const Staged_Handoff& s, u64 epoch = 1) {
    // Asks for the revisions the closure wrote, each one above the staged one: creature 3 to 4,
    // cart 5 to 6, task 4 to 5. A missing cart or task is passed as id 0 with revision 0, not 1.
    return db_receive_entity_handoff(db(), s.id, s.revision + 1, s.cart, s.cart ? s.cart_revision + 1 : 0, s.task,
                                     s.task ? s.task_revision + 1 : 0, unit_id, epoch, NODE, LEASE);
  }
  std::string all_rows() {
    // Compared as text before and after a call. The slots have a query of their own, ordered by
    // stack_id, so that unchanged rows give the same text both times.
    return table_text("entities") + "|" + table_text("item_stacks") + "|" +
           sql("SELECT COALESCE(string_agg(row_to_json(t)::text, ',' ORDER BY stack_id), '') FROM item_slots t") + "|" +
           table_text("tasks");
  }
  static bool frozen(u64 id) {
    Entity* e = get_entity_raw(id);
    // False also for an entity that is not in memory, so a false result alone does not prove that
    // the creature is active. Tests that need that look the entity up as well.
    return e && has_flag(e->lifecycle_state, ENTITY_STATE::FROZEN);
  }
  s64 statements_run() {
    // The label is missing until something has been counted under it, which is taken as 0. Callers
    // compare the count before and after a call and never rely on its absolute value.
    const Db_Round_Trip_Label* label = db_round_trip_find(db(), DB_ROUND_TRIP_UNBARRIERED);
    return label ? label->statements : 0;
  }
  std::vector<Journal_Entry> creates(CommittedWorldObjectKind kind) {
    std::vector<Journal_Entry> out;
    for (const CommittedWorldChange& c : unit->committed_changes.changes) {
      // Keeps the order of the journal, so a test can check both which creations were announced
      // and which came first. Updates and removals are left out.
      if (c.kind == kind && c.operation == CommittedWorldOperation::CREATE)
        out.push_back({c.operation, c.id, c.revision});
    }
    return out;
  }
};

// Each fence that fails moves nothing, the creature included, and is no error; bounds near the
// int8 ends are compared without overflow.
TEST_F(Entity_Handoff_Test, ClosureFences) {
  struct Row {
    const char* name;
    // Runs after the rows are staged and the closure is built, so a case may spoil either the
    // database or the closure itself.
    std::function<void(Entity_Handoff_Test&, const Staged_Handoff&, Db_Entity_Handoff_Closure&)> prepare;
    bool moved;
    Handoff_Shape shape = {};
  };
  // Moves the unit and the target chunk together, so the chunk stays inside and only the bound
  // arithmetic is put to the test. At the top end the unit starts at MAX - 1 with size 1, so its
  // exclusive end is MAX, which still fits an int8.
  auto unit_at = [](s64 min) {
    return [min](Entity_Handoff_Test& f, const Staged_Handoff&, Db_Entity_Handoff_Closure& c) {
      f.sql(tprint("UPDATE simulation_units SET min_x = %, min_y = % WHERE id = %", min, min, f.unit_id));
      c.target_chunk = {min, min};
    };
  };
  const std::vector<Row> rows = {
      {"everything in place", [](auto&, auto&, auto&) {}, true},
      {"no cargo passes the cargo check", [](auto&, auto&, auto&) {}, true, {.quorl_cargo = 0, .cart_cargo = 0}},
      {"a stale cart revision", [](auto&, auto&, auto& c) { c.cart_revision = 4; }, false},
      {"a target chunk beside the target unit",
       [](auto&, auto&, auto& c) {
         // The unit starts at 0 with size 1 and so covers chunk 0 alone; chunk 1 is the first one
         // outside.
         c.target_chunk = {1, 0};
       },
       false},
      {"a target unit at the top end of int8", unit_at(HANDOFF_INT8_MAX - 1), true},
      {"a target unit at the bottom end of int8", unit_at(HANDOFF_INT8_MIN), true},
      {"a target chunk one past a unit at the top end",
       [](Entity_Handoff_Test& f, auto&, auto& c) {
         f.sql(tprint("UPDATE simulation_units SET min_x = %, min_y = % WHERE id = %", HANDOFF_INT8_MAX - 1,
                      HANDOFF_INT8_MAX - 1, f.unit_id));
         // Only x is outside: the unit covers chunk MAX - 1, and MAX is one past it. y stays
         // inside, so the refusal comes from the upper x bound.
         c.target_chunk = {HANDOFF_INT8_MAX, HANDOFF_INT8_MAX - 1};
       },
       false},
      {"a target chunk one below a unit at the bottom end",
       [](Entity_Handoff_Test& f, auto&, auto& c) {
         // Size 2 covers chunks MIN + 1 and MIN + 2. The chunk asked for has x at MIN, one below
         // the unit, while its y is inside.
         f.sql(tprint("UPDATE simulation_units SET min_x = %, min_y = %, size = 2 WHERE id = %", HANDOFF_INT8_MIN + 1,
                      HANDOFF_INT8_MIN + 1, f.unit_id));
         c.target_chunk = {HANDOFF_INT8_MIN, HANDOFF_INT8_MIN + 1};
       },
       false},
      {"the creature's row already holds a snapshot",
       [](Entity_Handoff_Test& f, auto& s, auto&) {
         // The doubled backslash leaves \x01 in the SQL, which PostgreSQL reads as one byte of
         // bytea. A snapshot already in the row marks a hand-off still pending, and a second
         // closure must not write over it.
         f.sql(tprint("UPDATE entities SET execution_state = '\\x01'::bytea WHERE id = %", s.id));
       },
       false},
      {"a cargo stack in another unit",
       [](Entity_Handoff_Test& f, auto& s, auto&) {
         // One stack of three is enough to refuse the whole closure, since moving the rest would
         // split the creature from part of its cargo.
         f.sql(tprint("UPDATE item_stacks SET simulation_unit_id = % WHERE id = %", f.unit_id, s.stacks[1]));
       },
       false},
      {"a queued task",
       [](Entity_Handoff_Test& f, auto& s, auto&) { f.sql(tprint("UPDATE tasks SET state = 1 WHERE id = %", s.task)); },
       false},
      {"a task assigned to another quorl",
       [](Entity_Handoff_Test& f, auto& s, auto&) {
         // Gives the task a quorl that exists, so the only thing wrong is that it is not the one
         // being handed off.
         f.insert_entity(s.id + 50, "Quorl", 1);
         f.sql(tprint("UPDATE tasks SET assigned_quorl_id = % WHERE id = %", s.id + 50, s.task));
       },
       false},
      {"another topology revision", [](auto&, auto&, auto& c) { c.topology_revision = 2; }, false},
      {"the target's lease has expired",
       [](Entity_Handoff_Test& f, auto&, auto&) {
         // Only the target's lease is moved into the past; node-b's stays good, so the refusal
         // can't come from the source side.
         f.sql(
             tprint("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' "
                    "WHERE node_id = '%'",
                    NODE));
       },
       false},
  };
  u64 base = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected texts below gather whole tables without a filter, so rows left by an earlier
    // case would appear in them.
    sql("DELETE FROM tasks; DELETE FROM item_stacks; DELETE FROM entities");
    // Undoes what earlier cases did to the unit's bounds and size; the next line does the same for
    // the leases of both nodes.
    sql(tprint("UPDATE simulation_units SET min_x = 0, min_y = 0, size = 1 WHERE id = %", unit_id));
    sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour'");
    Staged_Handoff s = stage(base, row.shape);
    Db_Entity_Handoff_Closure c = closure_of(s);
    row.prepare(*this, s, c);
    // Taken after prepare, because prepare itself changes rows in many cases and only the
    // closure's own effect is of interest.
    std::string before = all_rows();
    Db_Result<bool> moved = db_handoff_entity_closure(db(), c);
    // Holds for refused cases as well: a fence that fails is reported by the value, not as an
    // error.
    EXPECT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.value, row.moved);
    if (!row.moved) {
      EXPECT_EQ(all_rows(), before) << "nothing changed";
    } else {
      // One entry for each entity, as id, unit, revision, snapshot in hex, x and y. The creature
      // goes from revision 3 to 4 and the cart from 5 to 6, and both land on 16, 176.
      std::string expected_entities =
          tprint("%:%:4:%:16:176,%:%:6:%:16:176", s.id, unit_id, hex(s.blob), s.cart, unit_id, hex(s.cart_blob));
      EXPECT_EQ(sql("SELECT string_agg(concat_ws(':', id, simulation_unit_id, revision, encode(execution_state, "
                    "'hex'), x, y), ',' ORDER BY id) FROM entities"),
                expected_entities);
      // Each stack goes from revision 1 to 2 and its slot from (-1, 5) to (0, 5). With no cargo
      // string_agg has no rows and gives NULL, which is read here as an empty text.
      EXPECT_EQ(sql("SELECT string_agg(concat_ws(':', s.simulation_unit_id, s.revision, sl.x, sl.y), ',' "
                    "ORDER BY s.id) FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id"),
                row.shape.quorl_cargo == 0 ? "" : tprint("%:2:0:5,%:2:0:5,%:2:0:5", unit_id, unit_id, unit_id));
      // The target unit becomes the executor at the target's epoch 1, and the task's revision goes
      // from 4 to 5.
      EXPECT_EQ(sql(tprint("SELECT concat_ws(':', executor_unit_id, executor_unit_epoch, revision) FROM tasks "
                           "WHERE id = %",
                           s.task)),
                tprint("%:1:5", unit_id));
    }
    // Fresh ids for each case, 100 apart. That leaves room for the ids a case uses: base, base +
    // 1, the stacks from base + 10 and the second quorl at base + 50.
    base += 100;
  }
}

// The resolution finds a committed closure by the revision it wrote, and only by that.
TEST_F(Entity_Handoff_Test, ResolutionAnswersByTheMovedRevision) {
  Staged_Handoff s = stage(1000);
  // Asked before the commit with the very key that succeeds after it, so the true answer below can
  // only come from the closure.
  EXPECT_FALSE(db_entity_handoff_committed(db(), s.id, unit_id, s.revision + 1).value) << "not yet moved";
  commit(s);
  struct Row {
    const char* name;
    u64 unit;
    u64 revision;
    bool committed;
  };
  // The two false rows each spoil one half of the key, the revision or the unit, to show that both
  // are compared.
  const Row rows[] = {
      {"the target unit at revision + 1", unit_id, s.revision + 1, true},
      {"the old revision", unit_id, s.revision, false},
      {"the source unit", HANDOFF_SOURCE_UNIT, s.revision + 1, false},
  };
  for (const Row& row : rows) {
    Db_Result<bool> found = db_entity_handoff_committed(db(), s.id, row.unit, row.revision);
    EXPECT_TRUE(found.ok) << row.name << ": " << found.error;
    EXPECT_EQ(found.value, row.committed) << row.name;
  }
}

// Bad arguments fail before any statement is sent; the largest revision that still fits + 1 is
// accepted.
TEST_F(Entity_Handoff_Test, BadArgumentsRunNoStatement) {
  Staged_Handoff s = stage(1000);
  // All refused closures share one text, so the table tells the cases apart by name only.
  const std::string closure_error = "invalid controlled entity handoff";
  struct Row {
    const char* name;
    std::function<void(Db_Entity_Handoff_Closure&)> change;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"no id", [](auto& c) { c.id = 0; }, true},
      {"no revision", [](auto& c) { c.revision = 0; }, true},
      {"no snapshot", [](auto& c) { c.execution_state = {}; }, true},
      {"no source unit", [](auto& c) { c.source_unit_id = 0; }, true},
      {"no source epoch", [](auto& c) { c.source_epoch = 0; }, true},
      {"no target epoch", [](auto& c) { c.target_epoch = 0; }, true},
      {"source and target are one unit", [](auto& c) { c.target_unit_id = c.source_unit_id; }, true},
      {"no source node", [](auto& c) { c.source_node_id = {}; }, true},
      {"no target lease token", [](auto& c) { c.target_lease_token = 0; }, true},
      {"no topology revision", [](auto& c) { c.topology_revision = 0; }, true},
      {"a task without its revision", [](auto& c) { c.task_revision = 0; }, true},
      {"a cart without its revision", [](auto& c) { c.cart_revision = 0; }, true},
      {"a cart without its snapshot", [](auto& c) { c.cart_execution_state = {}; }, true},
      {"a cart snapshot without a cart", [](auto& c) { c.cart_id = 0, c.cart_revision = 0, c.cart_target_p = {}; },
       true},
      {"the cart is the creature", [](auto& c) { c.cart_id = c.id; }, true},
      {"a revision whose + 1 overflows", [](auto& c) { c.revision = u64(HANDOFF_INT8_MAX); }, true},
      {"a task revision whose + 1 overflows", [](auto& c) { c.task_revision = u64(HANDOFF_INT8_MAX); }, true},
      {"the largest revision that fits", [](auto& c) { c.cart_revision = u64(HANDOFF_INT8_MAX - 1); }, false},
  };
  std::string before = all_rows();
  // Each case starts from a fresh, valid closure and changes as little as it can, so one bad
  // argument can't hide behind another.
  for (const Row& row : rows) {
    Db_Entity_Handoff_Closure c = closure_of(s);
    row.change(c);
    s64 statements = statements_run();
    Db_Result<bool> moved = db_handoff_entity_closure(db(), c);
    EXPECT_EQ(moved.ok, !row.refused) << row.name;
    // Also false for the one accepted case: a cart revision of MAX - 1 is a legal argument, as
    // adding 1 gives MAX, but the cart's row is at 5, so the fence fails and nothing moves.
    EXPECT_FALSE(moved.value) << row.name;
    EXPECT_EQ(moved.error, row.refused ? closure_error : "") << row.name;
    // A refused closure sends nothing, while the accepted one sends a single statement even though
    // its fence then fails.
    EXPECT_EQ(statements_run() - statements, row.refused ? 0 : 1) << row.name;
  }
  EXPECT_EQ(all_rows(), before);

  struct Key {
    const char* name;
    u64 id, unit, revision;
  };
  // The last key has only the top bit set, a valid u64 that would turn negative as an int8. It
  // must be refused here instead of being sent as a negative revision.
  const Key keys[] = {{"no id", 0, unit_id, 4},
                      {"no unit", s.id, 0, 4},
                      {"no revision", s.id, unit_id, 0},
                      {"a revision negative as int8", s.id, unit_id, u64(1) << 63}};
  for (const Key& key : keys) {
    s64 statements = statements_run();
    Db_Result<bool> found = db_entity_handoff_committed(db(), key.id, key.unit, key.revision);
    EXPECT_FALSE(found.ok) << key.name;
    EXPECT_EQ(found.error, "invalid entity handoff resolution key") << key.name;
    EXPECT_EQ(statements_run(), statements) << key.name;
  }
}

// A received hand-off is active here exactly as it left: the quorl mid-task with its tree's run
// state, its hitched cart, its task at the moved revision and its cargo, each announced once; the
// store keeps no snapshot. The same hand-off received again finds nothing and touches nothing.
TEST_F(Entity_Handoff_Test, ReceiveActivatesTheWholeClosureOnce) {
  Staged_Handoff s = stage(1000);
  commit(s);
  Db_Result<bool> received = receive(s);
  ASSERT_TRUE(received.ok && received.value) << received.error;

  Quorl* q = get_quorl_raw(s.id);
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(frozen(s.id));
  // The snapshot is gone from memory too, not just from the row, so it can't be taken for a
  // hand-off still waiting.
  EXPECT_EQ(q->entity.execution_state.count, 0);
  EXPECT_EQ(q->entity.revision, s.revision + 1);
  EXPECT_EQ(q->entity.p.x, centre(0, 5).x);
  EXPECT_EQ(q->state, QUORL_STATE::BUILDING);
  ASSERT_NE(q->behaviour, nullptr);
  // The flag that stage set by hand before it took the snapshot.
  EXPECT_TRUE(q->behaviour->children[0]->children[0]->hasresolved) << "the tree resumes where it stopped";
  EXPECT_EQ(q->towed_cart_id, entity_id{s.cart});
  Cart* cart = reinterpret_cast<Cart*>(get_entity_raw(s.cart));
  ASSERT_NE(cart, nullptr);
  EXPECT_FALSE(frozen(s.cart));
  EXPECT_EQ(cart->state, CART_STATE::HITCHED);
  EXPECT_EQ(cart->hitched_quorl_id, entity_id{s.id});

  Task* task = find_task_in_storage(*task_manager.tasks, s.task);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->revision, s.task_revision + 1);
  EXPECT_EQ(task->executor_unit_id, simulation_unit_id{unit_id});
  EXPECT_EQ(task->executor_unit_epoch, 1u);
  EXPECT_EQ(task->assigned_quorl_id, entity_id{s.id});
  const TaskPersistenceState* persisted = task_persistence_state(s.task, false);
  ASSERT_NE(persisted, nullptr);
  // The task came from its row, so there is nothing to flush until it changes again.
  EXPECT_TRUE(persisted->saved && !persisted->dirty) << "the row is what the store holds";

  std::vector<u64> holders;
  for (u64 stack : s.stacks) {
    const ItemSlot* slot = get_item_slot(stack);
    ASSERT_NE(slot, nullptr) << "stack " << stack;
    // The cargo now belongs to this node's unit and lies on the target tile, as the closure's
    // shift left it in the rows.
    EXPECT_EQ(slot->pool_id, unit_id);
    EXPECT_EQ(slot->pos, tile(0, 5));
    holders.push_back(slot->owner.key);
  }
  // In the order of s.stacks, so each stack is back with the holder it had before the move.
  EXPECT_EQ(holders, (std::vector<u64>{s.id, s.id, s.cart}));
  // Creature before cart, each at its moved revision: with the staged values, 1000 at 4 and 1001
  // at 6.
  EXPECT_EQ(creates(CommittedWorldObjectKind::ENTITY),
            (std::vector<Journal_Entry>{{CommittedWorldOperation::CREATE, s.id, s.revision + 1},
                                        {CommittedWorldOperation::CREATE, s.cart, s.cart_revision + 1}}));
  EXPECT_EQ(creates(CommittedWorldObjectKind::ITEM).size(), s.stacks.size());
  // Both rows are still there but hold zero bytes; that is how the store shows that the hand-off
  // is finished.
  EXPECT_EQ(sql("SELECT string_agg(octet_length(execution_state)::text, ',' ORDER BY id) FROM entities"), "0,0");

  // The quorl has worked on since: its task moved on in memory and waits for the next flush.
  task->revision++;
  task->walk_failed = true;
  task_mark_db_dirty(db(), task);
  Captured_Log log;
  Db_Result<bool> again = receive(s);
  EXPECT_FALSE(again.ok);
  // Reported because the rows no longer hold a snapshot, even though their revisions still match.
  EXPECT_EQ(again.error, "received entity handoff closure is incomplete");
  EXPECT_FALSE(frozen(s.id)) << "the active quorl is not touched";
  EXPECT_EQ(task->revision, s.task_revision + 2) << "nor is its task";
  EXPECT_TRUE(task->walk_failed);
  EXPECT_TRUE(task_persistence_state(s.task, false)->dirty);
  // The same address, so the quorl was neither replaced nor restored a second time.
  EXPECT_EQ(get_entity_raw(s.id), &q->entity);
  EXPECT_EQ(creates(CommittedWorldObjectKind::ENTITY).size(), 2u) << "announced once";
}

// Each failure of the receive gives its own text; from the creature rows on, whatever was
// restored stays frozen and the rows stay pending.
TEST_F(Entity_Handoff_Test, ReceiveFailures) {
  struct Row {
    const char* name;
    // Takes the staged hand-off by reference, since some cases spoil the arguments of the receive
    // and not the database.
    std::function<void(Entity_Handoff_Test&, Staged_Handoff&)> prepare;
    std::string error;
    bool restored;  // the creature is in memory, frozen, afterwards
    // Only the epoch case gives another value, 2, while the local unit is at 1.
    u64 epoch = 1;
  };
  const std::vector<Row> rows = {
      {"the cart is the creature", [](auto&, Staged_Handoff& s) { s.cart = s.id; }, "invalid received entity handoff",
       false},
      {"the local unit is at another epoch", [](auto&, auto&) {},
       "received entity handoff targets unavailable local authority", false, 2},
      {"the local unit is not ready", [](Entity_Handoff_Test& f, auto&) { f.unit->ready = false; },
       "received entity handoff targets unavailable local authority", false},
      {"the task row is at another revision", [](auto&, Staged_Handoff& s) { s.task_revision++; },
       "received entity handoff task revision is unavailable", false},
      {"the task row is queued again",
       [](Entity_Handoff_Test& f, auto& s) { f.sql(tprint("UPDATE tasks SET state = 1 WHERE id = %", s.task)); },
       "received entity handoff task payload is invalid", false},
      {"the quorl's row is at another revision", [](auto&, Staged_Handoff& s) { s.revision++; },
       "received entity handoff closure is incomplete", false},
      {"this node's lease has expired",
       [](Entity_Handoff_Test& f, auto&) {
         // The local unit still counts itself ready, so the expired lease shows up only in the
         // database. It gives the same text as rows that are not found at the wanted revision.
         f.sql(
             tprint("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' "
                    "WHERE node_id = '%'",
                    NODE));
       },
       "received entity handoff closure is incomplete", false},
      {"the cart's snapshot does not restore",
       [](Entity_Handoff_Test& f, auto& s) {
         // The creature's own snapshot is good, yet neither may become active without the other:
         // both are expected frozen afterwards.
         f.sql(tprint("UPDATE entities SET execution_state = '\\xdeadbeef'::bytea WHERE id = %", s.cart));
       },
       "received entity handoff execution snapshot is invalid", true},
      // A row that contradicts the world is set aside by the read, so the cargo arrives short.
      {"the cargo row is quarantined",
       [](Entity_Handoff_Test& f, auto& s) {
         f.sql(tprint("UPDATE item_stacks SET count = 0 WHERE id = %", s.stacks[0]));
       },
       "received entity handoff cargo closure is invalid", true},
      {"this node holds the cargo's ids on the ground",
       [](Entity_Handoff_Test& f, auto& s) {
         // Puts stacks with the same ids into this node's world first, so the cargo from the rows
         // collides with items already held here.
         for (u64 stack : s.stacks) {
           ItemStack ground = create_item_stack(&type_info_Log, 1, stack, OWNER);
           EXPECT_TRUE(attach_item_to_world(f.unit, ground, f.spare_tile()).ok);
         }
       },
       "received entity handoff cargo closure is invalid", true},
      {"the snapshot clear matches nothing",
       [](Entity_Handoff_Test& f, auto&) {
         // In PostgreSQL a BEFORE row trigger that returns NULL skips the update of that row
         // without an error. The clear then runs but changes no row, which the receive must take
         // as lost authority. The trigger is made after commit, whose own update of the row has to
         // go through.
         f.sql(
             "CREATE FUNCTION keep_snapshot() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN RETURN NULL; END $$");
         f.sql("CREATE TRIGGER keep_snapshot BEFORE UPDATE ON entities FOR EACH ROW EXECUTE FUNCTION keep_snapshot()");
       },
       "received entity handoff lost authority before activation", true},
  };
  u64 base = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier cases leave their rows and frozen creatures behind, so each case has its own ids and
    // the queries below name them.
    Staged_Handoff s = stage(base);
    commit(s);
    row.prepare(*this, s);
    // Uses base and not s, because a case may have changed s.cart or a revision. Read after
    // prepare, since a case may also have changed a snapshot.
    std::string pending =
        sql("SELECT string_agg(octet_length(execution_state)::text, ',' ORDER BY id) FROM entities "
            "WHERE id IN (" +
            std::to_string(base) + ", " + std::to_string(base + 1) + ")");
    Db_Result<bool> received = receive(s, row.epoch);
    EXPECT_FALSE(received.ok);
    EXPECT_FALSE(received.value);
    EXPECT_EQ(received.error, row.error);
    // Creature and cart are checked against the same expectation: they are restored and frozen
    // together, or neither is.
    EXPECT_EQ(frozen(base), row.restored);
    EXPECT_EQ(frozen(base + 1), row.restored);
    if (!row.restored) {
      EXPECT_EQ(get_entity_raw(base), nullptr);
    }
    EXPECT_EQ(sql("SELECT string_agg(octet_length(execution_state)::text, ',' ORDER BY id) FROM entities WHERE id IN "
                  "(" +
                  std::to_string(base) + ", " + std::to_string(base + 1) + ")"),
              pending)
        << "the rows stay pending";
    // The journal is shared by all cases, so this also covers the creatures that earlier cases
    // left frozen.
    EXPECT_TRUE(creates(CommittedWorldObjectKind::ENTITY).empty());
    // The trigger would silently stop any later update of an entity row, so it goes as soon as its
    // case is done.
    if (sql("SELECT count(*) FROM pg_trigger WHERE tgname = 'keep_snapshot'") == "1") {
      sql("DROP TRIGGER keep_snapshot ON entities");
    }
    // Puts back what the lease and readiness cases changed; otherwise the next commit or receive
    // would fail for the wrong reason.
    sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour'");
    unit->ready = true;
    base += 100;
  }
}

// A receive whose clear failed leaves the creatures frozen with their cargo loaded; received again
// once the clear can run, the same rows activate without loading the cargo twice.
TEST_F(Entity_Handoff_Test, ReceiveAfterAFailedClearActivates) {
  Staged_Handoff s = stage(1000);
  commit(s);
  // A trigger that returns NULL skips the update, so the clear of the snapshot matches nothing, as
  // in the last case of ReceiveFailures.
  sql("CREATE FUNCTION keep_snapshot() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$");
  sql("CREATE TRIGGER keep_snapshot BEFORE UPDATE ON entities FOR EACH ROW EXECUTE FUNCTION keep_snapshot()");
  ASSERT_EQ(receive(s).error, "received entity handoff lost authority before activation");
  ASSERT_TRUE(frozen(s.id));
  sql("DROP TRIGGER keep_snapshot ON entities");
  // Uses the same revisions as the first try, because the failed clear left the rows as they were.
  Db_Result<bool> received = receive(s);
  EXPECT_TRUE(received.ok && received.value) << received.error;
  EXPECT_FALSE(frozen(s.id));
  EXPECT_FALSE(frozen(s.cart));
  // The first try had already loaded the three stacks, so a second load would show up here as
  // extra creations.
  EXPECT_EQ(creates(CommittedWorldObjectKind::ITEM).size(), s.stacks.size()) << "each stack announced once";
}

// Nothing pending: nothing to do. Pending closures in this node's units activate, each as one
// closure, a quorl's task taken from its row (no call brought it here); a quorl that names no cart though a restored
// cart is hitched to it stays frozen with that cart, without a line; a snapshot that does not restore and a closure the
// receive refuses stay frozen with their lines; a row of a unit this node does not run stays pending, its line written
// at its 1st, 2nd, 3rd, 4th and 8th recovery.
TEST_F(Entity_Handoff_Test, Recovery) {
  Db_Result<s64> none = db_recover_pending_entity_handoffs(&db(), NODE, LEASE);
  EXPECT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, 0);
  EXPECT_EQ(db_recover_pending_entity_handoffs(nullptr, NODE, LEASE).error,
            "invalid pending entity handoff recovery fence");
  EXPECT_EQ(db_recover_pending_entity_handoffs(&db(), NODE, 0).error, "invalid pending entity handoff recovery fence");

  // The three hand-offs have bases 1000 apart: a whole closure, a creature with nothing attached,
  // and a quorl that does not name the cart hitched to it.
  Staged_Handoff whole = stage(1000);
  Staged_Handoff cow = stage(2000, {.cow = true, .cart = false, .task = false, .quorl_cargo = 0});
  Staged_Handoff broken = stage(3000, {.task = false, .broken_hitch = true});
  for (const Staged_Handoff* s : {&whole, &cow, &broken}) commit(*s);
  // A unit of this node that it does not run (yet).
  sql(
      tprint("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
             "VALUES (9002, 1, 0, 1, '%', 1, true)",
             NODE));
  // Its line is expected to speak of the local authority, not of the one-byte snapshot.
  sql(
      tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id, revision, "
             "execution_state) VALUES (4000, (SELECT id FROM entity_types WHERE name = 'Cow'), %, 1040, 40, 100, "
             "9002, 1, '\\x01'::bytea)",
             OWNER));

  // Two rows already pending in this node's unit: a cow whose snapshot does not restore, and a
  // cart on its own that claims to be hitched, a shape the receive refuses.
  sql(
      tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id, revision, "
             "execution_state) VALUES (5000, (SELECT id FROM entity_types WHERE name = 'Cow'), %, 40, 40, 100, %, 1, "
             "'\\xdeadbeef'::bytea)",
             OWNER, unit_id));
  {
    // Built as a real cart so that the snapshot can be read; what is wrong with it is that it says
    // it is hitched while no quorl comes with it.
    Cart* lone = make<Cart>(6000);
    lone->state = CART_STATE::HITCHED;
    std::string blob = snapshot_of(&lone->entity);
    // The bytes are already copied, so the cart can go; lone must not be used after this. The
    // recovery then has to restore it from the row.
    ASSERT_TRUE(finalize_entity_destroy_state(6000));
    remove_entity_persistence_state(6000);
    sql(
        tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id, revision, "
               "execution_state) VALUES (6000, (SELECT id FROM entity_types WHERE name = 'Cart'), %, 40, 40, 100, %, "
               "1, decode('%', 'hex'))",
               OWNER, unit_id, hex(blob)));
  }
  Captured_Log log;
  Db_Result<s64> recovered = db_recover_pending_entity_handoffs(&db(), NODE, LEASE);
  ASSERT_TRUE(recovered.ok) << recovered.error;
  // Counts closures, not entities: the quorl with its cart is one and the cow is the other.
  EXPECT_EQ(recovered.value, 2);
  for (u64 id : {whole.id, whole.cart, cow.id}) EXPECT_FALSE(frozen(id)) << id;
  const Task* task = find_task_in_storage(*task_manager.tasks, whole.task);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->revision, whole.task_revision + 1);
  EXPECT_TRUE(get_quorl_raw(whole.id)->behaviour->children[0]->children[0]->hasresolved) << "mid-task as it left";
  const ItemSlot* cart_cargo = get_item_slot(whole.stacks[2]);
  ASSERT_NE(cart_cargo, nullptr);
  EXPECT_EQ(cart_cargo->owner.key, whole.cart) << "the cart's cargo came with it";
  EXPECT_TRUE(frozen(broken.id));
  EXPECT_TRUE(frozen(broken.cart));
  // Activated rows have been cleared, so what is left with bytes is just the set still pending.
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM entities WHERE octet_length(execution_state) > 0"),
            tprint("%,%,4000,5000,6000", broken.id, broken.cart));
  EXPECT_EQ(log.count_containing("Pending entity handoff remains frozen entity=3000"), 0u) << "skipped silently";
  // This text comes without an "error=" part, whereas the line for 6000 below quotes the error the
  // receive returned.
  EXPECT_EQ(log.count_containing(tprint("[Error] [Database] Pending entity handoff remains frozen entity=5000 unit=%: "
                                        "execution snapshot is invalid.",
                                        unit_id)),
            1u);
  EXPECT_EQ(log.count_containing(tprint("[Error] [Database] Pending entity handoff remains frozen entity=6000 unit=% "
                                        "error=received entity handoff execution snapshot is invalid.",
                                        unit_id)),
            1u);
  EXPECT_TRUE(frozen(5000));
  EXPECT_TRUE(frozen(6000));

  const std::string unavailable =
      "[Error] [Database] Pending entity handoff remains frozen entity=4000 unit=9002: local authority is unavailable.";
  // The call above was the first recovery to see entity 4000, so the loop counts from 2. The calls
  // at the top of the test ran before its row existed.
  for (int renewal = 2; renewal <= 9; renewal++) {
    Db_Result<s64> again = db_recover_pending_entity_handoffs(&db(), NODE, LEASE);
    ASSERT_TRUE(again.ok) << again.error;
    // The frozen creatures are tried again or passed over each time, but none becomes active and
    // none is counted.
    EXPECT_EQ(again.value, 0);
  }
  EXPECT_EQ(log.count_containing(unavailable), 5u) << "recoveries 1, 2, 3, 4 and 8 of 9";
  EXPECT_TRUE(frozen(broken.id)) << "still frozen after every recovery";
}

}  // namespace
