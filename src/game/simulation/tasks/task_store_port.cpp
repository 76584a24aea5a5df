// The durable store's face for task assignment (see task_store_port.h).
#include "game/simulation/tasks/task_store_port.h"

namespace {
// Leaves ok false, so the caller sees a failed claim, not a refusal, which is ok with revision 0.
Task_Claim_Result claim_without_store(Task*, Quorl*, SimulationUnit*) {
  Task_Claim_Result result;
  result.error = "no task store is installed";
  return result;
}
}  // namespace

Task_Store_Port default_task_store_port() {
  Task_Store_Port port{};
  port.claim_task_assignment = claim_without_store;
  return port;
}

Task_Store_Port task_store_port = default_task_store_port();

// Reads the port on each call, so a replacement takes effect at once; its procedure pointer must
// never be null.
Task_Claim_Result claim_task_assignment(Task* task, Quorl* quorl, SimulationUnit* unit) {
  return task_store_port.claim_task_assignment(task, quorl, unit);
}
