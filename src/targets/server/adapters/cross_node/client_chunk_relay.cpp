// The chunk relay between nodes (see client_chunk_relay.h). State: main thread only.
#include "targets/server/adapters/cross_node/client_chunk_relay.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/rpc_server_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/world/chunk_generation.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace client_chunk_relay {

// Carries client chunk messages between the node that runs a chunk and the node a player is
// connected to. On the authority side a subscribe adds a pending record, a complete snapshot makes
// it ACTIVE, and deltas are then wrapped with player, chunk and token and sent to the record's
// source. On the ingress side a packet must match the local subscription's node and token before
// its message goes to the player's peer. Records enter and leave the shared array through append,
// remove_at and the reset, which keep both indexes in step with it.
struct Player_Key {
  u64 player = 0;
  chunk_key key{};
};
struct Player_Key_Hash {
  size_t operator()(const Player_Key& k) const {
    // The chunk's hash is multiplied by a large odd constant first, so that small player and chunk
    // hashes do not simply cancel out in the XOR.
    return std::hash<u64>()(k.player) ^ (Chunk_Key_Hash()(k.key) * 0x9E3779B97F4A7C15ull);
  }
};
struct Player_Key_Equal {
  bool operator()(const Player_Key& a, const Player_Key& b) const {
    return a.player == b.player && chunk_key_equal(a.key, b.key);
  }
};

// The remote subscriptions in one array, removal swapping the last into the hole; beside it the
// positions of each chunk's and each (player, chunk)'s records, each list ascending, so a walk
// of a list visits its records in array order.
std::vector<RemoteChunkSubscription> remotes;
// The lists hold positions and not pointers, because the array may move its records when it grows.
std::unordered_map<chunk_key, std::vector<u32>, Chunk_Key_Hash, Chunk_Key_Equal> by_key;
// One player and chunk can have several records, one for each source node, hence a list here too.
std::unordered_map<Player_Key, std::vector<u32>, Player_Key_Hash, Player_Key_Equal> by_player_key;

std::string key_text(chunk_key key) { return std::string(tprint("(%, %)", key.x, key.y)); }

std::string_view node_name(const ServerNode* node) {
  return node && !node->id.empty() ? std::string_view(node->id) : std::string_view("<unknown>");
}

// Decides whether an invalidation can still be delivered. Keeping a record takes
// server_node_usable instead.
bool node_reachable(const ServerNode* node) { return node && node->connected && !node->stale; }

// Takes one position out of the key's list and drops the key once its list is empty, so a key that
// is not found means that there are no records for it. A missing key or position changes nothing.
template <typename Index, typename Key>
void index_erase(Index& index, const Key& key, u32 position) {
  auto found = index.find(key);
  if (found == index.end()) return;
  std::vector<u32>& list = found->second;
  auto at = std::find(list.begin(), list.end(), position);
  if (at != list.end()) list.erase(at);
  if (list.empty()) index.erase(found);
}

// The record at `from` now lives at `to` (< from): its entry moves down to keep the list sorted.
template <typename Index, typename Key>
void index_move(Index& index, const Key& key, u32 from, u32 to) {
  auto found = index.find(key);
  if (found == index.end()) return;
  std::vector<u32>& list = found->second;
  auto at = std::find(list.begin(), list.end(), from);
  if (at == list.end()) return;
  // With the list [2, 5, 9] and a move from 9 to 3, the erase leaves [2, 5] and the insert gives
  // [2, 3, 5].
  list.erase(at);
  list.insert(std::lower_bound(list.begin(), list.end(), to), to);
}

// The new position is higher than all the existing ones, so adding it at the back keeps both lists
// ascending.
void append(const RemoteChunkSubscription& record) {
  const u32 position = u32(remotes.size());
  remotes.push_back(record);
  by_key[record.key].push_back(position);
  by_player_key[Player_Key{record.player, record.key}].push_back(position);
}

// Removing position 1 of 4 takes 1 out of the removed record's lists, turns 3 into 1 in the last
// record's lists, copies that record into slot 1 and drops the tail. Positions and pointers that a
// caller holds to either record are stale afterwards.
void remove_at(u32 position) {
  const RemoteChunkSubscription gone = remotes[position];
  index_erase(by_key, gone.key, position);
  index_erase(by_player_key, Player_Key{gone.player, gone.key}, position);
  const u32 last = u32(remotes.size() - 1);
  // When the hole is the last slot nothing has to move, and its index entries are already gone.
  if (position != last) {
    const RemoteChunkSubscription& moved = remotes[last];
    index_move(by_key, moved.key, last, position);
    index_move(by_player_key, Player_Key{moved.player, moved.key}, last, position);
    remotes[position] = moved;
  }
  remotes.pop_back();
}

// The pointer leads into the index itself and holds only until a record for this player and chunk
// is added, moved or removed.
const std::vector<u32>* positions_of(u64 player, chunk_key key) {
  auto found = by_player_key.find(Player_Key{player, key});
  return found == by_player_key.end() ? nullptr : &found->second;
}

// This node runs the chunk now: the owner lookup names it and the chunk is READY in a unit this
// node runs.
Chunk* chunk_served_here(chunk_key key) {
  const std::string owner = client_chunk_relay_port.owner_id(key);
  if (owner.empty() || owner != server_node_id()) return nullptr;
  Chunk* chunk = get_chunk(key);
  if (!chunk || chunk->generation_state != ChunkGenerationState::READY || !chunk->unit ||
      !simulation_unit_runs(*chunk->unit))
    return nullptr;
  return chunk;
}

// The ingress side's lone-node owner unless this node is part of a cluster.
Chunk_Owner cluster_chunk_owner(chunk_key key) {
  if (!server_node_state.configured) return default_chunk_subscription_port().chunk_owner(key);
  Chunk_Owner owner;
  owner.node_id = client_chunk_relay_port.owner_id(key);
  // An empty owner id means that nobody could be named: known and here are then both false, so the
  // chunk counts neither as local nor as another node's.
  owner.known = !owner.node_id.empty();
  owner.here = owner.known && owner.node_id == server_node_id();
  return owner;
}

// This node's own authority: the lease allows simulation (deadline, token, not failed closed)
// and, in a cluster, the store is reached, this node is database live and the store confirms it
// ready under its lease. One store read; the check runs once a second.
bool cluster_authority_live() {
  if (!server_game_node_lease_allows_simulation()) return false;
  if (!server_node_state.configured) return true;
  // The conditions held in memory are tested first, so the store is asked only when they all hold.
  if (!server_database.connection || !self_database_live) return false;
  const Store_Answer ready = server_game_node_simulation_ready(server_node_id(), server_game_node_lease_token);
  return ready.ok && ready.value;
}

// A caller cannot tell an unknown id from a node that is not usable: both give null.
ServerNode* usable_node_named(std::string_view id) {
  ServerNode* node = server_node_find_by_id(id);
  return server_node_usable(node) ? node : nullptr;
}

// The message wrapped for the chunk's route, player and token left 0: a forward to many
// subscribers copies the message once and writes only their player and token before each send
// (the transport copies the bytes it is given). False for a size outside 1..1 MiB.
bool wrap(Packet& wrapped, const Packet& message, chunk_key key) {
  const s64 size = message.writehead;
  if (!message.buffer || size < 1 || size > CLIENT_CHUNK_PACKET_MAX_BYTES) return false;
  // Room for the route, an s64 length and the message bytes, the order in which
  // client_chunk_relay_receive_packet reads them back.
  init_packet_to_write(wrapped, CLIENT_CHUNK_ROUTE_HEADER_BYTES + s64(sizeof(s64)) + size);
  client_chunk_relay_write_route(wrapped, NODE_PACKET_TYPE::CLIENT_CHUNK_PACKET, 0, key, 0);
  packet_write(wrapped, size);
  pw_bytes(wrapped, message.buffer, size);
  return true;
}

// Byte positions inside the route. The type takes one byte, so the player starts at 1; player, x
// and y take 8 bytes each, which puts the token at 1 + 3 * 8 = 25. A change to
// client_chunk_relay_write_route has to be followed here.
constexpr s64 ROUTE_PLAYER_OFFSET = 1;
constexpr s64 ROUTE_TOKEN_OFFSET = 25;

bool send_wrapped(Packet& wrapped, ServerNode* node, u64 player, u64 token) {
  if (!node || !node->peer || !node->connected) return false;
  // The bytes copied in here must equal what packet_write would have produced for the two values,
  // since the receiver reads them with packet_read.
  std::memcpy(wrapped.buffer + ROUTE_PLAYER_OFFSET, &player, sizeof player);
  std::memcpy(wrapped.buffer + ROUTE_TOKEN_OFFSET, &token, sizeof token);
  return client_chunk_relay_port.send_to_node(node, wrapped);
}

// Stops at the first record that takes the packet, so a player subscribed through two nodes gets
// it once. A null source accepts a subscription from any node, and records still waiting for their
// snapshot are passed over.
bool send_to_remote_interest(u64 player, chunk_key key, const ServerNode* source, const Packet& packet) {
  const std::vector<u32>* positions = positions_of(player, key);
  if (!positions) return false;
  for (u32 position : *positions) {
    const RemoteChunkSubscription& record = remotes[position];
    if (record.state != Chunk_Subscription_State::ACTIVE || (source && record.source != source)) continue;
    ClientChunkRelay relay{record.source, record.player, record.key, record.token};
    if (client_chunk_relay_send_packet(&relay, &packet)) return true;
  }
  return false;
}

bool relay_send(const ClientChunkRelay* relay, const Packet& packet) {
  return client_chunk_relay_send_packet(relay, &packet);
}

}  // namespace client_chunk_relay

// Owner ids and node sends in the relay go through these two slots, so replacing them redirects
// both without touching the callers.
Client_Chunk_Relay_Port default_client_chunk_relay_port() {
  Client_Chunk_Relay_Port port;
  port.send_to_node = [](ServerNode* node, const Packet& packet) { return server_node_send_packet(node, packet); };
  port.owner_id = server_node_owner_id_for_chunk;
  return port;
}
Client_Chunk_Relay_Port client_chunk_relay_port = default_client_chunk_relay_port();
QUORLS_REGISTER_PORT(Client_Chunk_Relay_Port, client_chunk_relay_port);

// The field order is shared with client_chunk_relay_read_route and with the two offsets that
// send_wrapped patches; all of them have to change together.
void client_chunk_relay_write_route(Packet& packet, NODE_PACKET_TYPE type, u64 player, chunk_key key, u64 token) {
  packet_write(packet, type);
  packet_write(packet, player);
  packet_write(packet, s64(key.x));
  packet_write(packet, s64(key.y));
  packet_write(packet, token);
}

// Starts at the player, so the type byte must have been read already. A player or token of 0 makes
// the route invalid, and that alone does not mark the packet as failed.
bool client_chunk_relay_read_route(Packet& packet, Client_Chunk_Route* route) {
  s64 x = 0;
  s64 y = 0;
  bool read = packet_read(packet, &route->player) && packet_read(packet, &x) && packet_read(packet, &y) &&
              packet_read(packet, &route->token);
  // Set even after a failed read, possibly from zeros, so the key counts only when the function
  // returns true.
  route->key = make_chunk_key(x, y);
  return read && !packet.failed && route->player != 0 && route->token != 0;
}

// Sends a route without a message, which is all that a subscribe, an unsubscribe or an
// invalidation needs.
bool client_chunk_relay_send_route(ServerNode* node, NODE_PACKET_TYPE type, u64 player, chunk_key key, u64 token) {
  if (!node || !node->peer || !node->connected) return false;
  Packet packet;
  init_packet_to_write(packet, CLIENT_CHUNK_ROUTE_HEADER_BYTES);
  client_chunk_relay_write_route(packet, type, player, key, token);
  return client_chunk_relay_port.send_to_node(node, packet);
}

// Wraps the message anew for a single receiver; client_chunk_relay_forward_delta wraps once for
// all of them.
bool client_chunk_relay_send_packet(const ClientChunkRelay* relay, const Packet* packet) {
  using namespace client_chunk_relay;
  if (!relay || !relay->node || !packet) return false;
  Packet wrapped;
  if (!wrap(wrapped, *packet, relay->key)) return false;
  return send_wrapped(wrapped, relay->node, relay->player, relay->token);
}

// --- ingress side ---

void client_chunk_relay_receive_packet(ServerNode* source, Packet& packet) {
  using namespace client_chunk_relay;
  Client_Chunk_Route route;
  s64 size = 0;
  bool valid = client_chunk_relay_read_route(packet, &route) && packet_read(packet, &size);
  // The length comes from the packet, so it is held against the limit and against the bytes that
  // remain before the message is touched. A malformed packet is reported as a failure of its
  // sender, unlike the mismatches below.
  if (!valid || size < 1 || size > CLIENT_CHUNK_PACKET_MAX_BYTES || !packet_can_read(packet, size)) {
    packet.failed = true;
    server_node_packet_failed(packet, source, NODE_PACKET_TYPE::CLIENT_CHUNK_PACKET);
    return;
  }
  Chunk_Subscription* record = client_chunk_subscription_record(route.player, route.key);
  // A packet can still be under way when the subscription moves to another node or gets a new
  // token. It is dropped without an error, so that old data does not mix with the new
  // subscription.
  if (!record || record->authority_node != source || record->token != route.token) return;
  if (record->state != Chunk_Subscription_State::SNAPSHOT_PENDING && record->state != Chunk_Subscription_State::ACTIVE)
    return;
  Socket_Peer* peer = chunk_subscription_port.session_peer(route.player);
  if (!peer) return;
  // The client message is the node packet's own bytes: handed on unread, without a copy.
  Packet message;
  init_packet_to_read(message, packet.buffer + packet.readhead, size);
  message.writehead = size;
  // size is at least 1 here, so byte 0 exists.
  const bool snapshot_end = message.buffer[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END);
  if (snapshot_end) {
    // Parsing works on a second Packet value, so message keeps its own read position for the send
    // below. Position 1 skips the type byte.
    Packet end = message;
    end.readhead = 1;
    s64 x = 0;
    s64 y = 0;
    // The end marker has to name the same chunk as the route, or it would complete the snapshot of
    // a chunk it does not belong to.
    if (!packet_read(end, &x) || !packet_read(end, &y) || !chunk_key_equal(make_chunk_key(x, y), record->key)) {
      packet.failed = true;
      server_node_packet_failed(packet, source, NODE_PACKET_TYPE::CLIENT_CHUNK_PACKET);
      return;
    }
  }
  const bool sent = chunk_subscription_port.send_client_message(peer, message);
  // Moved on whether or not the send worked, so the message bytes count as read either way.
  packet.readhead += size;
  if (sent) {
    // Only the end marker turns the record ACTIVE; the messages before it are passed on and leave
    // it pending.
    if (snapshot_end && record->state == Chunk_Subscription_State::SNAPSHOT_PENDING) {
      record->state = Chunk_Subscription_State::ACTIVE;
      log_verbose(Log_Subsystem::NETWORK, "chunk.subscription active player=% key=% authority=%.", record->player,
                  key_text(record->key), node_name(source));
    }
  } else if (record->state == Chunk_Subscription_State::SNAPSHOT_PENDING) {
    // A snapshot with a hole is no snapshot: a fresh one is asked for.
    client_chunk_relay_route(*record);
  }
}

void client_chunk_relay_receive_invalidate(ServerNode* source, Packet& packet) {
  using namespace client_chunk_relay;
  Client_Chunk_Route route;
  if (!client_chunk_relay_read_route(packet, &route) || packet.failed) return;
  Chunk_Subscription* record = client_chunk_subscription_record(route.player, route.key);
  // An invalidation meant for an older token or a former authority must not disturb the current
  // subscription.
  if (!record || record->authority_node != source || record->token != route.token) return;
  log_info(Log_Subsystem::NETWORK, "chunk.subscription invalidated player=% key=% former_authority=%.", record->player,
           key_text(record->key), node_name(source));
  record->retry_at = 0;
  client_chunk_relay_route(*record);
}

// --- authority side ---

void client_chunk_relay_receive_subscribe(ServerNode* source, Packet& packet) {
  using namespace client_chunk_relay;
  Client_Chunk_Route route;
  if (!source || !client_chunk_relay_read_route(packet, &route)) return;
  // Token 0 matches any token, so a repeated subscribe from this node replaces its earlier record.
  // Without this the player would have two records and each delta would be sent twice.
  client_chunk_relay_remove_remote(source, route.player, route.key, 0);
  const std::string owner = client_chunk_relay_port.owner_id(route.key);
  if (owner.empty() || owner != server_node_id()) {
    // The token goes back unchanged, because the ingress node accepts an invalidation only if it
    // matches its own record.
    client_chunk_relay_send_route(source, NODE_PACKET_TYPE::CLIENT_CHUNK_INVALIDATE, route.player, route.key,
                                  route.token);
    return;
  }
  append(RemoteChunkSubscription{source, route.player, route.key, route.token,
                                 Chunk_Subscription_State::SNAPSHOT_PENDING});
  // The pointer is used at once, before the array can grow again. If the chunk cannot be served
  // yet, the record stays pending and client_chunk_relay_publish_remote_snapshots tries it again
  // later.
  client_chunk_relay_publish_remote_snapshot(&remotes.back());
}

void client_chunk_relay_receive_unsubscribe(ServerNode* source, Packet& packet) {
  Client_Chunk_Route route;
  if (!source || !client_chunk_relay_read_route(packet, &route)) return;
  // With the token given, a late unsubscribe cannot remove the record of a newer subscribe.
  client_chunk_relay_remove_remote(source, route.player, route.key, route.token);
}

void client_chunk_relay_remove_remote(ServerNode* source, u64 player, chunk_key key, u64 token) {
  using namespace client_chunk_relay;
  const std::vector<u32>* positions = positions_of(player, key);
  if (!positions) return;
  // Collected first, because remove_at changes the very list that positions points to.
  std::vector<u32> doomed;
  for (u32 position : *positions) {
    const RemoteChunkSubscription& record = remotes[position];
    if (record.source == source && (token == 0 || record.token == token)) doomed.push_back(position);
  }
  // Highest first: a swap only ever moves a record from above the hole, never one still doomed.
  for (auto at = doomed.rbegin(); at != doomed.rend(); ++at) remove_at(*at);
}

s64 client_chunk_relay_forward_delta(const Packet& packet, chunk_key key) {
  using namespace client_chunk_relay;
  auto found = by_key.find(key);
  if (found == by_key.end()) return 0;
  Packet wrapped;
  if (!wrap(wrapped, packet, key)) return 0;
  s64 sent = 0;
  // Sends never add or remove a remote subscription, so the list stays as it is.
  for (u32 position : found->second) {
    const RemoteChunkSubscription& record = remotes[position];
    // A pending record gets no deltas; the snapshot it still waits for is taken from the chunk as
    // it is then.
    if (record.state != Chunk_Subscription_State::ACTIVE) continue;
    if (send_wrapped(wrapped, record.source, record.player, record.token)) sent++;
  }
  return sent;
}

// Gives the same sends in the same order as client_chunk_relay_forward_delta, since the index
// lists ascend, but walks all records and does not use the index. It also wraps the message when
// nobody watches the chunk.
s64 client_chunk_relay_forward_delta_by_scan(const Packet& packet, chunk_key key) {
  using namespace client_chunk_relay;
  Packet wrapped;
  if (!wrap(wrapped, packet, key)) return 0;
  s64 sent = 0;
  for (const RemoteChunkSubscription& record : remotes) {
    if (record.state != Chunk_Subscription_State::ACTIVE || !chunk_key_equal(record.key, key)) continue;
    if (send_wrapped(wrapped, record.source, record.player, record.token)) sent++;
  }
  return sent;
}

// Sends the suspended message, the chunk's content and the end marker in that order, and stops at
// the first failure. A record that is already ACTIVE is refused, so a second call does not send
// the snapshot twice.
bool client_chunk_relay_publish_remote_snapshot(RemoteChunkSubscription* subscription) {
  using namespace client_chunk_relay;
  if (!subscription || !subscription->source || subscription->state != Chunk_Subscription_State::SNAPSHOT_PENDING)
    return false;
  Chunk* chunk = chunk_served_here(subscription->key);
  if (!chunk) return false;
  ClientChunkRelay relay{subscription->source, subscription->player, subscription->key, subscription->token};
  bool failed = false;
  // Every send below goes to the relay instead of a peer, for the snapshot's duration only.
  const Replication_Send_Context caller = replication_send_context;
  Replication_Send_Context relayed = caller;
  relayed.client_chunk_relay = &relay;
  relayed.chunk_snapshot_failed = &failed;
  relayed.captured = nullptr;
  replication_send_context = relayed;
  const Packet reset = pack_rpc_chunk_suspended(vec2l{subscription->key.x, subscription->key.y});
  bool complete = client_chunk_relay_send_packet(&relay, &reset);
  // The peer is null because the relay in the context is the receiver. failed is looked at as well
  // as the return value, so a failure noted during the sends also counts.
  if (complete) complete = send_chunk_snapshot(chunk, nullptr) && !failed;
  if (complete) complete = chunk_snapshot_senders.send_chunk_snapshot_end(*chunk, nullptr) && !failed;
  // Put back before either return below: relay and failed are local variables, and a context that
  // still pointed to them would outlive them.
  replication_send_context = caller;
  // The record stays pending, so it gets no deltas over a partial snapshot and can be tried again
  // from the start.
  if (!complete) return false;
  subscription->state = Chunk_Subscription_State::ACTIVE;
  log_verbose(Log_Subsystem::NETWORK, "chunk.subscription remote_active player=% key=% ingress=%.", subscription->player,
              key_text(subscription->key), node_name(subscription->source));
  return true;
}

void client_chunk_relay_publish_remote_snapshots(chunk_key key) {
  using namespace client_chunk_relay;
  auto found = by_key.find(key);
  if (found == by_key.end()) return;
  const std::vector<u32> positions = found->second;
  // Records that are already ACTIVE return at once, so announcing the same chunk again reaches
  // just those still waiting.
  for (u32 position : positions) client_chunk_relay_publish_remote_snapshot(&remotes[position]);
}

void client_chunk_relay_update() { update_chunk_subscriptions(seconds_since_init()); }

// Drops the records this node may no longer serve. With authority_live false every owner stays
// empty, so no record passes the test and the array ends up empty.
void client_chunk_relay_update_remote(bool authority_live) {
  using namespace client_chunk_relay;
  // One owner lookup (a store read) per chunk, however many watch it.
  std::unordered_map<chunk_key, std::string, Chunk_Key_Hash, Chunk_Key_Equal> owners;
  for (size_t i = 0; i < remotes.size();) {
    const RemoteChunkSubscription record = remotes[i];
    std::string owner;
    if (authority_live) {
      auto known = owners.find(record.key);
      if (known == owners.end()) known = owners.emplace(record.key, client_chunk_relay_port.owner_id(record.key)).first;
      owner = known->second;
    }
    if (!owner.empty() && owner == server_node_id() && server_node_usable(record.source)) {
      i++;
      continue;
    }
    // The ingress node is told with the record's own token so that it can route the player
    // elsewhere. A source that cannot be reached gets no message, but its record goes all the
    // same.
    if (node_reachable(record.source))
      client_chunk_relay_send_route(record.source, NODE_PACKET_TYPE::CLIENT_CHUNK_INVALIDATE, record.player,
                                    record.key, record.token);
    remove_at(u32(i));  // the last record now stands here and is looked at next
  }
}

// The lost node may have played both parts: authority for players connected here and ingress for
// chunks run here. Records hold the raw node pointer, so they have to go before the node itself
// does. No invalidation is sent over the lost connection.
void client_chunk_relay_node_disconnected(ServerNode* node) {
  using namespace client_chunk_relay;
  client_chunk_subscriptions_authority_gone(node);
  for (size_t i = 0; i < remotes.size();) {
    // The index stays put after a removal, since the last record has moved into this slot and has
    // not been looked at yet.
    if (remotes[i].source == node) remove_at(u32(i));
    else i++;
  }
}

void reset_client_chunk_relay() {
  using namespace client_chunk_relay;
  // All three are cleared together, since positions left in an index would point past the emptied
  // array.
  remotes.clear();
  by_key.clear();
  by_player_key.clear();
}

const std::vector<RemoteChunkSubscription>& remote_chunk_subscriptions() { return client_chunk_relay::remotes; }

// A subscribe replaces the earlier record of the same source, so the first match is the only one.
// The pointer holds until records are next added or removed.
const RemoteChunkSubscription* client_chunk_relay_remote(const ServerNode* source, u64 player, chunk_key key) {
  using namespace client_chunk_relay;
  const std::vector<u32>* positions = positions_of(player, key);
  if (!positions) return nullptr;
  for (u32 position : *positions)
    if (remotes[position].source == source) return &remotes[position];
  return nullptr;
}

void install_client_chunk_relay() {
  using namespace client_chunk_relay;
  // These slots bring in the other nodes' packets and the news of a lost connection.
  node_relay_port.client_chunk_relay_node_disconnected = client_chunk_relay_node_disconnected;
  node_relay_port.receive_client_chunk_subscribe = client_chunk_relay_receive_subscribe;
  node_relay_port.receive_client_chunk_unsubscribe = client_chunk_relay_receive_unsubscribe;
  node_relay_port.receive_client_chunk_packet = client_chunk_relay_receive_packet;
  node_relay_port.receive_client_chunk_invalidate = client_chunk_relay_receive_invalidate;

  Chunk_Subscription_Port& subscriptions = chunk_subscription_port;
  // From here on the ingress side asks the cluster about authority, owners and nodes;
  // cluster_chunk_owner still falls back to the default answer when no cluster is configured.
  subscriptions.authority_live = cluster_authority_live;
  subscriptions.chunk_owner = cluster_chunk_owner;
  subscriptions.usable_node = usable_node_named;
  subscriptions.node_usable = server_node_usable;
  subscriptions.send_subscribe = [](ServerNode* node, u64 player, chunk_key key, u64 token) {
    return client_chunk_relay_send_route(node, NODE_PACKET_TYPE::CLIENT_CHUNK_SUBSCRIBE, player, key, token);
  };
  subscriptions.send_unsubscribe = [](ServerNode* node, u64 player, chunk_key key, u64 token) {
    return client_chunk_relay_send_route(node, NODE_PACKET_TYPE::CLIENT_CHUNK_UNSUBSCRIBE, player, key, token);
  };
  subscriptions.update_remote = client_chunk_relay_update_remote;
  // This is the second chance for a record whose chunk was not ready when its subscribe arrived.
  chunk_generation_ready_listener = client_chunk_relay_publish_remote_snapshots;

  // The slot takes the chunk before the packet, so the lambda just turns the arguments round and
  // passes the count of sends back.
  replication_audience_port.forward_to_remote_subscribers = [](chunk_key key, const Packet& packet) {
    return client_chunk_relay_forward_delta(packet, key);
  };
  replication_audience_port.send_to_remote_interest = send_to_remote_interest;
  replication_audience_port.relay_send_packet = relay_send;
}
