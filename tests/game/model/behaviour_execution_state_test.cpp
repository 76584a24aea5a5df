// Saved behaviour run state: golden bytes, the node bound, the reader's checks on mutated and
// truncated records, walk flags, resuming after a finished leaf, and the tool-shape retry.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "game/model/behaviour_builders.h"
#include "game/model/behaviour_execution_state.h"

namespace behaviour_execution_state_test {

namespace {

using K = BehaviourNodeKind;

// Owns its bytes and frees them when it goes out of scope, so a test that stops at a failed ASSERT
// does not leak them.
struct Blob {
  Array<u8> bytes{};
  Blob() = default;
  explicit Blob(const std::vector<u8>& v) {
    for (u8 b : v) execution_blob_append(&bytes, b);
  }
  ~Blob() { array_free(bytes); }
  std::vector<u8> vector() const { return std::vector<u8>(bytes.begin(), bytes.end()); }
};

// Owns a whole tree and destroys it at the end of the scope. The root may be null, and restore may
// fill it in later through its address. leaf() relies on the shape of root, one sequence, then
// leaves, and checks no index.
struct Tree {
  BehaviourNode* root = nullptr;
  explicit Tree(BehaviourNode* r) : root(r) {}
  ~Tree() { destroy_behaviour(root); }
  BehaviourNode* leaf(s64 i) const { return root->children[0]->children[i]; }
};

// An unchecked cast that works because a concrete node begins with its base node. The caller must
// already know the node's kind.
template <typename T>
T* as(BehaviourNode* node) {
  return reinterpret_cast<T*>(node);
}

void resolve(BehaviourNode* node, BehaviourReturnType result) {
  node->hasresolved = true;
  node->result = result;
}

// A haul under way: the first walk found its target (5, -3) and finished.
BehaviourNode* running_haul() {
  BehaviourNode* root = make_haulbehaviour();
  BehaviourNode* walk = root->children[0]->children[0];
  as<WalkNode>(walk)->hastargetpos = true;
  as<WalkNode>(walk)->target_tile = {5, -3};
  resolve(walk, BehaviourReturnType::SUCCESS);
  return root;
}

// Writes the low byte first: 5 becomes 05 and seven zero bytes, and -3 becomes FD and seven FF
// bytes. The cast to u64 comes before the shift, so the sign plays no part in it.
std::vector<u8> le64(s64 v) {
  std::vector<u8> out;
  for (int i = 0; i < 8; i++) out.push_back(u8(u64(v) >> (8 * i)));
  return out;
}

std::vector<u8> golden_running_haul() {
  // Each record opens with seven bytes: the kind, the resolved flag, the result, the child count
  // from byte 3 and the active child from byte 5. The active child equals the number of resolved
  // children, which is 1 in this sequence. A walk adds a flag byte and four s64 values, so it
  // takes 40 bytes.
  std::vector<u8> g = {1, 0, 0, 1, 0, 0, 0,    // root: one child, none resolved
                       2, 0, 0, 4, 0, 1, 0,    // sequence: four children, the first resolved
                       12, 1, 0, 0, 0, 0, 0,   // walk: resolved SUCCESS
                       0x04};                  // hastargetpos
  // The target tile comes first, then the hand-off tile, which is unset here.
  for (s64 v : {s64(5), s64(-3), s64(0), s64(0)}) {
    std::vector<u8> b = le64(v);
    g.insert(g.end(), b.begin(), b.end());
  }
  g.insert(g.end(), {17, 0, 0, 0, 0, 0, 0});  // item pickup
  g.insert(g.end(), {12, 0, 0, 0, 0, 0, 0, 0});
  g.insert(g.end(), 32, 0);                    // second walk untouched
  g.insert(g.end(), {18, 0, 0, 0, 0, 0, 0});   // item drop
  return g;
}

bool serialize(const BehaviourNode* root, Blob& blob) {
  // The counter runs across a whole tree, so each call starts it again at zero.
  u32 counter = 0;
  return serialize_behaviour_execution(root, &blob.bytes, &counter);
}

// Restores onto the given expected tree (validate) or, with none, builds a tree from the blob.
bool restore(const Blob& blob, BehaviourNode** tree, bool validate, s64* end = nullptr) {
  s64 cursor = 0;
  u32 counter = 0;
  bool ok = restore_behaviour_execution(&blob.bytes, &cursor, tree, &counter, validate);
  // The end position is reported on failure too, since the caller reads it together with the
  // result.
  if (end) *end = cursor;
  return ok;
}

TEST(BehaviourExecutionState, RunningHaulTreeSavesToGoldenBytes) {
  Tree tree(running_haul());
  Blob blob;
  ASSERT_TRUE(serialize(tree.root, blob));
  // Six headers of 7 bytes make 42, and the two walks add 33 bytes each: 42 + 66 = 108.
  EXPECT_EQ(blob.bytes.count, 108);
  EXPECT_EQ(blob.vector(), golden_running_haul());
}

TEST(BehaviourExecutionState, GoldenBytesRestoreBothWays) {
  Blob blob(golden_running_haul());
  for (bool validate : {true, false}) {
    // With validation the records are read onto a tree that already has the haul's shape. Without
    // it the root starts null and the reader builds the nodes itself.
    Tree tree(validate ? make_haulbehaviour() : nullptr);
    s64 end = 0;
    ASSERT_TRUE(restore(blob, &tree.root, validate, &end)) << validate;
    EXPECT_EQ(end, 108);
    auto* walk = as<WalkNode>(tree.leaf(0));
    EXPECT_TRUE(walk->base.hasresolved);
    EXPECT_TRUE(walk->hastargetpos);
    EXPECT_EQ(walk->target_tile, (vec2l{5, -3}));
    EXPECT_FALSE(tree.leaf(1)->hasresolved);
    // Writing the restored tree again must give the same bytes, which also covers the fields that
    // are not compared one by one above.
    Blob again;
    ASSERT_TRUE(serialize(tree.root, again));
    EXPECT_EQ(again.vector(), golden_running_haul()) << validate;
  }
}

TEST(BehaviourExecutionState, AttackFieldsRoundTripIn48Bytes) {
  Tree saved(make_huntbehaviour(false));
  auto* attack = as<AttackNode>(saved.leaf(0));
  attack->hascalculatedpath = true;
  attack->repath_timer = 0.25f;
  attack->attack_timer = 1.5f;
  attack->last_target_tile = {-7, 9};
  // 1 << 40 does not fit in 32 bits, so a coordinate cut to 32 bits on the way would be noticed.
  attack->path_endpoint = {1LL << 40, -2};
  Blob blob;
  ASSERT_TRUE(serialize(saved.root, blob));
  // The attack record is a 7-byte header, one flag byte, two 4-byte timers and two tiles of 16
  // bytes: 7 + 1 + 8 + 32 = 48. It follows two bare headers, so its kind is at offset 14.
  EXPECT_EQ(blob.bytes.count, 7 + 7 + 48);
  EXPECT_EQ(blob.bytes[14], u8(K::ATTACK));

  Tree restored(make_huntbehaviour(false));
  ASSERT_TRUE(restore(blob, &restored.root, true));
  auto* back = as<AttackNode>(restored.leaf(0));
  EXPECT_TRUE(back->hascalculatedpath);
  EXPECT_EQ(back->repath_timer, 0.25f);
  EXPECT_EQ(back->attack_timer, 1.5f);
  EXPECT_EQ(back->last_target_tile, (vec2l{-7, 9}));
  EXPECT_EQ(back->path_endpoint, (vec2l{1LL << 40, -2}));
}

// Root, sequence and `leaves` eat leaves.
BehaviourNode* wide_tree(s64 leaves) {
  BehaviourNode* root = make_behaviour_node_kind(K::ROOT);
  BehaviourNode* sequence = make_behaviour_node_kind(K::SEQUENCE);
  array_add(root->children, sequence);
  for (s64 i = 0; i < leaves; i++) array_add(sequence->children, make_behaviour_node_kind(K::EAT));
  return root;
}

TEST(BehaviourExecutionState, At256NodesPassesAnd257FailsBothWays) {
  // The root and the sequence count as well: 254 leaves make 256 nodes, and 255 leaves make 257.
  Tree fits(wide_tree(254));
  Tree too_many(wide_tree(255));
  Blob blob;
  ASSERT_TRUE(serialize(fits.root, blob));
  Blob refused;
  EXPECT_FALSE(serialize(too_many.root, refused));

  Tree from_blob(nullptr);
  EXPECT_TRUE(restore(blob, &from_blob.root, false));
  EXPECT_EQ(from_blob.root->children[0]->children.count, 254);
  Tree onto(wide_tree(254));
  EXPECT_TRUE(restore(blob, &onto.root, true));

  // The same records with one leaf more: the sequence's count says 255.
  std::vector<u8> bytes = blob.vector();
  // Offset 10 is the low byte of the sequence's child count: 7 bytes of root, then byte 3 of the
  // next header. An eat leaf is a bare header, so the seven bytes added below are a complete
  // record and only the node bound is broken.
  bytes[10] = 255;
  bytes.insert(bytes.end(), {u8(K::EAT), 0, 0, 0, 0, 0, 0});
  Blob long_blob(bytes);
  Tree none(nullptr);
  EXPECT_FALSE(restore(long_blob, &none.root, false));
  Tree expected(wide_tree(255));
  EXPECT_FALSE(restore(long_blob, &expected.root, true));
}

TEST(BehaviourExecutionState, WriterRefusesMalformedTrees) {
  {
    Tree tree(make_haulbehaviour());
    // Resolved children must come first without a gap, because a sequence finishes its leaves in
    // order.
    resolve(tree.leaf(1), BehaviourReturnType::SUCCESS);  // resolved after an unresolved walk
    Blob blob;
    EXPECT_FALSE(serialize(tree.root, blob));
  }
  {
    Tree tree(make_haulbehaviour());
    tree.leaf(2)->type = &type_info_Quorl;  // a node of no record
    Blob blob;
    EXPECT_FALSE(serialize(tree.root, blob));
    // The real type goes back before the tree is destroyed, so that destroy_behaviour meets a node
    // it knows.
    tree.leaf(2)->type = &type_info_WalkNode;
  }
  {
    Tree tree(make_haulbehaviour());
    // The leaf is kept aside while its slot is null. Without putting it back, the tree's
    // destructor would not reach it and it would leak.
    BehaviourNode* kept = tree.leaf(3);
    tree.root->children[0]->children[3] = nullptr;
    Blob blob;
    EXPECT_FALSE(serialize(tree.root, blob));
    tree.root->children[0]->children[3] = kept;
  }
  u32 counter = 0;
  Blob blob;
  // A null root, a null byte array and a null counter are each refused, with the other two
  // arguments valid.
  EXPECT_FALSE(serialize_behaviour_execution(nullptr, &blob.bytes, &counter));
  Tree tree(make_eatbehaviour());
  EXPECT_FALSE(serialize_behaviour_execution(tree.root, nullptr, &counter));
  EXPECT_FALSE(serialize_behaviour_execution(tree.root, &blob.bytes, nullptr));
}

struct Mutation {
  const char* name;
  s64 offset;
  u8 value;
  bool well_formed_alone = false;  // a valid shorter tree by itself: only trailing bytes betray it
};

// Offsets into the golden haul: root 0, sequence 7, walk 14 (flags 21), pickup 54, walk 61, drop 101.
const Mutation refused_mutations[] = {
    {"root kind NONE", 0, 0},
    {"selector in place of the pickup", 54, 3},
    {"haul in place of the pickup", 54, 16},
    {"kind past the table", 54, 23},
    {"resolved above 1", 15, 2},
    {"result above 2", 16, 3},
    {"active child above the child count", 12, 5},
    {"active child differs from the resolved children", 12, 0},
    {"resolved child after an unresolved one", 62, 1},
    {"walk flags with bit 4", 21, 0x10},
    {"a leaf that claims a child", 57, 1},
    {"a root without children", 3, 0},
    {"a sequence with a child fewer", 10, 3, true},
};

TEST(BehaviourExecutionState, ReaderRefusesMutatedRecordsBothWays) {
  for (const Mutation& m : refused_mutations) {
    // Every row starts again from the golden bytes, so its one changed byte is the only fault. For
    // example, offset 62 is the resolved flag of the second walk, and setting it leaves the
    // unresolved pickup at 54 in front of a resolved leaf.
    std::vector<u8> bytes = golden_running_haul();
    bytes[m.offset] = m.value;
    Blob blob(bytes);
    // The expected tree is new for each row, so that nothing a refused restore wrote can affect
    // the next one.
    Tree expected(make_haulbehaviour());
    EXPECT_FALSE(restore(blob, &expected.root, true)) << m.name << " onto the expected tree";
    Tree built(nullptr);
    s64 end = 0;
    bool ok = restore(blob, &built.root, false, &end);
    // With a sequence count of 3 the reader takes three leaves and stops at offset 101, leaving
    // the 7 bytes of the drop unread. The result is a proper tree, so a caller without an expected
    // tree must compare the end position with the blob's size. The expected tree has four leaves
    // and refuses it at once.
    if (m.well_formed_alone) {
      EXPECT_TRUE(ok && end < blob.bytes.count) << m.name << " from the blob alone";
    } else {
      EXPECT_FALSE(ok) << m.name << " from the blob alone";
    }
  }
}

TEST(BehaviourExecutionState, EveryTruncationFails) {
  std::vector<u8> golden = golden_running_haul();
  // The lengths run from 0 to 107; the full 108 bytes are left out because they must succeed. The
  // cuts fall between records as well as inside them.
  for (size_t length = 0; length < golden.size(); length++) {
    Blob blob(std::vector<u8>(golden.begin(), golden.begin() + s64(length)));
    Tree expected(make_haulbehaviour());
    EXPECT_FALSE(restore(blob, &expected.root, true)) << length;
    Tree built(nullptr);
    EXPECT_FALSE(restore(blob, &built.root, false)) << length;
  }
}

TEST(BehaviourExecutionState, ReaderWithoutAnExpectedTreeRefusesToValidate) {
  Blob blob(golden_running_haul());
  Tree none(nullptr);
  // Asking for validation with no tree to compare against is an error. The reader does not fall
  // back to building one, and the root stays null.
  EXPECT_FALSE(restore(blob, &none.root, true));
  EXPECT_EQ(none.root, nullptr);
}

TEST(BehaviourExecutionState, WalkHandOffIsDroppedOnRestore) {
  struct Case {
    const char* name;
    u8 flags;
    bool has_path, continues, has_target, handoff;
    vec2l handoff_tile;
  };
  const Case cases[] = {
      {"hand-off pending: plan again toward the kept target", 0x0F, false, false, true, false, {0, 0}},
      {"no hand-off: all kept as saved", 0x07, true, true, true, false, {40, 41}},
  };
  for (const Case& c : cases) {
    std::vector<u8> bytes = golden_running_haul();
    // Offset 21 is the walk's flag byte, just after its header at 14. 0x07 sets the path,
    // continuation and target flags, and 0x08 is the pending hand-off. With 0x0F the restore keeps
    // only the target, so the walk has to plan its path again.
    bytes[21] = c.flags;
    std::vector<u8> handoff_x = le64(40), handoff_y = le64(41);
    // The hand-off x is at 38, after the flag byte at 21 and the 16 bytes of the target tile; the
    // y follows at 46. Both cases save the tile (40, 41), so the zero tile expected in the first
    // shows that the restore cleared it.
    std::copy(handoff_x.begin(), handoff_x.end(), bytes.begin() + 38);
    std::copy(handoff_y.begin(), handoff_y.end(), bytes.begin() + 46);
    Blob blob(bytes);
    Tree tree(make_haulbehaviour());
    ASSERT_TRUE(restore(blob, &tree.root, true)) << c.name;
    auto* walk = as<WalkNode>(tree.leaf(0));
    EXPECT_EQ(walk->hascalculatedpath, c.has_path) << c.name;
    EXPECT_EQ(walk->path_continues, c.continues) << c.name;
    EXPECT_EQ(walk->hastargetpos, c.has_target) << c.name;
    EXPECT_EQ(walk->handoff_pending, c.handoff) << c.name;
    EXPECT_EQ(walk->target_tile, (vec2l{5, -3})) << c.name;
    EXPECT_EQ(walk->handoff_tile, c.handoff_tile) << c.name;
  }
}

TEST(BehaviourExecutionState, FinishedWalkStaysFinishedOnAFreshTree) {
  Tree saved(make_buildbehaviour(false));
  resolve(saved.leaf(0), BehaviourReturnType::SUCCESS);
  Blob blob;
  ASSERT_TRUE(serialize(saved.root, blob));
  Tree fresh(make_buildbehaviour(false));
  ASSERT_TRUE(restore(blob, &fresh.root, true));
  EXPECT_TRUE(fresh.leaf(0)->hasresolved);
  EXPECT_EQ(fresh.leaf(0)->result, BehaviourReturnType::SUCCESS);
  // The build leaf is still open behind a finished walk, so a resumed task goes on with the work
  // and does not walk again.
  EXPECT_FALSE(fresh.leaf(1)->hasresolved);
  EXPECT_EQ(behaviour_node_kind(fresh.leaf(1)), K::BUILD);
}

TEST(BehaviourExecutionState, BlobValuesAreLittleEndianAndTakesFailWithoutChange) {
  Blob blob;
  // The type of the argument decides how many bytes are written, hence the casts on the integer
  // values. The six values take 2 + 4 + 4 + 8 + 8 + 8 = 34 bytes.
  execution_blob_append(&blob.bytes, u16(0x0102));
  execution_blob_append(&blob.bytes, u32(0x03040506));
  execution_blob_append(&blob.bytes, 1.0f);
  execution_blob_append(&blob.bytes, s64(-2));
  execution_blob_append(&blob.bytes, u64(0x1122334455667788ULL));
  execution_blob_append(&blob.bytes, 2.0);
  // The last four bytes are 1.0f, whose bits are 0x3F800000, low byte first.
  std::vector<u8> expected = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x00, 0x00, 0x80, 0x3F};
  std::vector<u8> minus_two = le64(-2);
  expected.insert(expected.end(), minus_two.begin(), minus_two.end());
  expected.insert(expected.end(), {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0x40});
  EXPECT_EQ(blob.vector(), expected);

  s64 cursor = 0;
  u16 a = 0;
  u32 b = 0;
  f32 c = 0;
  s64 d = 0;
  u64 e = 0;
  f64 f = 0;
  ASSERT_TRUE(execution_blob_take(&blob.bytes, &cursor, &a) && execution_blob_take(&blob.bytes, &cursor, &b) &&
              execution_blob_take(&blob.bytes, &cursor, &c) && execution_blob_take(&blob.bytes, &cursor, &d) &&
              execution_blob_take(&blob.bytes, &cursor, &e) && execution_blob_take(&blob.bytes, &cursor, &f));
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0x03040506u);
  EXPECT_EQ(c, 1.0f);
  EXPECT_EQ(d, -2);
  EXPECT_EQ(e, 0x1122334455667788ULL);
  EXPECT_EQ(f, 2.0);
  // The takes must follow the order and types of the appends; the cursor then ends exactly at the
  // size.
  EXPECT_EQ(cursor, blob.bytes.count);

  struct Case {
    const char* name;
    s64 cursor;
  };
  // Seven bytes before the end is inside the blob, but a u64 needs eight, so a check of the start
  // position alone would not be enough.
  const Case refused[] = {{"past the end", blob.bytes.count - 7}, {"negative", -1}, {"far past the end", 1 << 20}};
  for (const Case& r : refused) {
    s64 at = r.cursor;
    u64 value = 99;
    EXPECT_FALSE(execution_blob_take(&blob.bytes, &at, &value)) << r.name;
    // A refused take moves neither the cursor nor the output, so the caller's values are still the
    // ones it set.
    EXPECT_EQ(at, r.cursor) << r.name;
    EXPECT_EQ(value, 99u) << r.name;
  }
  u8 byte = 0;
  EXPECT_FALSE(execution_blob_take(nullptr, &cursor, &byte));
  // The cursor goes back to the start, where a byte is available, so that the null output is the
  // only reason left for the last call to fail.
  cursor = 0;
  EXPECT_FALSE(execution_blob_take(&blob.bytes, nullptr, &byte));
  // The cast gives the null pointer a type, since a bare nullptr does not say which value is to be
  // taken.
  EXPECT_FALSE(execution_blob_take(&blob.bytes, &cursor, static_cast<u8*>(nullptr)));
}

// The tree a task had when its tool acquisition ran, saved after the equip cleared the claim.
struct Tool_Case {
  const char* name;
  // These resolve leaf 0, the walk to the tool, and leaf 1, the equip, before the tree is saved.
  bool walk_done, equip_done;
  bool restores;
};

TEST(BehaviourExecutionState, SavedToolAcquisitionRestoresAfterTheClaimWasCleared) {
  const Tool_Case cases[] = {
      {"tool in hand", true, true, true},
      {"equip not finished", true, false, false},
      {"walk to the tool not finished", false, false, false},
  };
  for (const Tool_Case& c : cases) {
    WoodCutTask task{};
    task.task.claimed_tool_id = item_id{77};
    Tree saved(expected_task_behaviour(&task.task));
    // The four leaves are WALK, EQUIP_TOOL, WALK and WOOD_CUT.
    ASSERT_EQ(saved.root->children[0]->children.count, 4);
    if (c.walk_done) resolve(saved.leaf(0), BehaviourReturnType::SUCCESS);
    if (c.equip_done) resolve(saved.leaf(1), BehaviourReturnType::SUCCESS);
    Blob blob;
    ASSERT_TRUE(serialize(saved.root, blob));

    // Without the claim the task's own tree has only WALK and WOOD_CUT, so the four saved leaves
    // do not fit it. The restore may then use the shape with the tool, but only if the equip had
    // finished; otherwise the task would resume an acquisition whose claim is gone.
    task.task.claimed_tool_id = item_id{0};
    s64 cursor = 0;
    Tree restored(restore_task_behaviour_execution(&task.task, &blob.bytes, &cursor));
    EXPECT_EQ(restored.root != nullptr, c.restores) << c.name;
    // A refused case has no tree to look into, so the checks below are for the restored one only.
    if (!restored.root) continue;
    EXPECT_EQ(cursor, blob.bytes.count) << c.name;
    ASSERT_EQ(restored.root->children[0]->children.count, 4) << c.name;
    EXPECT_TRUE(restored.leaf(1)->hasresolved) << c.name;
    EXPECT_EQ(behaviour_node_kind(restored.leaf(3)), K::WOOD_CUT) << c.name;
    // The walk to the work is the next leaf to run, with the tool leaves already behind it.
    EXPECT_FALSE(restored.leaf(2)->hasresolved) << c.name;
  }
}

TEST(BehaviourExecutionState, TaskRestoreFailsCleanlyForOtherShapes) {
  // A sleep tree never takes a tool: a four-leaf blob does not become one.
  Tree tool_shaped(make_buildbehaviour(true));
  resolve(tool_shaped.leaf(0), BehaviourReturnType::SUCCESS);
  resolve(tool_shaped.leaf(1), BehaviourReturnType::SUCCESS);
  Blob blob;
  ASSERT_TRUE(serialize(tool_shaped.root, blob));
  SleepTask sleep{};
  // The cursor is set back to zero before each attempt that should read the blob from its start.
  s64 cursor = 0;
  EXPECT_EQ(restore_task_behaviour_execution(&sleep.task, &blob.bytes, &cursor), nullptr);
  // The build task still holds its claim: only its own (tool) shape is tried, and it fits.
  BuildTask build{};
  build.task.claimed_tool_id = item_id{5};
  cursor = 0;
  Tree restored(restore_task_behaviour_execution(&build.task, &blob.bytes, &cursor));
  EXPECT_NE(restored.root, nullptr);
  // A walk task has no tree at all.
  WalkTask walk{};
  cursor = 0;
  EXPECT_EQ(restore_task_behaviour_execution(&walk.task, &blob.bytes, &cursor), nullptr);
  EXPECT_EQ(restore_task_behaviour_execution(nullptr, &blob.bytes, &cursor), nullptr);
}

// Every byte of a tool-shaped blob replaced by a few values: the reader either refuses (and
// leaves nothing allocated, which the sanitizer build checks) or gives a tree that writes back.
TEST(BehaviourExecutionState, MutatedBytesNeverGiveAMalformedTree) {
  WoodCutTask task{};
  task.task.claimed_tool_id = item_id{77};
  Tree saved(expected_task_behaviour(&task.task));
  resolve(saved.leaf(0), BehaviourReturnType::SUCCESS);
  resolve(saved.leaf(1), BehaviourReturnType::SUCCESS);
  Blob golden;
  ASSERT_TRUE(serialize(saved.root, golden));
  // Clearing the claim sends the task restore down the tool-shape retry for the unchanged bytes.
  task.task.claimed_tool_id = item_id{0};
  s64 accepted = 0;
  for (s64 at = 0; at < golden.bytes.count; at++) {
    // 0 and 1 are valid flags, 2 and 3 lie at or just past the limits of flags and results, and 12
    // is the kind of a walk. The two large values go past most of these ranges.
    for (u8 value : {u8(0), u8(1), u8(2), u8(3), u8(12), u8(0x7F), u8(0xFF)}) {
      std::vector<u8> bytes = golden.vector();
      bytes[at] = value;
      Blob blob(bytes);
      s64 cursor = 0;
      Tree from_task(restore_task_behaviour_execution(&task.task, &blob.bytes, &cursor));
      Tree from_blob(nullptr);
      // This reader may accept a shorter tree and leave bytes over. Such a tree still counts,
      // because the check is only that it can be written again.
      bool built = restore(blob, &from_blob.root, false);
      // The tree built from the blob is looked at only when its restore succeeded; the one from
      // the task is null when it was refused.
      for (BehaviourNode* tree : {from_task.root, built ? from_blob.root : nullptr}) {
        if (!tree) continue;
        accepted++;
        Blob again;
        EXPECT_TRUE(serialize(tree, again)) << "byte " << at << " = " << int(value);
      }
    }
  }
  // If every change were refused, the loop above would pass without having checked a single tree.
  EXPECT_GT(accepted, 0);  // values that keep the shape (the walk's tiles, say) are accepted
}

}  // namespace

}  // namespace behaviour_execution_state_test
