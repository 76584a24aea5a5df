// The starting-bundle service (see starting_bundle.h). Main thread only.
#include "targets/server/adapters/players/starting_bundle.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/simulation/commands/player_start.h"
#include "game/simulation/simulation_ports.h"
#include "generated/rpc_server_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/database/accounts/database_account_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/runtime_state.h"

namespace {

DatabaseState* marker_store = nullptr;

std::vector<u64>& listed_markers() { return server_runtime_state.pending_starting_bundle_markers; }

void list_marker_for_retry(u64 player_id) {
  std::vector<u64>& list = listed_markers();
  if (std::find(list.begin(), list.end(), player_id) == list.end()) list.push_back(player_id);
}

// Without a store connection there is nowhere to write: the marker counts as written.
Db_Result<bool> write_bundle_marker(u64 player_id) {
  if (!marker_store || !marker_store->connection) return {true, true, {}};
  return db_mark_starting_bundle_issued(*marker_store, player_id);
}

// A rolled-back frame batch hands its markers back to the retry list.
bool requeue_bundle_marker(void*, u64 player_id) {
  list_marker_for_retry(player_id);
  return true;
}

void broadcast_started_player(const Player& player) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
  packet_write(packet, player);
  rpc_server_broadcast_packet(packet);
}

}  // namespace

bool issue_starting_bundle_if_needed(u64 owner_id, vec2l pos, bool create_quorl) {
  Player* player = get_player(owner_id);
  if (!player) return false;
  if (player->starting_bundle_issued) return true;
  const bool given = create_quorl ? issue_authoritative_player_start(owner_id, pos)
                                  : issue_authoritative_starting_bundle(owner_id, pos);
  if (!given) {
    log_error(Log_Subsystem::ITEMS, "Player start commit failed for player % near %", owner_id, pos);
    return false;
  }
  Db_Result<bool> marked = write_bundle_marker(owner_id);
  if (!marked.ok) {
    log_warning(Log_Subsystem::DATABASE, "Starting bundle issuance marker failed for player %: %", owner_id,
                marked.error);
    list_marker_for_retry(owner_id);
  }
  broadcast_started_player(*player);
  return true;
}

s64 flush_pending_starting_bundle_markers() {
  s64 written = 0;
  std::vector<u64>& list = listed_markers();
  for (size_t i = 0; i < list.size();) {
    if (write_bundle_marker(list[i]).ok) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      written++;
    } else {
      i++;
    }
  }
  return written;
}

void reset_pending_starting_bundle_markers() { listed_markers().clear(); }

void install_server_starting_bundle(DatabaseState* db) {
  marker_store = db;
  simulation_command_port.issue_starting_bundle_if_needed = issue_starting_bundle_if_needed;
  if (db) db_add_requeue_rule(*db, "update", STARTING_BUNDLE_TABLE, requeue_bundle_marker, nullptr);
}
