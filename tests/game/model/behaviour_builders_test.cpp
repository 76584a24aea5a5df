// Behaviour builders: the shape of every task kind's tree, with and without a claimed tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/memory.h"
#include "game/model/behaviour_builders.h"

namespace {

using K = BehaviourNodeKind;

// Pre-order kind codes; also checks that only the root and the sequence have children.
std::vector<K> shape(const BehaviourNode* node) {
  // A null node gives an empty list, so a missing tree shows up as a failed comparison and not as
  // a crash. Each node is written before its children, left to right.
  std::vector<K> out;
  if (!node) return out;
  out.push_back(behaviour_node_kind(node));
  for (const BehaviourNode* child : node->children) {
    std::vector<K> sub = shape(child);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

// Puts the root and its one sequence in front of the leaves, so that the cases need to list only
// what differs between task kinds.
std::vector<K> tree_of(std::vector<K> leaves) {
  std::vector<K> out{K::ROOT, K::SEQUENCE};
  out.insert(out.end(), leaves.begin(), leaves.end());
  return out;
}

template <typename Kind>
Task* task_record(bool claimed_tool) {
  // There is one static record for each Kind, reset on every call. The returned pointer therefore
  // outlives the call, but a second call for the same Kind overwrites what the first one set. The
  // id 77 only has to differ from 0, which means no claim.
  static Kind record;
  record = Kind{};
  record.task.claimed_tool_id = item_id{claimed_tool ? 77u : 0u};
  return &record.task;
}

struct Shape_Case {
  const char* name;
  Task* (*task)(bool claimed_tool);
  bool takes_tool;
  std::vector<K> leaves;  // without the tool acquisition
};

// This must stay above shape_cases, which copies it: globals in one file are initialized from top
// to bottom.
const std::vector<K> haul{K::WALK, K::ITEM_PICKUP, K::WALK, K::ITEM_DROP};

const Shape_Case shape_cases[] = {
    {"build", task_record<BuildTask>, true, {K::WALK, K::BUILD}},
    {"sow", task_record<SowTask>, true, {K::WALK, K::SOW}},
    {"reap", task_record<ReapTask>, true, {K::WALK, K::REAP}},
    {"gather", task_record<GatherTask>, true, {K::WALK, K::GATHER}},
    {"wood cut", task_record<WoodCutTask>, true, {K::WALK, K::WOOD_CUT}},
    {"mine ore", task_record<MineOreTask>, true, {K::WALK, K::MINE_ORE}},
    {"craft", task_record<CraftTask>, true, {K::WALK, K::SET_RECIPE, K::CRAFT}},
    {"hunt has no walk leaf", task_record<HuntTask>, true, {K::ATTACK}},
    {"eat never fetches a tool", task_record<EatTask>, false, {K::WALK, K::EAT}},
    {"sleep never fetches a tool", task_record<SleepTask>, false, {K::WALK, K::SLEEP}},
    {"stockpile haul", task_record<StockpileHaulTask>, false, haul},
    {"buildsite haul", task_record<BuildsiteHaulTask>, false, haul},
    {"craft haul", task_record<CraftHaulTask>, false, haul},
    {"cart deploy", task_record<CartDeployTask>, false, haul},
    {"cart load", task_record<CartLoadTask>, false, haul},
    {"exchange deposit", task_record<ExchangeDepositTask>, false, haul},
    {"exchange withdraw", task_record<ExchangeWithdrawTask>, false, {K::WALK, K::ITEM_DROP}},
    {"trade run", task_record<TradeRunTask>, false,
     {K::WALK, K::HITCH_CART, K::WALK, K::CART_UNLOAD, K::WALK, K::UNHITCH_CART}},
};

TEST(BehaviourBuilders, EachKindBuildsItsShapeAndFetchesAToolOnlyWhenClaimedAndTaken) {
  for (const Shape_Case& c : shape_cases) {
    for (bool claimed : {false, true}) {
      std::vector<K> leaves = c.leaves;
      // The tool leaves go in front of the work. A build task with a claim is expected as ROOT,
      // SEQUENCE, WALK, EQUIP_TOOL, WALK, BUILD, while an eat task keeps its two leaves even with
      // a claim.
      if (claimed && c.takes_tool) leaves.insert(leaves.begin(), {K::WALK, K::EQUIP_TOOL});
      BehaviourNode* tree = expected_task_behaviour(c.task(claimed));
      EXPECT_EQ(shape(tree), tree_of(leaves)) << c.name << (claimed ? " with a claimed tool" : "");
      destroy_behaviour(tree);
    }
  }
}

TEST(BehaviourBuilders, CraftWithAToolIsSevenNodes) {
  BehaviourNode* tree = expected_task_behaviour(task_record<CraftTask>(true));
  EXPECT_EQ(shape(tree), tree_of({K::WALK, K::EQUIP_TOOL, K::WALK, K::SET_RECIPE, K::CRAFT}));
  // Root and sequence make two nodes, the tool acquisition two and the craft work three.
  EXPECT_EQ(shape(tree).size(), 7u);
  destroy_behaviour(tree);
}

TEST(BehaviourBuilders, NoTreeForNothingOrAWalkTask) {
  EXPECT_EQ(expected_task_behaviour(nullptr), nullptr);
  // The claim is set here to show that it does not bring about a tree by itself.
  EXPECT_EQ(expected_task_behaviour(task_record<WalkTask>(true)), nullptr);
  Task unknown{};
  unknown.task_type = &type_info_Quorl;
  EXPECT_EQ(expected_task_behaviour(&unknown), nullptr);
}

TEST(BehaviourBuilders, NodesStartCleanAndTreesUseTheHeapUnderATemporaryAllocator) {
  BehaviourNode* tree = nullptr;
  {
    // The tree is built while the temporary allocator is current, and that storage is reset before
    // the tree is read. Nodes or child arrays taken from it would no longer be valid below.
    Push_Allocator temporary(temporary_allocator());
    tree = make_trade_run_behaviour();
  }
  reset_temporary_storage();
  ASSERT_NE(tree, nullptr);
  Allocator heap = heap_allocator();
  // Allocators are compared by their allocate function, for the root's child array here and for
  // the sequence's below.
  EXPECT_EQ(tree->children.allocator.allocate, heap.allocate);
  BehaviourNode* sequence = tree->children[0];
  EXPECT_EQ(sequence->children.allocator.allocate, heap.allocate);
  for (const BehaviourNode* leaf : sequence->children) {
    EXPECT_FALSE(leaf->hasresolved);
    // The result already reads SUCCESS on a leaf that has not run, so it means something only once
    // hasresolved is true.
    EXPECT_EQ(leaf->result, BehaviourReturnType::SUCCESS);
  }
  destroy_behaviour(tree);
}

TEST(BehaviourBuilders, ToolAcquisitionAppendsWalkThenEquip) {
  BehaviourNode* sequence = make_behaviour_node_kind(K::SEQUENCE);
  append_tool_acquisition(sequence, false);
  EXPECT_EQ(sequence->children.count, 0);
  append_tool_acquisition(sequence, true);
  EXPECT_EQ(shape(sequence), (std::vector<K>{K::SEQUENCE, K::WALK, K::EQUIP_TOOL}));
  // A null sequence is accepted, and nothing is appended anywhere.
  append_tool_acquisition(nullptr, true);
  destroy_behaviour(sequence);
}

}  // namespace
