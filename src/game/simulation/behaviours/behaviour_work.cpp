// The work leaves: build, sow, reap, gather, set a recipe, craft, cut and mine at the task's
// site. They keep no state of their own: progress lives in the target block, so a restored tree
// resumes where the block stands.
// State: runs on the worker of the quorl's unit during the unit phase; touches the quorl, the
// target block of that unit, the unit's item pool, events and journal. No locks.
#include <limits>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/object/recipes.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/inventory/item_spawners.h"
#include "game/entity/quorl_tools.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/model/task_manager.h"

namespace {

using R = BehaviourReturnType;

// Advances a quorl's current work task by one tick. The dispatcher at the end matches the node
// kind against a table and calls one leaf, which narrows the task to its own type, finds the
// target block at the task's site and fails if either is missing. Building, sowing and crafting
// add progress until it reaches 1, reaping and gathering finish in a single call, and cutting and
// mining take health off per call. Setting a recipe must succeed before crafting, because it
// leaves the workshop in the CRAFTING state that the craft leaf demands.
constexpr f32 BUILD_RATE_PER_ABILITY = 0.1f;
// Sowing ignores the quorl's abilities: from 0 it takes 1 / 0.5 = 2 units of dt.
constexpr f32 SOW_RATE = 0.5f;
// Used both for the spawned stack and for the production event, so the amount reported matches the
// amount created.
constexpr s64 HARVEST_YIELD = 16;

vec2l site_of(const Task& task) { return vec2l(task.location); }

// Records the UPDATE and passes the result on, so a progress step reads as one line.
R journal_block(Block* block, R result) {
  record_block_committed_change(block, CommittedWorldOperation::UPDATE);
  return result;
}

R update_build(Quorl* quorl, Task* task, f32 dt) {
  BuildTask* build = task_as<BuildTask>(task);
  if (!build) return R::FAILURE;
  Block* block = get_block_from_chunk_raw(site_of(build->task), static_cast<u64>(build->blockid));
  if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) return R::FAILURE;
  quorl->state = QUORL_STATE::BUILDING;
  // An ability of 5 adds 0.5 per unit of dt, so a build starting at 0 takes 2 units; an ability of
  // 0 adds nothing and the task keeps running.
  block->build_progress += dt * static_cast<f32>(quorl->abilities.building) * BUILD_RATE_PER_ABILITY;
  if (block->build_progress < 1.0f) return journal_block(block, R::RUNNING);
  // The build task's completion republishes the finished block.
  block->build_progress = 1.0f;
  // Clears only the BUILDING bit and leaves the other state flags as they were.
  block->state = block->state & ~BLOCK_STATE::BUILDING;
  // The cast needs Block to be the first member of Workshop. IDLE is the state update_set_recipe
  // requires, so a finished workshop can take its first recipe.
  if (block->block_type == &type_info_Workshop) reinterpret_cast<Workshop*>(block)->workshopstate = WORKSHOP_STATE::IDLE;
  return R::SUCCESS;
}

R update_sow(Quorl* quorl, Task* task, f32 dt) {
  SowTask* sow = task_as<SowTask>(task);
  if (!sow) return R::FAILURE;
  Wheat* wheat = get_wheat_from_chunk_raw(site_of(sow->task), static_cast<u64>(sow->wheatid));
  if (!wheat || has_flag(wheat->block.state, BLOCK_STATE::DESTROYED)) return R::FAILURE;
  quorl->state = QUORL_STATE::SOWING;
  // BUILDING doubles as the "not yet sown" mark. Completion clears it, so a second sow task on the
  // same wheat fails here instead of resetting its growth.
  if (!has_flag(wheat->block.state, BLOCK_STATE::BUILDING)) return R::FAILURE;  // already sown
  wheat->block.build_progress += dt * SOW_RATE;
  if (wheat->block.build_progress < 1.0f) return journal_block(&wheat->block, R::RUNNING);
  // The sow task's completion republishes the wheat.
  wheat->block.build_progress = 1.0f;
  wheat->block.state = wheat->block.state & ~BLOCK_STATE::BUILDING;
  // GROWING is not enough for update_reap, which refuses the wheat until its state is GROWN.
  wheat->wheatstate = WHEAT_STATE::GROWING;
  return R::SUCCESS;
}

// One output line of a harvest, recorded in the unit that holds the task's site; its id or 0.
u64 record_harvest_event(const Task& task, ECONOMIC_PRODUCTION_KIND kind, u64 source_id, const Type_Info* item) {
  EconomicProductionEvent event{};
  event.id = 0;
  event.producer_id = static_cast<u64>(task.owner_id);
  event.game_created = -1.0;
  event.location = site_of(task);
  event.kind = kind;
  event.source_id = source_id;
  event.lines[0] = EconomicProductionLine{item, HARVEST_YIELD, ECONOMIC_FLOW_DIRECTION::OUTPUT};
  event.line_count = 1;
  // The unit comes from the task's location, not from where the quorl stands. Callers treat an id
  // of 0 as a failed recording.
  return record_economic_production_event(get_simulation_unit(task.location), &event);
}

R update_reap(Quorl* quorl, Task* task, f32) {
  ReapTask* reap = task_as<ReapTask>(task);
  if (!reap) return R::FAILURE;
  Wheat* wheat = get_wheat_from_chunk_raw(site_of(reap->task), static_cast<u64>(reap->wheatid));
  if (!wheat || has_flag(wheat->block.state, BLOCK_STATE::DESTROYED)) return R::FAILURE;
  quorl->state = QUORL_STATE::REAPING;
  if (has_flag(wheat->block.state, BLOCK_STATE::BUILDING) || wheat->wheatstate != WHEAT_STATE::GROWN) return R::FAILURE;
  const u64 owner = static_cast<u64>(reap->task.owner_id);
  // The stack is spawned before the wheat is touched, so a failed spawn leaves the wheat standing
  // and still GROWN for another attempt.
  ItemSpawnResult spawned = spawn_itemwheat(site_of(reap->task), HARVEST_YIELD, owner);
  if (!spawned.ok) return R::FAILURE;
  bool item_recorded = record_item_spawn_committed_change(spawned);
  u64 event_id = record_harvest_event(reap->task, ECONOMIC_PRODUCTION_KIND::HARVEST, wheat->block.id, &type_info_ItemWheat);
  // Only a flag is set, so the record can still be read for the journal and the assert below. From
  // here on a second reap fails at the DESTROYED check above.
  wheat->block.state = wheat->block.state | BLOCK_STATE::DESTROYED;
  bool destroy_recorded = record_block_committed_change(&wheat->block, CommittedWorldOperation::DESTROY);
  // The three recordings run as plain statements and only their results are asserted, so they take
  // place whatever the assert expands to. Nothing is rolled back if one of them fails.
  quorls_assert(item_recorded && event_id != 0 && destroy_recorded, "Wheat harvest commit publication failed wheat=% stack=%",
                wheat->block.id, spawned.id);
  return R::SUCCESS;
}

R update_gather(Quorl* quorl, Task* task, f32) {
  GatherTask* gather = task_as<GatherTask>(task);
  if (!gather) return R::FAILURE;
  Bush* bush = get_bush_from_chunk_raw(site_of(gather->task), static_cast<u64>(gather->bushid));
  if (!bush || has_flag(bush->block.state, BLOCK_STATE::DESTROYED)) return R::FAILURE;
  quorl->state = QUORL_STATE::GATHERING;
  if (bush->bushstate != BUSH_STATE::GROWN) return R::FAILURE;
  // The bush stays in the world, so it goes back to IDLE and is journalled as an UPDATE, where
  // reaped wheat is a DESTROY. The state is changed ahead of the spawn and must be put back if the
  // spawn fails.
  bush->bushstate = BUSH_STATE::IDLE;
  ItemSpawnResult spawned = spawn_berry(bush->block.pos, HARVEST_YIELD, static_cast<u64>(gather->task.owner_id));
  if (!spawned.ok) {
    bush->bushstate = BUSH_STATE::GROWN;  // nothing was picked: the berries are still there
    return R::FAILURE;
  }
  bool item_recorded = record_item_spawn_committed_change(spawned);
  u64 event_id = record_harvest_event(gather->task, ECONOMIC_PRODUCTION_KIND::GATHER, bush->block.id, &type_info_Berry);
  bool bush_recorded = record_block_committed_change(&bush->block, CommittedWorldOperation::UPDATE);
  quorls_assert(item_recorded && event_id != 0 && bush_recorded, "Berry harvest commit publication failed bush=% stack=%",
                bush->block.id, spawned.id);
  return R::SUCCESS;
}

// First half of a craft cycle: choose the recipe of the task's product and take its inputs.
R update_set_recipe(Quorl*, Task* task, f32) {
  CraftTask* craft = task_as<CraftTask>(task);
  if (!craft) return R::FAILURE;
  Workshop* workshop = get_workshop_from_chunk_raw(site_of(craft->task), static_cast<u64>(craft->workshopid));
  if (!workshop || has_flag(workshop->block.state, BLOCK_STATE::DESTROYED)) return R::FAILURE;
  // Only an idle workshop may start a cycle. This keeps a second task from taking inputs again
  // while a craft is already running.
  if (workshop->workshopstate != WORKSHOP_STATE::IDLE) return R::FAILURE;
  Recipe_Lookup lookup = get_recipe(craft->item_type);
  if (!lookup.found || !lookup.recipe) return R::FAILURE;
  // The recipe is copied into the workshop before the two checks below, because they are handed
  // only the workshop and not the recipe.
  workshop->active_recipe = *lookup.recipe;
  workshop->has_active_recipe = true;
  workshop->craft_progress = 0.0f;
  if (!is_recipe_satisfied(workshop)) return R::FAILURE;
  if (!consume_recipe_inputs(workshop)) return R::FAILURE;
  // CRAFTING is set only once the inputs have been taken, so every failure above leaves the
  // workshop IDLE.
  workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
  return journal_block(&workshop->block, R::SUCCESS);
}

// Second half: advance the cycle and, once complete, place the products beside the workshop.
R update_craft(Quorl* quorl, Task* task, f32 dt) {
  CraftTask* craft = task_as<CraftTask>(task);
  if (!craft) return R::FAILURE;
  Workshop* workshop = get_workshop_from_chunk(site_of(craft->task), static_cast<u64>(craft->workshopid));
  // Relies on update_set_recipe having run: without CRAFTING and an active recipe there are no
  // consumed inputs to turn into products.
  if (!workshop || workshop->workshopstate != WORKSHOP_STATE::CRAFTING || !workshop->has_active_recipe) return R::FAILURE;
  quorl->state = QUORL_STATE::CRAFTING;
  // No rate constant applies here: an ability of 2 with a dt of 0.25 adds 0.5, so a cycle takes
  // two such ticks.
  workshop->craft_progress += dt * static_cast<f32>(quorl->abilities.crafting);
  record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);  // every tick, the last too
  if (workshop->craft_progress < 1.0f) return R::RUNNING;
  workshop->craft_progress = 1.0f;
  workshop->workshopstate = WORKSHOP_STATE::IDLE;
  Workshop_Output_Tile output = find_workshop_output_tile(workshop);
  if (!output.found) return R::FAILURE;
  if (!create_workshop_outputs(workshop, output.tile)) return R::FAILURE;
  // Reached only after the outputs were created, so the order is not advanced for a cycle that
  // placed nothing.
  finish_craft_order_cycle(workshop, static_cast<u64>(craft->craftorderid));
  return R::SUCCESS;
}

// Health a blow removes: at least 1 per tick, and never more than an s32 holds.
s64 blow_damage(s32 ability, f32 multiplier) {
  f32 raw = static_cast<f32>(ability) * multiplier;
  // Written as a negated comparison so that a NaN product also ends up as 1, as do zero and
  // negative products.
  if (!(raw >= 1.0f)) return 1;
  // The bound is 2^31, since the largest s32 has no exact f32 form. Anything below it converts
  // safely, and the cast drops the fraction: 7 * 1.5 = 10.5 becomes 10.
  if (raw >= 2147483648.0f) return std::numeric_limits<s32>::max();
  return static_cast<s64>(raw);
}

// Wears the block down; at 0 it records the producer, and the block's own update turns it into
// goods and credits that player.
R strike(Quorl* quorl, const Task& task, Block* block, u64* producer, s32 ability) {
  const f32 multiplier = equipped_tool_work_rate_multiplier(quorl, task.tool.action, task.tool.minimum_power);
  // Computed in 64 bits so a large blow cannot wrap. With 12 health and a blow of 10, the first
  // call leaves 2 and returns RUNNING; the next gives -8, which is stored as 0 and returns
  // SUCCESS.
  const s64 health = static_cast<s64>(block->health) - blow_damage(ability, multiplier);
  if (health > 0) {
    block->health = static_cast<s32>(health);
    return journal_block(block, R::RUNNING);
  }
  // The producer is written only on the finishing blow, so the credit goes to the owner of the
  // task that struck last, whoever did the earlier work.
  block->health = 0;
  *producer = static_cast<u64>(task.owner_id);
  return journal_block(block, R::SUCCESS);
}

R update_wood_cut(Quorl* quorl, Task* task, f32) {
  WoodCutTask* cut = task_as<WoodCutTask>(task);
  if (!cut) return R::FAILURE;
  Tree* tree = get_tree_from_chunk(site_of(cut->task), static_cast<u64>(cut->treeid));
  if (!tree) {
    log_warning(Log_Subsystem::TASKS, "woodcut failed: missing tree task=% tree=% location=% quorl=%",
                task_id_of(cut->task), cut->treeid, cut->task.location, quorl->entity.id);
    // Diagnostics only: lists the stored tasks of the same owner to give the warning some context,
    // and does not change the result.
    if (task_manager.tasks) {
      for_each_stored_task(*task_manager.tasks, [&](Task& other) {
        // This returns from the lambda, so it skips one task and the listing goes on.
        if (other.owner_id != quorl->entity.owner_id) return;
        log_verbose(Log_Subsystem::TASKS, "woodcut failed context task id=% type=% state=% owner=% location=%",
                    task_id_of(other), task_kind_name(&other), other.state, other.owner_id, other.location);
      });
    }
    return R::FAILURE;
  }
  quorl->state = QUORL_STATE::WOODCUTTING;
  // The tree's own producer field is passed by address, which lets strike serve trees and ore
  // alike.
  return strike(quorl, cut->task, &tree->block, &tree->economic_producer_id, quorl->abilities.woodcutting);
}

R update_mine_ore(Quorl* quorl, Task* task, f32) {
  MineOreTask* mine = task_as<MineOreTask>(task);
  if (!mine) return R::FAILURE;
  IronOre* ore = get_ironore_from_chunk(site_of(mine->task), static_cast<u64>(mine->oreid));
  if (!ore) {
    log_warning(Log_Subsystem::TASKS, "mine failed: missing ore task=% ore=% location=% quorl=%", task_id_of(mine->task),
                mine->oreid, mine->task.location, quorl->entity.id);
    return R::FAILURE;
  }
  quorl->state = QUORL_STATE::MINING;
  return strike(quorl, mine->task, &ore->block, &ore->economic_producer_id, quorl->abilities.mining);
}

// All leaves share one signature so the table can hold them; those that do not depend on time
// leave dt unnamed.
struct Work_Leaf {
  BehaviourNodeKind kind;
  R (*update)(Quorl* quorl, Task* task, f32 dt);
};
constexpr Work_Leaf WORK_LEAVES[] = {
    {BehaviourNodeKind::BUILD, update_build},
    {BehaviourNodeKind::SOW, update_sow},
    {BehaviourNodeKind::REAP, update_reap},
    {BehaviourNodeKind::GATHER, update_gather},
    {BehaviourNodeKind::SET_RECIPE, update_set_recipe},
    {BehaviourNodeKind::CRAFT, update_craft},
    {BehaviourNodeKind::WOOD_CUT, update_wood_cut},
    {BehaviourNodeKind::MINE_ORE, update_mine_ore},
};

}  // namespace

BehaviourReturnType update_behaviour_work_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt) {
  if (!quorl) return R::FAILURE;
  const BehaviourNodeKind kind = behaviour_node_kind(node);
  // A new kind of work needs a row in the table; a kind without one falls through to FAILURE.
  for (const Work_Leaf& leaf : WORK_LEAVES) {
    if (leaf.kind == kind) return leaf.update(quorl, task, dt);
  }
  return R::FAILURE;
}
