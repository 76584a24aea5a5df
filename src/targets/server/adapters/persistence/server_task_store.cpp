// The server's task store binding (see server_task_store.h). State: main thread only.
#include "targets/server/adapters/persistence/server_task_store.h"

#include "game/simulation/simulation_ports.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/database_task_store.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime.h"

namespace {

std::string_view local_node_id() { return server_node_id(); }
// The token is read each time the store asks for it, not copied at installation, so a changed
// lease token reaches the next request without binding again.
u64 lease_token() { return server_game_node_lease_token; }

Task_Claim_Result claim_on_main_connection(Task* task, Quorl* quorl, SimulationUnit* unit) {
  return db_claim_task_assignment_for_port(server_database, task, quorl, unit);
}

}  // namespace

// Only function pointers are stored here: no claim runs and neither the node id nor the token is
// read until the store calls back.
void install_server_task_store() {
  db_node_authority.local_node_id = local_node_id;
  db_node_authority.game_node_lease_token = lease_token;
  db_node_authority.fail_closed = server_fail_closed_on_topology_ambiguity;
  task_store_port.claim_task_assignment = claim_on_main_connection;
}
