// libFuzzer target: the server's calls as the client takes them, through the generated
// dispatcher with the client's own handlers installed, so every applied result runs on what
// a server (or anyone on the path) sends. Each message must come to one outcome: never
// "not served" (every call has a handler), a malformed one leaves the packet failed, and only a
// decoded bid snapshot sends anything back (exactly one subscription). Input: messages, each a
// length byte and that many bytes (the call id and its arguments, after the type byte). One
// exchange is replicated at tile (5, 6) with id 41.
#include <cstdlib>
#include <vector>

#include "engine/memory.h"
#include "engine/array.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_call_handlers.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/stores/exchange_order_store.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/presented_snapshots.h"
#include "targets/client/stores/timetable_editor.h"
#include "targets/client/network/client_network.h"
#include "fuzz_messages.h"

// The session's globals and its send hook, which the client's connection code defines: this
// target has no transport, so the sends are counted here instead.
GAME_STATE game_state = GAME_STATE::PLAYING;
Client_Session client_session;
Client_Session_Port client_session_port;
Player* get_localplayer() { return client_session.localplayer_id == 0 ? nullptr : get_player(client_session.localplayer_id); }

namespace {

int sends = 0;
Socket_Peer* const SERVER = reinterpret_cast<Socket_Peer*>(16);
// One replicated exchange, so the exchange calls have something to apply to.
constexpr vec2l EXCHANGE_POS{5, 6};
constexpr u64 EXCHANGE_ID = 41;

}  // namespace

void rpc_client_send_packet(Socket_Peer* peer, const Packet&) {
  if (peer == SERVER) sends++;
}
void rpc_client_broadcast_packet(const Packet&) { sends++; }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    install_client_call_handlers();
    if (!check_client_call_handlers()) std::abort();
    client_session.server_peer = SERVER;
    client_session.localplayer_id = 7;
    init_tilemap();
    Exchange exchange{};
    exchange.block.id = EXCHANGE_ID;
    exchange.block.pos = EXCHANGE_POS;
    if (!insert_block_into_world_storage(init_chunk(make_chunk_key(0, 0)), exchange)) std::abort();
    ready = true;
  }
  // Two known players, the local one among them, so presence reaches the panel reset.
  deinit_authoritative_players();
  authoritative_players.set(7, make_default_player(7));
  authoritative_players.set(8, make_default_player(8));
  for_each_fuzz_message(data, size, 0, [&](const std::vector<u8>& message) {
    sends = 0;
    {
      Push_Allocator temporary{temporary_allocator()};
      Packet packet;
      init_packet_to_read(packet, message.data(), s64(message.size()));
      RPC_SERVER_ID id{};
      if (read_rpc_server_id(packet, &id)) {
        const Rpc_Call_Outcome outcome = dispatch_rpc_server(packet, id, Server_Connection{SERVER});
        if (outcome == Rpc_Call_Outcome::NOT_SERVED) std::abort();
        if (outcome == Rpc_Call_Outcome::MALFORMED && !packet.failed) std::abort();
        if (packet.readhead > s64(message.size())) std::abort();
        const bool subscribes = outcome == Rpc_Call_Outcome::CALLED && id == RPC_SERVER_ID::BID_ORDERS_SNAPSHOT;
        if (sends != (subscribes ? 1 : 0)) std::abort();
      } else if (sends != 0) {
        std::abort();
      }
    }
    reset_temporary_storage();
  });
  // Each input starts from an empty client.
  Exchange* exchange = get_exchange_from_chunk_raw(EXCHANGE_POS, EXCHANGE_ID);
  clear_exchange_orders(exchange);
  clear_exchange_items(exchange);
  array_free(exchange->recent_fills);
  exchange->action_message = String{};
  client_call_results_clear();
  deinit_authoritative_players();
  client_chat_clear();
  client_player_directory_clear();
  economy_clear_presented_snapshot();
  trade_summary_clear_presented_snapshot();
  loan_panel_state = LoanPanelState{};
  politics_panel_state = PoliticsPanelState{};
  timetable_editor_state = TimetableEditorState{};
  return 0;
}
