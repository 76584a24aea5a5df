#pragma once
// The tooltip over the world: what lies on the tile under the cursor (creatures, blocks at the
// two finest terrain levels, loose item stacks) with display names, drawn with Dear ImGui in the
// UI pass. It only reads the client stores.
// State: none kept between frames; main thread only.
#include <string_view>

#include "engine/array.h"
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"
#include "presentation/world_view/camera.h"

enum class HOVER_ENTRY_KIND : u8 { NONE = 0, ENTITY = 1, BLOCK = 2, ITEM = 3 };

// One object found on the tile.
struct HoverEntry {
  HOVER_ENTRY_KIND kind = HOVER_ENTRY_KIND::NONE;
  u64 id = 0;
  const Type_Info* type = nullptr;  // entity_type, block_type or item_type
  s64 count = 0;                    // ITEM: the stack's count
  bool under_construction = false;  // BLOCK: its state has BUILDING
};

// One frame's entries; the tooltip keeps them in temporary storage.
using HoverList = Array<HoverEntry>;

// The name shown for the entry's kind and type; empty for anything not in the table.
std::string_view world_hover_display_name(const HoverEntry& entry);

// Appends the entry when the list exists and its kind is not NONE.
void world_hover_add(HoverList* list, const HoverEntry& entry);
// floor(pos / 32) equals the tile on both axes.
bool world_pos_on_tile(vec2 pos, vec2l tile);
void world_hover_consider_entity(HoverList* list, u64 id, const Type_Info* kind, vec2 p, vec2 world_position);
// A block covers the tile under the position through its footprint (each side at least 1).
void world_hover_consider_block(HoverList* list, const Block* block, vec2 world_position);
void world_hover_consider_item(HoverList* list, const ItemStack* stack, vec2l slot_tile, vec2 world_position);

// Carts, cows, quorls, pigs; then (levels 0 and 1 only) the blocks of the presented chunks of the
// rectangle; then the loose stacks lying in presented chunks. No sorting, no deduplication.
void pick_world_hover_targets(HoverList* list, vec2 world_position, Chunk_Rect chunks, s32 level);

// One entry: the name, then its kind (and quantity or construction) on the same line when
// `several`, below it otherwise. Nothing for an entry without a display name.
void draw_world_hover_entry(const HoverEntry& entry, bool several);
// The width, in font heights, at which the tooltip's lines wrap. An auto-sized tooltip without
// it wraps at the width of what it drew first, so a short name ("Tree") cut the longer kind word
// below it ("Bloc", "k"); within this width words break only where one alone is wider.
constexpr f32 WORLD_HOVER_WRAP_EMS = 24.0f;
// The tooltip's body: with two or more entries the count line and a separator first, then every
// entry in list order, wrapped at WORLD_HOVER_WRAP_EMS.
void draw_world_hover_entries(const HoverList& list);
// Once per frame in the UI pass: the tooltip, when PLAYING, no gesture is under way, the mouse is
// neither over the UI nor outside the game view, and something lies on the tile.
void draw_world_hover_tooltip();
