// Tools into a quorl's hands and haul loads picked up: the refusals, the tool swap, the claim
// cleared, and a large stack split into one carry load.
#include "game/simulation/behaviours/behaviour_inventory.h"

#include <functional>

#include "game/entity/creatures.h"
#include "game/simulation/quorl_leaf_fixture.h"

namespace {

using R = BehaviourReturnType;
using Op = CommittedWorldOperation;

// The table-driven tests call TearDown and SetUp by hand at the end of each row, so every row
// starts from a fresh world. Stacks, tasks and ids made in one row must not be used in the next,
// and the last SetUp is paired with the TearDown that gtest runs itself.
class Behaviour_Inventory_Test : public Quorl_Leaf_Test {
 public:  // the rows' set-ups reach the helpers through a reference
  // Puts the carry limit back to its default and publishes a default-constructed Pickaxe before
  // the base fixture goes down, so a test that changes either one cannot influence the next test
  // or row.
  void TearDown() override {
    quorl_carry_units = QUORL_CARRY_UNITS_DEFAULT;
    Pickaxe plain;
    publish_reloaded_cdo(&type_info_Pickaxe, &plain);
    Quorl_Leaf_Test::TearDown();
  }
  // A tool on the ground at the tile, reserved as a claim leaves it.
  u64 claimed_tool(const Type_Info* kind, u64 owner, world_tile at) {
    const u64 id = ground(kind, 1, owner, at);
    // Assigns the whole state instead of adding a flag, so RESERVED is the only flag the stack has
    // afterwards.
    get_item_raw(id)->state = ITEM_STATE::RESERVED;
    return id;
  }
  // Ties a new haul task at (4, 4) to the stack and to the fixture's quorl. The stack id is not
  // checked here, which lets rows pass 999 to stand for a stack that does not exist.
  template <typename Kind>
  Kind* haul(u64 stack, u64 owner = PLAYER) {
    Kind* task = add_task<Kind>({4, 4}, owner);
    task->itemid = item_id{stack};
    task->task.assigned_quorl_id = entity_id{QUORL};
    return task;
  }
  // Asks only who owns the stack, so a tool in hand counts as carried just like a load does.
  bool carried_by_quorl(u64 stack) const { return owner_of(stack) == make_entity_owner(QUORL); }
};

}  // namespace

// Runs the equip leaf with a claimed pickaxe that is either on the next tile or already in hand.
// The outcome must be the same each time: pickaxe equipped, reservation and claim gone, and both
// the quorl and the task journalled.
TEST_F(Behaviour_Inventory_Test, EquipTakesTheClaimedToolAndClearsTheClaim) {
  struct Row {
    const char* name;
    bool already_holds_other;  // an axe equipped before
    bool claimed_is_equipped;  // the claimed pickaxe is already in hand
  };
  const Row rows[] = {
      {"empty hands", false, false},
      {"another tool is dropped at the quorl's tile first", true, false},
      {"the claimed tool already in hand needs no drop", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MineOreTask* mine = add_task<MineOreTask>({20, 20});
    // The plain pickaxe meets a minimum of 1. The refusal test below asks for 2 and the same
    // pickaxe is turned down.
    mine->task.tool.minimum_power = 1;
    u64 pickaxe = 0;
    if (row.claimed_is_equipped) {
      pickaxe = held(&type_info_Pickaxe, 1, PLAYER, make_entity_owner(QUORL), tile(4, 4));
      // The tool in hand is still reserved by the claim, so this row shows that the reservation is
      // cleared even when nothing has to move.
      get_item_raw(pickaxe)->state = ITEM_STATE::RESERVED;
      quorl->equipped_tool_id = item_id{pickaxe};
    } else {
      pickaxe = claimed_tool(&type_info_Pickaxe, PLAYER, tile(5, 4));
    }
    u64 axe = 0;
    if (row.already_holds_other) {
      axe = held(&type_info_Axe, 1, PLAYER, make_entity_owner(QUORL), tile(4, 4));
      // No row sets both flags. If one did, this would replace the pickaxe just put in hand above
      // and the row would no longer test what it names.
      quorl->equipped_tool_id = item_id{axe};
    }
    mine->task.claimed_tool_id = item_id{pickaxe};
    // Both resets come after the set-up and before the equip, so the UPDATE entries checked below
    // can only come from the leaf itself.
    clear_journal(unit);
    reset_committed_change_journal(&unit->committed_changes);
    const QUORL_STATE state = quorl->state;

    ASSERT_EQ(update_equip_tool_node(quorl, &mine->task), R::SUCCESS);
    EXPECT_EQ(static_cast<u64>(quorl->equipped_tool_id), pickaxe);
    EXPECT_EQ(static_cast<u64>(mine->task.claimed_tool_id), 0u) << "later walks go to the ore";
    EXPECT_TRUE(carried_by_quorl(pickaxe));
    EXPECT_FALSE(has_flag(get_item_raw(pickaxe)->state, ITEM_STATE::RESERVED));
    // Equipping leaves the quorl's state as it was, unlike the pickup leaf, which switches it to
    // HAULING.
    EXPECT_EQ(quorl->state, state);
    EXPECT_EQ(journalled(CommittedWorldObjectKind::ENTITY, QUORL), Op::UPDATE);
    EXPECT_EQ(journalled(CommittedWorldObjectKind::TASK, task_id_of(mine->task)), Op::UPDATE);
    if (row.already_holds_other) {
      EXPECT_EQ(owner_of(axe).kind, OWNER_KIND::SIMULATION_UNIT) << "the axe lies on the ground";
      world_tile at{};
      ASSERT_TRUE(get_item_pos(axe, &at));
      // The old tool lands under the quorl at (4, 4), not at (5, 4) where the pickaxe was picked
      // up.
      EXPECT_EQ(at, tile(4, 4));
    }
    // The quorl owns the pickaxe now, yet an equipped tool is not cargo. If it were, a quorl with
    // a tool in hand would be refused its next haul.
    EXPECT_FALSE(quorl_has_cargo(quorl));
    TearDown();
    SetUp();
  }
}

// Every row starts with an axe in hand, so a refusal has to be decided before the old tool is
// dropped. Otherwise the quorl would end up with no tool at all.
TEST_F(Behaviour_Inventory_Test, EquipRefusesToolsThatAreGoneForeignOrTooWeak) {
  struct Row {
    const char* name;
    // Creates the claimed tool when its row runs. The table is built once, before any reset, so a
    // stack id made while filling it would not survive to the later rows.
    std::function<u64(Behaviour_Inventory_Test&)> tool;
    s32 minimum_power;
  };
  const Row rows[] = {
      {"no claimed tool", [](Behaviour_Inventory_Test&) { return u64{0}; }, 1},
      {"claimed tool destroyed",
       [](Behaviour_Inventory_Test& t) {
         u64 id = t.claimed_tool(&type_info_Pickaxe, PLAYER, tile(5, 4));
         // The id stays non-zero and the record can still be looked up, so the leaf has to notice
         // the DESTROYED flag. The row before covers an id of 0.
         get_item_raw(id)->state = ITEM_STATE::DESTROYED;
         return id;
       },
       1},
      {"another player's pickaxe",
       [](Behaviour_Inventory_Test& t) { return t.claimed_tool(&type_info_Pickaxe, 8, tile(5, 4)); }, 1},
      {"a pickaxe too weak for the ore",
       [](Behaviour_Inventory_Test& t) { return t.claimed_tool(&type_info_Pickaxe, PLAYER, tile(5, 4)); }, 2},
      {"an axe cannot mine",
       [](Behaviour_Inventory_Test& t) { return t.claimed_tool(&type_info_Axe, PLAYER, tile(5, 4)); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MineOreTask* mine = add_task<MineOreTask>({20, 20});
    mine->task.tool.minimum_power = row.minimum_power;
    const u64 tool = row.tool(*this);
    mine->task.claimed_tool_id = item_id{tool};
    const u64 axe = held(&type_info_Axe, 1, PLAYER, make_entity_owner(QUORL), tile(4, 4));
    quorl->equipped_tool_id = item_id{axe};

    EXPECT_EQ(update_equip_tool_node(quorl, &mine->task), R::FAILURE);
    EXPECT_EQ(static_cast<u64>(quorl->equipped_tool_id), axe) << "the old tool stays in hand";
    EXPECT_TRUE(carried_by_quorl(axe));
    EXPECT_EQ(static_cast<u64>(mine->task.claimed_tool_id), tool) << "the claim is the release's to end";
    TearDown();
    SetUp();
  }
  // A missing task, and then a missing quorl as well, must give FAILURE and not a crash.
  EXPECT_EQ(update_equip_tool_node(quorl, nullptr), R::FAILURE);
  EXPECT_EQ(update_equip_tool_node(nullptr, nullptr), R::FAILURE);
}

TEST_F(Behaviour_Inventory_Test, AToolThatCannotBeMovedHasItsClearedReservationPublished) {
  // A quorl record that no unit stores: the tool has no holder to move to.
  Quorl stray;
  // The record stands on the pickaxe's own tile and has the same owner, so neither distance nor
  // ownership explains the failure. Only id 77, which is in no unit's storage, does.
  stray.entity.id = entity_id{77};
  stray.entity.owner_id = player_id{PLAYER};
  stray.entity.p = world_pos{centre(5, 4)};
  MineOreTask* mine = add_task<MineOreTask>({20, 20});
  const u64 pickaxe = claimed_tool(&type_info_Pickaxe, PLAYER, tile(5, 4));
  mine->task.claimed_tool_id = item_id{pickaxe};
  clear_journal(unit);
  // Read before the call, because the test expects the cleared reservation to raise the revision
  // by exactly one.
  const u64 revision = get_item_raw(pickaxe)->revision;

  EXPECT_EQ(update_equip_tool_node(&stray, &mine->task), R::FAILURE);
  const ItemStack* tool = get_item_raw(pickaxe);
  EXPECT_FALSE(has_flag(tool->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(owner_of(pickaxe).kind, OWNER_KIND::SIMULATION_UNIT) << "still on the ground";
  // Compares the complete list: one UPDATE for the pickaxe and nothing else. The failed equip must
  // not journal a change to the quorl or to the task.
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::UPDATE, pickaxe, revision + 1}}))
      << "the stored copy must not stay reserved";
  EXPECT_EQ(static_cast<u64>(stray.equipped_tool_id), 0u);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}
// The split of 100 gives a new stack of 64 to the quorl, while the original id keeps the other 36
// on the ground. The task therefore has to be switched to the new id, or it would go on naming the
// part left behind.
TEST_F(Behaviour_Inventory_Test, AStackOfAHundredIsSplitIntoOneLoadOfSixtyFour) {
  const u64 logs = ground(&type_info_Log, 100, PLAYER, tile(4, 4));
  get_item_raw(logs)->state = ITEM_STATE::RESERVED;
  StockpileHaulTask* task = haul<StockpileHaulTask>(logs);
  // Must match the tile the logs lie on. A stockpile haul whose stack is not at its source is
  // refused, as a row of the next test shows.
  task->source_location = tile(4, 4);
  Task_Log_Capture log;

  ASSERT_EQ(update_item_pickup_node(quorl, &task->task), R::SUCCESS);
  EXPECT_EQ(quorl->state, QUORL_STATE::HAULING);
  const u64 carried = static_cast<u64>(task->itemid);
  ASSERT_NE(carried, logs) << "the task names the carried part";
  ASSERT_NE(get_item(carried), nullptr);
  EXPECT_EQ(get_item(carried)->count, 64);
  EXPECT_TRUE(carried_by_quorl(carried));
  const ItemStack* rest = get_item(logs);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->count, 36);
  EXPECT_EQ(owner_of(logs).kind, OWNER_KIND::SIMULATION_UNIT) << "the rest stays where it lay";
  EXPECT_FALSE(has_flag(rest->state, ITEM_STATE::RESERVED)) << "free for another haul";
  EXPECT_EQ(log.count_containing(tprint("haul.pickup split stack=% carrying=64 as stack=% left=36", logs, carried)), 1u);
  EXPECT_EQ(journalled(CommittedWorldObjectKind::TASK, task_id_of(task->task)), Op::UPDATE);
}

// Each row builds a task of one kind and the pickup leaf must take all 12 logs or leave them
// untouched. Stockpile hauls also check source tile, reservation and owner, and exchange deposits
// check the owner.
TEST_F(Behaviour_Inventory_Test, PickupTakesTheWholeStackOrRefusesByKind) {
  struct Row {
    const char* name;
    std::function<Task*(Behaviour_Inventory_Test&)> setup;
    R result;
    // Null means that no line containing "haul.pickup" may be logged, so a whole-stack pickup and
    // most refusals are silent.
    const char* warning = nullptr;
  };
  // 12 logs of the player on the quorl's tile, reserved as a haul's search leaves them.
  auto logs = [](Behaviour_Inventory_Test& t, u64 owner = PLAYER) {
    const u64 id = t.ground(&type_info_Log, 12, owner, tile(4, 4));
    get_item_raw(id)->state = ITEM_STATE::RESERVED;
    return id;
  };
  auto stockpile = [logs](Behaviour_Inventory_Test& t, world_tile source) {
    StockpileHaulTask* task = t.haul<StockpileHaulTask>(logs(t));
    task->source_location = source;
    return &task->task;
  };
  const Row rows[] = {
      {"stockpile haul at its source", [stockpile](auto& t) { return stockpile(t, tile(4, 4)); }, R::SUCCESS},
      {"stockpile stack moved from the source", [stockpile](auto& t) { return stockpile(t, tile(9, 9)); }, R::FAILURE},
      {"stockpile stack lost its reservation",
       [stockpile](auto& t) {
         Task* task = stockpile(t, tile(4, 4));
         // The set-up returns the address of the inner Task, so this cast back relies on that
         // member being at the very start of StockpileHaulTask.
         ItemStack* s = get_item_raw(static_cast<u64>(reinterpret_cast<StockpileHaulTask*>(task)->itemid));
         s->state = ITEM_STATE::NONE;
         return task;
       },
       R::FAILURE},
      {"stockpile stack of another player",
       [logs](auto& t) {
         StockpileHaulTask* task = t.template haul<StockpileHaulTask>(logs(t, 8));
         task->source_location = tile(4, 4);
         return &task->task;
       },
       R::FAILURE},
      {"stockpile stack missing", [](auto& t) { return &t.template haul<StockpileHaulTask>(999)->task; }, R::FAILURE,
       "haul.pickup failed: missing stack task="},
      {"stockpile haul whose goods the quorl already holds",
       [](auto& t) {
         // The goods are given tile (9, 9) while the source is (4, 4). Already holding them must
         // therefore win over the source check, and must not count as the other cargo that blocks
         // a pickup.
         const u64 id = t.held(&type_info_Log, 12, PLAYER, make_entity_owner(QUORL), tile(9, 9));
         StockpileHaulTask* task = t.template haul<StockpileHaulTask>(id);
         task->source_location = tile(4, 4);
         return &task->task;
       },
       R::SUCCESS},
      {"buildsite haul", [logs](auto& t) { return &t.template haul<BuildsiteHaulTask>(logs(t))->task; }, R::SUCCESS},
      {"craft haul of a destroyed stack",
       [logs](auto& t) {
         const u64 id = logs(t);
         get_item_raw(id)->state = ITEM_STATE::DESTROYED;
         return &t.template haul<CraftHaulTask>(id)->task;
       },
       R::FAILURE, "haul.pickup failed: missing stack task="},
      {"cart deploy of a missing stack, quietly", [](auto& t) { return &t.template haul<CartDeployTask>(999)->task; },
       R::FAILURE},
      {"cart load", [logs](auto& t) { return &t.template haul<CartLoadTask>(logs(t))->task; }, R::SUCCESS},
      {"exchange deposit of the owner's goods",
       [logs](auto& t) { return &t.template haul<ExchangeDepositTask>(logs(t))->task; }, R::SUCCESS},
      {"exchange deposit of another player's goods",
       [logs](auto& t) { return &t.template haul<ExchangeDepositTask>(logs(t, 8))->task; }, R::FAILURE},
      {"a quorl already carrying something",
       [logs](auto& t) {
         t.held(&type_info_Berry, 2, PLAYER, make_entity_owner(QUORL), tile(4, 4));
         return &t.template haul<BuildsiteHaulTask>(logs(t))->task;
       },
       R::FAILURE},
      {"a quorl carrying only its tool",
       [logs](auto& t) {
         // Recording the axe as the equipped tool is what separates this row from the one above,
         // where two berries in the slots are enough to refuse the haul.
         t.quorl->equipped_tool_id = item_id{t.held(&type_info_Axe, 1, PLAYER, make_entity_owner(QUORL), tile(4, 4))};
         return &t.template haul<BuildsiteHaulTask>(logs(t))->task;
       },
       R::SUCCESS},
      {"a build task picks nothing up", [](auto&) { return &add_task<BuildTask>({4, 4})->task; }, R::FAILURE},
      {"no task", [](auto&) { return static_cast<Task*>(nullptr); }, R::FAILURE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Task* task = row.setup(*this);
    // The set-ups return only the task, so the log stack is found again through the pool. A row
    // creates at most one. It stays 0 where there is none, as with id 999 or a null task, and the
    // ownership and count checks are then skipped.
    u64 named = 0;
    for (const ItemStack& s : unit->item_pool.stacks) {
      if (s.item_type == &type_info_Log) named = s.id;
    }
    Task_Log_Capture log;
    EXPECT_EQ(update_item_pickup_node(quorl, task), row.result);
    // Holds for the refused rows too, even the one without a task: the leaf sets HAULING whatever
    // its result.
    EXPECT_EQ(quorl->state, QUORL_STATE::HAULING);
    if (named != 0) {
      EXPECT_EQ(carried_by_quorl(named), row.result == R::SUCCESS) << "the whole stack of 12 is one load";
      // 12 is below the load of 64, so nothing is split, and a refusal must not change the count
      // either.
      EXPECT_EQ(get_item_raw(named)->count, 12);
    }
    EXPECT_EQ(log.count_containing("haul.pickup"), row.warning ? 1u : 0u);
    if (row.warning) {
      EXPECT_EQ(log.count_containing(row.warning), 1u);
    }
    TearDown();
    SetUp();
  }
}

// All rows share one task that has both a claimed pickaxe and a stack of logs. What ends up with
// the quorl, together with its state, shows which leaf the node kind led to.
TEST_F(Behaviour_Inventory_Test, TheInventoryUpdaterRunsTheLeafOfEachKind) {
  struct Row {
    const char* name;
    BehaviourNodeKind kind;
    R result;
    bool equipped;  // the claimed pickaxe ends in hand
    bool carried;   // the haul's logs end in hand
    QUORL_STATE state;
  };
  const Row rows[] = {
      {"equip tool", BehaviourNodeKind::EQUIP_TOOL, R::SUCCESS, true, false, QUORL_STATE::IDLE},
      {"item pickup", BehaviourNodeKind::ITEM_PICKUP, R::SUCCESS, false, true, QUORL_STATE::HAULING},
      {"item drop with nothing in hand", BehaviourNodeKind::ITEM_DROP, R::FAILURE, false, false, QUORL_STATE::HAULING},
      {"a walk is no inventory leaf", BehaviourNodeKind::WALK, R::FAILURE, false, false, QUORL_STATE::IDLE},
      {"nor is a build", BehaviourNodeKind::BUILD, R::FAILURE, false, false, QUORL_STATE::IDLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const u64 logs = ground(&type_info_Log, 12, PLAYER, tile(4, 4));
    BuildsiteHaulTask* task = haul<BuildsiteHaulTask>(logs);
    const u64 pickaxe = claimed_tool(&type_info_Pickaxe, PLAYER, tile(4, 4));
    task->task.claimed_tool_id = item_id{pickaxe};
    // Equipping tests the claimed tool against the task's tool need, so this haul is given one
    // that the pickaxe meets.
    task->task.tool.action = TOOL_ACTION::MINING;
    task->task.tool.minimum_power = 1;
    // Starting from IDLE makes the state telling: HAULING afterwards means the pickup or drop leaf
    // ran, while equipping and the kinds that are no inventory leaf leave it alone.
    quorl->state = QUORL_STATE::IDLE;
    BehaviourNode* node = make_behaviour_node_kind(row.kind);
    EXPECT_EQ(update_behaviour_inventory_node(quorl, node, &task->task, TICK), row.result);
    // The node belongs to the row and is freed by hand. The check before it is an EXPECT, which
    // does not leave the test on failure, so this line is still reached.
    destroy_behaviour(node);
    EXPECT_EQ(static_cast<u64>(quorl->equipped_tool_id) == pickaxe, row.equipped);
    EXPECT_EQ(carried_by_quorl(logs), row.carried);
    EXPECT_EQ(quorl->state, row.state);
    TearDown();
    SetUp();
  }
}
