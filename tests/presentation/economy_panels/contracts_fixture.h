#pragma once
// The Politics window's body on the UI toolkit, with the client logged in to a stand-in server as
// player 7: contracts and directory entries are put in the client's stores the way the calls do,
// and what the panel sends is taken from the server's socket.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/strings.h"
#include "engine/ui/ui_fixture.h"
#include "presentation/economy_panels/contracts_panel.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/stores/panel_states.h"

namespace contracts_testing {

constexpr u64 ME = 7;  // the player Client_Calls_Test logs in as

inline PlayerContractTerm term(CONTRACT_TERM_KIND kind, s64 a, s64 b) {
  PlayerContractTerm t{};
  t.kind = kind;
  t.value_a = a;
  t.value_b = b;
  return t;
}

inline PlayerContract contract(u64 id, u64 liege, u64 vassal, u64 proposer, CONTRACT_STATUS status,
                               std::vector<PlayerContractTerm> terms = {term(CONTRACT_TERM_KIND::DURATION, 30, 0)}) {
  PlayerContract c{};
  c.id = player_contract_id{id};
  c.liege_id = player_id{liege};
  c.vassal_id = player_id{vassal};
  c.proposed_by = player_id{proposer};
  c.status = status;
  c.activated_game_day = 3;
  c.expires_game_day = 33;
  c.term_count = s64(terms.size());
  for (size_t i = 0; i < terms.size() && i < 16; i++) c.terms[i] = terms[i];
  return c;
}

inline void add_player(u64 id, std::string_view name, bool online = true, bool can_receive_contracts = true) {
  PlayerDirectoryEntry entry{};
  entry.id = player_id{id};
  entry.username = string_view_of(name);
  entry.online = online;
  entry.can_receive_contracts = can_receive_contracts;
  client_apply_player_directory_upsert(entry);
}

class Contracts_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    ui_testing::start_test_toolkit(1280, 2000);
    politics_reset_ui_state();
    // The directory is whole: the lists of players ask the stand-in server for no more pages.
    client_apply_player_directory_page(Array<PlayerDirectoryEntry>{}, 0);
  }
  void TearDown() override {
    ui_testing::stop_test_toolkit();
    politics_reset_ui_state();
    client_call_results_clear();
    client_player_directory_clear();
    Client_Calls_Test::TearDown();
  }

  // One UI frame of the window body, in the layout and font the HUD gives it.
  void frame() {
    ui_new_frame();
    ui_style_layout = UILayout::TTB;
    ui_style_font = 12;
    ui_begin("contracts-test-root", {0, 0});
    politics_contracts_ui();
    ui_end();
    ui_end_frame();
    input_events.clear();
  }
  bool click(std::string_view id) { return ui_testing::click_node(id, [this] { frame(); }); }
  // The "Propose" tab, chosen by a click, then one more frame.
  void choose_propose_tab() {
    frame();
    ASSERT_TRUE(click("tab-1"));
  }

  static Rect* find(std::string_view id) { return ui_testing::find_node(id); }
  static bool shown(std::string_view id) {
    const Rect* rect = find(id);
    return rect && rect->last_frame == ui_frame_number;
  }
  static std::string text_of(std::string_view id) {
    const Rect* rect = find(id);
    if (!rect || rect->last_frame != ui_frame_number) return "<missing " + std::string(id) + ">";
    return std::string(rect->text);
  }
  // Whether the button takes the mouse: a disabled one never turns hot under it.
  bool enabled(std::string_view id) {
    const Rect* rect = find(id);
    if (!rect) return false;
    ui_testing::test_world.mouse = rect->last_frame_pos + rect->last_frame_size * 0.5f;
    frame();
    const bool hot = find(id)->hot;
    ui_testing::test_world.mouse = {-100, -100};
    frame();
    return hot;
  }
};

}  // namespace contracts_testing
