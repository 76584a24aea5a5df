#pragma once
// Seams for the server parts that plug into start-up, the frame loop and shutdown but are not
// part of the shell: player sessions and the client packet queue, the cluster (peer nodes,
// chunk relay, hand-offs), the persistent state load and unit hydration, the economy state,
// chunk generation, replication and the frame's persistence flush. Each part installs its
// procedures before init; until then the defaults do what a node without that part must do.
// State: main thread only (installed before init, read by the frame loop).
#include "engine/base.h"

struct Socket_Event;
struct Socket_Host;

struct Server_Runtime_Hooks {
  // Session state reset at init and quit.
  void (*reset_server_sessions)();
  // One transport event of the client host. The default releases received packets unread.
  void (*process_network)(Socket_Event* event);
  // Cluster: start (after the client host), per-frame traffic, shutdown, the peer-node host
  // (null on a node that runs alone) and the unit-placement revision.
  bool (*server_nodes_start)();
  void (*server_nodes_update)();
  void (*server_nodes_shutdown)();
  Socket_Host* (*server_node_host)();
  u64 (*server_unit_placement_revision)();
  // Persistent state beyond the kind registries (world clock, players, hydration of units).
  bool (*load_persistent_server_state)();
  bool (*server_load_economy_state)();
  bool (*start_server_chunk_generation)();
  void (*stop_server_chunk_generation)();
  // The per-frame network-phase work (pending destroys, replication, persistence retries,
  // the frame flush) and its shutdown drain.
  void (*send_network_persistence)(bool entity_checkpoint_due, bool replication_due, bool world_persist_due);
  void (*shutdown_flush_persistent_state)();
  // Players known to the server and players logged in.
  u64 (*player_count)();
  u64 (*logged_in_player_count)();
};

extern Server_Runtime_Hooks server_runtime_hooks;
Server_Runtime_Hooks default_server_runtime_hooks();
