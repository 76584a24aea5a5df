// The entity editor (see entity_editor.h).
#include "presentation/developer_tools/entity_editor.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/animation/animated_sprite.h"
#include "engine/animation/animation.h"
#include "engine/format.h"
#include "engine/imguiui/imgui_input_text.h"
#include "engine/imguiui/imgui_renderer.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/strings.h"
#include "game/object/default_objects.h"
#include "targets/client/calls/command_sink.h"
#include "targets/shared/graphical_foundation/client_shell.h"

// Draws a form for one default object at a time, built from its type descriptor, with buttons to
// reload it, save it or spawn its kind on a tile. The state keeps a copy per kind: a reload fills
// it from load_cdo, the widgets edit it in place through a void pointer and descriptor, and Save
// hands it to save_cdo. Texts stored in a copy are first interned in a shared set, so copies can
// be overwritten without freeing anything. In each draw the selected copy must be loaded before
// the widgets run, and the selection is read again after the list, which may change it.
EntityEditorState entity_editor_state;

namespace {

constexpr s32 ENTITY_ROW_COUNT = 4;
// The row order is shared with entity_type_at_index: the same index picks the title here and the
// kind there. A title moved on its own would label another kind's copy.
constexpr const char* ENTITY_TITLES[ENTITY_ROW_COUNT] = {"Cow", "Quorl", "Pig", "Cart"};

std::string_view entity_row_title(s32 row) { return row >= 0 && row < ENTITY_ROW_COUNT ? ENTITY_TITLES[row] : ""; }
constexpr f32 ENTITY_TILE_PIXELS = 32.0f;
constexpr f32 PREVIEW_SIDE = 64.0f;

// Texts the copies point at. Interned, so repeated reloads and edits of the same texts add
// nothing; kept for the run, as the copies are (set nodes never move).
std::set<std::string, std::less<>>& editor_texts() {
  static std::set<std::string, std::less<>> texts;
  return texts;
}

// An empty text becomes an empty String and takes no entry. Otherwise the result points at the
// set's own bytes, so the caller's text may die right after the call.
String editor_text(std::string_view text) {
  if (text.empty()) return String{};
  auto& texts = editor_texts();
  // The set's transparent comparator lets this search take the view as it is; a std::string is
  // built only for a text not yet held.
  auto found = texts.find(text);
  if (found == texts.end()) found = texts.emplace(text).first;
  return string_view_of(*found);
}

// The kind's copy in the state with its descriptor.
struct Entity_Copy {
  const Type_Info* type = nullptr;
  void* value = nullptr;
};

// Descriptor and address must belong to the same type, because entity_widget and save_cdo receive
// the address as a bare void pointer. Other kinds give a null type, which the save tests for and
// entity_widget ignores.
Entity_Copy copy_of(EntityEditorState* state, ENTITY_TYPE kind) {
  switch (kind) {
    case ENTITY_TYPE::COW: return {&type_info_Cow, &state->cow_copy};
    case ENTITY_TYPE::QUORL: return {&type_info_Quorl, &state->quorl_copy};
    case ENTITY_TYPE::PIG: return {&type_info_Pig, &state->pig_copy};
    case ENTITY_TYPE::CART: return {&type_info_Cart, &state->cart_copy};
    default: return {};
  }
}

// load_cdo takes a file's texts from the heap for default objects that never die; the editor's
// copy is replaced on every reload, so each such text moves into the editor's own storage and
// its heap bytes are returned. A text that the initialiser put there (same bytes as in a fresh
// value) is not the reader's and is only re-pointed.
void adopt_loaded_texts(void* value, const void* initial, const Type_Info* type) {
  // The loaded value and the fresh one are walked in step with the same offsets, so both must be
  // of the given type.
  u8* v = static_cast<u8*>(value);
  const u8* i = static_cast<const u8*>(initial);
  switch (type->kind) {
    case Type_Kind::DISTINCT: adopt_loaded_texts(value, initial, type->element); break;
    case Type_Kind::RECORD:
      for (s64 m = 0; m < type->member_count; m++) {
        const Member_Info& member = type->members[m];
        adopt_loaded_texts(v + member.offset, i + member.offset, member.type);
      }
      break;
    case Type_Kind::FIXED_ARRAY:
      // Elements lie element->size bytes apart: with 16-byte elements, element 2 is read at offset
      // 32 in both values.
      for (s64 e = 0; e < type->length; e++) {
        adopt_loaded_texts(v + e * type->element->size, i + e * type->element->size, type->element);
      }
      break;
    case Type_Kind::STRING: {
      auto* text = reinterpret_cast<String*>(v);
      // Addresses are compared, not characters: a file text that happens to equal the default
      // still has its own heap bytes and must be returned.
      const bool from_file = text->data && text->data != reinterpret_cast<const String*>(i)->data;
      // The text must be interned before the free below, since view() reads the very bytes that
      // are released there.
      const String kept = editor_text(text->view());
      if (from_file) heap_allocator().free(text->data, size_t(text->count));
      *text = kept;
      break;
    }
    default: break;  // the copies hold no file arrays or pointers: those members are not in the files
  }
}

// The kind's default object over the copy, whole; a fresh value beside it tells the reader's
// texts from the initialiser's.
template <typename T>
void reload_copy(T* copy) {
  // Loading goes into a local value, and the editor's copy is replaced only once the texts are
  // adopted. The old copy needs no cleanup, as its texts belong to the interned set.
  T loaded;
  load_cdo(type_of<T>(), &loaded);
  T initial;
  type_of<T>()->initialize(&initial);
  adopt_loaded_texts(&loaded, &initial, type_of<T>());
  *copy = loaded;
}

// One growable-text field over a record's String: the typed text joins the editor's texts.
void string_field(const char* label, String* text) {
  // The field edits a temporary string rebuilt from the record on each draw; the record changes
  // only when InputText reports an edit.
  std::string working(text->view());
  if (InputText(label, &working)) *text = editor_text(working);
}

// The pointer lives only as long as the string. Callers pass temporaries, which last until the end
// of the ImGui call they appear in, so the result must not be stored in a variable.
const char* c_text(const std::string& text) { return text.c_str(); }

void separator_text(const std::string& text) {
  // Dear ImGui 1.86 has no separator text: a separator, then the text.
  ImGui::Separator();
  ImGui::TextUnformatted(text.c_str());
}

void size_and_aspect(vec2* size, bool* maintain_ar, bool* aspect_changed) {
  // Equal limits of 0 mean no limits in Dear ImGui, so a side can be dragged to zero or below;
  // entity_preview_image_size copes with both. The call writes two floats from x on, so y must
  // follow x directly.
  ImGui::DragFloat2("Size (px)", &size->x, 1.0f, 0.0f, 0.0f, "%.3f");
  *aspect_changed = ImGui::Checkbox("Maintain Aspect Ratio", maintain_ar);
}

vec2 cell_texels(const Texture* texture, const TextureCell* cell) {
  return {f32(texture->width) * std::fabs(cell->st1.x - cell->st0.x),
          f32(texture->height) * std::fabs(cell->st1.y - cell->st0.y)};
}

}  // namespace

void entity_editor_reload_preview(EntityEditorState* state, ENTITY_TYPE kind) {
  switch (kind) {
    case ENTITY_TYPE::COW: return reload_copy(&state->cow_copy);
    case ENTITY_TYPE::QUORL: return reload_copy(&state->quorl_copy);
    case ENTITY_TYPE::PIG: return reload_copy(&state->pig_copy);
    case ENTITY_TYPE::CART: return reload_copy(&state->cart_copy);
    default: return;
  }
}

bool entity_editor_save_preview(EntityEditorState* state, ENTITY_TYPE kind) {
  const Entity_Copy copy = copy_of(state, kind);
  if (!copy.type) return false;
  return save_cdo(copy.type, copy.value);
}

bool member_is_editable(const Member_Info& member) {
  for (s64 i = 0; i < member.note_count; i++) {
    if (std::strcmp(member.note_texts[i], "Editor") == 0) return true;
    if (std::strcmp(member.note_texts[i], "NoEditor") == 0) return false;
  }
  // Only one id layer is looked through. A number, bool or string without either note ends up
  // false here, so such a member needs its own "Editor" note to appear.
  const Type_Info* type = member.type;
  if (type->kind == Type_Kind::DISTINCT) type = type->element;
  return type->kind == Type_Kind::RECORD && (type->notes & NOTE_EDITOR) != 0;
}

void entity_widget(const Type_Info* type, void* value, std::string_view name, std::string_view type_name) {
  if (!type || !value) return;
  // Each nested call takes half of the width left at its own indent. The push is matched by the
  // pop at the end, so the cases must leave with break; a return would leave the width on ImGui's
  // stack.
  ImGui::PushItemWidth(0.5f * ImGui::GetContentRegionAvail().x);
  // An integer member named count reads "count : int"; reached through an id type, it shows that
  // type's name instead, which the DISTINCT case passes down.
  auto label = [&](std::string_view fallback) {
    return tprint("% : %", name, type_name.empty() ? fallback : type_name);
  };
  switch (type->kind) {
    case Type_Kind::INTEGER: {
      static constexpr ImGuiDataType SIGNED[] = {ImGuiDataType_S8, ImGuiDataType_S16, ImGuiDataType_S32, ImGuiDataType_S64};
      static constexpr ImGuiDataType UNSIGNED[] = {ImGuiDataType_U8, ImGuiDataType_U16, ImGuiDataType_U32, ImGuiDataType_U64};
      const s32 width = type->size == 1 ? 0 : type->size == 2 ? 1 : type->size == 4 ? 2 : 3;
      const ImGuiDataType data_type = type->is_signed ? SIGNED[width] : UNSIGNED[width];
      // Steps in the value's own width: 1 and 100.
      const s64 step = 1, step_fast = 100;
      // InputScalar reads the steps in the width of data_type from the address of an s64. On a
      // little-endian machine the low bytes come first, so even a one-byte read gives 1 and 100.
      ImGui::InputScalar(c_text(label("int")), data_type, value, &step, &step_fast, nullptr);
      break;
    }
    case Type_Kind::FLOAT:
      if (type->size == 4) {
        ImGui::InputFloat(c_text(label("float")), static_cast<f32*>(value), 0.0f, 0.0f, "%.3f");
      } else {
        ImGui::InputDouble(c_text(label("float")), static_cast<f64*>(value), 0.0, 0.0, "%.3f");
      }
      break;
    case Type_Kind::BOOL: ImGui::Checkbox(c_text(label("bool")), static_cast<bool*>(value)); break;
    case Type_Kind::STRING: string_field(c_text(tprint("% : string", name)), static_cast<String*>(value)); break;
    case Type_Kind::DISTINCT: entity_widget(type->element, value, name, type->name); break;
    case Type_Kind::RECORD: {
      separator_text(name.empty() ? std::string(type->name) : tprint("% : %", name, type->name));
      ImGui::Indent();
      const std::string drag_label(name);
      // Types are recognised by the address of their descriptor. These four records get widgets of
      // their own; other records are walked member by member.
      if (type == &type_info_AnimatedSprite) {
        entity_widget_animated_sprite(static_cast<AnimatedSprite*>(value));
      } else if (type == &type_info_Sprite) {
        entity_widget_sprite(static_cast<Sprite*>(value));
      } else if (type == &type_info_vec2) {
        ImGui::DragFloat2(drag_label.c_str(), static_cast<f32*>(value), 1.0f, 0.0f, 0.0f, "%.3f");
      } else if (type == &type_info_vec3) {
        ImGui::DragFloat3(drag_label.c_str(), static_cast<f32*>(value), 1.0f, 0.0f, 0.0f, "%.3f");
      } else {
        for (s64 m = 0; m < type->member_count; m++) {
          const Member_Info& member = type->members[m];
          // The filter applies to members only: the record passed in by the caller is drawn
          // without asking for a note.
          if (!member_is_editable(member)) continue;
          entity_widget(member.type, static_cast<u8*>(value) + member.offset, member.name, {});
        }
      }
      ImGui::Unindent();
      break;
    }
    default: break;  // enumerations, arrays, pointers, kinds: not edited here
  }
  ImGui::PopItemWidth();
}

void entity_widget_sprite(Sprite* sprite) {
  if (!sprite) return;
  // The labels below are the same for every sprite, so the sprite's address is pushed to keep the
  // ImGui ids of two sprites in one record apart.
  ImGui::PushID(sprite);
  const std::string current_sheet(sprite->texture_sheet.view());
  if (ImGui::BeginCombo("Texture Sheet", current_sheet.c_str())) {
    for (const std::string& id : texture_sheet_ids()) {
      const bool selected = id == current_sheet;
      if (ImGui::Selectable(id.c_str(), selected)) {
        sprite->texture_sheet = editor_text(id);
        // A new sheet, a new cell or a toggled aspect box sends the current size through set_size
        // again, while dragging the size writes the field directly.
        set_size(sprite, sprite->size);
      }
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  const std::string current_cell(sprite->texture_cell.view());
  if (ImGui::BeginCombo("Texture Cell", current_cell.c_str())) {
    if (const TextureSheet* sheet = get(texture_sheet_id{sprite->texture_sheet.view()})) {
      for (s64 i = 0; i < sheet->cells.count; i++) {
        // Cell names need not be unique: the row's place tells them apart.
        const std::string name(sheet->cells[i].name.view());
        ImGui::PushID(int(i));
        // Cells that share a name are all shown as selected, because the sprite stores the name
        // and not the row.
        if (ImGui::Selectable(name.c_str(), name == current_cell)) {
          sprite->texture_cell = editor_text(name);
          set_size(sprite, sprite->size);
        }
        ImGui::PopID();
      }
    }
    ImGui::EndCombo();
  }
  bool aspect_changed = false;
  size_and_aspect(&sprite->size, &sprite->maintain_ar, &aspect_changed);
  if (aspect_changed) set_size(sprite, sprite->size);
  // The lookup comes after the pickers and reads the sprite's fields anew, so a choice made in
  // this frame is already previewed.
  const Texture_Sheet_Cell found =
      get_texture_sheet_cell_or_default(texture_sheet_id{sprite->texture_sheet.view()}, texture_cell_id{sprite->texture_cell.view()});
  entity_widget_draw_preview(found.sheet, found.cell, sprite->size, PREVIEW_SIDE);
  ImGui::PopID();
}

void entity_widget_animated_sprite(AnimatedSprite* sprite) {
  if (!sprite) return;
  ImGui::PushID(sprite);
  const std::string current_set(sprite->animation_set.view());
  if (ImGui::BeginCombo("Animation Set", current_set.c_str())) {
    for (const std::string& id : animation_set_ids()) {
      if (ImGui::Selectable(id.c_str(), id == current_set)) {
        sprite->animation_set = editor_text(id);
        set_animation_key(sprite, animation_key{sprite->key.view()});
      }
    }
    ImGui::EndCombo();
  }
  const std::string current_key(sprite->key.view());
  if (ImGui::BeginCombo("Key", current_key.c_str())) {
    if (const AnimationSet* set = get(animation_set_id{sprite->animation_set.view()})) {
      for (s64 i = 0; i < set->entries.count; i++) {
        const std::string key(set->entries[i].key.view());
        ImGui::PushID(int(i));
        if (ImGui::Selectable(key.c_str(), key == current_key)) {
          // The local key string dies at the end of this iteration, so the interned bytes are
          // handed on; they stay valid however long the sprite holds them.
          set_animation_key(sprite, animation_key{editor_text(key).view()});
        }
        ImGui::PopID();
      }
    }
    ImGui::EndCombo();
  }
  bool aspect_changed = false;
  size_and_aspect(&sprite->size, &sprite->maintain_ar, &aspect_changed);
  if (aspect_changed) set_size(sprite, sprite->size);
  // Playback advances the edited copy itself, once per draw, so the animation stands still while
  // this widget is not drawn.
  update_animated_sprite(sprite, ImGui::GetIO().DeltaTime);
  const Animation* animation = get_animation_or_default(animation_id{sprite->animation.view()});
  // An animation without sprites gets no preview; the fallback to frame 0 below needs at least one
  // entry.
  if (animation && animation->sprites.count > 0) {
    // A frame index left from another animation shows the first frame.
    const s64 frame = sprite->current_frame >= 0 && sprite->current_frame < animation->sprites.count ? sprite->current_frame : 0;
    const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default(
        texture_sheet_id{animation->texture_sheet.view()}, texture_cell_id{animation->sprites[frame].view()});
    entity_widget_draw_preview(found.sheet, found.cell, sprite->size, PREVIEW_SIDE);
  }
  ImGui::PopID();
}

vec2 entity_preview_image_size(vec2 sprite_size, vec2 cell_texels, f32 side) {
  vec2 measured = {std::fabs(sprite_size.x), std::fabs(sprite_size.y)};
  // One zero side discards both, so the proportions come wholly from the cell and never from a mix
  // of the two sizes.
  if (measured.x == 0 || measured.y == 0) measured = cell_texels;
  const f32 longest = std::max(measured.x, measured.y);
  // Written as a negation so that a longest side that is not a number also gives the plain square
  // instead of reaching the division.
  if (!(longest > 0)) return {side, side};
  // With side 64, a 128 by 32 sprite becomes 64 by 16. A 1000 by 1 sprite would be 0.064 high and
  // is raised to 1, so it stays visible.
  return {std::max(1.0f, measured.x * side / longest), std::max(1.0f, measured.y * side / longest)};
}

void entity_widget_draw_preview(const TextureSheet* sheet, const TextureCell* cell, vec2 sprite_size, f32 side) {
  if (!sheet || !cell) return;
  const Texture* texture = get_texture_or_default(texture_id{sheet->texture.view()});
  if (!texture || !texture->uploaded) return;
  const vec2 size = entity_preview_image_size(sprite_size, cell_texels(texture, cell), side);
  // Tested before any callback is added, so the sampler is not switched for an image that cannot
  // be drawn.
  if (texture->_.gpu_handle.ptr == 0) return;
  // Pixel art: sampled nearest, then the rest of the window linear again.
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Callbacks are recorded in the draw list and run when it is rendered, so their place around the
  // image decides what is sampled nearest. Without the second one, whatever follows in the list
  // would be sampled nearest too.
  list->AddCallback(imgui_callback_sampler_nearest, nullptr);
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture->_.gpu_handle.ptr)), ImVec2(size.x, size.y),
               ImVec2(cell->st0.x, cell->st0.y), ImVec2(cell->st1.x, cell->st1.y));
  list->AddCallback(imgui_callback_sampler_linear, nullptr);
}

void ui_entity_editor(EntityEditorState* state) {
  // The index may come from a caller's state, and it is used below for the title, the kind and the
  // load check, so it is brought into 0 to 3 first.
  state->selected_index = std::clamp(state->selected_index, 0, ENTITY_ROW_COUNT - 1);
  ENTITY_TYPE kind = entity_type_at_index(state->selected_index);
  // Catches a selection changed outside the list, and the first draw, as a clamped index cannot
  // equal -1. A click in the list loads by itself and sets loaded_index, so the next draw does not
  // load again.
  if (state->selected_index != state->loaded_index) {
    entity_editor_reload_preview(state, kind);
    state->loaded_index = state->selected_index;
  }

  ImGui::BeginGroup();
  ImGui::TextDisabled("Entities");
  ImGui::BeginChild("entity_list", ImVec2(0.2f * ImGui::GetContentRegionAvail().x, 0), true);
  for (s32 row = 0; row < ENTITY_ROW_COUNT; row++) {
    // A click on the row already selected counts as well: it reads the copy again and drops its
    // unsaved edits.
    if (ImGui::Selectable(ENTITY_TITLES[row], row == state->selected_index)) {
      // Leaving a row drops its unsaved edits: its copy is read again when it is chosen.
      state->selected_index = row;
      entity_editor_reload_preview(state, entity_type_at_index(row));
      state->loaded_index = row;
    }
  }
  // Dear ImGui wants EndChild after every BeginChild, whatever that returned, so the result is not
  // tested.
  ImGui::EndChild();
  ImGui::EndGroup();
  ImGui::SameLine();

  // Read again because a click above may have changed the row; with the earlier value the form,
  // Save and Spawn would still act on the previous kind.
  kind = entity_type_at_index(state->selected_index);
  const std::string_view title = entity_row_title(state->selected_index);
  const Entity_Copy copy = copy_of(state, kind);
  ImGui::BeginGroup();
  // A string_view need not end in a zero byte, so its length is passed along with the pointer.
  ImGui::TextDisabled("%.*s", static_cast<int>(title.size()), title.data());
  entity_widget(copy.type, copy.value, {}, {});
  if (ImGui::Button("Reload")) {
    entity_editor_reload_preview(state, kind);
    state->loaded_index = state->selected_index;
  }
  ImGui::SameLine();
  if (ImGui::Button("Save")) {
    if (!entity_editor_save_preview(state, kind)) {
      log_warning(Log_Subsystem::CONTENT, "Failed to save entity CDO for %.", title);
    }
  }
  ImGui::SameLine();
  if (ImGui::Button("Spawn at Hovered Tile")) {
    const vec2 world = frame_input.mouse_in_world;
    // Floor rounds towards negative infinity: x = 70 gives tile 2 and x = -5 gives tile -1. A
    // plain cast would put -5 into tile 0, together with the positions right of the origin.
    const vec2l tile = {s64(std::floor(world.x / ENTITY_TILE_PIXELS)), s64(std::floor(world.y / ENTITY_TILE_PIXELS))};
    // The command is built from the kind and the tile alone; edits in the copy are not part of it.
    const GameCommand command = make_spawn_entity_command(kind, tile);
    submit_game_command(&command);
  }
  ImGui::EndGroup();
}

void ui_entity_editor() { ui_entity_editor(&entity_editor_state); }
