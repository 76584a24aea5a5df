#pragma once
// The chunks each client of this node watches: one record per (player, chunk), kept by chunk key
// so a chunk's watchers are found without a scan. A record is routed when made: when this node
// runs the chunk (READY, in an authoritative ready unit) and the player's session is here, the
// client gets CHUNK_SUSPENDED, the snapshot and CHUNK_SNAPSHOT_END, and the record turns ACTIVE;
// otherwise it waits, and the check once a second routes it again. Only ACTIVE records receive
// the chunk's changes. A chunk run by another node is streamed through this node: the record names
// that node as its authority, which sends the client's messages wrapped, and the relay hands them
// on unchanged. Nothing is stored: after a restart every client subscribes again.
// State: main thread only (call handling and the frame's network phase).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "game/world/coordinates.h"

struct Packet;
struct ServerNode;
struct Socket_Peer;

enum class Chunk_Subscription_State : u8 { NONE = 0, SNAPSHOT_PENDING = 1, ACTIVE = 2 };

struct Chunk_Subscription {
  u64 player = 0;
  chunk_key key{};
  bool served_here = false;  // routed to this node as the chunk's authority
  // The peer that streams the chunk; null when this node serves it or the record is not routed.
  // Node records never move, so the pointer stays valid.
  ServerNode* authority_node = nullptr;
  u64 token = 0;             // the current route; 0 only before the first routing
  Chunk_Subscription_State state = Chunk_Subscription_State::SNAPSHOT_PENDING;
  f64 retry_at = 0;          // seconds_since_init after which a pending record is routed again
  f64 routed_at = 0;         // seconds_since_init of the last routing
};

constexpr f64 CLIENT_CHUNK_RETRY_SECONDS = 1.0;
constexpr f64 CLIENT_CHUNK_ROUTE_CHECK_SECONDS = 1.0;
// A client watches a view of chunks, not the world: more than this is refused.
constexpr s64 CHUNK_SUBSCRIPTIONS_PER_PLAYER_MAX = 1024;
// A subscribe for a record routed less than this ago changes nothing: the client already has,
// or is about to get, the chunk's snapshot (the pending retry covers a lost one).
constexpr f64 CLIENT_CHUNK_RESUBSCRIBE_SECONDS = 1.0;
// Snapshots (and remote routes, which make the authority send one) per player: a burst for the
// view a login subscribes at once, then a steady rate for a moving camera. A record over the
// budget waits pending for the check after its retry time.
constexpr f64 CHUNK_SNAPSHOT_BURST = 64.0;
constexpr f64 CHUNK_SNAPSHOTS_PER_SECOND = 32.0;

// What the subscriptions did since the last reset, for tests and the periodic report.
struct Chunk_Subscription_Counters {
  u64 routes = 0;                // routings, the first one included
  u64 snapshots = 0;             // snapshots started here or asked of an authority node
  u64 resubscribes_ignored = 0;  // subscribes within CLIENT_CHUNK_RESUBSCRIBE_SECONDS of a routing
  u64 snapshots_deferred = 0;    // routings that found the player's snapshot budget spent
  u64 refused = 0;               // new records refused over the per-player limit
};

struct Chunk_Owner {
  bool known = false;  // false: unallocated or dormant
  bool here = false;
  std::string node_id;
};

// What the subscriptions ask of the rest of the server; the defaults are the server's own.
struct Chunk_Subscription_Port {
  Socket_Peer* (*session_peer)(u64 player_id);
  // The client's reset of what it holds of the chunk; false when it could not be sent.
  bool (*send_chunk_suspended)(Socket_Peer* peer, chunk_key key);
  // Whether this node may run chunks now (its lease allows simulation).
  bool (*authority_live)();
  // Who runs the chunk. The default serves a lone node: this node when it runs the chunk.
  Chunk_Owner (*chunk_owner)(chunk_key key);
  // The record of the named peer when it can stream a chunk (connected, not stale, database
  // live); null otherwise. The default knows no peers.
  ServerNode* (*usable_node)(std::string_view node_id);
  bool (*node_usable)(const ServerNode* node);
  // The route's messages to the authority node; false when not sent.
  bool (*send_subscribe)(ServerNode* node, u64 player, chunk_key key, u64 token);
  bool (*send_unsubscribe)(ServerNode* node, u64 player, chunk_key key, u64 token);
  // A client message relayed from the authority, handed on unchanged.
  bool (*send_client_message)(Socket_Peer* peer, const Packet& message);
  void (*disconnect_client)(Socket_Peer* peer);
  // The authority side's part of the once-a-second check, with this node's liveness.
  void (*update_remote)(bool authority_live);
};
QUORLS_PORT_SLOTS(Chunk_Subscription_Port, session_peer, send_chunk_suspended, authority_live, chunk_owner,
                  usable_node, node_usable, send_subscribe, send_unsubscribe, send_client_message, disconnect_client,
                  update_remote);
Chunk_Subscription_Port default_chunk_subscription_port();
extern Chunk_Subscription_Port chunk_subscription_port;

// Makes or routes again the player's record of the chunk. False when refused: a player id of 0,
// or a new record beyond the per-player limit (logged).
bool server_subscribe_client_chunk(u64 player, chunk_key key);
// Drops the record (telling its authority node); nothing when there is none.
void server_unsubscribe_client_chunk(u64 player, chunk_key key);
// Every record of the player goes (the logout).
void remove_chunk_subscriptions_for_player(u64 player);
// Called every frame; at most once a second routes again the pending records whose retry time
// passed and the ACTIVE ones whose chunk this node no longer runs.
void update_chunk_subscriptions(f64 now);
// Forgets every record; with `notify_authorities` each remote route is unsubscribed first.
void reset_client_chunk_subscriptions(bool notify_authorities);
// The world reset: the above, telling the authorities.
void reset_chunk_subscriptions();

// The relay's side of the records.
// Routes the record again: the old route is unsubscribed, the client reset when it held the
// chunk or was never routed, and a new token drawn (never 0, unique among this node's records).
void client_chunk_relay_route(Chunk_Subscription& record);
// The record to change, or null.
Chunk_Subscription* client_chunk_subscription_record(u64 player, chunk_key key);
// The authority node went away: its ACTIVE watchers here get CHUNK_SUSPENDED at once (a client
// that cannot take it is disconnected), and all its records wait pending for the next check.
void client_chunk_subscriptions_authority_gone(ServerNode* node);
const char* chunk_subscription_state_name(Chunk_Subscription_State state);

// Reads for the audiences, in subscription order.
// The record, or null.
const Chunk_Subscription* client_chunk_subscription(u64 player, chunk_key key);
// Every record of the chunk, in subscription order, or null when none: the audiences' read
// without a copy (only ACTIVE records served here receive the chunk's changes). Valid until the
// next subscribe, unsubscribe or removal.
const std::vector<Chunk_Subscription>* chunk_subscriptions_of(chunk_key key);
// The players whose records of the chunk are ACTIVE and served here.
std::vector<u64> chunk_subscriber_players(chunk_key key);
// Their session peers (players without a session here left out).
std::vector<Socket_Peer*> chunk_subscriber_peers(chunk_key key);
// The keys of the player's records, or null when none (valid as above).
const std::vector<chunk_key>* chunk_subscription_keys_of(u64 player);
// The same, copied.
std::vector<chunk_key> chunk_subscription_keys_of_player(u64 player);
s64 chunk_subscription_count();
const Chunk_Subscription_Counters& chunk_subscription_counters();

// Fills the subscription calls, the logout's removal and the login's task sends.
void install_chunk_subscriptions();
