// A sprite as one textured quad of its sheet cell, in screen space.
// State: main thread only.
#include "engine/ui/ui_sprite_seam.h"

#include <algorithm>

#include "engine/renderer/texture.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

// Converts between a sprite's top-left corner and its anchor point, and appends sprites to the
// renderer's commands as textured quads. ui_sprite_anchor_position adds the anchor offset and
// ui_draw_sprite subtracts it again, both through cell_anchor, so a position taken from the first
// draws back at the same corner.
constexpr RenderOrder SCREEN_SPRITE_ORDER{5, 0};

Texture_Sheet_Cell sprite_cell(const Sprite& sprite) {
  return get_texture_sheet_cell_or_default({sprite.texture_sheet.view()}, {sprite.texture_cell.view()});
}

// Clamped so that the anchor stays within the sprite's rectangle.
vec2 cell_anchor(const TextureCell* cell) {
  return {std::clamp(cell->anchor.x, 0.0f, 1.0f), std::clamp(cell->anchor.y, 0.0f, 1.0f)};
}

}  // namespace

vec2 ui_sprite_anchor_position(const Sprite& sprite, vec2 top_left) {
  const Texture_Sheet_Cell found = sprite_cell(sprite);
  if (!found.sheet || !found.cell) return top_left;
  const vec2 anchor = cell_anchor(found.cell);
  // An anchor of (0.5, 1) and a 32 × 32 sprite turn top-left (100, 50) into (116, 82).
  return {top_left.x + anchor.x * sprite.size.x, top_left.y + anchor.y * sprite.size.y};
}

void ui_draw_sprite(const Sprite& sprite, vec2 anchor_position, RenderOrder order) {
  const Texture_Sheet_Cell found = sprite_cell(sprite);
  if (!found.sheet || !found.cell) return;
  const Texture* texture = get_texture_or_default({found.sheet->texture.view()});
  // A texture that is not uploaded yet appends no command, so the sprite is absent for that call.
  if (!texture || !texture->uploaded) return;
  const vec2 anchor = cell_anchor(found.cell);
  RenderCommand command;
  command.order = is_y_sorted_marker(order) ? SCREEN_SPRITE_ORDER : order;
  command.kind = static_cast<u8>(RenderCommandKind::TexturedQuad);
  command.textured_quad.position = {anchor_position.x - anchor.x * sprite.size.x,
                                    anchor_position.y - anchor.y * sprite.size.y};
  command.textured_quad.size = sprite.size;
  command.textured_quad.rotation = 0;
  command.textured_quad.colour = {1, 1, 1, 1};
  command.textured_quad.texture = texture;
  command.textured_quad.uv0 = found.cell->st0;
  command.textured_quad.uv1 = found.cell->st1;
  command.textured_quad.space = COMMAND_SPACE_SCREEN;
  append_render_command(command);
}
