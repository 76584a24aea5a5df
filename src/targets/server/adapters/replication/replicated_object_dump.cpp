// The server's own replicated-object dump (see replicated_object_dump.h). Main thread only.
#include "targets/server/adapters/replication/replicated_object_dump.h"

#include <set>
#include <utility>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/world/chunk.h"
#include "networking/replication_objects.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace replicated_object_dump {

// The snapshot messages of every watched chunk, then the login's tasks and players, as the
// senders build them for the first watcher's peer; none is sent.
std::vector<std::vector<u8>> capture_messages() {
  std::set<std::pair<s64, s64>> keys;
  for (auto& entry : authoritative_players) {
    if (const std::vector<chunk_key>* watched = chunk_subscription_keys_of(u64(entry.value.id)))
      for (chunk_key key : *watched) keys.insert({key.x, key.y});
  }
  std::vector<std::vector<u8>> messages;
  const Replication_Send_Context saved = replication_send_context;
  replication_send_context = Replication_Send_Context{};
  replication_send_context.captured = &messages;
  Socket_Peer* any_watcher = nullptr;
  for (const auto& [x, y] : keys) {
    const chunk_key key = make_chunk_key(x, y);
    const std::vector<Socket_Peer*> peers = chunk_subscriber_peers(key);
    if (peers.empty()) continue;
    any_watcher = peers.front();
    if (!send_chunk_snapshot(get_chunk(key), any_watcher))
      log_warning(Log_Subsystem::NETWORK, "replication.dump snapshot incomplete chunk=(%, %)", x, y);
  }
  if (any_watcher) {
    send_init_tasks(any_watcher);
    for (auto& entry : authoritative_players) send_player_replication_upsert(any_watcher, entry.value);
  }
  replication_send_context = saved;
  return messages;
}

}  // namespace replicated_object_dump

std::vector<std::string> server_replicated_object_lines() {
  Replicated_Objects objects;
  for (const std::vector<u8>& message : replicated_object_dump::capture_messages()) {
    if (!apply_replication_message(objects, message.data(), s64(message.size())))
      log_error(Log_Subsystem::NETWORK, "replication.dump unreadable message bytes=% kind=%", message.size(),
                message.size() > 2 ? message[2] : 0);
  }
  return replicated_object_lines(objects);
}
