// libFuzzer target: the server's REPLICATION messages as the client files them, through the
// dispatcher into every store (blocks in two loaded chunks, creatures, item stacks, tasks,
// orders, craft orders, stockpiles, players). Whatever arrives, no handler reads past its
// message, none answers the server, and what the stores copied is released when they are emptied: the fuzzer's leak
// check runs on every input. Input: messages, each a length byte and that many bytes (the
// operation, the object kind and the body, after the type byte).
#include <cstdlib>
#include <vector>

#include "engine/memory.h"
#include "game/domain/players.h"
#include "game/model/task_manager.h"
#include "game/presentation/object_presentation.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "fuzz_messages.h"

// The session's globals, which the client's connection code defines: this target has none.
GAME_STATE game_state = GAME_STATE::PLAYING;
Client_Session client_session;
Client_Session_Port client_session_port;
Player* get_localplayer() { return client_session.localplayer_id == 0 ? nullptr : get_player(client_session.localplayer_id); }
// Replication never answers the server.
void rpc_client_send_packet(Socket_Peer*, const Packet&) { std::abort(); }
void rpc_client_broadcast_packet(const Packet&) { std::abort(); }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    install_object_presentation();
    install_client_replication();
    client_session.localplayer_id = 7;
    ready = true;
  }
  init_tilemap();
  init_task_manager(&task_manager);
  init_chunk(make_chunk_key(0, 0));
  init_chunk(make_chunk_key(-1, -1));
  for_each_fuzz_message(data, size, 0, [&](const std::vector<u8>& message) {
    Packet packet;
    init_packet_to_read(packet, message.data(), s64(message.size()));
    handle_replication(packet);
    if (packet.readhead > s64(message.size())) std::abort();
    reset_temporary_storage();
  });
  // Each input starts from an empty client.
  reset_client_world_stores();
  reset_client_task_storage();
  reset_client_stockpiles();
  reset_client_players();
  reset_tilemap_chunk_storage();
  deinit_task_manager(&task_manager);
  return 0;
}
