// Trees, iron ore, wheat and bushes (see resource_blocks.h). Runs on the owning unit's worker.
#include "game/simulation/world/resource_blocks.h"

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/block/block_kinds.h"
#include "game/world/coordinates.h"
#include "game/simulation/world/block_spawn.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/world/simulation_unit_lookup.h"

namespace {

// Turns depleted trees and ore into item stacks and advances the growth of wheat and bushes.
// update_resource_block picks the update for a block by its type pointer. The tree and ore updates
// spawn the stack first, then record the item and the production event, and last mark and record
// the block as destroyed; a failed spawn changes nothing on the block, so a later update tries
// again. Wheat and bushes share grow and record an UPDATE whenever they advance. The init
// overloads share init_complete, which must clear BUILDING after init_block has set up the state.
void init_complete(Block& block, u64 id, u64 owner_id, vec2l pos) {
  init_block(block, id, owner_id, pos);
  block.state = block.state & ~BLOCK_STATE::BUILDING;
}

// Material of 0 or less fills in no output line, so the event then names just the block, its
// producer and the kind. With material 30, lines[0] holds the item, 30 and OUTPUT, and line_count
// is 1.
EconomicProductionEvent production_event(const Block& block, u64 producer, ECONOMIC_PRODUCTION_KIND kind,
                                         const Type_Info* item, s64 material) {
  EconomicProductionEvent event{};
  event.producer_id = producer;
  event.game_created = -1.0;
  event.location = block.pos;
  event.kind = kind;
  event.source_id = block.id;
  if (material > 0) {
    event.lines[0] = EconomicProductionLine{item, material, ECONOMIC_FLOW_DIRECTION::OUTPUT};
    event.line_count = 1;
  }
  return event;
}

// The event in the authoritative, ready unit holding the block's chunk; 0 when none was recorded.
u64 record_production(const Block& block, EconomicProductionEvent* event) {
  // The block's tile is turned into a chunk key first, because units cover squares of chunks, not
  // tiles.
  SimulationUnit* unit = find_simulation_unit_containing(vec2l(world_tile_chunk(world_tile{block.pos})), true);
  return record_economic_production_event(unit, event);
}

// A copy of what the log lines need, so they hold no pointers into the item pool. A count of -1
// means the stack was missing or destroyed, which keeps it apart from a stack that really counts
// 0.
struct Stack_Seen {
  s64 count = -1;
  ItemOwner owner{};
  vec2l slot_pos{};
};

Stack_Seen look_at_stack(u64 id) {
  Stack_Seen seen;
  ItemStack* stack = get_item_raw(id);
  // The raw lookup can still hand back a destroyed stack, so the flag is tested here; otherwise
  // its last count would be logged as if it were live.
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return seen;
  seen.count = stack->count;
  // A stack without a slot still reports its real count, with a default owner and position.
  if (ItemSlot* slot = get_item_slot(id)) {
    seen.owner = slot->owner;
    seen.slot_pos = slot->pos;
  }
  return seen;
}

// An owner in log lines: its kind and key.
std::string owner_text(const ItemOwner& owner) { return tprint("%:%", owner.kind, owner.key); }

}  // namespace

// Wheat has no overload here; spawn_wheat builds it from a spec instead.
void init(Tree& tree, u64 id, u64 owner_id, vec2l pos) { init_complete(tree.block, id, owner_id, pos); }
void init(IronOre& ore, u64 id, u64 owner_id, vec2l pos) { init_complete(ore.block, id, owner_id, pos); }
void init(Bush& bush, u64 id, u64 owner_id, vec2l pos) { init_complete(bush.block, id, owner_id, pos); }

void update_block(Tree* tree, f32) {
  Block& block = tree->block;
  // The producer is needed by both the spawn and the production event, so a tree whose health is
  // gone but which has no producer stays as it is.
  if (block.health > 0 || tree->economic_producer_id == 0) return;
  ItemSpawnResult spawned = spawn_item_in_world(&type_info_Log, tree->material, tree->economic_producer_id, world_tile{block.pos});
  if (!spawned.ok) {
    log_warning(Log_Subsystem::ITEMS, "item.spawn_from_tree failed tree=% pos=% material=% error=%", block.id, block.pos,
                tree->material, spawned.error);
    return;
  }
  // The result is kept and checked in one assert below, after the event and the DESTROY record
  // have been attempted too.
  bool item_recorded = record_item_spawn_committed_change(spawned);
  EconomicProductionEvent event =
      production_event(block, tree->economic_producer_id, ECONOMIC_PRODUCTION_KIND::HARVEST, &type_info_Log, tree->material);
  u64 event_id = record_production(block, &event);
  // The flag goes on before the DESTROY record is made, because that call is given the block
  // itself and should find it in its final state.
  block.state = block.state | BLOCK_STATE::DESTROYED;
  bool destroy_recorded = record_block_committed_change(&block, CommittedWorldOperation::DESTROY);
  quorls_assert(item_recorded && event_id != 0 && destroy_recorded, "Tree depletion commit publication failed tree=% stack=%",
                block.id, spawned.id);
  // Looked up again by id, so the log shows the count found in the pool beside the material that
  // was asked for.
  Stack_Seen seen = look_at_stack(spawned.id);
  log_info(Log_Subsystem::ITEMS, "item.spawn_from_tree tree=% pos=% material=% stack=% count=% owner=% slot_pos=%", block.id,
           block.pos, tree->material, spawned.id, seen.count, owner_text(seen.owner), seen.slot_pos);
}

void update_block(IronOre* ore, f32) {
  Block& block = ore->block;
  // DESTROYED makes depletion happen once: health stays at 0 and the producer stays set, so
  // without this test the next update would spawn a second stack.
  if (block.health > 0 || ore->economic_producer_id == 0 || has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
  ItemSpawnResult spawned =
      spawn_item_in_world(&type_info_IronOreItem, ore->material, ore->economic_producer_id, world_tile{block.pos});
  if (!spawned.ok) {
    log_warning(Log_Subsystem::ITEMS, "item.spawn_from_ore failed ore=% pos=% material=% error=%", block.id, block.pos,
                ore->material, spawned.error);
    return;
  }
  bool item_recorded = record_item_spawn_committed_change(spawned);
  // Checked before the production event is built, so a missing item record is reported ahead of
  // any event for it.
  quorls_assert(item_recorded, "Ore item commit publication failed ore=% stack=%", block.id, spawned.id);
  EconomicProductionEvent event = production_event(block, ore->economic_producer_id, ECONOMIC_PRODUCTION_KIND::MINING,
                                                   &type_info_IronOreItem, ore->material);
  u64 event_id = record_production(block, &event);
  block.state = block.state | BLOCK_STATE::DESTROYED;
  bool destroy_recorded = record_block_committed_change(&block, CommittedWorldOperation::DESTROY);
  quorls_assert(item_recorded && event_id != 0 && destroy_recorded, "Ore depletion commit publication failed ore=% stack=%",
                block.id, spawned.id);
  Stack_Seen seen = look_at_stack(spawned.id);
  log_info(Log_Subsystem::ITEMS, "item.spawn_from_ore ore=% pos=% material=% stack=% operation=% count=% owner=% slot_pos=%",
           block.id, block.pos, ore->material, spawned.id, spawned.operation, seen.count, owner_text(seen.owner), seen.slot_pos);
}

namespace {

// Advances the progress; true when the plant is now fully grown (progress exactly 1.0).
bool grow(f32* progress, f32 dt) {
  *progress = *progress + PLANT_GROWTH_PER_SECOND * dt;
  // Overshoot is cut off: from 0.98 a dt of 0.5 adds 0.05 and gives 1.03, which is stored as 1.0.
  if (*progress < 1.0f) return false;
  *progress = 1.0f;
  return true;
}

}  // namespace

void update_block(Wheat* wheat, f32 dt) {
  if (wheat->wheatstate != WHEAT_STATE::GROWING) return;
  // The state changes before the record below, so the tick that reaches 1.0 needs one UPDATE for
  // both progress and state.
  if (grow(&wheat->growthprogress, dt)) wheat->wheatstate = WHEAT_STATE::GROWN;
  record_block_committed_change(&wheat->block, CommittedWorldOperation::UPDATE);
}

// An IDLE bush starts from 0 and grows in the same call, so with a dt of 0.5 it ends its first
// tick at 0.05. A bush in a state other than IDLE or GROWING returns without a record.
void update_block(Bush* bush, f32 dt) {
  if (bush->bushstate == BUSH_STATE::IDLE) {
    bush->bushstate = BUSH_STATE::GROWING;
    bush->growthprogress = 0.0f;
  } else if (bush->bushstate != BUSH_STATE::GROWING) {
    return;
  }
  if (grow(&bush->growthprogress, dt)) bush->bushstate = BUSH_STATE::GROWN;
  record_block_committed_change(&bush->block, CommittedWorldOperation::UPDATE);
}

// The test compares addresses, so block_type must point at the global type object itself; a copy
// with equal contents would match nothing and get no update.
void update_resource_block(Block* block, f32 dt) {
  if (!block || !block->block_type) return;
  // Each kind's record begins with its Block, so the block's address is the record's.
  if (block->block_type == &type_info_Tree) {
    update_block(reinterpret_cast<Tree*>(block), dt);
  } else if (block->block_type == &type_info_IronOre) {
    update_block(reinterpret_cast<IronOre*>(block), dt);
  } else if (block->block_type == &type_info_Wheat) {
    update_block(reinterpret_cast<Wheat*>(block), dt);
  } else if (block->block_type == &type_info_Bush) {
    update_block(reinterpret_cast<Bush*>(block), dt);
  }
}

BlockSpawnResult spawn_wheat(u64 owner_id, vec2l pos) {
  BlockSpawnSpec spec{};
  spec.block_type = BLOCK_TYPE::WHEAT;
  // Id 0 leaves the choice of a fresh id to the spawn.
  spec.id = 0;
  spec.owner_id = owner_id;
  spec.pos = pos;
  return spawn_block_in_world_from_spec<Wheat>(spec);
}
