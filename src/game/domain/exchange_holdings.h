#pragma once
// A player's holdings at an exchange as both programs see them: the stacks in the exchange's
// slots (the server's custody, the client's copy of it), free or RESERVED to back an order or a
// withdrawal.
// State: no locks; the caller's thread owns the exchange.
#include "generated/records.h"

// The summed count of the owner's stacks of the kind whose RESERVED flag matches (DESTROYED
// stacks never count); 0 for a missing exchange. Saturates at the largest s64.
s64 exchange_asset_amount(const Exchange* exchange, u64 owner_id, const Type_Info* item_type, bool reserved);
