#pragma once
// The Editors window's "Entity" tab: the default objects of the entity kinds edited through
// their descriptors, previewed, reloaded, saved and spawned at the hovered tile.
// State: main thread only, inside the Dear ImGui frame. The four copies live for the whole run;
// every text the editor puts into a copy (a file's text on reload, a typed text, a chosen name)
// is kept in storage of its own that lasts for the run, so a copy never points at freed bytes.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct TextureSheet;
struct TextureCell;

struct EntityEditorState {
  s32 selected_index = 0;  // list row: 0 Cow, 1 Quorl, 2 Pig, 3 Cart
  s32 loaded_index = -1;   // row whose copy was last loaded; -1 so the first draw loads the Cow
  Cart cart_copy{};
  Cow cow_copy{};
  Quorl quorl_copy{};
  Pig pig_copy{};
};
extern EntityEditorState entity_editor_state;

// The tab's contents (the "Editors" window calls it while the "Entity" tab is open).
void ui_entity_editor();
// The same on a state of the caller's.
void ui_entity_editor(EntityEditorState* state);

// Kinds COW..CART: the kind's default object read through load_cdo (a missing or invalid file is
// rewritten from the built-in defaults) over the kind's copy; other kinds do nothing.
void entity_editor_reload_preview(EntityEditorState* state, ENTITY_TYPE kind);
// Kinds COW..CART: save_cdo of the kind's copy, its success; false for other kinds.
bool entity_editor_save_preview(EntityEditorState* state, ENTITY_TYPE kind);

// Whether the editor shows a member: of its notes, the first of "Editor" and "NoEditor" decides;
// with neither, a member whose type (through an id type) is a record noted "Editor".
bool member_is_editable(const Member_Info& member);

// One editor widget for the value at `value` of type `type`, recursing through records; the
// labels read "name : type" (the type's own word when `type_name` is empty).
void entity_widget(const Type_Info* type, void* value, std::string_view name, std::string_view type_name);
// The sheet and cell pickers, size and aspect switch, and the 64-pixel preview.
void entity_widget_sprite(Sprite* sprite);
// The set and key pickers, size and aspect switch; plays the animation by the frame time and
// previews its current frame.
void entity_widget_animated_sprite(AnimatedSprite* sprite);

// The preview's image size: the sprite's size (the cell's texel size when either side is 0)
// scaled so its larger side is `side`, neither side below 1; (side, side) when nothing measures.
vec2 entity_preview_image_size(vec2 sprite_size, vec2 cell_texels, f32 side);
// The preview image of the cell, sampled nearest; nothing without a sheet and a cell or while
// the sheet's texture is not uploaded.
void entity_widget_draw_preview(const TextureSheet* sheet, const TextureCell* cell, vec2 sprite_size,
                                f32 side = 64.0f);
