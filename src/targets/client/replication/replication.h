#pragma once
// The client's entry point for the server's REPLICATION messages and the handlers of each
// (operation, object kind) pair. A handler reads its body from the packet and changes the
// client stores; none of them answers the server, and none compares revisions: the last record
// received for an object wins.
// State: main thread only (the session's network pump); the dispatcher itself keeps no state.
#include "engine/base.h"

struct Packet;

// Installs the client's replicated stores: the objects' presentation for the default objects,
// the world stores' ports, the release of what a chunk's exchanges keep, and handle_replication
// as the session's receiver of REPLICATION messages.
void install_client_replication();

// One REPLICATION message, read head just after its type byte: reads the operation byte and
// hands the packet to that operation's procedure. Strings and arrays that the records read go to
// temporary storage; whatever a store keeps beyond the message it copies to the heap.
void handle_replication(Packet& packet);

// The three operations (UPSERT is "init"): each reads the object kind byte and calls the kind's
// handler from the table; a pair without a handler is dropped without reading or logging.
void handle_replication_init(Packet& packet);
void handle_replication_update(Packet& packet);
void handle_replication_destroy(Packet& packet);

// Blocks.
void handle_replication_init_block(Packet& packet);
void handle_replication_update_block(Packet& packet);
void handle_replication_destroy_block(Packet& packet);
// Workshop craft orders.
void handle_replication_init_craftorder(Packet& packet);
void handle_replication_update_craftorder(Packet& packet);
void handle_replication_destroy_craftorder(Packet& packet);
// Creatures.
void handle_replication_init_entity(Packet& packet);
void handle_replication_update_entity(Packet& packet);
void handle_replication_destroy_entity(Packet& packet);
// Item stacks.
void handle_replication_init_item(Packet& packet);
void handle_replication_update_item(Packet& packet);
void handle_replication_destroy_item(Packet& packet);
// Resting exchange orders.
void handle_replication_init_order(Packet& packet);
void handle_replication_update_order(Packet& packet);
void handle_replication_destroy_order(Packet& packet);
// Players (upsert only).
void handle_replication_init_player(Packet& packet);
// Stockpile zones (never updated).
void handle_replication_init_stockpile(Packet& packet);
void handle_replication_destroy_stockpile(Packet& packet);
// Tasks.
void handle_replication_init_task(Packet& packet);
void handle_replication_update_task(Packet& packet);
void handle_replication_destroy_task(Packet& packet);
// Executed trades (upsert only).
void handle_replication_init_transaction(Packet& packet);
