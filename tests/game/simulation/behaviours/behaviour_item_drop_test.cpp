// The item-drop leaf per haul kind: where the goods end up, what the task and the journal show,
// and the refusals with their log lines. Exchange deliveries are tested with the economy.
#include <functional>

#include "game/simulation/behaviour_leaf_fixture.h"
#include "game/block/block_getters.h"
#include "game/simulation/behaviours/behaviour_runtime.h"

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;
using Result = BehaviourReturnType;

// The haul helpers tie each task to fixed ids and tiles: wall 500 at (5, 5), workshop 600 at (6,
// 6), cart 950. Apart from craft_haul they don't create the destination, so a row tests a missing
// one by leaving out stockpile(), site() or add_cart().
class Behaviour_Item_Drop_Test : public Behaviour_Leaf_Test {
 protected:
  // Each call uses a fresh node and one tick of 1/240 s, so a row's result can't depend on node
  // state left by an earlier drop.
  Result drop(Task* task) {
    ItemDropNode node{};
    return update_item_drop_node(quorl, &node.base, task, 1.0f / 240);
  }
  // Stockpile 77 of player 1 over tiles (7, 7) to (8, 8).
  void stockpile(u64 id) {
    Stockpile record{};
    record.id = id;
    record.owner_id = PLAYER;
    record.start = tile(7, 7);
    // The end corner is exclusive: (9, 9) makes (8, 8) the last tile inside.
    record.end = tile(9, 9);
    unit->stockpiles.set(id, record);
  }
  // The task's location is also the first tile of the stockpile, so the rows look for the goods on
  // (7, 7). The stockpile id is not checked here.
  StockpileHaulTask* stockpile_haul(u64 stack, u64 stockpile) {
    auto* haul = add_task<StockpileHaulTask>(tile(7, 7));
    haul->stockpileid = stockpile_id{stockpile};
    haul->itemid = item_id{stack};
    return haul;
  }
  // A construction at (5, 5) that still needs `logs` logs.
  Wall* site(s64 logs) {
    Wall* wall = add_block<Wall>(500, {5, 5});
    wall->block.needed_materials[0] = NeededMaterial{&type_info_Log, s32(logs)};
    return wall;
  }
  // The default block is the id that site() gives its wall; any other id stands for a site that
  // doesn't exist.
  BuildsiteHaulTask* site_haul(u64 stack, u64 block = 500) {
    auto* haul = add_task<BuildsiteHaulTask>(tile(5, 5));
    haul->blockid = block_id{block};
    haul->itemid = item_id{stack};
    return haul;
  }
  // The workshop is added here, so a craft row always has its destination. `input` is what the
  // haul asks for and may differ from the type of the carried stack. The found flag starts true so
  // that a delivery can be seen to clear it.
  CraftHaulTask* craft_haul(u64 stack, const Type_Info* input) {
    add_block<Workshop>(600, {6, 6});
    auto* haul = add_task<CraftHaulTask>(tile(6, 6));
    haul->workshopid = block_id{600};
    haul->item_type = input;
    haul->itemid = item_id{stack};
    haul->has_found_item = true;
    return haul;
  }
  CartLoadTask* cart_load(u64 stack) {
    auto* load = add_task<CartLoadTask>(tile(4, 3));
    load->cartid = entity_id{950};
    load->itemid = item_id{stack};
    return load;
  }
  // There is no cart id to set, because the drop itself creates the cart; the task's location (6,
  // 3) is where it must appear.
  CartDeployTask* cart_deploy(u64 stack) {
    auto* deploy = add_task<CartDeployTask>(tile(6, 3));
    deploy->itemid = item_id{stack};
    return deploy;
  }
  // The carts standing in the unit, by position.
  std::vector<Cart*> carts_at(vec2 p) {
    std::vector<Cart*> out;
    for (Cart& cart : unit->entities._cart) {
      // Exact float comparison works here because tile centres are whole numbers: tile (6, 3) has
      // its centre at (208, 112).
      if (cart.entity.p == p) out.push_back(&cart);
    }
    return out;
  }
};

TEST_F(Behaviour_Item_Drop_Test, EachHaulKindDeliversToItsDestinationOrRefusesWithItsReason) {
  // The lambdas below capture these three by reference, so a check sees what its own row's arrange
  // stored. Assign them in arrange; a value left from an earlier row refers to a world that has
  // since been restarted.
  u64 stack = 0;
  u64 other = 0;  // a stack already lying at the destination
  Task* task = nullptr;
  struct Row {
    const char* name;
    std::function<void()> arrange;  // sets stack and task
    Result result;
    // Null is a check too: the loop then demands that no logged line contains "failed".
    const char* log;  // a warning the drop must log, or null for none
    std::function<void()> check;
  };
  const Row rows[] = {
      {"ten berries join five unreserved ones on the stockpile tile",
       [&] {
         stockpile(77);
         other = ground(&type_info_Berry, 5, PLAYER, tile(7, 7));
         stack = carried(&type_info_Berry, 10, ITEM_STATE::RESERVED);
         task = &stockpile_haul(stack, 77)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         // 5 lying + 10 carried = 15: the stack on the ground survives and grows, while the
         // carried one is emptied and destroyed.
         EXPECT_EQ(get_item_raw(other)->count, 15);
         EXPECT_EQ(get_item_raw(stack)->count, 0);
         // Comparing the whole state, not one flag, also proves that the reservation is gone.
         EXPECT_EQ(get_item_raw(stack)->state, ITEM_STATE::DESTROYED);
         EXPECT_EQ(journalled(Kind::ITEM, other), Op::UPDATE);
         EXPECT_EQ(journalled(Kind::ITEM, stack), Op::DESTROY);
         EXPECT_EQ(static_cast<u64>(task_as<StockpileHaulTask>(task)->itemid), 0u);
       }},
      {"another player's berries on the tile are left apart",
       [&] {
         stockpile(77);
         // Same type and same tile, so the owning player 2 is the one thing that keeps the stacks
         // from joining.
         other = ground(&type_info_Berry, 5, 2, tile(7, 7));
         stack = carried(&type_info_Berry, 10, ITEM_STATE::RESERVED);
         task = &stockpile_haul(stack, 77)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         EXPECT_EQ(get_item_raw(other)->count, 5);
         EXPECT_EQ(get_item_raw(stack)->count, 10);
         EXPECT_EQ(owner_of(stack), make_simulation_unit_owner(unit->id));
         EXPECT_EQ(tile_of(stack), tile(7, 7));
         EXPECT_EQ(get_item_raw(stack)->state, ITEM_STATE::NONE);
         // With nothing joined the stack keeps its id and count and changes just its holder and
         // place, hence a move and not an update.
         EXPECT_EQ(journalled(Kind::ITEM, stack), Op::MOVE);
       }},
      {"logs are not joined with berries",
       [&] {
         stockpile(77);
         // Here the player matches and the type differs, the reverse of the row before.
         other = ground(&type_info_Log, 5, PLAYER, tile(7, 7));
         stack = carried(&type_info_Berry, 10);
         task = &stockpile_haul(stack, 77)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         EXPECT_EQ(get_item_raw(other)->count, 5);
         EXPECT_EQ(tile_of(stack), tile(7, 7));
       }},
      {"a stockpile that was removed",
       [&] {
         // No stockpile(77) call, so the id in the haul leads nowhere and the goods must stay with
         // the quorl.
         stack = carried(&type_info_Berry, 10, ITEM_STATE::RESERVED);
         task = &stockpile_haul(stack, 77)->task;
       },
       Result::FAILURE, "stockpile.drop failed: missing stockpile task=",
       [&] { EXPECT_EQ(owner_of(stack), make_entity_owner(QUORL)); }},
      {"another player's goods",
       [&] {
         stockpile(77);
         // The quorl does hold this stack, so the refusal comes from the goods belonging to player
         // 2, not from who carries them.
         stack = held(&type_info_Berry, 10, 2, make_entity_owner(QUORL), tile(3, 3));
         task = &stockpile_haul(stack, 77)->task;
       },
       Result::FAILURE, "type=Berry", [&] {}},
      {"ten logs to a site needing four leave six in hand",
       [&] {
         site(4);
         stack = carried(&type_info_Log, 10, ITEM_STATE::RESERVED);
         task = &site_haul(stack)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         const ItemStack* rest = get_item_raw(stack);
         // 10 carried - 4 needed = 6 left, and the need falls from 4 to 0. The same stack stays in
         // hand, so it is journalled as an update.
         EXPECT_EQ(rest->count, 6);
         EXPECT_EQ(owner_of(stack), make_entity_owner(QUORL));
         EXPECT_EQ(get_wall_globally_raw(500)->block.needed_materials[0].amount, 0);
         EXPECT_EQ(journalled(Kind::ITEM, stack), Op::UPDATE);
         EXPECT_EQ(journalled(Kind::BLOCK, 500), Op::UPDATE);
         EXPECT_EQ(static_cast<u64>(task_as<BuildsiteHaulTask>(task)->itemid), stack) << "a site haul is not reset";
       }},
      {"four logs to a site needing four are used up",
       [&] {
         site(4);
         stack = carried(&type_info_Log, 4, ITEM_STATE::RESERVED);
         task = &site_haul(stack)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         const ItemStack* used = get_item_raw(stack);
         EXPECT_EQ(used->count, 0);
         EXPECT_EQ(used->state, ITEM_STATE::DESTROYED) << "destroyed and no longer reserved";
         EXPECT_EQ(journalled(Kind::ITEM, stack), Op::DESTROY);
       }},
      {"berries are no building material",
       [&] {
         site(4);
         stack = carried(&type_info_Berry, 10);
         // The refusal must come before anything is consumed: the need is still 4 afterwards.
         task = &site_haul(stack)->task;
       },
       Result::FAILURE, "expected=Log got=Berry",
       [&] { EXPECT_EQ(get_wall_globally_raw(500)->block.needed_materials[0].amount, 4); }},
      {"logs lying on the ground are not the quorl's to deliver",
       [&] {
         site(4);
         // Type and player are right here; what is wrong is that the stack lies on a tile instead
         // of being held by the quorl.
         stack = ground(&type_info_Log, 10, PLAYER, tile(3, 3));
         task = &site_haul(stack)->task;
       },
       Result::FAILURE, "buildsite.drop failed: invalid stack", [&] {}},
      {"a site that is gone",
       [&] {
         stack = carried(&type_info_Log, 10);
         task = &site_haul(stack, 501)->task;
       },
       Result::FAILURE, "buildsite.drop failed: missing block task=",
       [&] { EXPECT_EQ(get_item_raw(stack)->count, 10); }},
      {"recipe input goes into the workshop",
       [&] {
         stack = carried(&type_info_Flour, 3, ITEM_STATE::RESERVED);
         task = &craft_haul(stack, &type_info_Flour)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         // The stack is handed over whole under its own id. The workshop is journalled along with
         // the item, although its block record is not what holds the stack's owner.
         EXPECT_EQ(owner_of(stack), make_workshop_owner(600));
         EXPECT_EQ(get_item_raw(stack)->state, ITEM_STATE::NONE);
         EXPECT_EQ(journalled(Kind::ITEM, stack), Op::MOVE);
         EXPECT_EQ(journalled(Kind::BLOCK, 600), Op::UPDATE);
         auto* haul = task_as<CraftHaulTask>(task);
         EXPECT_EQ(static_cast<u64>(haul->itemid), 0u) << "delivered: the haul starts over";
         EXPECT_FALSE(haul->has_found_item);
       }},
      {"the workshop wants another input",
       [&] {
         stack = carried(&type_info_Flour, 3);
         // The haul asks for logs while the quorl carries flour; the workshop itself exists.
         task = &craft_haul(stack, &type_info_Log)->task;
       },
       Result::FAILURE, "craft.drop failed: wrong stack type",
       [&] { EXPECT_EQ(owner_of(stack), make_entity_owner(QUORL)); }},
      {"goods go into the cart",
       [&] {
         add_cart(950, centre(4, 3));
         stack = carried(&type_info_Berry, 5, ITEM_STATE::RESERVED);
         task = &cart_load(stack)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         EXPECT_EQ(owner_of(stack), make_entity_owner(950));
         EXPECT_EQ(get_item_raw(stack)->state, ITEM_STATE::NONE);
         EXPECT_EQ(journalled(Kind::ENTITY, 950), Op::UPDATE);
         EXPECT_EQ(static_cast<u64>(task_as<CartLoadTask>(task)->itemid), 0u);
       }},
      {"a full cart takes nothing",
       [&] {
         add_cart(950, centre(4, 3));
         // Eight stacks of one log each bring the cart to the capacity of 8 named in the log line,
         // so the berries are one stack too many.
         for (int i = 0; i < 8; i++) held(&type_info_Log, 1, PLAYER, make_entity_owner(950), tile(4, 3));
         stack = carried(&type_info_Berry, 5);
         task = &cart_load(stack)->task;
       },
       Result::FAILURE, "cart=950 capacity=8",
       [&] { EXPECT_EQ(owner_of(stack), make_entity_owner(QUORL)); }},
      {"a missing cart",
       [&] {
         stack = carried(&type_info_Berry, 5);
         task = &cart_load(stack)->task;
       },
       Result::FAILURE, "cart.load failed: missing cart task=", [&] {}},
      {"one of two cart items becomes a cart, the other is set down",
       [&] {
         stack = carried(&type_info_ItemCart, 2, ITEM_STATE::RESERVED);
         task = &cart_deploy(stack)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         // The centre of tile (6, 3) at 32 px a tile: x = 6 * 32 + 16 = 208, y = 3 * 32 + 16 =
         // 112.
         std::vector<Cart*> placed = carts_at(v2(6 * 32 + 16, 3 * 32 + 16));
         // This must be fatal, since placed[0] is read next. It leaves just this lambda; the loop
         // goes on with the remaining rows.
         ASSERT_EQ(placed.size(), 1u);
         EXPECT_EQ(static_cast<u64>(placed[0]->entity.owner_id), PLAYER);
         EXPECT_EQ(journalled(Kind::ENTITY, static_cast<u64>(placed[0]->entity.id)), Op::CREATE);
         // 2 - 1 = 1: a deployment uses up one item, and the rest leaves the quorl's hands, unlike
         // the surplus of a site haul.
         EXPECT_EQ(get_item_raw(stack)->count, 1);
         EXPECT_EQ(owner_of(stack).kind, OWNER_KIND::SIMULATION_UNIT);
         EXPECT_EQ(tile_of(stack), tile(3, 3)) << "on the tile of the quorl that held it";
         EXPECT_EQ(static_cast<u64>(task_as<CartDeployTask>(task)->itemid), 0u);
       }},
      {"the last cart item is used up",
       [&] {
         stack = carried(&type_info_ItemCart, 1);
         task = &cart_deploy(stack)->task;
       },
       Result::SUCCESS, nullptr,
       [&] {
         EXPECT_EQ(carts_at(v2(6 * 32 + 16, 3 * 32 + 16)).size(), 1u);
         EXPECT_TRUE(has_flag(get_item_raw(stack)->state, ITEM_STATE::DESTROYED));
         EXPECT_EQ(journalled(Kind::ITEM, stack), Op::DESTROY);
       }},
      {"a cart cannot be set down in water",
       [&] {
         // The water lies under the task's target, not under the quorl. Both cart items must
         // survive the refusal.
         set_tile(tile(6, 3), TILE_TYPE::WATER);
         stack = carried(&type_info_ItemCart, 2);
         task = &cart_deploy(stack)->task;
       },
       Result::FAILURE, "cart.deploy failed: target not placeable",
       [&] {
         EXPECT_TRUE(carts_at(v2(6 * 32 + 16, 3 * 32 + 16)).empty());
         EXPECT_EQ(get_item_raw(stack)->count, 2);
       }},
      {"logs are no cart item",
       [&] {
         stack = carried(&type_info_Log, 2);
         task = &cart_deploy(stack)->task;
       },
       Result::FAILURE, "cart.deploy failed: invalid stack", [&] {}},
      {"a build task has nothing to drop",
       [&] {
         stack = carried(&type_info_Log, 2);
         // The one refusal without a log line: the result is FAILURE, yet nothing containing
         // "failed" may be logged.
         task = &add_task<BuildTask>(tile(5, 5))->task;
       },
       Result::FAILURE, nullptr, [&] { EXPECT_EQ(owner_of(stack), make_entity_owner(QUORL)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The restart comes first so that arrange builds on a fresh world, and the log is opened
    // before arrange, so a warning raised while arranging would count as well.
    restart();
    Task_Log log;
    row.arrange();
    // Clearing after arrange leaves the journal holding just what the drop records; otherwise
    // entries from setting up the row could satisfy or spoil a check.
    clear_journal(unit);
    EXPECT_EQ(drop(task), row.result);
    // Holds for refusals too: the quorl is put in the hauling state whatever the drop returns.
    EXPECT_EQ(quorl->state, QUORL_STATE::HAULING);
    if (row.log) {
      // Exactly one line: a refusal that logs twice fails the row.
      EXPECT_EQ(log.count_containing(row.log), 1u);
    } else {
      EXPECT_EQ(log.count_containing("failed"), 0u);
    }
    row.check();
    // Taking the collected asserts inside the loop pins an unexpected one to the row that raised
    // it.
    EXPECT_TRUE(Collected_Asserts::take().empty());
  }
}

TEST_F(Behaviour_Item_Drop_Test, WithoutATaskNothingIsDropped) {
  const u64 stack = carried(&type_info_Log, 2);
  ItemDropNode node{};
  // With no task there is no stack id to act on, so the leaf must fail before it touches what the
  // quorl holds.
  EXPECT_EQ(update_item_drop_node(quorl, &node.base, nullptr, 1.0f / 240), Result::FAILURE);
  EXPECT_EQ(owner_of(stack), make_entity_owner(QUORL));
}

}  // namespace
