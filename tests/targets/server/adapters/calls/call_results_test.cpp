// The replies an executed command sends its actor: which calls, in which order, with what, and
// which commands and actors get none; a refused world command tells its actor why. Sends are recorded at the transport.
#include "targets/server/adapters/calls/call_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "game/block/block_world.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/world/block_spawn.h"
#include "game/simulation/world_command_fixture.h"
#include "game/simulation/simulation_tick.h"
#include "support/log_capture.h"
#include "targets/server/adapters/replication/replication_recording.h"

namespace call_results_test {

using namespace replication_recording;

// The contract warnings below spell these ids out as actor=5, liege=5 and vassal=6, so a new value
// here has to be carried into those texts.
constexpr u64 ACTOR = 5;
constexpr u64 OTHER = 6;

class Call_Results : public Replication_Recording_Test {
 protected:
  // The world clock is global and the timetable test moves it; TearDown writes this copy back so
  // that later tests start from the clock they expect.
  WorldClock saved_clock{};

  void SetUp() override {
    Replication_Recording_Test::SetUp();
    // Loans live in a global table that a test fills directly. It is emptied both before and
    // after, so neither an earlier suite's loans nor this one's can show up in a snapshot.
    reset_player_loan_authoritative_runtime();
    saved_clock = game_simulation.world_clock;
  }
  void TearDown() override {
    game_simulation.world_clock = saved_clock;
    reset_player_loan_authoritative_runtime();
    Replication_Recording_Test::TearDown();
  }

  // Builds the envelope the result consumer takes. Fields other than the actor and the command
  // keep their initial values, and a test names an actor only when it is not ACTOR.
  static AuthenticatedGameCommand command(const GameCommand& game_command, u64 actor = ACTOR) {
    AuthenticatedGameCommand c{};
    c.actor_id = actor;
    c.command = game_command;
    return c;
  }
  // Sets the general error alone. Loan, exchange and contract tests add their own result field
  // afterwards, because the reply to those commands carries that field and not this error.
  static AuthoritativeCommandResult failed(AuthoritativeCommandError error) {
    AuthoritativeCommandResult r{};
    r.error = error;
    return r;
  }
  static AuthoritativeCommandResult succeeded() {
    AuthoritativeCommandResult r{};
    r.ok = true;
    return r;
  }
  static GameCommand timetable_command() { return make_set_player_timetable_command(PlayerTimetable{}); }
  static PlayerLoan loan(u64 id, u64 owner) {
    PlayerLoan l{};
    l.id = player_loan_id{id};
    l.owner_id = player_id{owner};
    l.principal = 100;
    return l;
  }
};

// The call id of a sent message, after its type byte.
u16 call_of(const std::vector<u8>& message) {
  EXPECT_GE(message.size(), 3u);
  EXPECT_EQ(message[0], u8(PACKET_TYPE::RPC_EVENT));
  // The id is sent low byte first: the bytes 13, 25, 0 give 25 | 0 << 8 = 25.
  return u16(message[1] | message[2] << 8);
}
// Writes the value as the messages carry it, lowest byte first and always eight bytes: 0x99
// becomes 99 followed by seven zero bytes.
void append_u64(std::vector<u8>& out, u64 value) {
  for (int i = 0; i < 8; i++) out.push_back(u8(value >> (8 * i)));
}

// Feeds made-up results straight to the consumer, without running a command. Success must give the
// result and then the snapshot; a failure must give the result alone, with the error mapped to a
// timetable code. INVALID_COMMAND and INVALID_TIMETABLE both map to INVALID_TIMETABLE.
TEST_F(Call_Results, TimetableResultCodeRevisionAndTheSnapshotOnlyOnSuccess) {
  struct Row {
    const char* name;
    AuthoritativeCommandResult result;
    PLAYER_TIMETABLE_UPDATE_RESULT code;
  };
  const Row rows[] = {
      {"accepted", succeeded(), PLAYER_TIMETABLE_UPDATE_RESULT::OK},
      {"store failed", failed(AuthoritativeCommandError::PERSISTENCE_FAILED),
       PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED},
      {"no player", failed(AuthoritativeCommandError::MISSING_PLAYER), PLAYER_TIMETABLE_UPDATE_RESULT::MISSING_PLAYER},
      {"refused at the drain", failed(AuthoritativeCommandError::INVALID_COMMAND),
       PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE},
      {"bad timetable", failed(AuthoritativeCommandError::INVALID_TIMETABLE),
       PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE},
  };
  Socket_Peer* peer = log_in(ACTOR);
  // The revision comes from the player's record, not from the command, so 7 must appear in the
  // result of a refused update as well.
  get_player(ACTOR)->timetable_revision = 7;
  // Two full days and three hours are 172800 + 10800 = 183600 seconds. Days count from 1, so the
  // snapshot has to say day 3, hour 3.
  game_simulation.world_clock.elapsed_game_seconds = 2 * 86400.0 + 3 * 3600.0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sent.clear();
    consume_authoritative_game_command_result(command(timetable_command()), row.result);
    std::vector<std::vector<u8>> got = sent_to(peer);
    // This must be an ASSERT: the lines below index got[0] and, after a success, got[1].
    ASSERT_EQ(got.size(), row.result.ok ? 2u : 1u);
    // Twelve bytes: the type byte, call id 25 in two bytes, the result code, then revision 7 in
    // eight bytes.
    EXPECT_EQ(got[0], (std::vector<u8>{13, 25, 0, u8(row.code), 7, 0, 0, 0, 0, 0, 0, 0}));
    if (!row.result.ok) continue;
    EXPECT_EQ(call_of(got[1]), u16(RPC_SERVER_ID::PLAYER_TIMETABLE_SNAPSHOT));
    // The snapshot at the world clock's time: day 3, hour 3, the same revision.
    EXPECT_EQ(read_le<s64>(got[1], 3 + 25), 3);
    // The offsets count from the end of the three-byte head. The day's eight bytes at 25 end where
    // the hour starts at 33, and the revision starts at 38, so a field added or widened ahead of
    // them moves these reads.
    EXPECT_EQ(read_le<s32>(got[1], 3 + 33), 3);
    EXPECT_EQ(read_le<u64>(got[1], 3 + 38), 7u);
  }
}

TEST_F(Call_Results, ALoanGrantedSendsTheActorsLoansAndNothingElseSendsAList) {
  Socket_Peer* peer = log_in(ACTOR);
  player_loans.set(1, loan(1, ACTOR));
  // The other player's loan sits between the actor's two, so a list that stops at the first
  // foreign loan fails as surely as one that does not filter.
  player_loans.set(2, loan(2, OTHER));
  player_loans.set(3, loan(3, ACTOR));

  AuthoritativeCommandResult granted = succeeded();
  consume_authoritative_game_command_result(command(make_apply_for_loan_command(100, 10, 12)), granted);
  std::vector<std::vector<u8>> got = sent_to(peer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<u8>{13, 13, 0, u8(LOAN_APPLICATION_RESULT::OK)}));
  EXPECT_EQ(call_of(got[1]), u16(RPC_SERVER_ID::LOAN_SNAPSHOT));
  // Three head bytes, an eight-byte count and 85 bytes for a loan make 3 + 8 + 170 = 181; with the
  // foreign loan it would be 266.
  ASSERT_EQ(got[1].size(), 3u + 8 + 2 * 85);  // the actor's two loans, not the other player's
  // The owner follows the loan's eight-byte id, so the first owner is at 3 + 8 + 8 = 19 and the
  // second one record later, at 104.
  EXPECT_EQ(read_le<u64>(got[1], 3 + 8 + 8), ACTOR);
  EXPECT_EQ(read_le<u64>(got[1], 3 + 8 + 85 + 8), ACTOR);

  struct Row {
    const char* name;
    GameCommand command;
    AuthoritativeCommandResult result;
    std::vector<u8> reply;
  };
  // The general error says PERSISTENCE_FAILED while the loan field says AMOUNT_TOO_HIGH. The reply
  // must carry the loan field, which shows that the specific result is the one sent.
  AuthoritativeCommandResult too_high = failed(AuthoritativeCommandError::PERSISTENCE_FAILED);
  too_high.loan_application_result = LOAN_APPLICATION_RESULT::AMOUNT_TOO_HIGH;
  AuthoritativeCommandResult repaid = succeeded();
  repaid.loan_repayment_result = LOAN_REPAYMENT_RESULT::PARTIAL;
  AuthoritativeCommandResult no_gold = failed(AuthoritativeCommandError::PERSISTENCE_FAILED);
  no_gold.loan_repayment_result = LOAN_REPAYMENT_RESULT::NO_GOLD;
  const Row rows[] = {
      {"application refused", make_apply_for_loan_command(1 << 30, 10, 12), too_high, {13, 13, 0, 1}},
      {"repayment made", make_repay_loan_command(1, 50), repaid, {13, 15, 0, 1}},
      {"repayment refused", make_repay_loan_command(1, 50), no_gold, {13, 15, 0, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sent.clear();
    consume_authoritative_game_command_result(command(row.command), row.result);
    // Comparing the whole list also proves that no snapshot follows, even after the repayment that
    // succeeded.
    EXPECT_EQ(sent_to(peer), (std::vector<std::vector<u8>>{row.reply}));
  }
}

TEST_F(Call_Results, ContractResultsGoToTheActorAndRefusalsAreLoggedEvenWithoutASession) {
  Socket_Peer* peer = log_in(ACTOR);
  GameCommand propose{};
  propose.type = GameCommandType::PROPOSE_PLAYER_CONTRACT;
  propose.propose_player_contract.liege_id = player_id{ACTOR};
  propose.propose_player_contract.vassal_id = player_id{OTHER};
  propose.propose_player_contract.supersedes_contract_id = 40;
  // A result that came back from another node: the rebuilt command has no payload.
  GameCommand forwarded_break{};
  // Its contract id stays zero, which is why the matching warning reads contract=0.
  forwarded_break.type = GameCommandType::BREAK_PLAYER_CONTRACT;

  struct Row {
    const char* name;
    GameCommand command;
    PLAYER_CONTRACT_ACTION_RESULT result;
    const char* warning;  // null: accepted, nothing logged
  };
  const Row rows[] = {
      {"proposal accepted", propose, PLAYER_CONTRACT_ACTION_RESULT::OK, nullptr},
      {"proposal refused", propose, PLAYER_CONTRACT_ACTION_RESULT::VASSAL_ALREADY_BOUND,
       "Rejected player contract proposal actor=5 liege=5 vassal=6 supersedes=40 result=VASSAL_ALREADY_BOUND"},
      {"accept refused", make_accept_player_contract_command(44), PLAYER_CONTRACT_ACTION_RESULT::CONTRACT_NOT_PENDING,
       "Rejected player contract accept actor=5 contract=44 result=CONTRACT_NOT_PENDING"},
      {"reject refused", make_reject_player_contract_command(45), PLAYER_CONTRACT_ACTION_RESULT::ACTOR_NOT_PARTY,
       "Rejected player contract rejection actor=5 contract=45 result=ACTOR_NOT_PARTY"},
      {"break refused", make_break_player_contract_command(46), PLAYER_CONTRACT_ACTION_RESULT::CONTRACT_NOT_ACTIVE,
       "Rejected player contract break actor=5 contract=46 result=CONTRACT_NOT_ACTIVE"},
      {"break refused elsewhere", forwarded_break, PLAYER_CONTRACT_ACTION_RESULT::CONTRACT_NOT_FOUND,
       "Rejected player contract break actor=5 contract=0 result=CONTRACT_NOT_FOUND"},
  };
  // The logged-in pass has to come first: erasing the session is not undone within the test.
  for (bool logged_out : {false, true}) {
    if (logged_out) player_peers.erase(ACTOR);  // the record stays; the session went before the tick
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (logged_out ? ", logged out" : ""));
      // A new capture for each row starts the counts at zero, so the exact counts below belong to
      // this row alone.
      Captured_Log log;
      sent.clear();
      AuthoritativeCommandResult result{};
      result.ok = row.warning == nullptr;
      // 0x99 differs from the contract ids 40, 44, 45 and 46 in the payloads, so a reply built
      // from the payload would not match.
      result.object_id = 0x99;
      result.player_contract_result = row.result;
      consume_authoritative_game_command_result(command(row.command), result);
      if (logged_out) {
        EXPECT_TRUE(sent.empty());
      } else {
        // The three-byte head, the command's type, eight id bytes and the result make 13 bytes.
        // One call serves all four contract commands, and the type byte tells the client which one
        // is answered.
        std::vector<u8> reply = {13, 17, 0, u8(row.command.type)};
        append_u64(reply, 0x99);  // the result's object id, whatever the payload
        reply.push_back(u8(row.result));
        EXPECT_EQ(sent_to(peer), (std::vector<std::vector<u8>>{reply}));
      }
      // The common prefix is counted first, so an accepted proposal must log nothing and a refusal
      // must log one line, with or without a session.
      EXPECT_EQ(log.count_containing("Rejected player contract"), row.warning ? 1u : 0u);
      if (row.warning) {
        EXPECT_EQ(log.count_containing(row.warning), 1u);
      }
    }
  }
}

TEST_F(Call_Results, ExchangeResultsCarryTheCommandsExchangeAndReachOnlyASessionHere) {
  Socket_Peer* peer = log_in(ACTOR);
  AuthoritativeCommandResult short_of_items = failed(AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED);
  short_of_items.exchange_result = EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
  const GameCommand deposit = make_exchange_deposit_command({-3, 4}, 0xE1, nullptr, 5);
  consume_authoritative_game_command_result(command(deposit), short_of_items);
  std::vector<u8> reply = {13, 11, 0};
  // Coordinates travel as signed 64-bit values: -3 is sent as FD followed by seven FF bytes. The
  // reply is 3 + 3 * 8 + 1 = 28 bytes long.
  for (u64 v : {u64(-3), u64(4), u64(0xE1)}) append_u64(reply, v);
  reply.push_back(u8(EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS));
  EXPECT_EQ(sent_to(peer), (std::vector<std::vector<u8>>{reply}));

  // The actor's session is on another node (or the actor is unknown): nothing here.
  sent.clear();
  // Two different ways to have no session here: OTHER has a record marked logged in but no peer,
  // while 77 has no record at all.
  Player elsewhere = make_default_player(OTHER);
  elsewhere.logged_in = true;
  authoritative_players.set(OTHER, elsewhere);
  consume_authoritative_game_command_result(command(deposit, OTHER), short_of_items);
  consume_authoritative_game_command_result(command(deposit, 77), short_of_items);
  EXPECT_TRUE(sent.empty());
}

// The commands seen through replication: a success sends nothing, a refusal its error alone.
TEST_F(Call_Results, CommandsSeenThroughReplicationAnswerOnlyARefusal) {
  Socket_Peer* peer = log_in(ACTOR);
  // These commands are never executed, so their ids, positions and zero enum values need not make
  // sense; the reply depends on the type and the result.
  const GameCommand commands[] = {
      make_place_block_command({1, 1}, BLOCK_TYPE{}, WORKSHOP_TYPE{}),
      make_sow_wheat_area_command({0, 0}, {2, 2}),
      make_gather_berry_area_command({0, 0}, {2, 2}),
      make_mine_ore_target_command({1, 1}, 3),
      make_reap_wheat_area_command({0, 0}, {2, 2}),
      make_cut_tree_target_command({1, 1}, 3),
      make_hunt_target_command(3),
      make_create_stockpile_command({0, 0}, {2, 2}),
      make_add_craft_order_command({1, 1}, 3, CRAFT_ORDER_TYPE{}, nullptr, 1),
      make_cancel_craft_order_command({1, 1}, 3, 4),
      make_spawn_entity_command(ENTITY_TYPE{}, {1, 1}),
      make_deploy_cart_command({1, 1}),
      make_send_trade_run_command(3, {1, 1}, 4, nullptr),
  };
  for (const GameCommand& c : commands) {
    SCOPED_TRACE(tprint("%", c.type));
    sent.clear();
    consume_authoritative_game_command_result(command(c), succeeded());
    EXPECT_TRUE(sent.empty());
    // No clear is needed after the success, which sent nothing. The same error is used for every
    // type, even where it would be odd, because it must be passed on unchanged.
    consume_authoritative_game_command_result(command(c), failed(AuthoritativeCommandError::WORKSHOP_NOT_OWNED));
    EXPECT_EQ(sent_to(peer), (std::vector<std::vector<u8>>{
                                 {13, 29, 0, u8(c.type), u8(AuthoritativeCommandError::WORKSHOP_NOT_OWNED)}}));
    // Without a session here (logged in elsewhere, or unknown) nobody is told.
    sent.clear();
    consume_authoritative_game_command_result(command(c, OTHER), failed(AuthoritativeCommandError::INVALID_COMMAND));
    EXPECT_TRUE(sent.empty());
  }
}

// Real commands run through the queue and the executors, answered by the server's reply.
class Call_Results_World : public Replication_Recording<World_Command_Test> {
 protected:
  void SetUp() override {
    Replication_Recording<World_Command_Test>::SetUp();
    // Set after the base SetUp so that nothing there can replace it; the drain then hands its
    // results to the consumer under test.
    simulation_command_port.consume_authoritative_game_command_result = consume_authoritative_game_command_result;
    peer = log_in(PLAYER);
  }
  // Queues the command as the player's call does and drains the queue.
  std::vector<std::vector<u8>> answers_to(const GameCommand& c) {
    sent.clear();
    // The command must get into the queue, or an empty answer would look like a success. The drain
    // runs it before returning, so the replies are already recorded when sent_to reads them.
    EXPECT_TRUE(enqueue_authoritative_game_command(PLAYER, c, 0, 0, 0, 0, {}, 0));
    drain_authoritative_game_commands();
    return sent_to(peer);
  }
  static std::vector<u8> refusal(GameCommandType type, AuthoritativeCommandError error) {
    return {13, 29, 0, u8(type), u8(error)};
  }
  Socket_Peer* peer = nullptr;
};

TEST_F(Call_Results_World, ARefusedFlagOrTreeOrderReachesItsActorAndASuccessSendsNothing) {
  using Answers = std::vector<std::vector<u8>>;
  // The wall does two jobs: its success must send nothing, and it occupies {3, 3} so that the flag
  // placed there next is refused.
  const GameCommand wall = make_place_block_command({3, 3}, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE);
  EXPECT_EQ(answers_to(wall), Answers{});
  const GameCommand flag = make_place_block_command({3, 3}, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
  EXPECT_EQ(answers_to(flag),
            Answers{refusal(GameCommandType::PLACE_BLOCK, AuthoritativeCommandError::POSITION_OCCUPIED)});

  Tree record{};
  record.block.id = 4242;
  record.block.pos = {8, 8};
  record.block.health = 50;
  BlockSpawnResult planted = attach_block_to_world(get_chunk(make_world_tile(8, 8)), record);
  ASSERT_TRUE(planted.ok);
  // Uses the id returned by the spawn, not the 4242 put in the record, so the command names the
  // tree the world really holds.
  const GameCommand cut = make_cut_tree_target_command({8, 8}, planted.id);
  // The first order takes the tree and is silent. The identical second one finds it already
  // assigned and is refused, so the two calls cannot be swapped or merged.
  EXPECT_EQ(answers_to(cut), Answers{});
  EXPECT_EQ(answers_to(cut),
            Answers{refusal(GameCommandType::CUT_TREE_TARGET, AuthoritativeCommandError::TARGET_ALREADY_ASSIGNED)});
}

}  // namespace call_results_test
