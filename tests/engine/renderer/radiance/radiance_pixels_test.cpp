// The radiance cascades on the test display, through the registry's targets, the frame encoder
// and the built-in cascade and resolve shaders. A white scene lit only by the field (no sky) is
// brighter near an emitter than far from it, wherever the camera is, out to the view's edges,
// and darker behind an occluder than at the same distance on its open side; the resolve shows
// the scene where it was drawn, times the sky where nothing emits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/encode/immediate.h"
#include "engine/graphics/graphics_fixture.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/shader.h"
#include "support/game_root_fixture.h"

namespace radiance_pixels_test {

constexpr s32 WIDTH = 800, HEIGHT = 600;

// A rectangle in world pixels: drawn into the scene, or into the field (colour: emitted light,
// alpha: opacity).
struct World_Quad {
  vec2 position, size;
  vec4 colour;
};

struct Radiance_Pixels_Test : Graphics_Test {
  // The device class the lighting is drawn for: a GPU's detail and start values unless a case
  // says otherwise.
  virtual bool cpu_device_class() const { return false; }
  void SetUp() override {
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    render_target_detail = render_target_detail_for_device(cpu_device_class());
    bring_up_renderer_with_pipelines();
    if (HasFatalFailure()) return;
    saved_settings_ = rc_settings;
    rc_settings = rc_settings_for_device(cpu_device_class());
    rc_settings.sky = {0, 0, 0};
    install_frame_encoder();
    create_radiance_cascade_render_targets(WIDTH, HEIGHT);
    ASSERT_TRUE(rc_targets_ready()) << rc_not_ready_reason();
    look_at({0, 0});
    set_default_render_target(nullptr, 0);
    render_clip = {};
  }
  void TearDown() override {
    dx_set_frame_encoder({});
    begin_frame();
    if (graphics_initialized) {
      graphics_wait_idle();
      destroy_managed_render_targets(false);
      dx_release_pipelines();
    }
    rc_targets = Rc_Targets{};
    rc_settings = saved_settings_;
    dx_batch_free(frame_batch);
    deinit_shader_manager();
    Graphics_Test::TearDown();
  }

  // Zoom 1: world `camera` is the window's centre.
  void look_at(vec2 camera) {
    camera_ = camera;
    renderer_set_frame_state(window_, WIDTH, HEIGHT, 1, 1, {0, 0}, {camera.x, camera.y, 0}, 1, 0, 0.5f, 0);
  }

  // One frame as the client builds it: the scene (white, then `scene` on top) between
  // rc_begin_scene and rc_end_scene, the field cleared and drawn as the world view draws it
  // (world space at view scale 1.35), then the cascades and the resolve into the swap chain.
  std::vector<u8> lit_frame(const std::vector<World_Quad>& field, const std::vector<World_Quad>& scene = {}) {
    begin_frame();
    rc_begin_scene();
    im_push_quad({0, 0}, {f32(WIDTH), f32(HEIGHT)}, {0, 0}, {1, 1}, {1, 1, 1, 1}, nullptr, COMMAND_SPACE_SCREEN, {1, 0},
                 nullptr, 0);
    for (const World_Quad& q : scene) {
      im_push_quad(q.position, q.size, {0, 0}, {1, 1}, q.colour, nullptr, COMMAND_SPACE_WORLD, {1, 1}, nullptr, 0);
    }
    rc_end_scene();
    rc_clear_target(rc_targets.fields[0], {0, 0, 0, 0});
    render_target_state.view_scale = 1.35f;
    for (const World_Quad& q : field) {
      im_push_quad(q.position, q.size, {0, 0}, {1, 1}, q.colour, nullptr, COMMAND_SPACE_WORLD, {1, 0},
                   rc_targets.fields[0], 1);
    }
    render_target_state.view_scale = 1.0f;
    render_radiance_cascades();
    s32 width = 0, height = 0;
    std::vector<u8> pixels = capture_frame(&width, &height);
    EXPECT_EQ(width, WIDTH);
    EXPECT_EQ(height, HEIGHT);
    return pixels;
  }

  // The sRGB red, green and blue (the back buffer is BGRA) at a world point.
  struct Rgb {
    s32 r, g, b;
  };
  Rgb at(const std::vector<u8>& frame, vec2 world) const {
    const s32 x = WIDTH / 2 + s32(world.x - camera_.x), y = HEIGHT / 2 + s32(world.y - camera_.y);
    const u8* p = &frame[static_cast<size_t>(y * WIDTH + x) * 4];
    return {p[2], p[1], p[0]};
  }
  s32 brightness(const std::vector<u8>& frame, vec2 world) const { return at(frame, world).r; }

  Temporary_Game_Root root_;  // no data/shaders: the built-in shaders
  Rc_Settings saved_settings_;
  vec2 camera_ = {0, 0};
};

// A white emitter of 16 × 16 world pixels centred on `centre`.
World_Quad emitter_at(vec2 centre) { return {{centre.x - 8, centre.y - 8}, {16, 16}, {1, 1, 1, 1}}; }

// A CPU device's coarser cascades (a texel covers 8 pixels) with its fewer cascades and steps.
struct Radiance_Pixels_Cpu_Test : Radiance_Pixels_Test {
  bool cpu_device_class() const override { return true; }
};

// At a CPU device's detail the light still falls off from the emitter in every direction, camera
// moved or not. Its four cascades reach 340 pixels and its top cascade's probes stand 128 pixels apart,
// so, unlike a GPU's, it does not carry the light out to the view's edges.
TEST_F(Radiance_Pixels_Cpu_Test, AnEmitterLightsNearPixelsMoreThanFarOnesWithinItsReach) {
  const vec2 camera_emitter[][2] = {{{0, 0}, {0, 0}}, {{100, 50}, {40, 110}}};
  const vec2 directions[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (const auto& [camera, emitter] : camera_emitter) {
    look_at(camera);
    const std::vector<u8> pixels = lit_frame({emitter_at(emitter)});
    ASSERT_FALSE(pixels.empty());
    for (vec2 d : directions) {
      s32 nearer = 256;
      for (f32 distance : {16.0f, 32.0f, 64.0f, 128.0f}) {
        const s32 b = brightness(pixels, emitter + d * distance);
        const std::string what = "camera (" + std::to_string(camera.x) + ", " + std::to_string(camera.y) +
                                 "), direction (" + std::to_string(d.x) + ", " + std::to_string(d.y) +
                                 "), distance " + std::to_string(distance);
        EXPECT_LT(b, nearer) << what;
        EXPECT_GT(b, 20) << what;
        nearer = b;
      }
    }
  }
}

TEST_F(Radiance_Pixels_Test, AnEmitterLightsNearPixelsMoreThanFarOnesWhereverTheCameraIs) {
  struct Case {
    const char* name;
    vec2 camera, emitter;
  };
  const Case cases[] = {
      {"emitter at the centre", {0, 0}, {0, 0}},
      {"camera moved, emitter left of and below the centre", {100, 50}, {40, 110}},
  };
  const vec2 directions[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (const Case& c : cases) {
    look_at(c.camera);
    const std::vector<u8> pixels = lit_frame({emitter_at(c.emitter)});
    ASSERT_FALSE(pixels.empty()) << c.name;
    for (vec2 d : directions) {
      s32 nearer = 256;
      for (f32 distance : {16.0f, 32.0f, 64.0f, 128.0f, 200.0f}) {
        const s32 b = brightness(pixels, c.emitter + d * distance);
        EXPECT_LT(b, nearer) << c.name << ", direction (" << d.x << ", " << d.y << "), distance " << distance;
        EXPECT_GT(b, 20) << c.name << ", lit at distance " << distance;
        nearer = b;
      }
    }
    // Out to the view's edges: the coarser cascades' probe grids end short of the right and
    // bottom edges, and the light must not end with them.
    const vec2 edges[] = {{c.camera.x + WIDTH / 2 - 2, c.emitter.y},
                          {c.camera.x - WIDTH / 2 + 1, c.emitter.y},
                          {c.emitter.x, c.camera.y + HEIGHT / 2 - 2},
                          {c.emitter.x, c.camera.y - HEIGHT / 2 + 1}};
    for (vec2 edge : edges) {
      EXPECT_GT(brightness(pixels, edge), 20) << c.name << ", edge at (" << edge.x << ", " << edge.y << ")";
    }
  }
}

TEST_F(Radiance_Pixels_Test, AnOccluderDarkensWhatLiesBehindItAndNotWhatLiesBeforeIt) {
  struct Case {
    const char* name;
    World_Quad wall;
    vec2 direction;  // from the emitter through the wall
  };
  const Case cases[] = {
      {"wall to the right", {{60, -60}, {8, 120}, {0, 0, 0, 1}}, {1, 0}},
      {"wall below", {{-60, 60}, {120, 8}, {0, 0, 0, 1}}, {0, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<u8> pixels = lit_frame({emitter_at({0, 0}), c.wall});
    ASSERT_FALSE(pixels.empty()) << c.name;
    // Beyond the wall and at the same distance on the other side of the emitter.
    for (f32 distance : {100.0f, 160.0f}) {
      const s32 shadowed = brightness(pixels, c.direction * distance);
      const s32 open = brightness(pixels, c.direction * -distance);
      EXPECT_GT(open, 30) << c.name << ", distance " << distance;
      EXPECT_LT(shadowed * 2, open) << c.name << ", distance " << distance;
    }
    // Between the emitter and the wall the light is as strong as on the open side.
    const s32 before = brightness(pixels, c.direction * 40);
    const s32 open = brightness(pixels, c.direction * -40);
    EXPECT_NEAR(before, open, open / 8) << c.name;
  }
}

TEST_F(Radiance_Pixels_Test, TheResolveShowsTheSceneWhereItWasDrawnTimesTheSkyWhereNothingEmits) {
  // Red at the top left of the view and blue at the bottom right (world pixels, camera at 0).
  const std::vector<World_Quad> scene = {{{-300, -200}, {100, 50}, {1, 0, 0, 1}},
                                         {{200, 150}, {100, 50}, {0, 0, 1, 1}}};
  struct Case {
    const char* name;
    vec3 sky;
    s32 full;  // sRGB of a full channel lit by the sky: 255 at 1, 188 at 0.5 (linear)
  };
  const Case cases[] = {{"sky 1", {1, 1, 1}, 255}, {"sky 0.5", {0.5f, 0.5f, 0.5f}, 188}};
  for (const Case& c : cases) {
    rc_settings.sky = c.sky;
    const std::vector<u8> pixels = lit_frame({}, scene);
    ASSERT_FALSE(pixels.empty()) << c.name;
    struct Probe {
      vec2 world;
      Rgb expected;
    };
    const Probe probes[] = {
        {{-250, -175}, {c.full, 0, 0}},
        {{-295, -155}, {c.full, 0, 0}},
        {{250, 175}, {0, 0, c.full}},
        {{295, 195}, {0, 0, c.full}},
        {{-305, -175}, {c.full, c.full, c.full}},
        {{0, 0}, {c.full, c.full, c.full}},
        {{250, 205}, {c.full, c.full, c.full}},
    };
    for (const Probe& p : probes) {
      const Rgb got = at(pixels, p.world);
      EXPECT_NEAR(got.r, p.expected.r, 2) << c.name << " at (" << p.world.x << ", " << p.world.y << ")";
      EXPECT_NEAR(got.g, p.expected.g, 2) << c.name << " at (" << p.world.x << ", " << p.world.y << ")";
      EXPECT_NEAR(got.b, p.expected.b, 2) << c.name << " at (" << p.world.x << ", " << p.world.y << ")";
    }
  }
}

}  // namespace radiance_pixels_test
