// INTERIM: the port's command building, until the window's own lands.
#include "presentation/exchange/exchange_action_port.h"
#include "game/domain/game_commands.h"
#include "targets/client/calls/command_sink.h"
// Builds a place-bid command when the action's kind is PLACE_BID and a place-ask command for any
// other kind, then returns whatever submitting it to the command sink reports.
bool submit_exchange_ui_action(const ExchangeUIAction& a) {
  GameCommand c = a.kind == EXCHANGE_UI_ACTION::PLACE_BID ? make_exchange_place_bid_command(a.exchange_pos, a.exchange_id, a.item, a.price, a.volume)
                                                         : make_exchange_place_ask_command(a.exchange_pos, a.exchange_id, a.item, a.price, a.volume);
  return submit_game_command(&c);
}
