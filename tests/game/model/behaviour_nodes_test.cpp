// Behaviour nodes: kind codes both ways, defaults of a node made from a code, freeing a tree.
#include <gtest/gtest.h>

#include "game/model/behaviour_nodes.h"

namespace {

struct Kind_Row {
  const char* name;
  u8 code;
  const Type_Info* record;  // null: no node can be made for the code
};

// Codes 0 to 22 run without a gap, and 23 and 255 lie beyond them. Codes 0, 3 and 16 sit inside
// that range yet have no record, so a range check alone would not satisfy the table.
const Kind_Row kind_rows[] = {
    {"none", 0, nullptr},
    {"root", 1, &type_info_BehaviourNode},
    {"sequence", 2, &type_info_SequenceNode},
    {"selector has no record", 3, nullptr},
    {"build", 4, &type_info_BuildNode},
    {"craft", 5, &type_info_CraftNode},
    {"sow", 6, &type_info_SowNode},
    {"reap", 7, &type_info_ReapNode},
    {"gather", 8, &type_info_GatherNode},
    {"eat", 9, &type_info_EatNode},
    {"sleep", 10, &type_info_SleepNode},
    {"set recipe", 11, &type_info_SetRecipeNode},
    {"walk", 12, &type_info_WalkNode},
    {"wood cut", 13, &type_info_WoodCutNode},
    {"mine ore", 14, &type_info_MineOreNode},
    {"equip tool", 15, &type_info_EquipToolNode},
    {"haul has no record", 16, nullptr},
    {"item pickup", 17, &type_info_ItemPickupNode},
    {"item drop", 18, &type_info_ItemDropNode},
    {"hitch cart", 19, &type_info_HitchCartNode},
    {"cart unload", 20, &type_info_CartUnloadNode},
    {"unhitch cart", 21, &type_info_UnhitchCartNode},
    {"attack", 22, &type_info_AttackNode},
    {"first code past the table", 23, nullptr},
    {"largest code", 255, nullptr},
};

TEST(BehaviourNodes, KindCodesMakeTheirRecordAndMapBack) {
  for (const Kind_Row& row : kind_rows) {
    BehaviourNode* node = make_behaviour_node_kind(BehaviourNodeKind(row.code));
    if (!row.record) {
      EXPECT_EQ(node, nullptr) << row.name;
      continue;
    }
    // An ASSERT, because the lines after it read through the pointer.
    ASSERT_NE(node, nullptr) << row.name;
    EXPECT_EQ(node->type, row.record) << row.name;
    // The way back: code 12 makes a node carrying type_info_WalkNode, and that record must map to
    // 12 again.
    EXPECT_EQ(u8(behaviour_node_kind(node)), row.code) << row.name;
    EXPECT_FALSE(node->hasresolved) << row.name;
    // A fresh node already reads SUCCESS while hasresolved is false, so the result alone does not
    // tell whether a node has resolved.
    EXPECT_EQ(node->result, BehaviourReturnType::SUCCESS) << row.name;
    EXPECT_EQ(node->children.count, 0) << row.name;
    destroy_behaviour(node);
  }
}

TEST(BehaviourNodes, NodesOfNoRecordHaveKindNone) {
  EXPECT_EQ(behaviour_node_kind(nullptr), BehaviourNodeKind::NONE);
  // This node lives on the stack, so it is never passed to destroy_behaviour.
  BehaviourNode stranger;
  // A real record, but not one of a behaviour node: it must give NONE, just as a null type does.
  stranger.type = &type_info_Quorl;
  EXPECT_EQ(behaviour_node_kind(&stranger), BehaviourNodeKind::NONE);
  stranger.type = nullptr;
  EXPECT_EQ(behaviour_node_kind(&stranger), BehaviourNodeKind::NONE);
}

TEST(BehaviourNodes, WalkAndAttackStartCleared) {
  // The cast from the base pointer holds only while base sits at the very start of WalkNode; the
  // same goes for AttackNode below.
  auto* walk = reinterpret_cast<WalkNode*>(make_behaviour_node_kind(BehaviourNodeKind::WALK));
  ASSERT_NE(walk, nullptr);
  EXPECT_FALSE(walk->hascalculatedpath || walk->path_continues || walk->hastargetpos || walk->handoff_pending);
  EXPECT_EQ(walk->target_tile, (vec2l{0, 0}));
  EXPECT_EQ(walk->handoff_tile, (vec2l{0, 0}));
  destroy_behaviour(&walk->base);

  auto* attack = reinterpret_cast<AttackNode*>(make_behaviour_node_kind(BehaviourNodeKind::ATTACK));
  ASSERT_NE(attack, nullptr);
  EXPECT_FALSE(attack->hascalculatedpath);
  EXPECT_EQ(attack->repath_timer, 0.0f);
  EXPECT_EQ(attack->attack_timer, 0.0f);
  EXPECT_EQ(attack->last_target_tile, (vec2l{0, 0}));
  EXPECT_EQ(attack->path_endpoint, (vec2l{0, 0}));
  destroy_behaviour(&attack->base);
}

// The sanitizer build reports any node or children array this leaves behind.
TEST(BehaviourNodes, DestroyFreesAWholeTreeOfMixedRecords) {
  // Destroying null must be a harmless no-op.
  destroy_behaviour(nullptr);
  BehaviourNode* root = make_behaviour_node_kind(BehaviourNodeKind::ROOT);
  BehaviourNode* sequence = make_behaviour_node_kind(BehaviourNodeKind::SEQUENCE);
  // From here the root's children array is what leads to the sequence, so only the root is
  // destroyed at the end.
  array_add(root->children, sequence);
  for (BehaviourNodeKind kind : {BehaviourNodeKind::WALK, BehaviourNodeKind::SLEEP, BehaviourNodeKind::ATTACK}) {
    array_add(sequence->children, make_behaviour_node_kind(kind));
  }
  ASSERT_EQ(sequence->children.count, 3);
  // This one call has to go two levels down, to the walk, sleep and attack nodes under the
  // sequence, and free both children arrays.
  destroy_behaviour(root);
}

}  // namespace
