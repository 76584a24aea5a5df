// The six kind families: positions, values, names and descriptors.
#include <gtest/gtest.h>

#include <string>

#include "engine/format.h"
#include "generated/records.h"

namespace {

// An owned std::string compares by content and prints readably when a check fails.
std::string text(String s) { return std::string(s.view()); }

// One family's generated functions with its enumeration flattened to u8, so a single loop can run
// over six families whose enum types differ.
struct Family_Ops {
  const Kind_Family* family;
  s32 (*count)();
  u8 (*at_index)(s32);
  std::string (*name)(u8);
  const Type_Info* (*index_to_type)(u8);
  u8 (*type_to_index)(const Type_Info*);
};

// E is the enumeration and p the function prefix: FAMILY_OPS(BLOCK_TYPE, block) takes
// kind_family_BLOCK_TYPE, block_type_count and so on. The lambdas capture nothing, so they convert
// to plain function pointers, and they hold the casts between the enum and u8.
#define FAMILY_OPS(E, p)                                                     \
  Family_Ops {                                                               \
    &kind_family_##E, p##_type_count, [](s32 i) { return u8(p##_type_at_index(i)); }, \
        [](u8 v) { return text(p##_type_name(E(v))); },                      \
        [](u8 v) { return p##_index_to_type(E(v)); },                        \
        [](const Type_Info* t) { return u8(p##_type_to_index(t)); }          \
  }

const Family_Ops families[] = {FAMILY_OPS(OBJECT_TYPE, object), FAMILY_OPS(BLOCK_TYPE, block),
                               FAMILY_OPS(ENTITY_TYPE, entity), FAMILY_OPS(ITEM_TYPE, item),
                               FAMILY_OPS(ORDER_TYPE, order),   FAMILY_OPS(TASK_TYPE, task)};

TEST(KindFamilies, EveryKindRoundTripsThroughValueDescriptorAndName) {
  s32 total = 0;
  for (const Family_Ops& f : families) {
    SCOPED_TRACE(f.family->name);
    ASSERT_EQ(f.count(), f.family->count);
    total += f.count();
    for (s32 i = 0; i < f.count(); i++) {
      u8 value = f.at_index(i);
      // Value 0 means none, so the kind at position i has value i + 1.
      EXPECT_EQ(value, i + 1);
      const Type_Info* t = f.index_to_type(value);
      EXPECT_EQ(f.type_to_index(t), value) << t->name;
      EXPECT_EQ(f.name(value), t->name);
      const Type_Info* resolved = nullptr;
      // This lookup takes no family, so a name shared by two families would resolve to one
      // descriptor and fail for the other.
      EXPECT_TRUE(cdo_name_to_type(t->name, &resolved));
      EXPECT_EQ(resolved, t);
    }
    // Positions run from 0 to count - 1; one step outside either end gives 0 rather than a
    // neighbour's value.
    EXPECT_EQ(f.at_index(-1), 0);
    EXPECT_EQ(f.at_index(f.count()), 0);
    EXPECT_EQ(f.name(0), "");
    EXPECT_EQ(f.name(u8(f.count() + 1)), "");
    EXPECT_EQ(f.index_to_type(0), &type_info_Empty);
    EXPECT_EQ(f.index_to_type(u8(f.count() + 1)), &type_info_Empty);
    EXPECT_EQ(f.index_to_type(255), &type_info_Empty);
    EXPECT_EQ(f.type_to_index(&type_info_Empty), 0);
    EXPECT_EQ(f.type_to_index(nullptr), 0);
    // Every byte a peer can send: its kind, or Empty for none and for anything past the last.
    for (int byte = 0; byte < 256; byte++) {
      // Byte 1 is kinds[0] and byte count is kinds[count - 1]. For the 19 tasks, byte 19 is the
      // last kind and byte 20 already gives Empty.
      const Type_Info* expected = byte >= 1 && byte <= f.count() ? f.family->kinds[byte - 1] : &type_info_Empty;
      EXPECT_EQ(f.index_to_type(u8(byte)), expected) << "byte " << byte;
    }
    // A descriptor of another family, or no kind at all, travels as NONE.
    for (const Family_Ops& other : families) {
      if (other.family == f.family) continue;
      for (s32 i = 0; i < other.count(); i++) EXPECT_EQ(f.type_to_index(other.family->kinds[i]), 0) << other.family->kinds[i]->name;
    }
    EXPECT_EQ(f.type_to_index(&type_info_u64), 0);
  }
  // Pins the sum over all six families, so adding or removing a kind has to be acknowledged here.
  EXPECT_EQ(total, 57);
}

// The round trip above compares the tables only with each other and would still pass if two kinds
// swapped places. These written-out numbers catch that: a kind inserted in the middle shifts every
// later value.
TEST(KindFamilies, FixedWireOrder) {
  struct Case {
    const char* name;
    // Plain int lets values of different enumerations share one table.
    int value;
    int expected;
  } cases[] = {
      {"BLOCK_TYPE at 0 is BED", int(block_type_at_index(0)), int(BLOCK_TYPE::BED)},
      {"BLOCK_TYPE at 9 is FLAG", int(block_type_at_index(9)), 10},
      {"IRONORE follows WORKSHOP", int(BLOCK_TYPE::IRONORE), 9},
      {"ORDER_TYPE at 1 is BIDORDER", int(order_type_at_index(1)), int(ORDER_TYPE::BIDORDER)},
      {"AXE precedes IRONOREITEM", int(ITEM_TYPE::AXE), 6},
      {"ITEMCART last", int(ITEM_TYPE::ITEMCART), 12},
      {"MINEORETASK follows WOODCUTTASK", int(TASK_TYPE::MINEORETASK), 14},
      {"TRADERUNTASK last", int(TASK_TYPE::TRADERUNTASK), 19},
      {"TRANSACTION last object", int(OBJECT_TYPE::TRANSACTION), 10},
      {"QUORL", int(ENTITY_TYPE::QUORL), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
  EXPECT_EQ(text(entity_type_name(ENTITY_TYPE::QUORL)), "Quorl");
  // TRADERUNTASK is 19, so 20 is the first value past the end and has no name.
  EXPECT_EQ(text(task_type_name(TASK_TYPE(20))), "");
}

TEST(KindFamilies, BaseRecordsBelongOnlyToTheObjectFamily) {
  EXPECT_EQ(block_type_to_index(&type_info_Block), BLOCK_TYPE::NONE);
  // Block itself is a kind of the object family, but in its own family it is only the base and
  // maps to NONE.
  EXPECT_EQ(object_type_to_index(&type_info_Block), OBJECT_TYPE::BLOCK);
  EXPECT_EQ(block_type_to_index(&type_info_Cow), BLOCK_TYPE::NONE);
  EXPECT_EQ(item_type_to_index(&type_info_Item), ITEM_TYPE::NONE);
}

TEST(KindFamilies, ItemNamesResolveExactly) {
  struct Case {
    const char* name;
    const Type_Info* expected;
  } cases[] = {{"IronOreItem", &type_info_IronOreItem}, {"Log", &type_info_Log}, {"log", &type_info_Empty},
               {"Item", &type_info_Empty},              {"", &type_info_Empty},  {"Log ", &type_info_Empty}};
  // Matching respects case and spaces, and a miss gives Empty, not null. The base name Item is a
  // miss too, as it is no item kind.
  for (const Case& c : cases) EXPECT_EQ(item_name_to_type(c.name), c.expected) << '"' << c.name << '"';
}

TEST(KindFamilies, DefaultObjectNamesResolveExactly) {
  struct Case {
    const char* name;
    bool ok;
    const Type_Info* expected;
  } cases[] = {{"", true, &type_info_Empty},         {"Empty", true, &type_info_Empty},
               {"Object", true, &type_info_Object},  {"Quorl", true, &type_info_Quorl},
               {"TradeRunTask", true, &type_info_TradeRunTask}, {"Transaction", true, &type_info_Transaction},
               {"quorl", false, nullptr},            {"Bed ", false, nullptr},
               {" Bed", false, nullptr},             {"NeededMaterial", false, nullptr}};
  for (const Case& c : cases) {
    // No row expects Door, so a lookup that leaves its output unwritten is caught. Unlike
    // item_name_to_type, a miss here returns false and sets null, while the empty name succeeds
    // with Empty.
    const Type_Info* got = &type_info_Door;
    EXPECT_EQ(cdo_name_to_type(c.name, &got), c.ok) << '"' << c.name << '"';
    EXPECT_EQ(got, c.expected) << '"' << c.name << '"';
  }
}

TEST(KindFamilies, EnumerationsPrintByName) {
  struct Case {
    std::string got;
    const char* expected;
  } cases[] = {{tprint("%", BLOCK_TYPE::IRONORE), "IRONORE"},
               {tprint("%", OBJECT_TYPE(0)), "NONE"},
               {tprint("%", ITEM_TYPE(200)), "(enum out of range: 200)"},
               {tprint("%", QUORL_STATE::FREE_TIME), "FREE_TIME"},
               {tprint("%", ENTITY_STATE::FROZEN), "FROZEN"}};
  // A value outside the enumeration prints its number, as 200 does, instead of an empty or wrong
  // name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
