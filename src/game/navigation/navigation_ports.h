#pragma once
// What navigation needs from the simulation units and the cluster: a unit's identity and
// state, the ready unit holding a chunk, the unit the calling thread ticks and whether a
// summary's owner node is alive. Installed at start-up (main thread only), read from any thread.
// Readiness itself comes from world_ports().unit_is_authoritative_and_ready, like chunk_is_ready.
#include <string_view>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "generated/records.h"

struct SimulationUnit;

struct Navigation_Unit_Facts {
  u64 id = 0;
  u64 authority_epoch = 0;
  bool authoritative = false;
};

struct Navigation_Ports {
  // Facts about a unit. Unset: no unit is authoritative.
  Navigation_Unit_Facts (*unit_facts)(const SimulationUnit* unit) = nullptr;
  // The ready unit of this node whose chunks include the key. Unset: none.
  const SimulationUnit* (*find_ready_unit_containing)(chunk_key key) = nullptr;
  // The unit whose tick the calling thread is running. Unset: none (the frame thread).
  const SimulationUnit* (*current_thread_unit)() = nullptr;
  // This node's id in the cluster. Unset: empty.
  std::string_view (*this_node_id)() = nullptr;
  // This node has a live database connection and its lease allows simulation. Unset: false.
  bool (*this_node_may_simulate)() = nullptr;
  // A known peer node that is connected, not stale and database-live. Unset: false.
  bool (*peer_node_is_live)(std::string_view node_id) = nullptr;
};
QUORLS_PORT_SLOTS(Navigation_Ports, unit_facts, find_ready_unit_containing, current_thread_unit, this_node_id,
                  this_node_may_simulate, peer_node_is_live);
// Units and peers exist only in the server; the client's routes run without them.
QUORLS_PORT_SERVER_ONLY(Navigation_Ports, unit_facts, find_ready_unit_containing, current_thread_unit, this_node_id,
                        this_node_may_simulate, peer_node_is_live);

Navigation_Ports& navigation_ports();

Navigation_Unit_Facts navigation_unit_facts(const SimulationUnit* unit);  // zero facts for null
const SimulationUnit* find_ready_unit_containing(chunk_key key);
const SimulationUnit* current_thread_simulation_unit();
std::string_view this_navigation_node_id();
// The own node: may simulate; any other: a live peer.
bool navigation_owner_is_alive(std::string_view owner_node_id);
