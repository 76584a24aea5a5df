// The order ladder and ticket (see exchange_ladder.h).
#include "presentation/exchange/exchange_ladder.h"

void exchange_ui_ladder(Exchange* exchange, std::string_view id, f32 max_height) {
  (void)exchange, (void)id, (void)max_height;
}
void exchange_ui_ticket(Exchange* exchange, std::string_view id) { (void)exchange, (void)id; }
