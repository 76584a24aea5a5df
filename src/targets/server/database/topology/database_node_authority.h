#pragma once
// What the fenced store statements need of the cluster layer: this node's id and the token of
// the game-node lease it holds, both read at every statement (a new lease brings a new token),
// and the fail-closed switch that a statement throws when its durable outcome contradicts this
// node's view (a lost fence, a commit whose outcome is unknown). The server installs its own at
// start-up; until then the id is empty and the token 0, so every fenced statement is refused
// before it is sent.
// State: installed on the main thread before the first statement; read on the main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/ports/port_tables.h"

struct Db_Node_Authority {
  std::string_view (*local_node_id)();
  u64 (*game_node_lease_token)();
  // `operation` names the statement ("upsert.tasks"), `detail` the reason.
  void (*fail_closed)(std::string_view operation, std::string_view detail);
};
QUORLS_PORT_SLOTS(Db_Node_Authority, local_node_id, game_node_lease_token, fail_closed);

extern Db_Node_Authority db_node_authority;

Db_Node_Authority default_db_node_authority();

inline std::string_view db_local_node_id() { return db_node_authority.local_node_id(); }
inline u64 db_game_node_lease_token() { return db_node_authority.game_node_lease_token(); }
inline void db_fail_closed(std::string_view operation, std::string_view detail) {
  db_node_authority.fail_closed(operation, detail);
}
