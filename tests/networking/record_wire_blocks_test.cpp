// Byte layouts of blocks, workshops and craft orders.
#include "wire_test_support.h"

namespace {

using BlockWire = Wire_Frame;

// Fills the members shared by every block kind with distinct values, so a swapped or shifted
// member shows up in the bytes. The block type is left as T's initialiser set it. Only slots 0 and
// 7 are filled, which checks both ends of the eight slots and the empty ones between.
template <typename T>
T block_kind() {
  T v;
  v.block.id = 0x1122334455667788;
  v.block.owner_id = 9;
  v.block.pos = {-3, 70000};
  v.block.health = 250;
  v.block.state = BLOCK_STATE::BUILDING;
  v.block.needed_materials[0] = {&type_info_Log, 16};
  v.block.needed_materials[7] = {&type_info_Flour, -2};
  v.block.build_progress = 0.5f;
  return v;
}

CraftOrder craft_order(u64 id, s32 amount) {
  CraftOrder c;
  c.id = id;
  c.state = CRAFT_ORDER_STATE::INPROGRESS;
  c.type = CRAFT_ORDER_TYPE::MANY;
  c.item_type = &type_info_Bread;
  c.amount = amount;
  return c;
}

// The 83 bytes every block kind starts with.
std::vector<Bytes_At> block_head(u8 block_type) {
  // Offsets add up as 2 kind bytes, 32 for id, owner and position, 4 for health, 1 for state,
  // eight slots of 5 bytes from 39 to 78, and 4 for progress. Slot n starts at 39 + 5 * n, so slot
  // 7 is at 74.
  return {{0, {1, block_type}},
          {2, le(0x1122334455667788, 8)},
          {10, le(9, 8)},
          {18, le(u64(-3), 8)},
          {26, le(70000, 8)},
          {34, le(250, 4)},
          {38, {4}},
          {39, {5}},  // slot 0: LOG
          {40, le(16, 4)},
          {44, {0}},  // empty slots write no kind
          {74, {11}},  // slot 7: FLOUR
          {75, le(u32(-2), 4)},
          {79, le_f32(0.5f)}};
}

// The head is taken by value, so each row extends its own copy.
std::vector<Bytes_At> with(std::vector<Bytes_At> head, std::initializer_list<Bytes_At> more) {
  head.insert(head.end(), more);
  return head;
}

// Each kind is the shared 83-byte head followed by its own members. Kinds that add no sent
// members, such as Bed and Door, stay at 83 bytes and differ only in the kind byte at offset 1.
TEST_F(BlockWire, EveryKindEncodesToItsStatedBytes) {
  Bush bush = block_kind<Bush>();
  bush.bushstate = BUSH_STATE::GROWN;
  bush.growthprogress = 0.25f;
  bush.material = 64;
  Tree tree = block_kind<Tree>();
  tree.material = 12;
  tree.economic_producer_id = 555;  // never sent
  IronOre ore = block_kind<IronOre>();
  ore.material = 4;
  Wheat wheat = block_kind<Wheat>();
  wheat.wheatstate = WHEAT_STATE::GROWING;
  wheat.growthprogress = 0.75f;
  Bed bed = block_kind<Bed>();
  bed.sleeping_quorl_id = 77;  // never sent
  Workshop empty_workshop = block_kind<Workshop>();
  empty_workshop.type = WORKSHOP_TYPE::BAKERY;
  empty_workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
  empty_workshop.has_active_recipe = true;
  empty_workshop.craft_progress = 0.125f;
  Workshop workshop = empty_workshop;
  workshop.orders = {};
  // Each order adds 16 bytes, so the total goes from 98 to 98 + 3 * 16 = 146. Orders start at 93,
  // after the 8-byte count; the third starts at 93 + 32 = 125, its amount of 30 is at 137, and the
  // recipe flag moves from 93 to 141.
  for (u64 i = 1; i <= 3; i++) array_add(workshop.orders, craft_order(i, s32(10 * i)));

  Block bare_block = block_kind<Door>().block;
  // A null block type is written as kind 0, while the object kind in byte 0 is still 1.
  bare_block.block_type = nullptr;

  std::vector<Golden_Row> rows = {
      {"Bed", encode(bed), 83, block_head(1)},
      {"Bush", encode(bush), 96, with(block_head(2), {{83, {3}}, {84, le_f32(0.25f)}, {88, le(64, 8)}})},
      {"Door", encode(block_kind<Door>()), 83, block_head(3)},
      {"Exchange", encode(block_kind<Exchange>()), 83, block_head(4)},
      {"Tree", encode(tree), 91, with(block_head(5), {{83, le(12, 8)}})},
      {"Wall", encode(block_kind<Wall>()), 83, block_head(6)},
      {"Wheat", encode(wheat), 88, with(block_head(7), {{83, {2}}, {84, le_f32(0.75f)}})},
      {"Workshop without orders", encode(empty_workshop), 98,
       with(block_head(8), {{83, {3, 2}}, {85, le(0, 8)}, {93, {1}}, {94, le_f32(0.125f)}})},
      {"Workshop with three orders", encode(workshop), 146,
       with(block_head(8), {{85, le(3, 8)},
                            {93, {2}},  // first order: CRAFTORDER
                            {94, le(1, 8)},
                            {102, {1, 1, 10}},  // INPROGRESS, MANY, BREAD
                            {105, le(10, 4)},
                            {109 + 16 + 12, le(30, 4)},
                            {141, {1}},
                            {142, le_f32(0.125f)}})},
      {"IronOre", encode(ore), 91, with(block_head(9), {{83, le(4, 8)}})},
      {"Flag", encode(block_kind<Flag>()), 83, block_head(10)},
      {"Block base without a kind", encode(bare_block), 83, block_head(0)},
      {"CraftOrder", encode(craft_order(0xABCDEF, 7)), 16,
       {{0, {2}}, {1, le(0xABCDEF, 8)}, {9, {1, 1}}, {11, {10}}, {12, le(7, 4)}}},
  };
  for (const Golden_Row& row : rows) check_golden(row);

  // An empty array still writes its 8-byte count.
  Array<CraftOrder> none;
  EXPECT_EQ(encode(none), le(0, 8));
  EXPECT_EQ(s64(encode(workshop.orders).size()), 8 + 3 * 16);
}

TEST_F(BlockWire, FreshBlockWritesEmptySlotsAndReadsThemBackAsEmpty) {
  Door fresh;
  std::vector<u8> bytes = encode(fresh);
  // The kind bytes of the eight slots lie 5 apart, from 39 to 74.
  for (s64 slot = 0; slot < 8; slot++) EXPECT_EQ(bytes[size_t(39 + 5 * slot)], 0) << "slot " << slot;
  Door read;
  bool ok = false;
  decode(bytes, &read, &ok);
  ASSERT_TRUE(ok);
  // Kind 0 comes back as a pointer to the Empty type, not as null, so readers can compare slots
  // against type_info_Empty.
  for (const NeededMaterial& m : read.block.needed_materials) EXPECT_EQ(m.material, &type_info_Empty);
  EXPECT_EQ(read.block.block_type, &type_info_Door);
}

TEST_F(BlockWire, OutOfRangeKindBytesReadAsEmptyAndTheReadGoesOn) {
  struct Case {
    const char* name;
    s64 offset;
    u8 byte;
  } cases[] = {{"object kind 11", 0, 11}, {"block kind 11", 1, 11}, {"item kind 13", 39, 13}, {"block kind 255", 1, 255}};
  // A kind byte is replaced by Empty when it is out of range, but it still counts as one byte
  // read. The members after it therefore stay aligned, which the full 83 bytes and the health of
  // 250 confirm.
  for (const Case& c : cases) {
    std::vector<u8> bytes = encode(block_kind<Wall>());
    bytes[size_t(c.offset)] = c.byte;
    Wall read;
    bool ok = false;
    Packet p = decode(bytes, &read, &ok);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(p.readhead, 83) << c.name;
    // Picks the member that the altered byte feeds: offset 0 is the object kind, 1 the block kind,
    // and 39 the material of slot 0.
    const Type_Info* got = c.offset == 0   ? read.block.object.object_type
                           : c.offset == 1 ? read.block.block_type
                                           : read.block.needed_materials[0].material;
    EXPECT_EQ(got, &type_info_Empty) << c.name;
    EXPECT_EQ(read.block.health, 250) << c.name;
  }
}

TEST_F(BlockWire, ShortRunIsReadWholeOrNotAtAll) {
  std::vector<u8> bytes = encode(block_kind<Door>());
  bytes.resize(2 + 20);  // ends 20 bytes into the 32-byte run of id, owner and position
  Door read;
  // Cleared because a fresh Door already has this type; only a stored kind byte can bring it back.
  read.block.block_type = nullptr;
  read.block.id = 5;
  bool ok = true;
  Packet p = decode(bytes, &read, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(read.block.block_type, &type_info_Door);  // the kind bytes before it are stored
  // All 8 bytes of the id are present in the cut packet, yet the old value stays, since the run is
  // checked as a whole before any part of it is stored.
  EXPECT_EQ(read.block.id, 5u);
  EXPECT_EQ(read.block.pos, (vec2l{0, 0}));
}

TEST_F(BlockWire, CraftOrderCountsOutsideTheLimitFail) {
  struct Case {
    const char* name;
    s64 count;
    bool ok;
  } cases[] = {{"4096", 4096, true}, {"4097", 4097, false}, {"-1", -1, false}};
  for (const Case& c : cases) {
    Workshop w = block_kind<Workshop>();
    // Writes at most 4096 real orders. The counts 4097 and -1 exist only as the number patched in
    // below.
    for (s64 i = 0; i < (c.count > 0 ? c.count : 0) && i < 4096; i++) array_add(w.orders, craft_order(u64(i), 1));
    std::vector<u8> bytes = encode(w);
    std::vector<u8> count = le(u64(c.count), 8);
    // The order count is at 85: the 83-byte head, then one byte each for the workshop's type and
    // state.
    std::copy(count.begin(), count.end(), bytes.begin() + 85);
    Workshop read;
    // Starts as the opposite of the expected result, so the check passes only if decode sets it.
    bool ok = !c.ok;
    Packet p = decode(bytes, &read, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(p.failed, !c.ok) << c.name;
  }
}

// Source and destination get different values for members that are not sent, and the destination
// must keep its own. Decoding into a live object therefore updates it without wiping local state.
TEST_F(BlockWire, ReadsNeverTouchMembersOffTheWire) {
  Workshop source = block_kind<Workshop>();
  // The flag travels but the recipe does not, so after a read the flag can be true beside whatever
  // recipe the receiver already had.
  source.has_active_recipe = true;
  source.block.footprint = {3, 3};
  source.block.revision = 40;
  Workshop read;
  read.active_recipe.input_count = 5;
  read.active_recipe.primary_output = &type_info_Bread;
  array_add(read.item_slots.slots, ItemSlot{});
  read.block.footprint = {2, 2};
  read.block.revision = 9;
  bool ok = false;
  decode(encode(source), &read, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(read.has_active_recipe);
  EXPECT_EQ(read.active_recipe.input_count, 5);
  EXPECT_EQ(read.active_recipe.primary_output, &type_info_Bread);
  EXPECT_EQ(read.item_slots.slots.count, 1);
  EXPECT_EQ(read.block.footprint, (vec2l{2, 2}));
  EXPECT_EQ(read.block.revision, 9u);

  Tree tree = block_kind<Tree>();
  tree.economic_producer_id = 1;
  Tree tree_read;
  tree_read.economic_producer_id = 2;
  // The producer id differs on each side (1 and 2), so a value that travelled by mistake would be
  // seen.
  decode(encode(tree), &tree_read, &ok);
  EXPECT_EQ(tree_read.economic_producer_id, 2u);
  Bed bed = block_kind<Bed>();
  bed.sleeping_quorl_id = 3;
  Bed bed_read;
  bed_read.sleeping_quorl_id = 4;
  decode(encode(bed), &bed_read, &ok);
  EXPECT_EQ(bed_read.sleeping_quorl_id, 4u);
}

// These defaults matter to the tests above: a failed or partial read leaves them in place, and
// unsent members keep them.
TEST_F(BlockWire, InitialisersSetTheDeclaredDefaults) {
  EXPECT_EQ(Bush{}.block.health, 100);
  EXPECT_EQ(Bush{}.bushstate, BUSH_STATE::GROWING);
  EXPECT_EQ(Bush{}.material, 64);
  EXPECT_EQ(IronOre{}.material, 4);
  // Health depends on the kind: a Bush starts at 100 while a Door starts at 0.
  EXPECT_EQ(Door{}.block.health, 0);
  EXPECT_EQ(Door{}.block.footprint, (vec2l{1, 1}));
  EXPECT_EQ(Door{}.block.revision, 1u);
  // A Door's object type is Block, the same as for other block kinds; which block it is comes from
  // block_type.
  EXPECT_EQ(Door{}.block.object.object_type, &type_info_Block);
  // A plain Block has no kind of its own, so code that handles one must expect a null block_type.
  EXPECT_EQ(Block{}.block_type, nullptr);
  EXPECT_EQ(CraftOrder{}.object.object_type, &type_info_CraftOrder);
}

}  // namespace
