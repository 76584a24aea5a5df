// A quorl's cargo and equipped tool, and the per-kind item spawners, over real pools.
#include "game/entity/quorl_tools.h"

#include <cmath>
#include <functional>

#include "game/entity/creatures.h"
#include "game/simulation/inventory/item_spawners.h"
#include "game/simulation/item_runtime_fixture.h"

namespace {

class Quorl_Tools_Test : public Item_Runtime_Test {
 protected:
  void SetUp() override {
    Item_Runtime_Test::SetUp();
    // Two quorls are needed because a stack held by the wrong one is a case of its own. Only the
    // id of quorl 50 is kept, and quorl() looks it up at each use.
    unit = grass_unit({0, 0}, 2);
    quorl_id = 50;
    add_quorl(unit, 50, centre(4, 4));
    add_quorl(unit, 51, centre(8, 8));
  }
  void TearDown() override {
    // Tests here publish a changed Pickaxe record for the whole kind, not for one stack. A plain
    // one goes back before the base tear-down, or a later test could meet the NaN rate of the last
    // row.
    Pickaxe plain;
    publish_reloaded_cdo(&type_info_Pickaxe, &plain);
    Item_Runtime_Test::TearDown();
  }
  Quorl* quorl() { return get_quorl_raw(quorl_id); }
  // Puts a stack in the quorl's hands without equipping it; a test that wants a tool must set
  // equipped_tool_id to the returned id itself.
  u64 carry(const Type_Info* kind, u64 holder = 50) {
    return held(kind, 1, 7, make_entity_owner(holder), tile(4, 4));
  }
  SimulationUnit* unit = nullptr;
  u64 quorl_id = 0;
};

TEST_F(Quorl_Tools_Test, CargoIsAnyLiveStackButTheTool) {
  EXPECT_FALSE(quorl_has_cargo(nullptr));
  EXPECT_FALSE(quorl_has_cargo(quorl())) << "no slots";
  const u64 axe = carry(&type_info_Axe);
  quorl()->equipped_tool_id = item_id{axe};
  EXPECT_FALSE(quorl_has_cargo(quorl())) << "only the equipped tool";
  const u64 log = carry(&type_info_Log);
  // Only the state changes and the slot is not emptied, so the cargo check has to look at the
  // stack and not just count slots.
  get_item_raw(log)->state = ITEM_STATE::DESTROYED;
  EXPECT_FALSE(quorl_has_cargo(quorl())) << "a destroyed stack";
  carry(&type_info_Berry);
  EXPECT_TRUE(quorl_has_cargo(quorl()));
  quorl()->equipped_tool_id = item_id{0};
  Quorl* other = get_quorl_raw(51);
  other->equipped_tool_id = item_id{carry(&type_info_Axe, 51)};
  EXPECT_FALSE(quorl_has_cargo(other));
}

TEST_F(Quorl_Tools_Test, EquippedToolCases) {
  const f32 nan = std::nanf("");
  struct Row {
    const char* name;
    const Type_Info* kind;
    u64 holder;           // quorl holding the stack
    bool destroyed;
    // Matters to the pickaxe rows only. The axe's 2.0 comes from its own record, which no row
    // changes.
    f32 pickaxe_rate;     // the pickaxe's mining multiplier for this row
    TOOL_ACTION action;
    s32 power;
    bool found;
    f32 multiplier;
  };
  // Being found and being faster are separate answers. The 0.5 pickaxe is found but its rate is
  // raised to 1.0, and the axe asked for with NONE is found but also gives 1.0. With no fitting
  // tool the multiplier is 1.0 too, so work goes on at the plain rate.
  const Row rows[] = {
      {"axe for woodcutting", &type_info_Axe, 50, false, 2.0f, TOOL_ACTION::WOODCUTTING, 1, true, 2.0f},
      {"axe for mining", &type_info_Axe, 50, false, 2.0f, TOOL_ACTION::MINING, 1, false, 1.0f},
      {"axe for any work", &type_info_Axe, 50, false, 2.0f, TOOL_ACTION::NONE, 0, true, 1.0f},
      {"axe without the power", &type_info_Axe, 50, false, 2.0f, TOOL_ACTION::WOODCUTTING, 2, false, 1.0f},
      {"a log is no tool", &type_info_Log, 50, false, 2.0f, TOOL_ACTION::NONE, 0, false, 1.0f},
      {"destroyed axe", &type_info_Axe, 50, true, 2.0f, TOOL_ACTION::WOODCUTTING, 1, false, 1.0f},
      {"axe now held by another quorl", &type_info_Axe, 51, false, 2.0f, TOOL_ACTION::WOODCUTTING, 1, false, 1.0f},
      {"slow pickaxe never slows", &type_info_Pickaxe, 50, false, 0.5f, TOOL_ACTION::MINING, 1, true, 1.0f},
      {"pickaxe with no rate", &type_info_Pickaxe, 50, false, nan, TOOL_ACTION::MINING, 1, true, 1.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pickaxe pickaxe;
    pickaxe.item.tool.capabilities[0].work_rate_multiplier = row.pickaxe_rate;
    ASSERT_TRUE(publish_reloaded_cdo(&type_info_Pickaxe, &pickaxe));
    const u64 id = carry(row.kind, row.holder);
    if (row.destroyed) get_item_raw(id)->state = ITEM_STATE::DESTROYED;
    // The id is equipped whatever the row says, so equipped_tool() itself has to reject a
    // destroyed stack or one held by quorl 51.
    quorl()->equipped_tool_id = item_id{id};
    ItemStack* tool = equipped_tool(quorl(), row.action, row.power);
    EXPECT_EQ(tool != nullptr, row.found);
    if (tool) {
      EXPECT_EQ(tool->id, id);
    }
    // NaN equals nothing, itself included, so this comparison also fails if the bad rate gets
    // through.
    EXPECT_EQ(equipped_tool_work_rate_multiplier(quorl(), row.action, row.power), row.multiplier);
    restart();
  }
  quorl()->equipped_tool_id = item_id{0};
  EXPECT_EQ(equipped_tool(quorl(), TOOL_ACTION::NONE, 0), nullptr);
  EXPECT_EQ(equipped_tool(nullptr, TOOL_ACTION::NONE, 0), nullptr);
  EXPECT_EQ(equipped_tool_work_rate_multiplier(nullptr, TOOL_ACTION::WOODCUTTING, 1), 1.0f);
}

TEST_F(Item_Runtime_Test, EachSpawnerMakesItsKindCountAndOwner) {
  grass_unit({0, 0}, 2);
  struct Row {
    const char* name;
    // Brings the spawners' different argument orders to one shape: pickaxe, axe and gold take the
    // owner first, the others the position. Bed and cart take no owner, so 0 is expected for them.
    std::function<ItemSpawnResult(vec2l)> spawn;
    const Type_Info* kind;
    s64 count;
    u64 owner;
  };
  const Row rows[] = {
      {"pickaxe", [](vec2l p) { return spawn_pickaxe(3, p); }, &type_info_Pickaxe, 1, 3},
      {"axe", [](vec2l p) { return spawn_axe(3, p); }, &type_info_Axe, 1, 3},
      {"gold", [](vec2l p) { return spawn_gold(3, p, 25); }, &type_info_Gold, 25, 3},
      {"log", [](vec2l p) { return spawn_log(p, 4, 3); }, &type_info_Log, 4, 3},
      {"iron ore", [](vec2l p) { return spawn_iron_ore_item(p, 5, 3); }, &type_info_IronOreItem, 5, 3},
      {"wheat", [](vec2l p) { return spawn_itemwheat(p, 6, 3); }, &type_info_ItemWheat, 6, 3},
      {"berry", [](vec2l p) { return spawn_berry(p, 7, 3); }, &type_info_Berry, 7, 3},
      {"bread", [](vec2l p) { return spawn_bread(p, 8, 3); }, &type_info_Bread, 8, 3},
      {"flour", [](vec2l p) { return spawn_flour(p, 9, 3); }, &type_info_Flour, 9, 3},
      {"raw meat", [](vec2l p) { return spawn_raw_meat(p, 10, 3); }, &type_info_RawMeat, 10, 3},
      {"bed", [](vec2l p) { return spawn_itembed(p, 2); }, &type_info_ItemBed, 2, 0},
      {"cart", [](vec2l p) { return spawn_itemcart(p, 1); }, &type_info_ItemCart, 1, 0},
  };
  s64 x = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own tile, x from 0 to 11 on y = 2, so no stack can join the one before and
    // the operation must be CREATE.
    const vec2l pos{x++, 2};
    ItemSpawnResult r = row.spawn(pos);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.operation, ItemSpawnOperation::CREATE);
    const ItemStack* stack = get_item(r.id);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->item_type, row.kind);
    EXPECT_EQ(stack->count, row.count);
    EXPECT_EQ(stack->owner_id, row.owner);
    world_tile at;
    ASSERT_TRUE(get_item_pos(r.id, &at));
    EXPECT_EQ(at, world_tile{pos});
  }
  // Tile x = 1000 lies outside the only unit made here. The gold below has a valid tile, so its
  // count of 0 is what is refused.
  EXPECT_EQ(spawn_log({1000, 0}, 4, 3).error, ItemSpawnError::MISSING_SIMULATION_UNIT);
  EXPECT_EQ(spawn_gold(3, {1, 1}, 0).error, ItemSpawnError::INVALID_COUNT);
}

}  // namespace
