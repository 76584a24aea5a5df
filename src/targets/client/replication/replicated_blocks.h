#pragma once
// The client's copies of the server's blocks: the REPLICATION handlers for OBJECT_TYPE BLOCK
// and the per-kind upsert, update and presentation behind them. Blocks live in their chunk's
// block storage and the world's block-to-chunk index (game/block/block_world.h); these
// handlers are the only writers besides the chunk lifecycle and the world reset.
// State: main thread only (inside the network pump), no locks.
#include "engine/base.h"
#include "generated/records.h"

struct Packet;

// The dispatcher's handlers; the read head is just after the OBJECT_TYPE byte.
void handle_replication_init_block(Packet& packet);
void handle_replication_update_block(Packet& packet);
void handle_replication_destroy_block(Packet& packet);

// Reads one record of the kind (BLOCK_TYPE byte 1..10) and upserts it. False for another kind
// byte, a record that fails to read, or a record that is not stored.
bool materialize_replicated_block(u8 block_type, Packet& packet);

// The upsert of one received record: an update of the stored block of that id, or a new block
// with its presentation in the chunk of its tile. Instantiated for the ten block kinds.
template <typename Kind>
bool materialize_block(const Kind& record);

// Overwrites the networked members of the stored block with the record's id; false when there
// is none, it is DESTROYED, of another kind or at another tile. Instantiated for the ten kinds.
template <typename Kind>
bool apply_replicated_block_update(const Kind& record);

// Sets the presentation of a block about to be stored: its kind's built-in sprite, then the
// sprite of the kind's default object over it. Always true. Instantiated for the ten kinds.
template <typename Kind>
bool init_block_presentation(Kind& block);
