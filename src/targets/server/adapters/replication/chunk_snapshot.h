#pragma once
// What a client receives when it starts to watch a chunk: every live creature (each followed by
// the stacks it carries), the world items, the stockpiles that start in the chunk and the blocks
// in batches of 64, all as UPSERT records addressed to that one client; plus the sends by id the
// flush uses for new objects, and the tasks a player receives at login. The record writers and
// their audiences live with the record senders; they are reached through the port below, whose
// defaults send nothing, so a node without them still orders and counts the snapshot.
// State: main thread only (the unit and chunk storages are read while no unit job runs).
#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "game/world/coordinates.h"

struct Block;
struct Chunk;
struct Entity;
struct ItemStack;
struct Packet;
struct Socket_Peer;
struct Stockpile;
struct Task;

// The record senders a snapshot uses. With a peer each sends to that client alone; with none,
// to the object's usual audience. A sender answers whether its message went out.
struct Chunk_Snapshot_Senders {
  // A whole message to one client, reliably on channel 0.
  bool (*send_packet)(Socket_Peer* peer, const Packet& packet);
  // UPSERT ENTITY of the creature's own kind (the record embeds `creature` first).
  bool (*send_init_entity)(const Entity& creature, Socket_Peer* peer);
  // UPSERT ITEM; called only for a stack whose slot was found.
  bool (*send_init_item)(const ItemStack& stack, Socket_Peer* peer);
  bool (*send_init_stockpile)(const Stockpile& stockpile, Socket_Peer* peer);
  // One entry of an UPSERT BLOCK batch (the block's kind and record), after the header.
  void (*write_init_block_entry)(Packet& batch, const Block& block);
  // UPSERT BLOCK with the one block.
  bool (*send_init_block)(const Block& block, Socket_Peer* peer);
  // UPSERT TASK of the task's own kind, the one task (its children list unchanged).
  bool (*send_init_task)(const Task& task, Socket_Peer* peer);
  // CHUNK_SNAPSHOT_END: the chunk's key, unit and owning node.
  bool (*send_chunk_snapshot_end)(const Chunk& chunk, Socket_Peer* peer);
  // Pushes every client connection's queued messages out now.
  void (*flush_client_host)();
};
QUORLS_PORT_SLOTS(Chunk_Snapshot_Senders, send_packet, send_init_entity, send_init_item, send_init_stockpile,
                  write_init_block_entry, send_init_block, send_init_task, send_chunk_snapshot_end, flush_client_host);
Chunk_Snapshot_Senders default_chunk_snapshot_senders();
extern Chunk_Snapshot_Senders chunk_snapshot_senders;

constexpr s64 CHUNK_SNAPSHOT_BLOCK_BATCH = 64;
constexpr s64 REPLICATION_HEADER_BYTES = 3;

// Whether the chunk that holds the creature's position is `key`.
bool is_entity_in_chunk(const Entity& creature, chunk_key key);

// The whole snapshot to `peer`. False, sending nothing, when the chunk is missing, has no unit,
// its unit is not authoritative and ready, or there is no peer and no relay in the send context;
// false as well when any send
// failed (the rest is still sent).
bool send_chunk_snapshot(Chunk* chunk, Socket_Peer* peer);

// The chunk's live blocks kind by kind, in messages of at most 64 entries.
void send_init_blocks(chunk_key key, Socket_Peer* peer);

// The task after all of its descendants, children in list order, each a message of its own;
// a child id that resolves to nothing is skipped with its subtree.
void send_init_task_with_children(const Task& task, Socket_Peer* peer);
// Every stored task owned by a known player, each with its subtree, to the new peer only.
void send_init_tasks(Socket_Peer* peer);

// The sends by id: false, sending nothing, for id 0 or an object that is not found live.
bool send_replication_init_block_by_id(u64 id, Socket_Peer* peer);
bool send_replication_init_entity_by_id(u64 id, Socket_Peer* peer);
bool send_replication_init_item_by_id(u64 id, Socket_Peer* peer);
