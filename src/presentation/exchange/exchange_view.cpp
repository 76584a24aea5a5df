// The exchange view (see exchange_view.h).
#include "presentation/exchange/exchange_view.h"

#include "engine/memory.h"
#include "game/domain/game_commands.h"
#include "game/block/block_getters.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/exchange_order_store.h"

// Keeps track of the open exchange by block id and tile instead of by pointer, so closing looks
// the record up again. Opening closes the previous window first, then resets the ticket fields on
// the exchange record, empties its copies of orders and items and sends the four requests that
// refill them. Closing sends the desubscription and empties the copies again. Button actions take
// a separate path: each becomes a GameCommand that is handed to the command sink.
u64 exchange_view_id = 0;
vec2l exchange_view_pos{};

void exchange_ui_open_data(Exchange* exchange) {
  if (!exchange) return;
  clear_exchange_orders(exchange);
  clear_exchange_items(exchange);
  const vec2l pos = exchange->block.pos;
  const u64 id = exchange->block.id;
  // The bid snapshot's handler subscribes to the exchange, so the pushes start from a full copy.
  send_rpc_get_bid_orders(client_session.server_peer, pos, id);
  send_rpc_get_ask_orders(client_session.server_peer, pos, id);
  send_rpc_get_transactions(client_session.server_peer, pos, id);
  send_rpc_get_exchange_items(client_session.server_peer, pos, id);
}

// The desubscription needs only position and id, so it goes out even when the record is gone; just
// the clearing depends on finding a block that is not destroyed.
void exchange_ui_close_data(vec2l pos, u64 id) {
  send_rpc_desubscribe_from_exchange(client_session.server_peer, pos, id);
  Exchange* exchange = get_exchange_from_chunk_raw(pos, id);
  if (exchange && !has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) {
    clear_exchange_orders(exchange);
    clear_exchange_items(exchange);
  }
}

void open_exchange_view(Exchange* exchange) {
  // A second click on the open exchange stops here, so a half-filled ticket survives and no
  // request is sent twice.
  if (!exchange || exchange->block.id == exchange_view_id) return;
  // Has to run before the id and position are overwritten, because the desubscription for the old
  // exchange is built from them.
  close_exchange_view();
  exchange_view_id = exchange->block.id;
  exchange_view_pos = exchange->block.pos;
  exchange->view_item = &type_info_Berry;
  exchange->order_is_buy = true;
  exchange->order_price = 1;
  exchange->order_volume = 1;
  array_free(exchange->recent_fills);
  exchange->recent_fills = {};
  exchange->action_message = String{};  // constant text, nothing to release
  exchange_ui_open_data(exchange);
}

void close_exchange_view() {
  // Id 0 means no window, which makes a repeated close harmless: no second desubscription is sent.
  if (exchange_view_id == 0) return;
  exchange_ui_close_data(exchange_view_pos, exchange_view_id);
  exchange_view_id = 0;
}

void reset_exchange_view() {
  exchange_view_id = 0;
  exchange_view_pos = {};
}

bool submit_exchange_ui_action(const ExchangeUIAction& action) {
  const vec2l pos = action.exchange_pos;
  const u64 id = action.exchange_id;
  GameCommand command{};  // type NONE, which the sink refuses
  switch (action.kind) {
    case EXCHANGE_UI_ACTION::DEPOSIT:
      command = make_exchange_deposit_command(pos, id, action.item, action.amount);
      break;
    case EXCHANGE_UI_ACTION::WITHDRAW:
      command = make_exchange_withdraw_command(pos, id, action.item, action.amount);
      break;
    case EXCHANGE_UI_ACTION::PLACE_BID:
      command = make_exchange_place_bid_command(pos, id, action.item, action.price, action.volume);
      break;
    case EXCHANGE_UI_ACTION::PLACE_ASK:
      command = make_exchange_place_ask_command(pos, id, action.item, action.price, action.volume);
      break;
    case EXCHANGE_UI_ACTION::CANCEL_ORDER:
      command = make_exchange_cancel_order_command(pos, id, action.order_type, action.order_id);
      break;
    case EXCHANGE_UI_ACTION::NONE:
      break;
  }
  return submit_game_command(&command);
}

void exchange_ui_copy_fills(const Exchange* exchange, const Type_Info* item, Array<Transaction>* out) {
  if (!exchange || !out) return;
  for (const Transaction& fill : exchange->recent_fills)
    if (fill.item_type == item) array_add(*out, fill);
}
