// Game command constructors and predicates. Plain data; any thread.
#include "game/domain/game_commands.h"

#include <algorithm>

namespace {

GameCommand command_of(GameCommandType type) {
  GameCommand command{};
  command.type = type;
  return command;
}

u8 type_value(GameCommandType type) { return static_cast<u8>(type); }

}  // namespace

GameCommand make_place_block_command(vec2l pos, BLOCK_TYPE block_type, WORKSHOP_TYPE workshop_type) {
  GameCommand command = command_of(GameCommandType::PLACE_BLOCK);
  command.place_block = {pos, block_type, workshop_type};
  return command;
}

GameCommand make_sow_wheat_area_command(vec2l start, vec2l end) {
  GameCommand command = command_of(GameCommandType::SOW_WHEAT_AREA);
  command.sow_wheat_area = {start, end};
  return command;
}

GameCommand make_gather_berry_area_command(vec2l start, vec2l end) {
  GameCommand command = command_of(GameCommandType::GATHER_BERRY_AREA);
  command.gather_berry_area = {start, end};
  return command;
}

GameCommand make_mine_ore_target_command(vec2l pos, u64 id) {
  GameCommand command = command_of(GameCommandType::MINE_ORE_TARGET);
  command.mine_ore_target = {pos, id};
  return command;
}

GameCommand make_reap_wheat_area_command(vec2l start, vec2l end) {
  GameCommand command = command_of(GameCommandType::REAP_WHEAT_AREA);
  command.reap_wheat_area = {start, end};
  return command;
}

GameCommand make_cut_tree_target_command(vec2l pos, u64 id) {
  GameCommand command = command_of(GameCommandType::CUT_TREE_TARGET);
  command.cut_tree_target = {pos, id};
  return command;
}

GameCommand make_hunt_target_command(u64 id) {
  GameCommand command = command_of(GameCommandType::HUNT_TARGET);
  command.hunt_target.id = id;
  return command;
}

GameCommand make_create_stockpile_command(vec2l start, vec2l end) {
  GameCommand command = command_of(GameCommandType::CREATE_STOCKPILE);
  command.create_stockpile = {start, end};
  return command;
}

GameCommand make_add_craft_order_command(vec2l workshop_pos, u64 workshop_id, CRAFT_ORDER_TYPE order_type,
                                         const Type_Info* item_type, s32 amount) {
  GameCommand command = command_of(GameCommandType::ADD_CRAFT_ORDER);
  command.add_craft_order = {workshop_pos, workshop_id, order_type, item_type, amount};
  return command;
}

GameCommand make_cancel_craft_order_command(vec2l workshop_pos, u64 workshop_id, u64 order_id) {
  GameCommand command = command_of(GameCommandType::CANCEL_CRAFT_ORDER);
  command.cancel_craft_order = {workshop_pos, workshop_id, order_id};
  return command;
}

GameCommand make_propose_player_contract_command(u64 liege_id, u64 vassal_id, std::span<const PlayerContractTerm> terms,
                                                 u64 supersedes_contract_id) {
  GameCommand command = command_of(GameCommandType::PROPOSE_PLAYER_CONTRACT);
  ProposePlayerContractCommand& proposal = command.propose_player_contract;
  proposal.liege_id = player_id{liege_id};
  proposal.vassal_id = player_id{vassal_id};
  proposal.supersedes_contract_id = supersedes_contract_id;
  proposal.term_count = std::min<s64>(static_cast<s64>(terms.size()), GAME_COMMAND_CONTRACT_TERM_CAPACITY);
  for (s64 i = 0; i < proposal.term_count; i++) proposal.terms[i] = terms[static_cast<size_t>(i)];
  return command;
}

GameCommand make_accept_player_contract_command(u64 contract_id) {
  GameCommand command = command_of(GameCommandType::ACCEPT_PLAYER_CONTRACT);
  command.accept_player_contract.contract_id = contract_id;
  return command;
}

GameCommand make_reject_player_contract_command(u64 contract_id) {
  GameCommand command = command_of(GameCommandType::REJECT_PLAYER_CONTRACT);
  command.reject_player_contract.contract_id = contract_id;
  return command;
}

GameCommand make_break_player_contract_command(u64 contract_id) {
  GameCommand command = command_of(GameCommandType::BREAK_PLAYER_CONTRACT);
  command.break_player_contract.contract_id = contract_id;
  return command;
}

GameCommand make_exchange_deposit_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 amount) {
  GameCommand command = command_of(GameCommandType::EXCHANGE_DEPOSIT);
  command.exchange_deposit = {exchange_pos, exchange_id, item_type, amount};
  return command;
}

GameCommand make_exchange_withdraw_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 amount) {
  GameCommand command = command_of(GameCommandType::EXCHANGE_WITHDRAW);
  command.exchange_withdraw = {exchange_pos, exchange_id, item_type, amount};
  return command;
}

GameCommand make_exchange_place_bid_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price,
                                            s64 volume) {
  GameCommand command = command_of(GameCommandType::EXCHANGE_PLACE_BID);
  command.exchange_place_bid = {exchange_pos, exchange_id, item_type, price, volume};
  return command;
}

GameCommand make_exchange_place_ask_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price,
                                            s64 volume) {
  GameCommand command = command_of(GameCommandType::EXCHANGE_PLACE_ASK);
  command.exchange_place_ask = {exchange_pos, exchange_id, item_type, price, volume};
  return command;
}

GameCommand make_exchange_cancel_order_command(vec2l exchange_pos, u64 exchange_id, ORDER_TYPE order_type, u64 order_id) {
  GameCommand command = command_of(GameCommandType::EXCHANGE_CANCEL_ORDER);
  command.exchange_cancel_order = {exchange_pos, exchange_id, order_type, order_id};
  return command;
}

GameCommand make_spawn_entity_command(ENTITY_TYPE entity_type, vec2l pos) {
  GameCommand command = command_of(GameCommandType::SPAWN_ENTITY);
  command.spawn_entity = {entity_type, pos};
  return command;
}

GameCommand make_set_player_timetable_command(const PlayerTimetable& timetable) {
  GameCommand command = command_of(GameCommandType::SET_PLAYER_TIMETABLE);
  command.set_player_timetable.timetable = timetable;
  return command;
}

GameCommand make_apply_for_loan_command(s64 amount, s64 horizon_days, s64 installment) {
  GameCommand command = command_of(GameCommandType::APPLY_FOR_LOAN);
  command.apply_for_loan = {amount, horizon_days, installment};
  return command;
}

GameCommand make_repay_loan_command(u64 loan_id, s64 amount) {
  GameCommand command = command_of(GameCommandType::REPAY_LOAN);
  command.repay_loan = {loan_id, amount};
  return command;
}

GameCommand make_deploy_cart_command(vec2l pos) {
  GameCommand command = command_of(GameCommandType::DEPLOY_CART);
  command.deploy_cart.pos = pos;
  return command;
}

GameCommand make_send_trade_run_command(u64 cartid, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type) {
  GameCommand command = command_of(GameCommandType::SEND_TRADE_RUN);
  command.send_trade_run = {entity_id{cartid}, exchange_pos, exchange_id, item_type};
  return command;
}

bool game_command_requires_control_node(GameCommandType type) {
  u8 value = type_value(type);
  return (value >= 11 && value <= 14) || (value >= 21 && value <= 23);
}

bool game_command_is_player_contract_action(GameCommandType type) {
  u8 value = type_value(type);
  return value >= 11 && value <= 14;
}

bool game_command_is_exchange_action(GameCommandType type) {
  u8 value = type_value(type);
  return value >= 15 && value <= 19;
}

Game_Command_Exchange_Target game_command_exchange_target(const GameCommand& command) {
  switch (command.type) {
    case GameCommandType::EXCHANGE_DEPOSIT:
      return {command.exchange_deposit.exchange_pos, command.exchange_deposit.exchange_id};
    case GameCommandType::EXCHANGE_WITHDRAW:
      return {command.exchange_withdraw.exchange_pos, command.exchange_withdraw.exchange_id};
    case GameCommandType::EXCHANGE_PLACE_BID:
      return {command.exchange_place_bid.exchange_pos, command.exchange_place_bid.exchange_id};
    case GameCommandType::EXCHANGE_PLACE_ASK:
      return {command.exchange_place_ask.exchange_pos, command.exchange_place_ask.exchange_id};
    case GameCommandType::EXCHANGE_CANCEL_ORDER:
      return {command.exchange_cancel_order.exchange_pos, command.exchange_cancel_order.exchange_id};
    default:
      return {};
  }
}
