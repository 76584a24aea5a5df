#pragma once
// Loans in the store: the economy's finance ports (origination, repayment, the daily service),
// the finance marks and their projection, the tick gate's finance step, the loan snapshots sent
// to their owners and the loan table's load at start-up. Finance operations run only on the
// control node, each as one store transaction; every node then projects the finished
// operations into its memory up to a shared sequence mark.
// State: main thread only.
#include <string>
#include <vector>

#include "engine/base.h"
#include "game/simulation/simulation_ports.h"

struct Socket_Peer;

// The finance marks of this node, zero and not loaded when it begins a game-node lease.
extern u64 server_finance_high_water_applied;   // highest sequence projected here
extern u64 server_finance_high_water_required;  // highest sequence to project before the next tick
extern bool server_finance_state_loaded;        // a projection succeeded under this lease
void server_reset_finance_marks();

// Projects the store's finance state up to at least `required_sequence` (behind the writer's
// barrier); logs its failure and leaves the marks as they were.
bool server_apply_finance_state(u64 required_sequence);

// The tick gate's finance step: when the state was never loaded under this lease, or the
// applied mark is below the required one, project up to the required mark. False holds the
// tick back (counted as blocked_finance).
bool server_finance_tick_gate();

// The three operations behind the economy's store port. Each returns its failure value at once
// on a node that is not the control node.
Loan_Origination_Outcome finance_originate_for_target(u64 request_id, u64 owner_id, s64 amount, s64 horizon_days,
                                                      s64 submitted_installment, LOAN_APPLICATION_RESULT decision,
                                                      const PlayerLoan* loan);
LOAN_REPAYMENT_RESULT finance_repay_for_target(u64 request_id, u64 owner_id, u64 loan_id, s64 amount);
Economy_Port_Result finance_service_owner_store(u64 owner_id, s64 game_day);
// The day's service of many owners: one barrier, one pipelined batch, one projection up to the
// highest sequence it returned.
Economy_Port_Result finance_service_day_store(const std::vector<u64>& owner_ids, s64 game_day, u64* failed_owner);

// LOAN_SNAPSHOT with every loan of the owner, to the owner's session on this node (none: nothing).
void send_loan_to_owner(const PlayerLoan& loan);
// LOAN_OFFER_SNAPSHOT and LOAN_SNAPSHOT to a player who just logged in on `peer`.
void send_init_player_loans(Socket_Peer* peer, u64 player_id);

// The stored-state load's loan step: empties the loan table and fills it from the store.
bool server_load_player_loans();

// Installs the finance entries of the economy's store port and the loan load step.
void install_server_finance_ports();
