#pragma once
// The claim's inputs, its statements alone (the benchmark and the race test run them on
// connections of their own; they touch only the connection they are given), and the claim's batch.
#include <span>
#include <string>

#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct Db_Task_Claim_Params {
  u64 task_id = 0;
  u64 task_revision = 0;
  u64 quorl_id = 0;
  u64 unit_id = 0;
  u64 unit_epoch = 0;
  std::string node_id;
  u64 lease_token = 0;
  std::string task_json;  // the kind's members as the claim stores them in `data`
  u64 tool_id = 0;
  s64 stockpile_haul_type_id = 0;
  u64 tool_revision = 0;  // 0: the tool stack is not resident
  u64 payload_id = 0;
  u64 payload_revision = 0;  // 0: the payload stack is not resident
  s64 payload_item_type_id = 0;  // 0: any item kind
  bool payload_requires_owner = false;
  u64 tool_unit_id = 0;  // the running unit whose pool holds the tool, else 0 with epoch 0
  u64 tool_unit_epoch = 0;
  u64 payload_unit_id = 0;
  u64 payload_unit_epoch = 0;
  bool stockpile_haul = false;  // the task here is a stockpile haul: its own fences go with the claim
};

// The claim's first 19 parameters, in the order every form of the claim statement reads them.
template <s32 N>
void db_fill_task_claim_params(Db_Params<N>& params, const Db_Task_Claim_Params& p) {
  static_assert(N >= 19);
  params.u64_as_int8(p.task_id);
  params.u64_as_int8(p.task_revision);
  params.u64_as_int8(p.quorl_id);
  params.u64_as_int8(p.unit_id);
  params.u64_as_int8(p.unit_epoch);
  params.text(p.node_id, DB_OID_TEXT);
  params.u64_as_int8(p.lease_token);
  params.text(p.task_json, DB_OID_TEXT);
  params.u64_as_int8(p.tool_id);
  params.int8(p.stockpile_haul_type_id);
  params.u64_as_int8(p.tool_revision);
  params.u64_as_int8(p.payload_id);
  params.u64_as_int8(p.payload_revision);
  params.int8(p.payload_item_type_id);
  params.int8(p.payload_requires_owner ? 1 : 0);
  params.u64_as_int8(p.tool_unit_id);
  params.u64_as_int8(p.tool_unit_epoch);
  params.u64_as_int8(p.payload_unit_id);
  params.u64_as_int8(p.payload_unit_epoch);
}

// The claim's statements as one batch (one transaction, one round trip). Value: the task's new
// revision when the claim applied, 0 when it was refused.
Db_Result<u64> db_run_task_claim_statement(DatabaseState& db, const Db_Task_Claim_Params& params);

// The claim with the first writes of its tree's unsaved tasks (`unsaved`, parents first; the
// claimed task among them is written without its tool), as one batch read in one round trip,
// behind whatever the pipelined writer has sent. A failed write, a lost fence or a refused claim
// rolls the whole batch back. Marks the written tasks saved when the claim applied; does not
// touch the item stacks in memory. Main connection only (it may fail the node closed).
Db_Result<u64> db_run_task_claim_batch(DatabaseState& db, std::span<Task* const> unsaved, const Task* claimed,
                                       const Db_Task_Claim_Params& params);
