#pragma once
// The economy's per-kind settings: data/economy.json (read once at start; written with the
// defaults when missing, never over an operator's file), the compiled defaults and the lookups
// pricing, wealth and the store use.
// State: main thread only (the lists live in `economy_runtime`).
#include <optional>
#include <string_view>

#include "engine/array.h"
#include "generated/records.h"

constexpr s64 ECONOMY_CONFIG_VERSION = 1;
constexpr std::string_view ECONOMY_FILE = "data/economy.json";
constexpr s32 ECONOMY_ITEM_COUNT = 12;

// The economy item order: Berry .. ItemCart, the item kind numbering 1 to 12.
const Type_Info* economy_item_at(s32 index);
// True for null and for the empty kind.
bool economy_item_is_empty(const Type_Info* item_type);

// Fills configs and config_version of economy_runtime from the file. A missing file is written
// with the compiled defaults first (one warning line); an invalid one is left as it is and the
// compiled defaults are used with one error line. Always leaves a valid configuration.
void init_economy_config();
// Validates a whole document into `destination` (emptied first); false when anything is wrong,
// leaving whatever was appended so far.
bool economy_build_configs(const EconomyFile& file, Array<EconomyItemConfig>* destination);
// The compiled defaults; the items live in temporary storage.
EconomyFile make_default_economy_file();
// Exactly twelve entries, each kind of the economy item order once.
bool economy_config_is_complete(const Array<EconomyItemConfig>& configs);

std::optional<EconomyItemConfig> economy_item_config(const Type_Info* item_type);
// The frozen real price basis entry, else the current configuration's.
std::optional<EconomyItemConfig> economy_frozen_item_config(const Type_Info* item_type);
// The kind's type name, "Unknown" without a kind.
std::string_view economy_item_name(const Type_Info* item_type);
