// The eight root-task makers (see task_creation.h). State: main thread only.
#include "game/simulation/tasks/task_creation.h"

#include <cmath>

namespace {

// The kind's defaults with the common head of a new root of the player.
template <typename Kind>
Kind new_root(const Player* player, vec2l location) {
  // The player is dereferenced without a test, so each maker checks its pointers before calling
  // this.
  Kind record{};
  init_task(&record.task, &task_manager, static_cast<u64>(player->id), 0);
  record.task.location = world_tile{location};
  return record;
}

u64 entity_key(const Quorl* quorl) { return static_cast<u64>(quorl->entity.id); }

// The factor is 1/32, so a tile spans 32 units: 70 gives 2.1875 and tile 2. The floor matters
// below zero, where -1 belongs to tile -1 but a bare cast would give 0.
s64 tile_under(f32 position) { return static_cast<s64>(std::floor(position * 0.03125f)); }

}  // namespace

SowTask* create_authoritative_sow_task(const Player* player, vec2l tile, u64 wheat_id) {
  if (!player) return nullptr;
  SowTask task = new_root<SowTask>(player, tile);
  // The kind's own fields are filled in the local record before task_add_root stores it. The tile
  // must lead to the wheat's chunk, since task_checkpoint_completed_block looks the wheat up by
  // location and id together.
  task.wheatid = block_id{wheat_id};
  return task_add_root(&task_manager, task);
}

ReapTask* create_authoritative_reap_task(const Player* player, const Wheat* wheat) {
  if (!player || !wheat) return nullptr;
  // Location and id come from the same block, so they cannot disagree; the gather, woodcut and
  // mining makers do likewise.
  ReapTask task = new_root<ReapTask>(player, wheat->block.pos);
  task.wheatid = block_id{wheat->block.id};
  return task_add_root(&task_manager, task);
}

GatherTask* create_authoritative_gather_task(const Player* player, const Bush* bush) {
  if (!player || !bush) return nullptr;
  GatherTask task = new_root<GatherTask>(player, bush->block.pos);
  task.bushid = block_id{bush->block.id};
  return task_add_root(&task_manager, task);
}

WoodCutTask* create_authoritative_woodcut_task(const Player* player, const Tree* tree) {
  if (!player || !tree) return nullptr;
  WoodCutTask task = new_root<WoodCutTask>(player, tree->block.pos);
  task.treeid = block_id{tree->block.id};
  return task_add_root(&task_manager, task);
}

MineOreTask* create_authoritative_mine_ore_task(const Player* player, const IronOre* ore) {
  if (!player || !ore) return nullptr;
  MineOreTask task = new_root<MineOreTask>(player, ore->block.pos);
  task.oreid = block_id{ore->block.id};
  return task_add_root(&task_manager, task);
}

HuntTask* create_authoritative_hunt_task(const Player* player, const Entity* target) {
  if (!player || !target) return nullptr;
  // This is the tile at the moment of creation; it does not follow a target that moves, which
  // stays known by its id.
  HuntTask task = new_root<HuntTask>(player, vec2l{tile_under(target->p.x), tile_under(target->p.y)});
  task.target = target->id;
  return task_add_root(&task_manager, task);
}

EatTask* create_authoritative_eat_task(const Player* player, const Quorl* quorl, u64 food_item_id, vec2l location) {
  if (!quorl || !player || food_item_id == 0) return nullptr;
  EatTask task = new_root<EatTask>(player, location);
  task.itemid = item_id{food_item_id};
  // This names the quorl the meal is for but assigns nobody; assigned_quorl_id is not touched
  // here.
  task.target_quorl_id = entity_id{entity_key(quorl)};
  return task_add_root(&task_manager, task);
}

SleepTask* create_authoritative_sleep_task(const Player* player, const Quorl* quorl, const Bed* bed) {
  if (!bed || !quorl || !player) return nullptr;
  // The task lies at the bed, not where the quorl stands.
  SleepTask task = new_root<SleepTask>(player, bed->block.pos);
  task.bedid = block_id{bed->block.id};
  task.target_quorl_id = entity_id{entity_key(quorl)};
  return task_add_root(&task_manager, task);
}
