// Gameplay actions: thin builders over the command queue. Main thread only.
#include "game/simulation/gameplay_actions.h"

#include "game/world/chunk.h"
#include "game/domain/game_commands.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/world_tiles.h"

namespace {

// In tiles, counted from the player's spawn tile and not from the requested position.
constexpr s64 QUORL_SPAWN_SEARCH_RADIUS = 32;

// Local callers leave the request id, routing and source to the queue.
bool submit(u64 actor_id, const GameCommand& command) {
  // The result is that of the enqueue call alone; it does not tell how the command turns out once
  // it is carried out.
  return enqueue_authoritative_game_command(actor_id, command, 0, 0, 0, 0, {}, 0);
}

bool spawn_tile_usable(vec2l pos) {
  // A chunk is 32 tiles wide, so the shift by 5 gives its coordinate: tile 70 lies in chunk 2. The
  // shift rounds down for negative tiles too, so tile -1 falls in chunk -1, where a division by 32
  // would give 0.
  Chunk* chunk = get_chunk(make_chunk_key(pos.x >> 5, pos.y >> 5));
  // Tested from the outside in, each check guarding the next: the unit is read only from a ready
  // chunk, and the tile is asked about only once its chunk is there and its unit runs.
  if (!chunk || !chunk_is_ready(chunk) || !chunk->unit || !simulation_unit_runs(*chunk->unit)) return false;
  return is_traversable(world_tile{pos});
}

}  // namespace

// The workshop type is passed on for every block type, not only for workshops.
bool submit_place_block(u64 actor_id, vec2l pos, BLOCK_TYPE block_type, WORKSHOP_TYPE workshop_type) {
  return submit(actor_id, make_place_block_command(pos, block_type, workshop_type));
}
bool submit_spawn_entity(u64 actor_id, ENTITY_TYPE entity_type, vec2l pos) {
  return submit(actor_id, make_spawn_entity_command(entity_type, pos));
}
// Despite the name no wheat is created directly: the command asks for the area to be sown. Both
// corners are passed on as given, without being sorted here.
bool submit_spawn_wheats(u64 actor_id, vec2l start, vec2l end) {
  return submit(actor_id, make_sow_wheat_area_command(start, end));
}
bool submit_reap_wheats(u64 actor_id, vec2l start, vec2l end) {
  return submit(actor_id, make_reap_wheat_area_command(start, end));
}
bool submit_gather(u64 actor_id, vec2l start, vec2l end) {
  return submit(actor_id, make_gather_berry_area_command(start, end));
}
bool submit_spawn_stockpile(u64 actor_id, vec2l start, vec2l end) {
  return submit(actor_id, make_create_stockpile_command(start, end));
}
bool submit_select_tree(u64 actor_id, vec2l treepos, u64 treeid) {
  return submit(actor_id, make_cut_tree_target_command(treepos, treeid));
}
bool submit_select_ore(u64 actor_id, vec2l orepos, u64 oreid) {
  return submit(actor_id, make_mine_ore_target_command(orepos, oreid));
}
bool submit_select_hunt_target(u64 actor_id, u64 target_id) { return submit(actor_id, make_hunt_target_command(target_id)); }
// The builder takes the position before the id, the reverse of this signature; the other workshop
// call below does the same.
bool submit_craft_order(u64 actor_id, u64 workshopid, vec2l workshoppos, CRAFT_ORDER_TYPE type,
                        const Type_Info* item_type, s32 amount) {
  return submit(actor_id, make_add_craft_order_command(workshoppos, workshopid, type, item_type, amount));
}
// Workshop id and order id are both u64, so the compiler will not notice if a caller swaps them.
bool submit_remove_craft_order(u64 actor_id, u64 workshopid, vec2l workshoppos, u64 orderid) {
  return submit(actor_id, make_cancel_craft_order_command(workshoppos, workshopid, orderid));
}
bool submit_set_player_timetable(u64 actor_id, const PlayerTimetable& timetable) {
  return submit(actor_id, make_set_player_timetable_command(timetable));
}
bool submit_deploy_cart(u64 actor_id, vec2l pos) { return submit(actor_id, make_deploy_cart_command(pos)); }
bool submit_send_trade_run(u64 actor_id, u64 cartid, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type) {
  return submit(actor_id, make_send_trade_run_command(cartid, exchange_pos, exchange_id, item_type));
}
// Three s64 values in a row: amount, horizon in days, installment. Only their order tells them
// apart, here and in the builder.
bool submit_apply_for_loan(u64 actor_id, s64 amount, s64 horizon_days, s64 installment) {
  return submit(actor_id, make_apply_for_loan_command(amount, horizon_days, installment));
}
bool submit_repay_loan(u64 actor_id, u64 loan_id, s64 amount) {
  return submit(actor_id, make_repay_loan_command(loan_id, amount));
}
// The liege comes before the vassal, both as plain u64 ids. The terms are a span, which owns
// nothing, so the caller's array must stay alive for the length of this call.
bool submit_propose_player_contract(u64 actor_id, u64 liege_id, u64 vassal_id, std::span<const PlayerContractTerm> terms,
                                    u64 supersedes_contract_id) {
  return submit(actor_id, make_propose_player_contract_command(liege_id, vassal_id, terms, supersedes_contract_id));
}
bool submit_accept_player_contract(u64 actor_id, u64 contract_id) {
  return submit(actor_id, make_accept_player_contract_command(contract_id));
}
bool submit_reject_player_contract(u64 actor_id, u64 contract_id) {
  return submit(actor_id, make_reject_player_contract_command(contract_id));
}
bool submit_break_player_contract(u64 actor_id, u64 contract_id) {
  return submit(actor_id, make_break_player_contract_command(contract_id));
}
// Price comes before volume, both s64. Ask and bid share the same parameter list and differ only
// in the builder they call, so a change to one usually belongs in the other.
bool submit_ask_order(u64 actor_id, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price, s64 volume) {
  return submit(actor_id, make_exchange_place_ask_command(exchange_pos, exchange_id, item_type, price, volume));
}
bool submit_bid_order(u64 actor_id, vec2l exchange_pos, u64 exchange_id, const Type_Info* item_type, s64 price, s64 volume) {
  return submit(actor_id, make_exchange_place_bid_command(exchange_pos, exchange_id, item_type, price, volume));
}
bool submit_exchange_deposit(u64 actor_id, vec2l pos, u64 id, const Type_Info* item_type, s64 amount) {
  return submit(actor_id, make_exchange_deposit_command(pos, id, item_type, amount));
}
bool submit_exchange_withdraw(u64 actor_id, vec2l pos, u64 id, const Type_Info* item_type, s64 amount) {
  return submit(actor_id, make_exchange_withdraw_command(pos, id, item_type, amount));
}
// Two u64 ids again: the first goes with the position, the last names the order, and the order
// type stands between them as in the builder.
bool submit_cancel_order(u64 actor_id, vec2l pos, u64 id, ORDER_TYPE order_type, u64 order_id) {
  return submit(actor_id, make_exchange_cancel_order_command(pos, id, order_type, order_id));
}

// Unlike the other submits this one settles the tile before it builds the command and returns that
// tile, so the caller can see where the quorl was asked for. A usable position is kept as it is.
Quorl_Spawn_Submission submit_spawn_quorl(u64 actor_id, vec2l pos) {
  vec2l tile = pos;
  if (!spawn_tile_usable(pos)) {
    // The fallback looks around the player's spawn tile, not around pos. A request on a blocked
    // tile far away therefore ends up near the spawn tile rather than beside the requested spot.
    Traversable_Tile found = find_traversable_tile_near(world_tile{player_spawn_tile(actor_id)}, QUORL_SPAWN_SEARCH_RADIUS);
    // With no tile found nothing is enqueued, and the caller gets its own position back with
    // false.
    if (!found.found) return {pos, false};
    tile = found.tile;
  }
  submit(actor_id, make_spawn_entity_command(ENTITY_TYPE::QUORL, tile));
  return {tile, true};
}
