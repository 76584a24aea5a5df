// The client's application of the server's call results, each message encoded by the generated
// packer the server sends with and read by the client's dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_calls_fixture.h"
#include "engine/array.h"
#include "game/domain/players.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/presented_snapshots.h"
#include "targets/client/stores/timetable_editor.h"

namespace server_calls_testing {
namespace {

using Client_Call_Results = Server_Calls_Test;

// Sets only the id and the one value the tests compare; the other fields keep their defaults.
PlayerLoan loan(u64 id, s64 outstanding) {
  PlayerLoan value;
  value.id = player_loan_id(id);
  value.outstanding = outstanding;
  return value;
}

PlayerContract contract(u64 id, s64 term_count) {
  PlayerContract value;
  value.id = player_contract_id(id);
  value.term_count = term_count;
  return value;
}

// The two snapshots follow opposite rules: a loan missing from the newest snapshot is gone, while
// a contract missing from it stays.
TEST_F(Client_Call_Results, LoanSnapshotReplacesTheTableAndContractSnapshotMerges) {
  // Three rows with two distinct ids: loan 1 comes twice, first with 100 and then with 150, so the
  // table must end with two entries.
  std::vector<PlayerLoan> loans{loan(1, 100), loan(2, 200), loan(1, 150)};
  deliver(pack_rpc_loan_snapshot(array_of(loans)));
  ASSERT_EQ(client_player_loans.count(), 2);
  ASSERT_NE(client_get_player_loan(1), nullptr);
  EXPECT_EQ(client_get_player_loan(1)->outstanding, 150);  // the later duplicate wins
  EXPECT_EQ(client_get_player_loan(2)->outstanding, 200);

  std::vector<PlayerLoan> one{loan(3, 300)};
  // Loans 1 and 2 are not in this snapshot, so only loan 3 may be left.
  deliver(pack_rpc_loan_snapshot(array_of(one)));
  EXPECT_EQ(client_player_loans.count(), 1);
  EXPECT_EQ(client_get_player_loan(1), nullptr);

  // An empty loan snapshot is a valid message and empties the table; it is not skipped as having
  // nothing to apply.
  std::vector<PlayerLoan> none;
  deliver(pack_rpc_loan_snapshot(array_of(none)));
  EXPECT_EQ(client_player_loans.count(), 0);

  std::vector<PlayerContract> contracts{contract(5, 1), contract(6, 2)};
  deliver(pack_rpc_player_contract_snapshot(array_of(contracts)));
  // Contract 6 arrives again with its term count raised from 2 to 3, and contract 5 is left out.
  // Merging must update the first and keep the second.
  std::vector<PlayerContract> later{contract(6, 3)};
  deliver(pack_rpc_player_contract_snapshot(array_of(later)));
  // For contracts an empty snapshot changes nothing, so the count stays at 2 where the loan table
  // went to 0.
  std::vector<PlayerContract> empty;
  deliver(pack_rpc_player_contract_snapshot(array_of(empty)));
  ASSERT_EQ(client_player_contracts.count(), 2);
  EXPECT_EQ(client_get_player_contract(5)->term_count, 1);
  EXPECT_EQ(client_get_player_contract(6)->term_count, 3);
  // Id 7 is new to the table, so the upsert has to insert it and bring the count to 3.
  deliver(pack_rpc_player_contract_upsert(contract(7, 4)));
  EXPECT_EQ(client_player_contracts.count(), 3);
  EXPECT_EQ(client_get_player_contract(7)->term_count, 4);
}

TEST_F(Client_Call_Results, PresenceOfAnUnknownPlayerIsLoggedAndChangesNothing) {
  // Player 8 is the bystander: the presence messages for the unknown ids 9 and 10 must leave its
  // flag alone, and it then shows that the same messages do work for a known id.
  Player* other = add_player(8, false);
  deliver(pack_rpc_player_login(9));
  deliver(pack_rpc_player_logout(10));
  EXPECT_EQ(log_count("Received PLAYER_LOGIN for unknown player id 9."), 1);
  EXPECT_EQ(log_count("Received PLAYER_LOGOUT for unknown player id 10."), 1);
  EXPECT_FALSE(other->logged_in);
  deliver(pack_rpc_player_login(8));
  EXPECT_TRUE(get_player(8)->logged_in);
  deliver(pack_rpc_player_logout(8));
  EXPECT_FALSE(get_player(8)->logged_in);
  // A player the client knows by its directory entry alone: the entry goes online, unlogged.
  PlayerDirectoryEntry listed;
  // Id 11 is put in the directory only, with no add_player, so the login has just the directory
  // entry to act on.
  listed.id = player_id(11);
  deliver(pack_rpc_player_directory_upsert(listed));
  deliver(pack_rpc_player_login(11));
  EXPECT_EQ(log_count("Received PLAYER_LOGIN for unknown player id 11."), 0);
  EXPECT_TRUE(player_directory.find(11)->online);
}

TEST_F(Client_Call_Results, CameraChunkAndClockGoToTheirOwners) {
  // The client clock is set by hand, to 250 here and 251 further down, so each recorded time shows
  // which delivery it was taken from.
  client_time = 250.0;
  deliver(pack_rpc_camera_position_snapshot(vec2{12.5f, -3.0f}));
  ASSERT_EQ(client_network_testing::port_record.cameras.size(), 1u);
  EXPECT_EQ(client_network_testing::port_record.cameras[0].x, 12.5f);
  EXPECT_EQ(client_network_testing::port_record.cameras[0].y, -3.0f);
  // The received position is also handed on as the baseline for saving the camera, stamped with
  // the client time at delivery.
  ASSERT_EQ(client_network_testing::port_record.save_baselines.size(), 1u);
  EXPECT_EQ(client_network_testing::port_record.save_baselines[0].first.x, 12.5f);
  EXPECT_EQ(client_network_testing::port_record.save_baselines[0].second, 250.0);

  // A negative coordinate beside a positive one shows that the sign survives the encoding and that
  // x and y are not swapped.
  deliver(pack_rpc_chunk_suspended(vec2l{-4, 9}));
  ASSERT_EQ(client_network_testing::port_record.suspended.size(), 1u);
  EXPECT_EQ(client_network_testing::port_record.suspended[0].x, -4);
  EXPECT_EQ(client_network_testing::port_record.suspended[0].y, 9);

  client_time = 251.0;
  deliver(pack_rpc_world_clock_snapshot(43200, 3));
  EXPECT_TRUE(client_world_clock.has_snapshot);
  EXPECT_EQ(client_world_clock.authoritative.elapsed_game_seconds, 43200);
  // The snapshot is stamped with the client's own clock at arrival, 251, which is separate from
  // the 43200 game seconds it carries.
  EXPECT_EQ(client_world_clock.snapshot_real_time, 251.0);
}

TEST_F(Client_Call_Results, LoanPanelTexts) {
  struct Case {
    bool repayment;
    u8 result;
    const char* text;
  };
  using A = LOAN_APPLICATION_RESULT;
  using R = LOAN_REPAYMENT_RESULT;
  // Results are held as plain bytes so that one table can serve both enums and also carry codes
  // outside them: 5 for an application and 6 for a repayment must reach the fallback texts.
  const Case cases[] = {
      {false, u8(A::OK), "Loan approved."},
      {false, u8(A::AMOUNT_TOO_HIGH), "Requested amount exceeds what the bank will lend you right now."},
      {false, u8(A::INVALID_HORIZON), "Choose one of the offered repayment horizons."},
      {false, u8(A::INVALID_PAYMENT), "That daily payment is too small to clear the loan by its maturity."},
      {false, u8(A::INTERNAL_FAILURE), "The bank could not process that application."},
      {false, 5, "Unknown loan application result."},
      {true, u8(R::OK), "Payment made."},
      {true, u8(R::PARTIAL), "Paid what gold you had on hand; the rest is still owed."},
      {true, u8(R::UNKNOWN_LOAN), "That loan is no longer on the books."},
      {true, u8(R::ALREADY_SETTLED), "Nothing left owed on that loan."},
      {true, u8(R::NO_GOLD), "You have no gold on hand to pay with."},
      {true, u8(R::INTERNAL_FAILURE), "The bank could not process that payment."},
      {true, 6, "Unknown loan repayment result."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    loan_panel_state = LoanPanelState{};
    // 12.0 is a marker that differs from the -1.0 a repayment writes, so both a reset and an
    // untouched value can be recognised below.
    loan_panel_state.offer_requested_at = 12.0;
    deliver(c.repayment ? pack_rpc_loan_repayment_result(R(c.result)) : pack_rpc_loan_application_result(A(c.result)));
    EXPECT_EQ(loan_panel_state.message.view(), c.text);
    // A repayment asks for a fresh offer; an application leaves the request time alone.
    EXPECT_EQ(loan_panel_state.offer_requested_at, c.repayment ? -1.0 : 12.0);
  }
  // The offer takes a separate path from the result messages: it fills the offer in the panel
  // state and marks it as received.
  LoanOffer offer;
  offer.min_horizon_days = 3;
  offer.max_horizon_days = 30;
  offer.is_first_loan = true;
  deliver(pack_rpc_loan_offer_snapshot(offer));
  EXPECT_TRUE(loan_panel_state.offer_received);
  EXPECT_EQ(loan_panel_state.offer.max_horizon_days, 30);
  EXPECT_TRUE(loan_panel_state.offer.is_first_loan);
  // The panel state is global and outlives the test. The checks before this are EXPECTs, which do
  // not leave the function when they fail, so the reset is still reached.
  loan_panel_state = LoanPanelState{};
}

// A refused command and a creature's death each become one screen message in the HUD's red;
// a code this client does not know still says something.
TEST_F(Client_Call_Results, RefusalsAndDeathsBecomeScreenMessages) {
  using E = AuthoritativeCommandError;
  auto& messages = client_network_testing::port_record.screen_messages;
  // Delivers one message and returns the text it put on screen. The list is cleared first, so the
  // size check counts this message's output alone, and exactly one entry is required.
  auto shown = [&](const Packet& message) {
    messages.clear();
    deliver(message);
    EXPECT_EQ(messages.size(), 1u);
    // An ASSERT cannot be used in a lambda that returns a value. Returning an empty string instead
    // avoids indexing an empty list and makes the caller's text comparison fail.
    if (messages.empty()) return std::string();
    const vec4 colour = messages[0].second;
    // Comparing the four components as one vector makes a failure print the whole colour.
    EXPECT_EQ((std::vector<f32>{colour.x, colour.y, colour.z, colour.w}), (std::vector<f32>{0.98f, 0.48f, 0.42f, 1.0f}));
    return messages[0].first;
  };
  struct Refusal {
    GameCommandType command;
    E error;
    const char* text;
  };
  // The expected text depends on the error: PLACE_BLOCK appears with three errors and gives three
  // texts. NONE is not a reason for a refusal, so it falls back to the general sentence.
  const Refusal refusals[] = {
      {GameCommandType::PLACE_BLOCK, E::POSITION_OCCUPIED, "That tile is taken."},
      {GameCommandType::CUT_TREE_TARGET, E::TARGET_ALREADY_ASSIGNED, "That is already being worked on."},
      {GameCommandType::SOW_WHEAT_AREA, E::MISSING_CHUNK, "That place is not loaded."},
      {GameCommandType::ADD_CRAFT_ORDER, E::WORKSHOP_NOT_OWNED, "That workshop is not yours."},
      {GameCommandType::PLACE_BLOCK, E::ROLLBACK_FAILED, "That failed on the server."},
      {GameCommandType::PLACE_BLOCK, E::NONE, "That could not be done."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(shown(pack_rpc_game_command_result(r.command, r.error)), r.text);
  }
  // Calls the text function directly, with no message in between, so this checks only the wording
  // for an unknown code.
  EXPECT_EQ(game_command_error_text(E(200)), "That could not be done.") << "a code newer than this client";

  struct Death {
    ENTITY_TYPE type;
    const char* name;
    CREATURE_DEATH_CAUSE cause;
    const char* text;
  };
  // The rows vary name and cause separately. A name gives "Your quorl Pim", an empty one "A quorl
  // of yours"; STARVED gives "starved" and UNKNOWN the neutral "died". The cow row shows that the
  // noun follows the creature's type.
  const Death deaths[] = {
      {ENTITY_TYPE::QUORL, "Pim", CREATURE_DEATH_CAUSE::STARVED, "Your quorl Pim starved."},
      {ENTITY_TYPE::QUORL, "Pim", CREATURE_DEATH_CAUSE::UNKNOWN, "Your quorl Pim died."},
      {ENTITY_TYPE::QUORL, "", CREATURE_DEATH_CAUSE::STARVED, "A quorl of yours starved."},
      {ENTITY_TYPE::COW, "", CREATURE_DEATH_CAUSE::UNKNOWN, "A cow of yours died."},
  };
  for (const Death& d : deaths) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(shown(pack_rpc_creature_died(9, d.type, string_view_of(d.name), d.cause)), d.text);
  }
  // Type and cause are both out of range here, and each falls back by itself: the type to
  // "creature", the cause to "died".
  EXPECT_EQ(creature_death_text(ENTITY_TYPE(77), "", CREATURE_DEATH_CAUSE(9)), "A creature of yours died.");
}

TEST_F(Client_Call_Results, ContractActionResultRecordsTheActionAndEndsTheProposal) {
  struct Case {
    GameCommandType action;
    PLAYER_CONTRACT_ACTION_RESULT result;
    u64 superseded_after;
  };
  // The contract under renegotiation, 55, is cleared only when a proposal succeeds. A refused
  // proposal keeps it, and so does a successful action of another kind, so neither the action nor
  // the result alone decides.
  const Case cases[] = {
      {GameCommandType::PROPOSE_PLAYER_CONTRACT, PLAYER_CONTRACT_ACTION_RESULT::OK, 0},
      {GameCommandType::PROPOSE_PLAYER_CONTRACT, PLAYER_CONTRACT_ACTION_RESULT::INVALID_TERMS, 55},
      {GameCommandType::ACCEPT_PLAYER_CONTRACT, PLAYER_CONTRACT_ACTION_RESULT::OK, 55},
  };
  for (const Case& c : cases) {
    // Joins action and result into one number for the failure trace, with the result in the last
    // two digits.
    SCOPED_TRACE(u8(c.action) * 100 + u8(c.result));
    politics_panel_state = PoliticsPanelState{};
    politics_panel_state.pending = true;
    politics_panel_state.renegotiating_contract_id = 55;
    // The message names contract 77, not 55, so the id recorded as the last result cannot be
    // confused with the one being renegotiated.
    deliver(pack_rpc_player_contract_action_result(c.action, 77, c.result));
    EXPECT_FALSE(politics_panel_state.pending);
    EXPECT_EQ(politics_panel_state.last_action, c.action);
    EXPECT_EQ(politics_panel_state.last_result, c.result);
    EXPECT_EQ(politics_panel_state.last_result_contract_id, 77u);
    EXPECT_EQ(politics_panel_state.renegotiating_contract_id, c.superseded_after);
  }
  politics_panel_state = PoliticsPanelState{};
}

// Either answer ends the saving state, but only OK clears the dirty flag and takes over the
// server's revision. After a refusal the edits still count as unsaved.
TEST_F(Client_Call_Results, TimetableUpdateResultClearsDirtyOnlyWhenAccepted) {
  for (PLAYER_TIMETABLE_UPDATE_RESULT result :
       {PLAYER_TIMETABLE_UPDATE_RESULT::OK, PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE}) {
    SCOPED_TRACE(u8(result));
    timetable_editor_state = TimetableEditorState{};
    timetable_editor_state.dirty = true;
    timetable_editor_state.saving = true;
    // The editor starts at revision 4 and the message carries 9: acceptance must move it to 9,
    // while a refusal must leave 4 and ignore the number sent.
    timetable_editor_state.presented.revision = 4;
    deliver(pack_rpc_player_timetable_update_result(result, 9));
    const bool ok = result == PLAYER_TIMETABLE_UPDATE_RESULT::OK;
    EXPECT_EQ(timetable_editor_state.last_result, result);
    EXPECT_FALSE(timetable_editor_state.saving);
    EXPECT_EQ(timetable_editor_state.dirty, !ok);
    EXPECT_EQ(timetable_editor_state.presented.revision, ok ? 9u : 4u);
  }
  timetable_editor_state = TimetableEditorState{};
}

// Puts something in every panel that the local player's presence resets.
void fill_player_panels() {
  // A non-zero day makes the snapshot distinguishable from a cleared one, whose game_day reads 0.
  EconomySnapshot economy;
  economy.game_day = 12;
  economy_apply_presented_snapshot(economy);
  loan_panel_state.offer_requested_at = 30.0;
  timetable_editor_state.presented_valid = true;
  timetable_editor_state.presented.revision = 6;
  timetable_editor_state.dirty = true;
  timetable_editor_state.saving = true;
  timetable_editor_state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::OK;
  timetable_editor_state.paint_activity = QUORL_TIMETABLE_ACTIVITY(1);
  // Filled by position, so the values depend on the order of the struct's fields. The three times
  // differ to tell the requests apart: 40 is the trade request and 41 the economy one.
  hud_panel_requests = {true, 40.0, true, 41.0, true, 42.0};
}

// The HUD's Finance and Administration windows ask again; the Trade window's state is kept.
void expect_hud_requests_reset() {
  // A time of -1.0 means that no request is outstanding. The reset is selective: the
  // administration window's open flag is cleared with its request time, while the finance window's
  // flag stays true although the economy request is reset.
  EXPECT_EQ(hud_panel_requests.economy_request_time, -1.0);
  EXPECT_EQ(hud_panel_requests.timetable_request_time, -1.0);
  EXPECT_FALSE(hud_panel_requests.administration_panel_was_open);
  EXPECT_EQ(hud_panel_requests.trade_request_time, 40.0);
  EXPECT_TRUE(hud_panel_requests.trade_panel_was_open);
  EXPECT_TRUE(hud_panel_requests.finance_panel_was_open);
}

TEST_F(Client_Call_Results, PresenceResetsThePanelsForTheLocalPlayerOnly) {
  // The reset depends on this id: presence of player 7 concerns the local player, and that of
  // player 8 someone else.
  client_session.localplayer_id = 7;
  add_player(7, true);  // already logged in: the reset happens all the same
  add_player(8, false);
  PlayerDirectoryEntry entry;
  entry.id = player_id(8);
  deliver(pack_rpc_player_directory_upsert(entry));

  fill_player_panels();
  // Another player's login may change only that player's flag; the values filled in above must all
  // still be there.
  deliver(pack_rpc_player_login(8));
  EXPECT_TRUE(get_player(8)->logged_in);
  EXPECT_EQ(presented_economy_snapshot.game_day, 12);
  EXPECT_EQ(loan_panel_state.offer_requested_at, 30.0);
  EXPECT_EQ(timetable_editor_state.presented.revision, 6u);
  EXPECT_TRUE(timetable_editor_state.dirty);
  EXPECT_EQ(hud_panel_requests.economy_request_time, 41.0);
  EXPECT_TRUE(hud_panel_requests.administration_panel_was_open);

  // Player 7 is logged in already, so the flag does not change. The reset must follow from the
  // message itself and not from a change of the flag.
  deliver(pack_rpc_player_login(7));
  EXPECT_TRUE(get_player(7)->logged_in);
  EXPECT_EQ(presented_economy_snapshot.game_day, 0);
  EXPECT_EQ(loan_panel_state.offer_requested_at, -1.0);
  EXPECT_FALSE(timetable_editor_state.presented_valid);
  EXPECT_EQ(timetable_editor_state.presented.revision, 0u);
  EXPECT_FALSE(timetable_editor_state.dirty);
  EXPECT_FALSE(timetable_editor_state.saving);
  EXPECT_EQ(timetable_editor_state.presented_at, -1.0);
  EXPECT_EQ(timetable_editor_state.last_result, PLAYER_TIMETABLE_UPDATE_RESULT::NONE);
  EXPECT_EQ(timetable_editor_state.paint_activity, QUORL_TIMETABLE_ACTIVITY::WORK);
  expect_hud_requests_reset();

  // The login has just emptied the panels, so they are filled again; otherwise the checks after
  // the logout would pass even if it reset nothing.
  fill_player_panels();
  deliver(pack_rpc_player_logout(7));
  EXPECT_FALSE(get_player(7)->logged_in);
  EXPECT_EQ(presented_economy_snapshot.game_day, 0);
  EXPECT_FALSE(timetable_editor_state.dirty);
  expect_hud_requests_reset();
  // These states are global, and the HUD requests still hold the trade values the reset keeps, so
  // each is put back to its defaults for the tests that follow.
  economy_clear_presented_snapshot();
  hud_panel_requests = HudPanelRequests{};
  loan_panel_state = LoanPanelState{};
  timetable_editor_state = TimetableEditorState{};
}

TEST_F(Client_Call_Results, ChatActionResultSetsTheStatusLineWhateverOtherIdHolds) {
  struct Case {
    CHAT_ACTION action;
    CHAT_RESULT result;
    u64 other_id;
    const char* text;
  };
  // The meaning of OK depends on the action: sending clears the line, while blocking and
  // unblocking confirm themselves. The other ids run from 0 to the largest 64-bit value and must
  // not affect the text, and the unknown result 9 gets the general failure sentence.
  const Case cases[] = {
      {CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT::OK, 0, ""},
      {CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT::RATE_LIMITED, ~0ull, "You're sending messages too quickly."},
      {CHAT_ACTION::SEND_DIRECT, CHAT_RESULT::INVALID_RECIPIENT, 123456789, "Choose another player."},
      {CHAT_ACTION::BLOCK, CHAT_RESULT::OK, 3, "Player blocked."},
      {CHAT_ACTION::UNBLOCK, CHAT_RESULT::OK, 0, "Player unblocked."},
      {CHAT_ACTION::BLOCK, CHAT_RESULT::PERSISTENCE_FAILED, 3, "The block setting could not be saved."},
      {CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT(9), 1, "Chat action failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A successful global message is expected to leave an empty line, so the line starts with
    // other text to prove that it was cleared and not merely empty from the start.
    chat_window_state.chat_status_text = "before";
    deliver(pack_rpc_chat_action_result(c.action, c.other_id, c.result));
    EXPECT_EQ(chat_window_state.chat_status_text, c.text);
  }
  // The chat window state is global too, so the last status text is cleared before another test
  // runs.
  client_chat_clear();
}

}  // namespace
}  // namespace server_calls_testing
