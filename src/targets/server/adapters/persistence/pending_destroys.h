#pragma once
// Destroyed objects on their way out: a committed destroy keeps its object in storage until the
// clients have been told, the store's row is gone and the object has left the world, each stage
// retried on later frames until it succeeds, so a frame in which the store refuses loses nothing.
// State: main thread only (the committed-change consumer queues, the frame's network phase
// drives the list).
#include <vector>

#include "engine/base.h"
#include "generated/records.h"

struct DatabaseState;

struct ServerPendingDestroy {
  CommittedWorldObjectKind kind = CommittedWorldObjectKind::NONE;  // BLOCK, ITEM, ENTITY or TASK
  u64 id = 0;
  bool replication_sent = false;       // the clients have been told
  bool persistence_submitted = false;  // the row delete went to the store, or none was needed
};

// In the order the destroys were queued; one entry per (kind, id).
extern std::vector<ServerPendingDestroy> server_pending_destroys;

// The store the row deletes go to; null, or a state without a connection, means no database:
// destroys then leave the world without a delete. With a store, every frame flush also sends the
// row deletes still to go, in its batch, after the writes (the object stays until the retry).
void set_pending_destroy_database(DatabaseState* db);

// Appends {kind, id} unless it is already queued. A kind other than BLOCK, ITEM, ENTITY or TASK
// is a broken invariant (asserted, nothing queued).
void queue_server_pending_destroy(CommittedWorldObjectKind kind, u64 id);
// Tries every entry once, in order; a finished one is dropped. Answers how many were dropped.
s64 retry_pending_server_destroys();
// Runs the entry's remaining stages; true when the object is gone (the entry may be dropped).
bool finalize_server_pending_destroy(ServerPendingDestroy* entry);
bool finalize_server_pending_block_destroy(ServerPendingDestroy* entry);
bool finalize_server_pending_item_destroy(ServerPendingDestroy* entry);
bool finalize_server_pending_entity_destroy(ServerPendingDestroy* entry);
bool finalize_server_pending_task_destroy(ServerPendingDestroy* entry);
// Empties the list without finishing it (shutdown, world reset).
void reset_server_pending_destroys();
