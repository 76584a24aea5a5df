// Blocks, item stacks and creatures as world sprites (see object_render.h).
#include "presentation/world_view/object_render.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "engine/animation/animated_sprite.h"
#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "game/block/block_getters.h"
#include "game/entity/quorl_tools.h"
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "game/object/default_objects.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

namespace {

constexpr f32 HALF_PI = 1.5707964f;
constexpr f32 PI = 3.1415927f;
constexpr f32 THREE_HALVES_PI = 4.712389f;
constexpr vec4 WHITE{1, 1, 1, 1};
constexpr f32 LABEL_POINTS = 14;

// Misfiled-block sightings per block id.
std::unordered_map<u64, u64> misfiled_block_counts;

// The label text lives until the frame is encoded.
void render_world_label(std::string_view text, vec2 top_left, RenderOrder order) {
  // The quorl's label is a local string that dies when its render returns, so the draw command
  // gets a copy in temporary storage instead of a view of the caller's text.
  render_gpu_text_top_left(LABEL_POINTS, temporary_copy(text), top_left, WHITE, COMMAND_SPACE_WORLD, false, order);
}

// Both sprites are y-sorted by the point they are drawn at, so the offset's y moves the shadow in
// the sort as well as on the screen. The offset is in world pixels.
void render_shadow_and_sprite(const Sprite& shadow, const Sprite& sprite, vec2 p, vec2 shadow_offset) {
  render_sprite(&shadow, {p.x + shadow_offset.x, p.y + shadow_offset.y}, 1, RENDER_ORDER_Y_SORTED, WHITE, 0,
                COMMAND_SPACE_WORLD);
  render_sprite(&sprite, p, 1, RENDER_ORDER_Y_SORTED, WHITE, 0, COMMAND_SPACE_WORLD);
}

}  // namespace

// Indexed by the neighbour mask, so the order of the entries is fixed by the bit values. Six cells
// serve all 16 masks by rotation: "end_n" unrotated joins a wall at y + 1, and each further
// HALF_PI moves that join to x - 1, y - 1 and then x + 1. Mask 6 (walls at x + 1 and y + 1) gives
// "corner_ne" turned by THREE_HALVES_PI.
const Wall_Autotile WALL_AUTOTILE[16] = {
    {"isolated", 0},          {"end_n", PI},          {"end_n", THREE_HALVES_PI},   {"corner_ne", PI},
    {"end_n", 0},             {"straight_ns", 0},     {"corner_ne", THREE_HALVES_PI}, {"t_n", THREE_HALVES_PI},
    {"end_n", HALF_PI},       {"corner_ne", HALF_PI}, {"straight_ns", HALF_PI},     {"t_n", PI},
    {"corner_ne", 0},         {"t_n", HALF_PI},       {"t_n", 0},                   {"cross", 0},
};

// The four bits keep the result within 0..15, which is what lets update_wall_sprite index the
// table without a check. Diagonal neighbours play no part.
u32 wall_neighbour_mask(vec2l pos) {
  u32 mask = 0;
  if (get_wall_from_pos({pos.x, pos.y - 1})) mask |= 1;
  if (get_wall_from_pos({pos.x + 1, pos.y})) mask |= 2;
  if (get_wall_from_pos({pos.x, pos.y + 1})) mask |= 4;
  if (get_wall_from_pos({pos.x - 1, pos.y})) mask |= 8;
  return mask;
}

f32 update_wall_sprite(Wall* wall) {
  const Wall_Autotile& tile = WALL_AUTOTILE[wall_neighbour_mask(wall->block.pos)];
  wall->block.sprite.texture_cell = string_view_of(tile.cell);
  // The rotation is not stored on the wall, so the caller has to hand it on to render_block.
  return tile.rotation;
}

void update_wheat_sprite(Wheat* wheat) {
  std::string_view cell = "wheat_0";
  // The state is tested before the progress, so wheat with progress 1.0 that is not yet GROWN
  // still shows "wheat_1".
  if (wheat->wheatstate == WHEAT_STATE::GROWN) {
    cell = "wheat_2";
  } else if (wheat->growthprogress >= 0.5f) {
    cell = "wheat_1";
  }
  wheat->block.sprite.texture_cell = string_view_of(cell);
}

// A footprint side below 2, zero included, counts as one tile. A 2x2 block at tile (3, 5) gives x
// = 96 + 16 + 16 = 128 and y = 160 + 16 + 32 = 208. Using the last row for y makes a tall block
// sort by its base, so a creature standing behind it is drawn first.
vec2 block_sprite_position(const Block* block) {
  const s64 fx = block->footprint.x >= 2 ? block->footprint.x : 1;
  const s64 fy = block->footprint.y >= 2 ? block->footprint.y : 1;
  return {f32(block->pos.x * 32 + 16 + (fx - 1) * 16), f32(block->pos.y * 32 + 16 + (fy - 1) * 32)};
}

f32 block_alpha(const Block* block) {
  // Tested first, so a block under construction stays at 0.5 whatever its health. Health of 0 or
  // less, or of 100 and more, falls through to fully opaque.
  if (has_flag(block->state, BLOCK_STATE::BUILDING)) return 0.5f;
  if (block->health >= 1 && block->health <= 99) return f32(block->health) / 100.0f;
  return 1.0f;
}

void render_block(const Block* block, f32 rotation) {
  render_sprite(&block->sprite, block_sprite_position(block), block_alpha(block), RENDER_ORDER_Y_SORTED, WHITE,
                rotation, COMMAND_SPACE_WORLD);
}

void render_block_in_chunk(const Block* block, chunk_key key, f32 rotation) {
  // The arithmetic shift rounds down, so tile -1 belongs to chunk -1 and tile 33 to chunk 1; a
  // plain division by 32 would put tile -1 in chunk 0.
  const chunk_key home = make_chunk_key(block->pos.x >> 5, block->pos.y >> 5);
  if (!chunk_key_equal(home, key)) {
    // Counted before the logging rule is asked, so the first sighting passes 1. The block is seen
    // again on each draw, and without the rule it would fill the log.
    const u64 count = ++misfiled_block_counts[block->id];
    if (should_log_repeated_failure(count)) {
      log_error(Log_Subsystem::CONTENT, "Block % at tile % is stored in chunk %, but belongs to chunk %.", block->id,
                block->pos, key, home);
    }
  }
  render_block(block, rotation);
}

void render_item(const ItemStack* stack) {
  world_tile tile;
  // The position is looked up by the stack's id and not read from the stack, so a stack without a
  // tile ends here.
  if (!stack || !get_item_pos(stack->id, &tile)) return;
  const vec2 position{f32(tile.x * 32 + 16), f32(tile.y * 32 + 16)};
  // An item type without a default object loses only its sprite; the count is still drawn, which
  // keeps the stack visible.
  if (const Item* cdo = item_cdo(stack->item_type)) {
    render_sprite(&cdo->sprite, position, 1, RENDER_ORDER_Y_SORTED, WHITE, 0, COMMAND_SPACE_WORLD);
  }
  render_world_label(tprint("%", stack->count), position, RENDER_ORDER_Y_SORTED);
  if (coordinate_overlay_enabled) {
    render_world_label(tprint("%", stack->id), {position.x + 40, position.y}, RENDER_ORDER_Y_SORTED);
  }
}

void render(const Cow* cow) { render_shadow_and_sprite(cow->shadow, cow->sprite, cow->entity.p, {0, -4}); }
void render(const Pig* pig) { render_shadow_and_sprite(pig->shadow, pig->sprite, pig->entity.p, {0, 8}); }
void render(const Cart* cart) { render_shadow_and_sprite(cart->shadow, cart->sprite, cart->entity.p, {0, -4}); }

void render(const Quorl* quorl) {
  const vec2 p = quorl->entity.p;
  render_sprite(&quorl->shadow, {p.x, p.y - 4}, 1, RENDER_ORDER_Y_SORTED, WHITE, 0, COMMAND_SPACE_WORLD);
  render_animated_sprite(&quorl->animation, p, 1, RENDER_ORDER_Y_SORTED, WHITE, 0, COMMAND_SPACE_WORLD);
  if (!coordinate_overlay_enabled) return;
  const u64 id = static_cast<u64>(quorl->entity.id);
  std::string label = tprint("%", id);
  // Without a tool the label stays the bare id. A tool with no item type gets an empty name, and
  // the multiplier shown is the woodcutting one whatever the tool.
  if (const ItemStack* tool = equipped_tool(quorl, TOOL_ACTION::NONE, 0)) {
    label = tprint("%  % %x", id, tool->item_type ? tool->item_type->name : "",
                   equipped_tool_work_rate_multiplier(quorl, TOOL_ACTION::WOODCUTTING, 0));
  }
  render_world_label(label, {p.x, p.y + 8}, RenderOrder{3, 0});
}

// The longer axis wins and a tie goes to the vertical one: (3, -5) gives NORTH, (3, 3) gives
// SOUTH. A zero vector gives NORTH, so the caller filters out standing creatures first.
QUORL_DIRECTION direction_from_velocity(vec2 v) {
  if (std::fabs(v.x) > std::fabs(v.y)) return v.x > 0 ? QUORL_DIRECTION::EAST : QUORL_DIRECTION::WEST;
  return v.y > 0 ? QUORL_DIRECTION::SOUTH : QUORL_DIRECTION::NORTH;
}

animation_key walking_animation_key(QUORL_DIRECTION direction) {
  switch (direction) {
    case QUORL_DIRECTION::EAST: return {"walking_east"};
    case QUORL_DIRECTION::NORTH: return {"walking_north"};
    case QUORL_DIRECTION::WEST: return {"walking_west"};
    // SOUTH has no suffixed key of its own and shares "walking" with the WALKING state.
    default: return {"walking"};
  }
}

animation_key state_animation_key(QUORL_STATE state) {
  switch (state) {
    case QUORL_STATE::WALKING: return {"walking"};
    case QUORL_STATE::BUILDING: return {"building"};
    case QUORL_STATE::CRAFTING: return {"crafting"};
    case QUORL_STATE::SOWING: return {"sowing"};
    case QUORL_STATE::REAPING: return {"reaping"};
    case QUORL_STATE::GATHERING: return {"gathering"};
    case QUORL_STATE::WOODCUTTING: return {"woodcutting"};
    case QUORL_STATE::MINING: return {"mining"};
    case QUORL_STATE::HAULING: return {"hauling"};
    case QUORL_STATE::HUNTING: return {"hunting"};
    case QUORL_STATE::EATING: return {"eating"};
    default: return {"idle"};
  }
}

void update_entity_animation(Quorl* quorl, f32 dt) {
  const vec2 v = quorl->entity.v;
  animation_key key;
  // Compares the speed and not each axis: (0.6, 0.6) is about 0.85, so the state's key plays. The
  // direction is written only while moving, so a creature that stops keeps its last facing.
  if (std::sqrt(v.x * v.x + v.y * v.y) >= 1.0f) {
    quorl->direction = direction_from_velocity(v);
    key = walking_animation_key(quorl->direction);
  } else {
    key = state_animation_key(quorl->state);
  }
  // The key is set before the advance, so dt counts towards the animation that is about to be
  // drawn.
  set_animation_key(&quorl->animation, key);
  update_animated_sprite(&quorl->animation, dt);
}

// After this the next sighting of a misfiled block counts as its first and is logged again.
void reset_object_render_state() { misfiled_block_counts.clear(); }
