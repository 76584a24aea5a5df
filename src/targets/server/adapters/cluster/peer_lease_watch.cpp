// State: main thread only.
#include "targets/server/adapters/cluster/peer_lease_watch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

namespace {

struct Peer_Lease_Watch {
  std::string node_id;
  f64 read_at = 0;   // when its expiry was last read
  f64 renew_at = 0;  // the renewal this read asked for
};

std::vector<Peer_Lease_Watch> peer_lease_watches;

bool peer_lease_watch_wanted(const ServerNode& node, f64 now) {
  if (node.id.empty() || !node.database_live) return false;
  return !node.connected || node.stale || now - node.last_seen >= PEER_LEASE_WATCH_SILENCE_SECONDS;
}

}  // namespace

void server_watch_silent_peer_leases(f64 now) {
  std::erase_if(peer_lease_watches, [&](const Peer_Lease_Watch& watch) {
    const ServerNode* node = server_node_find_by_id(watch.node_id);
    return !node || !peer_lease_watch_wanted(*node, now);
  });
  if (!server_database.connection || server_game_node_lease_token == 0 || server_topology_failed_closed) return;
  for (const ServerNode& node : server_node_state.nodes) {
    if (!peer_lease_watch_wanted(node, now)) continue;
    auto watch = std::find_if(peer_lease_watches.begin(), peer_lease_watches.end(),
                              [&](const Peer_Lease_Watch& w) { return w.node_id == node.id; });
    // Once the asked-for renewal has passed and the peer is still listed (it renews after all),
    // read again, but no more often than renewals come.
    if (watch != peer_lease_watches.end() &&
        (now < watch->renew_at || now < watch->read_at + GAME_NODE_LEASE_RENEW_SECONDS)) {
      continue;
    }
    if (watch == peer_lease_watches.end()) {
      peer_lease_watches.push_back(Peer_Lease_Watch{node.id});
      watch = peer_lease_watches.end() - 1;
    }
    // Counted as read even when the store gives no answer, so a failing store is not asked again
    // at every tick attempt.
    watch->read_at = now;
    watch->renew_at = now;
    Db_Result<s64> remaining;
    std::string error;
    if (!server_sync_call("game node lease expiry read", error, [&] {
          remaining = db_read_game_node_lease_remaining_ms(server_database, node.id);
        })) {
      return;  // the renewal reports a store it cannot use
    }
    if (!remaining.ok) {
      log_warning(DB, "Could not read the lease expiry of silent node %: %", node.id, remaining.error);
      continue;
    }
    // The reply came after the store read its clock, so the time now plus what remained is not
    // before the expiry the store will judge by.
    watch->renew_at =
        seconds_since_init() + static_cast<f64>(remaining.value) / 1000.0 + PEER_LEASE_WATCH_MARGIN_SECONDS;
    server_game_node_lease_renew_at = std::min(server_game_node_lease_renew_at, watch->renew_at);
  }
}

void reset_server_peer_lease_watch() { peer_lease_watches.clear(); }
