// The world hover tooltip (see world_hover.h).
#include "presentation/interaction/world_hover.h"

#include <cmath>

#include "engine/memory.h"
#include "engine/ui/ui_node.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "imgui.h"
#include "presentation/interaction/selection.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/game_view.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace {

// Finds what lies on the tile under the mouse and lists it in a tooltip. draw_world_hover_tooltip
// checks whether a tooltip is wanted, turns the camera's view into a chunk range and the mouse
// into a world position, and has pick_world_hover_targets collect creatures, blocks and items into
// a temporary HoverList. The world_hover_consider functions make the per-object tile test and
// append the matches, and the draw functions then print the entries in collection order. Display
// names come from fixed tables keyed by type.
struct Display_Name {
  const Type_Info* type;
  const char* name;
};

const Display_Name entity_names[] = {
    {&type_info_Cow, "Cow"}, {&type_info_Quorl, "Quorl"}, {&type_info_Pig, "Pig"}, {&type_info_Cart, "Cart"}};
const Display_Name block_names[] = {
    {&type_info_Bed, "Bed"},           {&type_info_Bush, "Bush"},  {&type_info_Door, "Door"},
    {&type_info_Exchange, "Exchange"}, {&type_info_Flag, "Flag"},  {&type_info_IronOre, "Iron Ore"},
    {&type_info_Tree, "Tree"},         {&type_info_Wall, "Wall"},  {&type_info_Wheat, "Wheat"},
    {&type_info_Workshop, "Workshop"}};
const Display_Name item_names[] = {
    {&type_info_Berry, "Berry"},     {&type_info_Gold, "Gold"},
    {&type_info_ItemBed, "Bed"},     {&type_info_ItemWheat, "Wheat"},
    {&type_info_Log, "Log"},         {&type_info_Axe, "Axe"},
    {&type_info_IronOreItem, "Iron Ore"}, {&type_info_Pickaxe, "Pickaxe"},
    {&type_info_RawMeat, "Raw Meat"}, {&type_info_Bread, "Bread"},
    {&type_info_Flour, "Flour"},     {&type_info_ItemCart, "ItemCart"}};

// Compares type pointers row by row. A type without a row gives an empty view, and
// draw_world_hover_entry prints nothing for such an entry, so a new kind needs its own row to show
// up.
template <size_t N>
std::string_view find_name(const Display_Name (&table)[N], const Type_Info* type) {
  for (const Display_Name& row : table) {
    if (row.type == type) return row.name;
  }
  return {};
}

// The floor matters for negative positions: x = -1 belongs to tile -1, while a plain integer
// conversion would put it in tile 0.
vec2l tile_under(vec2 position) {
  return vec2l{s64(std::floor(position.x / 32.0f)), s64(std::floor(position.y / 32.0f))};
}

// Skips destroyed creatures and those in chunks that are not presented on screen, so the tooltip
// does not name something the player cannot see.
template <typename Kind>
void consider_creatures(HoverList* list, vec2 world_position, Chunk_Rect chunks) {
  for (Kind& creature : client_entity_storage_array<Kind>()) {
    const Entity& e = creature.entity;
    if (has_flag(e.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
    if (!chunk_is_visually_presented(world_to_chunk(e.p), chunks)) continue;
    world_hover_consider_entity(list, u64(e.id), e.entity_type, e.p, world_position);
  }
}

template <typename Kind>
void consider_blocks(HoverList* list, Bucket_Array<Kind, BLOCK_STORAGE_BUCKET_SIZE>& blocks, vec2 world_position) {
  for (Kind& block : blocks) {
    if (!has_flag(block.block.state, BLOCK_STATE::DESTROYED)) world_hover_consider_block(list, &block.block, world_position);
  }
}

const char* kind_word(HOVER_ENTRY_KIND kind) {
  switch (kind) {
    case HOVER_ENTRY_KIND::ENTITY: return "Entity";
    case HOVER_ENTRY_KIND::BLOCK: return "Block";
    case HOVER_ENTRY_KIND::ITEM: return "Item";
    default: return "";
  }
}

}  // namespace

std::string_view world_hover_display_name(const HoverEntry& entry) {
  switch (entry.kind) {
    case HOVER_ENTRY_KIND::ENTITY: return find_name(entity_names, entry.type);
    case HOVER_ENTRY_KIND::BLOCK: return find_name(block_names, entry.type);
    case HOVER_ENTRY_KIND::ITEM: return find_name(item_names, entry.type);
    default: return {};
  }
}

// The single place where entries are appended. A null list or an entry of kind NONE is dropped
// without a word.
void world_hover_add(HoverList* list, const HoverEntry& entry) {
  if (list && entry.kind != HOVER_ENTRY_KIND::NONE) array_add(*list, entry);
}

bool world_pos_on_tile(vec2 pos, vec2l tile) {
  const vec2l under = tile_under(pos);
  return under.x == tile.x && under.y == tile.y;
}

// A creature counts as being on the one tile that holds its position, however large it is drawn.
void world_hover_consider_entity(HoverList* list, u64 id, const Type_Info* kind, vec2 p, vec2 world_position) {
  if (world_pos_on_tile(world_position, tile_under(p))) world_hover_add(list, {HOVER_ENTRY_KIND::ENTITY, id, kind, 0, false});
}

void world_hover_consider_block(HoverList* list, const Block* block, vec2 world_position) {
  if (!block) return;
  const vec2l t = tile_under(world_position);
  // The footprint spreads from the block's own tile towards larger x and y, with a size of zero
  // taken as one. A block at (4,7) with footprint 2 by 1 covers tiles (4,7) and (5,7); tile (6,7)
  // fails because 6 < 4 + 2 is false.
  const s64 width = std::max<s64>(block->footprint.x, 1);
  const s64 height = std::max<s64>(block->footprint.y, 1);
  if (block->pos.x <= t.x && t.x < block->pos.x + width && block->pos.y <= t.y && t.y < block->pos.y + height) {
    world_hover_add(list, {HOVER_ENTRY_KIND::BLOCK, block->id, block->block_type, 0,
                           has_flag(block->state, BLOCK_STATE::BUILDING)});
  }
}

void world_hover_consider_item(HoverList* list, const ItemStack* stack, vec2l slot_tile, vec2 world_position) {
  if (!stack || !world_pos_on_tile(world_position, slot_tile)) return;
  world_hover_add(list, {HOVER_ENTRY_KIND::ITEM, stack->id, stack->item_type, stack->count, false});
}

void pick_world_hover_targets(HoverList* list, vec2 world_position, Chunk_Rect chunks, s32 level) {
  // The order of these calls is the order of the tooltip's lines: carts, cows, quorls and pigs,
  // then blocks, then items.
  consider_creatures<Cart>(list, world_position, chunks);
  consider_creatures<Cow>(list, world_position, chunks);
  consider_creatures<Quorl>(list, world_position, chunks);
  consider_creatures<Pig>(list, world_position, chunks);

  // Blocks are too small to point at from the coarser levels.
  if (level == 0 || level == 1) {
    // Both ends of the chunk range are included. A chunk in range may still be absent from
    // storage, hence the null test after the lookup.
    for (s64 y = chunks.min.y; y <= chunks.max.y; y++) {
      for (s64 x = chunks.min.x; x <= chunks.max.x; x++) {
        const chunk_key key = make_chunk_key(x, y);
        if (!chunk_is_visually_presented(key, chunks)) continue;
        Chunk* chunk = get_chunk(key);
        if (!chunk) continue;
        BlockStorage& s = chunk->blocks;
        consider_blocks(list, s._bed, world_position);
        consider_blocks(list, s._bush, world_position);
        consider_blocks(list, s._door, world_position);
        consider_blocks(list, s._exchange, world_position);
        consider_blocks(list, s._flag, world_position);
        consider_blocks(list, s._ironore, world_position);
        consider_blocks(list, s._tree, world_position);
        consider_blocks(list, s._wall, world_position);
        consider_blocks(list, s._wheat, world_position);
        consider_blocks(list, s._workshop, world_position);
      }
    }
  }

  const ItemPool& pool = client_item_pool;
  // Stacks and placements are parallel arrays, where index i describes the same item in both.
  // Stopping at the shorter count keeps both reads in bounds.
  for (s64 i = 0; i < pool.stacks.count && i < pool.placements.count; i++) {
    const ItemStack& stack = pool.stacks.data[i];
    const ItemPlacement& placement = pool.placements.data[i];
    if (has_flag(stack.state, ITEM_STATE::DESTROYED) || placement.owner.kind != OWNER_KIND::SIMULATION_UNIT) continue;
    const ItemSlotStorage* slots = resolve_item_slot_storage_for_target(placement.owner);
    // The placement's slot index is checked against the resolved storage before it is used, so a
    // missing owner or an index out of range skips the item.
    if (!slots || placement.slot_index < 0 || placement.slot_index >= slots->slots.count) continue;
    const ItemSlot& slot = slots->slots.data[placement.slot_index];
    // The slot must name this stack in return. When placement and slot disagree, the item is not
    // listed.
    if (slot.stack_id != stack.id) continue;
    // Slot positions are in tiles and a chunk is 32 tiles wide, so the shift by 5 divides and
    // rounds down: tile 70 is in chunk 2 and tile -1 in chunk -1.
    const chunk_key key = make_chunk_key(slot.pos.x >> 5, slot.pos.y >> 5);
    if (!chunk_is_visually_presented(key, chunks)) continue;
    world_hover_consider_item(list, &stack, vec2l{slot.pos.x, slot.pos.y}, world_position);
  }
}

// With several entries, each is packed into one row, such as "Log x5 (Item)"; a lone entry spreads
// its kind and its quantity or construction state over separate rows.
void draw_world_hover_entry(const HoverEntry& entry, bool several) {
  const std::string_view name = world_hover_display_name(entry);
  if (name.empty()) return;
  // The end pointer is passed because a string_view carries its length and need not end in a zero
  // byte.
  ImGui::TextUnformatted(name.data(), name.data() + name.size());
  const bool item = entry.kind == HOVER_ENTRY_KIND::ITEM;
  const bool under_construction = entry.kind == HOVER_ENTRY_KIND::BLOCK && entry.under_construction;
  if (several) {
    if (item) {
      ImGui::SameLine();
      ImGui::TextDisabled("x%lld", static_cast<long long>(entry.count));
    }
    ImGui::SameLine();
    ImGui::TextWrapped("(%s)", kind_word(entry.kind));
    if (under_construction) {
      ImGui::SameLine();
      ImGui::TextWrapped("(under construction)");
    }
  } else {
    ImGui::TextWrapped("%s", kind_word(entry.kind));
    if (item) ImGui::TextDisabled("Quantity: %lld", static_cast<long long>(entry.count));
    if (under_construction) ImGui::TextDisabled("Under construction");
  }
}

void draw_world_hover_tooltip() {
  // No tooltip during a drag or while the mouse is over the UI, where it would describe the world
  // behind.
  if (game_state != GAME_STATE::PLAYING || selecting || ui_mouse_over_ui) return;
  if (!game_view_wants_game_mouse()) return;
  const vec2 mouse = frame_input.mouse;
  const vec2 view = active_game_canvas();
  if (!(mouse.x >= 0 && mouse.x < view.x && mouse.y >= 0 && mouse.y < view.y)) return;
  const Chunk_Rect tiles = camera_bounding_tiles(0);
  // The bounds are taken in level 0 tiles, so the shift by 5 gives chunk coordinates at any zoom.
  const Chunk_Rect chunks{vec2l{tiles.min.x >> 5, tiles.min.y >> 5}, vec2l{tiles.max.x >> 5, tiles.max.y >> 5}};
  const vec2 world_position = screen_to_world(mouse);
  const s32 level = s32(resolve_terrain_lod());
  HoverList list;
  list.allocator = temporary_allocator();
  pick_world_hover_targets(&list, world_position, chunks, level);
  // An empty list opens no tooltip at all, so bare ground does not show an empty box.
  if (list.count > 0) {
    ImGui::BeginTooltip();
    draw_world_hover_entries(list);
    ImGui::EndTooltip();
  }
  array_free(list);
}

void draw_world_hover_entries(const HoverList& list) {
  // The wrap position is counted from the current cursor and scales with the font size. The push
  // needs the matching pop at the end, or the wrapping would carry over into later text.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetFontSize() * WORLD_HOVER_WRAP_EMS);
  const bool several = list.count > 1;
  if (several) {
    ImGui::TextWrapped("%lld objects on this tile", static_cast<long long>(list.count));
    ImGui::Separator();
  }
  for (const HoverEntry& entry : list) draw_world_hover_entry(entry, several);
  ImGui::PopTextWrapPos();
}
