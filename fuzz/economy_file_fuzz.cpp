// libFuzzer target: arbitrary bytes as data/economy.json, read by the server's own start-up
// reader from a scratch game root. Whatever the file holds, the reader must leave a whole
// configuration (each of the twelve kinds once, positive prices, gold at 1, the tradeable kinds
// with positive volumes) and never crash or leak.
#include <cstdlib>
#include <string_view>

#include "engine/memory.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_market.h"
#include "game_data_files.h"

// The runtime's other parts (trades, holdings, the closed days) live with the simulation, which
// this build does not compile; the reader fills only its configuration.
EconomyRuntime economy_runtime;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fuzz_write_data_file("economy.json", std::string_view(reinterpret_cast<const char*>(data), size));
  init_economy_config();
  const Array<EconomyItemConfig>& configs = economy_runtime.configs;
  if (!economy_config_is_complete(configs) || economy_runtime.config_version != ECONOMY_CONFIG_VERSION) std::abort();
  for (const EconomyItemConfig& config : configs) {
    if (config.base_price <= 0) std::abort();
    if (item_type_to_index(config.item_type) == ITEM_TYPE::GOLD && config.base_price != 1) std::abort();
    if (exchange_item_is_tradeable(config.item_type) &&
        (config.minimum_daily_volume <= 0 || config.minimum_quote_depth <= 0)) {
      std::abort();
    }
  }
  reset_temporary_storage();
  return 0;
}
