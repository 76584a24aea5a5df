// The creatures' move between units (see entity_migration.h). Main thread only.
#include "game/simulation/world/entity_migration.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "game/model/behaviour_nodes.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"

namespace {

template <typename Record>
struct Kind;
template <>
struct Kind<Cow> {
  static constexpr ENTITY_TYPE type = ENTITY_TYPE::COW;
  static const Type_Info* info() { return &type_info_Cow; }
  static auto& of(EntityStorage& storage) { return storage._cow; }
};
template <>
struct Kind<Quorl> {
  static constexpr ENTITY_TYPE type = ENTITY_TYPE::QUORL;
  static const Type_Info* info() { return &type_info_Quorl; }
  static auto& of(EntityStorage& storage) { return storage._quorl; }
};
template <>
struct Kind<Pig> {
  static constexpr ENTITY_TYPE type = ENTITY_TYPE::PIG;
  static const Type_Info* info() { return &type_info_Pig; }
  static auto& of(EntityStorage& storage) { return storage._pig; }
};
template <>
struct Kind<Cart> {
  static constexpr ENTITY_TYPE type = ENTITY_TYPE::CART;
  static const Type_Info* info() { return &type_info_Cart; }
  static auto& of(EntityStorage& storage) { return storage._cart; }
};

template <typename Record>
Record* find_record(EntityStorage& storage, u64 id) {
  Entity* entity = find_entity_in_storage(storage, id);
  return entity && entity->entity_type == Kind<Record>::info() ? reinterpret_cast<Record*>(entity) : nullptr;
}

vec2 tile_centre(world_tile tile) {
  return v2(static_cast<f32>(tile.x * 32 + 16), static_cast<f32>(tile.y * 32 + 16));
}

void clear_handoff_marks(Entity& entity) {
  entity.handoff_pending = false;
  entity.handoff_tile = {};
}

bool held_live(EntityStorage& storage, u64 id) {
  const Entity* present = find_entity_in_storage(storage, id);
  return present && !has_flag(present->lifecycle_state, ENTITY_STATE::DESTROYED);
}

// Outside every unit of this node and unmarked: back to the centre of the nearest tile of its own
// unit, stopped (a cow or pig also idle with no path).
template <typename Record>
void put_back(SimulationUnit* unit, Record& record) {
  Entity& entity = record.entity;
  world_tile tile = world_to_tile(entity.p, 0);
  const s64 low_x = unit->min.x * 32, low_y = unit->min.y * 32;
  tile.x = std::clamp(tile.x, low_x, low_x + unit->size * 32 - 1);
  tile.y = std::clamp(tile.y, low_y, low_y + unit->size * 32 - 1);
  entity.p = world_pos{tile_centre(tile)};
  entity.v = v2(0);
  entity.a = v2(0);
  if constexpr (std::is_same_v<Record, Cow> || std::is_same_v<Record, Pig>) {
    record.path.count = 0;
    record.target_p = world_pos{entity.p};
    record.state = decltype(record.state)::IDLE;
  }
  bool recorded = record_entity_committed_change(&entity, CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "entity boundary correction publication failed entity=% unit=%", entity_id_of(entity),
                unit->id);
}

// A quorl's task may move with it only while this quorl runs it and the source unit, or a running
// unit of this node, executes it in that unit's epoch. Usually the source unit (which a merge
// drains while it no longer runs); but the rows of a crossing are written apart, so a node that
// died between them can leave a stored quorl behind the unit its task already names, and the
// hydrated pair must still cross (and come together) here.
bool task_moves_with(const Task* task, u64 quorl_id, const SimulationUnit* source) {
  if (!task || static_cast<u64>(task->assigned_quorl_id) != quorl_id) return false;
  if (static_cast<u64>(task->executor_unit_id) == source->id) return task->executor_unit_epoch == source->authority_epoch;
  const SimulationUnit* executor = get_simulation_unit(static_cast<u64>(task->executor_unit_id));
  return executor && simulation_unit_runs(*executor) && task->executor_unit_epoch == executor->authority_epoch;
}

// The quorl's towed cart, when it is a cart of the source unit hitched to this quorl.
Cart* towed_cart_of(const Quorl& quorl, SimulationUnit* source) {
  const u64 cart_id = static_cast<u64>(quorl.towed_cart_id);
  const u64* resident = tilemap.entity_to_simulation_unit.find(cart_id);
  if (!resident || *resident != source->id) return nullptr;
  Cart* cart = find_record<Cart>(source->entities, cart_id);
  if (!cart || static_cast<u64>(cart->hitched_quorl_id) != entity_id_of(quorl.entity)) return nullptr;
  return cart;
}

void append_cargo(const Entity& entity, std::vector<u64>& cargo) {
  for (const ItemSlot& slot : entity.item_slots.slots) {
    if (slot.stack_id != 0) cargo.push_back(slot.stack_id);
  }
}

// Every stack moves into the target pool, or none does.
bool move_cargo(const std::vector<u64>& cargo, SimulationUnit* source, SimulationUnit* target) {
  for (size_t i = 0; i < cargo.size(); i++) {
    if (migrate_item_stack_to_pool(cargo[i], target->id)) continue;
    for (size_t back = 0; back < i; back++) {
      bool returned = migrate_item_stack_to_pool(cargo[back], source->id);
      quorls_assert(returned, "entity migration could not return cargo stack=% unit=%", cargo[back], source->id);
    }
    return false;
  }
  return true;
}

enum class Local_Move : u8 {
  CROSSING,  // walked into the target unit
  HANDOFF,   // arrives from a hand-off mark, placed on the hand-off tile
  DRAIN,     // its unit retires in a merge; the store has already moved it into the target
  RETURN,    // a failed merge gives it back to the sibling it was drained from, its cart apart
};

// Moves the creature (with a quorl's cart, cargo and task) into another unit of this node.
template <typename Record>
void move_locally(SimulationUnit* source, Record* record, SimulationUnit* target, Local_Move how,
                  world_tile handoff_tile) {
  const bool controlled = how == Local_Move::HANDOFF;
  const bool drain = how == Local_Move::DRAIN || how == Local_Move::RETURN;
  const u64 id = entity_id_of(record->entity);
  Task* task = nullptr;
  Cart* cart = nullptr;
  if constexpr (std::is_same_v<Record, Quorl>) {
    // A drain takes whatever its unit holds, wherever it stands: a towing quorl a step ahead of
    // its cart over a border, or a task another retiring sibling executes (the merge rebinds
    // that one), must not keep the retiring unit from emptying.
    if (record->taskid != task_id{}) {
      task = get_task(static_cast<u64>(record->taskid));
      if (!task_moves_with(task, id, source)) {
        if (!drain) return;
        task = nullptr;
      }
    }
    // A returning cart goes back on its own, to the sibling it came from.
    if (record->towed_cart_id != entity_id{} && how != Local_Move::RETURN) {
      cart = towed_cart_of(*record, source);
      if (!cart && !drain) return;
      if (cart && !controlled && !drain && get_simulation_unit(static_cast<vec2>(cart->entity.p)) != target) {
        return;
      }
    }
  }
  std::vector<u64> cargo;
  append_cargo(record->entity, cargo);
  if (cart) append_cargo(cart->entity, cargo);
  for (u64 stack : cargo) {
    ItemLocator locator{};
    if (!get_item_locator_for_target(stack, &locator)) return;
    const SimulationUnit* pool_unit = get_simulation_unit(locator.pool_id);
    if (!pool_unit || !pool_unit->authoritative) return;
  }
  const u64 cart_id = cart ? entity_id_of(cart->entity) : 0;
  if (held_live(target->entities, id) || (cart && held_live(target->entities, cart_id))) return;
  if (!move_cargo(cargo, source, target)) return;

  // Shallow copies: the path, tree, slots and snapshot travel with the record.
  entity_storage_add(target->entities, *record);
  if (cart) entity_storage_add(target->entities, *cart);
  register_entity_in_simulation_unit(id, target);
  if (cart) register_entity_in_simulation_unit(cart_id, target);
  Record* copy = find_record<Record>(target->entities, id);
  Cart* cart_copy = cart ? find_record<Cart>(target->entities, cart_id) : nullptr;
  if (controlled && copy) {
    const vec2 centre = tile_centre(handoff_tile);
    copy->entity.p = world_pos{centre};
    copy->entity.v = v2(0);
    copy->entity.a = v2(0);
    clear_handoff_marks(copy->entity);
    if constexpr (std::is_same_v<Record, Quorl>) {
      copy->target_p = centre;
      copy->path.count = 0;
      reset_walk_handoff_marks(copy->behaviour);
    }
    if (cart_copy) cart_copy->entity.p = world_pos{centre};
  }
  if (cart) remove_entity_from_storage(source->entities, cart_id);
  remove_entity_from_storage(source->entities, id);
  if (task) {
    task->executor_unit_id = simulation_unit_id{target->id};
    task->executor_unit_epoch = target->authority_epoch;
    bool recorded = record_task_committed_change(task, CommittedWorldOperation::UPDATE, id, false);
    quorls_assert(recorded, "entity migration task publication failed task=% quorl=%", task_id_of(*task), id);
  }
  if (copy) record_entity_committed_change(&copy->entity, CommittedWorldOperation::UPDATE);
  if (cart_copy) record_entity_committed_change(&cart_copy->entity, CommittedWorldOperation::UPDATE);
}

// A quorl whose target node cannot take it asks the store again only after a wait that doubles
// with each refusal, up to about a second: a dead or stale node would otherwise cost a store
// read behind the writer's barrier every tick for every quorl waiting on it.
constexpr u64 HANDOFF_FIRST_WAIT_TICKS = 2;
constexpr u64 HANDOFF_LONGEST_WAIT_TICKS = 240;

void wait_for_target_node(SimulationUnit* unit, u64 quorl_id, u64 now) {
  Entity_Handoff_Wait& wait = *unit->handoff_waits.find_or_add(quorl_id).value;
  wait.wait_ticks = wait.wait_ticks == 0 ? HANDOFF_FIRST_WAIT_TICKS
                                         : std::min(wait.wait_ticks * 2, HANDOFF_LONGEST_WAIT_TICKS);
  wait.retry_tick = now + wait.wait_ticks;
}

// A wait whose tick passed longer ago than the longest wait belongs to a quorl that no longer
// asks (it crossed, turned back or left the unit): dropped.
void forget_stale_waits(SimulationUnit* unit, u64 now) {
  if (unit->handoff_waits.empty()) return;
  std::vector<u64> stale;
  for (const auto& entry : unit->handoff_waits) {
    if (entry.value.retry_tick + HANDOFF_LONGEST_WAIT_TICKS < now) stale.push_back(entry.key);
  }
  for (u64 id : stale) unit->handoff_waits.remove(id);
}

// A quorl stopped at the edge with a mark: once it stands next to its hand-off tile, into the
// tile's unit, here or on the node that owns it.
void hand_off_marked_quorl(SimulationUnit* unit, Quorl* quorl) {
  const world_tile source = world_to_tile(quorl->entity.p, 0);
  const world_tile tile = quorl->entity.handoff_tile;
  if (std::abs(tile.x - source.x) + std::abs(tile.y - source.y) != 1) return;
  const u64 id = entity_id_of(quorl->entity);
  const u64 now = game_simulation.simulation_tick;
  if (const Entity_Handoff_Wait* wait = unit->handoff_waits.find(id); wait && now < wait->retry_tick) return;
  const chunk_key key = world_tile_chunk(tile);
  const Entity_Handoff_Authority owner = simulation_cluster_port.read_entity_handoff_authority(key);
  if (!owner.ok || !owner.found || owner.unit_id == 0 || owner.authority_epoch == 0) return;
  if (!owner.lease_active) {
    wait_for_target_node(unit, id, now);
    return;
  }
  if (!owner.local) {
    if (owner.node_id.empty() || !simulation_cluster_port.hand_off_entity_to_node) return;
    const Entity_Handoff_Outcome outcome = simulation_cluster_port.hand_off_entity_to_node(unit, quorl, owner);
    if (outcome == Entity_Handoff_Outcome::TARGET_UNAVAILABLE) {
      wait_for_target_node(unit, id, now);
    } else {
      unit->handoff_waits.remove(id);
    }
    return;
  }
  unit->handoff_waits.remove(id);
  SimulationUnit* target = get_simulation_unit(owner.unit_id);
  if (!target || !simulation_unit_runs(*target) || target->authority_epoch != owner.authority_epoch ||
      !simulation_unit_contains_chunk(target, key) || target == unit) {
    return;
  }
  move_locally(unit, quorl, target, Local_Move::HANDOFF, tile);
}

template <typename Record>
void migrate_kind(SimulationUnit* unit, bool sole_owner) {
  struct Mover {
    u64 id;
    SimulationUnit* to;  // null for a marked quorl
  };
  std::vector<Mover> movers;  // stays unallocated in the usual tick where nobody crossed
  for (Record& record : Kind<Record>::of(unit->entities)) {
    Entity& entity = record.entity;
    if (!entity_is_live(entity)) continue;
    if constexpr (std::is_same_v<Record, Cart>) {
      if (record.hitched_quorl_id != entity_id{}) continue;
    }
    if (entity.handoff_pending) {
      if constexpr (std::is_same_v<Record, Quorl>) {
        movers.push_back({entity_id_of(entity), nullptr});
      } else {
        clear_handoff_marks(entity);
      }
      continue;
    }
    const chunk_key chunk = world_to_chunk(entity.p);
    const bool inside = simulation_unit_contains_chunk(unit, chunk);
    // Inside a square no other unit covers, the lookup below would answer this very unit.
    if (sole_owner && inside) continue;
    SimulationUnit* to = get_simulation_unit(static_cast<vec2>(entity.p));
    if (!to) {
      if (!inside) put_back(unit, record);
      log_verbose(Log_Subsystem::CONTENT, "entity.migrate skipped: no unit at destination id=% type=% p=% source_unit=%",
                  entity_id_of(entity), Kind<Record>::type, entity.p, unit->id);
      continue;
    }
    if (to != unit) movers.push_back({entity_id_of(entity), to});
  }
  for (const Mover& mover : movers) {
    Record* record = find_record<Record>(unit->entities, mover.id);
    if (!record) continue;  // gone with an earlier mover (a cart with its quorl)
    if constexpr (std::is_same_v<Record, Quorl>) {
      if (!mover.to) {
        hand_off_marked_quorl(unit, record);
        continue;
      }
    }
    if (mover.to) move_locally(unit, record, mover.to, Local_Move::CROSSING, {});
  }
}

// Records that are not live go along as they are and unjournalled: a destroyed one waits for its
// store delete, which finds it through the entity-to-unit table (its destroy already committed);
// a frozen one waits for its hand-off activation, which restores the row only over a record its
// row's unit holds, at the row's revision.
template <typename Record>
void carry_unjournalled(SimulationUnit* from, Record* record, SimulationUnit* into) {
  const u64 id = entity_id_of(record->entity);
  if (find_entity_in_storage(into->entities, id)) return;
  entity_storage_add(into->entities, *record);
  register_entity_in_simulation_unit(id, into);
  remove_entity_from_storage(from->entities, id);
}

// The creatures of the kind among `ids` that `from` still holds, into `into`.
template <typename Record>
void drain_kind(SimulationUnit* from, const std::vector<u64>& ids, SimulationUnit* into, Local_Move how) {
  for (u64 id : ids) {
    Record* record = find_record<Record>(from->entities, id);
    if (!record) continue;  // another kind, or gone with its quorl
    if (entity_is_live(record->entity)) {
      move_locally(from, record, into, how, {});
    } else {
      carry_unjournalled(from, record, into);
    }
  }
}

template <typename Record>
void carry_frozen_kind(SimulationUnit* from) {
  std::vector<u64> ids;
  for (Record& record : Kind<Record>::of(from->entities)) {
    if (has_flag(record.entity.lifecycle_state, ENTITY_STATE::FROZEN)) ids.push_back(entity_id_of(record.entity));
  }
  for (u64 id : ids) {
    Record* record = find_record<Record>(from->entities, id);
    if (!record) continue;
    SimulationUnit* to = get_simulation_unit(static_cast<vec2>(record->entity.p));
    if (to && to != from) carry_unjournalled(from, record, to);
  }
}

std::vector<u64> held_ids(EntityStorage& storage) {
  std::vector<u64> ids;
  for_each_entity_in_storage(storage, [&](const Entity& entity) { ids.push_back(entity_id_of(entity)); });
  return ids;
}

}  // namespace

std::vector<u64> drain_simulation_unit_entities(SimulationUnit* from, SimulationUnit* into) {
  if (!from || !into || from == into) return {};
  const std::vector<u64> held = held_ids(from->entities);
  // Quorls first, so a hitched cart travels with its quorl; a cart whose quorl is elsewhere
  // still goes on its own.
  drain_kind<Quorl>(from, held, into, Local_Move::DRAIN);
  drain_kind<Cow>(from, held, into, Local_Move::DRAIN);
  drain_kind<Pig>(from, held, into, Local_Move::DRAIN);
  drain_kind<Cart>(from, held, into, Local_Move::DRAIN);
  std::vector<u64> moved;
  for (u64 id : held) {
    if (!find_entity_in_storage(from->entities, id)) moved.push_back(id);
  }
  return moved;
}

bool return_drained_entities(SimulationUnit* from, SimulationUnit* into, const std::vector<u64>& ids) {
  if (!from || !into || from == into) return ids.empty();
  drain_kind<Quorl>(from, ids, into, Local_Move::RETURN);
  drain_kind<Cow>(from, ids, into, Local_Move::RETURN);
  drain_kind<Pig>(from, ids, into, Local_Move::RETURN);
  drain_kind<Cart>(from, ids, into, Local_Move::RETURN);
  for (u64 id : ids) {
    if (find_entity_in_storage(from->entities, id)) return false;
  }
  return true;
}

void carry_frozen_entities_to_their_units(SimulationUnit* from) {
  if (!from) return;
  carry_frozen_kind<Quorl>(from);
  carry_frozen_kind<Cow>(from);
  carry_frozen_kind<Pig>(from);
  carry_frozen_kind<Cart>(from);
}

void migrate_simulation_unit_entities(SimulationUnit* unit) {
  if (!unit) return;
  // Moves between units change no unit's square or state, so this holds for the whole walk.
  const bool sole_owner = simulation_unit_sole_owner_of_square(unit);
  forget_stale_waits(unit, game_simulation.simulation_tick);
  migrate_kind<Cow>(unit, sole_owner);
  migrate_kind<Quorl>(unit, sole_owner);
  migrate_kind<Pig>(unit, sole_owner);
  migrate_kind<Cart>(unit, sole_owner);
}

void reset_walk_handoff_marks(BehaviourNode* root) {
  std::vector<BehaviourNode*> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    BehaviourNode* node = stack.back();
    stack.pop_back();
    if (behaviour_node_kind(node) == BehaviourNodeKind::WALK) {
      auto* walk = reinterpret_cast<WalkNode*>(node);
      if (walk->handoff_pending) {
        walk->hascalculatedpath = false;
        walk->path_continues = false;
        walk->handoff_pending = false;
        walk->handoff_tile = vec2l{0, 0};
      }
    }
    for (BehaviourNode* child : node->children) {
      if (child) stack.push_back(child);
    }
  }
}

Entity_Handoff_Authority local_entity_handoff_authority(chunk_key key) {
  Entity_Handoff_Authority owner;
  owner.ok = true;
  const SimulationUnit* unit = get_simulation_unit(key);
  if (!unit) return owner;
  owner.found = true;
  owner.unit_id = unit->id;
  owner.authority_epoch = unit->authority_epoch;
  owner.lease_active = true;
  owner.local = true;
  return owner;
}
