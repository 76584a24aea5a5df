// Sprites drawn; see sprite.h.
#include "engine/renderer/sprite/sprite.h"

#include <cmath>

#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

f32 sprite_opacity_multiplier = 1.0f;
Sprite mouse_sprite;
Sprite main_menu_backdrop;

Aspect_Ratio get_texture_cell_aspect_ratio(texture_sheet_id sheet_id, texture_cell_id cell_id) {
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default(sheet_id, cell_id);
  if (!found.sheet || !found.cell) return {};
  const Texture* texture = get_texture_or_default({found.sheet->texture.view()});
  if (!texture || texture->width <= 0 || texture->height <= 0) return {};
  const f32 width = std::fabs(f32(texture->width) * (found.cell->st1.x - found.cell->st0.x));
  const f32 height = std::fabs(f32(texture->height) * (found.cell->st1.y - found.cell->st0.y));
  if (width <= 0.0f || height <= 0.0f) return {};
  return {width / height, true};
}

vec2 sprite_anchor_position_from_top_left(const Sprite* sprite, vec2 top_left) {
  if (!sprite) return top_left;
  const Texture_Sheet_Cell found =
      get_texture_sheet_cell_or_default({sprite->texture_sheet.view()}, {sprite->texture_cell.view()});
  if (!found.cell) return top_left;
  return {top_left.x + found.cell->anchor.x * sprite->size.x, top_left.y + found.cell->anchor.y * sprite->size.y};
}

vec2 sprite_render_top_left(vec2 position, vec2 size, vec2 anchor, f32 rotation) {
  if (rotation == 0.0f) return {position.x - anchor.x * size.x, position.y - anchor.y * size.y};
  // The anchor's offset from the quad's centre, turned as the renderer turns the quad.
  const f32 e = (anchor.x - 0.5f) * size.x;
  const f32 c = (anchor.y - 0.5f) * size.y;
  const f32 cos_r = std::cos(rotation), sin_r = std::sin(rotation);
  const vec2 turned{e * cos_r - c * sin_r, c * cos_r + e * sin_r};
  return {position.x - 0.5f * size.x - turned.x, position.y - 0.5f * size.y - turned.y};
}

void append_sprite_quad(RenderOrder order, vec2 top_left, vec2 size, f32 rotation, vec4 colour, f32 opacity,
                        const Texture* texture, vec2 st0, vec2 st1, u8 space) {
  RenderCommand command;
  command.order = order;
  command.kind = static_cast<u8>(RenderCommandKind::TexturedQuad);
  TexturedQuad_Payload& quad = command.textured_quad;
  quad.position = top_left;
  quad.size = size;
  quad.rotation = rotation;
  quad.colour = {colour.x, colour.y, colour.z, opacity * sprite_opacity_multiplier * colour.w};
  quad.texture = texture;
  quad.uv0 = st0;
  quad.uv1 = st1;
  quad.space = space;
  append_render_command(command);
}

void render_sprite(const Sprite* sprite, vec2 position, f32 opacity, RenderOrder key, vec4 colour, f32 rotation,
                   u8 space) {
  if (!sprite) return;
  const Texture_Sheet_Cell found =
      get_texture_sheet_cell_or_default({sprite->texture_sheet.view()}, {sprite->texture_cell.view()});
  if (!found.sheet || !found.cell) return;
  const Texture* texture = get_texture_or_default({found.sheet->texture.view()});
  if (!texture || !texture->uploaded) return;
  RenderOrder order = key;
  if (is_y_sorted_marker(key)) order = is_screen_space(space) ? RenderOrder{5, 0} : RenderOrder{1, s32(position.y)};
  const vec2 top_left = sprite_render_top_left(position, sprite->size, found.cell->anchor, rotation);
  append_sprite_quad(order, top_left, sprite->size, rotation, colour, opacity, texture, found.cell->st0, found.cell->st1,
                     space);
}

void init_screen_sprites(s32 framebuffer_width, s32 framebuffer_height) {
  init_sprite(&mouse_sprite, {"wooden_wall"}, {"isolated"}, {32, 32}, false);
  init_sprite(&main_menu_backdrop, {"velmarune"}, {"0"}, {f32(framebuffer_width), f32(framebuffer_height)}, false);
}
