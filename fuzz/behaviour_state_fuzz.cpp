// libFuzzer target: arbitrary bytes into the behaviour execution-state reader. The first byte
// picks the expected tree (a task kind, with or without a claimed tool) or none (the tree is
// built from the bytes alone); the rest is the blob. The reader must never crash, read past
// the blob or leak, and any tree it accepts must be well-formed enough to be written again.
#include <cstdlib>

#include "game/model/behaviour_builders.h"
#include "game/model/behaviour_execution_state.h"

namespace {

template <typename Kind>
Task* task_of(bool claimed_tool) {
  static Kind record;
  record = Kind{};
  record.task.claimed_tool_id = item_id{claimed_tool ? 1u : 0u};
  return &record.task;
}

Task* (*const task_kinds[])(bool) = {
    task_of<BuildTask>,         task_of<CraftTask>,         task_of<HuntTask>,
    task_of<WoodCutTask>,       task_of<EatTask>,           task_of<StockpileHaulTask>,
    task_of<ExchangeWithdrawTask>, task_of<TradeRunTask>,
};
constexpr u8 TASK_KIND_COUNT = sizeof(task_kinds) / sizeof(task_kinds[0]);

void check_writes_back(const BehaviourNode* tree) {
  Array<u8> again{};
  u32 counter = 0;
  if (!serialize_behaviour_execution(tree, &again, &counter)) std::abort();
  array_free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  Array<u8> blob{};
  for (size_t i = 1; i < size; i++) execution_blob_append(&blob, data[i]);

  u8 pick = data[0];
  s64 cursor = 0;
  BehaviourNode* tree = nullptr;
  if (pick % (TASK_KIND_COUNT + 1) == TASK_KIND_COUNT) {
    u32 counter = 0;
    bool ok = restore_behaviour_execution(&blob, &cursor, &tree, &counter, false);
    if (ok && tree) check_writes_back(tree);
  } else {
    Task* task = task_kinds[pick % (TASK_KIND_COUNT + 1)](pick >= 128);
    tree = restore_task_behaviour_execution(task, &blob, &cursor);
    if (tree) check_writes_back(tree);
  }
  if (cursor < 0 || cursor > blob.count) std::abort();
  destroy_behaviour(tree);
  array_free(blob);
  return 0;
}
