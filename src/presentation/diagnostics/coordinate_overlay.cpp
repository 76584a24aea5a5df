// The coordinate diagnostics overlay (see coordinate_overlay.h).
#include "presentation/diagnostics/coordinate_overlay.h"

#include <cmath>
#include <cstring>
#include <new>

#include "engine/graphics/encode/immediate.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "presentation/diagnostics/coordinate_checks.h"
#include "presentation/diagnostics/topology_overlay.h"
#include "presentation/world_view/camera.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

Sprite coord_world_sprite;
Sprite coord_window_sprite;
std::vector<vertex_p2_size2_rot1_st2> coord_chunk_quads;

namespace {

// 64 × 64 × 4 = 16384 bytes.
constexpr s64 PATTERN_BYTES = s64(COORD_PATTERN_SIZE) * COORD_PATTERN_SIZE * 4;
constexpr RenderOrder OVERLAY_ORDER{3, 0};
constexpr f32 TEXT_POINTS = 18.0f;
constexpr vec4 WHITE_COLOUR{1, 1, 1, 1};
constexpr vec4 YELLOW{1, 1, 0, 1};
constexpr vec4 AXIS_X_RED{1, 0.2f, 0.2f, 1};
constexpr vec4 AXIS_Y_GREEN{0.2f, 1, 0.2f, 1};
constexpr vec4 TILE_LINE{0.25f, 0.25f, 0.25f, 0.55f};
constexpr vec4 CHUNK_LINE{1, 1, 1, 0.85f};
constexpr vec4 ORANGE{1, 0.5f, 0, 1};

// Offsets from the letter's top-left corner, with y growing downwards. Rectangles of one letter
// may overlap, since they all paint the same white.
struct Letter_Rect {
  s32 x, y, w, h;
};
// The bar fills rows 0 and 1 across 11 pixels; the stem takes columns 4 to 6 down to row 10.
constexpr Letter_Rect LETTER_T[] = {{0, 0, 11, 2}, {4, 2, 3, 9}};
constexpr Letter_Rect LETTER_L[] = {{0, 0, 3, 11}, {0, 9, 11, 2}};
constexpr Letter_Rect LETTER_R[] = {{0, 0, 3, 11}, {0, 0, 9, 2}, {8, 2, 3, 4},
                                    {0, 5, 9, 2},  {6, 7, 3, 2}, {8, 9, 3, 2}};
constexpr Letter_Rect LETTER_B[] = {{0, 0, 3, 11}, {0, 0, 8, 2}, {7, 2, 3, 3},
                                    {0, 5, 8, 2},  {7, 7, 3, 3}, {0, 9, 8, 2}};
// Stem, then the head narrowing towards +y.
constexpr Letter_Rect DOWN_ARROW[] = {{30, 18, 4, 26}, {24, 38, 16, 4}, {26, 42, 12, 4}, {28, 46, 8, 4}, {30, 50, 4, 4}};

// N is deduced from the table, so a rectangle added to a letter is drawn without a count to keep
// in step.
template <size_t N>
void draw_white_rects(std::span<u8> pixels, s32 width, s32 x, s32 y, const Letter_Rect (&rects)[N]) {
  for (const Letter_Rect& r : rects) coord_fill_rect(pixels, width, x + r.x, y + r.y, r.w, r.h, 255, 255, 255);
}

// A cleared buffer of the pattern's size, empty when it cannot be had: every write is then skipped
// and a blank texture goes up.
struct Pattern_Buffer {
  // The trailing parentheses zero the bytes; nothrow gives null on failure instead of an
  // exception.
  u8* data = new (std::nothrow) u8[PATTERN_BYTES]();
  ~Pattern_Buffer() { delete[] data; }
  Pattern_Buffer() = default;
  // The buffer owns its memory, and a copy would free the same block a second time.
  Pattern_Buffer(const Pattern_Buffer&) = delete;
  Pattern_Buffer& operator=(const Pattern_Buffer&) = delete;
  std::span<u8> span() const { return data ? std::span<u8>(data, size_t(PATTERN_BYTES)) : std::span<u8>(); }
};

// The upload reads 64 × 64 × 4 bytes; a buffer that could not be had uploads zeros instead.
const u8* upload_source(const Pattern_Buffer& buffer) {
  // Static, so the pointer outlives the call. The other possible result is valid only as long as
  // the buffer object.
  static const u8 blank[PATTERN_BYTES] = {};
  return buffer.data ? buffer.data : blank;
}

// 18-point text pixels with the display and UI scales multiplied, as the "+Y down" label needs.
f32 scaled_text_height() {
  // Points are 1/72 inch and the base density is 96 pixels per inch, so 18 points are 24 pixels at
  // scale 1 and 36 at a combined scale of 1.5.
  const f32 scale = render_frame_state.display_scale * render_frame_state.ui_scale;
  return 96.0f * scale * TEXT_POINTS / 72.0f;
}

void label(std::string_view text, vec2 baseline, vec4 colour, u8 space) {
  render_gpu_text_baseline(TEXT_POINTS, text, baseline, colour, space, false, OVERLAY_ORDER);
}

// Floor, not truncation: -1 gives tile -1 and -33 gives tile -2, where truncation would give 0 and
// -1. The input must be finite, as converting a NaN or an infinity to an integer is undefined.
s64 floor_tile(f32 world) { return static_cast<s64>(std::floor(static_cast<f64>(world) / 32.0)); }

}  // namespace

void coord_fill_rect(std::span<u8> pixels, s32 width, s32 x, s32 y, s32 w, s32 h, u8 r, u8 g, u8 b) {
  const s64 count = static_cast<s64>(pixels.size());
  // The end is computed in 64 bits, so y + h cannot overflow; a zero or negative size draws
  // nothing.
  for (s64 py = y; py < s64(y) + h; py++) {
    if (py < 0) continue;
    for (s64 px = x; px < s64(x) + w; px++) {
      if (px < 0) continue;
      // The width acts as the row stride. At width 64, pixel (64, 0) has index 256, which is pixel
      // (0, 1), so a rectangle past the right edge continues on the next row.
      const s64 index = (py * width + px) * 4;
      // With an empty buffer the count is 0 and every pixel ends here, which lets the painting
      // code run unchanged after a failed allocation.
      if (index < 0 || index + 4 > count) continue;
      u8* p = pixels.data() + index;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

void coord_draw_t(std::span<u8> pixels, s32 width, s32 x, s32 y) { draw_white_rects(pixels, width, x, y, LETTER_T); }
void coord_draw_l(std::span<u8> pixels, s32 width, s32 x, s32 y) { draw_white_rects(pixels, width, x, y, LETTER_L); }
void coord_draw_r(std::span<u8> pixels, s32 width, s32 x, s32 y) { draw_white_rects(pixels, width, x, y, LETTER_R); }
void coord_draw_b(std::span<u8> pixels, s32 width, s32 x, s32 y) { draw_white_rects(pixels, width, x, y, LETTER_B); }

// A letter is at most 11 pixels wide, so the step of 14 leaves at least 3 pixels between the two.
void coord_draw_label_tl(std::span<u8> pixels, s32 width, s32 x, s32 y) {
  coord_draw_t(pixels, width, x, y);
  coord_draw_l(pixels, width, x + 14, y);
}
void coord_draw_label_tr(std::span<u8> pixels, s32 width, s32 x, s32 y) {
  coord_draw_t(pixels, width, x, y);
  coord_draw_r(pixels, width, x + 14, y);
}
void coord_draw_label_bl(std::span<u8> pixels, s32 width, s32 x, s32 y) {
  coord_draw_b(pixels, width, x, y);
  coord_draw_l(pixels, width, x + 14, y);
}
void coord_draw_label_br(std::span<u8> pixels, s32 width, s32 x, s32 y) {
  coord_draw_b(pixels, width, x, y);
  coord_draw_r(pixels, width, x + 14, y);
}

// Its rectangles are absolute positions in the 64 × 64 pattern, so the offset is 0.
void coord_draw_down_arrow(std::span<u8> pixels, s32 width) { draw_white_rects(pixels, width, 0, 0, DOWN_ARROW); }

void fill_coordinate_diagnostics_pixels(std::span<u8> pixels, s32 width, s32 height) {
  // An empty span may hold a null pointer, which memset must not be given even for zero bytes.
  if (!pixels.empty()) std::memset(pixels.data(), 0, pixels.size());
  // Each quadrant has its own colour, so a mirrored or swapped axis moves a colour to the wrong
  // corner even where the letters are too small to read.
  coord_fill_rect(pixels, width, 0, 0, 32, 32, 180, 40, 40);
  coord_fill_rect(pixels, width, 32, 0, 32, 32, 40, 140, 40);
  coord_fill_rect(pixels, width, 0, 32, 32, 32, 40, 80, 200);
  coord_fill_rect(pixels, width, 32, 32, 32, 32, 190, 150, 30);

  // Painted after the quadrants, which would otherwise cover the frame.
  coord_fill_rect(pixels, width, 0, 0, width, 2, 255, 255, 255);
  coord_fill_rect(pixels, width, 0, 0, 2, height, 255, 255, 255);
  coord_fill_rect(pixels, width, 0, height - 2, width, 2, 255, 255, 255);
  coord_fill_rect(pixels, width, width - 2, 0, 2, height, 255, 255, 255);

  // The labels keep clear of the 2-pixel frame: a pair is 14 + 11 = 25 wide, so the right ones end
  // at column 60 and the lower ones at row 58, while the frame starts at 62.
  coord_draw_label_tl(pixels, width, 5, 5);
  coord_draw_label_tr(pixels, width, 36, 5);
  coord_draw_label_bl(pixels, width, 5, 48);
  coord_draw_label_br(pixels, width, 36, 48);
  coord_draw_down_arrow(pixels, width);
}

// Paints afresh, as no copy of the pixels is kept from start-up. A failed allocation is not
// reported as such: the blank picture is uploaded and the result still depends only on `uploaded`.
bool regenerate_coordinate_diagnostics_texture(Texture* texture) {
  if (!texture) return false;
  const Pattern_Buffer buffer;
  fill_coordinate_diagnostics_pixels(buffer.span(), COORD_PATTERN_SIZE, COORD_PATTERN_SIZE);
  texture->channels = 4;
  texture->srgb = true;
  upload_texture(COORD_PATTERN_SIZE, COORD_PATTERN_SIZE, upload_source(buffer), texture);
  return texture->uploaded;
}

// The order follows the names: the sheet refers to the texture, and the sprites refer to the sheet
// and its cell.
void init_coordinate_diagnostics() {
  {
    const Pattern_Buffer buffer;
    fill_coordinate_diagnostics_pixels(buffer.span(), COORD_PATTERN_SIZE, COORD_PATTERN_SIZE);
    Texture texture;
    texture.path = "<generated coordinate diagnostic>";
    texture.name = COORD_DEBUG_NAME;
    texture.width = COORD_PATTERN_SIZE;
    texture.height = COORD_PATTERN_SIZE;
    texture.channels = 4;
    texture.depth = 0;
    texture.srgb = true;
    texture.regenerate = regenerate_coordinate_diagnostics_texture;
    // Uploaded before it is registered, so that the record handed over already carries what the
    // upload wrote into it.
    upload_texture(COORD_PATTERN_SIZE, COORD_PATTERN_SIZE, upload_source(buffer), &texture);
    register_texture(texture);
  }

  register_whole_texture_sheet(COORD_DEBUG_NAME, COORD_DEBUG_NAME, COORD_PATTERN_CELL, COORD_PATTERN_SIZE);

  coord_world_sprite = Sprite{};
  init_sprite(&coord_world_sprite, texture_sheet_id{COORD_DEBUG_NAME}, texture_cell_id{COORD_PATTERN_CELL}, {96, 96},
              false);
  coord_window_sprite = Sprite{};
  init_sprite(&coord_window_sprite, texture_sheet_id{COORD_DEBUG_NAME}, texture_cell_id{COORD_PATTERN_CELL}, {96, 96},
              false);

  // The quad's corners follow the terrain shader's vertex order; st names the same corners.
  constexpr vec2 ST[6] = {{0, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}};
  // All six vertices share the position (160, 0) and the size 96 × 96; only st tells the corners
  // apart, so st (1, 0) stands for (256, 0). This appends, so a second call would add a second
  // quad.
  for (const vec2 st : ST) coord_chunk_quads.push_back({{160, 0}, {96, 96}, 0, st});
}

void coord_render_overlay_sprite(const Sprite* sprite, vec2 top_left, f32 opacity, u8 space) {
  // render_sprite takes the anchor's position, so the corner is converted first and callers need
  // not know where the sprite's anchor is.
  const vec2 anchor_position = sprite_anchor_position_from_top_left(sprite, top_left);
  render_sprite(sprite, anchor_position, opacity, OVERLAY_ORDER, WHITE_COLOUR, 0, space);
}

void coord_render_overlay_chunk(const std::vector<vertex_p2_size2_rot1_st2>& quads, texture_sheet_id sheet,
                                u8 space) {
  if (quads.empty()) return;
  // Six vertices make one quad; the division drops an incomplete quad at the end.
  render_chunk(Chunk_Quads{static_cast<s64>(quads.size() / 6), quads.data()}, sheet, space, OVERLAY_ORDER);
}

// The same picture goes through each path, so a fault in one path shows against the others. In the
// world, the sprite covers x 32 to 128 and the quad 160 to 256, so they do not overlap.
void coord_render_pattern() {
  coord_render_overlay_sprite(&coord_world_sprite, {32, 32}, 1, COMMAND_SPACE_WORLD);
  coord_render_overlay_chunk(coord_chunk_quads, texture_sheet_id{COORD_DEBUG_NAME}, COMMAND_SPACE_WORLD);
  coord_render_overlay_sprite(&coord_window_sprite, {24, 96}, 1, COMMAND_SPACE_SCREEN);
  label("chunk path", {160, 104}, WHITE_COLOUR, COMMAND_SPACE_WORLD);
  label("world sprite", {32, 180}, WHITE_COLOUR, COMMAND_SPACE_WORLD);
  label("window sprite", {24, 196}, WHITE_COLOUR, COMMAND_SPACE_SCREEN);
}

void coord_render_window_overlay() {
  const vec2 r = camera_viewport_size();
  const vec2 c{r.x * 0.5f, r.y * 0.5f};
  render_rectangle({0, 0}, r, COMMAND_SPACE_SCREEN);
  render_line({c.x - 12, c.y}, {c.x + 12, c.y}, YELLOW, COMMAND_SPACE_SCREEN, OVERLAY_ORDER);
  render_line({c.x, c.y - 12}, {c.x, c.y + 12}, YELLOW, COMMAND_SPACE_SCREEN, OVERLAY_ORDER);
  render_gpu_text_top_left(TEXT_POINTS, "screen (0,0)", {8, 8}, YELLOW, COMMAND_SPACE_SCREEN, false, OVERLAY_ORDER);
  label("screen center / camera.pos", {c.x + 8, c.y + 8}, YELLOW, COMMAND_SPACE_SCREEN);
}

void coord_render_world_grid() {
  const vec2 p = camera_position();
  const f32 z = camera_zoom();
  const vec2 r = camera_viewport_size();
  // Half the view divided by the zoom: at 800 pixels and zoom 2 the view reaches 200 world pixels
  // to either side of the camera. The zoom must not be zero.
  const vec2 min{p.x - r.x * 0.5f / z, p.y - r.y * 0.5f / z};
  const vec2 max{p.x + r.x * 0.5f / z, p.y + r.y * 0.5f / z};
  const s64 tile_x0 = floor_tile(min.x), tile_x1 = floor_tile(max.x);
  const s64 tile_y0 = floor_tile(min.y), tile_y1 = floor_tile(max.y);

  // A line marks a tile's left edge, so one more is needed for the right edge of the last visible
  // tile. With min.x at -40 the first tile is -2 and its line lies at -64.
  for (s64 tx = tile_x0; tx <= tile_x1 + 1; tx++) {
    const f32 x = static_cast<f32>(tx * 32);
    render_line({x, min.y}, {x, max.y}, TILE_LINE, COMMAND_SPACE_WORLD, OVERLAY_ORDER);
  }
  for (s64 ty = tile_y0; ty <= tile_y1 + 1; ty++) {
    const f32 y = static_cast<f32>(ty * 32);
    render_line({min.x, y}, {max.x, y}, TILE_LINE, COMMAND_SPACE_WORLD, OVERLAY_ORDER);
  }
  // A chunk is 32 tiles or 1024 world pixels. The shift rounds down, so tile -1 belongs to chunk
  // -1 and the lines left of the origin stay in place.
  for (s64 cx = tile_x0 >> 5; cx <= (tile_x1 >> 5) + 1; cx++) {
    const f32 x = static_cast<f32>(cx * 1024);
    render_line({x, min.y}, {x, max.y}, CHUNK_LINE, COMMAND_SPACE_WORLD, OVERLAY_ORDER);
  }
  for (s64 cy = tile_y0 >> 5; cy <= (tile_y1 >> 5) + 1; cy++) {
    const f32 y = static_cast<f32>(cy * 1024);
    render_line({min.x, y}, {max.x, y}, CHUNK_LINE, COMMAND_SPACE_WORLD, OVERLAY_ORDER);
  }

  // Submitted after the grid, whose lines at 0 coincide with the axes.
  render_line({min.x, 0}, {max.x, 0}, AXIS_X_RED, COMMAND_SPACE_WORLD, OVERLAY_ORDER);
  render_line({0, min.y}, {0, max.y}, AXIS_Y_GREEN, COMMAND_SPACE_WORLD, OVERLAY_ORDER);
  render_rectangle({-8, -8}, {16, 16}, COMMAND_SPACE_WORLD);

  label("world origin (0,0)", {12, 12}, WHITE_COLOUR, COMMAND_SPACE_WORLD);
  label("+X right", {1024, 0}, AXIS_X_RED, COMMAND_SPACE_WORLD);
  const f32 s = scaled_text_height();
  // Lifts the label by its text height above the chunk line at 1024. At scale 1 that is 1024 - 24
  // = 1000, the same value used when the scale gives no positive height.
  label("+Y down", s > 0 ? vec2{12, 1024 - s} : vec2{12, 1000}, AXIS_Y_GREEN, COMMAND_SPACE_WORLD);

  // Its tip points to -y: a mirrored world path shows it pointing down.
  im_begin(IMMEDIATE_TRIANGLES, nullptr, COMMAND_SPACE_WORLD, OVERLAY_ORDER, nullptr, 0);
  im_color(ORANGE);
  im_vertex({-24, 24});
  im_vertex({0, -8});
  im_vertex({24, 24});
  im_end();
}

// Needs init_coordinate_diagnostics to have run: before that the quad list is empty, which the
// chunk path skips, but the two sprites are still default ones.
void coordinate_diagnostics_render() {
  if (!coordinate_overlay_enabled) return;
  coordinate_diagnostics_run_checks();
  coord_render_world_grid();
  topology_debug_render();
  coord_render_pattern();
  coord_render_window_overlay();
}
