// Block construction from specs and default objects; see block_spawning.h.
#include "game/block/block_spawning.h"

#include <type_traits>

#include "game/block/block_footprint.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/object/default_objects.h"
#include "game/world/world_ports.h"

namespace {

template <typename Kind>
BLOCK_TYPE block_type_of() {
  return block_type_to_index(type_of<Kind>());
}

// The kind's default object (through the world port when a program installed one, else the
// registry); one freshly loaded from its file when none is registered.
template <typename Kind>
Kind default_block() {
  auto port = world_ports().block_cdo;
  const Block* cdo = port ? port(type_of<Kind>()) : block_cdo(type_of<Kind>());
  if (cdo) return *reinterpret_cast<const Kind*>(cdo);
  return load_cdo<Kind>();
}

// Entry 0 of the needed materials: each kind's own rule; wheat and flags need nothing, and an
// exchange needs 16 logs like beds and walls.
template <typename Kind>
void write_spawn_materials(Kind& block) {
  if constexpr (std::is_same_v<Kind, Exchange>) {
    block.block.needed_materials[0] = NeededMaterial{&type_info_Log, 16};
  } else if constexpr (std::is_same_v<Kind, Wheat> || std::is_same_v<Kind, Flag>) {
    set_block_materials(block.block);
  } else {
    set_block_materials(block);
  }
}

}  // namespace

template <typename Kind>
BlockSpawnSpec make_block_spawn_spec(u64 owner_id, vec2l pos, u64 id) {
  BlockSpawnSpec spec;
  spec.block_type = block_type_of<Kind>();
  spec.id = id;
  spec.owner_id = owner_id;
  spec.pos = pos;
  return spec;
}

template <typename Kind>
void apply_block_spawn_spec(Kind& block, const BlockSpawnSpec& spec) {
  init_block(block.block, spec.id, spec.owner_id, spec.pos);
  block.block.block_type = type_of<Kind>();
  write_spawn_materials(block);
}

template <typename Kind>
Kind create_block_from_spawn_spec(const BlockSpawnSpec& spec) {
  Kind block = default_block<Kind>();
  apply_block_spawn_spec(block, spec);
  return block;
}

template <typename Kind>
bool add_generated_block_to_chunk(Chunk* chunk, vec2l pos) {
  if (!can_place_block(chunk, pos, type_of<Kind>())) return false;
  Kind block = default_block<Kind>();
  block.block.id = 0;
  block.block.owner_id = GAIA_ID;
  block.block.pos = pos;
  block.block.state = block.block.state & ~BLOCK_STATE::BUILDING;  // a generated block is complete
  return insert_block_into_world_storage(chunk, block);
}

#define QUORLS_INSTANTIATE_BLOCK_SPEC(Kind)                                             \
  template BlockSpawnSpec make_block_spawn_spec<Kind>(u64, vec2l, u64);                 \
  template Kind create_block_from_spawn_spec<Kind>(const BlockSpawnSpec&);              \
  template void apply_block_spawn_spec<Kind>(Kind&, const BlockSpawnSpec&);
// A subset of the block kinds on purpose: only what a player places or the world sows (Wheat) is
// built from a spawn request; Tree, IronOre and Bush grow with the terrain (below), and a Door
// has no way into the world yet.
QUORLS_INSTANTIATE_BLOCK_SPEC(Workshop)
QUORLS_INSTANTIATE_BLOCK_SPEC(Wheat)
QUORLS_INSTANTIATE_BLOCK_SPEC(Exchange)
QUORLS_INSTANTIATE_BLOCK_SPEC(Bed)
QUORLS_INSTANTIATE_BLOCK_SPEC(Wall)
QUORLS_INSTANTIATE_BLOCK_SPEC(Flag)
#undef QUORLS_INSTANTIATE_BLOCK_SPEC

template bool add_generated_block_to_chunk<Tree>(Chunk*, vec2l);
template bool add_generated_block_to_chunk<IronOre>(Chunk*, vec2l);
template bool add_generated_block_to_chunk<Bush>(Chunk*, vec2l);
