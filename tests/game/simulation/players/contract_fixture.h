#pragma once
// Players 1..n in the table, the contract runtime emptied, a contract store that can be told to
// fail, the host journal emptied (published() reads back its contract changes) and the
// persistent id allocator handing out ids from 1000.
#include <gtest/gtest.h>

#include <vector>

#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_journal.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_tick.h"
#include "game/domain/world_clock.h"

struct Published_Contract {
  u64 id;
  CommittedWorldOperation operation;
  CONTRACT_STATUS status;  // the contract's status now
};

struct Contract_Test : ::testing::Test {
  static inline s64 persist_calls = 0;
  static inline s64 fail_persist_from_call = -1;  // calls at and after this index fail

  void SetUp() override {
    persist_calls = 0;
    fail_persist_from_call = -1;
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    configure_standalone_persistent_id_allocator(ids());
    set_next_id(1000);
    reset_player_contract_authoritative_runtime();
    deinit_authoritative_players();
    for (u64 id = 1; id <= 5; id++) authoritative_players.set(id, make_default_player(id));
    player_store_port.persist_player_contract = [](const PlayerContract* c) {
      s64 call = persist_calls++;
      return c && !(fail_persist_from_call >= 0 && call >= fail_persist_from_call);
    };
    saved_clock = clock;
    set_day(1);
  }
  void TearDown() override {
    player_store_port = default_player_store_port();
    configure_standalone_persistent_id_allocator(ids());
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    reset_player_contract_authoritative_runtime();
    deinit_authoritative_players();
    clock = saved_clock;
  }

  // The authoritative clock, kept across the case and put back after it.
  static inline WorldClock& clock = game_simulation.world_clock;
  WorldClock saved_clock{};

  static Persistent_Id_Allocator& ids() { return game_simulation.runtime.persistent_id_allocator; }
  static void set_next_id(s64 id) { ids().next_counter_raw = id; }
  // Empties the host journal, as its commit does.
  static void forget_published() {
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
  }
  // The contract changes in the host journal, oldest first (one per contract: the journal
  // folds a contract's changes before its commit into one).
  static std::vector<Published_Contract> published() {
    std::vector<Published_Contract> out;
    const CommittedChangeJournal& journal = game_simulation.authoritative_host.committed_changes;
    for (s64 i = 0; i < journal.changes.count; i++) {
      const CommittedWorldChange& change = journal.changes[i];
      if (change.kind != CommittedWorldObjectKind::PLAYER_CONTRACT) continue;
      const PlayerContract* contract = get_player_contract(change.id);
      out.push_back({change.id, change.operation, contract ? contract->status : CONTRACT_STATUS{}});
    }
    return out;
  }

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
