// The draw groups' constant blocks, compared word by word against layouts written out at the
// blocks' binding offsets: projections, the common block per space, panels, fog and the
// radiance-cascade passes.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "engine/graphics/encode/uniforms.h"
#include "engine/renderer/radiance/radiance_fixture.h"
#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"

namespace uniforms_tests {

using radiance_testing::complete_target;

// The expected bytes of one block: everything zero unless written. Words written as integers
// are compared bit for bit, every other word as an f32 value (so −0 equals 0).
template <typename Block>
struct Golden {
  // Indexed by byte offset within the block. The writers below don't check the offset against the
  // block's size, so it has to leave room for the values written.
  u8 bytes[sizeof(Block)] = {};
  // One flag per 4-byte word, so byte 192 is word 48. A set flag switches that word to a bit
  // comparison in expect_block, and floats() does not clear it again.
  bool integer[sizeof(Block) / 4] = {};

  // Writes the values into consecutive words, so twelve values at 272 fill bytes 272 to 319. A
  // later write replaces an earlier one, which lets a test copy a golden and change only the part
  // that differs.
  Golden& floats(size_t offset, std::initializer_list<f32> values) {
    for (f32 v : values) {
      std::memcpy(bytes + offset, &v, 4);
      offset += 4;
    }
    return *this;
  }
  // Rows are stored one after another, so the fourth value lands in m[0][3], the x translation.
  // The count is checked with EXPECT because ASSERT can't be used in a function that returns a
  // value.
  Golden& matrix(size_t offset, std::initializer_list<f32> rows) {
    EXPECT_EQ(rows.size(), 16u);
    return floats(offset, rows);
  }
  Golden& identity(size_t offset) { return matrix(offset, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}); }
  // The offset must be a multiple of 4, or the bytes and the flag would describe different words.
  Golden& s32_at(size_t offset, s32 v) {
    std::memcpy(bytes + offset, &v, 4);
    integer[offset / 4] = true;
    return *this;
  }
  // The cast keeps the bit pattern, so a mask such as 0x80000001 arrives unchanged.
  Golden& u32_at(size_t offset, u32 v) { return s32_at(offset, s32(v)); }
};

// Checks raw bytes rather than named fields, so a right value at the wrong offset still fails. The
// f32 comparison has no tolerance: a golden must be computed with the same rounding as the block.
// One failure is reported per differing word, and the loop carries on to the end.
template <typename Block>
void expect_block(const Block& block, const Golden<Block>& golden, const std::string& what) {
  // A size that is a multiple of 16 is also a multiple of 4, so the word loop reaches the last
  // byte without reading past it.
  static_assert(sizeof(Block) % 16 == 0 && sizeof(Block) <= 512);
  u8 actual[sizeof(Block)];
  std::memcpy(actual, &block, sizeof(Block));
  for (size_t offset = 0; offset < sizeof(Block); offset += 4) {
    f32 got, want;
    u32 got_bits, want_bits;
    std::memcpy(&got, actual + offset, 4);
    std::memcpy(&want, golden.bytes + offset, 4);
    std::memcpy(&got_bits, actual + offset, 4);
    std::memcpy(&want_bits, golden.bytes + offset, 4);
    if (golden.integer[offset / 4]) {
      EXPECT_EQ(got_bits, want_bits) << what << ", integer at byte " << offset;
    } else {
      EXPECT_EQ(got, want) << what << ", f32 at byte " << offset;
    }
  }
}

// Screen projection rows of a W × H pass.
void screen_projection(Golden<mat4>& g, f32 w, f32 h) {
  // x runs from −1 at 0 to 1 at w, while y runs from 1 at 0 down to −1 at h, which flips the axis.
  // A depth of 0 maps to 0.5.
  g.matrix(0, {2 / w, 0, 0, -1, 0, -2 / h, 0, 1, 0, 0, -0.5f, 0.5f, 0, 0, 0, 1});
}

class Draw_Uniforms : public radiance_testing::Radiance_State {
 protected:
  // Camera (100.3, 50.7, 5) at zoom 2 snaps to (100.5, 50.5, 5).
  static void set_frame(s32 width, s32 height, f32 zoom, vec3 camera, f64 time = 0, f32 day_phase = 0) {
    // The snapped values fit rounding to whole pixels: 100.3 × 2 = 200.6 goes to 201, which is
    // 100.5, and 50.7 × 2 = 101.4 goes to 101, which is 50.5. Depth is left as it is.
    renderer_set_frame_state(nullptr, width, height, 1, 1, {0, 0}, camera, zoom, time, day_phase, 0);
  }
};

TEST_F(Draw_Uniforms, ScreenProjectionPutsPixelZeroTopLeft) {
  const mat4 m = dx_screen_projection(800, 600);
  Golden<mat4> g;
  // 2 / 800 is 0.0025 and −2 / 600 is −1 / 300. The values are spelled out here so that the
  // screen_projection helper isn't checked only against its own formula.
  g.matrix(0, {0.0025f, 0, 0, -1, 0, -1.0f / 300, 0, 1, 0, 0, -0.5f, 0.5f, 0, 0, 0, 1});
  expect_block(m, g, "800 x 600");
  EXPECT_NEAR(m.m[1][1], -0.0033333f, 1e-7);
}

TEST_F(Draw_Uniforms, WorldProjectionSpansTheViewAtTheZoomWidenedByTheViewScale) {
  set_frame(1920, 1080, 2, {0, 0, 0});
  struct Case {
    f32 view_scale;
    f32 x, y;  // 1 / a and −1 / b
  };
  // Half the view is 1920 / 2 / 2 = 480 by 270 world units. View scales 0 and −3 give the same
  // result as 1, while 2 doubles the extents to 960 × 540 and 1.35 gives 648 × 364.5.
  const Case cases[] = {
      {0, 1.0f / 480, -1.0f / 270},  {-3, 1.0f / 480, -1.0f / 270}, {1, 1.0f / 480, -1.0f / 270},
      {2, 1.0f / 960, -1.0f / 540},  {1.35f, 1.0f / (960 * 1.35f * 0.5f), -1.0f / (540 * 1.35f * 0.5f)},
  };
  for (const Case& c : cases) {
    Golden<mat4> g;
    g.matrix(0, {c.x, 0, 0, 0, 0, c.y, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1});
    expect_block(dx_world_projection(c.view_scale), g, "view scale " + std::to_string(c.view_scale));
  }
  EXPECT_NEAR(dx_world_projection(0).m[0][0], 0.0020833f, 1e-7);
  EXPECT_NEAR(dx_world_projection(0).m[1][1], -0.0037037f, 1e-7);
}

TEST_F(Draw_Uniforms, ScreenGroupsAreFlatAndUntintedWhileWorldGroupsFollowTheCameraAndTheClock) {
  set_frame(1920, 1080, 2, {100.3f, 50.7f, 5}, 0, 0.25f);
  // The world group's expected mix of 1 holds only while the radiance targets are not ready, so
  // the precondition is checked first.
  ASSERT_FALSE(rc_targets_ready());

  Golden<Uniforms> screen;
  // The last row holds the day phase, the day-night mix, the call's last argument and a zero. The
  // mix stays 0 in screen space although the phase is 0.25.
  screen.identity(0).identity(64).floats(192, {0.25f, 0, 1, 0});
  {
    Golden<mat4> proj;
    screen_projection(proj, 800, 600);
    std::memcpy(screen.bytes + 128, proj.bytes, 64);
  }
  // The view scale of 2 passed here must leave no trace in a screen group.
  expect_block(dx_make_uniforms(COMMAND_SPACE_SCREEN, 800, 600, 2, 1), screen, "screen group");

  Golden<Uniforms> world;
  // The projection comes from the 1920 × 1080 frame and not from the 800 × 600 passed in: 480 ×
  // 270 half extents times view scale 2 give 960 × 540. The view translates by the negated snapped
  // camera.
  world.identity(0)
      .matrix(64, {1, 0, 0, -100.5f, 0, 1, 0, -50.5f, 0, 0, 1, -5, 0, 0, 0, 1})
      .matrix(128, {1.0f / 960, 0, 0, 0, 0, -1.0f / 540, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1})
      .floats(192, {0.25f, 1, 0.5f, 0});
  expect_block(dx_make_uniforms(COMMAND_SPACE_WORLD, 800, 600, 2, 0.5f), world, "world group");
}

TEST_F(Draw_Uniforms, OnlySpaceOneTakesTheCameraWhileBothWorldSpacesTakeTheDayNightMix) {
  set_frame(1920, 1080, 1, {64, 32, 0});
  struct Case {
    u8 space;
    bool camera;
    f32 mix_not_ready;
  };
  // Space 3 is the odd one: it keeps the screen projection and an unmoved view but still takes the
  // mix. Space 4 behaves like 0 and 2.
  const Case cases[] = {{0, false, 0}, {1, true, 1}, {2, false, 0}, {3, false, 1}, {4, false, 0}};
  for (bool ready : {false, true}) {
    // Cleared in each round so that readiness depends only on the install that follows.
    rc_targets = Rc_Targets{};
    if (ready) install_complete_targets();
    for (const Case& c : cases) {
      const Uniforms u = dx_make_uniforms(c.space, 640, 480, 1, 1);
      const std::string what = "space " + std::to_string(c.space) + (ready ? ", ready" : ", not ready");
      EXPECT_EQ(u.view.m[0][3], c.camera ? -64.0f : 0.0f) << what;
      EXPECT_EQ(u.view.m[1][3], c.camera ? -32.0f : 0.0f) << what;
      EXPECT_EQ(u.proj.m[0][3], c.camera ? 0.0f : -1.0f) << what;  // the screen projection's shift
      EXPECT_EQ(u.proj.m[0][0], c.camera ? 1.0f / 960 : 2.0f / 640) << what;
      // With the targets ready the mix drops to 0 in all five spaces.
      EXPECT_EQ(u.day_night_mix, ready ? 0.0f : c.mix_not_ready) << what;
    }
  }
}

// The text block: the screen projection, or the world projection at view scale 1 (whatever the
// group's) times the snapped camera's view; the viewport, gamma and edge sharpening 1, the colour,
// debug 0 and the last 12 bytes zero.
TEST_F(Draw_Uniforms, TextBlockProjectsLikeTheGroupsAtViewScaleOne) {
  set_frame(1920, 1080, 2, {100.3f, 50.7f, 5});
  const vec4 colour{0.25f, 0.5f, 0.75f, 0.5f};
  Golden<HbGpuUniforms> screen;
  // Bytes 64 to 99: viewport, gamma, sharpening, colour and debug. The words from byte 100 on stay
  // zero from the golden's initialiser and are compared too.
  screen.floats(64, {800, 600, 1, 1, 0.25f, 0.5f, 0.75f, 0.5f, 0});
  {
    Golden<mat4> proj;
    screen_projection(proj, 800, 600);
    std::memcpy(screen.bytes, proj.bytes, 64);
  }
  expect_block(dx_gpu_text_make_uniforms(false, colour, 800, 600), screen, "screen text");

  // Half extents 480 × 270 at zoom 2; the camera snaps to (100.5, 50.5, 5).
  Golden<HbGpuUniforms> world = screen;
  // Only the matrix differs from the screen text; the viewport stays 800 × 600. Projection and
  // view are multiplied into one matrix, so each translation is scaled, and the camera's depth of
  // 5 becomes −1 × −5 = 5. The products are written out so that they round like the block's.
  world.matrix(0, {1.0f / 480, 0, 0, (1.0f / 480) * -100.5f, 0, -1.0f / 270, 0, (-1.0f / 270) * -50.5f, 0, 0, -1, 5,
                   0, 0, 0, 1});
  expect_block(dx_gpu_text_make_uniforms(true, colour, 800, 600), world, "world text");
}

TEST_F(Draw_Uniforms, FogBlockCarriesTheRecordAtItsOffsets) {
  set_frame(1920, 1080, 2, {100.3f, 50.7f, 5}, 1234.56789);
  // The fields get values that are easy to tell apart, so two swapped fields would show up as
  // mismatches.
  FogPassRecord fog{};
  fog.scale = 1.5f;
  fog.coverage = 0.6f;
  fog.opacity = 0.7f;
  fog.edge_softness = 0.125f;
  fog.chunk_reveal_inset = 3.5f;
  fog.light_strength = 0.8f;
  fog.drift_speed = 12;
  fog.inv_chunk_size = 1.0f / 512;
  fog.perspective = 0.3f;
  fog.reveal_border = 24;
  fog.cloud_depth = 40;
  fog.camera_height = 900;
  fog.camera = {100.5f, 50.5f};
  fog.reserved = {0, 0};
  fog.noise_extent = {2048, 1024};
  fog.mouse = {-12.25f, 77};
  fog.window_origin = {-1536, -1024};
  fog.window_size = {3072, 2560};
  fog.reveal_mask[0] = 0x80000001u;
  fog.reveal_mask[1] = 0x00ff00ffu;
  fog.reveal_mask[2] = 0;
  fog.reveal_mask[3] = 0xdeadbeefu;
  fog.lightcol = {1, 0.9f, 0.8f, 1};
  fog.bgcol = {0.1f, 0.2f, 0.3f, 0.4f};
  fog.volcol = {0.5f, 0.6f, 0.7f, 0.75f};
  fog.chunk_area_x = 999;  // drawn by the vertices, not read by the block
  fog.window_x0 = 7;

  Golden<Fog_Uniforms> g;
  // View and projection come from the frame state, not from the record. So does the time, narrowed
  // from f64 to f32 at byte 128. The 0.5 at byte 164 is none of the record's values and equals 1 /
  // zoom here.
  g.matrix(0, {1, 0, 0, -100.5f, 0, 1, 0, -50.5f, 0, 0, 1, -5, 0, 0, 0, 1})
      .matrix(64, {1.0f / 480, 0, 0, 0, 0, -1.0f / 270, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1})
      .floats(128, {f32(1234.56789), 1.5f, 0.6f, 0.7f, 0.125f, 3.5f, 0.8f, 12})
      .floats(160, {1.0f / 512, 0.5f, 0.3f, 24, 40, 900})
      .floats(208, {100.5f, 50.5f, 0, 0, 2048, 1024, -12.25f, 77, -1536, -1024, 3072, 2560})
      .u32_at(256, 0x80000001u)
      .u32_at(260, 0x00ff00ffu)
      .u32_at(264, 0)
      .u32_at(268, 0xdeadbeefu)
      .floats(272, {1, 0.9f, 0.8f, 1, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.75f});
  // The six words between the camera height and the camera must be zero bit for bit; as floats, a
  // −0 would pass.
  for (size_t reserved = 184; reserved < 208; reserved += 4) g.u32_at(reserved, 0);
  expect_block(dx_make_fog_uniforms(fog), g, "fog");
}

TEST_F(Draw_Uniforms, CascadeBlockOfCascadeThreeUnderAnUpperCascade) {
  set_frame(1920, 1080, 1, {1000, 600, 0});
  install_complete_targets();
  // The second pointer is the upper cascade; with one present, the top flag at byte 100 is 0.
  const Cascade_Pass pass{&fields_[2], &cascades_[0], 3};
  Golden<Radiance_Cascade_Uniforms> g;
  // At cascade 3 probes stand 16 texels apart, so 960 × 540 holds 60 × 33.75 of them; the count is
  // not rounded. The view's edges are 1000 − 960 = 40 and 600 − 540 = 60. Each offset is the
  // negated remainder by the probe spacing: 40 and 60 leave 8 and 28 by 32, but 40 and 60 by 64.
  g.matrix(0, {2.0f / 960, 0, 0, -1, 0, -2.0f / 540, 0, 1, 0, 0, -0.5f, 0.5f, 0, 0, 0, 1})
      .floats(64, {960, 540, 60, 33.75f})
      .floats(80, {10.5f, 32, 32, 8, 16, 0, 32, 2})
      // Level 3 probes every 32 pixels, level 4 every 64; view edges at (40, 60).
      .floats(112, {-8, -28, -40, -60})
      .floats(128, {336, 189, 0, 0});
  expect_block(dx_make_radiance_cascade_uniforms(pass, 960, 540), g, "cascade 3");
}

TEST_F(Draw_Uniforms, CascadeIntervalsAreMeasuredInTexelsOfTheSampledFieldLevel) {
  set_frame(1920, 1080, 1, {960, 540, 0});
  struct Case {
    s32 cascade;
    f32 field_texel, interval_start, interval_length, direction_count, probe_spacing;
  };
  // 32 march steps: field levels 0, 0, 0, 2, 4, 5.
  const Case cases[] = {
      {0, 2, 0, 2, 4, 2},          {1, 2, 2, 8, 8, 4},        {2, 2, 10, 32, 16, 8},
      {3, 8, 10.5f, 32, 32, 16},   {4, 32, 10.625f, 32, 64, 32}, {5, 64, 21.3125f, 64, 128, 64},
  };
  for (const Case& c : cases) {
    const Radiance_Cascade_Uniforms u = dx_make_radiance_cascade_uniforms({nullptr, nullptr, c.cascade}, 960, 540);
    const std::string what = "cascade " + std::to_string(c.cascade);
    EXPECT_EQ(u.field_texel, c.field_texel) << what;
    EXPECT_EQ(u.interval_start, c.interval_start) << what;
    EXPECT_EQ(u.interval_length, c.interval_length) << what;
    EXPECT_EQ(u.direction_count, c.direction_count) << what;
    EXPECT_EQ(u.probe_spacing, c.probe_spacing) << what;
    EXPECT_EQ(u.probe_count.x, 960 / c.probe_spacing) << what;
    EXPECT_EQ(u.probe_count.y, 540 / c.probe_spacing) << what;
    EXPECT_EQ(u.is_top, 1.0f) << what << " without an upper cascade";
    EXPECT_EQ(u.march_steps, 32.0f) << what;
  }
}

TEST_F(Draw_Uniforms, MarchStepsAreClampedToOneThroughSixtyFour) {
  set_frame(1920, 1080, 1, {0, 0, 0});
  struct Case {
    s32 setting;
    f32 steps;
    f32 field_texel_of_cascade_0;  // r = 4 / steps: level 1 at one step
  };
  // Cascade 0's ray is 4 pixels long. One step covers all 4 and picks the level with 4-pixel
  // texels; two steps cover 2 each and stay on level 0. Settings below 1 count as 1, and 100
  // counts as 64.
  const Case cases[] = {{-5, 1, 4}, {0, 1, 4}, {1, 1, 4}, {2, 2, 2}, {64, 64, 2}, {100, 64, 2}};
  for (const Case& c : cases) {
    rc_settings.march_steps = c.setting;
    const Radiance_Cascade_Uniforms u = dx_make_radiance_cascade_uniforms({nullptr, nullptr, 0}, 64, 64);
    EXPECT_EQ(u.march_steps, c.steps) << "march_steps " << c.setting;
    EXPECT_EQ(u.field_texel, c.field_texel_of_cascade_0) << "march_steps " << c.setting;
  }
}

TEST_F(Draw_Uniforms, FieldLevelFollowsTheRayLengthPerStep) {
  struct Case {
    s32 steps;
    s32 levels[6];  // cascades 0 to 5
  };
  // A ray is 4 × 4^cascade pixels long, and r is that length divided by the steps. The levels fit
  // the coarsest texel, 2 × 2^level, that is no larger than r, held between 0 and 5. At 32 steps
  // cascade 3 has r = 256 / 32 = 8, which gives level 2.
  const Case cases[] = {
      {32, {0, 0, 0, 2, 4, 5}},
      {64, {0, 0, 0, 1, 3, 5}},  // r = 64 at cascade 5 is not below 64
      {1, {1, 3, 5, 5, 5, 5}},
      {4, {0, 1, 3, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    for (s32 cascade = 0; cascade < 6; cascade++) {
      EXPECT_EQ(rc_field_level(cascade, c.steps), c.levels[cascade])
          << "cascade " << cascade << " at " << c.steps << " steps";
    }
  }
}

TEST_F(Draw_Uniforms, ResolveBlockFromTheSceneTargetAndTheSettings) {
  set_frame(1920, 1080, 1, {1001, 603, 0});  // view edges at (41, 63): level 0 offsets (−1, −3)
  rc_settings.intensity = 1.5f;
  rc_settings.emitter_gain = 2;
  rc_settings.sky = {0.2f, 0.4f, 0.6f};
  RenderTarget scene = complete_target(1920, 1080);
  RenderTarget cascade0 = complete_target(960, 540);

  Golden<Radiance_Resolve_Uniforms> g;
  // Level 0 probes stand 4 pixels apart, so the offsets −1 and −3 are stored as the fractions
  // −0.25 and −0.75. The 1280 × 720 pass size reaches only the projection.
  g.matrix(0, {2.0f / 1280, 0, 0, -1, 0, -2.0f / 720, 0, 1, 0, 0, -0.5f, 0.5f, 0, 0, 0, 1})
      .floats(64, {960, 540, 1920, 1080, 2, 3, -0.25f, -0.75f, 0.2f, 0.4f, 0.6f, 2});
  expect_block(dx_make_radiance_resolve_uniforms({&scene, &cascade0}, 1280, 720), g, "resolve");

  Golden<Radiance_Resolve_Uniforms> none = g;
  // Without a scene its size counts as 1 × 1. The first pair becomes 0.5 as well, which shows that
  // it is half the scene's size and not cascade 0's, although both are 960 × 540 above.
  none.floats(64, {0.5f, 0.5f, 1, 1});
  expect_block(dx_make_radiance_resolve_uniforms({nullptr, &cascade0}, 1280, 720), none, "resolve without a scene");

  // A CPU device's cascade texel covers 8 pixels: level 0 probes 16 pixels apart, offsets (−9, −15).
  const Render_Target_Detail saved = render_target_detail;
  // This is a global that other tests read, so it is put back below. The checks in between are
  // EXPECTs, which don't return early and skip that.
  render_target_detail = render_target_detail_for_device(true);
  Golden<Radiance_Resolve_Uniforms> cpu = g;
  // 41 and 63 leave remainders of 9 and 15 by 16. The last word changes from 2 to 8, the pixels
  // per cascade texel.
  cpu.floats(80, {2, 3, -9.0f / 16, -15.0f / 16, 0.2f, 0.4f, 0.6f, 8});
  expect_block(dx_make_radiance_resolve_uniforms({&scene, &cascade0}, 1280, 720), cpu, "resolve on a CPU device");
  render_target_detail = saved;
}

using Panel_Uniforms_World = texture_sheet_testing::Texture_Sheet_World;

TEST_F(Panel_Uniforms_World, PanelBlockMeasuresTheSheetTextureOrZeroWhenItIsAStandIn) {
  register_plain_texture("ui_frames_texture", 256, 128);
  texture_sheet_testing::Sheet_Builder framed("ui_frames", "ui_frames_texture");
  framed.grid(16, 16, 16, 8).registered();
  // Its texture name is never registered, so the sheet can be found but has no texture to measure.
  texture_sheet_testing::Sheet_Builder orphan("ui_orphan", "ui_orphan_texture");
  orphan.grid(16, 16, 1, 1).registered();

  struct Case {
    const char* sheet;
    s32 width, height;
  };
  const Case cases[] = {
      {"ui_frames", 256, 128},
      {"ui_nowhere", 0, 0},  // no such sheet
      {"ui_orphan", 0, 0},   // the sheet's texture does not exist
  };
  for (const Case& c : cases) {
    Panel_Payload panel{};
    panel.position = {30, 40};
    panel.size = {120, 48};
    panel.tint = {1, 1, 1, 1};
    panel.sheet_id = {c.sheet};
    panel.cell_id = {"frame"};
    panel.ninepatchtextureinset = 3;
    panel.ninepatchedgesize = 7;
    Golden<Panel_Uniforms> g;
    // The panel's position, tint and cell don't appear in the block; its size does, at byte 208.
    // The sheet's size, the inset and the edge size are integers, so they are compared by bits.
    g.identity(0)
        .identity(64)
        .matrix(128, {0.0025f, 0, 0, -1, 0, -1.0f / 300, 0, 1, 0, 0, -0.5f, 0.5f, 0, 0, 0, 1})
        .s32_at(192, c.width)
        .s32_at(196, c.height)
        .s32_at(200, 3)
        .s32_at(204, 7)
        .floats(208, {120, 48, 0, 0});
    expect_block(dx_make_panel_uniforms(panel, 800, 600), g, c.sheet);
  }
}

}  // namespace uniforms_tests
