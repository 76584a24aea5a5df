// Saved behaviour run state: typed blob values and the node-record writer and reader.
// State: none of its own.
#include "game/model/behaviour_execution_state.h"

#include <bit>

#include "game/model/behaviour_builders.h"

namespace {

// Byte-wise so the format does not depend on the host's byte order.
template <typename U>
void append_le(Array<u8>* blob, U value) {
  // A missing blob is skipped without a report, as the append functions return nothing.
  if (!blob) return;
  if (!blob->allocator.allocate) blob->allocator = heap_allocator();
  // Lowest byte first: the u16 0x0102 is stored as 02, 01.
  for (size_t i = 0; i < sizeof(U); i++) array_add(*blob, u8(value >> (8 * i)));
}

template <typename U>
bool take_le(const Array<u8>* blob, s64* cursor, U* value) {
  if (!blob || !cursor || !value || *cursor < 0) return false;
  // The cursor is checked against the count first, so the subtraction cannot overflow, as cursor
  // plus width could for a huge cursor. With 10 bytes and the cursor at 8, a u32 fails because
  // only 2 bytes are left, and the cursor stays at 8.
  if (*cursor > blob->count || blob->count - *cursor < s64(sizeof(U))) return false;
  U out = 0;
  // Widening to U before the shift keeps the upper bytes of a u64, which a shift in int would
  // lose.
  for (size_t i = 0; i < sizeof(U); i++) out |= U(blob->data[*cursor + s64(i)]) << (8 * i);
  *value = out;
  *cursor += s64(sizeof(U));
  return true;
}

// Reads the unsigned type of the same width and reinterprets its bits, so negative numbers and
// every float pattern come back exactly. It does no range check: a kind code read this way can be
// a value without an enumerator, and the caller has to reject it.
template <typename T, typename U>
bool take_as(const Array<u8>* blob, s64* cursor, T* value) {
  U bits;
  if (!value || !take_le(blob, cursor, &bits)) return false;
  *value = std::bit_cast<T>(bits);
  return true;
}

// These bit positions are part of the saved format. A fifth flag would also need the limit of 16
// in take_kind_fields raised.
constexpr u8 WALK_HAS_PATH = 1 << 0;
constexpr u8 WALK_PATH_CONTINUES = 1 << 1;
constexpr u8 WALK_HAS_TARGET = 1 << 2;
constexpr u8 WALK_HANDOFF_PENDING = 1 << 3;

void append_tile(Array<u8>* blob, vec2l tile) {
  execution_blob_append(blob, tile.x);
  execution_blob_append(blob, tile.y);
}
// If y is cut short, x has already been stored and the cursor has moved past it, so a failed
// caller must drop the whole node.
bool take_tile(const Array<u8>* blob, s64* cursor, vec2l* tile) {
  return execution_blob_take(blob, cursor, &tile->x) && execution_blob_take(blob, cursor, &tile->y);
}

// Only walk and attack nodes save fields of their own; for other kinds nothing is written here.
// The record holds no tags or lengths for these fields, so their order and widths must stay the
// same as in take_kind_fields. The casts rely on each record embedding its BehaviourNode first.
void append_kind_fields(Array<u8>* blob, const BehaviourNode* node, BehaviourNodeKind kind) {
  if (kind == BehaviourNodeKind::WALK) {
    const auto* walk = reinterpret_cast<const WalkNode*>(node);
    u8 flags = u8((walk->hascalculatedpath ? WALK_HAS_PATH : 0) | (walk->path_continues ? WALK_PATH_CONTINUES : 0) |
                  (walk->hastargetpos ? WALK_HAS_TARGET : 0) | (walk->handoff_pending ? WALK_HANDOFF_PENDING : 0));
    execution_blob_append(blob, flags);
    append_tile(blob, walk->target_tile);
    append_tile(blob, walk->handoff_tile);
  } else if (kind == BehaviourNodeKind::ATTACK) {
    const auto* attack = reinterpret_cast<const AttackNode*>(node);
    execution_blob_append(blob, u8(attack->hascalculatedpath ? 1 : 0));
    execution_blob_append(blob, attack->repath_timer);
    execution_blob_append(blob, attack->attack_timer);
    append_tile(blob, attack->last_target_tile);
    append_tile(blob, attack->path_endpoint);
  }
}

bool take_kind_fields(const Array<u8>* blob, s64* cursor, BehaviourNode* node, BehaviourNodeKind kind) {
  if (kind == BehaviourNodeKind::WALK) {
    auto* walk = reinterpret_cast<WalkNode*>(node);
    u8 flags = 0;
    // Only four flag bits are defined, so 16 and above cannot come from append_kind_fields.
    if (!execution_blob_take(blob, cursor, &flags) || flags >= 16) return false;
    if (!take_tile(blob, cursor, &walk->target_tile) || !take_tile(blob, cursor, &walk->handoff_tile)) return false;
    walk->hascalculatedpath = flags & WALK_HAS_PATH;
    walk->path_continues = flags & WALK_PATH_CONTINUES;
    walk->hastargetpos = flags & WALK_HAS_TARGET;
    walk->handoff_pending = flags & WALK_HANDOFF_PENDING;
    // The target tile and its flag are kept, so the walk still has its destination. Saved flags of
    // 15, all four set, leave only hastargetpos on.
    if (walk->handoff_pending) {
      // The hand-off was to another node's unit; here the walk plans its way again.
      walk->hascalculatedpath = false;
      walk->path_continues = false;
      walk->handoff_pending = false;
      walk->handoff_tile = {0, 0};
    }
  } else if (kind == BehaviourNodeKind::ATTACK) {
    auto* attack = reinterpret_cast<AttackNode*>(node);
    u8 has_path = 0;
    // The writer stores only 0 or 1, so any other byte means the cursor is not at a valid attack
    // record.
    if (!execution_blob_take(blob, cursor, &has_path) || has_path > 1) return false;
    attack->hascalculatedpath = has_path == 1;
    if (!execution_blob_take(blob, cursor, &attack->repath_timer) ||
        !execution_blob_take(blob, cursor, &attack->attack_timer) ||
        !take_tile(blob, cursor, &attack->last_target_tile) || !take_tile(blob, cursor, &attack->path_endpoint)) {
      return false;
    }
  }
  return true;
}

// ROOT and SEQUENCE (codes below SELECTOR) carry children; every leaf carries none.
bool shape_allows(BehaviourNodeKind kind, u16 child_count) {
  return u8(kind) < u8(BehaviourNodeKind::SELECTOR) ? child_count > 0 : child_count == 0;
}

// One byte each for kind, resolved and result, then two each for child count and active child: 3 +
// 4 = 7. It must follow the header fields written by serialize_behaviour_execution.
constexpr s64 NODE_RECORD_MIN_BYTES = 7;

// Resolved children first, and as many of them as the record's active child says.
bool children_resolved_in_order(const BehaviourNode* node, u16 active) {
  // With active 2, the children resolved, resolved, unresolved pass; with active 1 they fail.
  // Resolved, unresolved, resolved fails for any active value.
  s64 resolved = 0;
  bool seen_unresolved = false;
  for (const BehaviourNode* child : node->children) {
    if (!child) return false;
    if (child->hasresolved) {
      if (seen_unresolved) return false;
      resolved++;
    } else {
      seen_unresolved = true;
    }
  }
  return resolved == active;
}

}  // namespace

// Signed and floating values go through the unsigned type of their width, so an s64 of -1 is
// stored as eight bytes of 0xFF.
void execution_blob_append(Array<u8>* blob, u8 value) { append_le(blob, value); }
void execution_blob_append(Array<u8>* blob, BehaviourNodeKind value) { append_le(blob, u8(value)); }
void execution_blob_append(Array<u8>* blob, u16 value) { append_le(blob, value); }
void execution_blob_append(Array<u8>* blob, u32 value) { append_le(blob, value); }
void execution_blob_append(Array<u8>* blob, f32 value) { append_le(blob, std::bit_cast<u32>(value)); }
void execution_blob_append(Array<u8>* blob, s64 value) { append_le(blob, u64(value)); }
void execution_blob_append(Array<u8>* blob, u64 value) { append_le(blob, value); }
void execution_blob_append(Array<u8>* blob, f64 value) { append_le(blob, std::bit_cast<u64>(value)); }

bool execution_blob_take(const Array<u8>* blob, s64* cursor, u8* value) { return take_le(blob, cursor, value); }
bool execution_blob_take(const Array<u8>* blob, s64* cursor, BehaviourNodeKind* value) {
  return take_as<BehaviourNodeKind, u8>(blob, cursor, value);
}
bool execution_blob_take(const Array<u8>* blob, s64* cursor, u16* value) { return take_le(blob, cursor, value); }
bool execution_blob_take(const Array<u8>* blob, s64* cursor, u32* value) { return take_le(blob, cursor, value); }
bool execution_blob_take(const Array<u8>* blob, s64* cursor, f32* value) { return take_as<f32, u32>(blob, cursor, value); }
bool execution_blob_take(const Array<u8>* blob, s64* cursor, s64* value) { return take_as<s64, u64>(blob, cursor, value); }
bool execution_blob_take(const Array<u8>* blob, s64* cursor, u64* value) { return take_le(blob, cursor, value); }
bool execution_blob_take(const Array<u8>* blob, s64* cursor, f64* value) { return take_as<f64, u64>(blob, cursor, value); }

bool serialize_behaviour_execution(const BehaviourNode* node, Array<u8>* blob, u32* counter) {
  // Tested before counting, so the 256th node passes with the counter at 255 and the 257th fails.
  // The counter is shared by the whole recursion and limits the tree, not one branch.
  if (!blob || !node || !counter || *counter >= EXECUTION_STATE_MAX_NODES) return false;
  (*counter)++;
  BehaviourNodeKind kind = behaviour_node_kind(node);
  if (kind == BehaviourNodeKind::NONE) return false;
  // The count is saved as a u16, whose largest value is 65535.
  if (node->children.count >= 65536) return false;
  u16 active = 0;
  bool seen_unresolved = false;
  // Active is the number of resolved children at the front, which is also the index of the first
  // unresolved one. It is worked out before anything is written because it precedes the child
  // records.
  for (const BehaviourNode* child : node->children) {
    if (!child) return false;
    if (!child->hasresolved) {
      seen_unresolved = true;
    } else if (seen_unresolved) {
      return false;
    } else {
      active++;
    }
  }
  execution_blob_append(blob, kind);
  execution_blob_append(blob, u8(node->hasresolved ? 1 : 0));
  execution_blob_append(blob, u8(node->result));
  execution_blob_append(blob, u16(node->children.count));
  execution_blob_append(blob, active);
  append_kind_fields(blob, node, kind);
  for (const BehaviourNode* child : node->children) {
    if (!serialize_behaviour_execution(child, blob, counter)) return false;
  }
  return true;
}

// Reads one record, then calls itself for each child in the order they were written. Header values
// are checked before the node is touched, but run state is copied in before the children are read,
// so a failure can leave a tree with mixed old and new state that must not be run.
bool restore_behaviour_execution(const Array<u8>* blob, s64* cursor, BehaviourNode** node, u32* counter,
                                 bool validate_shape) {
  if (!blob || !counter || !node || !cursor || *counter >= EXECUTION_STATE_MAX_NODES) return false;
  (*counter)++;
  BehaviourNodeKind kind{};
  u8 resolved = 0, result = 0;
  u16 child_count = 0, active = 0;
  if (!execution_blob_take(blob, cursor, &kind) || kind == BehaviourNodeKind::NONE) return false;
  if (!execution_blob_take(blob, cursor, &resolved) || resolved > 1) return false;
  // RUNNING is the highest result accepted, which keeps the cast to BehaviourReturnType below
  // within the known values.
  if (!execution_blob_take(blob, cursor, &result) || result > u8(BehaviourReturnType::RUNNING)) return false;
  if (!execution_blob_take(blob, cursor, &child_count) || !execution_blob_take(blob, cursor, &active)) return false;
  if (active > child_count) return false;
  if (!shape_allows(kind, child_count)) return false;

  bool fresh = *node == nullptr;
  if (!fresh) {
    // Equal child counts let the loop below walk the tree's own array while it reads the blob.
    if (behaviour_node_kind(*node) != kind || (*node)->children.count != child_count) return false;
  } else {
    if (validate_shape) return false;
    // No more children than the node budget and the bytes left could ever hold: a forged count
    // must not size a large array.
    s64 left = blob->count - *cursor;
    // The counter already includes this node. At a counter of 1 up to 255 children fit the budget,
    // and 10 children need at least 70 bytes still unread.
    if (child_count > EXECUTION_STATE_MAX_NODES - *counter || child_count * NODE_RECORD_MIN_BYTES > left) return false;
    *node = make_behaviour_node_kind(kind);
    if (!*node) return false;
  }
  BehaviourNode* target = *node;
  target->hasresolved = resolved == 1;
  target->result = BehaviourReturnType(result);
  // The kind's own fields lie between the header and the first child record, so they have to be
  // read before the recursion.
  if (!take_kind_fields(blob, cursor, target, kind)) return false;

  if (fresh) {
    Push_Allocator heap(heap_allocator());
    // All slots are added before any child is read, because the recursion gets the address of a
    // slot and a growing array could move it. Slots still null after a failure do no harm, since
    // destroy_behaviour skips them.
    for (u16 i = 0; i < child_count; i++) array_add(target->children, static_cast<BehaviourNode*>(nullptr));
  }
  for (s64 i = 0; i < target->children.count; i++) {
    if (!restore_behaviour_execution(blob, cursor, &target->children[i], counter, validate_shape)) return false;
  }
  // Has to come last: it reads the resolved flags that the recursion has just set on the children.
  return children_resolved_in_order(target, active);
}

namespace {

// Meant for a tree that has been restored in full, where null children were already refused; the
// two leaves are read here without a null check.
bool tool_acquisition_resolved(const BehaviourNode* root) {
  if (!root || root->children.count != 1) return false;
  const BehaviourNode* sequence = root->children[0];
  if (!sequence || sequence->children.count < 2) return false;
  for (s64 i = 0; i < 2; i++) {
    const BehaviourNode* leaf = sequence->children[i];
    if (!leaf->hasresolved || leaf->result != BehaviourReturnType::SUCCESS) return false;
  }
  return behaviour_node_kind(sequence->children[0]) == BehaviourNodeKind::WALK &&
         behaviour_node_kind(sequence->children[1]) == BehaviourNodeKind::EQUIP_TOOL;
}

// Takes ownership of the expected tree: it is either returned with the state laid on or freed. A
// null tree gives null.
BehaviourNode* restore_onto(BehaviourNode* expected, const Array<u8>* blob, s64* cursor) {
  u32 counter = 0;
  if (expected && restore_behaviour_execution(blob, cursor, &expected, &counter, true)) return expected;
  destroy_behaviour(expected);
  return nullptr;
}

}  // namespace

BehaviourNode* restore_task_behaviour_execution(const Task* task, const Array<u8>* blob, s64* cursor) {
  if (!task || !cursor) return nullptr;
  // The first attempt moves the cursor even when it fails, so the second needs the starting point.
  s64 start = *cursor;
  if (BehaviourNode* tree = restore_onto(expected_task_behaviour(task), blob, cursor)) return tree;
  if (static_cast<u64>(task->claimed_tool_id) != 0) return nullptr;  // the tool shape was the one tried

  // Saved after its tool was equipped: the claim is gone, the two leaves are still in the tree.
  BehaviourNode* without_tool = task_behaviour_with_tool_choice(task, false);
  BehaviourNode* with_tool = task_behaviour_with_tool_choice(task, true);
  // The sequences differ in length only for kinds that take a tool: a build task has 2 leaves
  // against 4, an eat task 2 against 2. For the latter a second attempt would only repeat the
  // first.
  bool takes_tool = with_tool && without_tool && with_tool->children[0]->children.count != without_tool->children[0]->children.count;
  destroy_behaviour(without_tool);
  if (!takes_tool) {
    destroy_behaviour(with_tool);
    return nullptr;
  }
  *cursor = start;
  // From here restore_onto owns the tree and has already freed it if the result is null.
  BehaviourNode* tree = restore_onto(with_tool, blob, cursor);
  // Without a claim there is no tool for an unfinished walk or equip to go for, so such a tree is
  // refused even though its records fit.
  if (tree && !tool_acquisition_resolved(tree)) {
    destroy_behaviour(tree);
    return nullptr;
  }
  return tree;
}
