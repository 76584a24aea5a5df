// The creature kinds' `data` column: what each kind writes, in what form, and how a stored text
// comes back onto a freshly built creature.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "game/simulation/changes/entity_kind_data.h"

namespace {

// Gives a creature with nothing but its member defaults. The expected texts and the rows of stored
// text depend on them, for example a cow's eatingtimer of 5.
template <typename Kind>
Kind fresh() {
  Kind k{};
  return k;
}

// Members that are not stored are given unusual values first, so a leak would show: the quorl's
// owner, task and state, and the cart's state. The cow's state is stored, and by name.
TEST(Entity_Specialization, EachKindWritesOnlyItsStoredMembers) {
  Quorl quorl = fresh<Quorl>();
  quorl.entity.owner_id = player_id{7};
  quorl.taskid = task_id{55};
  quorl.state = QUORL_STATE::MINING;
  Cow cow = fresh<Cow>();
  cow.state = COW_STATE::EATING;
  Cart cart = fresh<Cart>();
  cart.state = CART_STATE::HITCHED;
  cart.target_p = world_pos{{1.5f, -2.0f}};
  struct Row {
    const char* name;
    const Entity* entity;
    std::string expected;
  };
  // The texts are compared character by character, so member order, tabs and number form all
  // count: -2.0f is written as -2.
  const Row rows[] = {
      {"a cart keeps only its target, in the pretty form", &cart.entity,
       "{\n\t\"target_p\": {\n\t\t\"x\": 1.5,\n\t\t\"y\": -2\n\t}\n}"},
      {"a cow's state by name and its eating figures", &cow.entity,
       "{\n\t\"target_p\": {\n\t\t\"x\": 0,\n\t\t\"y\": 0\n\t},\n\t\"state\": \"EATING\",\n\t\"eatingspeed\": 1,\n"
       "\t\"eatingtimer\": 5\n}"},
      {"a quorl's own members in declaration order, no task, state or base", &quorl.entity,
       "{\n\t\"target_p\": {\n\t\t\"x\": 0,\n\t\t\"y\": 0\n\t},\n\t\"name\": \"\",\n\t\"speed\": 32,\n"
       "\t\"abilities\": {\n\t\t\"attack\": 1,\n\t\t\"defence\": 1,\n\t\t\"crafting\": 1,\n\t\t\"building\": 1,\n"
       "\t\t\"woodcutting\": 1,\n\t\t\"mining\": 1,\n\t\t\"agility\": 1\n\t},\n\t\"hunger\": 100,\n"
       "\t\"equipped_tool_id\": 0,\n\t\"selected\": false\n}"},
      {"no entity", nullptr, "{}"},
  };
  for (const Row& row : rows) EXPECT_EQ(entity_specialization_to_json(row.entity), row.expected) << row.name;
}

// Floats are compared for exact equality, so the text must hold enough digits to bring back the
// same bits.
TEST(Entity_Specialization, QuorlMembersSurviveAWriteAndARead) {
  Quorl written = fresh<Quorl>();
  written.target_p = vec2{123.456789f, -0.000123456f};
  // The quotes have to be escaped on writing, and the non-ASCII letter must come back byte for
  // byte.
  written.name = string_view_of("Grünhild \"the\" Bold");
  written.speed = 41.25f;
  written.abilities.mining = 9;
  written.abilities.agility = -3;
  written.hunger = 0.000123456f;  // six decimals would lose it
  // 2^63 + 5 does not fit a signed 64-bit integer, and a double would lose the 5, so the id must
  // travel as a full u64.
  written.equipped_tool_id = item_id{(u64(1) << 63) + 5};
  written.selected = true;
  written.taskid = task_id{77};  // not stored
  written.state = QUORL_STATE::HAULING;
  std::string text = entity_specialization_to_json(&written.entity);

  Quorl read = fresh<Quorl>();
  // Set to a value of its own so that a read reaching into the base would be noticed.
  read.entity.id = entity_id{3};
  ASSERT_TRUE(entity_read_specialization_json(&read.entity, text)) << text;
  EXPECT_EQ(read.target_p.x, written.target_p.x);
  EXPECT_EQ(read.target_p.y, written.target_p.y);
  EXPECT_EQ(read.name.view(), written.name.view());
  EXPECT_NE(read.name.data, written.name.data) << "the name is the creature's own copy";
  EXPECT_EQ(read.speed, written.speed);
  EXPECT_EQ(read.abilities.mining, 9);
  EXPECT_EQ(read.abilities.agility, -3);
  EXPECT_EQ(read.hunger, written.hunger);
  EXPECT_EQ(read.equipped_tool_id, written.equipped_tool_id);
  EXPECT_TRUE(read.selected);
  EXPECT_EQ(read.taskid, task_id{}) << "the task is not stored";
  EXPECT_EQ(read.state, QUORL_STATE::IDLE) << "the state is not stored";
  EXPECT_EQ(read.entity.id, entity_id{3}) << "the base is not touched";
  // The read allocated this copy of the name from the heap, so the test returns it there with its
  // size.
  heap_allocator().free(read.name.data, size_t(read.name.count));
}

TEST(Entity_Specialization, StoredTextsThatAreOddOrBroken) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    COW_STATE state;
    f32 eatingtimer;
  };
  const Row rows[] = {
      {"empty text keeps the defaults", "", true, COW_STATE::IDLE, 5.0f},
      {"an extra key is skipped", "{\"state\": \"WALKING\", \"colour\": \"brown\"}", true, COW_STATE::WALKING, 5.0f},
      {"a missing member keeps its default", "{\"eatingtimer\": 2.5}", true, COW_STATE::IDLE, 2.5f},
      {"trailing text fails and changes nothing", "{\"state\": \"EATING\"} x", false, COW_STATE::IDLE, 5.0f},
      {"an unknown state name fails", "{\"state\": \"FLYING\", \"eatingtimer\": 1}", false, COW_STATE::IDLE, 5.0f},
      {"a base member in the text is not taken", "{\"health\": 3, \"id\": 9}", true, COW_STATE::IDLE, 5.0f},
  };
  for (const Row& row : rows) {
    Cow cow = fresh<Cow>();
    // Health 40 and id 12 differ from the 3 and 9 in the last row, so taking either from the text
    // would fail the checks.
    cow.entity.health = 40;
    cow.entity.id = entity_id{12};
    EXPECT_EQ(entity_read_specialization_json(&cow.entity, row.text), row.ok) << row.name;
    EXPECT_EQ(cow.state, row.state) << row.name;
    // A failed read applies nothing, whichever member was at fault: the row with the unknown state
    // also carries eatingtimer 1, yet 5 remains.
    EXPECT_EQ(cow.eatingtimer, row.eatingtimer) << row.name;
    EXPECT_EQ(cow.entity.health, 40) << row.name;
    EXPECT_EQ(cow.entity.id, entity_id{12}) << row.name;
  }
}

// JSON has no number for NaN or infinity. Both are written as null, which keeps the text
// parseable.
TEST(Entity_Specialization, NanIsStoredAsNull) {
  Pig pig = fresh<Pig>();
  pig.eatingspeed = std::numeric_limits<f32>::quiet_NaN();
  pig.eatingtimer = std::numeric_limits<f32>::infinity();
  std::string text = entity_specialization_to_json(&pig.entity);
  EXPECT_NE(text.find("\"eatingspeed\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"eatingtimer\": null"), std::string::npos) << text;
}

}  // namespace
