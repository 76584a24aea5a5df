#pragma once
// The exchange custody that the quorls' deposit, withdrawal and cart-unload leaves use. The
// economy installs it at start-up (install_exchange_runtime_hooks); an unset entry refuses, so a
// leaf fails instead of moving goods half-way.
// State: installed on the main thread before any simulation runs, read-only afterwards; the
// procedures run on the worker of the exchange's unit under the custody's own rules.
#include "generated/records.h"

struct Behaviour_Exchange_Port {
  // The owner's free or reserved holdings of the kind.
  s64 (*asset_amount)(const Exchange* exchange, u64 owner_id, const Type_Info* item_type, bool reserved) = nullptr;
  bool (*reserve)(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) = nullptr;
  bool (*consume_reserved)(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) = nullptr;
  bool (*credit)(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) = nullptr;
  // Tells the exchange's views that the owner's holdings changed.
  bool (*assets_changed)(Exchange* exchange, u64 owner_id) = nullptr;
};
extern Behaviour_Exchange_Port behaviour_exchange_port;
