// The kinds an exchange trades (see exchange_market.h): a table of item kinds alone, apart from
// the books, so that readers of the economy's settings need nothing of the market.
#include "game/simulation/market/exchange_market.h"

namespace {

constexpr ITEM_TYPE TRADEABLE_KINDS[EXCHANGE_TRADEABLE_KIND_COUNT] = {
    ITEM_TYPE::BERRY, ITEM_TYPE::ITEMBED, ITEM_TYPE::ITEMWHEAT, ITEM_TYPE::LOG,
    ITEM_TYPE::IRONOREITEM, ITEM_TYPE::RAWMEAT, ITEM_TYPE::BREAD, ITEM_TYPE::FLOUR};

}  // namespace

bool exchange_item_is_tradeable(const Type_Info* item_type) {
  const ITEM_TYPE kind = item_type_to_index(item_type);
  for (ITEM_TYPE tradeable : TRADEABLE_KINDS) {
    if (kind == tradeable) return true;
  }
  return false;
}

const Type_Info* exchange_tradeable_kind_at(s32 index) {
  if (index < 0 || index >= EXCHANGE_TRADEABLE_KIND_COUNT) return nullptr;
  return item_index_to_type(TRADEABLE_KINDS[index]);
}
