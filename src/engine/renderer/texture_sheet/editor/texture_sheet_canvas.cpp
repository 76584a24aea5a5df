// The texture-sheet editor's "Texture" window: the sheet's texture on a pannable, zoomable canvas
// with its grid and cells, where cells are drawn, picked, moved, resized by their corners and
// given their anchors with the mouse.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "engine/format.h"
#include "engine/renderer/texture.h"
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"
#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

// The same state object the selector and sprite windows use, so a cell selected there is the one
// edited here.
Texture_Sheet_Editor_State& canvas_state = texture_sheet_editor;

// A dragged corner lands inside the pixel under the mouse: st0 just past its top-left edge, st1
// just short of its bottom-right edge, so that pixel belongs to the cell.
constexpr f32 ST0_PIXEL_INSET = 0.05f;
constexpr f32 ST1_PIXEL_INSET = 0.95f;

vec2 clamp_unit(vec2 v) { return {std::clamp(v.x, 0.0f, 1.0f), std::clamp(v.y, 0.0f, 1.0f)}; }

// Needs a non-null sheet. The "none" index -1 fails the test, so callers need no separate check
// for it.
bool valid_cell(const TextureSheet* sheet, s64 index) { return index >= 0 && index < sheet->cells.count; }

bool any_handle_drag() {
  return canvas_state.dragging_st0 || canvas_state.dragging_st1 || canvas_state.dragging_anchor;
}

// The left button went down on the canvas: pick a cell, or start drawing one.
void canvas_click(TextureSheet* sheet, const Texture_Sheet_Screen_Map& map, vec2 mouse, vec2 u, vec2 u_clamped) {
  const s64 picked = texture_sheet_pick_cell(sheet, map, mouse);
  if (picked >= 0) {
    const s64 before = canvas_state.selected_cell;
    // Discarding the placeholder can shift later cells down by one, so the selection takes the
    // returned index, not `picked`.
    canvas_state.selected_cell = discard_pending_placeholder_sprite(sheet, picked);
    // Both indexes date from before the discard, so they compare correctly. Only a newly picked
    // cell starts to move; pressing on the one already selected just keeps it selected.
    if (picked != before) {
      const TextureCell& cell = sheet->cells[canvas_state.selected_cell];
      canvas_state.moving = true;
      canvas_state.move_start_uv = u;
      canvas_state.move_start_st0 = cell.st0;
      canvas_state.move_start_st1 = cell.st1;
    }
    return;
  }
  const s64 placeholder = canvas_state.placeholder_cell;
  // An unfinished placeholder is used again instead of adding another. Once it has been renamed it
  // is a real sprite, and a new cell is appended.
  if (valid_cell(sheet, placeholder) && sheet->cells[placeholder].name.view() == PLACEHOLDER_CELL_NAME) {
    TextureCell& cell = sheet->cells[placeholder];
    // Both corners start at the press point; drawing then moves st1 alone.
    edit_texture_sheet([&] { cell.st0 = cell.st1 = u_clamped; });
    canvas_state.selected_cell = placeholder;
  } else {
    const s64 added = texture_sheet_editor_append_cell(sheet, PLACEHOLDER_CELL_NAME, u_clamped, u_clamped);
    canvas_state.selected_cell = added;
    canvas_state.placeholder_cell = added;
  }
  canvas_state.drawing = true;
}

void move_selected_cell(TextureSheet* sheet, vec2 u) {
  TextureCell& cell = sheet->cells[canvas_state.selected_cell];
  // The selected index must be valid; the caller checks it.
  const vec2 start0 = canvas_state.move_start_st0;
  const vec2 width = canvas_state.move_start_st1 - start0;
  // Measured from the press, not from the last frame, so clamping at an edge loses nothing when
  // the mouse comes back. With a start of 0.7, a width of 0.2 and a delta of 0.3, st0 is clamped
  // from 1.0 to 0.8 and st1 lands on 1.0. The inner max keeps the clamp's upper bound from falling
  // below 0 for a cell wider than the texture.
  const vec2 delta = u - canvas_state.move_start_uv;
  // Kept inside the texture whole.
  const vec2 st0 = {std::clamp(start0.x + delta.x, 0.0f, std::max(1.0f - width.x, 0.0f)),
                    std::clamp(start0.y + delta.y, 0.0f, std::max(1.0f - width.y, 0.0f))};
  edit_texture_sheet([&] {
    cell.st0 = st0;
    cell.st1 = st0 + width;
  });
}

// The drawn rectangle follows the mouse; on release it is put in order, and one of no extent
// (a click without a drag) is removed again.
void draw_selected_cell(TextureSheet* sheet, vec2 u_clamped, bool button_down) {
  TextureCell& cell = sheet->cells[canvas_state.selected_cell];
  // Also written on the frame of the release, so the last mouse position counts.
  edit_texture_sheet([&] { cell.st1 = u_clamped; });
  if (button_down) return;
  canvas_state.drawing = false;
  edit_texture_sheet([&] { normalize_texture_cell_bounds(&cell); });
  if (cell.st0 == cell.st1) {
    // The array closes up over the removed cell, so `cell` must not be used after this call.
    texture_sheet_editor_remove_cell(sheet, canvas_state.selected_cell);
    // The removal corrects the placeholder and rename indexes but leaves the selection to its
    // caller.
    canvas_state.selected_cell = -1;
  }
}

void drag_selected_handles(TextureCell& cell, s32 hovered, bool canvas_active, bool button_down, vec2 u,
                           const Texture* texture) {
  const f32 w = f32(texture->width);
  const f32 h = f32(texture->height);
  // Hovering only starts a drag. From then on the flag carries it, so the mouse may leave the
  // handle until the button is released.
  if (hovered == TEXTURE_SHEET_HANDLE_ANCHOR && !any_handle_drag() && canvas_active && button_down) {
    canvas_state.dragging_anchor = true;
  }
  if (canvas_state.dragging_anchor) {
    edit_texture_sheet([&] { set_texture_cell_anchor_from_uv(&cell, u); });
    // Cleared after the write, so the position at release is still applied.
    if (!button_down) canvas_state.dragging_anchor = false;
  }
  // One row per corner, so both share the drag code. The pointers lead into the editor state and
  // the cell, and stay good because the loop adds and removes no cells.
  struct Corner {
    s32 handle;
    bool* dragging;
    vec2* point;
    f32 inset;
  };
  const Corner corners[] = {{TEXTURE_SHEET_HANDLE_ST0, &canvas_state.dragging_st0, &cell.st0, ST0_PIXEL_INSET},
                            {TEXTURE_SHEET_HANDLE_ST1, &canvas_state.dragging_st1, &cell.st1, ST1_PIXEL_INSET}};
  for (const Corner& corner : corners) {
    if (hovered == corner.handle && !any_handle_drag() && canvas_active) *corner.dragging = true;
    if (!*corner.dragging) continue;
    // The inset is a fraction of one texture pixel: at a width of 100 the st1 corner is placed
    // 0.0095 past u.x. Clamping comes last, so a drag beyond the image ends on its edge.
    const vec2 point = clamp_unit({u.x + corner.inset / w, u.y + corner.inset / h});
    edit_texture_sheet([&] { *corner.point = point; });
    if (!button_down) {
      *corner.dragging = false;
      // Put in order only on release. Sorting during the drag would swap the corners under the
      // mouse once they cross.
      edit_texture_sheet([&] { normalize_texture_cell_bounds(&cell); });
    }
  }
}

// The grid's lines from `origin` every `step` pixels, `count` + 1 of them, those that fall inside
// [lo, hi] (the rest would be clipped: a large count costs nothing).
template <typename Draw_Line>
void grid_lines(f32 origin, f32 step, s64 count, f32 lo, f32 hi, Draw_Line draw_line) {
  if (count < 1) return;
  s64 first = 0;
  s64 last = count;
  if (step != 0) {
    // Solves origin + k * step for the k at each end of the range. With origin 10, step 32, count
    // 8 and a range of 50 to 200, a is 1.25 and b about 5.94, so k runs from 2 to 5 and the lines
    // fall at 74, 106, 138 and 170.
    f32 a = (lo - origin) / step;
    f32 b = (hi - origin) / step;
    // A negative step, from a negative cell size, reverses the two ends.
    if (a > b) std::swap(a, b);
    // Bounded before the conversion, which a far-away origin would overflow.
    const f32 limit = f32(count) + 1;
    // The bounds of -1 and count + 1 lie just outside the valid k, so a grid wholly off one side
    // gives first > last and draws nothing.
    first = std::max<s64>(0, s64(std::ceil(std::clamp(a, -1.0f, limit))));
    last = std::min<s64>(count, s64(std::floor(std::clamp(b, -1.0f, limit))));
  } else {
    last = 0;  // every line falls on the origin
  }
  for (s64 k = first; k <= last; k++) draw_line(origin + f32(k) * step);
}

void draw_cells(ImDrawList* list, TextureSheet* sheet, const Texture_Sheet_Screen_Map& map, s32 hovered,
                bool canvas_active, vec2 u, const Texture* texture) {
  const ImGuiIO& io = ImGui::GetIO();
  for (s64 i = 0; i < sheet->cells.count; i++) {
    TextureCell& cell = sheet->cells[i];
    const bool selected = i == canvas_state.selected_cell;
    // A drag is applied before the cell is drawn, so this frame already shows its result. It is
    // held back while drawing or moving, which change the same corners.
    if (selected && !canvas_state.drawing && !canvas_state.moving) {
      drag_selected_handles(cell, hovered, canvas_active, io.MouseDown[0], u, texture);
    }
    const vec2 a = map.to_screen(cell.st0);
    const vec2 b = map.to_screen(cell.st1);
    // The corners can be crossed in the middle of a drag, so the rectangle is sorted here while
    // the handles stay at the real st0 and st1.
    const ImVec2 lo(std::min(a.x, b.x), std::min(a.y, b.y));
    const ImVec2 hi(std::max(a.x, b.x), std::max(a.y, b.y));
    if (!selected) {
      list->AddRect(lo, hi, editor_colour(255, 255, 255, 110), 0.0f, 0, 1.0f);
      continue;
    }
    list->AddRectFilled(lo, hi, editor_colour(255, 220, 60, 32));
    list->AddRect(lo, hi, editor_colour(255, 220, 60, 255), 0.0f, 0, 3.0f);
    // No handle is highlighted during a drag. This is read after the drag step above, which may
    // have just begun one.
    const bool idle = !any_handle_drag();
    auto inner = [&](s32 handle, u32 colour) {
      return hovered == handle && idle ? editor_style_colour(ImGuiCol_NavHighlight) : colour;
    };
    const u32 check_mark = editor_style_colour(ImGuiCol_CheckMark);
    const vec2 corner_points[] = {a, b};
    const s32 corner_handles[] = {TEXTURE_SHEET_HANDLE_ST0, TEXTURE_SHEET_HANDLE_ST1};
    for (s32 c = 0; c < 2; c++) {
      const ImVec2 p(corner_points[c].x, corner_points[c].y);
      // The larger disc behind shows as a 2-pixel ring around the handle.
      list->AddCircleFilled(p, 8.0f, check_mark);
      list->AddCircleFilled(p, 6.0f, inner(corner_handles[c], editor_colour(255, 220, 60, 255)));
    }
    const vec2 anchor = map.to_screen(texture_cell_anchor_uv(&cell));
    const ImVec2 p(anchor.x, anchor.y);
    const u32 anchor_colour = inner(TEXTURE_SHEET_HANDLE_ANCHOR, editor_colour(80, 220, 255, 255));
    list->AddCircleFilled(p, 9.0f, check_mark);
    list->AddCircleFilled(p, 6.0f, anchor_colour);
    list->AddLine(ImVec2(p.x - 10, p.y), ImVec2(p.x + 10, p.y), anchor_colour, 2.0f);
    list->AddLine(ImVec2(p.x, p.y - 10), ImVec2(p.x, p.y + 10), anchor_colour, 2.0f);
  }
}

void texture_canvas(TextureSheet* sheet, const Texture* texture) {
  const ImGuiIO& io = ImGui::GetIO();
  // A texture of no size is shown as one pixel, so nothing divides by zero.
  const f32 w = f32(std::max(texture->width, 1));
  const f32 h = f32(std::max(texture->height, 1));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const ImVec2 available = ImGui::GetContentRegionAvail();
  const vec2 canvas_min = {cursor.x, cursor.y};
  // Two text lines are kept free below the canvas for the readouts. The floor of 1 keeps the size
  // positive in a tiny window.
  const vec2 canvas_size = {std::max(available.x, 1.0f),
                            std::max(available.y - 2 * ImGui::GetTextLineHeightWithSpacing(), 1.0f)};
  const ImVec2 lo(canvas_min.x, canvas_min.y);
  const ImVec2 hi(canvas_min.x + canvas_size.x, canvas_min.y + canvas_size.y);
  list->PushClipRect(lo, hi, true);
  list->AddRectFilled(lo, hi, editor_colour(50, 50, 50, 255));
  list->AddRect(lo, hi, editor_colour(255, 255, 255, 255), 0.0f, 0, 1.0f);

  // Runs before anything is placed, because it may change the pan and zoom that the screen map is
  // built from.
  const Canvas_Pan_Zoom view =
      update_canvas_pan_zoom(canvas_min, canvas_size, w, h, &canvas_state.pan, &canvas_state.zoom);
  const vec2 u = view.mouse_unit;
  const vec2 u_clamped = clamp_unit(u);
  const vec2 mouse = {io.MousePos.x, io.MousePos.y};
  const f32 zoom = canvas_state.zoom;
  const Texture_Sheet_Screen_Map map{view.origin, w, h, zoom};
  canvas_state.canvas_min = canvas_min;
  canvas_state.canvas_size = canvas_size;
  canvas_state.image_origin = view.origin;

  // A gesture in progress owns the mouse, so no handle counts as hovered until it ends.
  const bool any_flag = canvas_state.drawing || canvas_state.moving || any_handle_drag();
  s32 hovered = TEXTURE_SHEET_HANDLE_NONE;
  if (!any_flag && valid_cell(sheet, canvas_state.selected_cell)) {
    const TextureCell& cell = sheet->cells[canvas_state.selected_cell];
    hovered = texture_sheet_editor_hovered_handle(map.to_screen(cell.st0), map.to_screen(cell.st1),
                                                  map.to_screen(texture_cell_anchor_uv(&cell)), mouse);
  }
  // A press on a handle must not reach the cell below it, or grabbing a corner could select a
  // neighbour.
  if (view.hovered && hovered == TEXTURE_SHEET_HANDLE_NONE && !any_handle_drag() && ImGui::IsMouseClicked(0)) {
    canvas_click(sheet, map, mouse, u, u_clamped);
  }
  const bool button_down = io.MouseDown[0];
  // A click above may have set this flag in the same frame; the first move then has a delta of
  // zero. The move also runs on the frame of the release, before the flag is cleared.
  if (canvas_state.moving) {
    if (valid_cell(sheet, canvas_state.selected_cell)) move_selected_cell(sheet, u);
    if (!button_down) canvas_state.moving = false;
  }
  if (canvas_state.drawing) {
    if (valid_cell(sheet, canvas_state.selected_cell)) {
      draw_selected_cell(sheet, u_clamped, button_down);
    } else if (!button_down) {
      canvas_state.drawing = false;
    }
  }

  // The grid sits at the image origin itself, without the image's one-pixel inset.
  const u32 grid_colour = editor_colour(200, 200, 200, 40);
  // The lines are spaced by the sheet's cell size in texture pixels times the zoom.
  grid_lines(view.origin.x, f32(sheet->cell_width) * zoom, sheet->columns, lo.x, hi.x,
             [&](f32 x) { list->AddLine(ImVec2(x, lo.y), ImVec2(x, hi.y), grid_colour, 1.0f); });
  grid_lines(view.origin.y, f32(sheet->cell_height) * zoom, sheet->rows, lo.y, hi.y,
             [&](f32 y) { list->AddLine(ImVec2(lo.x, y), ImVec2(hi.x, y), grid_colour, 1.0f); });

  // The same one-pixel offset as in Texture_Sheet_Screen_Map::to_screen, so the cells line up with
  // the image.
  const vec2 image_min = view.origin + vec2{1, 1};
  editor_draw_image(list, texture, image_min, image_min + vec2{w * zoom, h * zoom});
  draw_cells(list, sheet, map, hovered, view.active, u, texture);
  list->PopClipRect();

  // Draw-list calls take up no layout space, so the cursor is set below the canvas by hand.
  ImGui::SetCursorScreenPos(ImVec2(canvas_min.x, hi.y + ImGui::GetStyle().ItemSpacing.y));
  ImGui::TextDisabled("%s",
                      tprint("Mouse in canvas: %, normalized: (%)", vec2_text(view.mouse_pixel), vec2_text(u)).c_str());
  // Checked afresh, since a click without a drag may have removed the selected cell in this frame.
  if (valid_cell(sheet, canvas_state.selected_cell)) {
    const Texture_Cell_Pixel_Lines lines =
        texture_cell_pixel_lines(sheet->cells[canvas_state.selected_cell], texture->width, texture->height);
    ImGui::TextDisabled("%s", tprint("Sprite size: % x % px", lines.width, lines.height).c_str());
  } else {
    ImGui::TextWrapped("Sprite size: <no sprite selected>");
  }
}

}  // namespace

void texture_sheet_editor_texture_window(TextureSheet* sheet, const Texture* texture) {
  ImGui::SetNextWindowPos(ImVec2(800, 60), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(720, 720), ImGuiCond_FirstUseEver);
  // Dear ImGui needs End for every Begin, even one that returns false, so only the contents depend
  // on the tests. Without a sheet the window stays empty.
  if (ImGui::Begin("Texture") && sheet && texture) texture_canvas(sheet, texture);
  ImGui::End();
}
