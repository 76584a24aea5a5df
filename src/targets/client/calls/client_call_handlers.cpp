// The server's calls on this side, one row per call. The generated dispatcher reads the
// arguments (strings and arrays into temporary storage) and runs the row's handler only after
// a whole decode; the handler hands the arrays on, and the operation releases them.
// State: main thread only.
#include "targets/client/calls/client_call_handlers.h"

#include "engine/format.h"
#include "engine/log/log.h"
#include "generated/records.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"

namespace {

using C = Server_Connection;

void rpc_ask_orders_snapshot(const C&, const RpcServerAskOrdersSnapshotArgs& a) {
  client_apply_ask_orders_snapshot(a.pos, a.id, a.ask_orders);
}
void rpc_bid_orders_snapshot(const C&, const RpcServerBidOrdersSnapshotArgs& a) {
  client_apply_bid_orders_snapshot(a.pos, a.id, a.bid_orders);
}
void rpc_camera_position_snapshot(const C&, const RpcServerCameraPositionSnapshotArgs& a) {
  client_apply_camera_position_snapshot(a.pos);
}
void rpc_chat_action_result(const C&, const RpcServerChatActionResultArgs& a) {
  // other_id names the player the action was about; the status line does not need it.
  chat_ui_apply_action_result(a.action, a.result);
}
// The operation takes a.blocked_ids over and frees it, so the array must not be read once the call
// returns. The list replaces the whole blocked set: an id absent from it is no longer blocked.
void rpc_chat_block_snapshot(const C&, const RpcServerChatBlockSnapshotArgs& a) {
  client_apply_chat_block_snapshot(a.blocked_ids);
}
// With blocked true the id joins the set and that player's messages leave the global list. With
// false only the id is removed, so the two directions are not mirror images.
void rpc_chat_block_update(const C&, const RpcServerChatBlockUpdateArgs& a) {
  client_apply_chat_block_update(a.blocked_id, a.blocked);
}
// Replaces the global list and zeroes its unread count; direct messages are untouched. The texts
// are still in the dispatcher's temporary storage here, and the operation copies each one to the
// heap before it frees the array.
void rpc_chat_history_snapshot(const C&, const RpcServerChatHistorySnapshotArgs& a) {
  client_apply_chat_history_snapshot(a.messages);
}
// Passes one message by reference, so there is no array to release. The operation stores a copy,
// and drops a message whose channel is neither global nor direct.
void rpc_chat_message(const C&, const RpcServerChatMessageArgs& a) { client_apply_chat_message(a.message); }
void rpc_chunk_suspended(const C&, const RpcServerChunkSuspendedArgs& a) { client_apply_chunk_suspended(a.key); }
// a.name.view() borrows text from the dispatcher's temporary storage, so whatever keeps the name
// beyond this call needs its own copy.
void rpc_creature_died(const C&, const RpcServerCreatureDiedArgs& a) {
  client_apply_creature_died(a.id, a.entity_type, a.name.view(), a.cause);
}
void rpc_economy_snapshot(const C&, const RpcServerEconomySnapshotArgs& a) { client_apply_economy_snapshot(a.snapshot); }
void rpc_exchange_action_result(const C&, const RpcServerExchangeActionResultArgs& a) {
  client_apply_exchange_action_result(a.pos, a.id, a.result);
}
// Two arrays are handed over here, stacks and slots, and both belong to the operation from this
// call on.
void rpc_exchange_items_snapshot(const C&, const RpcServerExchangeItemsSnapshotArgs& a) {
  client_apply_exchange_items_snapshot(a.pos, a.id, a.stacks, a.slots);
}
// Carries the server's answer to a submitted command. submit_game_command returning true only says
// that the command was handed to its sender, so a refusal by the server is learned here, by
// command type and error.
void rpc_game_command_result(const C&, const RpcServerGameCommandResultArgs& a) {
  client_apply_game_command_result(a.command_type, a.error);
}
void rpc_loan_application_result(const C&, const RpcServerLoanApplicationResultArgs& a) {
  client_apply_loan_application_result(a.result);
}
void rpc_loan_offer_snapshot(const C&, const RpcServerLoanOfferSnapshotArgs& a) {
  client_apply_loan_offer_snapshot(a.offer);
}
void rpc_loan_repayment_result(const C&, const RpcServerLoanRepaymentResultArgs& a) {
  client_apply_loan_repayment_result(a.result);
}
void rpc_loan_snapshot(const C&, const RpcServerLoanSnapshotArgs& a) { client_apply_loan_snapshot(a.loans); }
void rpc_player_contract_action_result(const C&, const RpcServerPlayerContractActionResultArgs& a) {
  client_apply_player_contract_action_result(a.action, a.contract_id, a.result);
}
void rpc_player_contract_snapshot(const C&, const RpcServerPlayerContractSnapshotArgs& a) {
  client_apply_player_contract_snapshot(a.contracts);
}
void rpc_player_contract_upsert(const C&, const RpcServerPlayerContractUpsertArgs& a) {
  client_apply_player_contract_upsert(a.contract);
}
// Empties the directory before storing these entries and restarts the paging, so a page received
// earlier has to be asked for again.
void rpc_player_directory_snapshot(const C&, const RpcServerPlayerDirectorySnapshotArgs& a) {
  client_apply_player_directory_snapshot(a.entries);
}
// Adds to the directory without removing anyone. This call also ends the wait for a page: until it
// arrives, player_directory_want_more sends no further request.
void rpc_player_directory_page(const C&, const RpcServerPlayerDirectoryPageArgs& a) {
  client_apply_player_directory_page(a.entries, a.next_after_id);
}
// Stores a single entry, replacing the one with the same id if there is one; the paging state does
// not change.
void rpc_player_directory_upsert(const C&, const RpcServerPlayerDirectoryUpsertArgs& a) {
  client_apply_player_directory_upsert(a.entry);
}
void rpc_player_login(const C&, const RpcServerPlayerLoginArgs& a) { client_apply_player_login(a.id); }
void rpc_player_logout(const C&, const RpcServerPlayerLogoutArgs& a) { client_apply_player_logout(a.id); }
void rpc_player_timetable_snapshot(const C&, const RpcServerPlayerTimetableSnapshotArgs& a) {
  client_apply_player_timetable_snapshot(a.snapshot);
}
void rpc_player_timetable_update_result(const C&, const RpcServerPlayerTimetableUpdateResultArgs& a) {
  client_apply_player_timetable_update_result(a.result, a.revision);
}
void rpc_player_trades_snapshot(const C&, const RpcServerPlayerTradesSnapshotArgs& a) {
  client_apply_player_trades_snapshot(a.snapshot);
}
void rpc_transactions_snapshot(const C&, const RpcServerTransactionsSnapshotArgs& a) {
  client_apply_transactions_snapshot(a.pos, a.id, a.transactions);
}
void rpc_world_clock_snapshot(const C&, const RpcServerWorldClockSnapshotArgs& a) {
  client_apply_world_clock_snapshot(a.elapsed_game_seconds, a.rate_multiplier);
}

}  // namespace

// Fills the generated table field by field, so the order of the lines does not matter and a second
// run writes the same pointers again. The handlers have internal linkage and are reached only
// through this table. A new server call needs a handler above and a row here; a forgotten row
// still compiles and shows up in server_calls_without_handler. Run this before that check, which
// would otherwise list the calls as missing.
void install_client_call_handlers() {
  // A reference, so the assignments land in the shared table that the dispatcher uses and not in a
  // local copy.
  Rpc_Server_Procedures& p = rpc_server_procedures;
  p.ask_orders_snapshot = rpc_ask_orders_snapshot;
  p.bid_orders_snapshot = rpc_bid_orders_snapshot;
  p.camera_position_snapshot = rpc_camera_position_snapshot;
  p.chat_action_result = rpc_chat_action_result;
  p.chat_block_snapshot = rpc_chat_block_snapshot;
  p.chat_block_update = rpc_chat_block_update;
  p.chat_history_snapshot = rpc_chat_history_snapshot;
  p.chat_message = rpc_chat_message;
  p.chunk_suspended = rpc_chunk_suspended;
  p.creature_died = rpc_creature_died;
  p.economy_snapshot = rpc_economy_snapshot;
  p.exchange_action_result = rpc_exchange_action_result;
  p.exchange_items_snapshot = rpc_exchange_items_snapshot;
  p.game_command_result = rpc_game_command_result;
  p.loan_application_result = rpc_loan_application_result;
  p.loan_offer_snapshot = rpc_loan_offer_snapshot;
  p.loan_repayment_result = rpc_loan_repayment_result;
  p.loan_snapshot = rpc_loan_snapshot;
  p.player_contract_action_result = rpc_player_contract_action_result;
  p.player_contract_snapshot = rpc_player_contract_snapshot;
  p.player_contract_upsert = rpc_player_contract_upsert;
  p.player_directory_page = rpc_player_directory_page;
  p.player_directory_snapshot = rpc_player_directory_snapshot;
  p.player_directory_upsert = rpc_player_directory_upsert;
  p.player_login = rpc_player_login;
  p.player_logout = rpc_player_logout;
  p.player_timetable_snapshot = rpc_player_timetable_snapshot;
  p.player_timetable_update_result = rpc_player_timetable_update_result;
  p.player_trades_snapshot = rpc_player_trades_snapshot;
  p.transactions_snapshot = rpc_transactions_snapshot;
  p.world_clock_snapshot = rpc_world_clock_snapshot;
}

// Asks the generated table about each id instead of keeping a second list here, so a call newly
// added to the enum is covered without an edit. The result owns its strings.
std::vector<std::string> server_calls_without_handler() {
  std::vector<std::string> missing;
  // Id 0 is skipped and the count is an exclusive bound: with a count of 4, ids 1, 2 and 3 are
  // tested.
  for (s32 i = 1; i < RPC_SERVER_ID_COUNT; i++) {
    const RPC_SERVER_ID id = RPC_SERVER_ID(i);
    if (!rpc_server_procedure_installed(id)) missing.push_back(tprint("%", id));
  }
  return missing;
}

// Puts all missing names in one log entry. It only reports; what to do about false is left to the
// caller.
bool check_client_call_handlers() {
  const std::vector<std::string> missing = server_calls_without_handler();
  if (missing.empty()) return true;
  std::string names;
  // The separator goes before every name but the first: A and B give "A", then "A, B".
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  log_error(Log_Subsystem::NETWORK, "% server calls have no handler on this client: %.", missing.size(), names);
  return false;
}
