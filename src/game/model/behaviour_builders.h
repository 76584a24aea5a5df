#pragma once
// The fixed behaviour tree of each task kind: root, one sequence, and the kind's leaves in run
// order, with an optional tool acquisition (walk to the tool, equip it) at the front.
// State: none; each builder returns a new tree that the caller owns and frees with
// destroy_behaviour.
#include "game/model/behaviour_nodes.h"

// Appends a walk and an equip node when fetch_tool is set.
void append_tool_acquisition(BehaviourNode* sequence, bool fetch_tool);
// Root, sequence, [tool acquisition], walk, then one leaf of the kind.
BehaviourNode* make_task_behaviour(BehaviourNodeKind leaf, bool fetch_tool);

BehaviourNode* make_buildbehaviour(bool fetch_tool);
BehaviourNode* make_sowbehaviour(bool fetch_tool);
BehaviourNode* make_reapbehaviour(bool fetch_tool);
BehaviourNode* make_gatherbehaviour(bool fetch_tool);
BehaviourNode* make_woodcutbehaviour(bool fetch_tool);
BehaviourNode* make_mineorebehaviour(bool fetch_tool);
BehaviourNode* make_eatbehaviour();
BehaviourNode* make_sleepbehaviour();
BehaviourNode* make_craftbehaviour(bool fetch_tool);
BehaviourNode* make_huntbehaviour(bool fetch_tool);
// The six haul-like kinds: walk to the goods, pick up, walk to the destination, drop.
BehaviourNode* make_haulbehaviour();
BehaviourNode* make_exchange_withdraw_behaviour();
BehaviourNode* make_trade_run_behaviour();

// The tree the task's kind runs, fetching a tool exactly when the task has claimed one and the
// kind takes tools; null for no task, a WalkTask and any kind without a tree.
BehaviourNode* expected_task_behaviour(const Task* task);
// The same with the tool acquisition decided by the caller (kinds that never take a tool
// ignore it). Restoring saved state uses it to try the shape a tree had before its tool was
// equipped.
BehaviourNode* task_behaviour_with_tool_choice(const Task* task, bool fetch_tool);
