// The store's view of this node's identity and fail-closed switch (see database_node_authority.h).
#include "targets/server/database/topology/database_node_authority.h"

#include "engine/log/log.h"

namespace {
std::string_view no_node_id() { return {}; }
u64 no_lease_token() { return 0; }
// Without a cluster layer nothing can stop the simulation; the line keeps the outcome visible.
void fail_closed_unwired(std::string_view operation, std::string_view detail) {
  log_error(Log_Subsystem::DATABASE, "Simulation paused after ambiguous % commit: %. Restart this node to reload PostgreSQL topology.",
            operation, detail);
}
}  // namespace

Db_Node_Authority default_db_node_authority() {
  Db_Node_Authority authority{};
  authority.local_node_id = no_node_id;
  authority.game_node_lease_token = no_lease_token;
  authority.fail_closed = fail_closed_unwired;
  return authority;
}

Db_Node_Authority db_node_authority = default_db_node_authority();
QUORLS_REGISTER_PORT(Db_Node_Authority, db_node_authority);
