#pragma once
// What the command executors in command_dispatch.cpp still reach through a table: the timetable
// reconciliation and store, and the loans. The defaults are the simulation's own procedures
// (the timetable store's default has nothing to persist). The command queue's seams into the
// cluster, the client sessions and the store are Simulation_Command_Port (simulation_ports.h).
// State: main thread only.
#include "engine/base.h"
#include "generated/records.h"
#include "game/simulation/simulation_ports.h"

struct Loan_Origination {
  LOAN_APPLICATION_RESULT result = LOAN_APPLICATION_RESULT::INTERNAL_FAILURE;
  u64 loan_id = 0;
};

struct Game_Command_Services {
  void (*reconcile_player_timetable)(Player* player, f64 elapsed_game_seconds);
  bool (*player_timetable_persist_authoritative)(Player* player);

  Loan_Origination (*loan_originate)(u64 actor_id, s64 amount, s64 horizon_days, s64 installment, u64 request_id);
  LOAN_REPAYMENT_RESULT (*loan_repay)(u64 actor_id, u64 loan_id, s64 amount, u64 request_id);
};

extern Game_Command_Services game_command_services;

// The defaults of every service (tests restore them between cases).
Game_Command_Services default_game_command_services();
