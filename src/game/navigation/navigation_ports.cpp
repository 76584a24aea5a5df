// The installed navigation ports. Written at start-up on the main thread, read afterwards.
#include "game/navigation/navigation_ports.h"

// The table is a function-local static, so it is constructed by whichever caller comes first, even
// one running during static initialisation.
Navigation_Ports& navigation_ports() {
  static Navigation_Ports ports;
  return ports;
}
QUORLS_REGISTER_PORT(Navigation_Ports, navigation_ports());

Navigation_Unit_Facts navigation_unit_facts(const SimulationUnit* unit) {
  auto facts = navigation_ports().unit_facts;
  // A null unit never reaches the port, so an installed function may count on a real unit.
  return unit && facts ? facts(unit) : Navigation_Unit_Facts{};
}

const SimulationUnit* find_ready_unit_containing(chunk_key key) {
  auto find = navigation_ports().find_ready_unit_containing;
  return find ? find(key) : nullptr;
}

const SimulationUnit* current_thread_simulation_unit() {
  auto current = navigation_ports().current_thread_unit;
  return current ? current() : nullptr;
}

std::string_view this_navigation_node_id() {
  auto id = navigation_ports().this_node_id;
  return id ? id() : std::string_view{};
}

bool navigation_owner_is_alive(std::string_view owner_node_id) {
  const Navigation_Ports& ports = navigation_ports();
  // The own node is settled here and never falls through to the peer port: while it may not
  // simulate it counts as not alive, whatever the peer port would say.
  if (owner_node_id == this_navigation_node_id()) return ports.this_node_may_simulate && ports.this_node_may_simulate();
  return ports.peer_node_is_live && ports.peer_node_is_live(owner_node_id);
}
