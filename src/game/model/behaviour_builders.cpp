// Behaviour builders per task kind. State: none.
#include "game/model/behaviour_builders.h"

#include <initializer_list>

#include "engine/memory.h"

namespace {

// Trees outlive the tick, so their arrays come from the heap whatever the caller's allocator.
void append(BehaviourNode* parent, BehaviourNodeKind kind) {
  // A kind without a node record gives null and the parent is left as it was, so the sequence ends
  // up one leaf short with no error returned.
  BehaviourNode* node = make_behaviour_node_kind(kind);
  if (!node) return;
  Push_Allocator heap(heap_allocator());
  array_add(parent->children, node);
}

// Root and sequence; returns the root, the sequence through `sequence`.
BehaviourNode* make_root_sequence(BehaviourNode** sequence) {
  // ROOT and SEQUENCE both have rows in the node table, so both nodes get made; reading
  // children[0] below depends on that.
  BehaviourNode* root = make_behaviour_node_kind(BehaviourNodeKind::ROOT);
  append(root, BehaviourNodeKind::SEQUENCE);
  *sequence = root->children[0];
  return root;
}

// The leaves run in list order, after the tool acquisition if there is one. With fetch_tool and
// the leaves WALK, BUILD the sequence holds WALK, EQUIP_TOOL, WALK, BUILD; without it, just WALK,
// BUILD. Saved run state is matched against this shape node by node, so changing a list makes
// trees saved with the old one fail to restore.
BehaviourNode* make_tree(bool fetch_tool, std::initializer_list<BehaviourNodeKind> leaves) {
  BehaviourNode* sequence = nullptr;
  BehaviourNode* root = make_root_sequence(&sequence);
  append_tool_acquisition(sequence, fetch_tool);
  for (BehaviourNodeKind leaf : leaves) append(sequence, leaf);
  return root;
}

}  // namespace

// Must run while the sequence is still empty: tool_acquisition_resolved looks for these two leaves
// at positions 0 and 1.
void append_tool_acquisition(BehaviourNode* sequence, bool fetch_tool) {
  if (!sequence || !fetch_tool) return;
  append(sequence, BehaviourNodeKind::WALK);
  append(sequence, BehaviourNodeKind::EQUIP_TOOL);
}

BehaviourNode* make_task_behaviour(BehaviourNodeKind leaf, bool fetch_tool) {
  return make_tree(fetch_tool, {BehaviourNodeKind::WALK, leaf});
}

BehaviourNode* make_buildbehaviour(bool fetch_tool) { return make_task_behaviour(BehaviourNodeKind::BUILD, fetch_tool); }
BehaviourNode* make_sowbehaviour(bool fetch_tool) { return make_task_behaviour(BehaviourNodeKind::SOW, fetch_tool); }
BehaviourNode* make_reapbehaviour(bool fetch_tool) { return make_task_behaviour(BehaviourNodeKind::REAP, fetch_tool); }
BehaviourNode* make_gatherbehaviour(bool fetch_tool) { return make_task_behaviour(BehaviourNodeKind::GATHER, fetch_tool); }
BehaviourNode* make_woodcutbehaviour(bool fetch_tool) { return make_task_behaviour(BehaviourNodeKind::WOOD_CUT, fetch_tool); }
BehaviourNode* make_mineorebehaviour(bool fetch_tool) { return make_task_behaviour(BehaviourNodeKind::MINE_ORE, fetch_tool); }
BehaviourNode* make_eatbehaviour() { return make_task_behaviour(BehaviourNodeKind::EAT, false); }
BehaviourNode* make_sleepbehaviour() { return make_task_behaviour(BehaviourNodeKind::SLEEP, false); }

// The recipe leaf stands between the walk and the craft leaf, so this kind cannot use
// make_task_behaviour, which takes a single leaf after the walk.
BehaviourNode* make_craftbehaviour(bool fetch_tool) {
  return make_tree(fetch_tool, {BehaviourNodeKind::WALK, BehaviourNodeKind::SET_RECIPE, BehaviourNodeKind::CRAFT});
}

// The attack node walks to its prey itself: no walk leaf.
BehaviourNode* make_huntbehaviour(bool fetch_tool) { return make_tree(fetch_tool, {BehaviourNodeKind::ATTACK}); }

BehaviourNode* make_haulbehaviour() {
  return make_tree(false, {BehaviourNodeKind::WALK, BehaviourNodeKind::ITEM_PICKUP, BehaviourNodeKind::WALK,
                           BehaviourNodeKind::ITEM_DROP});
}

BehaviourNode* make_exchange_withdraw_behaviour() {
  return make_tree(false, {BehaviourNodeKind::WALK, BehaviourNodeKind::ITEM_DROP});
}

// Each of the three cart steps has its own walk in front of it, giving six leaves.
BehaviourNode* make_trade_run_behaviour() {
  return make_tree(false, {BehaviourNodeKind::WALK, BehaviourNodeKind::HITCH_CART, BehaviourNodeKind::WALK,
                           BehaviourNodeKind::CART_UNLOAD, BehaviourNodeKind::WALK, BehaviourNodeKind::UNHITCH_CART});
}

// Kinds are told apart by the address of their type record. Eight of them pass fetch_tool on; for
// the rest both values give the same tree, which is how restore_task_behaviour_execution finds out
// whether a kind takes a tool at all.
BehaviourNode* task_behaviour_with_tool_choice(const Task* task, bool fetch_tool) {
  if (!task) return nullptr;
  const Type_Info* kind = task->task_type;
  if (kind == &type_info_BuildTask) return make_buildbehaviour(fetch_tool);
  if (kind == &type_info_SowTask) return make_sowbehaviour(fetch_tool);
  if (kind == &type_info_ReapTask) return make_reapbehaviour(fetch_tool);
  if (kind == &type_info_GatherTask) return make_gatherbehaviour(fetch_tool);
  if (kind == &type_info_WoodCutTask) return make_woodcutbehaviour(fetch_tool);
  if (kind == &type_info_MineOreTask) return make_mineorebehaviour(fetch_tool);
  if (kind == &type_info_CraftTask) return make_craftbehaviour(fetch_tool);
  if (kind == &type_info_HuntTask) return make_huntbehaviour(fetch_tool);
  if (kind == &type_info_EatTask) return make_eatbehaviour();
  if (kind == &type_info_SleepTask) return make_sleepbehaviour();
  // These six types share one shape, and node records do not name the task type, so a tree saved
  // for one of them also fits the others.
  if (kind == &type_info_StockpileHaulTask || kind == &type_info_BuildsiteHaulTask ||
      kind == &type_info_CraftHaulTask || kind == &type_info_CartDeployTask || kind == &type_info_CartLoadTask ||
      kind == &type_info_ExchangeDepositTask) {
    return make_haulbehaviour();
  }
  if (kind == &type_info_ExchangeWithdrawTask) return make_exchange_withdraw_behaviour();
  if (kind == &type_info_TradeRunTask) return make_trade_run_behaviour();
  return nullptr;  // WalkTask and anything unknown
}

BehaviourNode* expected_task_behaviour(const Task* task) {
  if (!task) return nullptr;
  // An id of 0 means no tool is claimed. The answer follows the claim at the time of the call, so
  // it changes once the claim is cleared, even if the running tree was built with the tool leaves.
  return task_behaviour_with_tool_choice(task, static_cast<u64>(task->claimed_tool_id) != 0);
}
