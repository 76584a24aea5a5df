// Byte layouts of the task record and its nineteen kinds.
#include <memory>

#include "wire_test_support.h"

namespace record_wire_tasks_test {

namespace {

using TaskWire = Wire_Frame;

std::vector<Bytes_At> with(std::vector<Bytes_At> head, std::initializer_list<Bytes_At> more) {
  head.insert(head.end(), more);
  return head;
}

// A task head whose server-only members are all set: none of them may show up in the bytes.
void fill_head(Task& t, std::initializer_list<u64> children) {
  t.id = task_id{0x0102030405060708};
  t.owner_id = player_id{0x21};
  t.parent_id = task_id{0x31};
  t.assigned_quorl_id = entity_id{0x41};
  t.state = TASK_STATE::RUNNING;
  t.revision = 5;
  t.executor_unit_id = simulation_unit_id{6};
  t.executor_unit_epoch = 7;
  for (u64 c : children) array_add(t.children, task_id{c});
  // A negative x beside a positive y shows that the sign survives in eight bytes and that the two
  // are not swapped.
  t.location = {{-5, 6}};
  t.tool = {TOOL_ACTION::MINING, TASK_TOOL_REQUIREMENT::REQUIRED, 3};
  t.claimed_tool_id = item_id{8};
  t.walk_failed = true;
  t.next_assignment_attempt_time = 9.5;
  t.assignment_retries[7] = {entity_id{10}, 11.0};
}

// T's initialiser sets the object kind and the task kind, and fill_head leaves both alone. It does
// overwrite the tool that kinds such as MineOreTask start with, so defaults are tested on fresh
// records instead.
template <typename T>
T task_kind(std::initializer_list<u64> children = {}) {
  T v;
  fill_head(v.task, children);
  return v;
}

// The 59 + 8n bytes of the Task part.
std::vector<Bytes_At> task_head(u8 kind, std::initializer_list<u64> children = {}) {
  // Two kind bytes and four ids bring the state to 34 and the child count to 35. The children
  // start at 43 and push the location back: with two of them x is at 59, y at 67 and the kind's
  // own members start at 75. Without children those start at 59.
  s64 n = s64(children.size());
  std::vector<Bytes_At> out = {{0, {9, kind}},
                               {2, le(0x0102030405060708, 8)},
                               {10, le(0x21, 8)},
                               {18, le(0x31, 8)},
                               {26, le(0x41, 8)},
                               {34, {3}},
                               {35, le(u64(n), 8)},
                               {43 + 8 * n, le(u64(-5), 8)},
                               {51 + 8 * n, le(6, 8)}};
  s64 k = 0;
  for (u64 c : children) out.push_back({43 + 8 * k++, le(c, 8)});
  return out;
}

TEST_F(TaskWire, EveryKindEncodesToItsStatedBytes) {
  // For a task with children the rows add eight bytes per child. BuildTask has two, so its block
  // id is expected at B + 16 = 75, and CraftTask with one starts at B + 8.
  const s64 B = 59;  // start of a kind's own members without children
  auto build = task_kind<BuildTask>({0xAA, 0xBB});
  build.blockid = block_id{0xB1};
  auto buildsite = task_kind<BuildsiteHaulTask>();
  buildsite.haul_state = HAUL_STATE::HAULING;
  buildsite.has_found_item = true;
  buildsite.itemid = item_id{0x17};
  buildsite.blockid = block_id{0xB1};
  auto craft_haul = task_kind<CraftHaulTask>();
  craft_haul.haul_state = HAUL_STATE::GRABBING;
  craft_haul.workshopid = block_id{0x33};
  craft_haul.item_type = &type_info_Flour;
  // Takes four bytes at 69. The flag follows at 73 and the item id at 74, with no padding between
  // them.
  craft_haul.itemamount = 4;
  craft_haul.has_found_item = true;
  craft_haul.itemid = item_id{0x17};
  auto craft = task_kind<CraftTask>({0xCC});
  craft.workshopid = block_id{0x33};
  craft.craftorderid = craftorder_id{0x44};
  craft.item_type = &type_info_Bread;
  auto deposit = task_kind<ExchangeDepositTask>();
  deposit.haul_state = HAUL_STATE::HAULING;
  deposit.itemid = item_id{0x17};
  deposit.exchangeid = block_id{0xE1};
  // This kind names its item by text, where CraftTask sends a one-byte kind. The three letters
  // move the amount from B + 25 to B + 28 and lengthen the record from 92 to 95 bytes.
  deposit.item_type_name = string_view_of("Log");
  deposit.amount = 250;
  // The name is left empty. Its count of 0 is still sent, so the amount comes at B + 16.
  auto withdraw = task_kind<ExchangeWithdrawTask>();
  withdraw.exchangeid = block_id{0xE1};
  withdraw.amount = 12;
  auto gather = task_kind<GatherTask>();
  gather.bushid = block_id{0x51};
  auto hunt = task_kind<HuntTask>();
  hunt.target = entity_id{0x52};
  auto reap = task_kind<ReapTask>();
  reap.wheatid = block_id{0x53};
  auto sow = task_kind<SowTask>();
  sow.wheatid = block_id{0x54};
  auto stockpile = task_kind<StockpileHaulTask>();
  stockpile.haul_state = HAUL_STATE::GRABBING;
  stockpile.itemid = item_id{0x17};
  stockpile.stockpileid = stockpile_id{0x55};
  stockpile.source_location = {{7, -8}};
  auto woodcut = task_kind<WoodCutTask>();
  woodcut.treeid = block_id{0x56};
  auto mine = task_kind<MineOreTask>();
  mine.oreid = block_id{0x57};
  auto eat = task_kind<EatTask>();
  eat.itemid = item_id{0x17};
  eat.target_quorl_id = entity_id{0x41};
  auto sleep = task_kind<SleepTask>();
  sleep.bedid = block_id{0x58};
  sleep.target_quorl_id = entity_id{0x41};
  auto cart_load = task_kind<CartLoadTask>();
  cart_load.haul_state = HAUL_STATE::HAULING;
  cart_load.has_found_item = true;
  cart_load.itemid = item_id{0x17};
  cart_load.cartid = entity_id{0x59};
  cart_load.item_type = &type_info_RawMeat;
  auto cart_deploy = task_kind<CartDeployTask>();
  cart_deploy.haul_state = HAUL_STATE::GRABBING;
  cart_deploy.has_found_item = true;
  cart_deploy.itemid = item_id{0x5A};
  // Its own members are a state byte, two ids and two positions, 1 + 16 + 32 = 49 bytes. Two
  // children bring the record to 59 + 16 + 49 = 124, and the row writes the offsets out from 75.
  auto trade_run = task_kind<TradeRunTask>({0xAA, 0xBB});
  trade_run.trade_state = TRADE_RUN_STATE::OUTBOUND;
  trade_run.cartid = entity_id{0x59};
  trade_run.exchangeid = block_id{0xE1};
  trade_run.exchange_pos = {{100, -200}};
  trade_run.home_pos = {{-3, 4}};
  // A Task on its own is none of the nineteen kinds, so its kind byte is 0 and the record ends
  // after the 59 bytes of the head.
  Task bare;
  fill_head(bare, {});
  Array<task_id> ids;
  array_add(ids, task_id{1});
  array_add(ids, task_id{u64(-1)});

  std::vector<Golden_Row> rows = {
      {"BuildTask with two children", encode(build), 59 + 16 + 8,
       with(task_head(1, {0xAA, 0xBB}), {{B + 16, le(0xB1, 8)}})},
      {"BuildsiteHaulTask", encode(buildsite), 59 + 18,
       with(task_head(2), {{B, {2, 1}}, {B + 2, le(0x17, 8)}, {B + 10, le(0xB1, 8)}})},
      {"CraftHaulTask: has_found_item right after itemamount", encode(craft_haul), 59 + 23,
       with(task_head(3), {{B, {1}}, {B + 1, le(0x33, 8)}, {B + 9, {11}}, {B + 10, le(4, 4)}, {B + 14, {1}}, {B + 15, le(0x17, 8)}})},
      {"CraftTask with one child", encode(craft), 59 + 8 + 17,
       with(task_head(4, {0xCC}), {{B + 8, le(0x33, 8)}, {B + 16, le(0x44, 8)}, {B + 24, {10}}})},
      {"ExchangeDepositTask naming Log", encode(deposit), 59 + 33 + 3,
       with(task_head(5), {{B, {2}},
                           {B + 1, le(0x17, 8)},
                           {B + 9, le(0xE1, 8)},
                           {B + 17, le(3, 8)},
                           {B + 25, {'L', 'o', 'g'}},
                           {B + 28, le(250, 8)}})},
      {"ExchangeWithdrawTask with an empty name", encode(withdraw), 59 + 24,
       with(task_head(6), {{B, le(0xE1, 8)}, {B + 8, le(0, 8)}, {B + 16, le(12, 8)}})},
      {"GatherTask", encode(gather), 67, with(task_head(7), {{B, le(0x51, 8)}})},
      {"HuntTask", encode(hunt), 67, with(task_head(8), {{B, le(0x52, 8)}})},
      {"ReapTask", encode(reap), 67, with(task_head(9), {{B, le(0x53, 8)}})},
      {"SowTask", encode(sow), 67, with(task_head(10), {{B, le(0x54, 8)}})},
      {"StockpileHaulTask", encode(stockpile), 59 + 33,
       with(task_head(11), {{B, {1}}, {B + 1, le(0x17, 8)}, {B + 9, le(0x55, 8)}, {B + 17, le(7, 8)}, {B + 25, le(u64(-8), 8)}})},
      {"WalkTask without children", encode(task_kind<WalkTask>()), 59, with(task_head(12), {{35, le(0, 8)}})},
      {"WoodCutTask", encode(woodcut), 67, with(task_head(13), {{B, le(0x56, 8)}})},
      {"MineOreTask", encode(mine), 67, with(task_head(14), {{B, le(0x57, 8)}})},
      {"EatTask", encode(eat), 59 + 16, with(task_head(15), {{B, le(0x17, 8)}, {B + 8, le(0x41, 8)}})},
      {"SleepTask", encode(sleep), 59 + 16, with(task_head(16), {{B, le(0x58, 8)}, {B + 8, le(0x41, 8)}})},
      {"CartLoadTask", encode(cart_load), 59 + 19,
       with(task_head(17), {{B, {2, 1}}, {B + 2, le(0x17, 8)}, {B + 10, le(0x59, 8)}, {B + 18, {9}}})},
      {"CartDeployTask", encode(cart_deploy), 59 + 10, with(task_head(18), {{B, {1, 1}}, {B + 2, le(0x5A, 8)}})},
      {"TradeRunTask with two children", encode(trade_run), 124,
       with(task_head(19, {0xAA, 0xBB}), {{75, {1}},
                                          {76, le(0x59, 8)},
                                          {84, le(0xE1, 8)},
                                          {92, le(100, 8)},
                                          {100, le(u64(-200), 8)},
                                          {108, le(u64(-3), 8)},
                                          {116, le(4, 8)}})},
      {"bare Task writes no kind", encode(bare), 59, task_head(0)},
      {"array of task ids", encode(ids), 24, {{0, le(2, 8)}, {8, le(1, 8)}, {16, le(u64(-1), 8)}}},
  };
  for (const Golden_Row& row : rows) check_golden(row);
}

// Every kind's fresh record: object kind TASK, its own number, and 59 bytes plus its own.
TEST_F(TaskWire, FreshKindsStartWithTheirNumbersAndHaveTheirStatedLength) {
  // Entry i belongs to kind number i + 1, so the order must follow the kind table. The records are
  // fresh, with no children and empty names: ExchangeDepositTask counts 33 here but 36 when it
  // names Log.
  const s64 own_bytes[] = {8, 18, 23, 17, 33, 24, 8, 8, 8, 8, 33, 0, 8, 8, 16, 16, 19, 10, 49};
  // Has to hold before the loop, which uses one index for both tables. A new kind needs its length
  // added to own_bytes.
  ASSERT_EQ(kind_family_TASK_TYPE.count, 19);
  for (s32 i = 0; i < kind_family_TASK_TYPE.count; i++) {
    const Type_Info* t = kind_family_TASK_TYPE.kinds[i];
    // The loop knows the types only through the table, so it takes t->size raw bytes and lets
    // initialize build the record in them. packet_write must come after that, since the kind bytes
    // checked below are set by the initialiser.
    auto storage = std::make_unique<u8[]>(size_t(t->size));
    t->initialize(storage.get());
    Packet p;
    t->packet_write(p, storage.get());
    ASSERT_EQ(p.writehead, 59 + own_bytes[i]) << t->name;
    EXPECT_EQ(p.buffer[0], 9) << t->name;
    EXPECT_EQ(p.buffer[1], i + 1) << t->name;
  }
}

TEST_F(TaskWire, OutOfRangeKindBytesReadAsEmptyAndTheReadGoesOn) {
  // Task kinds run from 1 to 19, so 0 and 20 are the nearest misses. Offset 75 is the item kind of
  // CraftTask, 59 + 16, which is the last byte of the record.
  struct Case {
    const char* name;
    s64 offset;
    u8 byte;
  } cases[] = {{"task kind 0", 1, 0},     {"task kind 20", 1, 20},    {"task kind 255", 1, 255},
               {"object kind 11", 0, 11}, {"object kind 255", 0, 255}, {"item kind 13", 75, 13}};
  auto craft = task_kind<CraftTask>();
  craft.item_type = &type_info_Bread;
  craft.craftorderid = craftorder_id{0x44};
  for (const Case& c : cases) {
    std::vector<u8> bytes = encode(craft);
    bytes[size_t(c.offset)] = c.byte;
    CraftTask read;
    bool ok = false;
    Packet p = decode(bytes, &read, &ok);
    EXPECT_TRUE(ok) << c.name;
    // The full length of a childless CraftTask, 59 + 17: an unknown kind uses up its one byte like
    // a known one.
    EXPECT_EQ(p.readhead, 76) << c.name;
    const Type_Info* got = c.offset == 0 ? read.task.object.object_type : c.offset == 1 ? read.task.task_type : read.item_type;
    EXPECT_EQ(got, &type_info_Empty) << c.name;
    EXPECT_EQ(read.craftorderid, craftorder_id{0x44}) << c.name;
  }

  // A bare task's kind byte 0 reads back as Empty, never as no reference at all.
  Task bare;
  bool ok = false;
  decode(encode(bare), &bare, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(bare.task_type, &type_info_Empty);

  // The reader stores the kind it is given: choosing the right reader is the caller's business.
  auto gather = task_kind<GatherTask>();
  // GatherTask and HuntTask both have 67 bytes with a single id at 59. The wrong reader therefore
  // succeeds and puts the bush id 0x51 into target, and only task_type tells that the record is
  // not a hunt.
  gather.bushid = block_id{0x51};
  HuntTask hunt;
  decode(encode(gather), &hunt, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(hunt.task.task_type, &type_info_GatherTask);
  EXPECT_EQ(hunt.target, entity_id{0x51});
}

TEST_F(TaskWire, ChildrenCountsOutsideTheLimitFailTheRead) {
  // Builds a packet with n children numbered from 1, so the last of 4096 has the id 4096. The
  // writer accepts 4097 as well; the limit is tested on the reading side.
  auto many = [](s64 n) {
    WalkTask w;
    for (s64 i = 0; i < n; i++) array_add(w.task.children, task_id{u64(i + 1)});
    return encode(w);
  };
  std::vector<u8> negative = many(0);
  std::vector<u8> minus_one = le(u64(-1), 8);
  // Replaces the child count at 35 with -1 and leaves the rest of a valid packet alone.
  std::copy(minus_one.begin(), minus_one.end(), negative.begin() + 35);
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    bool ok;
  } cases[] = {{"4096 accepted", many(4096), true}, {"4097 refused", many(4097), false}, {"-1 refused", negative, false}};
  for (const Case& c : cases) {
    WalkTask read;
    // The existing child shows what the read did to the array. On success it is replaced, giving
    // 4096 entries and not 4097; on a refused count it stays as the only one.
    array_add(read.task.children, task_id{77});
    read.task.location = {{1, 1}};
    bool ok = !c.ok;
    Packet p = decode(c.bytes, &read, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(p.failed, !c.ok) << c.name;
    if (c.ok) {
      ASSERT_EQ(read.task.children.count, 4096) << c.name;
      EXPECT_EQ(read.task.children[4095], task_id{4096}) << c.name;
      // The 0 comes from the sender's fresh WalkTask and replaces the 1 set above, so the read
      // went on past the children. After a refused count the 1 remains.
      EXPECT_EQ(read.task.location.x, 0) << c.name;
    } else {
      ASSERT_EQ(read.task.children.count, 1) << c.name;  // the array is left as it was
      EXPECT_EQ(read.task.children[0], task_id{77}) << c.name;
      EXPECT_EQ(read.task.location.x, 1) << c.name;
    }
  }
}

TEST_F(TaskWire, PacketEndingInsideTheHeaderRunKeepsOnlyTheKindBytes) {
  std::vector<u8> bytes = encode(task_kind<SowTask>());
  // Keeps the kind bytes, the id, the owner and half of the parent id. The id and owner have
  // arrived in full, but they belong to the broken run, so id stays 1 and owner_id stays 0 instead
  // of becoming 0x21.
  bytes.resize(2 + 20);
  SowTask read;
  read.task.object.object_type = nullptr;
  read.task.task_type = nullptr;
  read.task.id = task_id{1};
  read.task.state = TASK_STATE::CANCELLED;
  bool ok = true;
  Packet p = decode(bytes, &read, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(read.task.object.object_type, &type_info_Task);
  EXPECT_EQ(read.task.task_type, &type_info_SowTask);
  EXPECT_EQ(read.task.id, task_id{1});
  EXPECT_EQ(read.task.owner_id, player_id{0});
  EXPECT_EQ(read.task.state, TASK_STATE::CANCELLED);
}

TEST_F(TaskWire, ReadsNeverTouchMembersOffTheWire) {
  // fill_head gives the sender its own values for the members tested here, such as revision 5
  // against the reader's 50, so one that travelled by mistake would be seen.
  auto source = task_kind<TradeRunTask>({1, 2, 3});
  TradeRunTask read;
  read.task.revision = 50;
  read.task.executor_unit_id = simulation_unit_id{51};
  read.task.executor_unit_epoch = 52;
  read.task.tool = {TOOL_ACTION::WOODCUTTING, TASK_TOOL_REQUIREMENT::OPTIONAL, 53};
  read.task.claimed_tool_id = item_id{54};
  // The sender has true here, so the value must be false on this side for the check to tell
  // anything.
  read.task.walk_failed = false;
  read.task.next_assignment_attempt_time = 55.0;
  read.task.assignment_retries[0] = {entity_id{56}, 57.0};
  bool ok = false;
  decode(encode(source), &read, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read.task.children.count, 3);
  EXPECT_EQ(read.task.location.y, 6);
  EXPECT_EQ(read.task.revision, 50u);
  EXPECT_EQ(read.task.executor_unit_id, simulation_unit_id{51});
  EXPECT_EQ(read.task.executor_unit_epoch, 52u);
  EXPECT_EQ(read.task.tool.action, TOOL_ACTION::WOODCUTTING);
  EXPECT_EQ(read.task.tool.minimum_power, 53);
  EXPECT_EQ(read.task.claimed_tool_id, item_id{54});
  EXPECT_FALSE(read.task.walk_failed);
  EXPECT_EQ(read.task.next_assignment_attempt_time, 55.0);
  EXPECT_EQ(read.task.assignment_retries[0].quorl_id, entity_id{56});
  // The sender filled entry 7 and the reader filled entry 0. Finding 56 in entry 0 and nothing in
  // entry 7 shows that the retries were neither copied nor cleared.
  EXPECT_EQ(read.task.assignment_retries[7].quorl_id, entity_id{0});
}

TEST_F(TaskWire, InitialisersSetTheDeclaredDefaults) {
  // The tool depends on the kind: woodcutting and mining tasks start with their action, while a
  // BuildTask starts with NONE. For woodcutting the tool is optional with a minimum power of 0.
  WoodCutTask w;
  EXPECT_EQ(w.task.object.object_type, &type_info_Task);
  EXPECT_EQ(w.task.task_type, &type_info_WoodCutTask);
  EXPECT_EQ(w.task.tool.action, TOOL_ACTION::WOODCUTTING);
  EXPECT_EQ(w.task.tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);
  EXPECT_EQ(w.task.tool.minimum_power, 0);
  EXPECT_EQ(MineOreTask{}.task.tool.action, TOOL_ACTION::MINING);
  EXPECT_EQ(BuildTask{}.task.tool.action, TOOL_ACTION::NONE);
  EXPECT_EQ(CraftHaulTask{}.haul_state, HAUL_STATE::START);
  EXPECT_EQ(TradeRunTask{}.trade_state, TRADE_RUN_STATE::TO_CART);
}

}  // namespace

}  // namespace record_wire_tasks_test
