// The economy windows end to end against the real server program on 127.0.0.1: a loan borrowed
// in the Money Supply window and paid off from the Finance window, a contract proposed from the
// Politics window and accepted by a second player, and a timetable saved from the Administration
// window. Ann is the client in this process with its whole interface installed; the toolkit's
// cursor is the test's. Ben is a second connection of the test process (the client is
// process-wide): he learns the contract from what the server pushes him and accepts it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui_fixture.h"
#include "engine/ui/ui_node.h"
#include "game/domain/loan_arithmetic.h"
#include "generated/records.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"
#include "presentation/economy_panels/loans_window.h"
#include "presentation/game_frame/game_frame.h"
#include "presentation/hud/hud.h"
#include "presentation/hud/interface_server_fixture.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/timetable_editor.h"

namespace economy_server_process_test {

using namespace interface_server_testing;

// What the client's call handlers received, counted beside them.
s64 offer_snapshots = 0;
u64 timetable_result_revision = 0;
PLAYER_TIMETABLE_UPDATE_RESULT timetable_result = PLAYER_TIMETABLE_UPDATE_RESULT::NONE;
// The handlers the client installed, restored after the case.
Rpc_Server_Procedures handlers;
bool wrapped = false;

void count_offer(const Server_Connection& context, const RpcServerLoanOfferSnapshotArgs& args) {
  offer_snapshots++;
  handlers.loan_offer_snapshot(context, args);
}
void keep_timetable_result(const Server_Connection& context, const RpcServerPlayerTimetableUpdateResultArgs& args) {
  timetable_result = args.result;
  timetable_result_revision = args.revision;
  handlers.player_timetable_update_result(context, args);
}

// The contracts the server pushed to Ben, in arrival order.
std::vector<PlayerContract> contracts_pushed(const Raw_Player& player) {
  std::vector<PlayerContract> out;
  for (const Bytes& m : player.messages(RPC_SERVER_ID::PLAYER_CONTRACT_UPSERT)) {
    Packet packet;
    init_packet_to_read(packet, m.data(), s64(m.size()));
    packet.readhead = 3;  // the packet type and the call id
    RpcServerPlayerContractUpsertArgs args{};
    if (packet_read(packet, &args)) out.push_back(args.contract);
  }
  return out;
}

class Economy_Server_Process : public Interface_Server_Test {
 protected:
  void SetUp() override {
    Interface_Server_Test::SetUp();
    offer_snapshots = 0;
    timetable_result_revision = 0;
    timetable_result = PLAYER_TIMETABLE_UPDATE_RESULT::NONE;
  }
  void TearDown() override {
    ben_.reset();
    if (wrapped) rpc_server_procedures = handlers;
    wrapped = false;
    Interface_Server_Test::TearDown();
  }
  // The form and the contract panel keep their values for the client's whole run; each case
  // starts from the values a started client has.
  void reset_client() override {
    Interface_Server_Test::reset_client();
    loan_panel_state = LoanPanelState{};
    politics_reset_ui_state();
  }

  // Ann logs in with the test's cursor; the two handlers the test watches are wrapped.
  void log_in_ann() {
    log_in_with_interface("ann", [] {
      install_test_cursor();
      handlers = rpc_server_procedures;
      wrapped = true;
      rpc_server_procedures.loan_offer_snapshot = count_offer;
      rpc_server_procedures.player_timetable_update_result = keep_timetable_result;
    });
    if (HasFatalFailure()) return;
    ASSERT_NE(client_session.localplayer_id, 0u);
  }

  void frame() override {
    pump_world();
    ui_new_frame();
    game_ui();
    ui_end_frame();
    input_events.clear();
    if (ben_) ben_->service();
  }

  bool click(std::string_view id) { return click_with_test_cursor(id); }
  // A HUD toggle by its label: the Finance and Money Supply windows' ids are their labels too.
  bool toggle(std::string_view label) {
    const std::string key = tprint("%-bottom-left", label);
    if (!until([&] { return find(key) != nullptr; })) return false;
    // Near the toggle's lower edge: an open window may reach down over the bar's upper part.
    const Rect* node = find(key);
    ui_testing::test_world.mouse = node->last_frame_pos + vec2{node->last_frame_size.x * 0.5f, node->last_frame_size.y - 4};
    frame();
    ui_testing::press(MOUSE_BUTTON::LEFT);
    ui_testing::release(MOUSE_BUTTON::LEFT);
    frame();
    ui_testing::test_world.mouse = {-100, -100};
    frame();
    return !HasFatalFailure();
  }
  // The text of the live node with this key, or "(none)".
  static std::string text_of(std::string_view id) {
    const Rect* node = find(id);
    return std::string(node ? node->text : "(none)");
  }
  // Wheels over the container until the node lies inside the game view, within a bounded count.
  bool scroll_into_view(std::string_view id, std::string_view container) {
    for (s32 i = 0; i < 40; i++) {
      const Rect* node = find(id);
      const Rect* area = find(container);
      if (!node || !area) return false;
      if (node->last_frame_pos.y >= 0 && node->last_frame_pos.y + node->last_frame_size.y <= HEIGHT) return true;
      ui_testing::test_world.mouse = area->last_frame_pos + area->last_frame_size * 0.5f;
      frame();
      ui_testing::wheel(-1);
      frame();
    }
    return false;
  }
  bool shows(std::string_view id, std::string_view text) {
    return until([&] { return text_of(id) == text; });
  }

  // Borrow: the first offer fills the form; two "+10" presses choose a principal inside it.
  void borrow_and_pay() {
    ASSERT_TRUE(toggle("Money Supply")) << live_nodes();
    ASSERT_TRUE(until([] { return find("money-supply-loan-submit") != nullptr; })) << live_nodes();
    const LoanOffer offer = loan_panel_state.offer;
    ASSERT_TRUE(offer.is_first_loan);
    ASSERT_TRUE(click("money-supply-loan-amt-u10"));
    ASSERT_TRUE(click("money-supply-loan-amt-u10"));
    const s64 amount = loan_panel_state.amount;
    ASSERT_EQ(amount, 20) << "cap " << loan_offer_max_for_horizon(offer, loan_panel_state.horizon_days);
    ASSERT_TRUE(click("money-supply-loan-submit"));
    ASSERT_TRUE(shows("money-supply-loan-action-message", "Loan approved.")) << server_->output();

    // The loan is listed in Finance once the world accounts and the loan snapshot are in. The
    // Money Supply window closes first: it is centred over where the Finance window opens.
    ASSERT_TRUE(toggle("Money Supply"));
    ASSERT_TRUE(toggle("Finance"));
    ASSERT_TRUE(shows("finance-loan-status-0", "Active")) << live_nodes() << server_->output();
    ASSERT_NE(find("finance-loan-table"), nullptr);
    EXPECT_EQ(text_of("finance-loan-outstanding-0"), std::to_string(amount));
    const PlayerLoan* loan = nullptr;
    for (auto& entry : client_player_loans)
      if (u64(entry.value.owner_id) == client_session.localplayer_id) loan = &entry.value;
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(text_of("finance-loan-rate-0"), loan_rate_percent_text(loan->rate_bps));
    EXPECT_EQ(text_of("finance-loan-maturity-0"), std::to_string(loan->origination_day + loan->horizon_days));

    // Pay: the borrowed gold covers the whole balance before any day's interest.
    const s64 offers_before = offer_snapshots;
    // The loans section lies below the prices and wealth tables: the window's scroll brings it in.
    ASSERT_TRUE(scroll_into_view("finance-loan-repay-0", "finance-scroll")) << live_nodes();
    ASSERT_TRUE(click("finance-loan-repay-0"));
    ASSERT_TRUE(shows("finance-loan-action-message", "Payment made.")) << server_->output();
    ASSERT_TRUE(shows("finance-loan-status-0", "Paid off")) << server_->output();
    EXPECT_EQ(text_of("finance-loan-outstanding-0"), "0");
    // The result asks for a fresh offer: the Money Supply window fetches it as soon as it draws.
    EXPECT_EQ(loan_panel_state.offer_requested_at, -1.0);
    EXPECT_EQ(offer_snapshots, offers_before) << "no offer comes while the window is closed";
    ASSERT_TRUE(toggle("Finance"));
    ASSERT_TRUE(toggle("Money Supply"));
    ASSERT_TRUE(until([&] { return offer_snapshots > offers_before; })) << server_->output();
    EXPECT_FALSE(loan_panel_state.offer.is_first_loan) << "the offer after the loan";
    EXPECT_EQ(loan_panel_state.offer.outstanding, 0);
  }

  // Contract: Ann proposes to Ben from the Propose tab; Ben accepts what the server pushed him.
  void propose_and_accept() {
    ben_ = std::make_unique<Raw_Player>();
    const u64 ben = ben_->log_in(game_port_, "ben", "correct horse");
    ASSERT_NE(ben, 0u) << server_->output();
    ASSERT_TRUE(toggle("Politics"));
    ASSERT_TRUE(click("tab-1-politics-tabs-header")) << live_nodes();
    const std::string counterparty = tprint("politics-counterparty-%", ben);
    ASSERT_TRUE(until([&] { return find(counterparty) != nullptr; })) << live_nodes();
    ASSERT_TRUE(click(counterparty));
    ASSERT_EQ(politics_panel_state.counterparty_id, ben);
    ASSERT_TRUE(click("politics-proposal-submit"));

    const u64 ann = client_session.localplayer_id;
    u64 id = 0;
    ASSERT_TRUE(until([&] {
      for (const PlayerContract& c : contracts_pushed(*ben_))
        if (u64(c.liege_id) == ann && u64(c.vassal_id) == ben && c.status == CONTRACT_STATUS::PENDING) id = u64(c.id);
      return id != 0;
    })) << server_->output();
    ben_->send(pack_rpc_accept_player_contract(id));
    const auto ben_sees_active = [&] {
      const std::vector<PlayerContract> seen = contracts_pushed(*ben_);
      for (auto it = seen.rbegin(); it != seen.rend(); ++it)
        if (u64(it->id) == id) return it->status == CONTRACT_STATUS::ACTIVE;
      return false;
    };
    ASSERT_TRUE(until(ben_sees_active)) << server_->output();

    // Ann's list names Ben, her role and the status.
    ASSERT_TRUE(click("tab-0-politics-tabs-header"));
    const std::string header = tprint("politics-contract-header-%", id);
    ASSERT_TRUE(shows(header, tprint("% — Liege (Active)", player_directory_display_name(ben))))
        << text_of(header) << "\n" << live_nodes();
    EXPECT_EQ(player_directory_display_name(ben), "ben");
    const PlayerContract* mine = client_player_contracts.find(id);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->status, CONTRACT_STATUS::ACTIVE);
  }

  // Timetable: one hour painted with the palette's activity and saved.
  void save_timetable() {
    ASSERT_TRUE(toggle("Administration"));
    ASSERT_TRUE(until([] { return find("timetable-status") != nullptr; })) << live_nodes();
    const TimetableEditorState& editor = timetable_editor_state;
    const QUORL_TIMETABLE_ACTIVITY paint = editor.paint_activity;
    s32 hour = 0;
    while (hour < 23 && editor.edited.slots[hour] == paint) hour++;
    ASSERT_NE(editor.edited.slots[hour], paint);
    const u64 revision_before = editor.presented.revision;
    ASSERT_TRUE(click(tprint("timetable-hour-%", hour)));
    ASSERT_EQ(editor.edited.slots[hour], paint);
    ASSERT_TRUE(editor.dirty);
    ASSERT_TRUE(click("timetable-save"));
    ASSERT_TRUE(shows("timetable-result", "Timetable saved.")) << server_->output();
    EXPECT_EQ(timetable_result, PLAYER_TIMETABLE_UPDATE_RESULT::OK);
    EXPECT_GT(timetable_result_revision, revision_before);
    EXPECT_EQ(editor.presented.revision, timetable_result_revision);
    EXPECT_FALSE(editor.dirty);
    // The snapshot that follows the result presents the saved hour under the same revision.
    ASSERT_TRUE(until([&] { return editor.presented.timetable.slots[hour] == paint; })) << server_->output();
    EXPECT_EQ(editor.presented.revision, timetable_result_revision);
  }

  std::unique_ptr<Raw_Player> ben_;
};

// Each flow on a server of its own: a failed flow leaves the others to report.
TEST_F(Economy_Server_Process, BorrowWithinTheOfferThenPayFromFinance) {
  log_in_ann();
  if (HasFatalFailure()) return;
  borrow_and_pay();
}

TEST_F(Economy_Server_Process, AProposalFromThePoliticsWindowAcceptedByTheOtherPlayerIsActiveForBoth) {
  log_in_ann();
  if (HasFatalFailure()) return;
  propose_and_accept();
}

TEST_F(Economy_Server_Process, ASavedTimetableComesBackWithTheResultsRevision) {
  log_in_ann();
  if (HasFatalFailure()) return;
  save_timetable();
}

}  // namespace economy_server_process_test
