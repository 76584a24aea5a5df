#include "pre_flight/staged_checkout.h"

// PLACEHOLDER (staged-checkout helper replaces)
std::string svn_staging_path() { return {}; }
Staging_Preparation checkout_prepare_staging_path(const std::string&) { return {}; }
bool checkout_validate_staging(const std::string&, bool) { return false; }
Svn_Info_Value checkout_info_value(std::string_view, const std::string&) { return {}; }
bool checkout_validate_staging_is_clean(const std::string&) { return false; }
s32 checkout_promote_staging() { return 2; }
