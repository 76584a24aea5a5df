// The exchange window's accounts (see exchange_accounts.h).
#include "presentation/exchange/exchange_accounts.h"

void exchange_ui_balances(Exchange* exchange) { (void)exchange; }
void exchange_ui_transfers(Exchange* exchange, std::string_view id) { (void)exchange, (void)id; }
void exchange_ui_history(Exchange* exchange, std::string_view id, s64 max_rows) {
  (void)exchange, (void)id, (void)max_rows;
}
void exchange_ui_my_orders(Exchange* exchange, std::string_view id, f32 max_height) {
  (void)exchange, (void)id, (void)max_height;
}
