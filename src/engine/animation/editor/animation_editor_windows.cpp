// The animation editor's picture of the sheet, where a clicked cell becomes the next frame, and
// its timeline, where frames are reordered by drag and drop and deleted from a context menu.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "engine/animation/animation.h"
#include "engine/animation/editor/animation_editor.h"
#include "engine/format.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

// A second name for the shared editor state, so the selection, pan and zoom read here are the same
// ones the editor's other windows use.
Animation_Editor_State& editor = animation_editor;

// The background grid keeps this screen spacing at every zoom.
constexpr f32 GRID_SPACING_PX = 64.0f;
// The slot size, gap and margin must agree with timeline_required_width, which gives the width
// these slots are laid out in.
constexpr f32 SLOT_SIZE = 128.0f;
constexpr f32 SLOT_GAP = 10.0f;
constexpr f32 STRIP_MARGIN = 12.0f;
// One slot with its margin above and below: 12 + 128 + 12 = 152.
constexpr f32 STRIP_HEIGHT = 152.0f;

// Looks the record up by name on each call instead of keeping a pointer, because store_frames
// replaces the record. Null when nothing is selected, which both windows test for before drawing.
Animation* editor_animation() {
  return editor.selected_animation.empty() ? nullptr : get(animation_id{editor.selected_animation});
}

// Goes by the sheet name in the editor state, not by the one in the animation record, so the two
// have to be changed together.
TextureSheet* editor_sheet() {
  return editor.selected_sheet.empty() ? nullptr : get(texture_sheet_id{editor.selected_sheet});
}

bool is_frame(const Animation* animation, std::string_view cell) {
  return std::any_of(animation->sprites.begin(), animation->sprites.end(),
                     [&](const String& frame) { return frame.view() == cell; });
}

// The registered record with other frames: a copy with the new list replaces it.
void store_frames(Animation* animation, const std::vector<std::string_view>& frames) {
  // This list has to outlive the call to set, since the array_view below only points at it. That
  // view has no allocator, so `changed` must not grow or free its frames.
  std::vector<String> texts;
  texts.reserve(frames.size());
  for (std::string_view frame : frames) texts.push_back(string_view_of(frame));
  Animation changed = *animation;
  changed.sprites = array_view(texts.data(), s64(texts.size()));
  set(animation_id{editor.selected_animation}, changed);
}

// The views borrow the record's own text, so they are for use at once and not for keeping across
// frames.
std::vector<std::string_view> frame_views(const Animation* animation) {
  std::vector<std::string_view> frames;
  for (const String& frame : animation->sprites) frames.push_back(frame.view());
  return frames;
}

void sheet_canvas(Animation* animation, const TextureSheet* sheet, const Texture* texture) {
  const ImGuiIO& io = ImGui::GetIO();
  // The texture's size in pixels, at least 1 so that the picture never has a zero side.
  const f32 w = f32(std::max(texture->width, 1));
  const f32 h = f32(std::max(texture->height, 1));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const ImVec2 available = ImGui::GetContentRegionAvail();
  const vec2 canvas_min = {cursor.x, cursor.y};
  // One text line is kept free below the canvas for the mouse readout drawn at the end.
  const vec2 canvas_size = {std::max(available.x, 1.0f),
                            std::max(available.y - ImGui::GetTextLineHeightWithSpacing(), 1.0f)};
  const ImVec2 lo(canvas_min.x, canvas_min.y);
  const ImVec2 hi(canvas_min.x + canvas_size.x, canvas_min.y + canvas_size.y);
  list->PushClipRect(lo, hi, true);
  list->AddRectFilled(lo, hi, editor_colour(50, 50, 50, 255));
  list->AddRect(lo, hi, editor_colour(255, 255, 255, 255), 0.0f, 0, 1.0f);

  // Pan and zoom are passed by address and can change here, so the copies used for drawing are
  // taken only after this call.
  const Canvas_Pan_Zoom view = update_canvas_pan_zoom(canvas_min, canvas_size, w, h, &editor.pan, &editor.zoom);
  editor.canvas_min = canvas_min;
  editor.canvas_size = canvas_size;
  editor.image_origin = view.origin;
  const f32 zoom = editor.zoom;

  const u32 grid_colour = editor_colour(200, 200, 200, 40);
  const vec2 pan = editor.pan;
  // The bracket is the pan's remainder by 64, and floor keeps it from going negative. A pan of 150
  // gives 150 - 128 = 22, and a pan of -10 gives -10 + 64 = 54, so the first line falls inside the
  // canvas whichever way the picture was dragged.
  for (f32 x = lo.x + (pan.x - std::floor(pan.x / GRID_SPACING_PX) * GRID_SPACING_PX); x < hi.x; x += GRID_SPACING_PX) {
    list->AddLine(ImVec2(x, lo.y), ImVec2(x, hi.y), grid_colour, 1.0f);
  }
  for (f32 y = lo.y + (pan.y - std::floor(pan.y / GRID_SPACING_PX) * GRID_SPACING_PX); y < hi.y; y += GRID_SPACING_PX) {
    list->AddLine(ImVec2(lo.x, y), ImVec2(hi.x, y), grid_colour, 1.0f);
  }
  // Cells are placed from image_min too, so this one-pixel inset moves the picture and its
  // outlines together.
  const vec2 image_min = view.origin + vec2{1, 1};
  editor_draw_image(list, texture, image_min, image_min + vec2{w * zoom, h * zoom});

  const bool clicked = view.hovered && ImGui::IsMouseClicked(0);
  const vec2 mouse = {io.MousePos.x, io.MousePos.y};
  const u32 highlight = editor_colour(255, 220, 60, 255);
  const u32 check_mark = editor_style_colour(ImGuiCol_CheckMark);
  for (const TextureCell& cell : sheet->cells) {
    // Cell corners are fractions of the texture. With a 256 px wide texture, st0.x = 0.25 and zoom
    // 2, the left edge lies 256 * 0.25 * 2 = 128 px right of image_min.
    const vec2 a = image_min + vec2{w * cell.st0.x, h * cell.st0.y} * zoom;
    const vec2 b = image_min + vec2{w * cell.st1.x, h * cell.st1.y} * zoom;
    // Min and max let a cell whose corners are stored in reverse order still be hit. The
    // comparisons are strict, so a mouse exactly on an edge shared by two cells hits neither.
    const bool hovered = mouse.x > std::min(a.x, b.x) && mouse.x < std::max(a.x, b.x) &&
                         mouse.y > std::min(a.y, b.y) && mouse.y < std::max(a.y, b.y);
    const std::string_view id = cell.name.view();
    // Every accepted cell under the click is appended, in the sheet's order; a refusal is logged.
    if (hovered && clicked && animation_accepts_frame(animation, texture_cell_id{id}, true)) {
      std::vector<std::string_view> frames = frame_views(animation);
      frames.push_back(id);
      store_frames(animation, frames);
    }
    const bool frame = is_frame(animation, id);
    list->AddRect(ImVec2(a.x, a.y), ImVec2(b.x, b.y), frame ? highlight : editor_colour(255, 255, 255, 255));
    // Only the two stored corners get a marker. The 6 px disc drawn over the 8 px one leaves a 2
    // px ring, and neither size follows the zoom.
    for (const vec2 corner : {a, b}) {
      const ImVec2 p(corner.x, corner.y);
      list->AddCircleFilled(p, 8.0f, check_mark);
      if (frame || (hovered && view.active)) {
        list->AddCircleFilled(p, 6.0f, highlight);
      } else if (hovered) {
        list->AddCircleFilled(p, 6.0f, editor_style_colour(ImGuiCol_NavHighlight));
      }
    }
  }
  list->PopClipRect();
  ImGui::SetCursorScreenPos(ImVec2(canvas_min.x, hi.y + ImGui::GetStyle().ItemSpacing.y));
  ImGui::TextUnformatted(
      tprint("Mouse in canvas: %, normalized: (%)", vec2_text(view.mouse_pixel), vec2_text(view.mouse_unit)).c_str());
}

}  // namespace

void animation_editor_sheet_window() {
  ImGui::SetNextWindowPos(ImVec2(410, 60), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(720, 520), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Texture Sheet (animation)##animation_editor")) {
    Animation* animation = editor_animation();
    const TextureSheet* sheet = editor_sheet();
    // A missing sheet also leaves the texture null, so the test below need not check the sheet
    // separately.
    const Texture* texture = sheet ? get(texture_id{sheet->texture.view()}) : nullptr;
    if (animation && texture) sheet_canvas(animation, sheet, texture);
  }
  // Dear ImGui wants End after every Begin, even one that returned false for a collapsed window.
  ImGui::End();
}

void animation_editor_timeline_window(f32 hosting_width) {
  Animation* animation = editor_animation();
  TextureSheet* sheet = editor_sheet();
  if (!animation || !sheet) return;
  const f32 required = timeline_required_width(animation->sprites.count);
  // Has to come before Begin, as it applies to the next window. Eight frames need 24 + 8 * 128 + 7
  // * 10 = 1118 px, so a 900 px host gets a horizontal scrollbar.
  if (hosting_width < required) ImGui::SetNextWindowContentSize(ImVec2(required, 0));
  ImGui::SetNextWindowPos(ImVec2(410, 590), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(930, 200), ImGuiCond_FirstUseEver);
  if (!ImGui::Begin("Timeline", nullptr, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGui::End();
    return;
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 strip_min = ImGui::GetCursorScreenPos();
  const f32 width = std::max(required, ImGui::GetContentRegionAvail().x);
  const ImVec2 strip_max(strip_min.x + width, strip_min.y + STRIP_HEIGHT);
  list->PushClipRect(strip_min, strip_max, true);
  list->AddRectFilled(strip_min, strip_max, editor_colour(50, 50, 50, 255));
  list->AddRect(strip_min, strip_max, editor_colour(255, 255, 255, 255));
  const Texture* texture = get(texture_id{sheet->texture.view()});
  // The loop only notes what was asked for, with -1 for nothing, so the frame list is not changed
  // while it is being walked.
  s64 marked_for_deletion = -1;
  s64 move_from = -1;
  s64 move_to = -1;
  s64 slot_index = 0;
  for (s64 i = 0; i < animation->sprites.count; i++) {
    const std::string_view id = animation->sprites[i].view();
    // A frame whose cell the sheet lacks takes no slot.
    const TextureCell* cell = get(sheet, texture_cell_id{id});
    if (!cell) continue;
    // slot_index counts the slots drawn, while i stays the index in the frame list. If the second
    // of three frames has no cell, the third is drawn in slot 1, at 12 + 138 = 150 px, but is
    // still dragged and deleted as index 2.
    const vec2 slot = {strip_min.x + STRIP_MARGIN + f32(slot_index++) * (SLOT_SIZE + SLOT_GAP),
                       strip_min.y + STRIP_MARGIN};
    const ImVec2 slot_lo(slot.x, slot.y);
    const ImVec2 slot_hi(slot.x + SLOT_SIZE, slot.y + SLOT_SIZE);
    // The frame index keeps the widget ids apart when the same cell is used by several frames.
    ImGui::PushID(int(i));
    editor_draw_image(list, texture, slot + vec2{1, 1}, {slot_hi.x, slot_hi.y}, cell->st0, cell->st1);
    list->AddRect(slot_lo, slot_hi, editor_colour(255, 255, 255, 255));
    ImGui::SetCursorScreenPos(slot_lo);
    // The picture is only painted, so this button supplies the item that the drag source, drop
    // target and context menu below attach to. They must follow it directly.
    ImGui::InvisibleButton("frame_slot", ImVec2(SLOT_SIZE, SLOT_SIZE));
    if (ImGui::BeginDragDropSource()) {
      const s64 dragged = i;
      // Dear ImGui copies the payload's bytes, so the address of a local is enough.
      ImGui::SetDragDropPayload(ANIMATION_FRAME_PAYLOAD, &dragged, sizeof dragged);
      ImGui::TextUnformatted(id.data(), id.data() + id.size());
      ImGui::EndDragDropSource();
    }
    if (ImGui::BeginDragDropTarget()) {
      // Accepting before delivery returns the payload while the mouse still hovers, which lets the
      // target slot be outlined early. The move itself waits for IsDelivery, when the button is
      // released.
      const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(
          ANIMATION_FRAME_PAYLOAD, ImGuiDragDropFlags_AcceptBeforeDelivery | ImGuiDragDropFlags_AcceptNoDrawDefaultRect);
      if (payload) {
        list->AddRect(slot_lo, slot_hi, editor_colour(255, 220, 80, 255));
        if (payload->IsDelivery() && payload->DataSize == sizeof(s64)) {
          move_from = *static_cast<const s64*>(payload->Data);
          move_to = i;
        }
      }
      ImGui::EndDragDropTarget();
    }
    if (ImGui::BeginPopupContextItem("frame_context")) {
      if (ImGui::MenuItem("Delete")) marked_for_deletion = i;
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
  list->PopClipRect();
  ImGui::SetCursorScreenPos(strip_min);
  // Painting and placing the cursor by hand do not reserve layout space, so this item claims the
  // whole strip and gives the window its scrollable extent.
  ImGui::Dummy(ImVec2(width, STRIP_HEIGHT));
  // One change a frame; a deletion wins over a move.
  std::vector<std::string_view> frames = frame_views(animation);
  if (marked_for_deletion >= 0 && marked_for_deletion < s64(frames.size())) {
    frames.erase(frames.begin() + marked_for_deletion);
    store_frames(animation, frames);
  } else if (move_from >= 0 && move_from != move_to) {
    // With A B C D, moving 0 to 2 takes A out, leaving B C D, and puts it in at 2, giving B C A D.
    // A frame dropped on itself stores nothing.
    store_frames(animation, frames_after_move(frames, move_from, move_to));
  }
  ImGui::End();
}
