// data/economy.json, the compiled defaults and the per-kind lookups (see economy_config.h).
#include "game/simulation/market/economy_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/assert.h"
#include "engine/file_io.h"
#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/strings.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_market.h"

namespace {

// Fills economy_runtime.configs with one price and volume entry per item kind and answers lookups
// from it. Start-up reads the JSON file, first writing a default one if none exists, and falls
// back to the compiled table if reading or building fails. File and table pass through the same
// builder, so both obey the same rules. Lookups return copies and find nothing until the
// configuration has been initialised.
struct Default_Economy_Item {
  std::string_view item;
  s64 base_price;
  s64 minimum_daily_volume;
  s64 minimum_quote_depth;
};

// Rows with zero volume and depth pass the builder only while their kind is not tradeable. A row
// left out would be zero-filled, and its base price of 0 would be refused, which trips the
// assertion at start-up.
constexpr Default_Economy_Item DEFAULT_ECONOMY_ITEMS[ECONOMY_ITEM_COUNT] = {
    {"Berry", 2, 10, 10},     {"Gold", 1, 0, 0},     {"ItemBed", 20, 1, 1},    {"ItemWheat", 1, 20, 20},
    {"Log", 1, 20, 20},       {"Axe", 3, 0, 0},      {"IronOreItem", 4, 8, 8}, {"Pickaxe", 10, 0, 0},
    {"RawMeat", 4, 8, 8},     {"Bread", 12, 4, 4},   {"Flour", 5, 4, 4},       {"ItemCart", 30, 1, 1},
};

bool contains_kind(const Array<EconomyItemConfig>& configs, const Type_Info* item_type) {
  for (const EconomyItemConfig& config : configs) {
    if (config.item_type == item_type) return true;
  }
  return false;
}

// The runtime's lists are long-lived: a list without storage takes the caller's allocator, but
// never the per-frame one, whose memory the next frame reuses.
void adopt_long_lived_allocator(Array<EconomyItemConfig>& list) {
  if (list.allocator.allocate) return;
  list.allocator = long_lived_allocator();
}

bool read_economy_file(const std::string& path, EconomyFile* file) {
  if (access(path.c_str(), F_OK) != 0) return false;
  Json_Read_Options options;
  options.source = ECONOMY_FILE;
  // The parsed text may live in temporary memory because the builder keeps only type pointers and
  // numbers from it.
  options.allocator = temporary_allocator();
  return json_read_file(path, file, type_of<EconomyFile>(), options);
}

std::optional<EconomyItemConfig> first_config_of(const Array<EconomyItemConfig>& list, const Type_Info* item_type) {
  for (const EconomyItemConfig& config : list) {
    if (config.item_type == item_type) return config;
  }
  return std::nullopt;
}

}  // namespace

const Type_Info* economy_item_at(s32 index) { return item_index_to_type(item_type_at_index(index)); }

bool economy_item_is_empty(const Type_Info* item_type) { return item_type_to_index(item_type) == ITEM_TYPE::NONE; }

// The right length alone is not enough: a list with Berry twice and Log absent has the right
// count, yet fails because Berry occurs 2 times.
bool economy_config_is_complete(const Array<EconomyItemConfig>& configs) {
  if (configs.count != ECONOMY_ITEM_COUNT) return false;
  for (s32 i = 0; i < ECONOMY_ITEM_COUNT; i++) {
    s64 occurrences = 0;
    for (const EconomyItemConfig& config : configs) occurrences += config.item_type == economy_item_at(i) ? 1 : 0;
    if (occurrences != 1) return false;
  }
  return true;
}

// Stops at the first bad entry and leaves the destination partly filled, so after false its
// content must not be used until a later build succeeds.
bool economy_build_configs(const EconomyFile& file, Array<EconomyItemConfig>* destination) {
  if (!destination || file.version != ECONOMY_CONFIG_VERSION) return false;
  // Drops the old entries but keeps the list's storage and allocator, which lets the same list be
  // built again after a failure.
  destination->count = 0;
  for (const EconomyItemDefinition& entry : file.items) {
    const Type_Info* kind = item_name_to_type(entry.item.view());
    if (economy_item_is_empty(kind)) return false;
    if (entry.base_price <= 0) return false;
    if (contains_kind(*destination, kind)) return false;
    // Kinds that cannot be traded may have zero volume and depth; for the others both must be
    // positive.
    if (exchange_item_is_tradeable(kind) && (entry.minimum_daily_volume <= 0 || entry.minimum_quote_depth <= 0)) {
      return false;
    }
    // Gold is pinned to 1: a file pricing it at 2 is refused as a whole.
    if (item_type_to_index(kind) == ITEM_TYPE::GOLD && entry.base_price != 1) return false;
    array_add(*destination, EconomyItemConfig{kind, entry.base_price, entry.minimum_daily_volume, entry.minimum_quote_depth});
  }
  return economy_config_is_complete(*destination);
}

EconomyFile make_default_economy_file() {
  // The item list takes its memory from the temporary allocator, so the returned file is for
  // immediate use and must not be stored.
  Push_Allocator temporary(temporary_allocator());
  EconomyFile file{};
  file.version = ECONOMY_CONFIG_VERSION;
  for (const Default_Economy_Item& row : DEFAULT_ECONOMY_ITEMS) {
    array_add(file.items, EconomyItemDefinition{string_view_of(row.item), row.base_price, row.minimum_daily_volume,
                                                row.minimum_quote_depth});
  }
  return file;
}

void init_economy_config() {
  Array<EconomyItemConfig>& configs = economy_runtime.configs;
  adopt_long_lived_allocator(configs);
  configs.count = 0;
  const std::string path = game_path(ECONOMY_FILE);
  if (access(path.c_str(), F_OK) != 0) {
    // A fresh game root gets the file an operator edits, as it gets the other default files.
    log_warning(Log_Subsystem::CONTENT, "Missing economy file %, writing defaults.", ECONOMY_FILE);
    // The result is ignored because the directory may already exist; if it could not be made, the
    // write below fails and is logged.
    mkdir(game_path("data").c_str(), 0777);
    EconomyFile defaults = make_default_economy_file();
    std::string text;
    json_write_value(text, &defaults, type_of<EconomyFile>());
    if (!write_entire_file(path, text)) log_warning(Log_Subsystem::CONTENT, "Could not write %.", ECONOMY_FILE);
  }
  EconomyFile file{};
  // A file written just above is read back here like any other. If the write failed, the read
  // fails too and the compiled defaults are used.
  if (read_economy_file(path, &file) && economy_build_configs(file, &configs)) {
    economy_runtime.config_version = file.version;
    return;
  }
  // A file is used whole or not at all.
  EconomyFile defaults = make_default_economy_file();
  // Starts the list over, discarding whatever a failed build of the file left in it.
  bool valid = economy_build_configs(defaults, &configs);
  quorls_assert(valid, "compiled economy configuration must be valid");
  economy_runtime.config_version = defaults.version;
  log_error(Log_Subsystem::CONTENT, "Invalid or missing %. Using compiled economic defaults.", ECONOMY_FILE);
}

std::optional<EconomyItemConfig> economy_item_config(const Type_Info* item_type) {
  return first_config_of(economy_runtime.configs, item_type);
}

// The fallback works per kind: one without a frozen entry takes its current configuration even
// while others are frozen.
std::optional<EconomyItemConfig> economy_frozen_item_config(const Type_Info* item_type) {
  std::optional<EconomyItemConfig> frozen = first_config_of(economy_runtime.frozen_real_prices, item_type);
  return frozen ? frozen : economy_item_config(item_type);
}

std::string_view economy_item_name(const Type_Info* item_type) {
  // Tested first, so the name is read only from a kind that the item index knows.
  if (economy_item_is_empty(item_type)) return "Unknown";
  return item_type->name;
}
