// GPU text's back end: measuring before and after set-up, glyphs without outlines, the atlas's
// uploads of new fields only, and the full atlas that drops a glyph once.
#include "engine/renderer/gpu_text/gpu_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "support/log_capture.h"

namespace gpu_text_test {

// Before set-up nothing is drawn and every text measures the same: 0.8 and 0.2 of the size for
// ascent and descent, no line gap, width 0.
TEST(Gpu_Text_Measure, BeforeSetUpEveryTextMeasuresTheDefaultsAndNothingIsDrawn) {
  ASSERT_FALSE(dx_gpu_text_ready());
  for (std::string_view text : {"", "Hello"}) {
    SCOPED_TRACE(std::string(text));
    const GpuTextMetrics m = gpu_text_measure_pixels(text, 20);
    EXPECT_FLOAT_EQ(m.width, 0);
    EXPECT_FLOAT_EQ(m.ascent, 16);
    EXPECT_FLOAT_EQ(m.descent, 4);
    EXPECT_FLOAT_EQ(m.line_gap, 0);
    EXPECT_FLOAT_EQ(m.line_height, 20);
    std::vector<HbGpuVertex> vertices;
    EXPECT_EQ(dx_gpu_build_quads(vertices, text, {0, 0}, 20), 0);
    EXPECT_TRUE(vertices.empty());
  }
}

// The font's vertical metrics as FreeType reads them from the file, in font units.
struct Font_Lines {
  f32 upem = 0, ascender = 0, descender = 0, height = 0;
};
Font_Lines font_lines_from_freetype() {
  Font_Lines lines;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0) return lines;
  if (FT_New_Face(library, DEBIAN_VOLLKORN_REGULAR, 0, &face) == 0) {
    lines = {static_cast<f32>(face->units_per_EM), static_cast<f32>(face->ascender),
             static_cast<f32>(face->descender), static_cast<f32>(face->height)};
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return lines;
}

// After set-up the lines come from the font at the size; the width is the text's advance and
// grows with the size and the text.
TEST_F(Gpu_Text_Test, MeasuringTakesTheFontsLinesAndTheTextsAdvance) {
  const Font_Lines font = font_lines_from_freetype();
  ASSERT_GT(font.upem, 0);
  for (f32 size : {10.0f, 20.0f, 64.0f}) {
    SCOPED_TRACE(size);
    const f32 f = size / font.upem;
    const GpuTextMetrics m = gpu_text_measure_pixels("", size);
    EXPECT_FLOAT_EQ(m.width, 0);
    EXPECT_NEAR(m.ascent, font.ascender * f, 1e-3);
    EXPECT_NEAR(m.descent, -font.descender * f, 1e-3);
    EXPECT_NEAR(m.line_height, font.height * f, 1e-3);
    const f32 hello = gpu_text_measure_pixels("Hello", size).width;
    EXPECT_GT(hello, 1.5f * size);
    EXPECT_NEAR(gpu_text_measure_pixels("Hello", 2 * size).width, 2 * hello, 1e-3);
    EXPECT_NEAR(gpu_text_measure_pixels("lll", size).width, 3 * gpu_text_measure_pixels("l", size).width, 1e-3);
  }
}

// A space shapes to a glyph without outline: cached as empty, no field in the atlas, no quad, and
// the pen still moves by its advance.
TEST_F(Gpu_Text_Test, ASpaceIsCachedEmptyDrawsNothingAndStillAdvancesThePen) {
  constexpr f32 SIZE = 32;
  std::vector<HbGpuVertex> vertices;
  ASSERT_EQ(dx_gpu_build_quads(vertices, "H", {0, 0}, SIZE), 6);
  const size_t one_h = gpu_text.cpu_atlas.size();
  const f32 h_left = vertices[0].a_position.x;

  vertices.clear();
  EXPECT_EQ(dx_gpu_build_quads(vertices, "H H", {10, 50}, SIZE), 12);
  const HbGpuGlyph* space = gpu_text.glyph_cache.find(gpu_text_glyph_of(' '));
  ASSERT_NE(space, nullptr);
  EXPECT_TRUE(space->is_empty);
  EXPECT_GT(space->advance, 0);
  EXPECT_EQ(gpu_text.cpu_atlas.size(), one_h) << "the space and the second H added a field";
  const HbGpuGlyph* h = gpu_text.glyph_cache.find(gpu_text_glyph_of('H'));
  ASSERT_NE(h, nullptr);
  const f32 k = SIZE / h->upem;
  EXPECT_NEAR(vertices[0].a_position.x, 10 + h_left, 1e-3);
  EXPECT_NEAR(vertices[6].a_position.x - vertices[0].a_position.x, (h->advance + space->advance) * k, 1e-3);
  EXPECT_FLOAT_EQ(vertices[6].a_position.y, vertices[0].a_position.y);
}

// The atlas texture read back: the cell of each glyph drawn so far, as its bytes in the texture.
std::vector<u8> cell_in(const std::vector<u8>& texture, const HbGpuGlyph& g) {
  std::vector<u8> cell;
  for (u32 y = 0; y < g.field_height; y++) {
    const u8* row = &texture[(size_t{g.atlas_y} + y) * GPU_TEXT_ATLAS_TEXELS + g.atlas_x];
    cell.insert(cell.end(), row, row + g.field_width);
  }
  return cell;
}
std::vector<u8> field_of(const HbGpuGlyph& g) {
  const auto first = gpu_text.cpu_atlas.begin() + g.atlas_offset;
  return {first, first + static_cast<s64>(g.field_width) * g.field_height};
}

// Drawing the same text in a second frame adds no field and copies nothing; a new glyph later
// copies its own field alone. The copy places each field in its cell, and bytes already on the
// GPU are never copied again (changed on the CPU after their upload, the texture keeps them).
TEST_F(Gpu_Text_Test, TheSameTextInTwoFramesUploadsItsFieldsOnceAndANewGlyphOnlyItsOwn) {
  std::vector<HbGpuVertex> vertices;
  auto frame = [&](std::string_view text) {
    vertices.clear();
    dx_gpu_build_quads(vertices, text, {0, 20}, 16);
    // The encoder uploads in a frame with text to draw, when the atlas is dirty.
    if (!gpu_text.atlas_dirty) return;
    Dx_Command_List list = begin_commands();
    dx_gpu_text_upload_atlas(list);
    finish(list);
  };
  frame("Hello");
  EXPECT_EQ(gpu_text.uploads, 1u);
  EXPECT_FALSE(gpu_text.atlas_dirty);
  const size_t after_first = gpu_text.cpu_atlas.size();
  EXPECT_EQ(gpu_text.uploaded_bytes, static_cast<s64>(after_first));

  frame("Hello");
  EXPECT_EQ(gpu_text.cpu_atlas.size(), after_first);
  EXPECT_EQ(gpu_text.uploads, 1u);
  // Asked anyway, the upload records nothing.
  Dx_Command_List list = begin_commands();
  dx_gpu_text_upload_atlas(list);
  finish(list);
  EXPECT_EQ(gpu_text.uploads, 1u);

  const HbGpuGlyph h = dx_gpu_lookup_glyph(gpu_text_glyph_of('H'));
  const std::vector<u8> h_field = field_of(h);
  std::fill_n(gpu_text.cpu_atlas.begin() + h.atlas_offset, h_field.size(), u8{0});
  frame("Hellow");
  EXPECT_EQ(gpu_text.uploads, 2u);
  const HbGpuGlyph w = dx_gpu_lookup_glyph(gpu_text_glyph_of('w'));
  EXPECT_EQ(w.atlas_offset, after_first);
  EXPECT_EQ(gpu_text.cpu_atlas.size(), after_first + size_t{w.field_width} * w.field_height);
  EXPECT_EQ(gpu_text.uploaded_bytes, static_cast<s64>(gpu_text.cpu_atlas.size()));

  const std::vector<u8> texture = read_back(gpu_text.atlas, gpu_text.atlas_state, 1);
  ASSERT_EQ(texture.size(), size_t{GPU_TEXT_ATLAS_TEXELS} * GPU_TEXT_ATLAS_TEXELS);
  EXPECT_EQ(cell_in(texture, h), h_field) << "the H was copied again";
  EXPECT_EQ(cell_in(texture, w), field_of(w));
  for (char32_t c : {U'e', U'l', U'o'}) {
    const HbGpuGlyph g = dx_gpu_lookup_glyph(gpu_text_glyph_of(c));
    EXPECT_EQ(cell_in(texture, g), field_of(g)) << static_cast<char>(c);
  }
}

// With the cap lowered below what a large glyph needs, that glyph is dropped with one line, stays
// empty (drawn as blank space that still advances) and adds nothing; a later glyph that fits is
// placed after what was there.
TEST_F(Gpu_Text_Test, AFullAtlasDropsAGlyphOnceAndAcceptsLaterGlyphsThatFit) {
  const HbGpuGlyph h = dx_gpu_lookup_glyph(gpu_text_glyph_of('H'));
  ASSERT_FALSE(h.is_empty);
  const size_t used = gpu_text.cpu_atlas.size();
  // Room for less than another H: the wider W cannot fit, the full stop can.
  dx_gpu_text_set_atlas_cap_for_testing(used + size_t{h.field_width} * h.field_height - 1);
  Captured_Log log;
  const u32 w_glyph = gpu_text_glyph_of('W');
  const std::string line = tprint("D3D12 GPU text atlas full; dropping glyph %.", w_glyph);
  std::vector<HbGpuVertex> vertices;
  for (s32 frame = 0; frame < 2; frame++) {
    vertices.clear();
    EXPECT_EQ(dx_gpu_build_quads(vertices, "W.", {0, 20}, 16), 6) << "frame " << frame;
  }
  EXPECT_EQ(log.count_containing(line), 1u);
  EXPECT_EQ(log.count_containing("atlas full"), 1u);
  const HbGpuGlyph* w = gpu_text.glyph_cache.find(w_glyph);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->is_empty);
  const HbGpuGlyph* stop = gpu_text.glyph_cache.find(gpu_text_glyph_of('.'));
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->is_empty);
  EXPECT_EQ(stop->atlas_offset, used);
  EXPECT_EQ(gpu_text.cpu_atlas.size(), used + size_t{stop->field_width} * stop->field_height);
  // The full stop's quad starts where the dropped W's advance left the pen.
  const f32 k = 16 / w->upem;
  const f32 pen = gpu_text_measure_pixels("W.", 16).width - stop->advance * k;
  EXPECT_GT(pen, 0.5f * w->advance * k);
  EXPECT_NEAR(vertices[1].a_position.x, pen + stop->min_x * k, 1e-3);
}

}  // namespace gpu_text_test
