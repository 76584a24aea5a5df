// Trade runs and cart loads: the cart's free room bounds the loads, the nearest goods go first,
// every refusal leaves the task storage untouched, and only the run's tree is journalled.
#include "game/simulation/tasks/trade_route.h"

#include <vector>

#include "game/entity/creatures.h"
#include "game/domain/players.h"
#include "game/simulation/task_fixture.h"

namespace {

// Holds one cart of player 1, a second player as a stranger, and an exchange. The tests call the
// schedulers directly and then read the task storage and the host's change journal.
class Trade_Route_Test : public Task_World_Test {
 protected:
  static constexpr u64 CART = 700;
  static constexpr vec2l CART_TILE = {10, 10};

  void SetUp() override {
    Task_World_Test::SetUp();
    player = make_default_player(1);
    stranger = make_default_player(2);
    // The centre of tile (10, 10): 10 * 32 + 16 = 336 on both axes.
    cart = add_cart(CART, vec2{CART_TILE.x * 32.0f + 16, CART_TILE.y * 32.0f + 16});
    // The scheduler copies this id and position into the run, and the tests compare both.
    exchange.block.id = 4242;
    exchange.block.pos = {40, 12};
  }

  // Berries on the ground `tiles` to the right of the cart.
  ItemStack* berries_at(u64 id, s64 tiles, u64 owner = 1) {
    // Only x varies, so `tiles` is also the distance to the cart and the expected order can be
    // read off the arguments.
    ItemStack* stack = put_stack(id, &type_info_Berry, world_tile{{CART_TILE.x + tiles, CART_TILE.y}});
    if (stack) stack->owner_id = owner;
    return stack;
  }

  // The stack ids of the run's loads in children order.
  static std::vector<u64> loaded_stacks(const TradeRunTask* run) {
    std::vector<u64> out;
    for (task_id child : run->task.children) {
      const CartLoadTask* load = task_as<CartLoadTask>(get_task(static_cast<u64>(child)));
      // A child that is no cart load yields 0, which makes the comparison with the expected ids
      // fail instead of being skipped.
      out.push_back(load ? static_cast<u64>(load->itemid) : 0);
    }
    return out;
  }
  static s64 stored_tasks() { return task_manager.tasks->count; }
  static s64 tree_entries() {
    s64 n = 0;
    // Counts tree entries of all tasks, so a refused run can be shown to have journalled nothing
    // at all.
    for (const CommittedWorldChange& change : game_simulation.authoritative_host.committed_changes.changes) {
      if (change.kind == CommittedWorldObjectKind::TASK_TREE) n++;
    }
    return n;
  }

  Player player;
  Player stranger;
  Cart* cart = nullptr;
  Exchange exchange{};
};

// A cart holds eight stacks, so the loads are 8 - 0 = 8, 8 - 6 = 2 and 8 - 8 = 0. Ten stacks lie
// ready, so the goods are never the limit. A full cart still gets its run, just without loads.
TEST_F(Trade_Route_Test, TheCartsFreeRoomBoundsTheLoadsAndTheRunIsQueuedEvenWithoutAny) {
  struct Case {
    const char* name;
    s64 aboard;
    s64 expected_loads;
  };
  const Case cases[] = {
      {"an empty cart takes eight of the ten stacks", 0, 8},
      {"a cart with six stacks aboard takes two", 6, 2},
      {"a full cart takes none", 8, 0},
  };
  for (u64 i = 0; i < 10; i++) berries_at(100 + i, static_cast<s64>(i) + 1);
  u64 next_cart = 710;
  for (const Case& c : cases) {
    // Runs reserve nothing, so every case sees the same ten stacks.
    const u64 id = next_cart++;
    Cart* loaded = add_cart(id, vec2{CART_TILE.x * 32.0f + 16, CART_TILE.y * 32.0f + 16});
    // The last argument puts the logs aboard this cart. Their ids start at ten times the cart id,
    // 7110 for cart 711, so they never meet the berries' 100 to 109.
    for (s64 i = 0; i < c.aboard; i++) put_stack(id * 10 + static_cast<u64>(i), &type_info_Log, {{1, 1}}, id);
    // Checked first, because the expected number of loads means nothing if the cargo was not
    // counted as aboard.
    ASSERT_EQ(cart_cargo_count(loaded), c.aboard) << c.name;
    Task_Log log;
    TradeRunTask* run = schedule_trade_run(&player, loaded, &exchange, &type_info_Berry);
    ASSERT_NE(run, nullptr) << c.name;
    EXPECT_EQ(run->task.children.count, c.expected_loads) << c.name;
    EXPECT_EQ(log.count_containing(tprint("trade.run queued task=% cart=% exchange=4242 pos=(40, 12) loads=%",
                                          task_id_of(run->task), id, c.expected_loads)),
              1u)
        << c.name;
  }
}

TEST_F(Trade_Route_Test, LoadsTakeTheNearestGoodsFirstWhoeverOwnsThem) {
  // Added out of order on purpose: storage order would give 105 first, distance gives 102.
  berries_at(105, 5);
  berries_at(102, 2, /*owner=*/2);  // the nearest stack is another player's
  berries_at(109, 9);
  // One tile away, so this stack would lead the list if reserved goods were not passed over.
  put_stack(101, &type_info_Berry, {{CART_TILE.x + 1, CART_TILE.y}}, 0, ITEM_STATE::RESERVED);
  put_stack(103, &type_info_Log, {{CART_TILE.x, CART_TILE.y + 1}});

  TradeRunTask* run = schedule_trade_run(&player, cart, &exchange, &type_info_Berry);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(loaded_stacks(run), (std::vector<u64>{102, 105, 109})) << "reserved stacks and other kinds are passed over";
  for (task_id child : run->task.children) {
    const CartLoadTask* load = task_as<CartLoadTask>(get_task(static_cast<u64>(child)));
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(static_cast<u64>(load->task.parent_id), task_id_of(run->task));
    // The load belongs to the player who sent the run, even for stack 102, which player 2 owns.
    EXPECT_EQ(static_cast<u64>(load->task.owner_id), 1u);
    EXPECT_EQ(static_cast<u64>(load->cartid), CART);
    EXPECT_EQ(load->item_type, &type_info_Berry);
    EXPECT_EQ(load->task.location, world_tile{CART_TILE});
    EXPECT_TRUE(load->has_found_item);
    EXPECT_EQ(load->haul_state, HAUL_STATE::START);
    EXPECT_FALSE(has_flag(get_item_raw(static_cast<u64>(load->itemid))->state, ITEM_STATE::RESERVED))
        << "the durable claim reserves the goods, not the scheduler";
  }
  EXPECT_EQ(run->trade_state, TRADE_RUN_STATE::TO_CART);
  EXPECT_EQ(static_cast<u64>(run->cartid), CART);
  EXPECT_EQ(static_cast<u64>(run->exchangeid), 4242u);
  EXPECT_EQ(run->exchange_pos, (world_tile{{40, 12}}));
  // Home is the tile the cart stood on when the run was scheduled, the same tile as the task's
  // location.
  EXPECT_EQ(run->home_pos, world_tile{CART_TILE});
  EXPECT_EQ(run->task.location, world_tile{CART_TILE});
  EXPECT_EQ(run->task.state, TASK_STATE::QUEUED);
  EXPECT_EQ(tree_entries(), 1) << "one entry covers the run and its loads";
  ASSERT_NE(change_of(CommittedWorldObjectKind::TASK_TREE, task_id_of(run->task)), nullptr);

  // A second run may choose the same goods; within one run a stack is never chosen twice.
  TradeRunTask* second = schedule_trade_run(&player, cart, &exchange, &type_info_Berry);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(loaded_stacks(second), (std::vector<u64>{102, 105, 109}));
}

TEST_F(Trade_Route_Test, ARefusedRunStoresNothing) {
  // Goods are in reach, so each refusal comes from the arguments and not from an empty world.
  berries_at(102, 2);
  Cart* foreign = add_cart(701, vec2{48, 48});
  foreign->entity.owner_id = player_id{2};
  struct Case {
    const char* name;
    Player* player;
    Cart* cart;
    Exchange* exchange;
  };
  // The last two rows test the ownership rule from both sides: player 1 with player 2's cart, and
  // player 2 with player 1's cart.
  const Case cases[] = {
      {"no player", nullptr, cart, &exchange},
      {"no cart", &player, nullptr, &exchange},
      {"no exchange", &player, cart, nullptr},
      {"another player's cart", &player, foreign, &exchange},
      {"the cart's owner is not the sender", &stranger, cart, &exchange},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedule_trade_run(c.player, c.cart, c.exchange, &type_info_Berry), nullptr) << c.name;
    // Nothing is reset between rows, so a task left by an earlier refusal would show here too.
    EXPECT_EQ(stored_tasks(), 0) << c.name;
    EXPECT_EQ(tree_entries(), 0) << c.name;
  }
}

TEST_F(Trade_Route_Test, ALoadTransactionRefusesUnusableGoodsAndCarts) {
  berries_at(102, 2);
  Cart* foreign = add_cart(701, vec2{48, 48});
  foreign->entity.owner_id = player_id{2};
  Cart* full = add_cart(702, vec2{48, 48});
  // Eight stacks fill the cart; with seven, the refusal in the last row would not happen.
  for (u64 i = 0; i < 8; i++) put_stack(600 + i, &type_info_Log, {{1, 1}}, 702);
  ASSERT_EQ(cart_cargo_count(full), 8);
  ItemStack* good = get_item_raw(102);  // looked up after the pool stopped growing
  struct Case {
    const char* name;
    void (*spoil)(ItemStack&);
    Cart* cart;
  };
  const Case cases[] = {
      {"a stack with id 0", [](ItemStack& s) { s.id = 0; }, cart},
      {"an empty stack", [](ItemStack& s) { s.count = 0; }, cart},
      {"a destroyed stack", [](ItemStack& s) { s.state = ITEM_STATE::DESTROYED; }, cart},
      {"a reserved stack", [](ItemStack& s) { s.state = ITEM_STATE::RESERVED; }, cart},
      {"another player's cart", [](ItemStack&) {}, foreign},
      {"a full cart", [](ItemStack&) {}, full},
  };
  for (const Case& c : cases) {
    // The spoiling is done to a local copy. The stored stack stays usable, which the accepted load
    // after the loop depends on.
    ItemStack stack = *good;
    c.spoil(stack);
    // The final 0 means no parent run, so an accepted load becomes a root.
    EXPECT_EQ(schedule_cart_load_transaction(&player, &stack, c.cart, 0), nullptr) << c.name;
    EXPECT_EQ(stored_tasks(), 0) << c.name;
  }

  // The stack's own owner plays no part; a lone load is a tree of its own.
  good->owner_id = 2;
  CartLoadTask* load = schedule_cart_load_transaction(&player, good, cart, 0);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(static_cast<u64>(load->task.parent_id), 0u);
  ASSERT_NE(change_of(CommittedWorldObjectKind::TASK_TREE, task_id_of(load->task)), nullptr);
  // The three calls differ from a valid one in a single id each: item, cart and owner must all be
  // nonzero.
  EXPECT_EQ(cart_add_load_task_unpublished(&type_info_Berry, 102, 0, CART_TILE, 1, 0), nullptr) << "cart 0";
  EXPECT_EQ(cart_add_load_task_unpublished(&type_info_Berry, 0, CART, CART_TILE, 1, 0), nullptr) << "item 0";
  EXPECT_EQ(cart_add_load_task_unpublished(&type_info_Berry, 102, CART, CART_TILE, 0, 0), nullptr) << "owner 0";
}

TEST_F(Trade_Route_Test, ADeployTaskIsQueuedForAnyPlayerWithoutACartItem) {
  // A player is the one thing required: the stranger below owns neither cart nor cart item and
  // still gets a task.
  EXPECT_EQ(schedule_cart_deploy(nullptr, {3, 3}), nullptr);
  CartDeployTask* deploy = schedule_cart_deploy(&stranger, {3, 4});
  ASSERT_NE(deploy, nullptr);
  EXPECT_EQ(static_cast<u64>(deploy->task.owner_id), 2u);
  EXPECT_EQ(deploy->task.location, (world_tile{{3, 4}}));
  EXPECT_EQ(deploy->task.state, TASK_STATE::QUEUED);
  // Item 0 together with has_found_item false says that no cart item has been chosen yet.
  EXPECT_EQ(static_cast<u64>(deploy->itemid), 0u);
  EXPECT_FALSE(deploy->has_found_item);
  ASSERT_NE(change_of(CommittedWorldObjectKind::TASK_TREE, task_id_of(deploy->task)), nullptr);
}

}  // namespace
