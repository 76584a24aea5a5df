// The players' store port and its defaults (see Player_Store_Port, simulation_ports.h).
#include "game/simulation/simulation_ports.h"

Player_Store_Port default_player_store_port() {
  Player_Store_Port port{};
  port.persist_player_timetable = [](Player*) { return true; };
  port.persist_player_contract = [](const PlayerContract* contract) { return contract != nullptr; };
  return port;
}

Player_Store_Port player_store_port = default_player_store_port();
