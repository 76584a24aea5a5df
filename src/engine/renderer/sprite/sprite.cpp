// Sprites drawn; see sprite.h.
#include "engine/renderer/sprite/sprite.h"

#include <cmath>
#include <string>

#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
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

namespace {

// The picture the last sprite drawn resolved to. A frame draws thousands of creatures from a
// handful of pictures, and the registries change only between frames' commands (main thread, its
// only writer, which is why the generation is read here without the lock): while the frame, the
// names and the texture registry's generation are the same, the lookups are not repeated.
struct Sprite_Picture_Memo {
  u64 frame_epoch = 0;  // 0: nothing remembered
  u64 texture_generation = 0;
  std::string sheet, cell;
  const Texture* texture = nullptr;
  vec2 st0{}, st1{}, anchor{};
};
Sprite_Picture_Memo sprite_picture_memo;

// The sprite's texture, texture coordinates and anchor; false when it has no picture to draw.
bool resolve_sprite_picture(const Sprite* sprite, const Sprite_Picture_Memo** picture) {
  Sprite_Picture_Memo& m = sprite_picture_memo;
  const std::string_view sheet = sprite->texture_sheet.view(), cell = sprite->texture_cell.view();
  if (m.frame_epoch != render_frame_epoch || m.texture_generation != texture_registry_generation() ||
      m.sheet != sheet || m.cell != cell) {
    m.frame_epoch = 0;
    const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default({sheet}, {cell});
    if (!found.sheet || !found.cell) return false;
    const Texture* texture = get_texture_or_default({found.sheet->texture.view()});
    if (!texture) return false;
    m.texture = texture;
    m.st0 = found.cell->st0;
    m.st1 = found.cell->st1;
    m.anchor = found.cell->anchor;
    m.sheet.assign(sheet);
    m.cell.assign(cell);
    m.texture_generation = texture_registry_generation();
    m.frame_epoch = render_frame_epoch;
  }
  *picture = &m;
  return true;
}

}  // namespace

void render_sprite(const Sprite* sprite, vec2 position, f32 opacity, RenderOrder key, vec4 colour, f32 rotation,
                   u8 space) {
  if (!sprite) return;
  const Sprite_Picture_Memo* picture = nullptr;
  if (!resolve_sprite_picture(sprite, &picture) || !picture->texture->uploaded) return;
  RenderOrder order = key;
  if (is_y_sorted_marker(key)) order = is_screen_space(space) ? RenderOrder{5, 0} : RenderOrder{1, s32(position.y)};
  const vec2 top_left = sprite_render_top_left(position, sprite->size, picture->anchor, rotation);
  append_sprite_quad(order, top_left, sprite->size, rotation, colour, opacity, picture->texture, picture->st0,
                     picture->st1, space);
}

void init_screen_sprites(s32 framebuffer_width, s32 framebuffer_height) {
  init_sprite(&mouse_sprite, {"wooden_wall"}, {"isolated"}, {32, 32}, false);
  init_sprite(&main_menu_backdrop, {"velmarune"}, {"0"}, {f32(framebuffer_width), f32(framebuffer_height)}, false);
}
