// The item-render diagnostics (see item_diagnostics.h).
#include "presentation/diagnostics/item_diagnostics.h"

#include <algorithm>

#include "engine/log/log.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/item/item_pool.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "presentation/diagnostics/value_text.h"
#include "targets/client/replication/client_world.h"

namespace {

// Logs how item stacks relate to their client slot, owner and sprite, and counts the blocks drawn
// over a stack. The storage functions walk a pool and look each stack up again in the client's
// storage by id. The per-stack function turns the slot's tile into a world point and passes the
// blocks of the box's chunks to test_occluder, which gathers its hits in one Occluders value for
// the final line. Nothing is kept between calls.
constexpr f32 TILE_PIXELS = 32.0f;
constexpr f32 HALF_TILE_PIXELS = 16.0f;

// Tests for equality with the calling thread's level. The loggers ask this before any chunk walk
// or value text, so other levels pay for no more than the comparison.
bool very_verbose() { return current_thread_log_level() == VERY_VERBOSE; }

std::string text_of(const ItemOwner& owner) { return value_text(&type_info_ItemOwner, &owner); }
std::string text_of(const world_tile& tile) { return value_text(&type_info_world_tile, &tile); }
std::string text_of(const vec2l& v) { return value_text(&type_info_vec2l, &v); }
std::string text_of(const vec2& v) { return value_text(&type_info_vec2, &v); }
const char* kind_name(const Type_Info* kind) { return kind ? kind->name : type_info_Empty.name; }

struct Occluders {
  // Counts every block that passes test_occluder, while the first_ members describe just the first
  // one met in walking order, which need not be the frontmost.
  s64 count = 0;
  // 0 means no block has been recorded yet.
  u64 first_id = 0;
  const Type_Info* first_type = &type_info_Empty;
  vec2l first_pos{};
  s64 first_depth = 0;
  std::string_view first_sheet;
  std::string_view first_cell;
};

// Counts the block when it is drawn after the item and its sprite's rectangle holds the point.
void test_occluder(const Block& block, vec2 point, s64 item_depth, Occluders& found) {
  // The y of the sprite's foot: the centre of the pos.y tile, one tile lower for each footprint
  // row after the first. With pos.y 10 and two rows it is 320 + 16 + 32 = 368. A footprint of 0
  // counts as 1.
  const f32 bottom = f32(block.pos.y) * TILE_PIXELS + HALF_TILE_PIXELS +
                     f32(std::max<s64>(block.footprint.y, 1) - 1) * TILE_PIXELS;
  const s64 depth = s64(bottom);
  // Equal depth is not in front: an item on tile row 10 has depth 336, and so does a one-row block
  // on that row.
  if (depth <= item_depth) return;
  // The middle of the footprint's width: pos.x 5 with three columns gives 160 + 16 + 32 = 208, the
  // centre of tile 6.
  const f32 centre = f32(block.pos.x) * TILE_PIXELS + HALF_TILE_PIXELS +
                     f32(std::max<s64>(block.footprint.x, 1) - 1) * TILE_PIXELS * 0.5f;
  // Bottom centre unless the sheet cell brings its own anchor.
  vec2 anchor{0.5f, 1.0f};
  const Texture_Sheet_Cell cell =
      get_texture_sheet_cell_or_default({block.sprite.texture_sheet.view()}, {block.sprite.texture_cell.view()});
  if (cell.cell) anchor = cell.cell->anchor;
  const vec2 size = block.sprite.size;
  // With the default anchor, a 64 by 96 sprite at centre 208 and bottom 368 spans x 176 to 240 and
  // y 272 to 368. The edges count as covered.
  const f32 left = centre - anchor.x * size.x;
  const f32 top = bottom - anchor.y * size.y;
  const f32 right = left + size.x;
  const f32 lower = top + size.y;
  if (point.x < left || point.x > right || point.y < top || point.y > lower) return;
  found.count++;
  if (found.first_id != 0) return;
  found.first_id = block.id;
  found.first_type = block.block_type ? block.block_type : &type_info_Empty;
  found.first_pos = block.pos;
  found.first_depth = depth;
  found.first_sheet = block.sprite.texture_sheet.view();
  found.first_cell = block.sprite.texture_cell.view();
}

}  // namespace

void log_item_render_storage_diagnostics() {
  log_item_pool_render_storage_diagnostics(&client_item_pool, 0, &client_world_item_slots);
}

void log_item_pool_render_storage_diagnostics(const ItemPool* pool, u64 pool_key, const ItemSlotStorage* slots) {
  if (!very_verbose() || !pool) return;
  log_very_verbose(Log_Subsystem::ITEMS, "[ItemRenderStorage] pool=% stacks=% placements=% ground_slots=%", pool_key,
                   pool->stacks.count, pool->placements.count, slots ? slots->slots.count : 0);
  for (s64 i = 0; i < pool->stacks.count; i++) {
    const ItemStack& stack = pool->stacks.data[i];
    // The owner comes from the client pool, where the stack's id leads, whichever pool is shown.
    bool owner_ok = false;
    ItemOwner owner{};
    // The stack's index is recovered from its address, so the range test has to precede the
    // subtraction. The placement is read at that same index; if there is none, owner_ok stays
    // false and the owner is a default one.
    const ItemStack* found = get_item_raw(stack.id);
    const ItemStack* first = client_item_pool.stacks.data;
    if (found && first && found >= first && found < first + client_item_pool.stacks.count) {
      const s64 at = found - first;
      if (at < client_item_pool.placements.count) {
        owner_ok = true;
        owner = client_item_pool.placements.data[at].owner;
      }
    }
    // A stack without a slot still gets its line, with slot_ok false, state NONE and a default
    // tile.
    const ItemSlot* slot = get_item_slot_raw(stack.id);
    const ITEM_SLOT_STATE slot_state = slot ? slot->state : ITEM_SLOT_STATE::NONE;
    const world_tile pos = slot ? slot->pos : world_tile{};
    log_very_verbose(Log_Subsystem::ITEMS,
                     "[ItemRenderStorage] pool=% index=% stack=% type=% count=% state=% owner_ok=% owner=% "
                     "slot_ok=% slot_state=% pos=%",
                     pool_key, i, stack.id, kind_name(stack.item_type), stack.count, stack.state, owner_ok,
                     text_of(owner), slot != nullptr, slot_state, text_of(pos));
  }
}

void log_item_render_diagnostics(const ItemStack* stack, Item_Render_Box box) {
  if (!very_verbose()) return;
  if (!stack) {
    log_warning(Log_Subsystem::ITEMS, "[ItemRender] skipped=null-stack");
    return;
  }
  world_tile tile{};
  if (!get_item_pos(stack->id, &tile)) {
    log_warning(Log_Subsystem::ITEMS, "[ItemRender] stack=% type=% count=% has no client slot", stack->id,
                kind_name(stack->item_type), stack->count);
    return;
  }
  ITEM_SLOT_STATE slot_state = ITEM_SLOT_STATE::NONE;
  ItemOwner owner{};
  // Slot state and owner keep their defaults unless both lookups find the id.
  if (get_item(stack->id)) {
    if (const ItemSlot* slot = get_item_slot_raw(stack->id)) {
      slot_state = slot->state;
      owner = slot->owner;
    }
  }
  // The tile's centre: tile (5, 10) gives (176, 336). Its y doubles as the depth that blocks are
  // compared with.
  const vec2 point{f32(tile.x) * TILE_PIXELS + HALF_TILE_PIXELS, f32(tile.y) * TILE_PIXELS + HALF_TILE_PIXELS};
  const s64 item_depth = s64(point.y);
  std::string_view sheet, cell;
  vec2 size{};
  if (const Item* item = item_cdo(stack->item_type)) {
    sheet = item->sprite.texture_sheet.view();
    cell = item->sprite.texture_cell.view();
    size = item->sprite.size;
  }
  Occluders found;
  // Both ends are inclusive, so equal minimum and maximum still cover one chunk. A sprite reaching
  // in from a chunk outside the box is not counted.
  for (s64 y = box.min_y; y <= box.max_y; y++) {
    for (s64 x = box.min_x; x <= box.max_x; x++) {
      Chunk* chunk = get_chunk(make_chunk_key(x, y));
      if (!chunk) continue;
      for_each_stored_block(chunk->blocks, [&](const Block& block) {
        // Tested as a bit, so DESTROYED is found beside other flags; the return skips this block
        // only.
        if (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) return;
        test_occluder(block, point, item_depth, found);
      });
    }
  }
  log_very_verbose(Log_Subsystem::ITEMS,
                   "[ItemRender] stack=% type=% count=% state=% slot_state=% owner=% tile=% world=% depth=% "
                   "sprite='%'/'%' size=% occluders=% first={id=% type=% pos=% depth=% sprite='%'/'%'}",
                   stack->id, kind_name(stack->item_type), stack->count, stack->state, slot_state, text_of(owner),
                   text_of(tile), text_of(point), item_depth, sheet, cell, text_of(size), found.count,
                   found.first_id, found.first_type->name, text_of(found.first_pos), found.first_depth,
                   found.first_sheet, found.first_cell);
}
