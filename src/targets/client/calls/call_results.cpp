// The client's application of the server's call results. State: main thread only.
#include "targets/client/calls/call_results.h"

#include "engine/array.h"
#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/strings.h"
#include "game/block/block_getters.h"
#include "game/domain/chat_text.h"
#include "game/domain/loan_arithmetic.h"
#include "game/domain/players.h"
#include "game/domain/world_clock.h"
#include "game/item/item_pool.h"
#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/exchange_order_store.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/presented_snapshots.h"
#include "targets/client/stores/timetable_editor.h"

// Turns what the server reports into the client state that panels and the frame read later. A
// handler finds its target, writes to it and frees the arrays it was handed. Exchange messages go
// through find_exchange to the block in its chunk, loans and contracts go into the tables below,
// and panel results go into shared panel state. Screen messages and camera moves leave through
// client_session_port, whose slots are tested first because they may be unset. Snapshots treat old
// entries differently: items and loans are replaced, while orders, fills and contracts are merged.
Hash_Table<u64, PlayerLoan> client_player_loans;
Hash_Table<u64, PlayerContract> client_player_contracts;
ClientWorldClock client_world_clock;

// Don't hold the pointer across client_apply_loan_snapshot or client_call_results_clear, since
// both reset the table it was found in.
const PlayerLoan* client_get_player_loan(u64 id) { return client_player_loans.find(id); }
const PlayerContract* client_get_player_contract(u64 id) { return client_player_contracts.find(id); }

std::string_view exchange_action_result_text(EXCHANGE_ACTION_RESULT result) {
  // There is no default case, so a compiler that checks enum switches can point out a new result
  // that has no text; the return below the switch catches a raw value outside the enumeration.
  switch (result) {
    case EXCHANGE_ACTION_RESULT::OK: return "Order accepted.";
    case EXCHANGE_ACTION_RESULT::INVALID_REQUEST: return "Invalid exchange request.";
    case EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS: return "Not enough deposited items.";
    case EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD: return "Not enough deposited Gold.";
    case EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE: return "Exchange action failed.";
    case EXCHANGE_ACTION_RESULT::TASK_CREATED: return "Hauling task created.";
  }
  return "Invalid exchange request.";
}

std::string_view game_command_error_text(AuthoritativeCommandError error) {
  using E = AuthoritativeCommandError;
  switch (error) {
    // NONE leaves the switch and shares the fallback text with values outside the enumeration.
    case E::NONE: break;
    case E::INVALID_COMMAND: return "That order is not valid.";
    case E::INVALID_ACTOR: return "You may not do that.";
    case E::INVALID_WORKSHOP_TYPE: return "Choose a kind of workshop first.";
    case E::MISSING_PLAYER: return "The server does not know your account yet.";
    case E::MISSING_CHUNK: return "That place is not loaded.";
    case E::CHUNK_NOT_READY: return "That place is still loading.";
    case E::POSITION_OCCUPIED: return "That tile is taken.";
    case E::BLOCK_SPAWN_FAILED: return "That could not be built there.";
    case E::BLOCK_LOOKUP_FAILED: return "That building is gone.";
    case E::BUILD_TASK_CREATION_FAILED: return "No building job could be made for that.";
    case E::HAUL_TASK_CREATION_FAILED: return "No hauling job could be made for that.";
    case E::INVALID_AREA: return "That area cannot be used.";
    case E::NO_VALID_TARGETS: return "Nothing there to work on.";
    case E::SOW_TASK_CREATION_FAILED: return "No sowing job could be made there.";
    case E::GATHER_TASK_CREATION_FAILED: return "No gathering job could be made there.";
    case E::INVALID_RESOURCE_TARGET: return "That cannot be worked.";
    case E::TARGET_ALREADY_ASSIGNED: return "That is already being worked on.";
    case E::PERSISTENCE_FAILED: return "The server could not save that. Try again.";
    case E::MINE_TASK_CREATION_FAILED: return "No mining job could be made for that.";
    case E::REAP_TASK_CREATION_FAILED: return "No reaping job could be made there.";
    case E::WOODCUT_TASK_CREATION_FAILED: return "No woodcutting job could be made for that.";
    case E::HUNT_TASK_CREATION_FAILED: return "No hunting job could be made for that.";
    case E::STOCKPILE_CREATION_FAILED: return "No stockpile could be made there.";
    case E::INVALID_CRAFT_ORDER: return "That craft order is not valid.";
    case E::WORKSHOP_NOT_OWNED: return "That workshop is not yours.";
    case E::CRAFT_ORDER_NOT_FOUND: return "That craft order is gone.";
    case E::CRAFT_TASK_CREATION_FAILED: return "No crafting job could be made for that.";
    case E::ENTITY_SPAWN_FAILED: return "Nothing could be placed there.";
    case E::INVALID_PLAYER_CONTRACT: return "That contract is not valid.";
    case E::INVALID_TIMETABLE: return "That timetable is not valid.";
    case E::EXCHANGE_ACTION_REJECTED: return "The exchange refused that.";
    case E::ROLLBACK_FAILED: return "That failed on the server.";
  }
  return "That could not be done.";
}

namespace {

std::string_view creature_kind_text(ENTITY_TYPE entity_type) {
  switch (entity_type) {
    case ENTITY_TYPE::QUORL: return "quorl";
    case ENTITY_TYPE::COW: return "cow";
    case ENTITY_TYPE::PIG: return "pig";
    case ENTITY_TYPE::CART: return "cart";
    default: return "creature";
  }
}

}  // namespace

std::string creature_death_text(ENTITY_TYPE entity_type, std::string_view name, CREATURE_DEATH_CAUSE cause) {
  // Only STARVED has its own verb; every other cause reads "died".
  const std::string_view how = cause == CREATURE_DEATH_CAUSE::STARVED ? "starved" : "died";
  const std::string_view kind = creature_kind_text(entity_type);
  // The fixed article "A" fits because each word from creature_kind_text starts with a consonant;
  // a kind starting with a vowel would need "An".
  if (name.empty()) return tprint("A % of yours %.", kind, how);
  return tprint("Your % % %.", kind, name, how);
}

void client_apply_game_command_result(GameCommandType command_type, AuthoritativeCommandError error) {
  // The log line is written before the slot is tested, so a refusal leaves a trace even when no
  // screen message can be shown.
  log_info(Log_Subsystem::NETWORK, "Command refused by the server type=% error=%.", command_type, error);
  if (client_session_port.push_screen_message)
    client_session_port.push_screen_message(game_command_error_text(error), REFUSAL_MESSAGE_COLOUR);
}

void client_apply_creature_died(u64 id, ENTITY_TYPE entity_type, std::string_view name, CREATURE_DEATH_CAUSE cause) {
  log_info(Log_Subsystem::NETWORK, "Creature of the local player died id=% type=% cause=%.", id, entity_type, cause);
  if (client_session_port.push_screen_message)
    client_session_port.push_screen_message(creature_death_text(entity_type, name, cause), REFUSAL_MESSAGE_COLOUR);
}

namespace {

// Absent: not replicated here, or destroyed.
Exchange* find_exchange(vec2l pos, u64 id) {
  Exchange* exchange = get_exchange_from_chunk_raw(pos, id);
  // The state holds flags, so the one bit is masked out and compared: an exchange with other flags
  // set is still found, and one with DESTROYED among them is treated as absent.
  if (!exchange || (exchange->block.state & BLOCK_STATE::DESTROYED) != BLOCK_STATE::NONE) return nullptr;
  return exchange;
}

}  // namespace

void client_apply_ask_orders_snapshot(vec2l pos, u64 id, Array<AskOrder> ask_orders) {
  // Orders held already and missing from the snapshot stay.
  if (Exchange* exchange = find_exchange(pos, id))
    for (const AskOrder& order : ask_orders) add_ask(exchange, order);
  // The release stands outside the if, so the array is freed when the exchange is absent too. The
  // other exchange snapshots follow the same pattern.
  array_free(ask_orders);
}

void client_apply_bid_orders_snapshot(vec2l pos, u64 id, Array<BidOrder> bid_orders) {
  // Bids merge into the exchange as the asks do: orders it already holds are not cleared first.
  if (Exchange* exchange = find_exchange(pos, id))
    for (const BidOrder& order : bid_orders) add_bid(exchange, order);
  array_free(bid_orders);
  // Whether or not the exchange is here: the subscription is what makes the server send it.
  send_rpc_subscribe_to_exchange(client_session.server_peer, pos, id);
}

namespace {

// The part of a snapshot that can stay in the 64 recent fills. The list keeps the highest
// distinct ids, so of a snapshot in strictly increasing (or decreasing) id order only the
// highest 64 can stay: adding just those, in array order, leaves the same list as adding all
// (the server sends its fills in id order, up to 4096 in one message). Any other order is added
// whole.
struct Fill_Range {
  // A half-open range of array indices: first is included, end is not, so end - first fills are
  // added.
  s64 first;
  s64 end;
};
Fill_Range fills_that_can_stay(const Array<Transaction>& transactions) {
  const s64 count = transactions.count;
  // With no more fills than the list can hold there is nothing to cut, so the order isn't checked.
  // Past this line there are at least two fills, so the two flags below can't both stay true.
  if (count <= EXCHANGE_RECENT_FILLS_MAX) return {0, count};
  bool increasing = true;
  bool decreasing = true;
  // The loop stops once both orders are ruled out. The comparisons are strict, so two equal
  // neighbouring ids clear both flags and the whole array is added.
  for (s64 i = 1; i < count && (increasing || decreasing); i++) {
    increasing = increasing && transactions[i - 1].id < transactions[i].id;
    decreasing = decreasing && transactions[i - 1].id > transactions[i].id;
  }
  // The highest ids sit at the end here: 100 increasing fills give the range 36 to 100, the last
  // 64. In decreasing order they sit at the front, giving 0 to 64.
  if (increasing) return {count - EXCHANGE_RECENT_FILLS_MAX, count};
  if (decreasing) return {0, EXCHANGE_RECENT_FILLS_MAX};
  return {0, count};
}

}  // namespace

void client_apply_transactions_snapshot(vec2l pos, u64 id, Array<Transaction> transactions) {
  if (Exchange* exchange = find_exchange(pos, id)) {
    const Fill_Range range = fills_that_can_stay(transactions);
    // Goes forward through the array for either direction, which keeps the order of insertion the
    // same as if the whole snapshot were added.
    for (s64 i = range.first; i < range.end; i++) add_recent_fill(exchange, transactions[i]);
  }
  array_free(transactions);
}

void client_apply_exchange_items_snapshot(vec2l pos, u64 id, Array<ItemStack> stacks, Array<ItemSlot> slots) {
  if (Exchange* exchange = find_exchange(pos, id)) {
    // Unlike the order snapshots, this one replaces: the old items go first, so a stack missing
    // from the snapshot disappears. An empty snapshot leaves the exchange without items.
    clear_exchange_items(exchange);
    // Stack i belongs to slot i. If the lengths differ, only complete pairs are used: 5 stacks and
    // 3 slots add 3 items, and the loop can't read past either array.
    const s64 count = stacks.count < slots.count ? stacks.count : slots.count;
    for (s64 i = 0; i < count; i++) {
      ItemSlot slot = slots[i];
      // The owner is reset as a whole before kind and key are set, so no other owner field that
      // came with the slot survives. The key is taken from the exchange that was found.
      slot.owner = ItemOwner{};
      slot.owner.kind = OWNER_KIND::EXCHANGE;
      slot.owner.key = exchange->block.id;
      item_pool_add(0, stacks[i], slot);
    }
  }
  array_free(stacks);
  array_free(slots);
}

// The texts are string literals, which live as long as the program, so the message can refer to
// them without a copy.
void client_apply_exchange_action_result(vec2l pos, u64 id, EXCHANGE_ACTION_RESULT result) {
  if (Exchange* exchange = find_exchange(pos, id))
    exchange->action_message = string_view_of(exchange_action_result_text(result));
}

void client_apply_economy_snapshot(EconomySnapshot snapshot) {
  // The arrays are freed right after this call, including the one nested in player_wealth, so
  // whatever the store keeps must be its own copy by the time it returns.
  economy_apply_presented_snapshot(snapshot);
  array_free(snapshot.prices);
  array_free(snapshot.player_wealth.lines);
  array_free(snapshot.history);
  array_free(snapshot.price_history);
}

void client_apply_player_trades_snapshot(PlayerTradeSnapshot snapshot) {
  // As with the economy, the store must have copied both trade lists before they are freed below.
  trade_summary_apply_presented_snapshot(snapshot);
  array_free(snapshot.open_orders);
  array_free(snapshot.past_trades);
}

void client_apply_loan_offer_snapshot(const LoanOffer& offer) {
  loan_panel_state.offer = offer;
  // The flag tells an offer that has arrived from the panel's initial value; a later offer
  // overwrites the earlier one and leaves the flag set.
  loan_panel_state.offer_received = true;
}

void client_apply_loan_application_result(LOAN_APPLICATION_RESULT result) {
  loan_panel_state.message = string_view_of(loan_application_result_message(result));
}

void client_apply_loan_repayment_result(LOAN_REPAYMENT_RESULT result) {
  loan_panel_state.message = string_view_of(loan_repayment_result_message(result));
  // The panel asks for a fresh offer at its next check.
  loan_panel_state.offer_requested_at = -1.0;
}

void chat_ui_apply_action_result(CHAT_ACTION action, CHAT_RESULT result) {
  // A refusal shows its reason whatever the action was. Success overwrites the line as well, so
  // the reason of an earlier refusal doesn't linger after a message that went through.
  if (result != CHAT_RESULT::OK) {
    chat_window_state.chat_status_text = chat_result_message(result);
    return;
  }
  // A send that went through needs no line; a block or unblock says which.
  chat_window_state.chat_status_text = action == CHAT_ACTION::UNBLOCK ? "Player unblocked."
                                       : action == CHAT_ACTION::BLOCK ? "Player blocked."
                                                                      : "";
}

void client_apply_loan_snapshot(Array<PlayerLoan> loans) {
  // The table afterwards holds exactly the snapshot; a later duplicate id replaces an earlier.
  client_player_loans.reset();
  // The reset above comes first because set only adds or replaces single ids: without it, a loan
  // the server no longer lists would stay in the table.
  for (const PlayerLoan& loan : loans) client_player_loans.set(u64(loan.id), loan);
  array_free(loans);
}

void client_apply_player_contract_snapshot(Array<PlayerContract> contracts) {
  // Contracts missing from the snapshot stay.
  for (const PlayerContract& contract : contracts) client_player_contracts.set(u64(contract.id), contract);
  array_free(contracts);
}

void client_apply_player_contract_upsert(const PlayerContract& contract) {
  // Changes a single entry: a new id is added, a known id has its contract replaced, and the other
  // contracts stay as they are.
  client_player_contracts.set(u64(contract.id), contract);
}

void client_apply_player_contract_action_result(GameCommandType action, u64 contract_id,
                                                PLAYER_CONTRACT_ACTION_RESULT result) {
  // Cleared for every result, so a refused action also ends the wait. The action, the contract id
  // and the result are stored together and describe the same answer.
  politics_panel_state.pending = false;
  politics_panel_state.last_action = action;
  politics_panel_state.last_result_contract_id = contract_id;
  politics_panel_state.last_result = result;
  // The proposal went through: the form no longer replaces the contract it was composed for.
  if (result == PLAYER_CONTRACT_ACTION_RESULT::OK && action == GameCommandType::PROPOSE_PLAYER_CONTRACT)
    politics_panel_state.renegotiating_contract_id = 0;
}

void client_apply_player_timetable_snapshot(const PlayerTimetableSnapshot& snapshot) {
  player_timetable_apply_presented_snapshot(snapshot);
}

void client_apply_player_timetable_update_result(PLAYER_TIMETABLE_UPDATE_RESULT result, u64 revision) {
  // The result is kept and both sending flags are cleared whether the update was accepted or not,
  // so the editor stops waiting in either case.
  timetable_editor_state.last_result = result;
  timetable_editor_state.send_refused = false;
  timetable_editor_state.saving = false;
  // After a refusal the editor stays dirty and keeps its old revision, so the player's edits still
  // count as unsaved. Only an accepted update takes over the revision given by the server.
  if (result != PLAYER_TIMETABLE_UPDATE_RESULT::OK) return;
  timetable_editor_state.dirty = false;
  timetable_editor_state.presented.revision = revision;
}

namespace {

// What the panels show of one player starts over when that player's presence changes.
void reset_presented_player_state() {
  // Runs for both login and logout of the local player, so figures from before the change aren't
  // shown after it.
  economy_clear_presented_snapshot();
  loan_panel_state.offer_requested_at = -1.0;
  // Replaces the whole editor state, so unsaved edits, a pending save and the presented timetable
  // are dropped together.
  timetable_editor_state = TimetableEditorState{};
  // The Finance and Administration windows ask again as soon as they are shown; the Trade
  // window's state is not the player's and stays.
  hud_panel_requests.economy_request_time = -1.0;
  hud_panel_requests.timetable_request_time = -1.0;
  hud_panel_requests.administration_panel_was_open = false;
}

void apply_presence(u64 id, bool logged_in, std::string_view unknown_text) {
  // The client holds the records of the players it sees only; the directory names the rest.
  const bool listed = player_directory_set_online(id, logged_in);
  // The directory was updated above, before this lookup, so a player without a record here still
  // gets the right online state.
  Player* player = get_player(id);
  if (!player) {
    // The warning is for an id that neither the directory nor the records know. A listed player
    // without a record is normal and passes silently. The text is a format string whose single %
    // takes the id.
    if (!listed) log_warning(Log_Subsystem::NETWORK, unknown_text, id);
    return;
  }
  player->logged_in = logged_in;
  if (id == client_session.localplayer_id) reset_presented_player_state();
}

}  // namespace

// Login and logout differ only in the flag and the warning text; apply_presence does the work for
// both.
void client_apply_player_login(u64 id) { apply_presence(id, true, "Received PLAYER_LOGIN for unknown player id %."); }
void client_apply_player_logout(u64 id) {
  apply_presence(id, false, "Received PLAYER_LOGOUT for unknown player id %.");
}

void client_apply_world_clock_snapshot(f64 elapsed_game_seconds, f64 rate_multiplier) {
  // Passing client_time ties the server's elapsed seconds to the client's own clock at the moment
  // the snapshot is applied, which gives the copy a point to extrapolate from.
  client_world_clock_apply_snapshot(client_world_clock, elapsed_game_seconds, rate_multiplier, client_time);
}

void client_apply_camera_position_snapshot(vec2 pos) {
  // The two slots are tested separately, so either can be set without the other.
  if (client_session_port.place_camera) client_session_port.place_camera(pos);
  // The periodic save starts from here, so it does not send the position straight back.
  if (client_session_port.reset_camera_save_baseline)
    client_session_port.reset_camera_save_baseline(pos, client_time);
}

void client_apply_chunk_suspended(vec2l key) {
  // The key arrives as a plain vector and is turned into a chunk_key for the slot. With no slot
  // set the notice has no effect.
  if (client_session_port.chunk_suspended) client_session_port.chunk_suspended(make_chunk_key(key.x, key.y));
}

void client_call_results_clear() {
  // Covers the three objects defined at the top of the file. The panel, editor and chat state that
  // other handlers write is left alone here.
  client_player_loans.reset();
  client_player_contracts.reset();
  client_world_clock = ClientWorldClock{};
}
