/*
 * Checks the creature rules, mostly as tables: damage, huntability, initial values, cart room,
 * carry limits and which fields count as a replicated change. Records are mostly built with init
 * and then altered in just what a row is about, so a failure points at one rule. A quorl's name is
 * heap memory that destroying its runtime does not release, so each test that initialises a quorl
 * frees the name itself. The carry limit and the behaviour tree release hook are global, and the
 * tests that set them put them back at the end.
 */
#include "game/entity/creatures.h"

#include <gtest/gtest.h>

#include "engine/thread_random.h"
#include "game/entity/quorl_names.h"

namespace {

void free_name(Quorl& quorl) {
  // The allocator wants the size along with the pointer, so the name must still have its original
  // count here. Clearing it afterwards leaves no dangling pointer.
  heap_allocator().free(quorl.name.data, size_t(quorl.name.count));
  quorl.name = {};
}

Cow make_cow(u64 owner, s32 health, ENTITY_STATE state) {
  Cow cow;
  init(cow, 10, owner, v2(0, 0));
  cow.entity.health = health;
  cow.entity.lifecycle_state = state;
  return cow;
}

TEST(CreatureRules, DamageTable) {
  struct Row {
    const char* name;
    s32 health, amount;
    s32 expected_health;
    bool killed;
  };
  // The result tells whether the blow left the entity at zero, not whether it was the first to do
  // so: health 0 hit for 1 still reports true. In the last row plain 32-bit subtraction would need
  // -4294967294 and wrap to 2, a living entity, so the floor at zero has to be applied without
  // that wrap.
  const Row rows[] = {
      {"zero amount changes nothing", 10, 0, 10, false},
      {"negative amount changes nothing", 10, -5, 10, false},
      {"exact lethal blow", 10, 10, 0, true},
      {"overkill floors at zero", 10, 25, 0, true},
      {"survivable blow", 10, 3, 7, false},
      {"already dead takes lethal damage", 0, 1, 0, true},
      {"huge amount does not wrap", -2147483647, 2147483647, 0, true},
  };
  for (const Row& row : rows) {
    Entity entity;
    entity.health = row.health;
    EXPECT_EQ(damage_entity(&entity, row.amount), row.killed) << row.name;
    EXPECT_EQ(entity.health, row.expected_health) << row.name;
  }
  EXPECT_FALSE(damage_entity(nullptr, 5));
}

TEST(CreatureRules, HuntableTable) {
  Pig wild_pig;
  init(wild_pig, 1, 0, v2(0, 0));
  // Copied after init, so health is the only difference from the pig that is huntable.
  Pig dead_pig = wild_pig;
  dead_pig.entity.health = 0;
  Quorl quorl;
  init(quorl, 2, 0, v2(0, 0));
  Cart cart;
  init(cart, 3, 0, v2(0, 0));
  Cow owned = make_cow(7, 100, ENTITY_STATE::NONE);
  Cow frozen = make_cow(0, 100, ENTITY_STATE::NONE | ENTITY_STATE::FROZEN);
  Cow destroyed = make_cow(0, 100, ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED);
  Cow wild_cow = make_cow(0, 100, ENTITY_STATE::NONE);
  struct Row {
    const char* name;
    const Entity* entity;
    bool huntable;
  };
  const Row rows[] = {
      {"wild pig with health 80", &wild_pig.entity, true},
      {"wild cow", &wild_cow.entity, true},
      {"pig with health 0", &dead_pig.entity, false},
      {"cow owned by player 7", &owned.entity, false},
      {"frozen cow (state 5)", &frozen.entity, false},
      {"destroyed cow", &destroyed.entity, false},
      {"quorl", &quorl.entity, false},
      {"cart", &cart.entity, false},
      {"no entity", nullptr, false},
  };
  for (const Row& row : rows) EXPECT_EQ(entity_is_huntable(row.entity), row.huntable) << row.name;
  // The rows hold pointers into the records, so the name is freed only once the loop is done.
  free_name(quorl);
  EXPECT_EQ(static_cast<u8>(frozen.entity.lifecycle_state), 5);
}

TEST(CreatureRules, InitialisationPerKind) {
  Cow cow;
  // These leftovers are set before init so that the checks below prove it resets a reused record,
  // rather than passing on default values.
  cow.entity.revision = 9;
  cow.entity.unit_id = static_cast<simulation_unit_id>(4);
  cow.entity.handoff_pending = true;
  init(cow, 5, 6, v2(1.5f, 2.5f));
  EXPECT_EQ(static_cast<u64>(cow.entity.id), 5u);
  EXPECT_EQ(static_cast<u64>(cow.entity.owner_id), 6u);
  EXPECT_EQ(cow.entity.p.x, 1.5f);
  EXPECT_EQ(cow.entity.lifecycle_state, ENTITY_STATE::NONE);
  EXPECT_EQ(cow.entity.revision, 1u);
  EXPECT_EQ(static_cast<u64>(cow.entity.unit_id), 0u);
  EXPECT_FALSE(cow.entity.handoff_pending);
  EXPECT_EQ(cow.entity.health, 100);
  EXPECT_EQ(cow.entity.entity_type, &type_info_Cow);

  Pig pig;
  init(pig, 1, 0, v2(0, 0));
  EXPECT_EQ(pig.entity.health, 80);
  Cart cart;
  // Set before init for the same reason: the cart must come out parked whatever it was before.
  cart.state = CART_STATE::HITCHED;
  init(cart, 1, 0, v2(0, 0));
  EXPECT_EQ(cart.entity.health, 200);
  EXPECT_EQ(cart.state, CART_STATE::PARKED);
  Cart before = cart;
  update(cart, 1.0f / 240);
  EXPECT_FALSE(cart_domain_state_changed(&before, &cart));

  // A record fresh from its initialiser carries no flag at all and still counts as live.
  Entity fresh;
  EXPECT_EQ(static_cast<u8>(fresh.lifecycle_state), 0);
  EXPECT_TRUE(entity_is_live(fresh));
}

TEST(CreatureRules, CartCargoAndRoom) {
  Cart cart;
  init(cart, 1, 0, v2(0, 0));
  EXPECT_TRUE(cart_has_room(&cart)) << "a cart without slots has room";
  struct Row {
    const char* name;
    s64 occupied, empty;
    s64 cargo;
    bool room;
  };
  // Cargo and room go by occupied slots, not by the length of the array. Seven occupied and one
  // empty make eight slots, yet there is still room; only eight occupied slots fill the cart.
  const Row rows[] = {
      {"three slots, one empty", 2, 1, 2, true},
      {"seven occupied and one empty", 7, 1, 7, true},
      {"eight occupied", 8, 0, 8, false},
  };
  for (const Row& row : rows) {
    Cart loaded = cart;
    loaded.entity.item_slots.slots = {};
    for (s64 i = 0; i < row.occupied + row.empty; ++i) {
      ItemSlot slot;
      // Stack id 0 marks a slot as empty, so the occupied ones get ids from 100 up.
      slot.stack_id = i < row.occupied ? u64(100 + i) : 0;
      array_add(loaded.entity.item_slots.slots, slot);
    }
    EXPECT_EQ(cart_cargo_count(&loaded), row.cargo) << row.name;
    EXPECT_EQ(cart_has_room(&loaded), row.room) << row.name;
    array_free(loaded.entity.item_slots.slots);
  }
  EXPECT_EQ(cart_cargo_count(nullptr), 0);
  EXPECT_FALSE(cart_has_room(nullptr));
}

TEST(CreatureRules, CarryLimitTable) {
  struct Row {
    const char* name;
    s64 limit, stack_count, expected;
  };
  // A positive limit gives the smaller of limit and stack: 64 against 10 carries 10. Zero or a
  // negative limit carries the whole stack.
  const Row rows[] = {
      {"limit 64, stack 100", 64, 100, 64},
      {"limit 64, stack 10", 64, 10, 10},
      {"limit 0 means no limit", 0, 100, 100},
      {"limit -1 means no limit", -1, 100, 100},
  };
  for (const Row& row : rows) {
    quorl_carry_units = row.limit;
    ItemStack stack;
    stack.count = row.stack_count;
    EXPECT_EQ(quorl_carry_amount_for(&stack), row.expected) << row.name;
  }
  // The limit is a global, so the default goes back in before other tests can read it.
  quorl_carry_units = QUORL_CARRY_UNITS_DEFAULT;
  EXPECT_EQ(quorl_carry_amount_for(nullptr), 0);
  EXPECT_EQ(QUORL_CARRY_UNITS_DEFAULT, 64);
}

TEST(CreatureRules, DomainStateCountsOnlyReplicatedFields) {
  Cow base;
  init(base, 1, 0, v2(16, 16));
  struct Row {
    const char* name;
    void (*change)(Cow&);
    bool changed;
  };
  // Each entry changes one field on a copy of the same base, so a field wrongly added to or left
  // out of the comparison fails under its own name.
  const Row rows[] = {
      {"think timer is not replicated", [](Cow& c) { c.wander_think_timer = 2.0f; }, false},
      {"revision is not replicated", [](Cow& c) { c.entity.revision = 7; }, false},
      {"unit id is not replicated", [](Cow& c) { c.entity.unit_id = static_cast<simulation_unit_id>(3); }, false},
      {"hand-off tile is not replicated", [](Cow& c) { c.entity.handoff_tile = world_tile{{1, 1}}; }, false},
      {"position y", [](Cow& c) { c.entity.p.y += 1; }, true},
      {"velocity x", [](Cow& c) { c.entity.v.x = 1; }, true},
      {"acceleration y", [](Cow& c) { c.entity.a.y = 1; }, true},
      {"health", [](Cow& c) { c.entity.health = 1; }, true},
      {"lifecycle", [](Cow& c) { c.entity.lifecycle_state = ENTITY_STATE::DESTROYED; }, true},
      {"target x", [](Cow& c) { c.target_p.x = 3; }, true},
      {"state", [](Cow& c) { c.state = COW_STATE::EATING; }, true},
      {"eating timer", [](Cow& c) { c.eatingtimer = 4; }, true},
      {"eating speed", [](Cow& c) { c.eatingspeed = 2; }, true},
  };
  for (const Row& row : rows) {
    Cow after = base;
    row.change(after);
    EXPECT_EQ(cow_domain_state_changed(&base, &after), row.changed) << row.name;
  }
  // Two missing records count as unchanged, while one missing against one present is a change.
  EXPECT_FALSE(cow_domain_state_changed(nullptr, nullptr));
  EXPECT_TRUE(cow_domain_state_changed(&base, nullptr));
  // The cow's address only serves as a non-null pointer; the null on the other side is what makes
  // the answer true.
  EXPECT_TRUE(pig_domain_state_changed(nullptr, reinterpret_cast<const Pig*>(&base)));
  Cart cart, hitched;
  hitched.hitched_quorl_id = static_cast<entity_id>(4);
  EXPECT_TRUE(cart_domain_state_changed(&cart, &hitched));
}

TEST(CreatureRules, SortedEntitySubclassNames) {
  Array<String> names = get_sorted_entity_subclass_names();
  // This has to stop the test on a mismatch, because the loop below indexes four expected names by
  // the returned count.
  ASSERT_EQ(names.count, 4);
  const char* expected[] = {"Cart", "Cow", "Pig", "Quorl"};
  for (s64 i = 0; i < names.count; ++i) EXPECT_EQ(names[i].view(), expected[i]);
  array_free(names);
}

// The release hook is set from a lambda without captures, so it can hand the pointer back only
// through a variable outside the test.
BehaviourNode* released_tree = nullptr;

TEST(CreatureRules, DestroyRuntimeFreesTreePathSlotsAndState) {
  // The hook records the pointer and frees nothing, which is what lets the test pass the quorl's
  // own address as a tree.
  set_behaviour_tree_release([](BehaviourNode* root) { released_tree = root; });
  Quorl quorl;
  init(quorl, 1, 0, v2(0, 0));
  auto* tree = reinterpret_cast<BehaviourNode*>(&quorl);  // any distinct address stands for a tree
  quorl.behaviour = tree;
  array_add(quorl.path, world_tile{{1, 2}});
  array_add(quorl.entity.item_slots.slots, ItemSlot{});
  array_add(quorl.entity.execution_state, u8(7));
  destroy_entity_execution_runtime(&quorl.entity);
  EXPECT_EQ(released_tree, tree);
  EXPECT_EQ(quorl.behaviour, nullptr);
  // The data pointer is checked, not just the count, because an emptied array could still hold its
  // memory.
  EXPECT_EQ(quorl.path.data, nullptr);
  EXPECT_EQ(quorl.entity.item_slots.slots.data, nullptr);
  EXPECT_EQ(quorl.entity.execution_state.data, nullptr);
  free_name(quorl);

  Pig pig;
  init(pig, 2, 0, v2(0, 0));
  array_add(pig.path, world_tile{{1, 2}});
  destroy_entity_execution_runtime(&pig.entity);
  EXPECT_EQ(pig.path.count, 0);
  EXPECT_EQ(pig.path.data, nullptr);
  destroy_entity_execution_runtime(nullptr);
  // Takes the hook out again, so that trees released later in this process do not reach this
  // test's recorder.
  set_behaviour_tree_release(nullptr);
}

TEST(QuorlNames, SameGeneratorStateGivesSameName) {
  // Read before the first name is drawn; generating a name advances the generator, so restoring a
  // later state would not repeat it.
  u64 state = thread_random_state();
  String first = generate_quorl_name();
  set_thread_random_state(state);
  String again = generate_quorl_name();
  EXPECT_GT(first.count, 0);
  EXPECT_EQ(first.view(), again.view());
  heap_allocator().free(first.data, size_t(first.count));
  heap_allocator().free(again.data, size_t(again.count));

  Quorl quorl;
  init(quorl, 3, 0, v2(0, 0));
  EXPECT_EQ(quorl.entity.health, 100);
  EXPECT_EQ(quorl.hunger, 100.0f);
  EXPECT_GT(quorl.name.count, 0);
  free_name(quorl);
}

}  // namespace
