#pragma once
// The chunks each client of this node watches: one record per (player, chunk), kept by chunk key
// so a chunk's watchers are found without a scan. A record is routed when made: when this node
// runs the chunk (READY, in an authoritative ready unit) and the player's session is here, the
// client gets CHUNK_SUSPENDED, the snapshot and CHUNK_SNAPSHOT_END, and the record turns ACTIVE;
// otherwise it waits, and the check once a second routes it again. Only ACTIVE records receive
// the chunk's changes. A chunk run by another node is not served from here yet: its record stays
// pending. Nothing is stored: after a restart every client subscribes again.
// State: main thread only (call handling and the frame's network phase).
#include <vector>

#include "engine/base.h"
#include "game/world/coordinates.h"

struct Socket_Peer;

enum class Chunk_Subscription_State : u8 { NONE = 0, SNAPSHOT_PENDING = 1, ACTIVE = 2 };

struct Chunk_Subscription {
  u64 player = 0;
  chunk_key key{};
  bool served_here = false;  // routed to this node as the chunk's authority
  u64 token = 0;             // the current route; 0 only before the first routing
  Chunk_Subscription_State state = Chunk_Subscription_State::SNAPSHOT_PENDING;
  f64 retry_at = 0;          // seconds_since_init after which a pending record is routed again
};

constexpr f64 CHUNK_SUBSCRIPTION_RETRY_SECONDS = 1.0;
constexpr f64 CHUNK_SUBSCRIPTION_CHECK_SECONDS = 1.0;
// A client watches a view of chunks, not the world: more than this is refused.
constexpr s64 CHUNK_SUBSCRIPTIONS_PER_PLAYER_MAX = 1024;

// What the subscriptions ask of the rest of the server; the defaults are the server's own.
struct Chunk_Subscription_Port {
  Socket_Peer* (*session_peer)(u64 player_id);
  // The client's reset of what it holds of the chunk; false when it could not be sent.
  bool (*send_chunk_suspended)(Socket_Peer* peer, chunk_key key);
  // Whether this node may run chunks now (its lease allows simulation).
  bool (*authority_live)();
};
Chunk_Subscription_Port default_chunk_subscription_port();
extern Chunk_Subscription_Port chunk_subscription_port;

// Makes or routes again the player's record of the chunk. False when refused: a player id of 0,
// or a new record beyond the per-player limit (logged).
bool server_subscribe_client_chunk(u64 player, chunk_key key);
// Drops the record; nothing when there is none.
void server_unsubscribe_client_chunk(u64 player, chunk_key key);
// Every record of the player goes (the logout).
void remove_chunk_subscriptions_for_player(u64 player);
// Called every frame; at most once a second routes again the pending records whose retry time
// passed and the ACTIVE ones whose chunk this node no longer runs.
void update_chunk_subscriptions(f64 now);
// Forgets every record (a world reset).
void reset_chunk_subscriptions();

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

// Fills the subscription calls, the logout's removal and the login's task sends.
void install_chunk_subscriptions();
