// The frame's radiance-cascade steps on stand-in targets: the scene switch, the five downsamples,
// the cascades from the top down with the field level each samples, the resolve into the default
// target, what happens while not ready, the reasons named, and the field's place in the world.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radiance_fixture.h"
#include "support/log_capture.h"

namespace radiance_passes_tests {

using radiance_testing::complete_target;
using Radiance_Passes = radiance_testing::Radiance_State;

// The result keeps the order of recording, which the tests check apart from each command's order
// field. The pointers lead into render_commands itself, so gather them once the last command of
// the frame has been recorded.
std::vector<const RenderCommand*> commands_of(RenderCommandKind kind) {
  std::vector<const RenderCommand*> out;
  for (const RenderCommand& c : render_commands) {
    if (c.kind == static_cast<u8>(kind)) out.push_back(&c);
  }
  return out;
}

// Drawn whole into its own target, whatever the caller's current target, clip and view scale.
void expect_whole_target(const RenderCommand& c, const RenderTarget* target, u8 keep, const std::string& what) {
  EXPECT_EQ(c.target, target) << what;
  // The expected keep is a parameter because it differs by pass: 2 for the downsamples and
  // cascades, 1 for a resolve into the game view and 0 for a resolve into the swap chain.
  EXPECT_EQ(c.keep, keep) << what;
  EXPECT_EQ(c.view_scale, 0.0f) << what;
  EXPECT_EQ(c.clip.enabled, 0) << what;
}

// The passes share the first order number, 4, and split the second: 0 to 4 for the downsamples, 5
// to 10 for the cascades and 11 for the resolve. Each pass reads what an earlier one wrote, so a
// change to these numbers can break the chain even when every command is still recorded.
TEST_F(Radiance_Passes, TheFrameRunsThePyramidThenTheCascadesFromTheTopThenTheResolve) {
  install_complete_targets();
  RenderTarget game_view = complete_target(1920, 1080);
  set_default_render_target(&game_view, 1);
  // What the caller left behind must not leak into the passes.
  RenderTarget elsewhere = complete_target(16, 16);
  render_target_state.current_target = &elsewhere;
  render_target_state.view_scale = 1.35f;
  render_clip = {10, 10, 50, 50, 1};
  {
    Captured_Log log;
    render_radiance_cascades();
  }
  // The total is 5 + 6 + 1. A stray command of some other kind would fail here, while the checks
  // by kind below would not see it.
  ASSERT_EQ(render_commands.size(), 12u);

  const std::vector<const RenderCommand*> downsamples = commands_of(RenderCommandKind::RenderTargetQuad);
  ASSERT_EQ(downsamples.size(), 5u);
  for (s32 i = 0; i < 5; i++) {
    const RenderCommand& c = *downsamples[size_t(i)];
    const std::string what = "downsample " + std::to_string(i);
    // Downsample i reads level i and writes level i + 1, so level 3 can be filled only after the
    // step before it has filled level 2.
    const RenderTarget* destination = rc_targets.fields[i + 1];
    EXPECT_EQ(c.order, (RenderOrder{4, i})) << what;
    expect_whole_target(c, destination, 2, what);
    const RenderTargetQuad_Payload& q = c.render_target_quad;
    EXPECT_EQ(q.source, rc_targets.fields[i]) << what;
    EXPECT_EQ(q.position, (vec2{0, 0})) << what;
    EXPECT_EQ(q.size, (vec2{f32(destination->width), f32(destination->height)})) << what;
    EXPECT_EQ(q.uv0, (vec2{0, 0})) << what;
    EXPECT_EQ(q.uv1, (vec2{1, 1})) << what;
    // The sum checks four components at once: a plain white {1, 1, 1, 1} adds up to 4.
    EXPECT_EQ(q.colour.x + q.colour.y + q.colour.z + q.colour.w, 4.0f) << what;
    EXPECT_EQ(q.space, COMMAND_SPACE_SCREEN) << what;
    EXPECT_EQ(q.pipeline_selector, 1) << what;
  }

  const std::vector<const RenderCommand*> cascades = commands_of(RenderCommandKind::RadianceCascade);
  ASSERT_EQ(cascades.size(), 6u);
  for (s32 i = 0; i < 6; i++) {
    const RenderCommand& c = *cascades[size_t(i)];
    // The first cascade recorded is the top one: i = 0 gives cascade 5 at order 5, and i = 5 gives
    // cascade 0 at order 10.
    const s32 k = 5 - i;
    const std::string what = "cascade " + std::to_string(k);
    EXPECT_EQ(c.order, (RenderOrder{4, 5 + i})) << what;
    EXPECT_EQ(c.radiance_cascade.cascade, k) << what;
    // Cascade k writes target k mod 2 and reads the one above from the other.
    expect_whole_target(c, rc_targets.cascades[k % 2], 2, what);
    // Two targets serve six cascades by taking turns. Cascade 5 writes target 1 with nothing above
    // it to read, cascade 4 writes target 0 and reads target 1, and so on down to cascade 0, which
    // ends in target 0, where the resolve reads it.
    EXPECT_EQ(c.radiance_cascade.upper, k == 5 ? nullptr : rc_targets.cascades[(k + 1) % 2]) << what;
  }
  // The index here is the pass and not the cascade: entry 0 belongs to cascade 5, and entry 2,
  // level 2, to cascade 3.
  const s32 levels[6] = {5, 4, 2, 0, 0, 0};
  for (s32 i = 0; i < 6; i++) EXPECT_EQ(cascades[size_t(i)]->radiance_cascade.field, rc_targets.fields[levels[i]]);

  const std::vector<const RenderCommand*> resolves = commands_of(RenderCommandKind::RadianceResolve);
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0]->order, (RenderOrder{4, 11}));
  expect_whole_target(*resolves[0], &game_view, 1, "resolve");
  EXPECT_EQ(resolves[0]->radiance_resolve.scene, rc_targets.scene);
  EXPECT_EQ(resolves[0]->radiance_resolve.cascade0, rc_targets.cascades[0]);

  EXPECT_EQ(rc_counters.downsamples, 5u);
  EXPECT_EQ(rc_counters.cascades, 6u);
  EXPECT_EQ(rc_counters.resolves, 1u);
  EXPECT_TRUE(rc_status.last_ready);
  EXPECT_EQ(render_target_state.current_target, &elsewhere) << "the caller's target is left alone";
}

// The rows of the table fit one rule: cascade k samples level 2k + 1 - log2(steps), held between 0
// and 5, with the step count already brought into range. At 32 steps cascade 5 gives 6, held to 5,
// cascade 4 gives 4, cascade 3 gives 2 and cascade 2 gives 0. At 4 steps cascade 2 gives 3,
// cascade 1 gives 1, and cascade 0 gives -1, held to 0.
TEST_F(Radiance_Passes, CascadeCountAndMarchStepsChooseTheCascadesAndTheFieldLevelsTheySample) {
  struct Case {
    const char* name;
    s32 cascade_count, march_steps;
    std::vector<s32> levels;  // from the top cascade down to cascade 0
  };
  const Case cases[] = {
      {"start values", 6, 32, {5, 4, 2, 0, 0, 0}},
      {"64 steps: r = 64 is not below 64", 6, 64, {5, 3, 1, 0, 0, 0}},
      {"100 steps count as 64", 6, 100, {5, 3, 1, 0, 0, 0}},
      {"three cascades at 4 steps", 3, 4, {3, 1, 0}},
      {"0 cascades count as 1", 0, 32, {0}},
      {"-3 cascades count as 1", -3, 32, {0}},
      {"9 cascades count as 6", 9, 32, {5, 4, 2, 0, 0, 0}},
      {"0 steps count as 1", 2, 0, {3, 1}},
  };
  install_complete_targets();
  Captured_Log log;
  for (const Case& c : cases) {
    // The cascade counter is compared with this case's own count below, so nothing may carry over
    // from the case before.
    empty_frame();
    rc_settings.cascade_count = c.cascade_count;
    rc_settings.march_steps = c.march_steps;
    render_radiance_cascades();
    const std::vector<const RenderCommand*> cascades = commands_of(RenderCommandKind::RadianceCascade);
    // The expected count comes from the list of levels, since the setting itself may be out of
    // range: 9 is to give six cascades and -3 is to give one.
    const s32 n = s32(c.levels.size());
    ASSERT_EQ(cascades.size(), c.levels.size()) << c.name;
    for (s32 i = 0; i < n; i++) {
      const RenderCommand& command = *cascades[size_t(i)];
      // The cascades start at order 5 however few they are, and the resolve follows the last one
      // directly: three cascades take 5, 6 and 7, and the resolve takes 8.
      EXPECT_EQ(command.order, (RenderOrder{4, 5 + i})) << c.name;
      EXPECT_EQ(command.radiance_cascade.cascade, n - 1 - i) << c.name;
      EXPECT_EQ(command.radiance_cascade.field, rc_targets.fields[c.levels[size_t(i)]]) << c.name << ", pass " << i;
    }
    EXPECT_EQ(cascades[0]->radiance_cascade.upper, nullptr) << c.name << ": the top cascade has none above";
    const std::vector<const RenderCommand*> resolves = commands_of(RenderCommandKind::RadianceResolve);
    ASSERT_EQ(resolves.size(), 1u) << c.name;
    EXPECT_EQ(resolves[0]->order, (RenderOrder{4, n + 5})) << c.name;
    EXPECT_EQ(rc_counters.cascades, u64(n)) << c.name;
  }
}

TEST_F(Radiance_Passes, TheWorldIsDrawnIntoTheSceneTargetBetweenBeginAndEnd) {
  install_complete_targets();
  struct Case {
    const char* name;
    bool game_view;  // else the swap chain is the default target
  };
  for (const Case& c : {Case{"into the game view", true}, Case{"into the swap chain", false}}) {
    empty_frame();
    RenderTarget game_view = complete_target(1920, 1080);
    // A null default target stands for the swap chain, so the same comparisons with view serve
    // both cases.
    RenderTarget* view = c.game_view ? &game_view : nullptr;
    set_default_render_target(view, 1);
    // A scale other than 1 is left in place so that the check after rc_begin_scene shows it being
    // set and not merely found at 1.
    render_target_state.view_scale = 1.35f;

    rc_begin_scene();
    ASSERT_EQ(render_commands.size(), 1u) << c.name;
    const RenderCommand& clear = render_commands[0];
    EXPECT_EQ(clear.kind, static_cast<u8>(RenderCommandKind::Immediate)) << c.name;
    // The very low second number, in a layer below the line's {1, 0}, keeps the clear ahead of
    // whatever the world draws.
    EXPECT_EQ(clear.order, (RenderOrder{0, -1000000})) << c.name;
    EXPECT_EQ(clear.target, rc_targets.scene) << c.name;
    // The background, sRGB (71, 171, 169), in linear form.
    const vec4 colour = immediate_vertices[size_t(clear.immediate.first)].colour;
    // For red, 71 / 255 = 0.2784, and ((0.2784 + 0.055) / 1.055) ^ 2.4 = 0.0630. The tolerance is
    // narrower than one byte step: 70 would give about 0.061 and fail.
    EXPECT_NEAR(colour.x, 0.0630f, 0.0005f) << c.name;
    EXPECT_NEAR(colour.y, 0.4072f, 0.0005f) << c.name;
    EXPECT_NEAR(colour.z, 0.3968f, 0.0005f) << c.name;
    EXPECT_EQ(colour.w, 1.0f) << c.name;
    EXPECT_EQ(render_target_state.current_target, rc_targets.scene) << c.name;
    EXPECT_EQ(render_target_state.current_keep, 1) << c.name;
    EXPECT_EQ(render_target_state.view_scale, 1.0f) << c.name;
    EXPECT_EQ(render_target_state.default_target, view) << c.name << ": the default stays";

    // The call names no target, so the line can reach the scene only through the current target
    // that rc_begin_scene has set.
    render_line({0, 0}, {10, 10}, {1, 1, 1, 1}, COMMAND_SPACE_WORLD, {1, 0});
    EXPECT_EQ(render_commands.back().target, rc_targets.scene) << c.name << ": the world goes into the scene";

    // The scale is disturbed again, because the 1 left by rc_begin_scene would otherwise satisfy
    // the check after rc_end_scene.
    render_target_state.view_scale = 2.0f;
    rc_end_scene();
    EXPECT_EQ(render_target_state.current_target, view) << c.name;
    EXPECT_EQ(render_target_state.current_keep, 1) << c.name;
    EXPECT_EQ(render_target_state.view_scale, 1.0f) << c.name;

    Captured_Log log;
    render_radiance_cascades();
    const std::vector<const RenderCommand*> resolves = commands_of(RenderCommandKind::RadianceResolve);
    ASSERT_EQ(resolves.size(), 1u) << c.name;
    // The keep expected of the resolve depends on the target: 0 for the swap chain, although
    // current_keep is 1 after rc_end_scene in both cases.
    expect_whole_target(*resolves[0], view, c.game_view ? 1 : 0, c.name);
  }
}

TEST_F(Radiance_Passes, WhileNotReadyTheWorldGoesStraightToTheDefaultTargetUnlit) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they fit a plain function pointer, and they work on the
    // global settings and targets.
    void (*spoil)();
  };
  const Case cases[] = {
      {"disabled", [] { rc_settings.enabled = false; }},
      {"field level 3 lost", [] { rc_targets.fields[3] = nullptr; }},
      {"cascade 1 zero-sized", [] { rc_targets.cascades[1]->width = 0; }},
  };
  RenderTarget game_view = complete_target(1920, 1080);
  for (const Case& c : cases) {
    empty_frame();
    install_complete_targets();
    // Set to true beforehand, so that the false expected at the end has to come from this frame's
    // run.
    rc_status.last_ready = true;
    c.spoil();
    set_default_render_target(&game_view, 1);
    rc_begin_scene();
    EXPECT_EQ(render_target_state.current_target, &game_view) << c.name;
    render_line({0, 0}, {10, 10}, {1, 1, 1, 1}, COMMAND_SPACE_WORLD, {1, 0});
    rc_end_scene();
    {
      Captured_Log log;
      render_radiance_cascades();
    }
    // A single command proves two things: rc_begin_scene recorded no clear, and no pass was
    // recorded after the world.
    ASSERT_EQ(render_commands.size(), 1u) << c.name << ": only the world's own line";
    EXPECT_EQ(render_commands[0].target, &game_view) << c.name;
    EXPECT_EQ(rc_counters.downsamples + rc_counters.cascades + rc_counters.resolves, 0u) << c.name;
    EXPECT_FALSE(rc_status.last_ready) << c.name;
    EXPECT_EQ(renderer_world_clock_mix(COMMAND_SPACE_WORLD), 1.0f) << c.name;
  }
}

TEST_F(Radiance_Passes, ADownsampleNeedsBothTargetsValid) {
  install_complete_targets();
  // One zero dimension is enough to make a target invalid, even with the other at 4.
  RenderTarget zero_sized = complete_target(0, 4);
  struct Case {
    const char* name;
    RenderTarget *source, *destination;
    size_t appended;
  };
  const Case cases[] = {
      {"both valid", rc_targets.fields[1], rc_targets.fields[2], 1},
      {"no source", nullptr, rc_targets.fields[2], 0},
      {"zero-sized destination", rc_targets.fields[1], &zero_sized, 0},
  };
  for (const Case& c : cases) {
    empty_frame();
    rc_downsample(c.source, c.destination, 1);
    EXPECT_EQ(render_commands.size(), c.appended) << c.name;
  }
}

// The rows with two faults fix the order of the search: the enabled setting comes before the
// targets, a lower field before a higher one, and the fields before the cascades. With cascade 0
// and field 5 both spoiled, field 5 is named.
TEST_F(Radiance_Passes, TheReasonNamesTheFirstTargetMissing) {
  struct Case {
    const char* name;
    void (*spoil)();
    const char* reason;
  };
  const Case cases[] = {
      {"ready", [] {}, ""},
      {"disabled, and a field lost",
       [] {
         rc_settings.enabled = false;
         rc_targets.fields[2] = nullptr;
       },
       "disabled (rc_settings.enabled = false)"},
      {"no scene", [] { rc_targets.scene = nullptr; }, "rc_scene target missing or zero-sized"},
      {"zero-sized scene", [] { rc_targets.scene->height = 0; }, "rc_scene target missing or zero-sized"},
      {"field 3 lost", [] { rc_targets.fields[3] = nullptr; }, "rc_field_3 missing"},
      {"fields 4 and 1 without views",
       [] {
         rc_targets.fields[4]->srv_gpu_handle = {};
         rc_targets.fields[1]->rtv_handle = {};
       },
       "rc_field_1 missing"},
      {"cascade 1 lost", [] { rc_targets.cascades[1] = nullptr; }, "rc_cascade_1 missing"},
      {"cascade 0 without its image, field 5 lost",
       [] {
         rc_targets.cascades[0]->resource = nullptr;
         rc_targets.fields[5] = nullptr;
       },
       "rc_field_5 missing"},
  };
  for (const Case& c : cases) {
    // The settings are put back as well as the targets, since the disabled case changes both and
    // would otherwise decide the reason in the cases after it.
    rc_settings = Rc_Settings{};
    install_complete_targets();
    c.spoil();
    EXPECT_EQ(rc_not_ready_reason(), c.reason) << c.name;
    // Readiness and the reason must agree: the targets are ready exactly when the reason is empty.
    EXPECT_EQ(rc_targets_ready(), std::string(c.reason).empty()) << c.name;
  }
}

TEST_F(Radiance_Passes, TheFieldCoversOneAndAThirdOfTheViewAroundTheSnappedCamera) {
  struct Case {
    const char* name;
    s32 width, height;
    f32 zoom;
    vec3 camera;
    Rc_Field_Bounds bounds;
  };
  // Each side reaches size * 1.35 / 2 / zoom from the snapped camera. For 1920 x 1080 at zoom 2
  // that is 648 by 364.5, so a camera at (100, 50) gives -548 to 748 across and -314.5 to 414.5
  // down. Snapping rounds 30.3 * 2 = 60.6 to 61, and 61 / 2 = 30.5. Zoom 0 cannot be divided by,
  // and gives empty bounds at the origin wherever the camera is.
  const Case cases[] = {
      {"zoom 1", 800, 600, 1, {0, 0, 0}, {{-540, -405}, {540, 405}}},
      {"zoom 2, camera moved", 1920, 1080, 2, {100, 50, 0}, {{-548, -314.5f}, {748, 414.5f}}},
      // At zoom 2 the camera snaps to whole screen pixels: 30.3 becomes 30.5.
      {"zoom 2, camera snapped", 1920, 1080, 2, {30.3f, 30.3f, 0}, {{-617.5f, -334}, {678.5f, 395}}},
      {"zoom 0", 800, 600, 0, {100, 100, 0}, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    set_view(c.width, c.height, c.zoom, c.camera);
    render_frame_state.zoom = c.zoom;  // set directly: the setter stores a zero zoom as 1
    const Rc_Field_Bounds b = rc_field_world_bounds();
    EXPECT_FLOAT_EQ(b.min.x, c.bounds.min.x) << c.name;
    EXPECT_FLOAT_EQ(b.min.y, c.bounds.min.y) << c.name;
    EXPECT_FLOAT_EQ(b.max.x, c.bounds.max.x) << c.name;
    EXPECT_FLOAT_EQ(b.max.y, c.bounds.max.y) << c.name;
  }
}

}  // namespace radiance_passes_tests
