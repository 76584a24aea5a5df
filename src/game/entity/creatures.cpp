// Creature record procedures; see creatures.h.
#include "game/entity/creatures.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "game/model/behaviour_nodes.h"
#include "game/item/item_pool.h"
#include "game/entity/quorl_names.h"

// Sets up creature records, answers questions about them, compares two states of one and frees
// what they own at run time. A record's kind is the descriptor pointer in its entity part: hunting
// checks test it, and the teardown casts the Entity pointer back to the whole creature by it, so
// the descriptor must match the real record and the entity part must sit at its start. init_entity
// does not write that descriptor. The carry limit and the tree release function are the state
// shared by all callers.
s64 quorl_carry_units = QUORL_CARRY_UNITS_DEFAULT;

namespace {
// Null selects destroy_behaviour. It is atomic because quorls may be released on worker threads
// while another thread sets it.
std::atomic<Behaviour_Tree_Release> behaviour_tree_release{nullptr};

bool is_kind(const Entity& entity, const Type_Info* kind) { return entity.entity_type == kind; }

// The walk starts at the type's base, so Entity itself does not count, while a kind several levels
// below it does.
bool kind_embeds_entity(const Type_Info* type) {
  for (const Type_Info* base = type->base; base; base = base->base) {
    if (base == &type_info_Entity) return true;
  }
  return false;
}
}  // namespace

// Writes only the members listed here. Health, velocity, item slots and the descriptor keep what
// the record already held, which is why each init sets health afterwards.
void init_entity(Entity& entity, u64 id, u64 owner_id, vec2 p) {
  entity.id = static_cast<entity_id>(id);
  entity.owner_id = static_cast<player_id>(owner_id);
  entity.p = world_pos{p};
  entity.lifecycle_state = ENTITY_STATE::NONE;
  entity.unit_id = static_cast<simulation_unit_id>(0);
  entity.revision = 1;
  entity.handoff_pending = false;
  entity.handoff_tile = world_tile{};
}

void init(Cow& cow, u64 id, u64 owner_id, vec2 p) {
  init_entity(cow.entity, id, owner_id, p);
  cow.entity.health = 100;
}

void init(Pig& pig, u64 id, u64 owner_id, vec2 p) {
  init_entity(pig.entity, id, owner_id, p);
  pig.entity.health = 80;
}

void init(Cart& cart, u64 id, u64 owner_id, vec2 p) {
  init_entity(cart.entity, id, owner_id, p);
  cart.entity.health = 200;
  cart.state = CART_STATE::PARKED;
}

void init(Quorl& quorl, u64 id, u64 owner_id, vec2 p) {
  init_entity(quorl.entity, id, owner_id, p);
  // A quorl without a path stands at its target (as one that arrived, or whose run state was
  // restored), so a new one saved and restored elsewhere comes back unchanged.
  quorl.target_p = vec2{p.x, p.y};
  quorl.entity.health = 100;
  quorl.hunger = 100.0f;
  quorl.name = generate_quorl_name();
}

bool damage_entity(Entity* entity, s32 amount) {
  if (!entity || amount <= 0) return false;
  // Subtracting in 64 bits keeps a huge amount from wrapping round. With health 80 and amount 100,
  // remaining is -20, health becomes 0 and the result is true; a further hit at health 0 returns
  // true again.
  s64 remaining = s64(entity->health) - amount;
  entity->health = remaining > 0 ? s32(remaining) : 0;
  return remaining <= 0;
}

bool entity_is_huntable(const Entity* entity) {
  if (!entity) return false;
  if (static_cast<u64>(entity->owner_id) != 0) return false;
  if (!entity_is_live(*entity) || entity->health <= 0) return false;
  return is_kind(*entity, &type_info_Cow) || is_kind(*entity, &type_info_Pig);
}

s64 cart_cargo_count(const Cart* cart) {
  if (!cart) return 0;
  s64 count = 0;
  for (const ItemSlot& slot : cart->entity.item_slots.slots) {
    if (slot.stack_id != 0) ++count;
  }
  return count;
}

bool cart_has_room(const Cart* cart) { return cart && cart_cargo_count(cart) < CART_SLOT_CAPACITY; }

// With a limit of 64, a stack of 100 gives 64 and a stack of 10 gives 10; with a limit of 0 the
// stack of 100 goes whole.
s64 quorl_carry_amount_for(const ItemStack* stack) {
  if (!stack) return 0;
  if (quorl_carry_units <= 0) return stack->count;
  return std::min(stack->count, quorl_carry_units);
}

namespace {
// Floats are compared exactly, so the smallest move counts as a change. The unit, revision,
// handoff members and item slots are left out: a change in those alone is not reported.
bool entity_fields_differ(const Entity& a, const Entity& b) {
  return a.entity_type != b.entity_type || a.id != b.id || a.owner_id != b.owner_id || a.p.x != b.p.x ||
         a.p.y != b.p.y || a.v.x != b.v.x || a.v.y != b.v.y || a.a.x != b.a.x || a.a.y != b.a.y ||
         a.health != b.health || a.lifecycle_state != b.lifecycle_state;
}

// The path and the think timer are not compared, so an animal that only counts down to its next
// walk reads as unchanged.
template <typename Animal>
bool animal_fields_differ(const Animal& a, const Animal& b) {
  return entity_fields_differ(a.entity, b.entity) || a.target_p.x != b.target_p.x || a.target_p.y != b.target_p.y ||
         a.state != b.state || a.eatingspeed != b.eatingspeed || a.eatingtimer != b.eatingtimer;
}

// Missing records: both missing is no change, exactly one missing is a change.
template <typename T, typename Differ>
bool compare_present(const T* before, const T* after, Differ differ) {
  // With at least one pointer null, the two are equal only when both are null.
  if (!before || !after) return before != after;
  return differ(*before, *after);
}
}  // namespace

bool entity_domain_state_changed(const Entity* before, const Entity* after) {
  return compare_present(before, after, entity_fields_differ);
}
bool cow_domain_state_changed(const Cow* before, const Cow* after) {
  return compare_present(before, after, animal_fields_differ<Cow>);
}
bool pig_domain_state_changed(const Pig* before, const Pig* after) {
  return compare_present(before, after, animal_fields_differ<Pig>);
}
bool cart_domain_state_changed(const Cart* before, const Cart* after) {
  return compare_present(before, after, [](const Cart& a, const Cart& b) {
    return entity_fields_differ(a.entity, b.entity) || a.state != b.state || a.hitched_quorl_id != b.hitched_quorl_id ||
           a.target_p.x != b.target_p.x || a.target_p.y != b.target_p.y;
  });
}

Array<String> get_sorted_entity_subclass_names() {
  Array<String> names;
  for (s64 i = 0; i < all_record_type_count; ++i) {
    const Type_Info* type = all_record_types[i];
    if (kind_embeds_entity(type)) array_add(names, string_view_of(type->name));
  }
  // Sorting makes the result independent of the order in which the record types are listed.
  std::sort(names.begin(), names.end(), [](const String& a, const String& b) { return a.view() < b.view(); });
  return names;
}

void set_behaviour_tree_release(Behaviour_Tree_Release release) { behaviour_tree_release.store(release); }

void release_quorl_behaviour_and_path(Quorl* quorl) {
#if QUORLS_CLIENT_LAYOUT
  (void)quorl;  // the client's quorls carry neither
#else
  if (!quorl) return;
  if (quorl->behaviour) {
    // The pointer is loaded once into a local, so a change on another thread cannot slip in
    // between the test and the call.
    if (Behaviour_Tree_Release release = behaviour_tree_release.load()) release(quorl->behaviour);
    else destroy_behaviour(quorl->behaviour);
    // Cleared so that a second release of the same quorl does not free the tree twice.
    quorl->behaviour = nullptr;
  }
  array_free(quorl->path);
#endif
}

bool quorl_has_cargo(const Quorl* quorl) {
  if (!quorl) return false;
  for (const ItemSlot& slot : quorl->entity.item_slots.slots) {
    // The equipped tool may sit in an ordinary slot, so it is skipped by id; a quorl holding just
    // its tool has no cargo.
    if (slot.stack_id == 0 || slot.stack_id == static_cast<u64>(quorl->equipped_tool_id)) continue;
    const ItemStack* stack = get_item_raw(slot.stack_id);
    if (stack && !has_flag(stack->state, ITEM_STATE::DESTROYED)) return true;
  }
  return false;
}

// The kind's own memory goes first, through a cast that the descriptor check makes valid. A cart
// matches no branch and frees only the two lists every entity has.
void destroy_entity_execution_runtime(Entity* entity) {
  if (!entity) return;
  if (is_kind(*entity, &type_info_Quorl)) {
    release_quorl_behaviour_and_path(reinterpret_cast<Quorl*>(entity));
  } else if (is_kind(*entity, &type_info_Cow)) {
    array_free(reinterpret_cast<Cow*>(entity)->path);
  } else if (is_kind(*entity, &type_info_Pig)) {
    array_free(reinterpret_cast<Pig*>(entity)->path);
  }
  array_free(entity->item_slots.slots);
  array_free(entity->execution_state);
}
