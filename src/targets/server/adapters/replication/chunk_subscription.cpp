// Client chunk subscriptions on this node. State: main thread only.
#include "targets/server/adapters/replication/chunk_subscription.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "generated/rpc_server_send.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace chunk_subscription {

using Records = std::vector<Chunk_Subscription>;
// Records by chunk key, each list in subscription order; and each player's keys, for the
// logout and the per-player limit.
std::unordered_map<chunk_key, Records, Chunk_Key_Hash, Chunk_Key_Equal> by_key;
std::unordered_map<u64, std::vector<chunk_key>> keys_by_player;
std::unordered_set<u64> live_tokens;  // every record's token but 0, so a new draw checks in O(1)
s64 record_count = 0;
f64 check_at = 0;
Chunk_Subscription_Counters counters;

// Each player's snapshot allowance, a token bucket refilled at CHUNK_SNAPSHOTS_PER_SECOND. An
// entry outlives the player's records until it is full again, so a logout does not refill it.
struct Snapshot_Budget {
  f64 tokens = CHUNK_SNAPSHOT_BURST;
  f64 refilled_at = 0;
};
std::unordered_map<u64, Snapshot_Budget> budgets;
u64 deferrals_logged = 0;

// A draw that repeats a live token (or is 0) is drawn again; 64 random bits make a second draw
// rare, so a few draws always suffice.
constexpr s64 TOKEN_DRAWS_MAX = 16;

std::string key_text(chunk_key key) { return std::string(tprint("(%, %)", key.x, key.y)); }

Chunk_Subscription* find_record(u64 player, chunk_key key) {
  auto list = by_key.find(key);
  if (list == by_key.end()) return nullptr;
  for (Chunk_Subscription& record : list->second)
    if (record.player == player) return &record;
  return nullptr;
}

bool token_in_use(u64 token) { return token == 0 || live_tokens.count(token) > 0; }

u64 new_token() {
  u64 token = 0;
  for (s64 draw = 0; draw < TOKEN_DRAWS_MAX; draw++) {
    randombytes_buf(&token, sizeof token);
    if (!token_in_use(token)) return token;
  }
  return token | 1;
}

// The chunk is loaded READY in an authoritative ready unit.
bool chunk_ready_here(const Chunk* chunk) {
  return chunk && chunk->generation_state == ChunkGenerationState::READY && chunk->unit &&
         simulation_unit_runs(*chunk->unit);
}
// A lone node runs the chunk: as above, and the lease lets this node simulate.
bool chunk_runs_here(const Chunk* chunk) { return chunk_ready_here(chunk) && chunk_subscription_port.authority_live(); }

void refill(Snapshot_Budget& budget, f64 now) {
  if (now > budget.refilled_at)
    budget.tokens = std::min(CHUNK_SNAPSHOT_BURST, budget.tokens + (now - budget.refilled_at) * CHUNK_SNAPSHOTS_PER_SECOND);
  budget.refilled_at = now;
}

// Takes one snapshot from the player's budget; false when it is spent (counted, and logged as
// a repeated failure so a client that keeps asking cannot flood the log).
bool take_snapshot(const Chunk_Subscription& record, f64 now) {
  auto [entry, fresh] = budgets.try_emplace(record.player);
  if (fresh) entry->second.refilled_at = now;
  refill(entry->second, now);
  if (entry->second.tokens >= 1.0) {
    entry->second.tokens -= 1.0;
    counters.snapshots++;
    return true;
  }
  counters.snapshots_deferred++;
  if (should_log_repeated_failure(++deferrals_logged))
    log_warning(Log_Subsystem::NETWORK, "chunk.subscription deferred player=% key=% reason=snapshot_budget deferred_total=%.",
                record.player, key_text(record.key), counters.snapshots_deferred);
  return false;
}

// Budgets that refilled completely and whose player holds no record carry nothing.
void prune_budgets(f64 now) {
  for (auto it = budgets.begin(); it != budgets.end();) {
    refill(it->second, now);
    if (it->second.tokens >= CHUNK_SNAPSHOT_BURST && keys_by_player.count(it->first) == 0) it = budgets.erase(it);
    else ++it;
  }
}

void send_unsubscribe(const Chunk_Subscription& record) {
  if (record.authority_node && record.token != 0)
    chunk_subscription_port.send_unsubscribe(record.authority_node, record.player, record.key, record.token);
}

void route(Chunk_Subscription& record, f64 now) {
  const bool reset_client = record.state == Chunk_Subscription_State::ACTIVE || record.token == 0;
  // The old route goes first, so nothing it still sends can pass for the new one.
  send_unsubscribe(record);
  Socket_Peer* peer = chunk_subscription_port.session_peer(record.player);
  if (reset_client && peer) chunk_subscription_port.send_chunk_suspended(peer, record.key);
  record.served_here = false;
  record.authority_node = nullptr;
  live_tokens.erase(record.token);
  record.token = new_token();
  live_tokens.insert(record.token);
  record.state = Chunk_Subscription_State::SNAPSHOT_PENDING;
  record.retry_at = now + CLIENT_CHUNK_RETRY_SECONDS;
  record.routed_at = now;
  counters.routes++;
  const Chunk_Owner owner = chunk_subscription_port.chunk_owner(record.key);
  if (!owner.known) {
    log_verbose(Log_Subsystem::NETWORK, "chunk.subscription pending player=% key=% reason=unallocated_or_dormant.",
                record.player, key_text(record.key));
    return;
  }
  if (!owner.here) {
    ServerNode* node = chunk_subscription_port.usable_node(owner.node_id);
    if (!node) {
      log_warning(Log_Subsystem::NETWORK, "chunk.subscription authority unavailable player=% key=% owner=%.",
                  record.player, key_text(record.key), owner.node_id);
      return;
    }
    // The authority answers a SUBSCRIBE with a snapshot, so it is paid for here.
    if (!take_snapshot(record, now)) return;
    record.authority_node = node;
    log_verbose(Log_Subsystem::NETWORK, "chunk.subscription routed player=% key=% authority=% state=%.", record.player,
                key_text(record.key), owner.node_id, chunk_subscription_state_name(record.state));
    // A lost SUBSCRIBE leaves the record pending; its retry draws a new route.
    chunk_subscription_port.send_subscribe(node, record.player, record.key, record.token);
    return;
  }
  record.served_here = true;
  log_verbose(Log_Subsystem::NETWORK, "chunk.subscription routed player=% key=% authority=% state=%.", record.player,
              key_text(record.key), server_node_id(), chunk_subscription_state_name(record.state));
  Chunk* chunk = get_chunk(record.key);
  // The owner lookup vouched for this node; the chunk must still be ready to be sent.
  if (!peer || !chunk_ready_here(chunk)) return;
  if (!take_snapshot(record, now)) return;
  // The reset, the snapshot and its end, stopping at the first that fails; the record then
  // waits for its retry time.
  if (!chunk_subscription_port.send_chunk_suspended(peer, record.key)) return;
  if (!send_chunk_snapshot(chunk, peer)) return;
  if (!chunk_snapshot_senders.send_chunk_snapshot_end(*chunk, peer)) return;
  record.state = Chunk_Subscription_State::ACTIVE;
  log_verbose(Log_Subsystem::NETWORK, "chunk.subscription active player=% key=% authority=%.", record.player,
              key_text(record.key), server_node_id());
}

// An ACTIVE record served here whose chunk this node no longer runs.
bool served_route_dead(const Chunk_Subscription& record, bool authority_live) {
  if (!authority_live) return true;
  const Chunk* chunk = get_chunk(record.key);
  return !chunk || !chunk->unit || !simulation_unit_runs(*chunk->unit);
}

void forget_key_of_player(u64 player, chunk_key key) {
  auto keys = keys_by_player.find(player);
  if (keys == keys_by_player.end()) return;
  std::vector<chunk_key>& list = keys->second;
  for (size_t i = 0; i < list.size(); i++) {
    if (chunk_key_equal(list[i], key)) {
      list.erase(list.begin() + s64(i));
      break;
    }
  }
  if (list.empty()) keys_by_player.erase(keys);
}

void remove_record(u64 player, chunk_key key) {
  auto list = by_key.find(key);
  if (list == by_key.end()) return;
  Records& records = list->second;
  for (size_t i = 0; i < records.size(); i++) {
    if (records[i].player != player) continue;
    send_unsubscribe(records[i]);
    live_tokens.erase(records[i].token);
    // Erased in place, so the remaining watchers keep their order.
    records.erase(records.begin() + s64(i));
    record_count--;
    forget_key_of_player(player, key);
    break;
  }
  if (records.empty()) by_key.erase(list);
}

void rpc_subscribe_chunk(const Client_Context& context, const RpcClientSubscribeChunkArgs& args) {
  server_subscribe_client_chunk(context.id, make_chunk_key(args.key.x, args.key.y));
}
void rpc_unsubscribe_chunk(const Client_Context& context, const RpcClientUnsubscribeChunkArgs& args) {
  server_unsubscribe_client_chunk(context.id, make_chunk_key(args.key.x, args.key.y));
}

}  // namespace chunk_subscription

Chunk_Subscription_Port default_chunk_subscription_port() {
  Chunk_Subscription_Port port;
  port.session_peer = server_player_session_peer;
  port.send_chunk_suspended = [](Socket_Peer* peer, chunk_key key) {
    if (!peer) return false;
    send_rpc_chunk_suspended(peer, key);
    return true;
  };
  port.authority_live = server_game_node_lease_allows_simulation;
  port.chunk_owner = [](chunk_key key) {
    Chunk_Owner owner;
    owner.known = owner.here = chunk_subscription::chunk_runs_here(get_chunk(key));
    if (owner.here) owner.node_id = server_node_id();
    return owner;
  };
  port.usable_node = [](std::string_view) -> ServerNode* { return nullptr; };
  port.node_usable = [](const ServerNode*) { return false; };
  port.send_subscribe = [](ServerNode*, u64, chunk_key, u64) { return false; };
  port.send_unsubscribe = [](ServerNode*, u64, chunk_key, u64) { return false; };
  port.send_client_message = [](Socket_Peer* peer, const Packet& message) {
    return server_send_packet(peer, &message, 0);
  };
  port.disconnect_client = [](Socket_Peer* peer) { socket_peer_disconnect(peer, 0); };
  port.update_remote = [](bool) {};
  return port;
}
Chunk_Subscription_Port chunk_subscription_port = default_chunk_subscription_port();
QUORLS_REGISTER_PORT(Chunk_Subscription_Port, chunk_subscription_port);

bool server_subscribe_client_chunk(u64 player, chunk_key key) {
  if (player == 0) return false;
  const f64 now = seconds_since_init();
  if (Chunk_Subscription* record = chunk_subscription::find_record(player, key)) {
    if (now - record->routed_at < CLIENT_CHUNK_RESUBSCRIBE_SECONDS) chunk_subscription::counters.resubscribes_ignored++;
    else chunk_subscription::route(*record, now);
    return true;
  }
  auto keys = chunk_subscription::keys_by_player.find(player);
  const s64 held = keys == chunk_subscription::keys_by_player.end() ? 0 : s64(keys->second.size());
  if (held >= CHUNK_SUBSCRIPTIONS_PER_PLAYER_MAX) {
    if (should_log_repeated_failure(++chunk_subscription::counters.refused))
      log_warning(Log_Subsystem::NETWORK, "chunk.subscription refused player=% key=% reason=limit refused_total=%.",
                  player, chunk_subscription::key_text(key), chunk_subscription::counters.refused);
    return false;
  }
  chunk_subscription::Records& records = chunk_subscription::by_key[key];
  Chunk_Subscription fresh;
  fresh.player = player;
  fresh.key = key;
  records.push_back(fresh);
  chunk_subscription::keys_by_player[player].push_back(key);
  chunk_subscription::record_count++;
  chunk_subscription::route(records.back(), now);
  return true;
}

void server_unsubscribe_client_chunk(u64 player, chunk_key key) { chunk_subscription::remove_record(player, key); }

void remove_chunk_subscriptions_for_player(u64 player) {
  auto keys = chunk_subscription::keys_by_player.find(player);
  if (keys == chunk_subscription::keys_by_player.end()) return;
  const std::vector<chunk_key> held = keys->second;
  for (chunk_key key : held) chunk_subscription::remove_record(player, key);
}

void update_chunk_subscriptions(f64 now) {
  if (chunk_subscription::check_at > now) return;
  chunk_subscription::check_at = now + CLIENT_CHUNK_ROUTE_CHECK_SECONDS;
  chunk_subscription::prune_budgets(now);
  const bool live = chunk_subscription_port.authority_live();
  // Routing changes records in place and never adds or removes one, so the walk stays valid.
  for (auto& [key, records] : chunk_subscription::by_key) {
    for (Chunk_Subscription& record : records) {
      if (!chunk_subscription_port.session_peer(record.player)) continue;
      bool again = false;
      if (record.state == Chunk_Subscription_State::ACTIVE) {
        if (record.authority_node) again = !chunk_subscription_port.node_usable(record.authority_node);
        else again = record.served_here && chunk_subscription::served_route_dead(record, live);
      } else if (record.state == Chunk_Subscription_State::SNAPSHOT_PENDING) {
        again = record.retry_at <= now;
      }
      if (again) chunk_subscription::route(record, now);
    }
  }
  chunk_subscription_port.update_remote(live);
}

void reset_client_chunk_subscriptions(bool notify_authorities) {
  if (notify_authorities) {
    for (auto& [key, records] : chunk_subscription::by_key)
      for (const Chunk_Subscription& record : records) chunk_subscription::send_unsubscribe(record);
  }
  chunk_subscription::by_key.clear();
  chunk_subscription::keys_by_player.clear();
  chunk_subscription::live_tokens.clear();
  chunk_subscription::record_count = 0;
  chunk_subscription::check_at = 0;
  chunk_subscription::budgets.clear();
  chunk_subscription::deferrals_logged = 0;
}

void reset_chunk_subscriptions() { reset_client_chunk_subscriptions(true); }

void client_chunk_relay_route(Chunk_Subscription& record) { chunk_subscription::route(record, seconds_since_init()); }

Chunk_Subscription* client_chunk_subscription_record(u64 player, chunk_key key) {
  return chunk_subscription::find_record(player, key);
}

void client_chunk_subscriptions_authority_gone(ServerNode* node) {
  if (!node) return;
  // Disconnects wait for the walk's end: a disconnect may end the session and its records.
  std::vector<Socket_Peer*> unreachable;
  for (auto& [key, records] : chunk_subscription::by_key) {
    for (Chunk_Subscription& record : records) {
      if (record.authority_node != node) continue;
      if (record.state == Chunk_Subscription_State::ACTIVE) {
        Socket_Peer* peer = chunk_subscription_port.session_peer(record.player);
        if (peer && !chunk_subscription_port.send_chunk_suspended(peer, record.key)) unreachable.push_back(peer);
      }
      // The token stays: the next check routes the record again and unsubscribes nothing.
      record.authority_node = nullptr;
      record.state = Chunk_Subscription_State::SNAPSHOT_PENDING;
      record.retry_at = 0;
    }
  }
  for (Socket_Peer* peer : unreachable) chunk_subscription_port.disconnect_client(peer);
}

const char* chunk_subscription_state_name(Chunk_Subscription_State state) {
  switch (state) {
    case Chunk_Subscription_State::NONE: return "NONE";
    case Chunk_Subscription_State::SNAPSHOT_PENDING: return "SNAPSHOT_PENDING";
    case Chunk_Subscription_State::ACTIVE: return "ACTIVE";
  }
  return "?";
}

const Chunk_Subscription* client_chunk_subscription(u64 player, chunk_key key) {
  return chunk_subscription::find_record(player, key);
}

const std::vector<Chunk_Subscription>* chunk_subscriptions_of(chunk_key key) {
  auto list = chunk_subscription::by_key.find(key);
  return list == chunk_subscription::by_key.end() ? nullptr : &list->second;
}

const std::vector<chunk_key>* chunk_subscription_keys_of(u64 player) {
  auto keys = chunk_subscription::keys_by_player.find(player);
  return keys == chunk_subscription::keys_by_player.end() ? nullptr : &keys->second;
}

std::vector<u64> chunk_subscriber_players(chunk_key key) {
  std::vector<u64> players;
  auto list = chunk_subscription::by_key.find(key);
  if (list == chunk_subscription::by_key.end()) return players;
  for (const Chunk_Subscription& record : list->second)
    if (record.state == Chunk_Subscription_State::ACTIVE && record.served_here) players.push_back(record.player);
  return players;
}

std::vector<Socket_Peer*> chunk_subscriber_peers(chunk_key key) {
  std::vector<Socket_Peer*> peers;
  for (u64 player : chunk_subscriber_players(key))
    if (Socket_Peer* peer = chunk_subscription_port.session_peer(player)) peers.push_back(peer);
  return peers;
}

std::vector<chunk_key> chunk_subscription_keys_of_player(u64 player) {
  auto keys = chunk_subscription::keys_by_player.find(player);
  return keys == chunk_subscription::keys_by_player.end() ? std::vector<chunk_key>{} : keys->second;
}

s64 chunk_subscription_count() { return chunk_subscription::record_count; }

const Chunk_Subscription_Counters& chunk_subscription_counters() { return chunk_subscription::counters; }

void install_chunk_subscriptions() {
  rpc_client_procedures.subscribe_chunk = chunk_subscription::rpc_subscribe_chunk;
  rpc_client_procedures.unsubscribe_chunk = chunk_subscription::rpc_unsubscribe_chunk;
  session_player_hooks.unsubscribe_chunks = remove_chunk_subscriptions_for_player;
  session_player_hooks.send_init_tasks = send_init_tasks;
}
