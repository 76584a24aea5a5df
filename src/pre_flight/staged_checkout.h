#pragma once
// The staged checkout: a first checkout goes into a sibling of the data folder named
// "<data>.checkout-partial" and is moved into place, in one rename that never replaces anything,
// only once it is a complete, clean working copy of the game-data repository rooted there. An
// interrupted one is verified, cleaned up and resumed.
// State: main thread only (the data stage's message and output).
#include <string>
#include <string_view>

#include "engine/base.h"

std::string svn_staging_path();

struct Staging_Preparation {
  bool ok = false;
  bool resume = false;
};
Staging_Preparation checkout_prepare_staging_path(const std::string& staging);
bool checkout_validate_staging(const std::string& staging, bool cleanup);

struct Svn_Info_Value {
  bool ok = false;
  std::string value;
};
// item: "url" or "wc-root".
Svn_Info_Value checkout_info_value(std::string_view item, const std::string& staging);
bool checkout_validate_staging_is_clean(const std::string& staging);
// 1 moved into place, 2 failed.
s32 checkout_promote_staging();
