#pragma once
// The replication inbox: every committed change that clients must see waits here, merged to one
// entry per object, until the 10 Hz flush turns the entries into replication messages and the
// contract and loan messages. The inbox decouples the tick rate from the client update rate:
// however often an object changes between two flushes, it is sent once.
// State: main thread only (the tick's commit steps record, the frame's network phase flushes).
#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"
#include "game/simulation/changes/change_journal.h"
#include "generated/records.h"
#include "targets/server/adapters/replication/entity_batch.h"

struct Packet;
struct Socket_Peer;

// What one flush's entity-update batches did; the flush logs it when an entity reached anyone.
// The entity batches' figures for one flush (entities reached, records, packets, bytes, ...).
using Replication_Entity_Update_Stats = Entity_Update_Batch_Stats;

// The record senders the flush and the destroys call: each builds its message and hands it to
// the object's audience. The defaults send nothing (a node without client replication): every
// bool answers false and nothing is counted.
struct Replication_Send_Port {
  // UPSERTs of one object by id, to `peer`, or to the object's audience when `peer` is null.
  bool (*init_block_by_id)(u64 block_id, Socket_Peer* peer);
  bool (*init_item_by_id)(u64 stack_id, Socket_Peer* peer);
  bool (*init_entity_by_id)(u64 entity_id, Socket_Peer* peer);
  // The stack with its current slot, to `peer` or its audience.
  bool (*init_item)(const ItemStack* stack, Socket_Peer* peer);
  bool (*init_stockpile)(const Stockpile* stockpile, Socket_Peer* peer);
  // The block's UPDATE to its chunk's subscribers; the member of the block's own kind.
  void (*update_block)(const Block* block);
  void (*update_item)(const ItemStack* stack);
  // Task messages go to every logged-in player; the member of the task's own kind. The tree
  // UPSERT sends every descendant before the task itself.
  void (*update_task)(const Task* task);
  void (*init_task_with_children)(const Task* root);
  void (*destroy_task)(u64 assigned_quorl_id, const Type_Info* task_type, u64 task_id);
  // Craft orders, with their workshop's id and tile.
  void (*init_craftorder)(u64 workshop_id, vec2l workshop_tile, const CraftOrder* order);
  void (*update_craftorder)(u64 workshop_id, vec2l workshop_tile, const CraftOrder* order);
  void (*destroy_craftorder)(u64 workshop_id, vec2l workshop_tile, u64 order_id);
  // DESTROYs of the pending destroys; the block's answers false when the block cannot be found.
  bool (*destroy_block_by_id)(u64 block_id);
  void (*destroy_item)(const ItemStack* stack);
  void (*destroy_entity)(const Entity* entity);
  // One flush's entity updates: queued into per-player batches (false when no live, unfrozen
  // creature has the id), then every batch sent in creation order and the batches released.
  bool (*queue_entity_update)(u64 entity_id, Replication_Entity_Update_Stats* stats);
  void (*flush_entity_updates)(Replication_Entity_Update_Stats* stats);
  // The packet to every logged-in player of this node.
  void (*broadcast)(const Packet& packet);
};
QUORLS_PORT_SLOTS(Replication_Send_Port, init_block_by_id, init_item_by_id, init_entity_by_id, init_item,
                  init_stockpile, update_block, update_item, update_task, init_task_with_children, destroy_task,
                  init_craftorder, update_craftorder, destroy_craftorder, destroy_block_by_id, destroy_item,
                  destroy_entity, queue_entity_update, flush_entity_updates, broadcast);
Replication_Send_Port default_replication_send_port();
extern Replication_Send_Port replication_send_port;

// Records a change that clients must see (the merge rule of record_committed_world_change).
// The committed-change consumer calls it after the change's dirty mark.
void replication_inbox_record(const CommittedWorldChange& change);
// Loads the inbox slot `change` will be recorded in, for a walk a few changes ahead.
void replication_inbox_prefetch(const CommittedWorldChange& change);
// Drops every buffered entry of the object (for a TASK also its TASK_TREE entry): a destroyed
// object's earlier changes are never sent, its DESTROY alone reaches the clients.
void discard_buffered_replication_for_destroy(CommittedWorldObjectKind kind, u64 id);
// Sends every inbox entry in arrival order and empties the inbox (its storage is kept). Answers
// how many entries led to a message or call.
s64 flush_server_committed_replication_changes();
// The frame loop's and the quit sequence's flush.
void send_replication_update();
// Empties the inbox without sending it (shutdown, world reset).
void reset_replication_inbox();
// What waits for the next flush.
const CommittedChangeJournal& replication_inbox();

// The flush's per-kind sends. Each answers whether a message went out.
// The live block's UPDATE, found through its chunk; false for no chunk or no live block.
bool send_committed_block_update(u64 block_id);
// The task's UPDATE; false for none or a task of no known kind.
bool send_committed_task_update(const Task* task);
// Every task of the tree, children before their parent, as UPDATE or DESTROY.
void send_committed_task_tree_update(const Task* task);
void send_committed_task_tree_destroy(const Task* task);
// Every client drops the stack from its old place (a DESTROY to all), then the stack's new slot
// goes to its new audience; false when the stack is gone.
bool send_committed_item_move(u64 stack_id);
