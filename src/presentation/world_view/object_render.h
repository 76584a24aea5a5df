#pragma once
// Blocks, loose item stacks and creatures drawn as world sprites: the wall joins and wheat growth
// cells, where a block's sprite sits and how see-through it is, the stack counts, the creatures'
// shadows, the quorl's label in the debug overlay, and the quorl's animation from its movement
// and state. World sprites use the y-sorted marker, so the renderer orders them by the y they
// are drawn at; the caller sets sprite_opacity_multiplier to the chunk's fade around them.
// State: the misfiled-block counts (per block id, for the repeated-failure rule); main thread
// only, inside the frame's render-command building.
#include <string_view>

#include "engine/animation/animation_ids.h"
#include "engine/base.h"
#include "engine/math.h"
#include "game/world/coordinates.h"
#include "generated/records.h"

// A wall's sheet cell and rotation by its neighbour mask: 1 a wall at (x, y - 1), 2 at (x + 1, y),
// 4 at (x, y + 1), 8 at (x - 1, y).
struct Wall_Autotile {
  std::string_view cell;
  f32 rotation = 0;
};
extern const Wall_Autotile WALL_AUTOTILE[16];

// The neighbour mask of the tile: live walls only (a destroyed wall or another kind counts not).
u32 wall_neighbour_mask(vec2l pos);
// Sets the wall sprite's cell from its neighbours (the sheet is kept) and gives the rotation to
// draw it with.
f32 update_wall_sprite(Wall* wall);
// "wheat_2" once GROWN, else "wheat_1" from progress 0.5, else "wheat_0".
void update_wheat_sprite(Wheat* wheat);

// The world point of a block's sprite: the horizontal centre of its footprint, the centre of its
// last row.
vec2 block_sprite_position(const Block* block);
// 0.5 while BUILDING; else health / 100 for health 1..99; else 1.
f32 block_alpha(const Block* block);
void render_block(const Block* block, f32 rotation);
// render_block after checking that the chunk `key` owns the block's tile; a misfiled block is
// logged (first three times per block id, then at powers of two) and still drawn.
void render_block_in_chunk(const Block* block, chunk_key key, f32 rotation);

// A stack lying in the world: its kind's sprite at the tile centre and its count (and, in the
// debug overlay, its id). Nothing for a stack without a world position.
void render_item(const ItemStack* stack);

void render(const Cow* cow);
void render(const Pig* pig);
void render(const Cart* cart);
// Shadow, animation, and in the debug overlay the id (with the tool) above every world sprite.
void render(const Quorl* quorl);

QUORL_DIRECTION direction_from_velocity(vec2 v);
animation_key walking_animation_key(QUORL_DIRECTION direction);
animation_key state_animation_key(QUORL_STATE state);
// Faces and walks while moving at 1 px/s or more, else plays its state's key; then advances.
void update_entity_animation(Quorl* quorl, f32 dt);

// Forgets the misfiled-block counts (a new session; tests).
void reset_object_render_state();
