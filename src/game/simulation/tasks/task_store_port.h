#pragma once
// What task assignment asks of the durable store: make one quorl's assignment of a queued task
// durable before the quorl may start it, so two nodes can never run the same task. The server
// installs its procedures at start-up; until then every claim fails, so nothing is assigned
// without the store.
// State: installed on the main thread before the first tick; called on the main thread only.
#include <string>

#include "generated/records.h"

struct SimulationUnit;

struct Task_Claim_Result {
  bool ok = false;    // false: the store's outcome is unknown or it failed; the node fails closed
  u64 revision = 0;   // the task's new revision; 0 with ok = the claim was refused
  std::string error;  // why not, for the caller's log line
};

struct Task_Store_Port {
  // Writes, in one fenced statement, that `task` (queued) is ASSIGNED to `quorl` and executed by
  // `unit`, reserving its tool and payload stacks; writes the tree's unsaved tasks first.
  Task_Claim_Result (*claim_task_assignment)(Task* task, Quorl* quorl, SimulationUnit* unit);
};
extern Task_Store_Port task_store_port;

// The defaults of every procedure (tests restore them between cases).
Task_Store_Port default_task_store_port();

Task_Claim_Result claim_task_assignment(Task* task, Quorl* quorl, SimulationUnit* unit);
