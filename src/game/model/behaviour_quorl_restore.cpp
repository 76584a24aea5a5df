// A quorl's saved tree laid onto the tree of its current task. State: runs where the quorl's
// entity is restored (the thread that owns it); reads the task storage.
#include "game/model/behaviour_execution_state.h"
#include "game/model/task_manager.h"

bool restore_quorl_behaviour_execution(Quorl* quorl, const Array<u8>* blob, s64* cursor) {
  if (!quorl) return false;
  destroy_behaviour(quorl->behaviour);
  quorl->behaviour = restore_task_behaviour_execution(get_task(static_cast<u64>(quorl->taskid)), blob, cursor);
  return quorl->behaviour != nullptr;
}
