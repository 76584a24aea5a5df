// Game command constructors, predicates and target lookups: each constructor fills only its own
// payload, the proposal keeps at most 16 terms, and the predicates and lookups follow each
// command's row of the table.
#include "game/domain/game_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// True when every byte that carries a value is zero (padding is not looked at).
bool value_is_zero(const Type_Info* type, const u8* bytes) {
  // Walks the value by its type description and recurses until it reaches plain bytes, so a
  // payload made of nested records and arrays is judged by its leaves. It stops at the first leaf
  // that is not zero.
  switch (type->kind) {
    case Type_Kind::RECORD:
      // Only the listed members are visited, each at its own offset from the start of the record,
      // which is how the gaps between members are stepped over. A record without members counts as
      // zero.
      for (s64 i = 0; i < type->member_count; i++) {
        const Member_Info& member = type->members[i];
        if (!value_is_zero(member.type, bytes + member.offset)) return false;
      }
      return true;
    case Type_Kind::FIXED_ARRAY:
      // Elements lie element->size bytes apart, so element 3 of an array of 8-byte values is read
      // at byte 24.
      for (s64 i = 0; i < type->length; i++) {
        if (!value_is_zero(type->element, bytes + i * type->element->size)) return false;
      }
      return true;
    case Type_Kind::DISTINCT:
      // A distinct type is looked through to the type beneath it at the same address. If that type
      // is a record, its padding is then still skipped, which a plain byte scan would not do.
      return value_is_zero(type->element, bytes);
    default:
      // Every other kind is compared as raw bytes over its full size. A floating-point negative
      // zero would count as filled, because its sign bit is set.
      for (s64 i = 0; i < type->size; i++) {
        if (bytes[i] != 0) return false;
      }
      return true;
  }
}

// One command under test, with the label that is printed when a check on it fails.
struct Constructor_Row {
  const char* name;
  GameCommand command;
};

// Builds one command per constructor in the order of the type values: the row at index i must have
// type i + 1. A new command type therefore has to be added at the position of its value, not just
// at the end. The arguments are chosen non-zero so that a filled payload can be told from an
// untouched one.
std::vector<Constructor_Row> constructor_rows() {
  PlayerContractTerm term{};
  term.kind = CONTRACT_TERM_KIND::TRIBUTE;
  PlayerTimetable timetable{};
  // Without this the timetable row would pass an all-zero value, and nothing else in that row
  // could make its payload count as filled.
  timetable.schema_version = 1;
  return {
      {"place block", make_place_block_command({1, 2}, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL)},
      {"sow", make_sow_wheat_area_command({1, 2}, {3, 4})},
      {"gather", make_gather_berry_area_command({1, 2}, {3, 4})},
      {"mine", make_mine_ore_target_command({1, 2}, 9)},
      {"reap", make_reap_wheat_area_command({1, 2}, {3, 4})},
      {"cut", make_cut_tree_target_command({1, 2}, 9)},
      {"hunt", make_hunt_target_command(9)},
      {"stockpile", make_create_stockpile_command({1, 2}, {3, 4})},
      {"add craft order", make_add_craft_order_command({1, 2}, 9, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 3)},
      {"cancel craft order", make_cancel_craft_order_command({1, 2}, 9, 10)},
      {"propose", make_propose_player_contract_command(1, 2, std::vector<PlayerContractTerm>{term}, 3)},
      {"accept", make_accept_player_contract_command(5)},
      {"reject", make_reject_player_contract_command(5)},
      {"break", make_break_player_contract_command(5)},
      {"deposit", make_exchange_deposit_command({1, 2}, 9, &type_info_Log, 4)},
      {"withdraw", make_exchange_withdraw_command({1, 2}, 9, &type_info_Log, 4)},
      {"bid", make_exchange_place_bid_command({1, 2}, 9, &type_info_Log, 4, 5)},
      {"ask", make_exchange_place_ask_command({1, 2}, 9, &type_info_Log, 4, 5)},
      {"cancel exchange order", make_exchange_cancel_order_command({1, 2}, 9, ORDER_TYPE::BIDORDER, 6)},
      {"spawn entity", make_spawn_entity_command(ENTITY_TYPE::COW, {1, 2})},
      {"timetable", make_set_player_timetable_command(timetable)},
      {"loan", make_apply_for_loan_command(100, 10, 11)},
      {"repay", make_repay_loan_command(7, 50)},
      {"deploy cart", make_deploy_cart_command({1, 2})},
      {"trade run", make_send_trade_run_command(8, {1, 2}, 9, &type_info_Log)},
  };
}

}  // namespace

// Uses the type description of GameCommand to inspect every payload of every row, so 25 commands
// times 25 payload members are looked at. This depends on the payloads being separate members that
// do not share storage.
TEST(Game_Commands, EachConstructorSetsItsTypeAndFillsOnlyItsOwnPayload) {
  std::vector<Constructor_Row> rows = constructor_rows();
  // Asserted rather than expected, because the loop below ties a row's index to its type value and
  // to a member index. With a wrong count the later messages would point at the wrong payloads.
  ASSERT_EQ(rows.size(), 25u);
  // Member 0 is the type; member i carries the payload of type value i.
  ASSERT_EQ(type_info_GameCommand.member_count, 26);
  for (size_t i = 0; i < rows.size(); i++) {
    const Constructor_Row& row = rows[i];
    // Type value 0 has no constructor row, hence the shift by one: "place block" at index 0
    // expects type 1, and "trade run" at index 24 expects type 25.
    u8 expected_type = static_cast<u8>(i + 1);
    EXPECT_EQ(static_cast<u8>(row.command.type), expected_type) << row.name;
    const u8* bytes = reinterpret_cast<const u8*>(&row.command);
    // Starts at 1 because member 0 is the type itself, which is non-zero in each row and would
    // fail the check for zero.
    for (s64 m = 1; m < type_info_GameCommand.member_count; m++) {
      const Member_Info& member = type_info_GameCommand.members[m];
      bool zero = value_is_zero(member.type, bytes + member.offset);
      // The payload whose index equals the type value must hold at least one non-zero byte. This
      // does not prove that each argument arrived in its own field, only that the right payload
      // was written.
      if (m == expected_type) {
        EXPECT_FALSE(zero) << row.name << ": its own payload " << member.name << " is filled";
      } else {
        EXPECT_TRUE(zero) << row.name << ": payload " << member.name << " stays zero";
      }
    }
  }
}

// Gives every term a different number and letter, so the test can tell that the first 16 are kept
// in order and not merely that 16 are kept. The input runs from 1 and 'a' to 20 and 't'; the kept
// terms end at 16 and 'p'.
TEST(Game_Commands, ProposalKeepsTheFirstSixteenOfTwentyTerms) {
  std::vector<PlayerContractTerm> terms(20);
  for (size_t i = 0; i < terms.size(); i++) {
    terms[i].kind = CONTRACT_TERM_KIND::NOTE;
    terms[i].value_a = static_cast<s64>(i + 1);
    terms[i].text_length = 1;
    terms[i].text[0] = static_cast<u8>('a' + i);
  }
  GameCommand command = make_propose_player_contract_command(4, 5, terms, 6);
  const ProposePlayerContractCommand& proposal = command.propose_player_contract;
  EXPECT_EQ(proposal.term_count, 16);
  EXPECT_EQ(static_cast<u64>(proposal.liege_id), 4u);
  EXPECT_EQ(static_cast<u64>(proposal.vassal_id), 5u);
  EXPECT_EQ(proposal.supersedes_contract_id, 6u);
  for (s64 i = 0; i < 16; i++) {
    EXPECT_EQ(proposal.terms[i].value_a, i + 1) << "term " << i;
    EXPECT_EQ(proposal.terms[i].text[0], static_cast<u8>('a' + i)) << "term " << i;
  }

  // Three copies of a filled term go in, so index 3 is the first unused slot. Checking it shows
  // that the unused slot is not left with stale or copied data.
  GameCommand few = make_propose_player_contract_command(4, 5, std::vector<PlayerContractTerm>(3, terms[0]), 0);
  EXPECT_EQ(few.propose_player_contract.term_count, 3);
  EXPECT_TRUE(value_is_zero(&type_info_PlayerContractTerm, reinterpret_cast<const u8*>(&few.propose_player_contract.terms[3])))
      << "slots past the count stay zero";
}

// Runs through all 256 values a byte can hold, so 0 and the values above 25, which belong to no
// command, must be refused by all three predicates.
TEST(Game_Commands, PredicatesHoldExactlyForTheirTypes) {
  // The counter is wider than a byte on purpose: a u8 would wrap from 255 to 0 and the loop would
  // never end.
  for (s32 value = 0; value <= 255; value++) {
    GameCommandType type = static_cast<GameCommandType>(value);
    // Two separate ranges need the control node: 11 to 14 are the contract commands, and 21 to 23
    // are the timetable, loan and repay commands. Value 20, spawn entity, lies between them and
    // must give false.
    bool control = (value >= 11 && value <= 14) || (value >= 21 && value <= 23);
    EXPECT_EQ(game_command_requires_control_node(type), control) << value;
    EXPECT_EQ(game_command_is_player_contract_action(type), value >= 11 && value <= 14) << value;
    EXPECT_EQ(game_command_is_exchange_action(type), value >= 15 && value <= 19) << value;
  }
}

// The lookup must return the position and id of the command's own payload, so each exchange row
// uses a different pair. The last two rows carry a position, and one of them an exchange id too,
// yet must give the zero target because their types are not exchange commands.
TEST(Game_Commands, ExchangeTargetOnlyForExchangeCommands) {
  struct Row {
    const char* name;
    GameCommand command;
    vec2l pos;
    u64 id;
  };
  const Row rows[] = {
      {"deposit", make_exchange_deposit_command({3, 4}, 11, &type_info_Log, 1), {3, 4}, 11},
      {"withdraw", make_exchange_withdraw_command({5, 6}, 12, &type_info_Log, 1), {5, 6}, 12},
      {"bid", make_exchange_place_bid_command({7, 8}, 13, &type_info_Log, 1, 1), {7, 8}, 13},
      {"ask", make_exchange_place_ask_command({9, 10}, 14, &type_info_Log, 1, 1), {9, 10}, 14},
      {"cancel", make_exchange_cancel_order_command({-1, -2}, 15, ORDER_TYPE::ASKORDER, 1), {-1, -2}, 15},
      {"place block", make_place_block_command({3, 4}, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE), {0, 0}, 0},
      {"trade run names an exchange but is no exchange command", make_send_trade_run_command(1, {3, 4}, 9, &type_info_Log),
       {0, 0}, 0},
  };
  for (const Row& row : rows) {
    Game_Command_Exchange_Target target = game_command_exchange_target(row.command);
    EXPECT_EQ(target.pos, row.pos) << row.name;
    EXPECT_EQ(target.id, row.id) << row.name;
  }
}

// Every command's flags and the member each lookup reads, from the constructors' values: a row
// declared with a wrong flag or target member shows up here.
TEST(Game_Commands, EveryCommandHasItsFlagsAndTargets) {
  // The five flags are filled by position from the 0s and 1s in the rows, in the order declared
  // here. For example, 1, 1, 0, 0, 0 means control and contract are true and the rest false.
  struct Row {
    GameCommand command;
    bool control, contract, exchange, area, creature;
    // An empty {} in a row stands for "no tile": found is false and the tile is zero.
    Game_Command_Tile tile;
    u64 creature_id;
  };
  // The two corners differ so that a lookup returning the end of an area instead of its start is
  // noticed.
  const vec2l a{1, 2}, b{3, 4};
  // Hunt and trade run are the two rows found through a creature, so they expect no tile. The
  // trade run also names an exchange at b with id 9; expecting creature 8 and no tile shows that
  // the lookups do not pick up the exchange by mistake.
  const Row rows[] = {
      {make_place_block_command(a, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE), 0, 0, 0, 0, 0, {a, true}, 0},
      {make_sow_wheat_area_command(a, b), 0, 0, 0, 1, 0, {a, true}, 0},
      {make_gather_berry_area_command(a, b), 0, 0, 0, 1, 0, {a, true}, 0},
      {make_mine_ore_target_command(a, 9), 0, 0, 0, 0, 0, {a, true}, 0},
      {make_reap_wheat_area_command(a, b), 0, 0, 0, 1, 0, {a, true}, 0},
      {make_cut_tree_target_command(a, 9), 0, 0, 0, 0, 0, {a, true}, 0},
      {make_hunt_target_command(9), 0, 0, 0, 0, 1, {}, 9},
      {make_create_stockpile_command(a, b), 0, 0, 0, 1, 0, {a, true}, 0},
      {make_add_craft_order_command(a, 9, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 3), 0, 0, 0, 0, 0, {a, true}, 0},
      {make_cancel_craft_order_command(a, 9, 10), 0, 0, 0, 0, 0, {a, true}, 0},
      {make_propose_player_contract_command(1, 2, {}, 3), 1, 1, 0, 0, 0, {}, 0},
      {make_accept_player_contract_command(5), 1, 1, 0, 0, 0, {}, 0},
      {make_reject_player_contract_command(5), 1, 1, 0, 0, 0, {}, 0},
      {make_break_player_contract_command(5), 1, 1, 0, 0, 0, {}, 0},
      {make_exchange_deposit_command(a, 9, &type_info_Log, 4), 0, 0, 1, 0, 0, {a, true}, 0},
      {make_exchange_withdraw_command(a, 9, &type_info_Log, 4), 0, 0, 1, 0, 0, {a, true}, 0},
      {make_exchange_place_bid_command(a, 9, &type_info_Log, 4, 5), 0, 0, 1, 0, 0, {a, true}, 0},
      {make_exchange_place_ask_command(a, 9, &type_info_Log, 4, 5), 0, 0, 1, 0, 0, {a, true}, 0},
      {make_exchange_cancel_order_command(a, 9, ORDER_TYPE::BIDORDER, 6), 0, 0, 1, 0, 0, {a, true}, 0},
      {make_spawn_entity_command(ENTITY_TYPE::COW, a), 0, 0, 0, 0, 0, {a, true}, 0},
      {make_set_player_timetable_command(PlayerTimetable{}), 1, 0, 0, 0, 0, {}, 0},
      {make_apply_for_loan_command(100, 10, 11), 1, 0, 0, 0, 0, {}, 0},
      {make_repay_loan_command(7, 50), 1, 0, 0, 0, 0, {}, 0},
      {make_deploy_cart_command(a), 0, 0, 0, 0, 0, {a, true}, 0},
      {make_send_trade_run_command(8, b, 9, &type_info_Log), 0, 0, 0, 0, 1, {}, 8},
  };
  // The count includes type value 0, which has no constructor, so one is subtracted. A command
  // type added without a row stops the test here.
  ASSERT_EQ(std::size(rows), size_t(GAME_COMMAND_TYPE_COUNT - 1)) << "one row per command";
  for (const Row& row : rows) {
    std::string name;
    // Puts the command type into the failure messages of this iteration, since the rows have no
    // label of their own.
    format_arg(name, row.command.type);
    SCOPED_TRACE(name);
    const GameCommandType type = row.command.type;
    EXPECT_EQ(game_command_requires_control_node(type), row.control);
    EXPECT_EQ(game_command_is_player_contract_action(type), row.contract);
    EXPECT_EQ(game_command_is_exchange_action(type), row.exchange);
    EXPECT_EQ(game_command_is_area_action(type), row.area);
    EXPECT_EQ(game_command_is_located_by_creature(type), row.creature);
    const Game_Command_Tile tile = game_command_tile(row.command);
    // The found flag is compared as well as the tile, because a zero tile is also a valid-looking
    // position and could not by itself say that the command has none.
    EXPECT_EQ(tile.found, row.tile.found);
    EXPECT_EQ(tile.tile, row.tile.tile);
    EXPECT_EQ(game_command_creature_id(row.command), row.creature_id);
    const Game_Command_Area area = game_command_area(row.command);
    // A command that is not an area action must return zero for both corners, even when its
    // payload holds a position.
    EXPECT_EQ(area.start, row.area ? a : vec2l{});
    EXPECT_EQ(area.end, row.area ? b : vec2l{});
  }
  // A value-initialised command has type 0, which the rows above do not cover. The lookups must
  // accept it and report nothing found.
  const GameCommand none{};
  EXPECT_FALSE(game_command_tile(none).found);
  EXPECT_EQ(game_command_creature_id(none), 0u);
}
