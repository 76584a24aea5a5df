#pragma once
// INTERIM until the window's port lands on main: the same declarations as exchange_view.h there.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"
enum class EXCHANGE_UI_ACTION : u8 { NONE = 0, DEPOSIT = 1, WITHDRAW = 2, PLACE_BID = 3, PLACE_ASK = 4, CANCEL_ORDER = 5 };
struct ExchangeUIAction {
  EXCHANGE_UI_ACTION kind = EXCHANGE_UI_ACTION::NONE;
  u64 exchange_id = 0;
  vec2l exchange_pos{};
  const Type_Info* item = nullptr;
  s64 amount = 0;
  s64 price = 0;
  s64 volume = 0;
  ORDER_TYPE order_type = ORDER_TYPE::NONE;
  u64 order_id = 0;
};
bool submit_exchange_ui_action(const ExchangeUIAction& action);
