// The frame encoder on the recording back end: groups and their merging, the skip rules, the
// frame limits, the passes over offscreen targets and the swap chain, the pipeline each group
// draws with, the cascade staging and the uniform ring's bound, the upload order, the steps'
// metrics. No GPU: pipelines, textures and targets are stand-in handles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/encode/recording_backend.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/metrics.h"
#include "engine/renderer/render_target_stand_in.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace encoder_test {

// The handles are compared and never reach Vulkan. They must be non-null, since an empty slot
// makes the encoder skip a group or fall back, and distinct, since a draw's pipeline is told by
// its handle.
VkPipeline fake_pipeline(u64 n) { return reinterpret_cast<VkPipeline>(0x1000 + n); }

// Stands in for every GPU resource: only its address is ever looked at.
Dx_Resource fake_resource;

// Passes for a texture that can be drawn: marked as uploaded and with a non-zero descriptor
// handle. The same handle turns up in a recorded draw, so it also tells which texture was bound. A
// handle of 0 stands for a texture without a descriptor.
Texture usable_texture(u64 handle) {
  Texture t;
  t.width = 4;
  t.height = 4;
  t.uploaded = true;
  t._.gpu_handle.ptr = handle;
  return t;
}

RenderTarget valid_target(s32 width, s32 height, RenderTargetFormat format, u64 handle) {
  return stand_in_render_target(width, height, format, handle);
}

// Coloured quads and immediate slices without a texture of their own sample the white texture, so
// it needs a usable handle as well.
constexpr u64 WHITE_HANDLE = 0x77;

class Encoder_Test : public ::testing::Test {
 public:
  void SetUp() override {
    saved_pipelines_ = dx_pipelines;
    saved_white_ = dx_renderer.white_texture;
    // The rows hold member pointers, so the loop fills each slot in the table with a handle of its
    // own, and a recorded draw can be traced back to one slot.
    for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) dx_pipelines.*dx_pipeline_rows()[i].slot = fake_pipeline(i + 1);
    // Resource and handle are both set because they are looked at separately: the skip cases below
    // empty one or the other and expect a different kind of command to vanish.
    dx_renderer.white_texture._.resource = &fake_resource;
    dx_renderer.white_texture._.gpu_handle.ptr = WHITE_HANDLE;
    dx_renderer.white_texture.uploaded = true;

    asset_fallback_reset();
    init_texture_manager();
    // The textures come before the sheets, which refer to them by name. The handles 0x500 and
    // 0x600 are what a draw with the panel or the terrain sheet is expected to bind.
    register_usable_texture("panel_texture", 0x500);
    register_usable_texture("terrain_texture", 0x600);
    register_sheet("panels", "panel_texture", "frame");
    register_sheet("terrain", "terrain_texture", "grass");

    reset_encoder_recording();
    set_encoder_backend(&recording_encoder_backend());
    // The frame is 800 × 600 with no window, the camera at the origin and a zoom of 1. Tests that
    // build an expected uniform block or a covering quad count on this size.
    renderer_set_frame_state(nullptr, 800, 600, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    begin_frame();
    // Commands take up the clip and the target when they are appended, so values left by an
    // earlier test would end up in this one's groups.
    render_clip = {};
    set_default_render_target(nullptr, 0);
    gpu_text_encoding = {};
    // Last, so that lines logged by the setup itself aren't counted by a test.
    log_.clear();
  }
  void TearDown() override {
    set_encoder_backend(nullptr);
    reset_encoder_recording();
    dx_batch_free(frame_batch);
    begin_frame();
    set_default_render_target(nullptr, 0);
    gpu_text_encoding = {};
    // The stand-in handles name no descriptor slot: nothing to free.
    for (const char* name : {"panel_texture", "terrain_texture"}) {
      if (Texture* t = get(texture_id{name})) {
        // This has to come before deinit_texture_manager, which would otherwise find 0x500 and
        // 0x600 as live handles.
        t->_ = {};
        t->uploaded = false;
      }
    }
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    dx_pipelines.retired.clear();
    dx_pipelines = saved_pipelines_;
    dx_renderer.white_texture = saved_white_;
  }

  static void register_usable_texture(const char* name, u64 handle) {
    Texture t = usable_texture(handle);
    t.name = name;
    t.path = name;
    t.uploaded = false;
    Texture* entry = register_texture(t);
    // A fatal failure leaves just this helper: SetUp carries on with its next line, and the tests
    // then fail for want of the texture.
    ASSERT_NE(entry, nullptr);
    // The registry's own entry is marked, because that is the one a lookup by name returns. The
    // local t ends with this call.
    entry->uploaded = true;
    entry->_.gpu_handle.ptr = handle;
  }
  static void register_sheet(std::string_view name, std::string_view texture, std::string_view cell_name) {
    TextureCell cell;
    cell.name = string_view_of(cell_name);
    TextureSheet sheet;
    sheet.name = string_view_of(name);
    sheet.texture = string_view_of(texture);
    sheet.cells = array_view(&cell, 1);
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
  }

  // Commands appended with the current clip and render-target state, at order {1, 0}.
  static RenderCommand command(RenderCommandKind kind) {
    // Commands made here share the order {1, 0}, so the tests count on equal orders staying in the
    // sequence in which they were appended.
    RenderCommand c;
    c.kind = static_cast<u8>(kind);
    c.order = {1, 0};
    return c;
  }
  static void textured_quad(const Texture* texture, u8 space = COMMAND_SPACE_SCREEN, vec4 colour = {1, 1, 1, 1}) {
    RenderCommand c = command(RenderCommandKind::TexturedQuad);
    c.textured_quad.position = {10, 20};
    c.textured_quad.size = {30, 40};
    c.textured_quad.colour = colour;
    c.textured_quad.texture = texture;
    c.textured_quad.uv1 = {1, 1};
    c.textured_quad.space = space;
    append_render_command(c);
  }
  static void line(u8 space = COMMAND_SPACE_SCREEN) {
    RenderCommand c = command(RenderCommandKind::Line);
    c.line.from = {0, 0};
    c.line.to = {10, 10};
    c.line.colour = {1, 1, 1, 1};
    c.line.space = space;
    append_render_command(c);
  }
  // The default names are those of the sheet and cell registered in SetUp. Any other sheet name
  // leads to the fallback sheet, whose texture isn't uploaded here.
  static void panel(std::string_view sheet = "panels", std::string_view cell = "frame") {
    RenderCommand c = command(RenderCommandKind::Panel);
    c.panel.position = {5, 5};
    c.panel.size = {100, 50};
    c.panel.tint = {1, 1, 1, 1};
    c.panel.sheet_id = {sheet};
    c.panel.cell_id = {cell};
    c.panel.ninepatchtextureinset = 2;
    c.panel.ninepatchedgesize = 8;
    append_render_command(c);
  }
  // Selector 1 asks for the opaque pipelines and 0 for the others. The format of the target then
  // picks the variant.
  static void render_target_quad(RenderTarget* source, u8 selector) {
    RenderCommand c = command(RenderCommandKind::RenderTargetQuad);
    c.render_target_quad.size = {16, 16};
    c.render_target_quad.colour = {1, 1, 1, 1};
    c.render_target_quad.source = source;
    c.render_target_quad.uv1 = {1, 1};
    c.render_target_quad.space = COMMAND_SPACE_SCREEN;
    c.render_target_quad.pipeline_selector = selector;
    append_render_command(c);
  }
  // A chunk command keeps a reference to its entries until the frame is encoded.
  static const std::vector<vertex_p2_size2_rot1_st2>& one_quad() {
    static const std::vector<vertex_p2_size2_rot1_st2> entries(6);
    return entries;
  }
  static void chunk(const std::vector<vertex_p2_size2_rot1_st2>& entries, f32 alpha) {
    RenderCommand c = command(RenderCommandKind::Chunk);
    // Six entries make a quad, so 12 entries give 2 and a remainder would be dropped. The command
    // holds a bare pointer to the entries: the vector must live and keep its size until encode()
    // has run.
    c.chunk.quads = {static_cast<s64>(entries.size() / 6), entries.data()};
    c.chunk.alpha = alpha;
    c.chunk.sheet_id = {"terrain"};
    c.chunk.space = COMMAND_SPACE_WORLD;
    append_render_command(c);
  }
  // The slice is first to first + count in immediate_vertices, which the test must fill
  // beforehand. Without a texture the slice is drawn with the white one.
  static void immediate(u8 primitive, s64 first, s64 count, const Texture* texture = nullptr) {
    RenderCommand c = command(RenderCommandKind::Immediate);
    c.immediate.first = first;
    c.immediate.count = count;
    c.immediate.texture = texture;
    c.immediate.primitive = primitive;
    c.immediate.space = COMMAND_SPACE_SCREEN;
    append_render_command(c);
  }
  static void append(RenderCommand c) { append_render_command(c); }
  // Holds for the commands appended from here on, until the next call or reset. A keep of 0 has
  // the target cleared when its pass begins, 1 leaves what it holds.
  static void into(RenderTarget* target, u8 keep) {
    render_target_state.current_target = target;
    render_target_state.current_keep = keep;
  }

  // Null handles will do, because the recording back end notes the calls and issues nothing to a
  // GPU.
  static void encode() { dx_encode_frame_commands(VK_NULL_HANDLE, VK_NULL_HANDLE, 0); }
  // The calls come in the order they were recorded. Read them before the recording is reset for
  // another case, since they are pointers to its entries.
  static std::vector<const Recorded_Call*> draws() { return encoder_recording.of_kind(Recorded_Call::DRAW); }
  // Returns copies, which outlast a log_.clear(). A match may sit anywhere in a line, so whatever
  // the log puts in front of the message doesn't matter.
  std::vector<std::string> lines_containing(std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& text : log_.texts()) {
      if (text.find(needle) != std::string::npos) out.push_back(text);
    }
    return out;
  }

  Temporary_Game_Root root_;
  Captured_Log log_{NORMAL, false};
  Dx_Pipelines saved_pipelines_;
  Texture saved_white_;
  // The two handles differ, so neighbouring quads of A and B can't share a group.
  Texture texture_a_ = usable_texture(0x100);
  Texture texture_b_ = usable_texture(0x200);
};

// What a frame's groups are, pipeline and vertex count each.
struct Group_Shape {
  // In the cases below 2 is a textured quad, 4 a panel and 6 a line.
  u8 pipeline;
  s32 count;
  friend bool operator==(const Group_Shape&, const Group_Shape&) = default;
};
// Without the cast to int the u8 would be printed as a character.
void PrintTo(const Group_Shape& g, std::ostream* out) { *out << "{" << int(g.pipeline) << ", " << g.count << "}"; }
std::vector<Group_Shape> group_shapes() {
  std::vector<Group_Shape> out;
  for (const DrawGroup& g : frame_batch.groups) out.push_back({g.pipeline, g.count});
  return out;
}

TEST_F(Encoder_Test, AnEmptyListIsOneClearingSwapChainPassAndNothingElse) {
  encode();
  // A single call rules out uploads, a root binding and draws. The pass itself is still needed: it
  // clears the back buffer, which would otherwise keep old contents.
  ASSERT_EQ(encoder_recording.calls.size(), 1u);
  EXPECT_EQ(encoder_recording.calls[0].kind, Recorded_Call::SWAPCHAIN_PASS);
  EXPECT_TRUE(encoder_recording.calls[0].clear);
}

struct Merge_Case {
  const char* name;
  // A plain function pointer, so the lambdas capture nothing and reach the textures through the
  // fixture passed as t.
  void (*append)(Encoder_Test& t);
  std::vector<Group_Shape> groups;
};

TEST_F(Encoder_Test, OnlyNeighboursWithEqualStateShareAGroup) {
  const Merge_Case cases[] = {
      {"two equal textured quads: one group of 12",
       [](Encoder_Test& t) {
         textured_quad(&t.texture_a_);
         textured_quad(&t.texture_a_);
       },
       {{2, 12}}},
      {"a line between them: three groups",
       [](Encoder_Test& t) {
         // The two quads could share a group if the line were moved, but that would change what
         // covers what. Groups keep the order of the commands.
         textured_quad(&t.texture_a_);
         line();
         textured_quad(&t.texture_a_);
       },
       {{2, 6}, {6, 2}, {2, 6}}},
      {"two identical panels: two groups",
       [](Encoder_Test&) {
         // A panel's position, size and ids sit in its group and feed that group's uniform block,
         // so one group can describe just one panel.
         panel();
         panel();
       },
       {{4, 6}, {4, 6}}},
      {"other textures: two groups",
       [](Encoder_Test& t) {
         textured_quad(&t.texture_a_);
         textured_quad(&t.texture_b_);
       },
       {{2, 6}, {2, 6}}},
      {"vertex colours are not group state: one group",
       [](Encoder_Test& t) {
         // Colour travels in each vertex, so tints may differ inside a group.
         textured_quad(&t.texture_a_, COMMAND_SPACE_SCREEN, {1, 0, 0, 1});
         textured_quad(&t.texture_a_, COMMAND_SPACE_SCREEN, {0, 1, 0, 0.5f});
       },
       {{2, 12}}},
      {"world and screen space: two groups",
       [](Encoder_Test& t) {
         textured_quad(&t.texture_a_, COMMAND_SPACE_WORLD);
         textured_quad(&t.texture_a_, COMMAND_SPACE_SCREEN);
       },
       {{2, 6}, {2, 6}}},
      {"other clip rectangles: two groups",
       [](Encoder_Test& t) {
         // The scissor is set once for a group, so quads with different enabled rectangles need
         // one each.
         render_clip = {0, 0, 10, 10, 1};
         textured_quad(&t.texture_a_);
         render_clip = {0, 0, 20, 10, 1};
         textured_quad(&t.texture_a_);
       },
       {{2, 6}, {2, 6}}},
      {"disabled clips differing only in their values: one group",
       [](Encoder_Test& t) {
         // With the enabled flag at 0 the rectangle has no effect, so its values aren't compared.
         render_clip = {0, 0, 10, 10, 0};
         textured_quad(&t.texture_a_);
         render_clip = {5, 5, 20, 10, 0};
         textured_quad(&t.texture_a_);
       },
       {{2, 12}}},
      {"the keep flag is not compared: one group",
       [](Encoder_Test& t) {
         into(nullptr, 0);
         textured_quad(&t.texture_a_);
         into(nullptr, 1);
         textured_quad(&t.texture_a_);
       },
       {{2, 12}}},
      {"a NaN view scale never matches: two groups",
       [](Encoder_Test& t) {
         // NaN is unequal to itself, so even two quads with the very same state stay apart. A
         // comparison byte by byte would have merged them.
         render_target_state.view_scale = std::numeric_limits<f32>::quiet_NaN();
         textured_quad(&t.texture_a_);
         textured_quad(&t.texture_a_);
       },
       {{2, 6}, {2, 6}}},
      {"other view scales: two groups",
       [](Encoder_Test& t) {
         render_target_state.view_scale = 1.0f;
         textured_quad(&t.texture_a_);
         render_target_state.view_scale = 1.35f;
         textured_quad(&t.texture_a_);
       },
       {{2, 6}, {2, 6}}},
      {"immediate triangles merge with the textured quads of the white texture",
       [](Encoder_Test&) {
         // The slices 0 to 3 and 3 to 6 lie next to each other and share the white texture, so
         // they become one group of 6 under the textured quad's number.
         immediate_vertices.assign(6, MainVertex{});
         immediate(IMMEDIATE_TRIANGLES, 0, 3);
         immediate(IMMEDIATE_TRIANGLES, 3, 3);
       },
       {{2, 6}}},
  };
  for (const Merge_Case& c : cases) {
    // A case starts with an empty command list. The clip and the target are globals that the case
    // before may have changed, so they are set back too.
    begin_frame();
    render_clip = {};
    set_default_render_target(nullptr, 0);
    c.append(*this);
    encode();
    EXPECT_EQ(group_shapes(), c.groups) << c.name;
    // A group's vertices are contiguous in its stream.
    s32 next[4] = {};
    // Follows where the next group of each stream must start, with the stream's number as index.
    // For a quad, a line and a quad in the main stream the starts are 0, 6 and 8. A gap or an
    // overlap would make a group draw another's vertices.
    for (const DrawGroup& g : frame_batch.groups) {
      EXPECT_EQ(g.first, next[g.source]) << c.name;
      next[g.source] = g.first + g.count;
    }
  }
}

struct Skip_Case {
  const char* name;
  void (*append)(Encoder_Test& t);
};

TEST_F(Encoder_Test, ACommandWhoseTextureTargetOrSheetIsNotUsableDrawsNothing) {
  // Static, because the lambdas in the table capture nothing and can name a local variable only if
  // it is static.
  static Texture not_uploaded = usable_texture(0x300);
  not_uploaded.uploaded = false;
  static Texture no_handle = usable_texture(0);
  static RenderTarget no_srv = valid_target(8, 8, RenderTargetFormat::RGBA8, 0x900);
  no_srv.srv_gpu_handle.ptr = 0;
  static RenderTarget field = valid_target(8, 8, RenderTargetFormat::RGBA16F, 0x910);
  const Skip_Case cases[] = {
      {"textured quad of a texture not uploaded", [](Encoder_Test&) { textured_quad(&not_uploaded); }},
      {"textured quad of a texture without a descriptor", [](Encoder_Test&) { textured_quad(&no_handle); }},
      {"textured quad without a texture", [](Encoder_Test&) { textured_quad(nullptr); }},
      {"render-target quad of a target without a view", [](Encoder_Test&) { render_target_quad(&no_srv, 0); }},
      {"render-target quad without a source", [](Encoder_Test&) { render_target_quad(nullptr, 0); }},
      {"panel whose sheet's texture is not uploaded (the fallback sheet)",
       [](Encoder_Test&) { panel("no_such_sheet", "frame"); }},
      {"coloured quad while the white texture has no resource",
       [](Encoder_Test&) {
         // The loop below puts the resource back before the next case.
         dx_renderer.white_texture._.resource = nullptr;
         RenderCommand c = command(RenderCommandKind::ColoredQuad);
         c.colored_quad.size = {4, 4};
         append_render_command(c);
       }},
      {"immediate slice of a texture not uploaded",
       [](Encoder_Test&) {
         // The slice has its vertices, so the texture is the one thing that can stop it. The other
         // cases are built the same way, with a single part missing.
         immediate_vertices.assign(3, MainVertex{});
         immediate(IMMEDIATE_TRIANGLES, 0, 3, &not_uploaded);
       }},
      {"immediate slice of the white texture without a descriptor",
       [](Encoder_Test&) {
         dx_renderer.white_texture._.gpu_handle.ptr = 0;
         immediate_vertices.assign(3, MainVertex{});
         immediate(IMMEDIATE_TRIANGLES, 0, 3);
       }},
      {"fog pass outside the table", [](Encoder_Test&) { append(command(RenderCommandKind::Fog)); }},
      {"fog pass whose noise texture is not uploaded",
       [](Encoder_Test&) {
         // The record is in the table and has an area, which leaves the noise texture as the
         // reason to skip. The case before this one finds the table empty instead.
         FogPassRecord fog{};
         fog.noise = &not_uploaded;
         fog.chunk_area_width = fog.chunk_area_height = 64;
         fog_pass_table.push_back(fog);
         append(command(RenderCommandKind::Fog));
       }},
      {"chunk without quads", [](Encoder_Test&) { chunk({}, 1.0f); }},
      {"chunk of alpha 0", [](Encoder_Test&) { chunk(one_quad(), 0.0f); }},
      {"gpu text while gpu text is not set up",
       [](Encoder_Test&) {
         // SetUp left gpu_text_encoding empty, so there is no hook that could say text is ready.
         RenderCommand c = command(RenderCommandKind::GpuText);
         c.gpu_text.text = "hello";
         c.gpu_text.pixel_size = 16;
         append_render_command(c);
       }},
      {"radiance cascade without a target",
       [](Encoder_Test&) {
         RenderCommand c = command(RenderCommandKind::RadianceCascade);
         // The field is usable, but no target was chosen with into(), and a cascade has no
         // swap-chain form to fall back on.
         c.radiance_cascade.field = &field;
         append_render_command(c);
       }},
      {"radiance resolve without its cascade",
       [](Encoder_Test&) {
         RenderCommand c = command(RenderCommandKind::RadianceResolve);
         c.radiance_resolve.scene = &field;
         append_render_command(c);
       }},
      {"text, which has no encoding", [](Encoder_Test&) { append(command(RenderCommandKind::Text)); }},
      {"kind 0", [](Encoder_Test&) { append(command(RenderCommandKind{0})); }},
      {"kind 13", [](Encoder_Test&) { append(command(RenderCommandKind{13})); }},
  };
  for (const Skip_Case& c : cases) {
    begin_frame();
    // Emptied for the case that needs its fog command to point outside the table.
    fog_pass_table.clear();
    reset_encoder_recording();
    dx_renderer.white_texture._.resource = &fake_resource;
    dx_renderer.white_texture._.gpu_handle.ptr = WHITE_HANDLE;
    c.append(*this);
    // Shows that the command did reach the list. The empty batch below is then the encoder's
    // decision and not a lost append.
    ASSERT_EQ(render_commands.size(), 1u) << c.name;
    encode();
    EXPECT_TRUE(frame_batch.groups.empty()) << c.name;
    EXPECT_TRUE(draws().empty()) << c.name;
    // Only the clearing swap-chain pass of an empty frame.
    EXPECT_EQ(encoder_recording.calls.size(), 1u) << c.name;
  }
}

TEST_F(Encoder_Test, TheFrameLimitsPassAtTheirBytesAndLogTheFirstStreamOver) {
  // The main limit is not a multiple of the vertex size: its last whole vertex passes.
  EXPECT_TRUE(dx_batch_check_capacity(Batch_Counts{3728270, 0, 0, 0, 0}, Batch_Limits{}));
  EXPECT_TRUE(log_.texts().empty());
  // A main vertex is 36 bytes: 3728270 of them take 134217720 bytes and fit in 134217728, one more
  // takes 134217756. Passing counts in place of a batch checks this without allocating 128 MiB.
  EXPECT_FALSE(dx_batch_check_capacity(Batch_Counts{3728271, 0, 0, 0, 0}, Batch_Limits{}));
  std::vector<std::string> main_lines = lines_containing("D3D12 main vertex buffer overflow");
  ASSERT_EQ(main_lines.size(), 1u);
  EXPECT_NE(main_lines[0].find("D3D12 main vertex buffer overflow: vertices=3728271 bytes=134217756 limit=134217728 "
                               "groups=0 last_pipeline=None terrain_chunks=0 terrain_verts=0 terrain_bytes=0 "
                               "blocks=0 impostors=0."),
            std::string::npos)
      << main_lines[0];

  // Exactly at a limit passes, a byte under fails; main is checked first, then text, then terrain.
  FrameBatch batch;
  // The sizes are chosen for easy sums: 12 × 36 = 432 bytes of main, 6 × 16 = 96 of text and 6 ×
  // 28 = 168 of terrain.
  batch.main.resize(12);
  batch.text.resize(6);
  batch.terrain.resize(6);
  batch.groups.resize(2);
  // The overflow line names the pipeline of the last group. With no groups, as in the check above,
  // it says None.
  batch.groups[1].pipeline = static_cast<u8>(RenderCommandKind::Chunk);
  // Five different numbers, so a field printed in the wrong place of the line would show.
  frame_draw_stats = {3, 4, 5, 6, 7};
  struct Limit_Case {
    const char* name;
    Batch_Limits limits;
    bool ok;
    const char* line;
  };
  // The second case is short in all three streams and still expects the main line alone, since the
  // check stops at the first stream over. The later cases lift one limit at a time to reach the
  // next stream.
  const Limit_Case cases[] = {
      {"all at their limits", {432, 96, 168}, true, nullptr},
      {"main a byte short",
       {431, 95, 167},
       false,
       "D3D12 main vertex buffer overflow: vertices=12 bytes=432 limit=431 groups=2 last_pipeline=Chunk "
       "terrain_chunks=3 terrain_verts=4 terrain_bytes=5 blocks=6 impostors=7."},
      {"text a byte short",
       {432, 95, 167},
       false,
       "D3D12 text vertex buffer overflow: vertices=6 bytes=96 limit=95 groups=2 last_pipeline=Chunk."},
      {"terrain a byte short",
       {432, 96, 167},
       false,
       "D3D12 terrain vertex buffer overflow: vertices=6 bytes=168 limit=167 terrain_chunks=3 terrain_verts=4 "
       "terrain_bytes=5."},
  };
  for (const Limit_Case& c : cases) {
    log_.clear();
    EXPECT_EQ(dx_batch_check_capacity(batch, c.limits), c.ok) << c.name;
    std::vector<std::string> lines = lines_containing("vertex buffer overflow");
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
  }
  // These are globals and would be carried into whatever runs next.
  frame_draw_stats = {};
}

TEST_F(Encoder_Test, AFrameOverTheTerrainLimitIsDroppedToTheClearedBackBuffer) {
  // 67108864 bytes hold 2396745 terrain vertices: 399458 quads are 2396748.
  std::vector<vertex_p2_size2_rot1_st2> entries(399458 * 6);
  // This quad fits easily and is lost with the rest: a frame over a limit is dropped as a whole,
  // not trimmed.
  textured_quad(&texture_a_);
  RenderCommand c = command(RenderCommandKind::Chunk);
  // The command keeps just the pointer, so entries must stay in place until encode() returns.
  c.chunk.quads = {399458, entries.data()};
  c.chunk.alpha = 1;
  c.chunk.sheet_id = {"terrain"};
  c.chunk.space = COMMAND_SPACE_WORLD;
  append(c);
  encode();
  std::vector<std::string> lines = lines_containing("D3D12 terrain vertex buffer overflow");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("D3D12 terrain vertex buffer overflow: vertices=2396748 bytes=67108944 limit=67108864 "
                          "terrain_chunks=1 terrain_verts=2396748 terrain_bytes=67108944."),
            std::string::npos)
      << lines[0];
  // Nothing uploaded or drawn: the cleared back buffer alone.
  ASSERT_EQ(encoder_recording.calls.size(), 1u);
  EXPECT_EQ(encoder_recording.calls[0].kind, Recorded_Call::SWAPCHAIN_PASS);
  EXPECT_TRUE(encoder_recording.calls[0].clear);
}

TEST_F(Encoder_Test, AFrameWhoseBuffersCannotGrowIsDropped) {
  // Makes the recording back end refuse the frame's buffers. The result is that of a frame over
  // its limits: the quad is lost and the back buffer is still cleared.
  encoder_recording.capacity_ok = false;
  textured_quad(&texture_a_);
  encode();
  ASSERT_EQ(encoder_recording.calls.size(), 1u);
  EXPECT_EQ(encoder_recording.calls[0].kind, Recorded_Call::SWAPCHAIN_PASS);
  EXPECT_TRUE(encoder_recording.calls[0].clear);
}

// GPU text whose quads are as many vertices as the text has bytes.
s64 build_one_vertex_per_byte(std::vector<HbGpuVertex>& out, std::string_view text, vec2, f32) {
  // Adds to what the buffer already holds and returns the number added, not the total, as several
  // texts of a frame may share it.
  out.resize(out.size() + text.size());
  return static_cast<s64>(text.size());
}

TEST_F(Encoder_Test, GpuTextOverItsBufferIsDroppedAloneWithItsLine) {
  // With every hook in place, the length of the text alone decides whether it is drawn.
  gpu_text_encoding.ready = [] { return true; };
  gpu_text_encoding.build_quads = build_one_vertex_per_byte;
  gpu_text_encoding.atlas_srv = [] { return Dx_Gpu_Handle{0xA71A5}; };
  gpu_text_encoding.pipeline = [] { return fake_pipeline(99); };
  // Fills the block with a byte that is easy to recognise, so the test can tell that the draw
  // carried this block of 112 bytes and not the usual uniforms.
  gpu_text_encoding.make_uniforms = [](bool, vec4, s32, s32, u8 out[112]) { std::memset(out, 0x5A, 112); };
  struct Text_Case {
    size_t vertices;
    bool drawn;
  };
  // A text vertex is 32 bytes: 8192 of them fill the 262144-byte buffer exactly and pass, 8193
  // need 262176.
  for (Text_Case c : {Text_Case{8192, true}, Text_Case{8193, false}}) {
    begin_frame();
    reset_encoder_recording();
    log_.clear();
    // Declared before the command and alive through encode(), so the characters are still there
    // when the quads are built.
    const std::string text(c.vertices, 'x');
    // The qualified name is needed because the variable hides the helper from its own declaration
    // onwards.
    RenderCommand command = Encoder_Test::command(RenderCommandKind::GpuText);
    command.gpu_text.text = text;
    command.gpu_text.colour = {1, 0, 0, 1};
    command.gpu_text.space = COMMAND_SPACE_SCREEN;
    append_render_command(command);
    // Unlike the terrain limit, a full text buffer costs the frame only that text. This quad is
    // appended after it and must be drawn in both cases.
    textured_quad(&texture_a_);
    encode();
    std::vector<const Recorded_Call*> drawn = draws();
    ASSERT_EQ(drawn.size(), c.drawn ? 2u : 1u) << c.vertices;
    EXPECT_EQ(drawn.back()->pso, dx_pipelines.pso_textured_quad) << c.vertices;
    if (c.drawn) {
      EXPECT_EQ(drawn[0]->pso, fake_pipeline(99));
      EXPECT_EQ(drawn[0]->texture, 0xA71A5u);
      EXPECT_EQ(drawn[0]->count, 8192);
      ASSERT_EQ(drawn[0]->uniforms.size(), 112u);
      EXPECT_EQ(drawn[0]->uniforms[0], 0x5A);
    }
    std::vector<std::string> lines = lines_containing("gpu_text vertex buffer overflow");
    ASSERT_EQ(lines.size(), c.drawn ? 0u : 1u) << c.vertices;
    if (!c.drawn) {
      EXPECT_NE(lines[0].find("D3D12 gpu_text vertex buffer overflow: 262176 bytes (limit 262144); dropping."),
                std::string::npos)
          << lines[0];
    }
    // A dropped text must leave nothing behind in the stream either, or its vertices would be
    // uploaded for no draw.
    u64 gpu_text_uploads = 0;
    for (const Recorded_Call* u : encoder_recording.of_kind(Recorded_Call::UPLOAD)) {
      if (u->stream == VertexSource::GPU_TEXT) gpu_text_uploads++;
    }
    EXPECT_EQ(gpu_text_uploads, c.drawn ? 1u : 0u) << c.vertices;
  }
}

// GPU text whose glyphs are 10 × 10 squares in a row from the origin, one per byte, six vertices
// each as the real quads have.
s64 build_square_glyphs(std::vector<HbGpuVertex>& out, std::string_view text, vec2 origin, f32) {
  for (size_t i = 0; i < text.size(); i++) {
    // The origin is the lower left corner and y grows downwards: from (0, 100) glyph 1 covers x 10
    // to 20 and y 90 to 100.
    const f32 x0 = origin.x + 10.0f * f32(i), x1 = x0 + 10, y0 = origin.y - 10, y1 = origin.y;
    // Two triangles over the same four corners, with the lower right and upper left ones used
    // twice. Six vertices in a row always belong to one glyph.
    for (vec2 corner : {vec2{x0, y1}, vec2{x0, y0}, vec2{x1, y1}, vec2{x1, y1}, vec2{x0, y0}, vec2{x1, y0}}) {
      HbGpuVertex v{};
      v.a_position = corner;
      v.a_glyphLoc = u32(i);
      out.push_back(v);
    }
  }
  return s64(text.size() * 6);
}

TEST_F(Encoder_Test, ScreenTextLeavesOutTheGlyphsWhollyOutsideItsClip) {
  gpu_text_encoding.ready = [] { return true; };
  gpu_text_encoding.build_quads = build_square_glyphs;
  gpu_text_encoding.atlas_srv = [] { return Dx_Gpu_Handle{0xA71A5}; };
  gpu_text_encoding.pipeline = [] { return fake_pipeline(99); };
  gpu_text_encoding.make_uniforms = [](bool, vec4, s32, s32, u8 out[112]) { std::memset(out, 0, 112); };
  struct Case {
    const char* name;
    u8 space;
    ClipRect clip;
    s32 vertices;  // 0: no draw at all
  };
  // Five glyphs at x 0-10, 10-20, ..., 40-50 and y 90-100.
  const Case cases[] = {
      {"no clip", COMMAND_SPACE_SCREEN, ClipRect{15, 0, 20, 200, 0}, 30},
      {"a clip over glyphs 1 to 3, touching 1 and 3 only in part", COMMAND_SPACE_SCREEN, ClipRect{15, 0, 20, 200, 1},
       18},
      {"a clip whose edges meet glyph 1's edges", COMMAND_SPACE_SCREEN, ClipRect{10, 0, 10, 200, 1}, 6},
      {"a clip above the line", COMMAND_SPACE_SCREEN, ClipRect{0, 0, 100, 90, 1}, 0},
      {"world text, whose corners are not target pixels", COMMAND_SPACE_WORLD, ClipRect{15, 0, 20, 200, 1}, 30},
  };
  // The first enabled clip covers x 15 to 35, which meets glyphs 1, 2 and 3: 18 vertices. A glyph
  // cut by the edge keeps its whole quad. The clip from 10 to 20 merely touches glyphs 0 and 2
  // along an edge, which doesn't count, so 6 are left. The clip ending at y 90 touches the line's
  // top in the same way and leaves nothing.
  for (const Case& c : cases) {
    begin_frame();
    reset_encoder_recording();
    RenderCommand command = Encoder_Test::command(RenderCommandKind::GpuText);
    command.gpu_text.text = "abcde";
    command.gpu_text.position = {0, 100};
    command.gpu_text.colour = {1, 1, 1, 1};
    command.gpu_text.space = c.space;
    // The command takes the clip as it is appended, so it is set back straight afterwards and
    // can't reach the next case.
    render_clip = c.clip;
    append_render_command(command);
    render_clip = {};
    encode();
    std::vector<const Recorded_Call*> drawn = draws();
    ASSERT_EQ(drawn.size(), c.vertices ? 1u : 0u) << c.name;
    if (c.vertices) {
      EXPECT_EQ(drawn[0]->count, c.vertices) << c.name;
      // Even when glyph 0 is left out the draw starts at 0: the vertices that stay are packed
      // together, without a gap for the missing ones.
      EXPECT_EQ(drawn[0]->first, 0) << c.name;
    }
  }
}

TEST_F(Encoder_Test, GpuTextDrawsOnlyWhereItsPipelinesFormatIs) {
  gpu_text_encoding.ready = [] { return true; };
  gpu_text_encoding.build_quads = build_one_vertex_per_byte;
  gpu_text_encoding.atlas_srv = [] { return Dx_Gpu_Handle{0xA71A5}; };
  gpu_text_encoding.pipeline = [] { return fake_pipeline(99); };
  gpu_text_encoding.make_uniforms = [](bool, vec4, s32, s32, u8 out[112]) { std::memset(out, 0, 112); };
  RenderTarget srgba8 = valid_target(32, 32, RenderTargetFormat::SRGBA8, 0xD00);
  RenderTarget rgba8 = valid_target(32, 32, RenderTargetFormat::RGBA8, 0xE00);
  RenderTarget r8 = valid_target(32, 32, RenderTargetFormat::R8, 0xF00);
  struct Case {
    const char* name;
    RenderTarget* target;
    bool drawn;
  };
  // A pipeline is built for one colour format, and the text has a single pipeline with no variant
  // per target. It suits the swap chain and SRGBA8 targets, so text sent to any other format has
  // to be skipped.
  for (const Case& c : {Case{"the swap chain", nullptr, true}, Case{"an SRGBA8 target", &srgba8, true},
                        Case{"an RGBA8 target", &rgba8, false}, Case{"an R8 target", &r8, false}}) {
    begin_frame();
    reset_encoder_recording();
    into(c.target, 1);
    RenderCommand command = Encoder_Test::command(RenderCommandKind::GpuText);
    command.gpu_text.text = "text";
    command.gpu_text.colour = {1, 1, 1, 1};
    command.gpu_text.space = COMMAND_SPACE_SCREEN;
    append_render_command(command);
    into(nullptr, 0);
    encode();
    std::vector<const Recorded_Call*> drawn = draws();
    EXPECT_EQ(drawn.size(), c.drawn ? 1u : 0u) << c.name;
    // The size check above doesn't stop the test, so an empty list must be ruled out before the
    // first draw is read.
    if (c.drawn && !drawn.empty()) {
      EXPECT_EQ(drawn[0]->pso, fake_pipeline(99)) << c.name;
    }
  }
}

TEST_F(Encoder_Test, TheUniformRingBoundsAFrameAtFourThousandAndNinetySixDraws) {
  // Alternating textures keep neighbours from merging, so 4097 quads give 4097 groups, one more
  // than the ring has slots for.
  for (s32 i = 0; i < 4097; i++) textured_quad(i % 2 ? &texture_b_ : &texture_a_);
  encode();
  // The batch still holds the extra group: the bound is met while drawing, after the vertices are
  // built.
  ASSERT_EQ(frame_batch.groups.size(), 4097u);
  std::vector<const Recorded_Call*> drawn = draws();
  ASSERT_EQ(drawn.size(), 4096u);
  // The draws that fit are the first 4096 in order, so the one that is lost is the last, on top of
  // the others.
  for (size_t i = 0; i < drawn.size(); i++) ASSERT_EQ(drawn[i]->first, frame_batch.groups[i].first) << i;
  // The ring is full to its last slot and the offset never moves past it.
  EXPECT_EQ(frame_batch.uniform_offset, 4096 * DX_UNIFORM_SLOT_SIZE);
  std::vector<std::string> lines = lines_containing("uniform ring overflow");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("D3D12: uniform ring overflow at 4096 groups; dropping the rest."), std::string::npos);
  // The swap chain's pass, begun by the first group, is the only one and stays open.
  EXPECT_EQ(encoder_recording.of_kind(Recorded_Call::SWAPCHAIN_PASS).size(), 1u);
  EXPECT_TRUE(encoder_recording.of_kind(Recorded_Call::OFFSCREEN_PASS).empty());
}

// The passes, transitions and swap-chain clears of a frame, in order.
std::string pass_trace(const RenderTarget* a, const RenderTarget* b) {
  std::string out;
  // A target that is neither of the two shows up as a question mark, so a pass over the wrong one
  // spoils the comparison.
  auto name = [&](const RenderTarget* t) { return t == a ? "A" : t == b ? "B" : "?"; };
  for (const Recorded_Call& call : encoder_recording.calls) {
    switch (call.kind) {
      case Recorded_Call::SWAPCHAIN_PASS: out += call.clear ? "swap(clear) " : "swap "; break;
      case Recorded_Call::OFFSCREEN_PASS:
        out += std::string(name(call.target)) + (call.clear ? "(clear) " : "(keep) ");
        break;
      case Recorded_Call::TRANSITION:
        out +=
            std::string(name(call.target)) + (call.state_after == DX_STATE_PIXEL_SHADER_RESOURCE ? "->srv " : "->? ");
        break;
      case Recorded_Call::DRAW: out += "draw "; break;
      // Uploads, bindings and scissors stay out of the trace. Each word ends in a space, which is
      // why the expected strings do too.
      default: break;
    }
  }
  return out;
}

struct Pass_Case {
  const char* name;
  bool swapchain_first;
  // Applies to the second visit to A. The first visit and the one to B always ask for a clear.
  u8 keep_second_a;
  bool swapchain_last;
  const char* trace;
};

TEST_F(Encoder_Test, EveryChangeOfTargetBeginsAPassAndTheFrameEndsOnTheSwapChain) {
  RenderTarget a = valid_target(64, 32, RenderTargetFormat::RGBA8, 0xA00);
  RenderTarget b = valid_target(16, 8, RenderTargetFormat::RGBA8, 0xB00);
  // A target that is left goes back to a shader resource before the next pass begins, so later
  // draws can sample it. The swap chain is cleared the first time it is begun and kept after that,
  // hence the plain swap at the end of the third case. When the last group already draws there, as
  // in the fourth, no closing pass is added.
  const Pass_Case cases[] = {
      {"A, B, A: A cleared twice", false, 0, false,
       "A(clear) draw A->srv B(clear) draw B->srv A(clear) draw A->srv swap(clear) "},
      {"A, B, A with keep: A cleared once", false, 1, false,
       "A(clear) draw A->srv B(clear) draw B->srv A(keep) draw A->srv swap(clear) "},
      {"the swap chain first: cleared once, kept at the end", true, 0, false,
       "swap(clear) draw A(clear) draw A->srv B(clear) draw B->srv A(clear) draw A->srv swap "},
      {"the swap chain last: its pass stays open", false, 0, true,
       "A(clear) draw A->srv B(clear) draw B->srv A(clear) draw A->srv swap(clear) draw "},
  };
  for (const Pass_Case& c : cases) {
    begin_frame();
    reset_encoder_recording();
    // The targets start out readable by shaders. The checks after encode() expect them back in
    // that state, whichever pass came last.
    a.state = b.state = DX_STATE_PIXEL_SHADER_RESOURCE;
    if (c.swapchain_first) {
      into(nullptr, 0);
      textured_quad(&texture_a_);
    }
    into(&a, 0);
    textured_quad(&texture_a_);
    into(&b, 0);
    textured_quad(&texture_a_);
    into(&a, c.keep_second_a);
    textured_quad(&texture_a_);
    if (c.swapchain_last) {
      into(nullptr, 0);
      textured_quad(&texture_a_);
    }
    encode();
    EXPECT_EQ(pass_trace(&a, &b), c.trace) << c.name;
    EXPECT_EQ(a.state, DX_STATE_PIXEL_SHADER_RESOURCE) << c.name;
    EXPECT_EQ(b.state, DX_STATE_PIXEL_SHADER_RESOURCE) << c.name;
  }
}

TEST_F(Encoder_Test, AGroupWhoseTargetCannotBeginIsSkippedAndTheNextTriesAgain) {
  RenderTarget broken = valid_target(8, 8, RenderTargetFormat::RGBA8, 0xC00);
  RenderTarget a = valid_target(64, 32, RenderTargetFormat::RGBA8, 0xA00);
  into(&a, 0);
  textured_quad(&texture_a_);
  into(&broken, 0);
  textured_quad(&texture_a_);
  // Another texture makes this a group of its own on the same target. A failed begin isn't
  // remembered, so the group tries once more: A's pass and two failed ones make three.
  textured_quad(&texture_b_);
  into(nullptr, 0);
  textured_quad(&texture_a_);
  // A target whose resource is gone: its passes cannot begin.
  Dx_Resource* resource = broken.resource;
  // Taken away after the commands were appended, so the loss is met when the pass begins and not
  // earlier. It is put back once the frame is encoded.
  broken.resource = nullptr;
  encode();
  broken.resource = resource;
  std::vector<const Recorded_Call*> passes = encoder_recording.of_kind(Recorded_Call::OFFSCREEN_PASS);
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_TRUE(passes[0]->ok);
  EXPECT_FALSE(passes[1]->ok);
  EXPECT_FALSE(passes[2]->ok);
  EXPECT_EQ(draws().size(), 2u);  // A's and the swap chain's
  // A was left properly, although the pass meant to follow it never began.
  EXPECT_EQ(a.state, DX_STATE_PIXEL_SHADER_RESOURCE);
  std::vector<const Recorded_Call*> swap = encoder_recording.of_kind(Recorded_Call::SWAPCHAIN_PASS);
  ASSERT_EQ(swap.size(), 1u);
  EXPECT_TRUE(swap[0]->clear);
}

struct Pipeline_Case {
  const char* name;
  void (*append)(Encoder_Test& t, RenderTarget* rgba8, RenderTarget* source);
  // A pointer to a member names a slot of the table and not the handle in it, so the cases can be
  // listed once and applied to dx_pipelines as it stands at each turn.
  VkPipeline Dx_Pipelines::*missing;   // emptied for the case; null: none
  VkPipeline Dx_Pipelines::*expected;  // null: the group is skipped
  s32 topology;
};

TEST_F(Encoder_Test, EachGroupDrawsWithThePipelineOfItsKindTargetAndSelector) {
  RenderTarget rgba8 = valid_target(32, 32, RenderTargetFormat::RGBA8, 0xD00);
  RenderTarget source = valid_target(16, 16, RenderTargetFormat::RGBA8, 0xE00);
  const s32 TRI = DX_TOPOLOGY_TRIANGLE_LIST, LINES = DX_TOPOLOGY_LINE_LIST;
  // The kind of the command, the format of its target and, for a blit, its selector choose the
  // slot. A missing pipeline is replaced only where another reads the same vertices with the same
  // topology, which holds for the panel. Lines and chunks have no such match and are skipped.
  const Pipeline_Case cases[] = {
      {"blit, selector 1, into an RGBA8 target",
       [](Encoder_Test&, RenderTarget* t, RenderTarget* s) {
         into(t, 0);
         render_target_quad(s, 1);
       },
       nullptr, &Dx_Pipelines::pso_render_target_quad_rgba8_opaque, TRI},
      {"blit, selector 1, into the swap chain",
       [](Encoder_Test&, RenderTarget*, RenderTarget* s) { render_target_quad(s, 1); }, nullptr,
       &Dx_Pipelines::pso_render_target_quad_opaque, TRI},
      {"blit, selector 0, into an RGBA8 target",
       [](Encoder_Test&, RenderTarget* t, RenderTarget* s) {
         into(t, 0);
         render_target_quad(s, 0);
       },
       nullptr, &Dx_Pipelines::pso_render_target_quad_rgba8, TRI},
      {"blit, selector 0, into the swap chain",
       [](Encoder_Test&, RenderTarget*, RenderTarget* s) { render_target_quad(s, 0); }, nullptr,
       &Dx_Pipelines::pso_render_target_quad, TRI},
      {"textured quad into an RGBA8 target",
       [](Encoder_Test& e, RenderTarget* t, RenderTarget*) {
         into(t, 0);
         textured_quad(&e.texture_a_);
       },
       nullptr, &Dx_Pipelines::pso_textured_quad_rgba8, TRI},
      {"immediate lines",
       [](Encoder_Test&, RenderTarget*, RenderTarget*) {
         immediate_vertices.assign(4, MainVertex{});
         immediate(IMMEDIATE_LINES, 0, 4);
       },
       nullptr, &Dx_Pipelines::pso_line, LINES},
      {"immediate triangles",
       [](Encoder_Test&, RenderTarget*, RenderTarget*) {
         immediate_vertices.assign(3, MainVertex{});
         immediate(IMMEDIATE_TRIANGLES, 0, 3);
       },
       nullptr, &Dx_Pipelines::pso_textured_quad, TRI},
      {"line", [](Encoder_Test&, RenderTarget*, RenderTarget*) { line(); }, nullptr, &Dx_Pipelines::pso_line, LINES},
      {"coloured quad",
       [](Encoder_Test&, RenderTarget*, RenderTarget*) {
         RenderCommand c = command(RenderCommandKind::ColoredQuad);
         c.colored_quad.size = {4, 4};
         append_render_command(c);
       },
       nullptr, &Dx_Pipelines::pso_textured_quad, TRI},
      {"panel", [](Encoder_Test&, RenderTarget*, RenderTarget*) { panel(); }, nullptr, &Dx_Pipelines::pso_panel, TRI},
      {"panel without its pipeline: the textured quad's, same vertices and topology",
       [](Encoder_Test&, RenderTarget*, RenderTarget*) { panel(); }, &Dx_Pipelines::pso_panel,
       &Dx_Pipelines::pso_textured_quad, TRI},
      {"line without its pipeline: skipped, no triangle pipeline reads a line list",
       [](Encoder_Test&, RenderTarget*, RenderTarget*) { line(); }, &Dx_Pipelines::pso_line, nullptr, 0},
      {"immediate lines without the line pipeline: skipped",
       [](Encoder_Test&, RenderTarget*, RenderTarget*) {
         immediate_vertices.assign(2, MainVertex{});
         immediate(IMMEDIATE_LINES, 0, 2);
       },
       &Dx_Pipelines::pso_line, nullptr, 0},
      {"chunk", [](Encoder_Test&, RenderTarget*, RenderTarget*) { chunk(one_quad(), 1); },
       nullptr, &Dx_Pipelines::pso_chunk, TRI},
      {"chunk without its pipeline: skipped, the terrain vertices have their own layout",
       [](Encoder_Test&, RenderTarget*, RenderTarget*) { chunk(one_quad(), 1); },
       &Dx_Pipelines::pso_chunk, nullptr, 0},
      {"textured quad without its pipeline: skipped",
       [](Encoder_Test& e, RenderTarget*, RenderTarget*) { textured_quad(&e.texture_a_); },
       &Dx_Pipelines::pso_textured_quad, nullptr, 0},
  };
  for (const Pipeline_Case& c : cases) {
    begin_frame();
    reset_encoder_recording();
    set_default_render_target(nullptr, 0);
    // The full set is copied before a slot is emptied and put back right after encode(), so the
    // expected handle below is read from an intact table.
    const Dx_Pipelines kept = dx_pipelines;
    if (c.missing) dx_pipelines.*c.missing = VK_NULL_HANDLE;
    c.append(*this, &rgba8, &source);
    encode();
    dx_pipelines = kept;
    std::vector<const Recorded_Call*> drawn = draws();
    if (!c.expected) {
      EXPECT_TRUE(drawn.empty()) << c.name;
      // The group is in the batch all the same: a missing pipeline is noticed when drawing, not
      // when the groups are formed.
      EXPECT_EQ(frame_batch.groups.size(), 1u) << c.name;
      // Nothing begun for the skipped group; the closing pass is the swap chain's, cleared.
      ASSERT_FALSE(encoder_recording.calls.empty()) << c.name;
      EXPECT_EQ(encoder_recording.calls.back().kind, Recorded_Call::SWAPCHAIN_PASS) << c.name;
      EXPECT_EQ(encoder_recording.of_kind(Recorded_Call::SWAPCHAIN_PASS).size(), 1u) << c.name;
      continue;
    }
    ASSERT_EQ(drawn.size(), 1u) << c.name;
    EXPECT_EQ(drawn[0]->pso, dx_pipelines.*c.expected) << c.name;
    EXPECT_EQ(drawn[0]->topology, c.topology) << c.name;
  }
}

TEST_F(Encoder_Test, AChunkDrawsItsViewWithItsAlphaAsTint) {
  struct Chunk_Case {
    f32 alpha;
    bool drawn;
  };
  std::vector<vertex_p2_size2_rot1_st2> entries(12);
  // Different positions make the entries distinguishable, so the byte comparison at the end would
  // notice them swapped or moved.
  for (size_t i = 0; i < entries.size(); i++) entries[i].pos = {static_cast<f32>(i), 0};
  // An alpha of 0 or below leaves nothing to see. Such a chunk gets no draw and isn't counted in
  // the frame's terrain statistics either.
  for (Chunk_Case c : {Chunk_Case{0.0f, false}, Chunk_Case{-1.0f, false}, Chunk_Case{0.5f, true}}) {
    begin_frame();
    reset_encoder_recording();
    chunk(entries, c.alpha);
    encode();
    std::vector<const Recorded_Call*> drawn = draws();
    ASSERT_EQ(drawn.size(), c.drawn ? 1u : 0u) << c.alpha;
    EXPECT_EQ(frame_draw_stats.terrain_chunks, c.drawn ? 1u : 0u) << c.alpha;
    if (!c.drawn) continue;
    ASSERT_EQ(frame_batch.groups.size(), 1u);
    EXPECT_EQ(frame_batch.groups[0].tint.w, 0.5f);
    EXPECT_EQ(frame_batch.groups[0].texture, 0x600u);  // the sheet's texture
    EXPECT_EQ(drawn[0]->source, static_cast<u8>(VertexSource::TERRAIN));
    EXPECT_EQ(drawn[0]->count, 12);
    // The block's fade alpha is the tint's alpha.
    ASSERT_EQ(drawn[0]->uniforms.size(), sizeof(Uniforms));
    Uniforms u;
    std::memcpy(&u, drawn[0]->uniforms.data(), sizeof u);
    EXPECT_EQ(u.fade_alpha, 0.5f);
    EXPECT_EQ(frame_draw_stats.terrain_verts, 12u);
    // A terrain vertex is 28 bytes, so the 12 entries take 336.
    EXPECT_EQ(frame_draw_stats.terrain_bytes, 12u * 28u);
    // The entries went up unchanged.
    const std::vector<u8>& uploaded = encoder_recording.streams[static_cast<u8>(VertexSource::TERRAIN)];
    // Fatal, because the comparison below reads 336 bytes and must not run past a shorter stream.
    ASSERT_GE(uploaded.size(), 12u * 28u);
    EXPECT_EQ(std::memcmp(uploaded.data(), entries.data(), 12 * 28), 0);
  }
}

// Eighteen entries are three quads. They live outside the function because the view it returns
// points at them and is read after the call.
std::vector<vertex_p2_size2_rot1_st2> callback_entries(18);
// Any other arguments give an empty view, which draws nothing. An argument lost or swapped on its
// way therefore fails the test.
Chunk_Quads quads_from_callback(u64 arg0, u64 arg1, u8 arg2) {
  // Only the arguments the command carries produce quads.
  if (arg0 != 11 || arg1 != 22 || arg2 != 3) return {};
  return {3, callback_entries.data()};
}

TEST_F(Encoder_Test, AChunkWithACallbackDrawsTheViewTheCallbackReturns) {
  RenderCommand c = command(RenderCommandKind::Chunk);
  // No quads are set on the command itself, so the 18 vertices expected below can come from the
  // callback alone.
  c.chunk.quads_callback = quads_from_callback;
  c.chunk.quads_arg0 = 11;
  c.chunk.quads_arg1 = 22;
  c.chunk.quads_arg2 = 3;
  c.chunk.alpha = 1;
  c.chunk.sheet_id = {"terrain"};
  c.chunk.space = COMMAND_SPACE_WORLD;
  append_render_command(c);
  encode();
  std::vector<const Recorded_Call*> drawn = draws();
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0]->count, 18);
}

TEST_F(Encoder_Test, TheEighthCascadePairOfAFrameIsDroppedWithItsLine) {
  std::vector<RenderTarget> targets;
  // The vector is filled completely before any address is taken: a later push_back could move the
  // elements and leave the commands with stale pointers.
  for (u64 i = 0; i < 8; i++) targets.push_back(valid_target(64, 32, RenderTargetFormat::RGBA16F, 0x1000 + 0x10 * i));
  RenderTarget field = valid_target(128, 64, RenderTargetFormat::RGBA16F, 0x2000);
  for (u64 i = 0; i < 8; i++) {
    RenderCommand c = command(RenderCommandKind::RadianceCascade);
    c.radiance_cascade.field = &field;
    // Each level reads the one above it. The last, at i = 7, has none and passes null.
    c.radiance_cascade.upper = i + 1 < 8 ? &targets[i + 1] : nullptr;
    c.radiance_cascade.cascade = static_cast<s32>(i);
    c.target = &targets[i];
    into(&targets[i], 0);
    append_render_command(c);
  }
  encode();
  // The eighth pass is still a group: it is dropped while drawing, when no descriptors are left
  // for its pair.
  ASSERT_EQ(frame_batch.groups.size(), 8u);
  std::vector<const Recorded_Call*> drawn = draws();
  ASSERT_EQ(drawn.size(), 7u);
  // A pair takes two neighbouring descriptors, so the handles step by two: base + 0 for the first
  // pass, base + 12 for the seventh.
  for (size_t i = 0; i < drawn.size(); i++) {
    // The staged pair is bound, not the field's own view.
    EXPECT_EQ(drawn[i]->texture, encoder_recording.staged_handle_base + 2 * i) << i;
    EXPECT_EQ(drawn[i]->pso, dx_pipelines.pso_radiance_cascade);
    EXPECT_EQ(drawn[i]->uniforms.size(), sizeof(Radiance_Cascade_Uniforms));
  }
  std::vector<const Recorded_Call*> staged = encoder_recording.of_kind(Recorded_Call::STAGE_PAIR);
  // The refused attempt is recorded as well, which makes eight calls for seven draws. In a pair
  // the field comes first and the upper level second.
  ASSERT_EQ(staged.size(), 8u);
  EXPECT_EQ(staged[0]->target, &field);
  EXPECT_EQ(staged[0]->second, &targets[1]);
  std::vector<std::string> lines = lines_containing("radiance-cascade descriptor staging exhausted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("D3D12: radiance-cascade descriptor staging exhausted at 7 groups; dropping the pass."),
            std::string::npos);
}

TEST_F(Encoder_Test, UploadsComeInStreamOrderBeforeTheRootAndTheDraws) {
  RenderTarget scene = valid_target(800, 600, RenderTargetFormat::RGBA8, 0x3000);
  RenderTarget cascade0 = valid_target(400, 300, RenderTargetFormat::RGBA16F, 0x3100);
  RenderCommand resolve = command(RenderCommandKind::RadianceResolve);
  resolve.radiance_resolve.scene = &scene;
  resolve.radiance_resolve.cascade0 = &cascade0;
  append_render_command(resolve);
  chunk(one_quad(), 1);
  textured_quad(&texture_a_);
  encode();
  std::string order;
  for (const Recorded_Call& call : encoder_recording.calls) {
    if (call.kind == Recorded_Call::UPLOAD) {
      // Listed by the stream's number, which isn't the order of the uploads: terrain has the
      // highest number and goes up second.
      const char* names[] = {"main ", "text ", "gpu_text ", "terrain "};
      order += names[static_cast<u8>(call.stream)];
    } else if (call.kind == Recorded_Call::BIND_ROOT) {
      order += "root ";
    } else if (call.kind == Recorded_Call::DRAW) {
      order += "draw ";
    }
  }
  // The gpu_text stream is empty this frame and has no upload. The vertices must be on their way
  // before the draws that read them, and the root is bound once for all three.
  EXPECT_EQ(order, "main terrain text root draw draw draw ");
  // The resolve covers the frame state's size and draws with its own block on the staged pair.
  std::vector<const Recorded_Call*> drawn = draws();
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[0]->uniforms.size(), sizeof(Radiance_Resolve_Uniforms));
  EXPECT_EQ(drawn[0]->texture, encoder_recording.staged_handle_base);
  // The resolve is one quad of six vertices in the text stream, and the last of them is its far
  // corner.
  EXPECT_EQ(frame_batch.text.size(), 6u);
  EXPECT_EQ(frame_batch.text[5].position.x, 800.0f);
  EXPECT_EQ(frame_batch.text[5].position.y, 600.0f);
}

TEST_F(Encoder_Test, GroupsTakeTheirPassSizeForScissorAndUniforms) {
  RenderTarget target = valid_target(64, 32, RenderTargetFormat::RGBA8, 0xA00);
  // Stays set for both commands, so the two scissor calls differ in the size of their pass alone.
  render_clip = {-10, -10, 50, 50, 1};
  into(&target, 0);
  textured_quad(&texture_a_);
  into(nullptr, 0);
  panel();
  encode();
  std::vector<const Recorded_Call*> scissors = encoder_recording.of_kind(Recorded_Call::SCISSOR);
  ASSERT_EQ(scissors.size(), 2u);
  EXPECT_EQ(scissors[0]->width, 64);
  EXPECT_EQ(scissors[0]->height, 32);
  // The rectangle arrives as it was set, negative corner included. The encoder doesn't cut it to
  // the pass but hands the pass size along with it.
  EXPECT_EQ(scissors[0]->clip.x, -10.0f);
  EXPECT_EQ(scissors[0]->clip.enabled, 1);
  EXPECT_EQ(scissors[1]->width, encoder_recording.window_width);
  EXPECT_EQ(scissors[1]->height, encoder_recording.window_height);
  std::vector<const Recorded_Call*> drawn = draws();
  ASSERT_EQ(drawn.size(), 2u);
  // Built from the 64 × 32 of the target. With the frame's 800 × 600 a screen-space quad would
  // come out far too small on it.
  const Uniforms quad = dx_make_uniforms(COMMAND_SPACE_SCREEN, 64, 32, 1.0f, 1.0f);
  ASSERT_EQ(drawn[0]->uniforms.size(), sizeof quad);
  EXPECT_EQ(std::memcmp(drawn[0]->uniforms.data(), &quad, sizeof quad), 0);
  // The panel's block with the ids of the sheet and cell that were found.
  ASSERT_EQ(frame_batch.groups.size(), 2u);
  EXPECT_EQ(frame_batch.groups[1].panel.sheet_id.text, "panels");
  EXPECT_EQ(frame_batch.groups[1].panel.cell_id.text, "frame");
  // The expected block comes from the group's own panel record and the 800 × 600 given in SetUp,
  // so the comparison covers the data and the pass size together.
  const Panel_Uniforms block = dx_make_panel_uniforms(frame_batch.groups[1].panel, 800, 600);
  ASSERT_EQ(drawn[1]->uniforms.size(), sizeof block);
  EXPECT_EQ(std::memcmp(drawn[1]->uniforms.data(), &block, sizeof block), 0);
  EXPECT_EQ(drawn[1]->texture, 0x500u);
}

TEST_F(Encoder_Test, TheStepsAreTimedUnderTheEncodersName) {
  // The registry is shared by the whole process. Rows left by earlier tests would satisfy the
  // search or spoil the count, and it is emptied again at the end for the same reason.
  metric_registry_clear_for_testing();
  chunk(one_quad(), 1);
  textured_quad(&texture_a_);
  encode();
  std::vector<std::string> labels;
  for (const Metric_Sample& row : metric_registry_rows()) labels.emplace_back(row.label);
  for (const char* step : {"Encode Sort Commands", "Encode Build Batch", "Encode Chunk Vertices",
                           "Encode Upload Vertices", "Encode Draw Groups"}) {
    bool found = false;
    for (const std::string& label : labels) {
      // The label must carry the function's name and end with the step. The length is compared
      // first, since the subtraction would wrap for a shorter label and compare() would throw for
      // a start past the end.
      found |= label.find(":dx_encode_frame_commands:") != std::string::npos && label.size() >= std::strlen(step) &&
               label.compare(label.size() - std::strlen(step), std::string::npos, step) == 0;
    }
    EXPECT_TRUE(found) << step;
  }
  // The samples: commands, groups, vertices, the upload's bytes and the main copy, the chunk's
  // two, and the total.
  u64 plain = 0;
  for (const std::string& label : labels) {
    // The search respects case: step labels contain a capital Encode, while the function's name
    // has a small one, so this counts the rows of the function that aren't steps.
    if (label.find(":dx_encode_frame_commands:") != std::string::npos && label.find("Encode") == std::string::npos)
      plain++;
  }
  EXPECT_EQ(plain, 8u);
  metric_registry_clear_for_testing();
}

}  // namespace encoder_test
