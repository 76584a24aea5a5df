// Radiance-cascade settings, target validity and readiness, the world clock mix and the
// placement of the first probe of each level.
#include <gtest/gtest.h>

#include <string>

#include "radiance_fixture.h"

namespace radiance_cascades_tests {

using radiance_testing::complete_target;
using Radiance_Cascades = radiance_testing::Radiance_State;

// This reads a fresh Rc_Settings, so what a device or another test put into rc_settings has no
// effect. The 6 cascades and 32 steps are the same numbers the GPU row of the device test below
// expects; a change of the defaults has to keep the two in step.
TEST_F(Radiance_Cascades, SettingsStartOnWithSixCascadesOf32Steps) {
  const Rc_Settings start;
  EXPECT_TRUE(start.enabled);
  EXPECT_EQ(start.cascade_count, 6);
  EXPECT_EQ(start.march_steps, 32);
  EXPECT_EQ(start.intensity, 1.5f);
  EXPECT_EQ(start.sky.x, 1.0f);
  EXPECT_EQ(start.sky.y, 1.0f);
  EXPECT_EQ(start.sky.z, 1.0f);
  EXPECT_EQ(start.emitter_gain, 1.0f);
  EXPECT_TRUE(start.follow_world_clock);
}

// Each case damages its own fresh copy in one respect, so a failure names the one condition that
// was missed. One by one is the smallest valid size, and the height of -4 shows that a side has to
// be above zero, not merely different from it.
TEST_F(Radiance_Cascades, ATargetIsValidOnlyWithBothSidesItsResourceAndBothViews) {
  struct Case {
    const char* name;
    void (*damage)(RenderTarget&);
    bool valid;
  };
  const Case cases[] = {
      {"complete", [](RenderTarget&) {}, true},
      {"one by one", [](RenderTarget& t) { t.width = t.height = 1; }, true},
      {"zero width", [](RenderTarget& t) { t.width = 0; }, false},
      {"negative height", [](RenderTarget& t) { t.height = -4; }, false},
      {"no resource", [](RenderTarget& t) { t.resource = nullptr; }, false},
      {"no render-target view", [](RenderTarget& t) { t.rtv_handle = {}; }, false},
      {"no shader-visible slot", [](RenderTarget& t) { t.srv_gpu_handle = {}; }, false},
  };
  for (const Case& c : cases) {
    RenderTarget target = complete_target(64, 32);
    c.damage(target);
    EXPECT_EQ(render_target_valid(&target), c.valid) << c.name;
  }
  EXPECT_FALSE(render_target_valid(nullptr));
}

// The nine are the scene plus the field levels plus the cascade targets, so the two constants have
// to add up to 8. With a larger sum the loops would write past the end of slots; with a smaller
// one a null entry would be followed.
TEST_F(Radiance_Cascades, ReadyNeedsEnabledAndEveryOneOfTheNineTargets) {
  EXPECT_FALSE(rc_targets_ready()) << "no targets made";
  install_complete_targets();
  EXPECT_TRUE(rc_targets_ready());
  rc_settings.enabled = false;
  EXPECT_FALSE(rc_targets_ready()) << "disabled";
  rc_settings.enabled = true;

  // The slots hold the addresses of the handles, not the handles, so writing through one changes
  // rc_targets itself.
  RenderTarget** slots[9] = {&rc_targets.scene};
  for (s32 i = 0; i < RC_FIELD_LEVELS; i++) slots[1 + i] = &rc_targets.fields[i];
  for (s32 j = 0; j < RC_CASCADE_TARGETS; j++) slots[1 + RC_FIELD_LEVELS + j] = &rc_targets.cascades[j];
  for (s32 k = 0; k < 9; k++) {
    // The handle is put back at the end of each round: only one target is bad at a time, and
    // rc_targets never keeps a pointer to zero_sized, which dies with the round. The last check of
    // the test confirms that all were restored.
    RenderTarget* kept = *slots[k];
    *slots[k] = nullptr;
    EXPECT_FALSE(rc_targets_ready()) << "target " << k << " missing";
    RenderTarget zero_sized = *kept;
    zero_sized.height = 0;
    *slots[k] = &zero_sized;
    EXPECT_FALSE(rc_targets_ready()) << "target " << k << " zero-sized";
    *slots[k] = kept;
  }
  EXPECT_TRUE(rc_targets_ready());
}

// Only spaces 1 and 3 ever take the tint. Their mix falls from 1 to 0 once the cascades are ready,
// so world drawing is not darkened twice; spaces 0, 2 and 4 stay at 0 in every case.
TEST_F(Radiance_Cascades, WorldSpacesTakeTheFlatDayNightTintOnlyWhileTheCascadesAreNotReady) {
  struct Case {
    const char* name;
    bool targets;
    bool enabled;
    f32 mix[5];  // by space 0 to 4
  };
  const Case cases[] = {
      {"no targets", false, true, {0, 1, 0, 1, 0}},
      {"disabled", true, false, {0, 1, 0, 1, 0}},
      {"ready", true, true, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The handles are emptied first, so a case without targets does not inherit those of the case
    // before it.
    rc_targets = Rc_Targets{};
    if (c.targets) install_complete_targets();
    rc_settings.enabled = c.enabled;
    for (u8 space = 0; space <= 4; space++) {
      EXPECT_EQ(renderer_world_clock_mix(space), c.mix[space]) << c.name << ", space " << int(space);
    }
  }
}

// The offset runs from the view edge back to the probe, in framebuffer pixels, and is therefore
// zero or negative. With the edge at 10 and a spacing of 4 the probe sits at 8, which gives -2.
// With the edge at -1 it sits at -4, which gives -3; rounding towards zero would put it at 0,
// inside the view.
TEST_F(Radiance_Cascades, TheFirstProbeSitsOnAWorldMultipleOfTheSpacingAtOrBeforeTheViewEdge) {
  struct Case {
    const char* name;
    s32 level;
    s32 width, height;
    f32 zoom;
    vec2 camera;
    vec2 offset;
  };
  // At zoom 2 the world distance is scaled back up: the edge is 30.5 - 25 = 5.5, the probe 4, and
  // -1.5 world pixels become -3. At level 4 the spacing is 64, so both edges, 40 and 60, go back
  // to the probe at 0.
  const Case cases[] = {
      // Spacing 4 world pixels at level 0 and zoom 1; left edge = camera x − 50.
      {"left edge at 10", 0, 100, 100, 1, {60, 60}, {-2, -2}},
      {"left edge at -1", 0, 100, 100, 1, {49, 49}, {-3, -3}},
      {"edge on a probe", 0, 100, 100, 1, {58, 54}, {0, 0}},
      {"x and y apart", 0, 100, 60, 1, {61, 35}, {-3, -1}},
      // Level 3: spacing 32; edges at 40 and 60.
      {"level 3", 3, 1920, 1080, 1, {1000, 600}, {-8, -28}},
      {"level 4", 4, 1920, 1080, 1, {1000, 600}, {-40, -60}},
      // Zoom 2: spacing 2 world pixels, half view 25 world pixels; the camera snaps to 30.5
      // first (unsnapped, 30.3 would give −2.6).
      {"zoom 2", 0, 100, 100, 2, {30.5f, 30.5f}, {-3, -3}},
      {"zoom 2 snapped camera", 0, 100, 100, 2, {30.3f, 30.3f}, {-3, -3}},
      {"level 64 and above", 64, 100, 100, 1, {61, 61}, {0, 0}},
  };
  for (const Case& c : cases) {
    // The view has to be set first: the offset call is given only the level and takes size, zoom
    // and camera from the frame state.
    set_view(c.width, c.height, c.zoom, {c.camera.x, c.camera.y, 0});
    const vec2 offset = rc_probe_offset_fb(c.level);
    EXPECT_FLOAT_EQ(offset.x, c.offset.x) << c.name;
    EXPECT_FLOAT_EQ(offset.y, c.offset.y) << c.name;
  }
}

// Restores the device class's detail the test changed.
struct Detail_Guard {
  // The fixture does not save this global, so without the guard a CPU device's detail would leak
  // into later tests.
  Render_Target_Detail saved = render_target_detail;
  ~Detail_Guard() { render_target_detail = saved; }
};

TEST_F(Radiance_Cascades, ProbeOffsetsStayInsideOneSpacingWhileTheCameraMoves) {
  Detail_Guard guard;
  // Cascade 0's probes stand two cascade texels apart: 4 framebuffer pixels at a GPU's detail,
  // 16 at a CPU device's.
  for (const bool cpu : {false, true}) {
    render_target_detail = render_target_detail_for_device(cpu);
    for (s32 level = 0; level < 6; level++) {
      // The spacing doubles with each level, so level 5 reaches 128 pixels on a GPU and 512 on a
      // CPU device. It is counted in framebuffer pixels, so the zoom of 1.5 does not enter into
      // it.
      const f32 spacing_fb = f32((cpu ? 16 : 4) << level);
      for (f32 x = -300.0f; x < 300.0f; x += 7.25f) {
        set_view(1280, 720, 1.5f, {x, -x * 0.5f, 0});
        const vec2 offset = rc_probe_offset_fb(level);
        const std::string what = std::string(cpu ? "CPU" : "GPU") + ", level " + std::to_string(level) +
                                 ", camera x " + std::to_string(x);
        EXPECT_LE(offset.x, 0.0f) << what;
        // The lower bound is strict: at a whole spacing the next probe would already stand on the
        // edge and be the right first one.
        EXPECT_GT(offset.x, -spacing_fb) << what;
        EXPECT_LE(offset.y, 0.0f) << what;
        EXPECT_GT(offset.y, -spacing_fb) << what;
      }
    }
  }
}

TEST_F(Radiance_Cascades, ACpuDeviceStartsWithFewerCascadesAndStepsAndCoarserTargets) {
  Detail_Guard guard;
  struct Row {
    bool cpu;
    s32 cascade_count, march_steps;
    RenderTargetSize fog_1080p, cascade_1080p, cascade_720p, cascade_1x1, field_1080p;
  };
  // An eighth of 1080 is 135, yet the CPU row expects a cascade height of 134; 720 gives exactly
  // 90, and a one-pixel frame still gets a one-pixel target.
  const Row rows[] = {
      {false, 6, 32, {960, 540}, {960, 540}, {640, 360}, {1, 1}, {1296, 729}},
      {true, 4, 8, {480, 270}, {240, 134}, {160, 90}, {1, 1}, {1296, 729}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cpu ? "CPU device" : "GPU");
    const Rc_Settings settings = rc_settings_for_device(r.cpu);
    EXPECT_EQ(settings.cascade_count, r.cascade_count);
    EXPECT_EQ(settings.march_steps, r.march_steps);
    EXPECT_TRUE(settings.enabled);
    // The settings call gets the device class as an argument, but the size functions are not given
    // it, so the detail has to be in place before they are called.
    render_target_detail = render_target_detail_for_device(r.cpu);
    EXPECT_EQ(fog_render_target_size(1920, 1080), r.fog_1080p);
    EXPECT_EQ(rc_cascade_size(1920, 1080), r.cascade_1080p);
    EXPECT_EQ(rc_cascade_size(1280, 720), r.cascade_720p);
    EXPECT_EQ(rc_cascade_size(1, 1), r.cascade_1x1);
    // The field stays at half resolution: its texels set how far light goes through a wall.
    EXPECT_EQ(rc_field_size(0, 1920, 1080), r.field_1080p);
  }
}

}  // namespace radiance_cascades_tests
