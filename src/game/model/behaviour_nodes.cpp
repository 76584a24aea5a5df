// Behaviour nodes: kind codes, construction by code, and freeing. State: none of its own.
#include "game/model/behaviour_nodes.h"

namespace {

// One row per node record; the saved code is fixed by the table, not by the family's numbers.
struct Node_Kind_Row {
  BehaviourNodeKind kind;
  const Type_Info* type;
  BehaviourNode* (*make)();
  void (*free)(BehaviourNode* node);
};

template <typename T>
BehaviourNode* make_node() {
  // Every record embeds its BehaviourNode first, so the record's address is the node's.
  return reinterpret_cast<BehaviourNode*>(new T());
}

template <typename T>
void free_node(BehaviourNode* node) {
  delete reinterpret_cast<T*>(node);
}

#define NODE_ROW(kind, record) \
  {BehaviourNodeKind::kind, &type_info_##record, &make_node<record>, &free_node<record>}
const Node_Kind_Row node_kinds[] = {
    NODE_ROW(ROOT, BehaviourNode),          NODE_ROW(SEQUENCE, SequenceNode),
    NODE_ROW(BUILD, BuildNode),             NODE_ROW(CRAFT, CraftNode),
    NODE_ROW(SOW, SowNode),                 NODE_ROW(REAP, ReapNode),
    NODE_ROW(GATHER, GatherNode),           NODE_ROW(EAT, EatNode),
    NODE_ROW(SLEEP, SleepNode),             NODE_ROW(SET_RECIPE, SetRecipeNode),
    NODE_ROW(WALK, WalkNode),               NODE_ROW(WOOD_CUT, WoodCutNode),
    NODE_ROW(MINE_ORE, MineOreNode),        NODE_ROW(EQUIP_TOOL, EquipToolNode),
    NODE_ROW(ITEM_PICKUP, ItemPickupNode),  NODE_ROW(ITEM_DROP, ItemDropNode),
    NODE_ROW(HITCH_CART, HitchCartNode),    NODE_ROW(CART_UNLOAD, CartUnloadNode),
    NODE_ROW(UNHITCH_CART, UnhitchCartNode), NODE_ROW(ATTACK, AttackNode),
};
#undef NODE_ROW

const Node_Kind_Row* node_kind_row(const BehaviourNode* node) {
  for (const Node_Kind_Row& row : node_kinds) {
    if (row.type == node->type) return &row;
  }
  return nullptr;
}

}  // namespace

BehaviourNodeKind behaviour_node_kind(const BehaviourNode* node) {
  const Node_Kind_Row* row = node ? node_kind_row(node) : nullptr;
  return row ? row->kind : BehaviourNodeKind::NONE;
}

BehaviourNode* make_behaviour_node_kind(BehaviourNodeKind kind) {
  for (const Node_Kind_Row& row : node_kinds) {
    if (row.kind == kind) return row.make();
  }
  return nullptr;
}

void destroy_behaviour(BehaviourNode* node) {
  if (!node) return;
  for (BehaviourNode* child : node->children) destroy_behaviour(child);
  array_free(node->children);
  // Each record is freed as what it was made as; a node of no record can only be a bare base.
  const Node_Kind_Row* row = node_kind_row(node);
  if (row) row->free(node);
  else delete node;
}
