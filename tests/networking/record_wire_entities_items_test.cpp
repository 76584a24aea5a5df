// Byte layouts of creatures, items, stacks, slots, orders and transactions.
#include "wire_test_support.h"

namespace record_wire_entities_items_test {

namespace {

using EntityItemWire = Wire_Frame;

// Fills the part that Cow, Pig, Cart and Quorl share and leaves the kind to T's own initialiser.
// The eight bytes of the id all differ, so a shifted offset or a reversed byte order shows up. The
// revision and unit id have no bytes in entity_head.
template <typename T>
T creature() {
  T v;
  v.entity.id = entity_id{0x0102030405060708};
  v.entity.owner_id = player_id{44};
  v.entity.p = {1.5f, -2.0f};
  v.entity.v = {3.0f, 4.0f};
  v.entity.a = {0.0f, 0.25f};
  v.entity.health = 90;
  v.entity.lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::FROZEN;
  v.entity.revision = 17;
  v.entity.unit_id = simulation_unit_id{5};
  return v;
}

// Two kind bytes, two ids, six floats, health and one state byte: 2 + 16 + 24 + 4 + 1 = 47. The
// flags NONE and FROZEN together give the 0x05 at 46. entity_type is 1 for Cow, 2 for Quorl, 3 for
// Pig and 4 for Cart.
std::vector<Bytes_At> entity_head(u8 entity_type) {
  return {{0, {3, entity_type}},
          {2, le(0x0102030405060708, 8)},
          {10, le(44, 8)},
          {18, le_f32(1.5f)},
          {22, le_f32(-2.0f)},
          {26, le_f32(3.0f)},
          {30, le_f32(4.0f)},
          {34, le_f32(0.0f)},
          {38, le_f32(0.25f)},
          {42, le(90, 4)},
          {46, {0x05}}};
}

// Works on its own copy of the head. The added offsets count from the start of the record, not
// from the end of the head, and need not ascend.
std::vector<Bytes_At> with(std::vector<Bytes_At> head, std::initializer_list<Bytes_At> more) {
  head.insert(head.end(), more);
  return head;
}

Quorl named_quorl(const char* name) {
  Quorl q = creature<Quorl>();
  q.target_p = {8.0f, 9.0f};
  q.name = string_view_of(name);
  q.speed = 40.0f;
  q.abilities.attack = 2;
  q.abilities.agility = 7;
  q.hunger = 55.5f;
  q.equipped_tool_id = item_id{600};
  q.selected = true;
  q.target_item_for_building = item_id{700};
  q.state = QUORL_STATE::HAULING;
  q.taskid = task_id{800};
  q.assigned = true;
  return q;
}

// n is the byte length of the name, the only part of a Quorl that varies in size on the wire. The
// count sits at 55, the text at 63, and later members move by n: speed is at 63 for an empty name
// and at 69 for Adalia. The caller adds the text itself.
std::vector<Bytes_At> quorl_bytes(s64 n) {
  return with(entity_head(2), {{47, le_f32(8.0f)},
                               {51, le_f32(9.0f)},
                               {55, le(u64(n), 8)},
                               {63 + n, le_f32(40.0f)},
                               {67 + n, le(2, 4)},
                               {91 + n, le(7, 4)},
                               {95 + n, le_f32(55.5f)},
                               {99 + n, le(600, 8)},
                               {107 + n, {1}},
                               {108 + n, le(700, 8)},
                               {116 + n, {10}},
                               {117 + n, le(800, 8)},
                               {125 + n, {1}}});
}

// The item type shrinks from a pointer to one byte, 5 for Log. The record is 1 + 8 + 8 + 1 + 8 + 1
// = 27 bytes, which leaves no room for the revision set here.
ItemStack stack() {
  ItemStack s;
  s.id = 0xA1A2A3A4A5A6A7A8;
  s.owner_id = 3;
  s.item_type = &type_info_Log;
  s.count = 1000000;
  s.state = ITEM_STATE::RESERVED;
  s.revision = 12;
  return s;
}

// An owner kind byte, five eight-byte values and a state byte make 42, so pool_id adds nothing.
// The -1 checks that a negative tile coordinate keeps its sign across all eight bytes.
ItemSlot slot() {
  ItemSlot s;
  s.owner = {OWNER_KIND::ENTITY, 0x55};
  s.pos = {{-1, 2}};
  s.index = 4;
  s.stack_id = 0xA1A2A3A4A5A6A7A8;
  s.state = ITEM_SLOT_STATE::OCCUPIED;
  s.pool_id = 6;
  return s;
}

// Leaves order_type alone: T's initialiser must set it, which gives BidOrder kind 2 and AskOrder
// kind 1 in the rows. The two parts of the time have their top bits set, so a value narrowed to
// four bytes would not match.
template <typename T>
T order() {
  T o;
  o.order.owner_id = 21;
  o.order.item_type = &type_info_Bread;
  o.order.price = 15;
  o.order.volume = 100;
  o.order.time = {0xFFFFFFFFFFFFFFF0, -1};
  o.id = 0xC0FFEE;
  return o;
}

// The id belongs to BidOrder and AskOrder, not to the Order inside them, so it comes last at 43. A
// lone Order ends there.
std::vector<Bytes_At> order_bytes(u8 order_type, bool with_id = true) {
  std::vector<Bytes_At> out = {{0, {6, order_type}}, {2, le(21, 8)},   {10, {10}}, {11, le(15, 8)},
                               {19, le(100, 8)},     {27, le(0xFFFFFFFFFFFFFFF0, 8)}, {35, le(u64(-1), 8)}};
  if (with_id) out.push_back({43, le(0xC0FFEE, 8)});
  return out;
}

TEST_F(EntityItemWire, EveryRecordEncodesToItsStatedBytes) {
  Cow cow = creature<Cow>();
  cow.target_p = {10.0f, 11.0f};
  cow.state = COW_STATE::EATING;
  cow.eatingspeed = 2.0f;
  cow.eatingtimer = 3.0f;
  // Only the state is set, so the 1.0f at 56 and the 5.0f at 60 in the Pig row come from Pig's
  // initialiser. Changing those defaults breaks this test as well.
  Pig pig = creature<Pig>();
  pig.state = PIG_STATE::WALKING;
  Cart cart = creature<Cart>();
  cart.state = CART_STATE::HITCHED;
  cart.hitched_quorl_id = entity_id{0x99};
  cart.target_p = {5.0f, 6.0f};
  Axe axe;
  // The four capabilities start at 3 and take nine bytes each: an action, a float and a power.
  // Index 3 begins at 3 + 3 * 9 = 30, so its power lies at 35, the last four bytes of the 39.
  axe.item.tool.capabilities[3].power = 9;
  Transaction t;
  t.id = 1;
  t.buyer_id = 2;
  t.seller_id = 3;
  t.item_type = &type_info_Flour;
  t.price = 4;
  t.volume = 5;
  t.time = {6, 7};
  t.game_created = 86400.5;

  // A row holds a name, the encoded bytes, their full length and the bytes expected at given
  // offsets. It may list only some of them, as ItemCart does with two out of 39.
  std::vector<Golden_Row> rows = {
      {"Object", encode(Object{&type_info_Item}), 1, {{0, {4}}}},
      {"Entity", encode(creature<Cow>().entity), 47, entity_head(1)},
      {"Cow", encode(cow), 64,
       with(entity_head(1), {{47, le_f32(10.0f)}, {51, le_f32(11.0f)}, {55, {3}}, {56, le_f32(2.0f)}, {60, le_f32(3.0f)}})},
      {"Pig", encode(pig), 64, with(entity_head(3), {{55, {2}}, {56, le_f32(1.0f)}, {60, le_f32(5.0f)}})},
      {"Cart", encode(cart), 64, with(entity_head(4), {{47, {2}}, {48, le(0x99, 8)}, {56, le_f32(5.0f)}, {60, le_f32(6.0f)}})},
      {"Quorl with an empty name", encode(named_quorl("")), 126, quorl_bytes(0)},
      {"Quorl named Adalia", encode(named_quorl("Adalia")), 132, with(quorl_bytes(6), {{63, {'A', 'd', 'a', 'l', 'i', 'a'}}})},
      {"Berry", encode(Berry{}), 39, {{0, {4, 1}}, {2, {0}}, {3, {0}}, {4, le_f32(1.0f)}, {8, le(0, 4)}}},
      {"Axe", encode(axe), 39,
       {{0, {4, 6}}, {2, {1}}, {3, {1}}, {4, le_f32(2.0f)}, {8, le(1, 4)}, {12, {0}}, {30, {0}}, {31, le_f32(1.0f)}, {35, le(9, 4)}}},
      {"ItemCart", encode(ItemCart{}), 39, {{0, {4, 12}}}},
      {"ItemStack", encode(stack()), 27,
       {{0, {5}}, {1, le(0xA1A2A3A4A5A6A7A8, 8)}, {9, le(3, 8)}, {17, {5}}, {18, le(1000000, 8)}, {26, {2}}}},
      {"ItemSlot", encode(slot()), 42,
       {{0, {3}}, {1, le(0x55, 8)}, {9, le(u64(-1), 8)}, {17, le(2, 8)}, {25, le(4, 8)}, {33, le(0xA1A2A3A4A5A6A7A8, 8)}, {41, {4}}}},
      {"Order", encode(order<BidOrder>().order), 43, order_bytes(2, false)},
      {"BidOrder", encode(order<BidOrder>()), 51, order_bytes(2)},
      {"AskOrder", encode(order<AskOrder>()), 51, order_bytes(1)},
      {"Transaction", encode(t), 66,
       {{0, {10}}, {1, le(1, 8)}, {9, le(2, 8)}, {17, le(3, 8)}, {25, {11}}, {26, le(4, 8)}, {34, le(5, 8)}, {42, le(6, 8)},
        {50, le(7, 8)}, {58, le_f64(86400.5)}}},
  };
  for (const Golden_Row& row : rows) check_golden(row);
}

TEST_F(EntityItemWire, ArraysAreACountThenTheElements) {
  Array<ItemStack> stacks;
  Array<ItemSlot> slots;
  Array<BidOrder> bids;
  Array<AskOrder> asks;
  Array<Transaction> trades;
  for (int i = 0; i < 3; i++) {
    array_add(stacks, stack());
    array_add(slots, slot());
    array_add(bids, order<BidOrder>());
    array_add(asks, order<AskOrder>());
    array_add(trades, Transaction{});
  }
  struct Case {
    const char* name;
    std::vector<u8> encoded;
    s64 element;
  } cases[] = {{"ItemStack", encode(stacks), 27}, {"ItemSlot", encode(slots), 42}, {"BidOrder", encode(bids), 51},
               {"AskOrder", encode(asks), 51},     {"Transaction", encode(trades), 66}};
  for (const Case& c : cases) {
    // An assert, since the next line takes the first eight bytes and needs them to exist. Three
    // stacks come to 8 + 3 * 27 = 89.
    ASSERT_EQ(s64(c.encoded.size()), 8 + 3 * c.element) << c.name;
    EXPECT_EQ(std::vector<u8>(c.encoded.begin(), c.encoded.begin() + 8), le(3, 8)) << c.name;
  }
  EXPECT_EQ(encode(Array<ItemStack>{}), le(0, 8));
}

// A kind byte without a matching type does not fail the read; the reference becomes
// type_info_Empty instead. Orders use 1 and 2, so 0 and 3 are the nearest misses, and item kind 13
// is one past ItemCart's 12.
TEST_F(EntityItemWire, OutOfRangeKindBytesReadAsEmpty) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    s64 offset;
    u8 byte;
  } cases[] = {{"order kind 3", encode(order<BidOrder>()), 1, 3},
               {"order kind 0", encode(order<AskOrder>()), 1, 0},
               {"entity kind 5", encode(creature<Cow>()), 1, 5},
               {"item kind 13", encode(stack()), 17, 13},
               {"object kind 255", encode(stack()), 0, 255}};
  for (Case& c : cases) {
    c.bytes[size_t(c.offset)] = c.byte;
    const Type_Info* got = nullptr;
    bool ok = false;
    // The start of the case name selects the record to decode into, so a new case must begin with
    // order or entity, or it is read as an ItemStack. The AskOrder bytes fit a BidOrder because
    // both have the same layout.
    if (std::string(c.name).rfind("order", 0) == 0) {
      BidOrder o;
      decode(c.bytes, &o, &ok);
      got = o.order.order_type;
    } else if (std::string(c.name).rfind("entity", 0) == 0) {
      Cow cow;
      decode(c.bytes, &cow, &ok);
      got = cow.entity.entity_type;
    } else {
      ItemStack s;
      decode(c.bytes, &s, &ok);
      got = c.offset == 0 ? s.object.object_type : s.item_type;
    }
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(got, &type_info_Empty) << c.name;
  }
}

TEST_F(EntityItemWire, CreatureCutInsideItsRunKeepsOnlyTheKindBytes) {
  std::vector<u8> bytes = encode(creature<Pig>());
  // Thirty bytes end between the two halves of the velocity. The id at 2 to 9 has arrived in full,
  // yet it must stay 1, because it belongs to a run that is read as a whole.
  bytes.resize(30);
  Cow read;
  read.entity.entity_type = nullptr;
  read.entity.id = entity_id{1};
  read.entity.health = 3;
  bool ok = true;
  Packet p = decode(bytes, &read, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(read.entity.object.object_type, &type_info_Entity);
  EXPECT_EQ(read.entity.entity_type, &type_info_Pig);  // stored as read, not checked against Cow
  EXPECT_EQ(read.entity.id, entity_id{1});
  EXPECT_EQ(read.entity.health, 3);
}

TEST_F(EntityItemWire, QuorlNameCountsOutsideTheLimitFailAndLeaveTheNameEmpty) {
  for (s64 count : {s64(4097), s64(-1)}) {
    std::vector<u8> bytes = encode(named_quorl("Bo"));
    std::vector<u8> c = le(u64(count), 8);
    // Overwrites only the count at 55. The text and everything behind it stay as encoded, so the
    // count alone makes the read fail.
    std::copy(c.begin(), c.end(), bytes.begin() + 55);
    Quorl read;
    read.name = string_view_of("old");
    bool ok = true;
    Packet p = decode(bytes, &read, &ok);
    EXPECT_FALSE(ok) << count;
    EXPECT_TRUE(p.failed) << count;
    EXPECT_EQ(read.name.count, 0) << count;
    EXPECT_EQ(read.speed, 32.0f) << count;  // nothing after the name was read
  }
}

TEST_F(EntityItemWire, ReadsNeverTouchMembersOffTheWire) {
  Quorl source = named_quorl("Ka");
  // Sender and reader hold different values in these members, here 1 against 2 and later revision
  // 17 against 99, so one that did travel would show the sender's number.
  source.towed_cart_id = entity_id{1};
  source.next_task_seek_at = 5.0;
  Quorl read;
  array_add(read.entity.item_slots.slots, slot());
  array_add(read.entity.execution_state, u8(7));
  array_add(read.path, world_tile{{1, 1}});
  read.entity.unit_id = simulation_unit_id{88};
  read.entity.revision = 99;
  read.entity.handoff_pending = true;
  read.entity.handoff_tile = {{4, 4}};
  read.towed_cart_id = entity_id{2};
  read.next_task_seek_at = 6.0;
  read.active_timetable_activity = QUORL_TIMETABLE_ACTIVITY::WORK;
  bool ok = false;
  decode(encode(source), &read, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read.name.view(), "Ka");
  EXPECT_EQ(read.entity.item_slots.slots.count, 1);
  EXPECT_EQ(read.entity.execution_state.count, 1);
  EXPECT_EQ(read.path.count, 1);
  EXPECT_EQ(read.entity.unit_id, simulation_unit_id{88});
  EXPECT_EQ(read.entity.revision, 99u);
  EXPECT_TRUE(read.entity.handoff_pending);
  EXPECT_EQ(read.entity.handoff_tile.x, 4);
  EXPECT_EQ(read.towed_cart_id, entity_id{2});
  EXPECT_EQ(read.next_task_seek_at, 6.0);
  EXPECT_EQ(read.active_timetable_activity, QUORL_TIMETABLE_ACTIVITY::WORK);

  ItemStack s;
  s.revision = 50;
  s.finance_sequence = 51;
  decode(encode(stack()), &s, &ok);
  EXPECT_EQ(s.revision, 50u);
  EXPECT_EQ(s.finance_sequence, 51u);
  ItemSlot sl;
  sl.pool_id = 60;
  sl.pool_index = 61;
  decode(encode(slot()), &sl, &ok);
  EXPECT_EQ(sl.pool_id, 60u);
  EXPECT_EQ(sl.pool_index, 61);
  BidOrder b;
  b.removed = true;
  decode(encode(order<BidOrder>()), &b, &ok);
  EXPECT_TRUE(b.removed);
}

// No packet is involved here, but other tests lean on these values: after a refused name, Quorl's
// speed is expected to be still the 32 checked below.
TEST_F(EntityItemWire, InitialisersSetTheDeclaredDefaults) {
  Quorl q;
  EXPECT_EQ(q.entity.object.object_type, &type_info_Entity);
  EXPECT_EQ(q.entity.entity_type, &type_info_Quorl);
  EXPECT_EQ(q.speed, 32.0f);
  EXPECT_EQ(q.hunger, 100.0f);
  EXPECT_EQ(q.abilities.mining, 1);
  EXPECT_EQ(q.state, QUORL_STATE::IDLE);
  EXPECT_EQ(u8(q.entity.lifecycle_state), 0);
  EXPECT_EQ(Cow{}.wander_think_timer, -1.0f);
  EXPECT_EQ(Cart{}.state, CART_STATE::PARKED);
  EXPECT_EQ(Pickaxe{}.item.tool.capabilities[0].action, TOOL_ACTION::MINING);
  EXPECT_EQ(Pickaxe{}.item.tool.capabilities[1].work_rate_multiplier, 1.0f);
  EXPECT_EQ(AskOrder{}.order.order_type, &type_info_AskOrder);
  EXPECT_EQ(Transaction{}.game_created, -1.0);
  EXPECT_EQ(OrderBookSet{}.rawmeat.item_type, &type_info_RawMeat);
}

}  // namespace

}  // namespace record_wire_entities_items_test
