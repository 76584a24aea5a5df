/*
 * Holds the client's slot table and remembers which empty slots were reported, so a name is logged
 * once until the set is cleared.
 */
#include "targets/shared/graphical_foundation/client_hooks.h"

#include <string>
#include <unordered_set>

#include "engine/log/log.h"

Client_Hooks client_hooks;
QUORLS_REGISTER_PORT(Client_Hooks, client_hooks);

namespace {
std::unordered_set<std::string>& reported() {
  static std::unordered_set<std::string> names;
  return names;
}
}  // namespace

void client_hook_missing(std::string_view name) {
  // emplace reports false for a name already in the set.
  if (!reported().emplace(name).second) return;
  log_verbose(Log_Subsystem::CONTENT, "Client part '%' is not built yet; skipping.", name);
}

void client_hooks_reset_reports() { reported().clear(); }
