// The installed world ports. Main thread only (installed at start-up, read afterwards).
#include "game/world/world_ports.h"

World_Ports& world_ports() {
  static World_Ports ports;
  return ports;
}
QUORLS_REGISTER_PORT(World_Ports, world_ports());

bool unit_is_authoritative_and_ready(const SimulationUnit* unit) {
  auto check = world_ports().unit_is_authoritative_and_ready;
  return unit && check && check(unit);
}
