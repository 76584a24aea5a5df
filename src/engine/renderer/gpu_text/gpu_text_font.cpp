// GPU text on the CPU: the font opened once for shaping (HarfBuzz, in font units) and for
// rendering (FreeType, at the field's reference size), glyph lookup with its distance field and
// atlas cell, shaped text turned into quads, and measuring.
// State: `gpu_text`, main thread only.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include <hb.h>

#include <algorithm>
#include <string>

#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/gpu_text/gpu_text.h"

Gpu_Text_State gpu_text;

namespace {

u64 atlas_cap_for_testing = 0;

u64 atlas_cap() { return atlas_cap_for_testing != 0 ? atlas_cap_for_testing : GPU_TEXT_ATLAS_CAP_BYTES; }

f32 font_vertical_scale() {
  int x = 0, y = 0;
  hb_font_get_scale(gpu_text.font, &x, &y);
  return static_cast<f32>(y);
}

// The text shaped with the font: its glyphs and their positions, in font units.
class Shaped_Text {
 public:
  explicit Shaped_Text(std::string_view text) : buffer_(hb_buffer_create()) {
    hb_buffer_clear_contents(buffer_);
    hb_buffer_add_utf8(buffer_, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer_);
    hb_shape(gpu_text.font, buffer_, nullptr, 0);
    infos_ = hb_buffer_get_glyph_infos(buffer_, &count_);
    positions_ = hb_buffer_get_glyph_positions(buffer_, nullptr);
  }
  ~Shaped_Text() { hb_buffer_destroy(buffer_); }
  Shaped_Text(const Shaped_Text&) = delete;
  Shaped_Text& operator=(const Shaped_Text&) = delete;

  u32 count() const { return infos_ ? count_ : 0; }
  u32 glyph(u32 i) const { return infos_[i].codepoint; }
  const hb_glyph_position_t& position(u32 i) const { return positions_[i]; }

 private:
  hb_buffer_t* buffer_;
  unsigned int count_ = 0;
  hb_glyph_info_t* infos_ = nullptr;
  hb_glyph_position_t* positions_ = nullptr;
};

// A glyph's field as FreeType left it in the glyph slot (valid until the next load).
struct Field {
  const u8* rows = nullptr;
  s32 pitch = 0;
  u32 width = 0, height = 0;
  s32 left = 0, top = 0;  // the top-left texel relative to the pen, in pixels at the reference size, y up
};

// False for a glyph without outline data (a space) or one FreeType cannot render.
bool render_field(u32 glyph_index, Field* field) {
  FT_Face face = gpu_text.ft_face;
  if (FT_Load_Glyph(face, glyph_index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return false;
  // Coverage first, then the field from the coverage: several times faster than the field from
  // the outline, and contours that overlap (common in this font) come out right.
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_SDF) != 0) return false;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.width == 0 || bitmap.rows == 0 || bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return false;
  field->rows = bitmap.buffer;
  field->pitch = bitmap.pitch;
  field->width = bitmap.width;
  field->height = bitmap.rows;
  field->left = slot->bitmap_left;
  field->top = slot->bitmap_top;
  return true;
}

// The top-left texel of a new cell, or false when the texture has no room for it.
bool place_cell(u32 width, u32 height, u16* x, u16* y) {
  Gpu_Text_State& s = gpu_text;
  if (s.shelf_x + width > GPU_TEXT_ATLAS_TEXELS) {
    s.shelf_y += s.shelf_height;
    s.shelf_x = 0;
    s.shelf_height = 0;
  }
  if (width > GPU_TEXT_ATLAS_TEXELS || s.shelf_y + height > GPU_TEXT_ATLAS_TEXELS) return false;
  *x = static_cast<u16>(s.shelf_x);
  *y = static_cast<u16>(s.shelf_y);
  s.shelf_x += width;
  s.shelf_height = std::max(s.shelf_height, height);
  return true;
}

// Appends the field's rows to the CPU atlas and queues its cell for the next upload.
void store_field(const Field& field, HbGpuGlyph* glyph) {
  Gpu_Text_State& s = gpu_text;
  glyph->atlas_offset = static_cast<u32>(s.cpu_atlas.size());
  glyph->field_width = static_cast<u16>(field.width);
  glyph->field_height = static_cast<u16>(field.height);
  for (u32 row = 0; row < field.height; row++) {
    const u8* from = field.rows + static_cast<s64>(row) * field.pitch;
    s.cpu_atlas.insert(s.cpu_atlas.end(), from, from + field.width);
  }
  s.pending_cells.push_back({glyph->atlas_offset, glyph->atlas_x, glyph->atlas_y, glyph->field_width,
                             glyph->field_height});
  s.atlas_dirty = true;
  glyph->is_empty = false;
}

}  // namespace

bool dx_gpu_text_ready() { return gpu_text.ready; }

void dx_gpu_text_set_atlas_cap_for_testing(u64 bytes) { atlas_cap_for_testing = std::min(bytes, GPU_TEXT_ATLAS_CAP_BYTES); }

bool dx_gpu_text_open_font() {
  Gpu_Text_State& s = gpu_text;
  const std::string path = game_path(GPU_TEXT_FONT_PATH);
  s.blob = hb_blob_create_from_file_or_fail(path.c_str());
  if (!s.blob) {
    log_error(Log_Subsystem::RENDERER, "D3D12 GPU text: could not load font '%'.", GPU_TEXT_FONT_PATH);
    return false;
  }
  s.face = hb_face_create(s.blob, 0);
  s.font = hb_font_create(s.face);
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    log_error(Log_Subsystem::RENDERER, "D3D12 GPU text: FT_Init_FreeType failed.");
    return false;
  }
  s.freetype = library;
  FT_Int spread = GPU_TEXT_FIELD_SPREAD;
  FT_Property_Set(library, "bsdf", "spread", &spread);
  // FreeType reads the blob's bytes, which live until teardown.
  unsigned int length = 0;
  const char* data = hb_blob_get_data(s.blob, &length);
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data), static_cast<FT_Long>(length), 0, &face) != 0) {
    log_error(Log_Subsystem::RENDERER, "D3D12 GPU text: FT_New_Memory_Face failed.");
    return false;
  }
  s.ft_face = face;
  if (FT_Set_Pixel_Sizes(face, 0, GPU_TEXT_FIELD_PIXELS_PER_EM) != 0) {
    log_error(Log_Subsystem::RENDERER, "D3D12 GPU text: FT_Set_Pixel_Sizes failed.");
    return false;
  }
  return true;
}

void dx_gpu_text_close_font() {
  Gpu_Text_State& s = gpu_text;
  if (s.ft_face) FT_Done_Face(s.ft_face);
  if (s.freetype) FT_Done_FreeType(s.freetype);
  if (s.font) hb_font_destroy(s.font);
  if (s.face) hb_face_destroy(s.face);
  if (s.blob) hb_blob_destroy(s.blob);
  s.ft_face = nullptr;
  s.freetype = nullptr;
  s.font = nullptr;
  s.face = nullptr;
  s.blob = nullptr;
}

const HbGpuGlyph& dx_gpu_lookup_glyph(u32 glyph_index) {
  static const HbGpuGlyph NO_FONT{};
  Gpu_Text_State& s = gpu_text;
  if (!s.font || !s.ft_face) return NO_FONT;
  if (const HbGpuGlyph* found = s.glyph_cache.find(glyph_index)) return *found;
  HbGpuGlyph glyph;
  glyph.upem = font_vertical_scale();
  glyph.advance = static_cast<f32>(hb_font_get_glyph_h_advance(s.font, glyph_index));
  Field field;
  if (render_field(glyph_index, &field)) {
    const f32 units_per_texel = static_cast<f32>(s.ft_face->units_per_EM) / GPU_TEXT_FIELD_PIXELS_PER_EM;
    glyph.min_x = static_cast<f32>(field.left) * units_per_texel;
    glyph.max_x = static_cast<f32>(field.left + static_cast<s32>(field.width)) * units_per_texel;
    glyph.max_y = static_cast<f32>(field.top) * units_per_texel;
    glyph.min_y = static_cast<f32>(field.top - static_cast<s32>(field.height)) * units_per_texel;
    const u64 bytes = u64{field.width} * field.height;
    if (s.cpu_atlas.size() + bytes > atlas_cap() ||
        !place_cell(field.width, field.height, &glyph.atlas_x, &glyph.atlas_y)) {
      log_warning(Log_Subsystem::RENDERER, "D3D12 GPU text atlas full; dropping glyph %.", glyph_index);
    } else {
      store_field(field, &glyph);
    }
  }
  return *s.glyph_cache.set(glyph_index, glyph);
}

s64 dx_gpu_build_quads(std::vector<HbGpuVertex>& out, std::string_view text, vec2 origin, f32 pixel_size) {
  if (!gpu_text.ready || text.empty()) return 0;
  const size_t before = out.size();
  const Shaped_Text shaped(text);
  vec2 pen = origin;
  for (u32 i = 0; i < shaped.count(); i++) {
    const hb_glyph_position_t& p = shaped.position(i);
    const HbGpuGlyph& g = dx_gpu_lookup_glyph(shaped.glyph(i));
    if (g.upem <= 0) continue;
    const f32 k = pixel_size / g.upem;  // position units per font unit
    if (!g.is_empty) {
      const f32 x0 = pen.x + static_cast<f32>(p.x_offset) * k;
      const f32 y0 = pen.y - static_cast<f32>(p.y_offset) * k;
      const vec2 cell = {static_cast<f32>(g.field_width), static_cast<f32>(g.field_height)};
      const f32 texels_per_unit = cell.x / ((g.max_x - g.min_x) * k);
      const u32 location = u32{g.atlas_x} | (u32{g.atlas_y} << 16);
      // Corners in font units (y up) and within the cell (texel rows run downward).
      auto corner = [&](f32 gx, f32 gy, vec2 texel) {
        return HbGpuVertex{{x0 + k * gx, y0 - k * gy}, texel, cell, texels_per_unit, location};
      };
      const HbGpuVertex a = corner(g.min_x, g.min_y, {0, cell.y});
      const HbGpuVertex b = corner(g.min_x, g.max_y, {0, 0});
      const HbGpuVertex c = corner(g.max_x, g.min_y, {cell.x, cell.y});
      const HbGpuVertex d = corner(g.max_x, g.max_y, {cell.x, 0});
      out.insert(out.end(), {a, b, c, b, c, d});
    }
    pen.x += static_cast<f32>(p.x_advance) * k;
    pen.y -= static_cast<f32>(p.y_advance) * k;
  }
  return static_cast<s64>(out.size() - before);
}

GpuTextMetrics dx_gpu_text_measure_pixels(std::string_view text, f32 pixel_size) {
  GpuTextMetrics m;
  m.ascent = 0.8f * pixel_size;
  m.descent = 0.2f * pixel_size;
  const f32 scale = gpu_text.ready ? font_vertical_scale() : 0.0f;
  if (scale == 0) {
    m.line_height = m.ascent + m.descent;
    return m;
  }
  const f32 f = pixel_size / scale;
  hb_font_extents_t extents{};
  if (hb_font_get_h_extents(gpu_text.font, &extents)) {
    m.ascent = static_cast<f32>(extents.ascender) * f;
    m.descent = static_cast<f32>(-extents.descender) * f;
    m.line_gap = static_cast<f32>(extents.line_gap) * f;
  }
  m.line_height = m.ascent + m.descent + m.line_gap;
  if (!text.empty()) {
    const Shaped_Text shaped(text);
    for (u32 i = 0; i < shaped.count(); i++) m.width += static_cast<f32>(shaped.position(i).x_advance) * f;
  }
  return m;
}
