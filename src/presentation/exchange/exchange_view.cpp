// The exchange view (see exchange_view.h).
#include "presentation/exchange/exchange_view.h"

u64 exchange_view_id = 0;
vec2l exchange_view_pos{};

void open_exchange_view(Exchange* exchange) {
  if (!exchange || exchange->block.id == exchange_view_id) return;
  close_exchange_view();
  exchange_view_id = exchange->block.id;
  exchange_view_pos = exchange->block.pos;
}

void close_exchange_view() { exchange_view_id = 0; }
