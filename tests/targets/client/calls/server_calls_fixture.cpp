/*
 * Feeds RPC messages straight into the client's handler inside the test process. Set-up and
 * tear-down share one reset of the client's global state, and each delivery runs the handler
 * before it returns, so a test can check the result on its next line.
 */
#include "server_calls_fixture.h"

#include <cstring>

#include "engine/memory.h"
#include "game/domain/players.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_call_handlers.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/presented_snapshots.h"
#include "targets/client/stores/timetable_editor.h"

namespace server_calls_testing {

namespace {

// Runs in tear-down and again in the next set-up, so each step has to accept state that is already
// empty.
void reset_client_call_state() {
  rpc_server_procedures = Rpc_Server_Procedures{};
  client_call_results_clear();
  deinit_authoritative_players();
  client_chat_clear();
  client_player_directory_clear();
  economy_clear_presented_snapshot();
  trade_summary_clear_presented_snapshot();
  loan_panel_state = LoanPanelState{};
  politics_panel_state = PoliticsPanelState{};
  timetable_editor_state = TimetableEditorState{};
  client_time = 0;
}

}  // namespace

void Server_Calls_Test::SetUp() {
  Client_Session_Test::SetUp();
  reset_client_call_state();
  // Has to follow the reset, which empties the procedure table.
  install_client_call_handlers();
}

void Server_Calls_Test::TearDown() {
  reset_client_call_state();
  Client_Session_Test::TearDown();
}

void Server_Calls_Test::deliver(const Packet& message, s64 cut_to) {
  // With 10 bytes written, a `cut_to` of 4 keeps 4, while -1 or 12 keeps all 10; 0 leaves nothing
  // and fails the check in `deliver_bytes`.
  const s64 size = cut_to >= 0 && cut_to < message.writehead ? cut_to : message.writehead;
  deliver_bytes(std::string(reinterpret_cast<const char*>(message.buffer), size_t(size)));
}

void Server_Calls_Test::deliver_bytes(const std::string& bytes) {
  // Guards the read of `bytes[0]` below. A failed ASSERT leaves only this function, so the calling
  // test carries on.
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(u8(bytes[0]), u8(PACKET_TYPE::RPC_EVENT));
  // An exact-size copy in temporary storage, as the pump's received messages are.
  u8* copy = static_cast<u8*>(temporary_alloc(bytes.size(), 16));
  std::memcpy(copy, bytes.data(), bytes.size());
  Packet packet;
  init_packet_to_read(packet, copy, s64(bytes.size()));
  packet.readhead = 1;
  Client_Message message{client_session.server_peer};
  Push_Allocator temporary{temporary_allocator()};
  handle_rpc_event(packet, message);
}

Player* Server_Calls_Test::add_player(u64 id, bool logged_in) {
  Player player = make_default_player(id);
  player.logged_in = logged_in;
  return authoritative_players.set(id, player);
}

}  // namespace server_calls_testing
