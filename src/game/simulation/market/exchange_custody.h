#pragma once
// Custody of gold and goods at an exchange: a player's holdings are real item stacks in the
// exchange's slots (free, or RESERVED to back an order or a withdrawal); there is no ledger
// besides the stacks. Every change bumps the stack's revision and journals it.
// State: no locks. Commands call these on the main thread in the command phase; the quorls'
// deposit and withdrawal behaviours on the worker of the exchange's unit in the unit phase.
#include "game/domain/exchange_holdings.h"
#include "generated/records.h"

// exchange_asset_amount (exchange_holdings.h) reads the holdings; these change them.

// Free to reserved; fails (changing nothing) for an amount of 0 or less or above the free amount.
bool reserve_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount);
// Reserved back to free; fails (changing nothing) above the reserved amount; 0 succeeds.
bool release_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount);
// Removes reserved holdings; fails (changing nothing) above the reserved amount; 0 succeeds.
bool consume_reserved_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount);
// Adds free holdings (to the owner's first free stack of the kind, or a new stack); 0 succeeds
// and records nothing.
bool credit_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount);

// Journals the stack's change; a refusal is a broken invariant (assertion).
void publish_exchange_item_change(ItemStack* stack, CommittedWorldOperation operation);

// Settles one fill: the buyer pays bid price x volume from reserved Gold, the seller gives volume
// of the kind from reserved goods, the seller gets trade price x volume Gold, the buyer gets the
// price improvement back and the goods, all as free holdings here. Everything that can refuse is
// checked before anything changes, so a failed settlement changes nothing.
bool settle_exchange_fill(Exchange* exchange, const Type_Info* item_type, u64 buyer_id, u64 seller_id, s64 bid_price,
                          s64 trade_price, s64 volume);

// Brings an exchange's reservations back in line with what backs them after the exchange came
// back from the store. A withdrawal's task row and the custody stacks it reserves are written in
// different transactions, so a node killed between the two can come back with a stored
// withdrawal whose reservation was lost, a reservation whose withdrawal was lost, or a finished
// withdrawal still pending (with nothing left to take: its task row is written no later than the
// custody it took). Left alone, the withdrawal would later consume holdings that back open orders.
// State: main thread, after hydration (outside the unit phase).

// The reserved amount of one owner and kind that the exchange's open orders back: bids back
// price x volume Gold, asks their volume of the item (removed orders awaiting their row's delete
// back nothing).
s64 exchange_order_backing(Exchange* exchange, u64 owner_id, const Type_Info* item_type);

// For every owner and kind at the exchange: reserves from free holdings what the pending
// withdrawals lack; when even that is not enough, shrinks the newest withdrawals (cancelling
// those left with nothing); releases reservations that neither orders nor withdrawals back.
// Orders are never touched. Every change is journaled like any custody or task change, and each
// mended owner and kind logs one warning. Answers how many owner/kind pairs were mended.
s64 mend_exchange_custody(Exchange* exchange);
