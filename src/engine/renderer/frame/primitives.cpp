// The drawing primitives: each fills one zeroed command and appends it to the frame's list.
// State: main thread only (the frame's command list and the render-target state).
#include "engine/renderer/frame/primitives.h"

#include <algorithm>
#include <cmath>

#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

// Turns simple shapes into render commands. Outlines are built from render_line, while quads,
// chunks and panels each fill their own payload. Target, clip, keep flag and view scale are not
// parameters: append_render_command copies them from the current state, so a caller must set those
// before calling. The command starts zeroed, so a payload field left unset here reaches the
// encoder as zero.
constexpr RenderOrder OUTLINE_ORDER{3, 0};
constexpr RenderOrder PANEL_ORDER{5, 0};
constexpr vec4 WHITE{1, 1, 1, 1};

// `value` clamped to [0, trunc(side × 0.5)]. The half is converted only when it is below the
// value, so a huge side cannot overflow the conversion.
s32 clamp_to_half(s32 value, f32 side) {
  const f32 half = std::trunc(side * 0.5f);
  if (value < 0) return 0;
  // Compared as f64, which holds each s32 exactly; f32 would round values above 2^24. With side 25
  // the half is 12, so 20 becomes 12 and 7 stays 7.
  if (static_cast<f64>(value) > static_cast<f64>(half)) return static_cast<s32>(half);
  return value;
}

}  // namespace

void render_quad(vec2 position, vec2 size, vec4 colour, RenderOrder order) {
  RenderCommand command;
  // Depth grows down the screen, so among marked quads the one whose top edge is lower is drawn
  // later, over the others: a top at 40.7 gets depth 40 and covers one at 12.
  command.order = is_y_sorted_marker(order) ? RenderOrder{1, static_cast<s32>(position.y)} : order;
  command.kind = static_cast<u8>(RenderCommandKind::ColoredQuad);
  command.colored_quad = {position, size, colour};
  append_render_command(command);
}

void render_line(vec2 from, vec2 to, vec4 colour, u8 space, RenderOrder order) {
  RenderCommand command;
  command.order = order;
  command.kind = static_cast<u8>(RenderCommandKind::Line);
  command.line = {from, to, colour, space};
  append_render_command(command);
}

void render_rectangle(vec2 position, vec2 size, u8 space) {
  const f32 x0 = position.x, y0 = position.y;
  const f32 x1 = position.x + size.x, y1 = position.y + size.y;
  render_line({x0, y0}, {x1, y0}, WHITE, space, OUTLINE_ORDER);
  render_line({x1, y0}, {x1, y1}, WHITE, space, OUTLINE_ORDER);
  render_line({x1, y1}, {x0, y1}, WHITE, space, OUTLINE_ORDER);
  render_line({x0, y1}, {x0, y0}, WHITE, space, OUTLINE_ORDER);
}

void render_square(const Square* square) {
  if (!square) return;
  // The corners need no sorting: swapping them yields the same four edges, only walked from
  // another corner.
  const vec2 a = square->corner_a, b = square->corner_b;
  render_line({a.x, a.y}, {b.x, a.y}, square->colour, COMMAND_SPACE_WORLD, OUTLINE_ORDER);
  render_line({b.x, a.y}, {b.x, b.y}, square->colour, COMMAND_SPACE_WORLD, OUTLINE_ORDER);
  render_line({b.x, b.y}, {a.x, b.y}, square->colour, COMMAND_SPACE_WORLD, OUTLINE_ORDER);
  render_line({a.x, b.y}, {a.x, a.y}, square->colour, COMMAND_SPACE_WORLD, OUTLINE_ORDER);
}

void render_chunk(Chunk_Quads quads, texture_sheet_id sheet_id, u8 space, RenderOrder order) {
  if (quads.count <= 0) return;
  RenderCommand command;
  command.order = order;
  command.kind = static_cast<u8>(RenderCommandKind::Chunk);
  command.chunk.quads = quads;
  // Must be set, since the zeroed command would leave it at 0. The callback stays null, which
  // makes the encoder draw the quads given here.
  command.chunk.alpha = 1.0f;
  command.chunk.sheet_id = sheet_id;
  command.chunk.space = space;
  append_render_command(command);
}

// The sheet, cell and texture are looked up here only to check that they exist and to measure the
// cell; the command itself carries just the ids.
void render_panel(vec2 position, vec2 size, sheet_cell_id cell, s32 texture_inset, s32 edge_size, f32 alpha) {
  if (size.x <= 0 || size.y <= 0) return;
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default(cell.sheet_id, cell.cell_id);
  if (!found.sheet || !found.cell) return;
  const Texture* texture = get_texture_or_default({found.sheet->texture.view()});
  if (!texture) return;

  // The cell's size in texels, from its texture coordinates (either corner may come first).
  const f32 cell_width = std::fabs(f32(texture->width) * (found.cell->st1.x - found.cell->st0.x));
  const f32 cell_height = std::fabs(f32(texture->height) * (found.cell->st1.y - found.cell->st0.y));
  RenderCommand command;
  command.order = PANEL_ORDER;
  command.kind = static_cast<u8>(RenderCommandKind::Panel);
  command.panel.position = position;
  command.panel.size = size;
  command.panel.tint = {1, 1, 1, alpha};
  command.panel.sheet_id = cell.sheet_id;
  command.panel.cell_id = cell.cell_id;
  // Half the shorter side is the limit, so the insets from two opposite sides cannot overlap. A
  // cell of 16 by 24 texels turns an inset of 10 into 8.
  command.panel.ninepatchtextureinset = clamp_to_half(texture_inset, std::min(cell_width, cell_height));
  // The same limit in panel pixels: a panel of 100 by 30 turns an edge of 20 into 15.
  command.panel.ninepatchedgesize = clamp_to_half(edge_size, std::min(size.x, size.y));
  append_render_command(command);
}
