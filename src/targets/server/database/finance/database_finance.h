#pragma once
// Loan rows and finance operations: the loan upsert and read, the three idempotent finance
// statements (origination, repayment, daily service) keyed by (owner, kind, request id) and
// fenced by the control node's lease, and the projection that brings this node's loans and gold
// stacks up to the store's finance high-water.
// State: main thread only, synchronous on the main connection (callers pause the pipelined
// writer first; the loan upsert may also queue on it).
#include <string>
#include <string_view>
#include <vector>

#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Kinds of finance_operations rows.
constexpr s64 FINANCE_KIND_ORIGINATION = 1;
constexpr s64 FINANCE_KIND_REPAYMENT = 2;
constexpr s64 FINANCE_KIND_DAILY_SERVICE = 3;

Db_Result<bool> db_upsert_player_loan(DatabaseState& db, const PlayerLoan* loan);
Db_List_Result<PlayerLoan> db_read_player_loans(DatabaseState& db);

struct Db_Finance_Origination {
  LOAN_APPLICATION_RESULT result = LOAN_APPLICATION_RESULT::INTERNAL_FAILURE;
  u64 sequence = 0;
  bool found = false;  // the store holds an outcome for the request
  std::string error;
};
struct Db_Finance_Repayment {
  LOAN_REPAYMENT_RESULT result = LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
  s64 applied_amount = 0;
  u64 sequence = 0;
  std::string error;
};
struct Db_Finance_Service {
  u64 sequence = 0;
  std::string error;
};

// Decision INTERNAL_FAILURE with no loan only asks for a recorded outcome and records nothing.
Db_Finance_Origination db_finance_originate(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                            u64 request_id, u64 owner_id, s64 amount, s64 horizon_days,
                                            s64 submitted_installment, LOAN_APPLICATION_RESULT decision,
                                            const PlayerLoan* loan, s64 gold_type_id, s64 quorl_type_id);
// An amount of 0 or less repays the whole outstanding amount.
Db_Finance_Repayment db_finance_repay(DatabaseState& db, std::string_view node_id, u64 lease_token, u64 request_id,
                                      u64 owner_id, u64 loan_id, s64 amount, s64 gold_type_id);
Db_Finance_Service db_finance_service_owner(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                            u64 owner_id, s64 game_day, s64 gold_type_id);

// The daily service of many owners for one day: one service statement per owner, all sent as
// one pipelined batch (a single transaction on the server) and read back together, so a day of
// a thousand borrowers costs one round trip. Each owner keeps its own (owner, day) key, so a
// repeated day charges nobody twice. Any owner's failure fails the whole call with that
// owner's error; `highest_sequence` is the largest sequence returned. The connection must not
// be in pipeline mode (the caller holds the writer's barrier).
struct Db_Finance_Day_Service {
  bool ok = false;
  u64 highest_sequence = 0;
  u64 failed_owner = 0;
  std::string error;
};
Db_Finance_Day_Service db_finance_service_owners(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                                 const std::vector<u64>& owner_ids, s64 game_day,
                                                 s64 gold_type_id);

// What the projection tells the layers above: a loan it refreshed (for its owner's snapshot) and
// a stack it created, changed or destroyed (for replication). Null entries do nothing.
struct Db_Finance_Projection_Hooks {
  void (*loan_refreshed)(const PlayerLoan& loan) = nullptr;
  void (*item_created)(const ItemStack& stack) = nullptr;
  void (*item_updated)(const ItemStack& stack) = nullptr;
  void (*item_destroyed)(u64 stack_id) = nullptr;
};

// Brings the loan table and this node's gold stacks up to the finance high-water; the value is
// the high-water now applied. Fails when the store's high-water is below required_sequence.
Db_Result<u64> db_apply_finance_state(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                      u64 after_sequence, u64 required_sequence,
                                      const Db_Finance_Projection_Hooks& hooks = {});
