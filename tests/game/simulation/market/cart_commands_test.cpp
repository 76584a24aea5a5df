// The cart command executors: each check in its order, and a task queued only when every check
// passed.
#include "game/simulation/market/cart_commands.h"
#include "game/simulation/market/exchange_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "exchange_fixture.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/authoritative_host.h"
#include "support/log_capture.h"

namespace {

using Error = AuthoritativeCommandError;

// Fixture for the cart commands: player 1 has a parked cart, chunk (0, 0) is open grass and chunk
// (1, 0) is loaded but not ready. Members are public because the case lambdas reach them through a
// fixture reference, which protected access from the generated test classes would not allow.
class Cart_Commands_Test : public Exchange_Test {
 public:
  void SetUp() override {
    Exchange_Test::SetUp();
    Chunk* chunk = get_chunk(make_chunk_key(0, 0));
    // With grass everywhere, the ground type cannot be the reason for refusing a tile in this
    // chunk.
    for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
    init_chunk(make_chunk_key(1, 0));  // loaded, still generating, no unit
    add_cart(CART_ID, 1, CART_STATE::PARKED, 0);
  }
  static s64 task_count() { return task_manager.tasks->count; }
  // The state and the hitched quorl are set separately, so a test can build a cart on which the
  // two disagree.
  void add_cart(u64 id, u64 owner, CART_STATE state, u64 hitched) {
    Cart cart;
    cart.entity.id = entity_id{id};
    cart.entity.owner_id = player_id{owner};
    cart.entity.p = world_pos{vec2{64, 64}};
    cart.state = state;
    cart.hitched_quorl_id = entity_id{hitched};
    entity_storage_add(unit->entities, cart);
    // Commands name a cart only by its id, so the cart is registered under that id as well as
    // stored in the unit.
    register_entity_in_simulation_unit(id, unit);
  }
  SendTradeRunCommand run(u64 cart, const Type_Info* kind = &type_info_Log) const {
    // Builds a command that passes every check when given player 1's parked cart, so a case needs
    // to change just the one field it is about.
    return {entity_id{cart}, exchange->block.pos, exchange->block.id, kind};
  }
  static constexpr u64 CART_ID = 3001;
  using Exchange_Test::exchange;
  using Exchange_Test::unit;
};

}  // namespace

TEST_F(Cart_Commands_Test, DeployChecksActorPlayerChunkAndTileInOrder) {
  struct Case {
    const char* name;
    u64 actor;
    vec2l pos;
    Error expected;
  };
  // Each row breaks one condition and keeps the rest good. With 32 tiles to a chunk, x = 500 falls
  // in chunk 15, which is not loaded, x = 40 in chunk 1, which is still generating, and x = 3 in
  // the ready chunk 0.
  const Case cases[] = {
      {"actor 0", 0, {3, 3}, Error::INVALID_ACTOR},
      {"no player", 42, {3, 3}, Error::MISSING_PLAYER},
      {"a chunk not loaded", 1, {500, 3}, Error::MISSING_CHUNK},
      {"a chunk not ready", 1, {40, 3}, Error::CHUNK_NOT_READY},
      {"a blocked tile", 1, {5, 5}, Error::POSITION_OCCUPIED},
      {"a free tile", 1, {3, 3}, Error::NONE},
  };
  for (const Case& c : cases) {
    // Taken anew for each row, so the check measures what this one command added.
    const s64 before = task_count();
    const Cart_Command_Outcome outcome = execute_deploy_cart(c.actor, DeployCartCommand{c.pos});
    EXPECT_EQ(outcome.error, c.expected) << c.name;
    EXPECT_EQ(task_count() - before, c.expected == Error::NONE ? 1 : 0)
        << c.name << ": no task unless every check passed";
    // After a rejection the outcome's task id must not lead to a deploy task either.
    const CartDeployTask* task = task_as<CartDeployTask>(get_task(outcome.task_id));
    EXPECT_EQ(task != nullptr, c.expected == Error::NONE) << c.name;
    if (task) {
      EXPECT_EQ(task->task.location, (world_tile{c.pos})) << c.name;
    }
  }
  // A task storage that refuses the task: the scheduler makes none.
  TaskStorage* storage = task_manager.tasks;
  // Both commands below would pass every check, so the missing storage is the only thing left to
  // fail and the error must be the one for task creation.
  task_manager.tasks = nullptr;
  EXPECT_EQ(execute_deploy_cart(1, DeployCartCommand{{3, 3}}).error, Error::HAUL_TASK_CREATION_FAILED);
  EXPECT_EQ(execute_send_trade_run(1, run(CART_ID)).error, Error::HAUL_TASK_CREATION_FAILED);
  // Teardown and later code need the real storage back. The checks above are EXPECTs, which do not
  // return early, so this line is reached even if one fails.
  task_manager.tasks = storage;
}

TEST_F(Cart_Commands_Test, TradeRunChecksTheCartTheExchangeAndTheKind) {
  // Three carts that must be refused: 3002 belongs to player 2, 3003 is hitched without naming a
  // quorl, and 3004 is parked but names quorl 9. The last two show that either sign alone makes a
  // cart taken.
  add_cart(3002, 2, CART_STATE::PARKED, 0);
  add_cart(3003, 1, CART_STATE::HITCHED, 0);
  add_cart(3004, 1, CART_STATE::PARKED, 9);
  // An entity that exists but is no cart, so the lookup succeeds and the type check has to reject
  // it.
  add_cow(unit, 3005, vec2{10, 10});
  struct Case {
    const char* name;
    u64 actor;
    // Commands are built when the row runs, because the exchange's position and id are known only
    // from the live fixture.
    std::function<SendTradeRunCommand(Cart_Commands_Test&)> command;
    Error expected;
  };
  // The Gold and Axe rows differ from the accepted Log row in the kind alone, so the kind is what
  // turns them into INVALID_COMMAND.
  const Case cases[] = {
      {"actor 0", 0, [](auto& t) { return t.run(CART_ID); }, Error::INVALID_ACTOR},
      {"no player", 42, [](auto& t) { return t.run(CART_ID); }, Error::MISSING_PLAYER},
      {"no such entity", 1, [](auto& t) { return t.run(999); }, Error::INVALID_RESOURCE_TARGET},
      {"not a cart", 1, [](auto& t) { return t.run(3005); }, Error::INVALID_RESOURCE_TARGET},
      {"another player's cart", 1, [](auto& t) { return t.run(3002); }, Error::INVALID_ACTOR},
      {"a hitched cart", 1, [](auto& t) { return t.run(3003); }, Error::TARGET_ALREADY_ASSIGNED},
      {"a quorl at the cart", 1, [](auto& t) { return t.run(3004); }, Error::TARGET_ALREADY_ASSIGNED},
      {"an exchange chunk not loaded", 1,
       [](auto& t) {
         SendTradeRunCommand c = t.run(CART_ID);
         // Only the position changes and the id stays valid, so the chunk is judged by the
         // position the command gives.
         c.exchange_pos = {500, 5};
         return c;
       },
       Error::MISSING_CHUNK},
      {"an exchange chunk not ready", 1,
       [](auto& t) {
         SendTradeRunCommand c = t.run(CART_ID);
         c.exchange_pos = {40, 5};
         return c;
       },
       Error::CHUNK_NOT_READY},
      {"no exchange with that id", 1,
       [](auto& t) {
         SendTradeRunCommand c = t.run(CART_ID);
         // The position still points at the real exchange, so finding a block there is not enough:
         // its id must match too.
         c.exchange_id += 1;
         return c;
       },
       Error::INVALID_RESOURCE_TARGET},
      {"Gold", 1, [](auto& t) { return t.run(CART_ID, &type_info_Gold); }, Error::INVALID_COMMAND},
      {"Axe", 1, [](auto& t) { return t.run(CART_ID, &type_info_Axe); }, Error::INVALID_COMMAND},
      {"Log", 1, [](auto& t) { return t.run(CART_ID); }, Error::NONE},
  };
  for (const Case& c : cases) {
    const s64 before = task_count();
    const Cart_Command_Outcome outcome = execute_send_trade_run(c.actor, c.command(*this));
    EXPECT_EQ(outcome.error, c.expected) << c.name;
    EXPECT_EQ(task_count() - before, c.expected == Error::NONE ? 1 : 0) << c.name;
    EXPECT_EQ(task_as<TradeRunTask>(get_task(outcome.task_id)) != nullptr, c.expected == Error::NONE) << c.name;
  }
  // The block keeps its position and id when destroyed, so only a look at its state can refuse it.
  exchange->block.state = BLOCK_STATE::DESTROYED;
  EXPECT_EQ(execute_send_trade_run(1, run(CART_ID)).error, Error::INVALID_RESOURCE_TARGET) << "a destroyed exchange";
  exchange->block.state = BLOCK_STATE::NONE;
}

TEST_F(Cart_Commands_Test, TheDispatcherRejectsWithTheCheckErrorAndNamesTheTaskOnSuccess) {
  // Capturing starts before the first command, so the line logged for its rejection is counted.
  Captured_Log log;
  AuthenticatedGameCommand command;
  command.actor_id = 1;
  command.command.type = GameCommandType::SEND_TRADE_RUN;
  // Gold fails in the executor, so this shows that the dispatcher passes the executor's own error
  // on.
  command.command.send_trade_run = run(CART_ID, &type_info_Gold);
  AuthoritativeCommandResult r = execute_authoritative_game_command(command);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, Error::INVALID_COMMAND);
  EXPECT_EQ(log.count_containing("command rejected type="), 1u);

  // The same command object is reused and the actor stays 1. The type selects which payload is
  // read, so both are replaced together.
  command.command.type = GameCommandType::DEPLOY_CART;
  command.command.deploy_cart = DeployCartCommand{{3, 3}};
  r = execute_authoritative_game_command(command);
  EXPECT_TRUE(r.ok);
  // On success the result's object id is the id of the new task, not of a cart, since the deploy
  // has only been queued.
  EXPECT_NE(task_as<CartDeployTask>(get_task(r.object_id)), nullptr);
  EXPECT_EQ(r.object_count, 1);
}

TEST_F(Cart_Commands_Test, ARejectedRunLeavesNoTaskAndAnAcceptedOneIsStored) {
  add_cart(3002, 2, CART_STATE::PARKED, 0);
  add_cart(3003, 1, CART_STATE::HITCHED, 0);
  struct Case {
    const char* name;
    u64 cart;
    Error expected;
  };
  const Case cases[] = {
      {"a hitched cart", 3003, Error::TARGET_ALREADY_ASSIGNED},
      {"another player's cart", 3002, Error::INVALID_ACTOR},
  };
  for (const Case& c : cases) {
    const Cart_Command_Outcome outcome = execute_send_trade_run(1, run(c.cart));
    EXPECT_EQ(outcome.error, c.expected) << c.name;
    // Compares with zero rather than a difference: no command has succeeded yet in this test, so
    // any task found here was left by a rejection.
    EXPECT_EQ(task_manager.tasks->count, 0) << c.name << ": a rejected command leaves no task";
  }

  const Cart_Command_Outcome accepted = execute_send_trade_run(1, run(CART_ID));
  // Stops the test here on failure, because the lines below dereference the stored task.
  ASSERT_EQ(accepted.error, Error::NONE);
  const TradeRunTask* stored = task_as<TradeRunTask>(get_task(accepted.task_id));
  ASSERT_NE(stored, nullptr);
  // The task must keep the ids from the command, so that the run uses the cart and exchange the
  // player chose.
  EXPECT_EQ(static_cast<u64>(stored->cartid), CART_ID);
  EXPECT_EQ(static_cast<u64>(stored->exchangeid), exchange->block.id);

  // The trade run is still queued at this point, and a waiting task must not block another command
  // of the same player.
  const Cart_Command_Outcome deployed = execute_deploy_cart(1, DeployCartCommand{{3, 3}});
  ASSERT_EQ(deployed.error, Error::NONE);
  EXPECT_NE(task_as<CartDeployTask>(get_task(deployed.task_id)), nullptr);
}
