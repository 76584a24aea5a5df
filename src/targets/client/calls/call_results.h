#pragma once
// The client's application of the server's call results: exchange snapshots and action texts,
// the presented economy and trade copies, the loan and contract tables, the panels' result
// state, presence, refusals and deaths as screen messages, the world clock, the camera and
// suspended chunks. Each operation takes
// ownership of the arrays it is given and releases them before it returns, on every path.
// State: main thread only; the tables below are the client's one instance.
#include <string>
#include <string_view>

#include "engine/hash_table.h"
#include "generated/records.h"

// The client's copies of the player's loans and contracts, keyed by id. The server keeps its
// own tables with the simulation, which the client does not link.
extern Hash_Table<u64, PlayerLoan> client_player_loans;
extern Hash_Table<u64, PlayerContract> client_player_contracts;
const PlayerLoan* client_get_player_loan(u64 id);
const PlayerContract* client_get_player_contract(u64 id);

// The extrapolating copy of the server's world clock that the frame draws.
extern ClientWorldClock client_world_clock;

// The exchange window's text for a result byte; a value outside the enumeration gets "Invalid
// exchange request.". The loan panel's texts are the game model's (loan_arithmetic.h).
std::string_view exchange_action_result_text(EXCHANGE_ACTION_RESULT result);

// A refused world command's screen message, one short text per error; a value outside the
// enumeration (or NONE, which is never sent) gets "That could not be done.".
std::string_view game_command_error_text(AuthoritativeCommandError error);
// The screen message of a creature's death: "Your quorl Pim starved.", "A cow of yours died.".
std::string creature_death_text(ENTITY_TYPE entity_type, std::string_view name, CREATURE_DEATH_CAUSE cause);
// Refusals and losses are drawn in the HUD's failure red.
inline constexpr vec4 REFUSAL_MESSAGE_COLOUR{0.98f, 0.48f, 0.42f, 1.0f};

// The chat window's status line for the server's answer to a chat action.
void chat_ui_apply_action_result(CHAT_ACTION action, CHAT_RESULT result);

// Exchange blocks (absent or DESTROYED: nothing changes, the arrays are still released).
void client_apply_ask_orders_snapshot(vec2l pos, u64 id, Array<AskOrder> ask_orders);
void client_apply_bid_orders_snapshot(vec2l pos, u64 id, Array<BidOrder> bid_orders);
void client_apply_transactions_snapshot(vec2l pos, u64 id, Array<Transaction> transactions);
void client_apply_exchange_items_snapshot(vec2l pos, u64 id, Array<ItemStack> stacks, Array<ItemSlot> slots);
void client_apply_exchange_action_result(vec2l pos, u64 id, EXCHANGE_ACTION_RESULT result);

// Economy and trades.
void client_apply_economy_snapshot(EconomySnapshot snapshot);
void client_apply_player_trades_snapshot(PlayerTradeSnapshot snapshot);

// Loans.
void client_apply_loan_snapshot(Array<PlayerLoan> loans);
void client_apply_loan_offer_snapshot(const LoanOffer& offer);
void client_apply_loan_application_result(LOAN_APPLICATION_RESULT result);
void client_apply_loan_repayment_result(LOAN_REPAYMENT_RESULT result);

// Contracts.
void client_apply_player_contract_snapshot(Array<PlayerContract> contracts);
void client_apply_player_contract_upsert(const PlayerContract& contract);
void client_apply_player_contract_action_result(GameCommandType action, u64 contract_id,
                                                PLAYER_CONTRACT_ACTION_RESULT result);

// Timetable.
void client_apply_player_timetable_snapshot(const PlayerTimetableSnapshot& snapshot);
void client_apply_player_timetable_update_result(PLAYER_TIMETABLE_UPDATE_RESULT result, u64 revision);

// Presence: the player's `logged_in` and directory `online`; for the local player the
// presented per-player panel state starts over.
void client_apply_player_login(u64 id);
void client_apply_player_logout(u64 id);

// Refusals and deaths: a screen message each, through the session port.
void client_apply_game_command_result(GameCommandType command_type, AuthoritativeCommandError error);
void client_apply_creature_died(u64 id, ENTITY_TYPE entity_type, std::string_view name, CREATURE_DEATH_CAUSE cause);

// Clock, camera and chunks.
void client_apply_world_clock_snapshot(f64 elapsed_game_seconds, f64 rate_multiplier);
void client_apply_camera_position_snapshot(vec2 pos);
void client_apply_chunk_suspended(vec2l key);

// Empties the loan and contract tables and the world clock (a new session, and tests).
void client_call_results_clear();
