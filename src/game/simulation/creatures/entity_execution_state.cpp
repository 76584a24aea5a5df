// A creature's saved run state blob (see entity_execution_state.h). State: none of its own.
#include "game/simulation/creatures/entity_execution_state.h"

#include "game/model/behaviour_execution_state.h"
#include "game/entity/creatures.h"

namespace {

// These numbers are written into the blob and must also equal what entity_type_to_index returns
// for each type. Changing one breaks both the match with the entity and the reading of blobs
// already saved.
constexpr u8 KIND_COW = 1;
constexpr u8 KIND_QUORL = 2;
constexpr u8 KIND_PIG = 3;
constexpr u8 KIND_CART = 4;

u8 kind_byte(const Entity& entity) {
  u8 kind = static_cast<u8>(entity_type_to_index(entity.entity_type));
  // The range runs from the lowest to the highest kind, so a kind added outside it needs new
  // bounds here. 0 stands for a type without a run state, which both serialize and restore refuse.
  return kind >= KIND_COW && kind <= KIND_CART ? kind : 0;
}

void append_vec2(Array<u8>* blob, vec2 v) {
  execution_blob_append(blob, v.x);
  execution_blob_append(blob, v.y);
}

bool take_vec2(const Array<u8>* blob, s64* cursor, vec2* v) {
  // Reads into a local first, so v keeps its old value when only x could be read.
  vec2 out{};
  if (!execution_blob_take(blob, cursor, &out.x) || !execution_blob_take(blob, cursor, &out.y)) return false;
  *v = out;
  return true;
}

// The order and width of these values are the format itself, as nothing in the blob names a field.
// take_quorl_fields must read the same sequence, so a change here needs the same change there.
// Enums and the bool go out as one byte, ids as u64.
void append_quorl_fields(Array<u8>* blob, const Quorl& q) {
  append_vec2(blob, q.target_p);
  execution_blob_append(blob, static_cast<u8>(q.state));
  execution_blob_append(blob, static_cast<u64>(q.taskid));
  execution_blob_append(blob, static_cast<u8>(q.assigned ? 1 : 0));
  execution_blob_append(blob, static_cast<u8>(q.active_timetable_activity));
  execution_blob_append(blob, static_cast<u8>(q.pending_timetable_activity));
  execution_blob_append(blob, q.timetable_retry_at);
  execution_blob_append(blob, q.next_task_seek_at);
  execution_blob_append(blob, static_cast<u64>(q.towed_cart_id));
  execution_blob_append(blob, q.starvation_accum);
  execution_blob_append(blob, q.published_hunger);
  execution_blob_append(blob, q.hunger);
  execution_blob_append(blob, static_cast<u64>(q.target_item_for_building));
  execution_blob_append(blob, static_cast<u64>(q.equipped_tool_id));
}

// Cow and pig share this layout, and take_animal_fields reads it back in the same order.
template <typename Animal>
void append_animal_fields(Array<u8>* blob, const Animal& animal) {
  append_vec2(blob, animal.target_p);
  execution_blob_append(blob, static_cast<u8>(animal.state));
  execution_blob_append(blob, animal.eatingspeed);
  execution_blob_append(blob, animal.eatingtimer);
  execution_blob_append(blob, animal.wander_think_timer);
}

// A cart's target comes last, after the state and the hitched quorl, whereas the other creatures
// start with theirs.
void append_cart_fields(Array<u8>* blob, const Cart& cart) {
  execution_blob_append(blob, static_cast<u8>(cart.state));
  execution_blob_append(blob, static_cast<u64>(cart.hitched_quorl_id));
  append_vec2(blob, cart.target_p);
}

// The one-byte fields are checked before any of them is stored, so a value out of range never
// reaches the entity.
bool take_quorl_fields(const Array<u8>* blob, s64* cursor, Quorl* q) {
  // Enums, the bool and ids are read as raw numbers first, then checked or wrapped in their own
  // types below.
  u8 state = 0, assigned = 0, active = 0, pending = 0;
  u64 task = 0, towed = 0, building_item = 0, tool = 0;
  // The chain runs from left to right and stops at the first failed read, which keeps the cursor
  // in step with append_quorl_fields.
  bool read = take_vec2(blob, cursor, &q->target_p) && execution_blob_take(blob, cursor, &state) &&
              execution_blob_take(blob, cursor, &task) && execution_blob_take(blob, cursor, &assigned) &&
              execution_blob_take(blob, cursor, &active) && execution_blob_take(blob, cursor, &pending) &&
              execution_blob_take(blob, cursor, &q->timetable_retry_at) &&
              execution_blob_take(blob, cursor, &q->next_task_seek_at) && execution_blob_take(blob, cursor, &towed) &&
              execution_blob_take(blob, cursor, &q->starvation_accum) &&
              execution_blob_take(blob, cursor, &q->published_hunger) && execution_blob_take(blob, cursor, &q->hunger) &&
              execution_blob_take(blob, cursor, &building_item) && execution_blob_take(blob, cursor, &tool);
  if (!read) return false;
  // The ids, and the times and hunger values read above, are stored before the range check. A
  // false result can therefore leave the quorl partly overwritten, and the caller must not go on
  // using it as if nothing had changed.
  q->taskid = task_id{task};
  q->towed_cart_id = entity_id{towed};
  q->target_item_for_building = item_id{building_item};
  q->equipped_tool_id = item_id{tool};
  // Each bound is the highest value accepted. An enumerator placed after FREE_TIME or WORK would
  // be saved but refused on restore until the bound here is moved.
  if (state > static_cast<u8>(QUORL_STATE::FREE_TIME) || assigned > 1 ||
      active > static_cast<u8>(QUORL_TIMETABLE_ACTIVITY::WORK) || pending > static_cast<u8>(QUORL_TIMETABLE_ACTIVITY::WORK)) {
    return false;
  }
  q->state = QUORL_STATE(state);
  q->assigned = assigned != 0;
  q->active_timetable_activity = QUORL_TIMETABLE_ACTIVITY(active);
  q->pending_timetable_activity = QUORL_TIMETABLE_ACTIVITY(pending);
  return true;
}

// State cannot be deduced from the arguments, so the caller names it next to the animal. Both
// state enums need EATING as their highest value for the check below to hold.
template <typename Animal, typename State>
bool take_animal_fields(const Array<u8>* blob, s64* cursor, Animal* animal) {
  u8 state = 0;
  vec2 target{};
  bool read = take_vec2(blob, cursor, &target) && execution_blob_take(blob, cursor, &state) &&
              execution_blob_take(blob, cursor, &animal->eatingspeed) &&
              execution_blob_take(blob, cursor, &animal->eatingtimer) &&
              execution_blob_take(blob, cursor, &animal->wander_think_timer);
  if (!read) return false;
  // The target is stored before the state is checked, so a state out of range still leaves the
  // animal changed.
  animal->target_p = world_pos{target};
  if (state > static_cast<u8>(State::EATING)) return false;
  animal->state = State(state);
  return true;
}

bool take_cart_fields(const Array<u8>* blob, s64* cursor, Cart* cart) {
  u8 state = 0;
  u64 hitched = 0;
  vec2 target{};
  bool read = execution_blob_take(blob, cursor, &state) && execution_blob_take(blob, cursor, &hitched) &&
              take_vec2(blob, cursor, &target);
  if (!read) return false;
  cart->hitched_quorl_id = entity_id{hitched};
  cart->target_p = world_pos{target};
  // The state alone is checked before it is stored; by then the hitched quorl and the target are
  // already in the cart.
  if (state > static_cast<u8>(CART_STATE::HITCHED)) return false;
  cart->state = CART_STATE(state);
  return true;
}

// The creature's own path, or none for a cart.
const Array<world_tile>* path_of(const Entity& entity) {
  // The casts rely on the entity really being of the kind its type names, and on Entity sitting at
  // the start of each creature.
  switch (kind_byte(entity)) {
    case KIND_QUORL: return &reinterpret_cast<const Quorl&>(entity).path;
    case KIND_COW: return &reinterpret_cast<const Cow&>(entity).path;
    case KIND_PIG: return &reinterpret_cast<const Pig&>(entity).path;
    default: return nullptr;
  }
}

bool take_path(const Array<u8>* blob, s64* cursor, Entity* entity) {
  u32 count = 0;
  // The limit is the one the serializer keeps to, so a longer path cannot come from a blob it
  // wrote.
  if (!execution_blob_take(blob, cursor, &count) || count > EXECUTION_STATE_MAX_PATH_TILES) return false;
  // path_of serves the const serializer as well, so the const is removed here; that is allowed
  // because the entity passed in is not const.
  Array<world_tile>* path = const_cast<Array<world_tile>*>(path_of(*entity));
  // A cart has no path and is saved with a count of 0, so any other count means the blob does not
  // fit the entity.
  if (!path) return count == 0;
  // Checked against the bytes left first, so a forged count cannot make a large allocation.
  if (blob->count - *cursor < s64(count) * 16) return false;
  // Drops the old tiles but keeps their memory. The allocator is set only when there is none, so
  // memory already held stays with the allocator it came from.
  path->count = 0;
  if (!path->allocator.allocate) path->allocator = heap_allocator();
  array_reserve_exact(*path, s64(count));
  for (u32 i = 0; i < count; i++) {
    world_tile tile{};
    // A tile is two 8-byte numbers, hence the 16 bytes per tile in the check above: a count of 3
    // needs 48 bytes left.
    if (!execution_blob_take(blob, cursor, &tile.x) || !execution_blob_take(blob, cursor, &tile.y)) return false;
    array_add(*path, tile);
  }
  return true;
}

bool take_behaviour(const Array<u8>* blob, s64* cursor, Entity* entity) {
  u8 has_behaviour = 0;
  if (!execution_blob_take(blob, cursor, &has_behaviour) || has_behaviour > 1) return false;
  // Only a quorl has a behaviour tree, so for the other kinds the byte must be 0.
  if (kind_byte(*entity) != KIND_QUORL) return has_behaviour == 0;
  Quorl* quorl = reinterpret_cast<Quorl*>(entity);
  if (has_behaviour == 0) {
    destroy_behaviour(quorl->behaviour);
    // Cleared right after the tree is destroyed, so the quorl holds no pointer to freed nodes.
    quorl->behaviour = nullptr;
    return true;
  }
  // The tree is rebuilt from the quorl's current task; only its run state comes from the blob.
  return restore_quorl_behaviour_execution(quorl, blob, cursor);
}

}  // namespace

bool serialize_entity_execution_state(const Entity* entity, Array<u8>* blob) {
  if (!blob) return false;
  // Frees whatever the array held, so the caller must pass one that is empty or validly filled.
  // From here on, each failure leaves the blob empty rather than half written.
  array_free(*blob);
  blob->allocator = heap_allocator();
  if (!entity) return false;
  u8 kind = kind_byte(*entity);
  if (kind == 0) return false;
  // The header is read back as a u32, a u16 and a u8, so the types of the two constants have to
  // keep those widths.
  execution_blob_append(blob, EXECUTION_STATE_MAGIC);
  execution_blob_append(blob, EXECUTION_STATE_VERSION);
  execution_blob_append(blob, kind);
  append_vec2(blob, entity->v);
  append_vec2(blob, entity->a);
  switch (kind) {
    case KIND_QUORL: append_quorl_fields(blob, reinterpret_cast<const Quorl&>(*entity)); break;
    case KIND_COW: append_animal_fields(blob, reinterpret_cast<const Cow&>(*entity)); break;
    case KIND_PIG: append_animal_fields(blob, reinterpret_cast<const Pig&>(*entity)); break;
    case KIND_CART: append_cart_fields(blob, reinterpret_cast<const Cart&>(*entity)); break;
  }
  const Array<world_tile>* path = path_of(*entity);
  s64 tiles = path ? path->count : 0;
  // Refused here because take_path would reject the count later, and the blob could then never be
  // restored.
  if (tiles > EXECUTION_STATE_MAX_PATH_TILES) {
    array_free(*blob);
    return false;
  }
  execution_blob_append(blob, static_cast<u32>(tiles));
  for (s64 i = 0; i < tiles; i++) {
    execution_blob_append(blob, (*path)[i].x);
    execution_blob_append(blob, (*path)[i].y);
  }
  const BehaviourNode* tree = kind == KIND_QUORL ? reinterpret_cast<const Quorl&>(*entity).behaviour : nullptr;
  execution_blob_append(blob, static_cast<u8>(tree ? 1 : 0));
  u32 counter = 0;
  if (tree && !serialize_behaviour_execution(tree, blob, &counter)) {
    array_free(*blob);
    return false;
  }
  return true;
}

// The header is checked before anything is written, so a blob of another version or kind leaves
// the entity untouched. After that, values go straight into the entity, and a later failure
// returns false with part of them already replaced.
bool restore_entity_execution_state(Entity* entity, const Array<u8>& blob) {
  if (!entity || blob.count == 0) return false;
  s64 cursor = 0;
  u32 magic = 0;
  u16 version = 0;
  u8 kind = 0;
  if (!execution_blob_take(&blob, &cursor, &magic) || !execution_blob_take(&blob, &cursor, &version) ||
      !execution_blob_take(&blob, &cursor, &kind)) {
    return false;
  }
  // The kind must match the entity, because it decides which creature type the entity is cast to
  // below.
  if (magic != EXECUTION_STATE_MAGIC || version != EXECUTION_STATE_VERSION || kind == 0 || kind != kind_byte(*entity)) {
    return false;
  }
  if (!take_vec2(&blob, &cursor, &entity->v) || !take_vec2(&blob, &cursor, &entity->a)) return false;
  bool fields = false;
  switch (kind) {
    case KIND_QUORL: fields = take_quorl_fields(&blob, &cursor, reinterpret_cast<Quorl*>(entity)); break;
    case KIND_COW: fields = take_animal_fields<Cow, COW_STATE>(&blob, &cursor, reinterpret_cast<Cow*>(entity)); break;
    case KIND_PIG: fields = take_animal_fields<Pig, PIG_STATE>(&blob, &cursor, reinterpret_cast<Pig*>(entity)); break;
    case KIND_CART: fields = take_cart_fields(&blob, &cursor, reinterpret_cast<Cart*>(entity)); break;
  }
  // The order is that of the blob, and it matters for the quorl too: its task id has to be in
  // place before take_behaviour, which rebuilds the tree from the current task.
  if (!fields || !take_path(&blob, &cursor, entity) || !take_behaviour(&blob, &cursor, entity)) return false;
  // Bytes left over mean the blob does not follow this layout, so it is refused even though every
  // read succeeded.
  if (cursor != blob.count) return false;
  // The handoff fields are not part of the blob, so they are reset rather than left from the
  // entity's earlier use.
  entity->handoff_pending = false;
  entity->handoff_tile = world_tile{};
  if (kind == KIND_QUORL) {
    Quorl* quorl = reinterpret_cast<Quorl*>(entity);
    // Without a path the saved target is replaced by the quorl's own position. A quorl at (112,
    // 80) with a saved target of (400, 80) and no tiles ends up with the target (112, 80).
    if (quorl->path.count == 0) quorl->target_p = vec2{entity->p.x, entity->p.y};
  }
  return true;
}
