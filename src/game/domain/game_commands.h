#pragma once
// Game command constructors and predicates: the one form in which a player's intention reaches
// the authoritative simulation. Plain data; any thread.
#include <span>

#include "engine/math.h"
#include "generated/records.h"

constexpr s64 GAME_COMMAND_CONTRACT_TERM_CAPACITY = 16;

// Each sets `type`, fills its own member and leaves every other member zero.
GameCommand make_place_block_command(vec2l pos, BLOCK_TYPE block_type, WORKSHOP_TYPE workshop_type);
GameCommand make_sow_wheat_area_command(vec2l start, vec2l end);
GameCommand make_gather_berry_area_command(vec2l start, vec2l end);
GameCommand make_mine_ore_target_command(vec2l pos, u64 id);
GameCommand make_reap_wheat_area_command(vec2l start, vec2l end);
GameCommand make_cut_tree_target_command(vec2l pos, u64 id);
GameCommand make_hunt_target_command(u64 id);
GameCommand make_create_stockpile_command(vec2l start, vec2l end);
GameCommand make_add_craft_order_command(vec2l workshop_pos, u64 workshop_id, CRAFT_ORDER_TYPE order_type,
                                         const Type_Info* item_type, s32 amount);
GameCommand make_cancel_craft_order_command(vec2l workshop_pos, u64 workshop_id, u64 order_id);
// Copies at most 16 terms; further terms are dropped.
GameCommand make_propose_player_contract_command(u64 liege_id, u64 vassal_id, std::span<const PlayerContractTerm> terms,
                                                 u64 supersedes_contract_id);
GameCommand make_accept_player_contract_command(u64 contract_id);
GameCommand make_reject_player_contract_command(u64 contract_id);
GameCommand make_break_player_contract_command(u64 contract_id);
GameCommand make_exchange_deposit_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 amount);
GameCommand make_exchange_withdraw_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 amount);
GameCommand make_exchange_place_bid_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price,
                                            s64 volume);
GameCommand make_exchange_place_ask_command(vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price,
                                            s64 volume);
GameCommand make_exchange_cancel_order_command(vec2l exchange_pos, u64 exchange_id, ORDER_TYPE order_type, u64 order_id);
GameCommand make_spawn_entity_command(ENTITY_TYPE entity_type, vec2l pos);
GameCommand make_set_player_timetable_command(const PlayerTimetable& timetable);
GameCommand make_apply_for_loan_command(s64 amount, s64 horizon_days, s64 installment);
GameCommand make_repay_loan_command(u64 loan_id, s64 amount);
GameCommand make_deploy_cart_command(vec2l pos);
GameCommand make_send_trade_run_command(u64 cartid, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type);

// Contract commands and the timetable and loan commands: they run only on the control node.
bool game_command_requires_control_node(GameCommandType type);
bool game_command_is_player_contract_action(GameCommandType type);
bool game_command_is_exchange_action(GameCommandType type);

struct Game_Command_Exchange_Target {
  vec2l pos{};
  u64 id = 0;
};
// The exchange an exchange command names; a zero tile and id 0 for every other type.
Game_Command_Exchange_Target game_command_exchange_target(const GameCommand& command);
