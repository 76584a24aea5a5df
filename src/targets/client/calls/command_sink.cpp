// The command sink: one sender per command type, through a table indexed by the type byte.
// State: main thread only.
#include "targets/client/calls/command_sink.h"

#include <array>

#include "game/domain/game_commands.h"
#include "generated/rpc_client_send.h"
#include "targets/client/network/client_network.h"

// Named, not anonymous: the client library is built in unity batches with its other files.
namespace command_sink {

using Command_Sender = void (*)(Socket_Peer* peer, const GameCommand& command);

// The payload's item kind as its ITEM_TYPE number: 0 for Empty, none or a kind of another
// family, so the server never sees a number from the wrong family.
ITEM_TYPE item_number(const Type_Info* kind) { return item_type_to_index(kind); }

// Terms beyond the clamped count are not sent; a negative count sends none.
s64 clamped_term_count(s64 term_count) {
  // term_count comes from the command and becomes the length of a view over its terms, so both
  // ends are bounded. If the capacity were 8, -3 would give 0, 5 would stay 5 and 12 would become
  // 8.
  if (term_count < 0) return 0;
  return term_count > GAME_COMMAND_CONTRACT_TERM_CAPACITY ? GAME_COMMAND_CONTRACT_TERM_CAPACITY : term_count;
}

// Like every sender here, it reads only the payload member of its own command type and does not
// check c.type. The table position is what makes the two match, so a sender in the wrong row would
// read another command's fields.
void send_place_block(Socket_Peer* peer, const GameCommand& c) {
  const PlaceBlockCommand& p = c.place_block;
  send_rpc_place_block(peer, p.pos, p.block_type, p.workshop_type);
}
// The remote calls do not always share the command's name: sowing goes out as spawn_wheats. Start
// and end are forwarded as given, with no reordering of the corners.
void send_sow_wheat_area(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_spawn_wheats(peer, c.sow_wheat_area.start, c.sow_wheat_area.end);
}
void send_gather_berry_area(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_gather(peer, c.gather_berry_area.start, c.gather_berry_area.end);
}
void send_mine_ore_target(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_select_ore(peer, c.mine_ore_target.pos, c.mine_ore_target.id);
}
void send_reap_wheat_area(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_reap_wheats(peer, c.reap_wheat_area.start, c.reap_wheat_area.end);
}
void send_cut_tree_target(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_select_tree(peer, c.cut_tree_target.pos, c.cut_tree_target.id);
}
// Sends the id alone, where the ore and tree targets send a position with it.
void send_hunt_target(Socket_Peer* peer, const GameCommand& c) { send_rpc_select_hunt_target(peer, c.hunt_target.id); }
void send_create_stockpile(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_spawn_stockpile(peer, c.create_stockpile.start, c.create_stockpile.end);
}
// The payload holds the item kind as a Type_Info pointer, which means nothing in another process,
// so item_number turns it into an ITEM_TYPE first. The other senders with an item do the same.
void send_add_craft_order(Socket_Peer* peer, const GameCommand& c) {
  const AddCraftOrderCommand& p = c.add_craft_order;
  send_rpc_craft_order(peer, p.workshop_id, p.workshop_pos, p.order_type, item_number(p.item_type), p.amount);
}
void send_cancel_craft_order(Socket_Peer* peer, const GameCommand& c) {
  const CancelCraftOrderCommand& p = c.cancel_craft_order;
  send_rpc_remove_craft_order(peer, p.workshop_id, p.workshop_pos, p.order_id);
}
// The ids are cast to the plain u64 the call carries. The terms are passed as a view into the
// command, not a copy, with the length clamped first so that the view cannot run past the term
// capacity.
void send_propose_player_contract(Socket_Peer* peer, const GameCommand& c) {
  const ProposePlayerContractCommand& p = c.propose_player_contract;
  send_rpc_propose_player_contract(peer, u64(p.liege_id), u64(p.vassal_id),
                                   array_view(p.terms, clamped_term_count(p.term_count)), p.supersedes_contract_id);
}
void send_accept_player_contract(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_accept_player_contract(peer, c.accept_player_contract.contract_id);
}
void send_reject_player_contract(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_reject_player_contract(peer, c.reject_player_contract.contract_id);
}
void send_break_player_contract(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_break_player_contract(peer, c.break_player_contract.contract_id);
}
void send_exchange_deposit(Socket_Peer* peer, const GameCommand& c) {
  const ExchangeDepositCommand& p = c.exchange_deposit;
  send_rpc_exchange_deposit(peer, p.exchange_pos, p.exchange_id, item_number(p.item_type), p.amount);
}
void send_exchange_withdraw(Socket_Peer* peer, const GameCommand& c) {
  const ExchangeWithdrawCommand& p = c.exchange_withdraw;
  send_rpc_exchange_withdraw(peer, p.exchange_pos, p.exchange_id, item_number(p.item_type), p.amount);
}
// Bid and ask share one payload struct, ExchangePlaceOrderCommand, but sit in separate members of
// the command. The side of the order is not a field: only the member read and the remote call
// chosen tell them apart, so both must change together.
void send_exchange_place_bid(Socket_Peer* peer, const GameCommand& c) {
  const ExchangePlaceOrderCommand& p = c.exchange_place_bid;
  send_rpc_bid_order(peer, p.exchange_pos, p.exchange_id, item_number(p.item_type), p.price, p.volume);
}
void send_exchange_place_ask(Socket_Peer* peer, const GameCommand& c) {
  const ExchangePlaceOrderCommand& p = c.exchange_place_ask;
  send_rpc_ask_order(peer, p.exchange_pos, p.exchange_id, item_number(p.item_type), p.price, p.volume);
}
// Sends the order type along with the order id, which the craft order cancel above does not.
void send_exchange_cancel_order(Socket_Peer* peer, const GameCommand& c) {
  const ExchangeCancelOrderCommand& p = c.exchange_cancel_order;
  send_rpc_cancel_order(peer, p.exchange_pos, p.exchange_id, p.order_type, p.order_id);
}
void send_spawn_entity(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_spawn_entity(peer, c.spawn_entity.entity_type, c.spawn_entity.pos);
}
void send_set_player_timetable(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_set_player_timetable(peer, c.set_player_timetable.timetable);
}
void send_apply_for_loan(Socket_Peer* peer, const GameCommand& c) {
  const ApplyForLoanCommand& p = c.apply_for_loan;
  send_rpc_apply_for_loan(peer, p.amount, p.horizon_days, p.installment);
}
void send_repay_loan(Socket_Peer* peer, const GameCommand& c) {
  send_rpc_repay_loan(peer, c.repay_loan.loan_id, c.repay_loan.amount);
}
void send_deploy_cart(Socket_Peer* peer, const GameCommand& c) { send_rpc_deploy_cart(peer, c.deploy_cart.pos); }
// Names a cart, an exchange and an item kind; the payload fields sent include no amount or price.
void send_send_trade_run(Socket_Peer* peer, const GameCommand& c) {
  const SendTradeRunCommand& p = c.send_trade_run;
  send_rpc_send_trade_run(peer, u64(p.cartid), p.exchange_pos, p.exchange_id, item_number(p.item_type));
}

// Indexed by the GameCommandType byte; NONE has no sender.
constexpr std::array<Command_Sender, GAME_COMMAND_TYPE_COUNT> command_senders = {
    nullptr,
    send_place_block,              // PLACE_BLOCK
    send_sow_wheat_area,           // SOW_WHEAT_AREA
    send_gather_berry_area,        // GATHER_BERRY_AREA
    send_mine_ore_target,          // MINE_ORE_TARGET
    send_reap_wheat_area,          // REAP_WHEAT_AREA
    send_cut_tree_target,          // CUT_TREE_TARGET
    send_hunt_target,              // HUNT_TARGET
    send_create_stockpile,         // CREATE_STOCKPILE
    send_add_craft_order,          // ADD_CRAFT_ORDER
    send_cancel_craft_order,       // CANCEL_CRAFT_ORDER
    send_propose_player_contract,  // PROPOSE_PLAYER_CONTRACT
    send_accept_player_contract,   // ACCEPT_PLAYER_CONTRACT
    send_reject_player_contract,   // REJECT_PLAYER_CONTRACT
    send_break_player_contract,    // BREAK_PLAYER_CONTRACT
    send_exchange_deposit,         // EXCHANGE_DEPOSIT
    send_exchange_withdraw,        // EXCHANGE_WITHDRAW
    send_exchange_place_bid,       // EXCHANGE_PLACE_BID
    send_exchange_place_ask,       // EXCHANGE_PLACE_ASK
    send_exchange_cancel_order,    // EXCHANGE_CANCEL_ORDER
    send_spawn_entity,             // SPAWN_ENTITY
    send_set_player_timetable,     // SET_PLAYER_TIMETABLE
    send_apply_for_loan,           // APPLY_FOR_LOAN
    send_repay_loan,               // REPAY_LOAN
    send_deploy_cart,              // DEPLOY_CART
    send_send_trade_run,           // SEND_TRADE_RUN
};
// std::array fills rows left out at the end with nullptr instead of failing to compile, so the
// table's length alone would not reveal a forgotten sender. The list has 26 rows, null at 0 and
// send_send_trade_run at 25, which fits a count of 26. Adding a type after SEND_TRADE_RUN raises
// the count and stops the build here; update the row and this assert together.
static_assert(u8(GameCommandType::SEND_TRADE_RUN) == GAME_COMMAND_TYPE_COUNT - 1,
              "one sender per command type: a new command needs its row above");

}  // namespace command_sink

// Turns the command's type byte into a table index and calls that sender at once, on the caller's
// stack. A false result means no sender ran, and the reason is not told apart: null command, type
// without a sender or no connection.
bool submit_game_command(const GameCommand* command) {
  if (!command) return false;
  const u8 type = u8(command->type);
  // The range test has to come first, since it keeps the lookup to its right inside the table. The
  // byte is unsigned, so one upper bound is enough; NONE passes the range test and is caught by
  // its null row.
  if (type >= GAME_COMMAND_TYPE_COUNT || !command_sink::command_senders[type]) return false;
  // Read afresh on each submit and not cached, so the command goes to the connection the session
  // holds now.
  Socket_Peer* peer = client_session.server_peer;
  if (!peer) return false;
  command_sink::command_senders[type](peer, *command);
  return true;
}

// The four functions from here on bypass GameCommand: they have no type byte and no row in
// command_senders, and they return nothing to the caller.
void submit_debug_world_reset() { send_rpc_debug_clear_world(client_session.server_peer); }

// Both arguments are f64, so swapping them would compile; the day's seconds come first, then the
// rate.
void submit_debug_world_clock_update(f64 day_seconds, f64 rate_multiplier) {
  send_rpc_debug_set_world_clock(client_session.server_peer, day_seconds, rate_multiplier);
}

void submit_camera_position_save(vec2 camera_position) {
  send_rpc_save_camera_position(client_session.server_peer, camera_position);
}

void submit_debug_spawn_quorl(vec2l tile) { send_rpc_spawn_quorl(client_session.server_peer, tile); }
