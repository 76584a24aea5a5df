// The ownership invariants checked before every run of the unit jobs: one fixture per message.
#include "game/simulation/world/chunk_runtime_invariants.h"

#include <gtest/gtest.h>

#include "game/simulation/topology_fixture.h"

namespace {

class Chunk_Runtime_Invariants_Test : public Topology_Test {};

// Every row builds the same small world, breaks one thing in it and expects exactly one report, so
// a change that also upsets a second invariant does not fit the table.
TEST_F(Chunk_Runtime_Invariants_Test, EachBrokenInvariantIsAssertedWithItsMessage) {
  struct Row {
    const char* name;
    void (*breaking)(SimulationUnit* home, SimulationUnit* other);
    std::string expected;  // empty: nothing is broken
  };
  // The expected texts contain the ids and positions from the loop below, so both must change
  // together. Unit 2002 covers chunks 63 to 64 on each axis, which is why giving it chunk (0, 0)
  // breaks the bounds rule. A missing registration is reported as unit 0.
  const Row rows[] = {
      {"consistent world", [](SimulationUnit*, SimulationUnit*) {}, ""},
      {"inactive unit", [](SimulationUnit* home, SimulationUnit*) { home->authoritative = false; },
       "chunk (0, 0) points to an inactive SimulationUnit"},
      {"chunk outside its unit",
       [](SimulationUnit*, SimulationUnit* other) { get_chunk(make_chunk_key(0, 0))->unit = other; },
       "chunk (0, 0) is outside SimulationUnit 2002 bounds"},
      {"stale epoch copy", [](SimulationUnit*, SimulationUnit*) { get_chunk(make_chunk_key(0, 0))->authority_epoch = 9; },
       "chunk (0, 0) has inconsistent SimulationUnit ownership"},
      {"illegal square",
       [](SimulationUnit*, SimulationUnit* other) {
         other->min = {4, 1};
         other->size = 3;
       },
       "SimulationUnit 2002 has invalid bounds min=(4, 1) size=3"},
      {"entity registered elsewhere",
       [](SimulationUnit*, SimulationUnit*) { tilemap.entity_to_simulation_unit.set(30, 2002); },
       "entity 30 is stored in SimulationUnit 2001 but registered to 2002"},
      {"entity not registered", [](SimulationUnit*, SimulationUnit*) { tilemap.entity_to_simulation_unit.remove(30); },
       "entity 30 is stored in SimulationUnit 2001 but registered to 0"},
      {"carried stack in a foreign pool",
       [](SimulationUnit*, SimulationUnit*) { unit_tables.item_locators.set(900, ItemLocator{2002, 0}); },
       "entity 30 in SimulationUnit 2001 owns stack 900 held by pool 2002"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* home = create_simulation_unit(2001, 1, {-1, -1}, 2, true);
    assign_chunk_to_simulation_unit(init_chunk(make_chunk_key(0, 0)), home);  // one chunk, so one report
    SimulationUnit* other = create_simulation_unit(2002, 1, {63, 63}, 2, false);  // holds no chunk
    add_cow(home, 30, chunk_centre(0, 0));
    // Ties stack 900 to entity 30 while both are in unit 2001. The last row then redirects only
    // the locator, so the entity and its stack disagree about the pool.
    ASSERT_TRUE(add_stack(home, 900, make_entity_owner(30), chunk_tile(0, 0)));
    // Throws away anything asserted while the world was built, so that the count below belongs to
    // the validation alone.
    Collected_Asserts::take();

    row.breaking(home, other);
    validate_chunk_runtime_invariants();
    const std::vector<std::string> reports = Collected_Asserts::take();
    if (row.expected.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u) << (reports.empty() ? "" : reports[0]);
      EXPECT_EQ(reports[0], row.expected);
    }
    // Rebuilds the world inside one test so the next row can use ids 2001, 2002, 30 and 900 again.
    // Tearing down first keeps the calls paired with the framework's own SetUp before the test and
    // TearDown after it.
    TearDown();
    SetUp();
  }
}

// A frozen or destroyed entity is not checked: its registration may already be gone.
TEST_F(Chunk_Runtime_Invariants_Test, InactiveEntitiesAreNotChecked) {
  SimulationUnit* home = make_unit_with_chunks({-1, -1}, 2);
  add_cow(home, 30, chunk_centre(0, 0))->lifecycle_state = ENTITY_STATE::FROZEN;
  add_cow(home, 31, chunk_centre(0, 0))->lifecycle_state = ENTITY_STATE::DESTROYED;
  // Removes every registration. An active entity would now be reported as registered to 0, so
  // silence shows that both states are skipped.
  tilemap.entity_to_simulation_unit.clear();
  validate_chunk_runtime_invariants();
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// Many entities over several buckets: a broken registration or carried stack is found wherever
// the entity sits in the walk (first, around the read-ahead distance, across buckets, last).
TEST_F(Chunk_Runtime_Invariants_Test, EveryEntityOfALongWalkIsChecked) {
  // The entities get ids 100 to 149, and a row names its target by the offset from FIRST.
  constexpr u64 FIRST = 100, COUNT = 50;
  struct Row {
    const char* name;
    u64 entity;
    bool stack;  // break the carried stack instead of the registration
  };
  // Entities are added in id order, so the offset gives the place: FIRST + 7 = 107 is the eighth
  // one added and FIRST + 49 = 149 the last.
  const Row rows[] = {
      {"first entity", FIRST, false},       {"eighth entity", FIRST + 7, false},
      {"ninth entity", FIRST + 8, false},   {"tenth entity", FIRST + 9, true},
      {"second bucket", FIRST + 25, false}, {"last entity", FIRST + COUNT - 1, false},
      {"last entity's stack", FIRST + COUNT - 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* home = make_unit_with_chunks({-1, -1}, 2);
    for (u64 id = FIRST; id < FIRST + COUNT; id++) {
      add_cow(home, id, chunk_centre(0, 0));
      // The stack id follows from the entity id, 1100 for entity 100, so a row can find the stack
      // its entity carries without a table.
      ASSERT_TRUE(add_stack(home, id + 1000, make_entity_owner(id), chunk_tile(0, 0)));
    }
    Collected_Asserts::take();
    // Only one of the two links is broken per row; the other stays right, which is why a single
    // report is expected out of 50 entities.
    if (row.stack) {
      unit_tables.item_locators.set(row.entity + 1000, ItemLocator{4242, 0});
    } else {
      tilemap.entity_to_simulation_unit.set(row.entity, 4242);
    }
    validate_chunk_runtime_invariants();
    const std::vector<std::string> reports = Collected_Asserts::take();
    // The unit's id is not chosen by the test here, so the message is put together from home, and
    // this has to happen before TearDown ends that world.
    const std::string expected =
        row.stack ? tprint("entity % in SimulationUnit % owns stack % held by pool 4242", row.entity, home->id,
                           row.entity + 1000)
                  : tprint("entity % is stored in SimulationUnit % but registered to 4242", row.entity, home->id);
    ASSERT_EQ(reports.size(), 1u) << (reports.empty() ? "" : reports[0]);
    EXPECT_EQ(reports[0], expected);
    TearDown();
    SetUp();
  }
}

}  // namespace
