#pragma once
// The replication records sent to clients: for creatures, item stacks, stockpiles, exchange
// orders, trades, craft orders, players, blocks and tasks, the UPSERT, UPDATE and DESTROY
// messages of each kind, written with the generated record writers and handed to the audiences
// (replication_audience.h). A family's members differ only in the kind they take; each is
// instantiated for every kind of its generated kind list. State: main thread only.
#include "engine/base.h"
#include "game/world/coordinates.h"
#include "generated/records.h"

struct Packet;
struct Socket_Peer;

// Creatures (Cow, Quorl, Pig, Cart). The UPSERT goes to `peer` (or the relay when one is set),
// else to the subscribers of the creature's chunk, and answers whether anyone took it.
template <typename Kind>
bool send_replication_init_entity(const Kind& creature, Socket_Peer* peer);
// The member for the creature's own kind; false for a kind none of the four.
bool send_replication_init_entity_of_kind(const Entity& creature, Socket_Peer* peer);
// u8 kind (0 for an unknown one) and the id, to the subscribers of the creature's chunk.
void send_replication_destroy_entity(const Entity* creature);
// One UPDATE ENTITY entry (kind byte, record), for the batches and the relay.
template <typename Kind>
void write_entity_update_entry(Packet& packet, const Kind& creature);

// Item stacks: the stack record, then a copy of its slot whose owner key is 0 for a stack lying
// in the world (the unit's key means nothing to a client).
void write_item_replication_body(Packet& packet, const ItemStack& stack, const ItemSlot& slot);
bool send_replication_init_item(const ItemStack* stack, Socket_Peer* peer);
void send_replication_update_item(const ItemStack* stack);
void send_replication_destroy_item(const ItemStack* stack);

// Stockpiles: id, owner, start, end (48 bytes), to `peer` or the subscribers of the start's chunk.
void write_stockpile_replication_body(Packet& packet, const Stockpile& stockpile);
bool send_replication_init_stockpile(const Stockpile& stockpile, Socket_Peer* peer);

// Exchange orders (BidOrder, AskOrder) and trades: player id 0 sends to every logged-in player,
// any other to that player's interest in the exchange's chunk.
template <typename Kind>
void send_replication_init_order(ORDER_TYPE order_type, vec2l exchange_tile, u64 exchange_id, const Kind& order,
                                 u64 player_id);
template <typename Kind>
void send_replication_update_order(const Kind& order, vec2l exchange_tile, u64 exchange_id, u64 player_id);
// To each player subscribed to the exchange; nothing when it has no subscribers.
template <typename Kind>
void send_replication_destroy_order(const Kind& order, vec2l exchange_tile, u64 exchange_id);
void send_replication_init_bid_order(vec2l exchange_tile, u64 exchange_id, const BidOrder& order, u64 player_id);
void send_replication_init_ask_order(vec2l exchange_tile, u64 exchange_id, const AskOrder& order, u64 player_id);
void send_replication_init_transaction(vec2l exchange_tile, u64 exchange_id, const Transaction& transaction,
                                       u64 player_id);

// Fills the exchanges' replication port: committed orders and trades reach the exchange's
// subscribers.
void install_replication_exchange_senders();

// Craft orders, to the subscribers of the workshop's chunk.
void send_replication_init_craftorder(u64 workshop_id, vec2l workshop_tile, const CraftOrder& order);
void send_replication_update_craftorder(u64 workshop_id, vec2l workshop_tile, const CraftOrder& order);
void send_replication_destroy_craftorder(u64 workshop_id, vec2l workshop_tile, u64 craft_order_id);

// Players: to one peer (nothing without one), or to every logged-in player.
void send_player_replication_upsert(Socket_Peer* peer, const Player& player);
void broadcast_player_replication_upsert(const Player& player);

// Blocks (Bed ... Flag). A block goes to the subscribers of the chunk of its anchor tile.
template <typename Kind>
bool send_replication_init_block(const Kind& block, Socket_Peer* peer);
// Adds the block to the caller's batch of at most 64 entries, sending a full batch to `peer`
// first.
template <typename Kind>
void append_init_block_to_batch(Packet& batch, Socket_Peer* peer, s64& count, const Kind& block);
// Sends an open batch to `peer` and empties it.
void send_init_block_batch(Packet& batch, Socket_Peer* peer, s64& count);
template <typename Kind>
void send_replication_update_block(const Kind& block);
template <typename Kind>
bool send_replication_destroy_block(const Kind& block);
// Finds the block through the block-to-chunk index, whatever its state; false when not found.
bool send_replication_destroy_block_by_id(u64 id);
// The UPDATE member of the stored block's own kind; false for a kind none of the ten.
bool send_replication_update_block_of_kind(const Block& block);
// The UPSERT of the block's own kind, to `peer` (its chunk's subscribers without one); false
// for a kind none of the ten.
bool send_replication_init_block_of_kind(const Block& block, Socket_Peer* peer);
// One entry of an UPSERT BLOCK batch, after the batch's header; false (nothing written) for a
// kind none of the ten.
bool write_init_block_entry_of_kind(Packet& batch, const Block& block);

// Tasks, to every logged-in player of this node.
template <typename Kind>
void send_replication_update_task(const Kind& task);
// The subtree, children first (post-order); a child id that no longer resolves is skipped.
template <typename Kind>
void send_replication_init_task_with_children(const Kind& task);
// The members for the task's own kind; false for a kind none of the nineteen.
bool send_replication_update_task_of_kind(const Task& task);
bool send_replication_init_task_with_children_of_kind(const Task& task);
// The one task's UPSERT of its own kind to `peer` (children list unchanged); false for a kind
// none of the nineteen or a refused send.
bool send_replication_init_task_of_kind(const Task& task, Socket_Peer* peer);
// kind byte (0 for an unknown kind), assigned quorl, id: a 20-byte message.
void send_replication_destroy_task(u64 assigned_quorl_id, const Type_Info* task_type, u64 task_id);
