// Block kind facts. Pure functions over the blocks they are given.
#include "game/block/block_kinds.h"

#include "game/world/world_ports.h"

// Answers questions about kinds and fills in the common fields of new blocks. Sizes pass through
// normalized_footprint, so callers get at least 1 x 1; a kind's size comes from its default
// object, a block's from its own record. Material rules are chosen by the static type of the
// argument.
vec2l block_footprint_size(const Type_Info* kind) {
  auto cdo = world_ports().block_cdo;
  const Block* defaults = cdo && kind ? cdo(kind) : nullptr;
  return defaults ? normalized_footprint(defaults->footprint) : vec2l{1, 1};
}

vec2l block_footprint_size(const Block* block) { return block ? normalized_footprint(block->footprint) : vec2l{1, 1}; }

bool block_contains_tile(const Block* block, vec2l tile) {
  if (!block) return false;
  vec2l size = normalized_footprint(block->footprint);
  // The far edges are exclusive: a block at x = 5 with width 2 covers 5 and 6, not 7.
  return block->pos.x <= tile.x && tile.x < block->pos.x + size.x && block->pos.y <= tile.y && tile.y < block->pos.y + size.y;
}

void init_block(Block& block, u64 id, u64 owner_id, vec2l pos) {
  block.id = id;
  block.owner_id = owner_id;
  block.pos = pos;
  block.state = block.state | BLOCK_STATE::BUILDING;
}

namespace {
void need_logs(Block& block, s32 amount) { block.needed_materials[0] = {&type_info_Log, amount}; }
}  // namespace

// Passing the embedded Block of a Workshop or Bed also lands here and leaves its materials as they
// were.
void set_block_materials(Block&) {}

void set_block_materials(Workshop& block) {
  // The workshop's type must be set before this call, since the amount depends on it.
  s32 amount = block.type == WORKSHOP_TYPE::MILL ? 12 : block.type == WORKSHOP_TYPE::BAKERY ? 20 : 16;
  need_logs(block.block, amount);
}
void set_block_materials(Bed& block) { need_logs(block.block, 16); }
void set_block_materials(Door& block) { need_logs(block.block, 16); }
void set_block_materials(Wall& block) { need_logs(block.block, 16); }

bool block_type_allows_movement(BLOCK_TYPE type) { return type == BLOCK_TYPE::WHEAT; }

ImpostorCategory block_impostor_category(BLOCK_TYPE type) {
  switch (type) {
    case BLOCK_TYPE::BUSH:
    case BLOCK_TYPE::TREE:
      return ImpostorCategory::VEGETATION;
    case BLOCK_TYPE::WHEAT:
      return ImpostorCategory::CROP;
    // A kind without a case of its own counts as a structure.
    default:
      return ImpostorCategory::STRUCTURE;
  }
}

BlockSpawnResult block_spawn_ok(u64 id, vec2l pos) { return {true, id, pos, BlockSpawnError::NONE}; }

BlockSpawnResult block_spawn_error(BlockSpawnError error) { return {false, 0, {0, 0}, error}; }
