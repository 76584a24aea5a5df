#pragma once
// The `data` column of the block kinds: each kind's own members as a JSON object (the `Block`
// base lives in the table's ordinary columns). A Bush keeps its state, growth and material, a
// Wheat its state and growth, a Tree and an IronOre their material and producer; a Workshop has a
// form of its own that names its recipe and its orders' item kinds by name. Beds, doors, walls,
// flags and exchanges keep nothing here.
// State: works on the block it is given, on the thread that owns it; the workshop reader also
// moves the main thread's craft-order count and the persistent-id allocator.
#include <string>
#include <string_view>

#include "generated/records.h"

// True for a member the block kinds leave out: the embedded `Block` and the shared rules'
// exclusions.
bool block_specialization_ignore(const Member_Info* member);

// The kind's JSON object; "{}" for a missing block or a kind outside the ten.
std::string block_specialization_to_json(const Block* block);
// The same text appended to `out`, so a writer of many rows can keep one buffer.
void block_specialization_append_json(std::string& out, const Block* block);
// The workshop's own form: type, state, orders (those naming an item kind), the name of the
// active recipe's primary output, and the craft progress.
std::string workshop_specialization_to_json(const Workshop* workshop);

// Lays the stored text onto `block`, a record of its kind: for every kind but the workshop the
// kind's stored members replace its current ones (the base is not touched); a workshop goes
// through workshop_apply_specialization_from_json. Empty text: true, nothing changed. False,
// nothing changed, for a text that does not parse or a kind outside the ten.
bool block_read_specialization_json(Block* block, std::string_view text);

// Takes a stored workshop form back: type, state, progress, the active recipe (looked up by its
// output's name; an unknown name leaves the flag set with a cleared recipe) and the orders,
// which replace the workshop's own (rows naming no item kind are dropped). The world's
// craft-order count follows the exchange, and the id allocator moves past each order's id.
// Empty text: true, nothing changed. False, nothing changed, for a text that does not parse.
bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text);

// Moves this node's persistent-id allocator past a craft-order id read from the store; ids of
// other nodes, generated ids and 0 leave it as it is.
void remember_persisted_craftorder_id(u64 id);
