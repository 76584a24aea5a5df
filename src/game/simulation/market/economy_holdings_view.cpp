// The holdings as the item runtime's gold payment reads them (see economy_runtime.h).
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/inventory/item_runtime.h"

namespace {
void visit_holdings(void* context, void (*visit)(void* context, const EconomyHolding& holding)) {
  for (const auto& entry : economy_runtime.holdings) visit(context, entry.value);
}
}  // namespace

void install_economy_holdings_view() { visit_economy_holdings = visit_holdings; }
