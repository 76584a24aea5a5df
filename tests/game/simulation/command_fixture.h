#pragma once
// A clean world per test plus what the command queue needs around it: a small player table,
// the lone-node command port, the default store ports and every result the drain hands on.
#include <vector>

#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/players/player_loans.h"
#include "simulation_fixture.h"

class Command_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    deinit_authoritative_players();
    results.clear();
    player_store_port = default_player_store_port();
    economy_store_port = default_economy_store_port();
    simulation_command_port = default_simulation_command_port();
    simulation_command_port.consume_authoritative_game_command_result = capture_result;
    ensure_authoritative_host();
  }
  void TearDown() override {
    reset_authoritative_host();
    player_store_port = default_player_store_port();
    economy_store_port = default_economy_store_port();
    simulation_command_port = default_simulation_command_port();
    reset_player_loan_authoritative_runtime();
    deinit_authoritative_players();
    Simulation_Test::TearDown();
  }

  // A default player in the players table (a pointer into it lasts until the next insertion).
  static Player* add_player(u64 id) {
    return authoritative_players.set(id, make_default_player(id));
  }
  static void capture_result(const AuthenticatedGameCommand& command, const AuthoritativeCommandResult& result) {
    results.push_back({command.request_id, command.command.type, result});
  }

  // Enqueues as a local caller does and drains at once; the one result of the command.
  AuthoritativeCommandResult run(u64 actor_id, const GameCommand& command) {
    results.clear();
    EXPECT_TRUE(enqueue_authoritative_game_command(actor_id, command, 0, 0, 0, 0, {}, 0));
    drain_authoritative_game_commands();
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? AuthoritativeCommandResult{} : results.back().result;
  }
  // Runs the command straight through the dispatcher with a routed-in-place header.
  static AuthoritativeCommandResult execute(u64 actor_id, const GameCommand& command) {
    AuthenticatedGameCommand queued{};
    queued.actor_id = actor_id;
    queued.command = command;
    return execute_authoritative_game_command(queued);
  }

  struct Handed_On {
    u64 request_id;
    GameCommandType type;
    AuthoritativeCommandResult result;
  };
  static inline std::vector<Handed_On> results;
};
