#pragma once
// The operations players reach through exchange commands (place a bid or ask, cancel, request a
// deposit or withdrawal), each answering an EXCHANGE_ACTION_RESULT and logging nothing; the
// deposit and withdrawal tasks they queue; and the runtime services of an exchange's market
// (spawn, teardown, removal after projection).
// State: main thread; the operations in the command phase, the services outside the unit phase.
#include "generated/records.h"

// Largest price x volume product a bid may reserve: (2^63 - 1) / volume must not be below price.
bool exchange_bid_backing_fits(s64 price, s64 volume);

EXCHANGE_ACTION_RESULT exchange_place_bid(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 price,
                                          s64 volume);
EXCHANGE_ACTION_RESULT exchange_place_ask(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 price,
                                          s64 volume);
EXCHANGE_ACTION_RESULT exchange_cancel_order(Exchange* exchange, u64 owner_id, ORDER_TYPE order_type, u64 order_id);
EXCHANGE_ACTION_RESULT exchange_request_deposit(Exchange* exchange, const Player* player, const Type_Info* item_type,
                                                s64 amount);
EXCHANGE_ACTION_RESULT exchange_request_withdraw(Exchange* exchange, const Player* player, const Type_Info* item_type,
                                                 s64 amount);

// One queued root task in the node's task storage, unrecorded; null when it cannot be stored.
ExchangeDepositTask* create_exchange_deposit_task_unpublished(Exchange* exchange, u64 source_stack_id,
                                                              const Type_Info* item_type, s64 amount, u64 owner_id);
ExchangeWithdrawTask* create_exchange_withdraw_task_unpublished(Exchange* exchange, const Type_Info* item_type,
                                                                s64 amount, u64 owner_id);
// Tasks for every picked source stack, all or none; TASK_TREE CREATE for each on success.
bool create_exchange_deposit_tasks(Exchange* exchange, const Player* player, const Type_Info* item_type, s64 amount);
bool create_exchange_withdraw_task(Exchange* exchange, const Player* player, const Type_Info* item_type, s64 amount);
// TASK_TREE CREATE (revision 1, scope 0) in the host journal.
bool record_exchange_task_tree_created(Exchange* exchange, const Task* task);

// Spawns an exchange block from a spawn request {EXCHANGE, id 0, owner, tile}.
BlockSpawnResult spawn_exchange(u64 owner_id, vec2l tile);
// Frees the market and clears the exchange's custody slots.
void deinit_exchange_authoritative_runtime(Exchange* exchange);
// Takes out and frees an order flagged removed; false for a resting or unknown order.
bool remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE order_type, u64 order_id);
bool exchange_authoritative_runtime_is_empty(const Exchange* exchange);
// Hands the order's quote (remaining volume) to the economy runtime's pricing.
void project_exchange_order_quote(const Exchange* exchange, const Order* order, u64 order_id, bool is_bid);
