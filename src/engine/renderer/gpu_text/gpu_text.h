#pragma once
// GPU text, the back end: the client's one font shaped with HarfBuzz, each glyph rendered once by
// FreeType as a signed distance field at one reference size into an 8-bit atlas texture (so one
// cache entry serves every size and zoom), one quad of six vertices per glyph, the atlas's new
// fields copied to the GPU once per frame, the text pipeline, and measuring. The front end that
// queues text as render commands is `engine/renderer/frame/gpu_text_commands.h`.
// State: `gpu_text`, main thread only; all zero before set-up and after teardown.
#include <vulkan/vulkan.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/hash_table.h"
#include "engine/math.h"
#include "engine/math/matrix.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/vertices.h"

struct hb_blob_t;
struct hb_face_t;
struct hb_font_t;
struct FT_LibraryRec_;
struct FT_FaceRec_;

// The font, below the game root.
constexpr std::string_view GPU_TEXT_FONT_PATH = "data/fonts/Vollkorn/static/Vollkorn-Regular.ttf";
// Each glyph's distance field is rendered at this many pixels per em; one atlas texel is one
// pixel at that size.
constexpr s32 GPU_TEXT_FIELD_PIXELS_PER_EM = 48;
// How far the field reaches either side of the outline, in atlas texels: the field's byte 128 is
// the outline, 0 and 255 lie this far outside and inside. It is also the margin round the ink in
// each glyph's cell, wide enough for the anti-aliased edge down to sizes of about 6 pixels.
constexpr s32 GPU_TEXT_FIELD_SPREAD = 8;
// The atlas texture is square, R8.
constexpr u32 GPU_TEXT_ATLAS_TEXELS = 4096;
// At most this many bytes of fields in the CPU atlas; the glyph that would pass it is dropped.
constexpr u64 GPU_TEXT_ATLAS_CAP_BYTES = 0x800000;

// One glyph of the cache.
struct HbGpuGlyph {
  u32 atlas_offset = 0;  // where the glyph's field starts in the CPU atlas, in bytes
  u16 atlas_x = 0, atlas_y = 0;  // its cell in the atlas texture, top-left texel
  u16 field_width = 0, field_height = 0;  // texels (rows top-down, tightly packed in the CPU atlas)
  f32 min_x = 0, max_x = 0;  // the cell's horizontal extent in font units (the field's margin included)
  f32 min_y = 0, max_y = 0;  // the cell's vertical extent in font units, y up: bottom and top
  f32 advance = 0;           // horizontal advance in font units
  f32 upem = 0;              // the font's vertical scale when the glyph was rendered
  bool is_empty = true;      // nothing to draw: no outline, or dropped because the atlas was full
};

// The constant block of a text draw at b0, 112 bytes.
struct HbGpuUniforms {
  mat4 matViewProjection;  // row-major
  vec2 viewport;           // pixels
  f32 gamma = 1;           // coverage raised to this power (1: unchanged)
  f32 edgeSharpening = 1;  // the anti-aliased edge is 1 / edgeSharpening pixels wide
  vec4 foreground;         // linear RGBA, straight alpha
  f32 debug = 0;           // above 0: the raw distance field over each glyph's quad
  f32 _reserved[3] = {0, 0, 0};
};
static_assert(sizeof(HbGpuUniforms) == 112);
static_assert(offsetof(HbGpuUniforms, viewport) == 64 && offsetof(HbGpuUniforms, gamma) == 72);
static_assert(offsetof(HbGpuUniforms, edgeSharpening) == 76 && offsetof(HbGpuUniforms, foreground) == 80);
static_assert(offsetof(HbGpuUniforms, debug) == 96);

// A field added since the last upload: its bytes in the CPU atlas and its cell in the texture.
struct Gpu_Text_Pending_Cell {
  u32 offset = 0;
  u16 x = 0, y = 0, width = 0, height = 0;
};

struct Gpu_Text_State {
  bool ready = false;  // set-up completed; nothing is drawn or measured from the font while false
  hb_blob_t* blob = nullptr;  // the font file
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;  // shapes in font units (its default scale, never set)
  FT_LibraryRec_* freetype = nullptr;
  FT_FaceRec_* ft_face = nullptr;  // the same bytes, for rendering fields
  Hash_Table<u32, HbGpuGlyph> glyph_cache;  // by glyph index; never evicted
  std::vector<u8> cpu_atlas;                 // the fields, one after another
  // Where the next field goes in the texture: cells are placed left to right on shelves; the last
  // shelf grows to its tallest cell, and a full row opens a new shelf below it.
  u32 shelf_x = 0, shelf_y = 0, shelf_height = 0;
  std::vector<Gpu_Text_Pending_Cell> pending_cells;
  Dx_Resource* atlas = nullptr;  // the R8 texture
  u32 atlas_state = 0;           // its resource state (0 until the first upload)
  u32 atlas_srv_slot = 0;
  Dx_Gpu_Handle atlas_srv;       // the slot's handle: t0 is the atlas
  bool atlas_dirty = false;      // the CPU atlas has grown since the last upload
  Dx_Resource* staging = nullptr;  // mapped for its whole life; byte b of the CPU atlas at offset b
  u8* staging_cpu = nullptr;
  s64 uploaded_bytes = 0;  // CPU atlas bytes already copied to the texture
  u64 uploads = 0;         // copies recorded
  VkPipeline pipeline = VK_NULL_HANDLE;
};
extern Gpu_Text_State gpu_text;

// Set-up in four timed steps (font, atlas texture, staging buffer, pipeline); false at the first
// that fails, with its line. What earlier steps made stays until teardown.
bool dx_gpu_text_init();
// Releases everything and zeroes the state; the GPU must be done with the atlas.
void dx_gpu_text_deinit();
bool dx_gpu_text_ready();
// The set-up's first step: the font file read once, HarfBuzz's face and font on it, FreeType's
// face on the same bytes at the field's reference size. False with its line.
bool dx_gpu_text_open_font();
// Teardown's last step: both faces and the file's bytes.
void dx_gpu_text_close_font();
bool dx_gpu_build_pipeline();
// The cached glyph, rendered and placed in the atlas on its first lookup. The reference points
// into the cache, which may move at the next lookup.
const HbGpuGlyph& dx_gpu_lookup_glyph(u32 glyph_index);
// Appends six vertices per drawn glyph of the shaped text at its baseline-left origin; returns
// how many it appended (0 before set-up or for empty text).
s64 dx_gpu_build_quads(std::vector<HbGpuVertex>& out, std::string_view text, vec2 origin, f32 pixel_size);
// Records the copy of the fields added since the last upload (nothing when there are none) and
// leaves the atlas ready for sampling; clears the dirty flag.
void dx_gpu_text_upload_atlas(Dx_Command_List list);
// 0.8 / 0.2 of the size for ascent and descent before set-up; the font's extents after.
GpuTextMetrics dx_gpu_text_measure_pixels(std::string_view text, f32 pixel_size);

// Lowers the atlas cap (tests of a full atlas); 0 restores the real cap.
void dx_gpu_text_set_atlas_cap_for_testing(u64 bytes);
