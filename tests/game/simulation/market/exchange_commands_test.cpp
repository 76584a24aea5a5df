// The exchange command executors: who may act, which exchange counts as live, and the code each
// command reports.
#include "game/simulation/market/exchange_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "exchange_fixture.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/item_runtime_watch.h"

namespace {

using Result = EXCHANGE_ACTION_RESULT;

// Builds one command per exchange operation, aimed at the fixture's exchange unless a test gives
// another target. Exchange is made public because the case lambdas reach it through an
// Exchange_Commands_Test reference, and a test body, being in a derived class, may not use a
// protected member that way.
class Exchange_Commands_Test : public Exchange_Test {
 public:
  using Exchange_Test::exchange;
  // Sends both the tile and the block id. The executor wants the two to agree, as the case with
  // another id at the same tile shows.
  GameCommand deposit(const Type_Info* kind, s64 amount) const {
    GameCommand c;
    c.type = GameCommandType::EXCHANGE_DEPOSIT;
    c.exchange_deposit = {exchange->block.pos, exchange->block.id, kind, amount};
    return c;
  }
  GameCommand withdraw(const Type_Info* kind, s64 amount) const {
    GameCommand c;
    c.type = GameCommandType::EXCHANGE_WITHDRAW;
    c.exchange_withdraw = {exchange->block.pos, exchange->block.id, kind, amount};
    return c;
  }
  // Takes the target apart from the fixture's exchange so that a test can pair a real tile with a
  // wrong id. The traded kind is fixed to Log, the goods the tests hand out.
  GameCommand bid(s64 price, s64 volume, vec2l pos, u64 id) const {
    GameCommand c;
    c.type = GameCommandType::EXCHANGE_PLACE_BID;
    c.exchange_place_bid = {pos, id, &type_info_Log, price, volume};
    return c;
  }
  GameCommand bid(s64 price, s64 volume) const { return bid(price, volume, exchange->block.pos, exchange->block.id); }
  GameCommand ask(s64 price, s64 volume) const {
    GameCommand c;
    c.type = GameCommandType::EXCHANGE_PLACE_ASK;
    c.exchange_place_ask = {exchange->block.pos, exchange->block.id, &type_info_Log, price, volume};
    return c;
  }
  // The order type goes along with the id and says which side of the book the order is on.
  GameCommand cancel(ORDER_TYPE kind, u64 id) const {
    GameCommand c;
    c.type = GameCommandType::EXCHANGE_CANCEL_ORDER;
    c.exchange_cancel_order = {exchange->block.pos, exchange->block.id, kind, id};
    return c;
  }
};

}  // namespace

// Runs each command through execute_exchange_command and checks the code, the reported exchange id
// and the success flag. Whatever disqualifies the actor or the exchange gives INVALID_REQUEST,
// while a lack of gold or goods has its own code.
TEST_F(Exchange_Commands_Test, EachCommandReportsItsOperationsCode) {
  struct Case {
    const char* name;
    u64 actor;
    std::function<GameCommand(Exchange_Commands_Test&)> command;
    std::function<void(Exchange_Commands_Test&)> before;
    Result expected;
  };
  const auto nothing = [](Exchange_Commands_Test&) {};
  // The amounts are set against 100 gold and 5 Log. A bid of 4 at 5 needs 20 gold and passes, one
  // of 4 at 50 needs 200 and fails; an ask of 4 Log passes and one of 6 fails.
  const Case cases[] = {
      {"a deposit that queues its haul", 1, [](auto& t) { return t.deposit(&type_info_Bread, 3); }, nothing,
       Result::TASK_CREATED},
      {"a withdrawal that queues its haul", 1, [](auto& t) { return t.withdraw(&type_info_Gold, 3); }, nothing,
       Result::TASK_CREATED},
      {"a bid", 1, [](auto& t) { return t.bid(5, 4); }, nothing, Result::OK},
      {"a bid without the gold", 1, [](auto& t) { return t.bid(50, 4); }, nothing, Result::INSUFFICIENT_GOLD},
      {"an ask", 1, [](auto& t) { return t.ask(5, 4); }, nothing, Result::OK},
      {"an ask without the goods", 1, [](auto& t) { return t.ask(5, 6); }, nothing, Result::INSUFFICIENT_ITEMS},
      {"cancelling an unknown order", 1, [](auto& t) { return t.cancel(ORDER_TYPE::BIDORDER, 424242); }, nothing,
       Result::INVALID_REQUEST},
      {"actor 0", 0, [](auto& t) { return t.bid(5, 4); }, nothing, Result::INVALID_REQUEST},
      {"an actor without a player", 42, [](auto& t) { return t.bid(5, 4); }, nothing, Result::INVALID_REQUEST},
      {"another id at the exchange's tile", 1,
       [](auto& t) { return t.bid(5, 4, t.exchange->block.pos, t.exchange->block.id + 1); }, nothing,
       Result::INVALID_REQUEST},
      {"a destroyed exchange", 1, [](auto& t) { return t.bid(5, 4); },
       [](auto& t) { t.exchange->block.state = BLOCK_STATE::DESTROYED; }, Result::INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is rebuilt by hand for each case, so orders, reservations and queued hauls do
    // not carry over. Tearing down first keeps the calls paired, since the framework has already
    // run SetUp once and will run the last TearDown.
    TearDown();
    SetUp();
    // Declared after SetUp and inside the loop, so each case has its own watch, which is gone
    // before the next TearDown. The Bread placed through it is what the deposit case hauls.
    Item_Runtime_Watch world;
    world.put(&type_info_Bread, 5, 1, world_tile{vec2l{1, 1}});
    put(1, &type_info_Gold, 100);
    put(1, &type_info_Log, 5);
    // Runs before the command is built and executed. Destroying the exchange alters only its
    // state, so the command still carries the right tile and id and is refused for the state
    // alone.
    c.before(*this);
    const GameCommand command = c.command(*this);
    const Exchange_Command_Outcome outcome = execute_exchange_command(c.actor, command);
    EXPECT_EQ(outcome.result, c.expected);
    // A command fills one payload, and the OR picks out its exchange id without a switch on the
    // type. The id is expected for refused commands as well, not just for successful ones.
    EXPECT_EQ(outcome.exchange_id, command.exchange_place_bid.exchange_id | command.exchange_deposit.exchange_id |
                                       command.exchange_withdraw.exchange_id | command.exchange_place_ask.exchange_id |
                                       command.exchange_cancel_order.exchange_id);
    // Two codes count as success: OK for work finished at once and TASK_CREATED for a haul that
    // has been queued.
    EXPECT_EQ(exchange_command_succeeded(outcome.result),
              c.expected == Result::OK || c.expected == Result::TASK_CREATED);
    // Undoes the destroyed case before the fixture is torn down.
    exchange->block.state = BLOCK_STATE::NONE;
  }
}

// The bid ties up 5 * 4 = 20 of the 100 gold. Player 2's refused cancel leaves the order in place,
// which is why the owner's cancel still finds it and brings the free gold back to 100.
TEST_F(Exchange_Commands_Test, TheOwnerCancelsThroughTheCommandAndOthersCannot) {
  put(1, &type_info_Gold, 100);
  ASSERT_EQ(execute_exchange_command(1, bid(5, 4)).result, Result::OK);
  // The bid is the only one in the book, so the best bid is the order just placed.
  const u64 id = get_best_bid(book())->id;
  EXPECT_EQ(execute_exchange_command(2, cancel(ORDER_TYPE::BIDORDER, id)).result, Result::INVALID_REQUEST);
  EXPECT_EQ(execute_exchange_command(1, cancel(ORDER_TYPE::BIDORDER, id)).result, Result::OK);
  EXPECT_EQ(free_of(1, &type_info_Gold), 100);
}

TEST_F(Exchange_Commands_Test, ACommandOfAnotherTypeIsNotAnExchangeCommand) {
  GameCommand command;
  command.type = GameCommandType::SPAWN_ENTITY;
  const Exchange_Command_Outcome outcome = execute_exchange_command(1, command);
  EXPECT_EQ(outcome.result, Result::INVALID_REQUEST);
  // No exchange is named here, so the id is 0, unlike a refused exchange command, which still
  // reports its target.
  EXPECT_EQ(outcome.exchange_id, 0u);
}

// The dispatcher wraps the executor's outcome: error says only that the exchange refused,
// exchange_result keeps the precise reason, and object_id names the exchange in question.
TEST_F(Exchange_Commands_Test, TheDispatcherReportsTheExchangeResultWithTheExchangeAsObject) {
  put(1, &type_info_Gold, 10);
  AuthenticatedGameCommand refused;
  refused.actor_id = 1;
  // Needs 50 * 4 = 200 gold against the 10 at hand.
  refused.command = bid(50, 4);
  const AuthoritativeCommandResult r = execute_authoritative_game_command(refused);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exchange_result, Result::INSUFFICIENT_GOLD);
  EXPECT_EQ(r.error, AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED);
  EXPECT_EQ(r.object_id, exchange->block.id);
  EXPECT_EQ(r.object_count, 0);
  EXPECT_EQ(r.actor_id, 1u);
  EXPECT_EQ(r.type, GameCommandType::EXCHANGE_PLACE_BID);

  AuthenticatedGameCommand deposit_command;
  deposit_command.actor_id = 1;
  // A withdrawal of 4 out of the 10 gold, all of it still free because the refused bid reserved
  // nothing. TASK_CREATED becomes ok with no error, and the object count is 1 where the refusal
  // had 0.
  deposit_command.command = withdraw(&type_info_Gold, 4);
  const AuthoritativeCommandResult ok = execute_authoritative_game_command(deposit_command);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.exchange_result, Result::TASK_CREATED);
  EXPECT_EQ(ok.error, AuthoritativeCommandError::NONE);
  EXPECT_EQ(ok.object_count, 1);
}
