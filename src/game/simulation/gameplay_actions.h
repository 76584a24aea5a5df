#pragma once
// Gameplay actions: one submit per player intention, building the command and queueing it on
// behalf of an actor. True means queued here or forwarded; execution reports through the result.
// State: main thread only.
#include <span>

#include "engine/math.h"
#include "generated/records.h"

bool submit_place_block(u64 actor_id, vec2l pos, BLOCK_TYPE block_type, WORKSHOP_TYPE workshop_type);
bool submit_spawn_entity(u64 actor_id, ENTITY_TYPE entity_type, vec2l pos);
bool submit_spawn_wheats(u64 actor_id, vec2l start, vec2l end);
bool submit_reap_wheats(u64 actor_id, vec2l start, vec2l end);
bool submit_gather(u64 actor_id, vec2l start, vec2l end);
bool submit_spawn_stockpile(u64 actor_id, vec2l start, vec2l end);
bool submit_select_tree(u64 actor_id, vec2l treepos, u64 treeid);
bool submit_select_ore(u64 actor_id, vec2l orepos, u64 oreid);
bool submit_select_hunt_target(u64 actor_id, u64 target_id);
bool submit_craft_order(u64 actor_id, u64 workshopid, vec2l workshoppos, CRAFT_ORDER_TYPE type,
                        const Type_Info* item_type, s32 amount);
bool submit_remove_craft_order(u64 actor_id, u64 workshopid, vec2l workshoppos, u64 orderid);
bool submit_set_player_timetable(u64 actor_id, const PlayerTimetable& timetable);
bool submit_deploy_cart(u64 actor_id, vec2l pos);
bool submit_send_trade_run(u64 actor_id, u64 cartid, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type);
bool submit_apply_for_loan(u64 actor_id, s64 amount, s64 horizon_days, s64 installment);
bool submit_repay_loan(u64 actor_id, u64 loan_id, s64 amount);
bool submit_propose_player_contract(u64 actor_id, u64 liege_id, u64 vassal_id, std::span<const PlayerContractTerm> terms,
                                    u64 supersedes_contract_id);
bool submit_accept_player_contract(u64 actor_id, u64 contract_id);
bool submit_reject_player_contract(u64 actor_id, u64 contract_id);
bool submit_break_player_contract(u64 actor_id, u64 contract_id);
bool submit_ask_order(u64 actor_id, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price, s64 volume);
bool submit_bid_order(u64 actor_id, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price, s64 volume);
bool submit_exchange_deposit(u64 actor_id, vec2l pos, u64 id, const Type_Info* item_type, s64 amount);
bool submit_exchange_withdraw(u64 actor_id, vec2l pos, u64 id, const Type_Info* item_type, s64 amount);
bool submit_cancel_order(u64 actor_id, vec2l pos, u64 id, ORDER_TYPE order_type, u64 order_id);

struct Quorl_Spawn_Submission {
  vec2l tile{};  // the tile chosen, or the given one when none was found
  bool submitted = false;
};
// The given tile when it is ready and walkable, else the nearest walkable tile within 32 of
// the actor's spiral tile; nothing is submitted when there is none.
Quorl_Spawn_Submission submit_spawn_quorl(u64 actor_id, vec2l pos);
