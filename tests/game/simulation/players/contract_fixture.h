#pragma once
// Players 1..n in the table, the contract runtime emptied, and test doubles for the contract
// ports: a store that can be told to fail and a journal that lists what was published.
#include <gtest/gtest.h>

#include <vector>

#include "game/simulation/players/player_contracts.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_tick.h"
#include "game/domain/world_clock.h"

struct Published_Contract {
  u64 id;
  CommittedWorldOperation operation;
  CONTRACT_STATUS status;
};

struct Contract_Test : ::testing::Test {
  static inline std::vector<Published_Contract> published;
  static inline s64 persist_calls = 0;
  static inline s64 fail_persist_from_call = -1;  // calls at and after this index fail
  static inline u64 next_id = 1000;

  void SetUp() override {
    published.clear();
    persist_calls = 0;
    fail_persist_from_call = -1;
    next_id = 1000;
    reset_player_contract_authoritative_runtime();
    deinit_authoritative_players();
    for (u64 id = 1; id <= 5; id++) authoritative_players.set(id, make_default_player(id));
    player_contract_ports.persist = [](const PlayerContract* c) {
      s64 call = persist_calls++;
      return c && !(fail_persist_from_call >= 0 && call >= fail_persist_from_call);
    };
    player_contract_ports.record = [](const PlayerContract* c, CommittedWorldOperation op) {
      published.push_back({static_cast<u64>(c->id), op, c->status});
      return true;
    };
    player_contract_ports.allocate_id = [] { return next_id++; };
    saved_clock = clock;
    set_day(1);
  }
  void TearDown() override {
    player_contract_ports = default_player_contract_ports();
    reset_player_contract_authoritative_runtime();
    deinit_authoritative_players();
    clock = saved_clock;
  }

  // The authoritative clock, kept across the case and put back after it.
  static inline WorldClock& clock = game_simulation.world_clock;
  WorldClock saved_clock{};

  static void set_day(s64 day) { clock.elapsed_game_seconds = static_cast<f64>(day - 1) * 86400 + 3600; }
  static f64 seconds_of_day(s64 day) { return static_cast<f64>(day - 1) * 86400 + 7200; }

  static PlayerContractTerm duration(s64 days) {
    PlayerContractTerm term{};
    term.kind = CONTRACT_TERM_KIND::DURATION;
    term.value_a = days;
    return term;
  }

  // Proposes and has the other party accept; returns the contract id (0 on failure).
  static u64 bind(u64 liege, u64 vassal, std::vector<PlayerContractTerm> terms = {}, u64 supersedes = 0) {
    auto proposal = authoritative_propose_player_contract_result(liege, liege, vassal, terms.data(),
                                                                 static_cast<s64>(terms.size()), supersedes);
    if (proposal.result != PLAYER_CONTRACT_ACTION_RESULT::OK) return 0;
    u64 id = static_cast<u64>(proposal.contract->id);
    return authoritative_accept_player_contract_result(vassal, id) == PLAYER_CONTRACT_ACTION_RESULT::OK ? id : 0;
  }
};
