// The fog of war on the test display, through the frame encoder with the built-in pipelines and
// the engine's fog target: frames read back show the world through revealed chunks and cloud
// over the rest, the background colour between clouds, cloud that drifts with time, and a noise
// texture that survives being rebuilt.
#include <cmath>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/graphics_fixture.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader.h"
#include "support/game_root_fixture.h"

namespace fog_of_war_pixels_test {

constexpr s32 WIDTH = 800, HEIGHT = 600;
constexpr f32 ZOOM = 0.25f;
constexpr vec3 CAMERA = {1024, 1024, 0};

// Smooth bands through the volume, never above 200 of 255.
std::vector<u8> banded_volume() {
  std::vector<u8> v(size_t{128} * 128 * 128);
  const f64 turn = 2 * std::numbers::pi;
  for (s32 z = 0; z < 128; z++) {
    for (s32 y = 0; y < 128; y++) {
      for (s32 x = 0; x < 128; x++) {
        const f64 n = 0.5 + 0.5 * std::sin(turn * x / 32) * std::sin(turn * y / 32) * std::cos(turn * z / 64);
        v[(size_t(z) * 128 + size_t(y)) * 128 + size_t(x)] = static_cast<u8>(std::lround(n * 200));
      }
    }
  }
  return v;
}

std::set<std::pair<s64, s64>> presented;

// The world view's answers for the camera at (1024, 1024) seeing 800 × 600 pixels at zoom 0.25.
void install_world_ports() {
  fog_of_war_ports.camera_bounding_tiles = [](s64, vec2l* min_tile, vec2l* max_tile) {
    const f64 half_x = WIDTH / (2.0 * ZOOM), half_y = HEIGHT / (2.0 * ZOOM);
    *min_tile = {s64(std::floor((CAMERA.x - half_x) / 32)), s64(std::floor((CAMERA.y - half_y) / 32))};
    *max_tile = {s64(std::floor((CAMERA.x + half_x) / 32)), s64(std::floor((CAMERA.y + half_y) / 32))};
  };
  fog_of_war_ports.camera_chunk_window = [] { return Fog_Chunk_Window{-4, -4, 5, 5}; };
  fog_of_war_ports.chunk_is_visually_presented = [](vec2l chunk, Fog_Chunk_Window) {
    return presented.contains({chunk.x, chunk.y});
  };
  fog_of_war_ports.cloud_noise_volume = [] {
    static const std::vector<u8> volume = banded_volume();
    return volume.data();
  };
}

struct Fog_Pixels_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    bring_up_renderer_with_pipelines();
    if (HasFatalFailure()) return;
    install_frame_encoder();
    saved_ports_ = fog_of_war_ports;
    install_world_ports();
    presented = {{0, 0}};
    install_render_target_ports();
    create_engine_render_targets(WIDTH, HEIGHT);  // the fog at half the game resolution
    ASSERT_TRUE(render_target_valid(fog_render_target));
    fog_of_war_init(&fog_);
    ASSERT_TRUE(fog_.noise.uploaded);
    set_default_render_target(nullptr, 0);
    render_clip = {};
  }
  void TearDown() override {
    dx_set_frame_encoder({});
    begin_frame();
    if (graphics_initialized) {
      graphics_wait_idle();
      fog_of_war_deinit(&fog_);
      destroy_managed_render_targets(false);
      dx_release_pipelines();
    }
    fog_of_war_ports = saved_ports_;
    render_target_ports = Render_Target_Ports{};
    dx_batch_free(frame_batch);
    deinit_shader_manager();
    Graphics_Test::TearDown();
  }

  // One frame at `time`: the world a plain red, then the fog pass over it.
  std::vector<u8> frame(bool reveal, f64 time = 0) {
    renderer_set_frame_state(window_, WIDTH, HEIGHT, 1, 1, {0, 0}, CAMERA, ZOOM, time, 0.5f, 0);
    begin_frame();
    RenderCommand world;
    world.kind = static_cast<u8>(RenderCommandKind::ColoredQuad);
    world.order = {1, 0};
    world.colored_quad = {{0, 0}, {f32(WIDTH), f32(HEIGHT)}, {1, 0, 0, 1}};
    append_render_command(world);
    render_fog_of_war(&fog_, reveal);
    EXPECT_EQ(render_commands.size(), 3u);
    s32 width = 0, height = 0;
    std::vector<u8> pixels = capture_frame(&width, &height);
    EXPECT_EQ(width, WIDTH);
    EXPECT_EQ(height, HEIGHT);
    return pixels;
  }

  Temporary_Game_Root root_;  // no data/shaders: the built-ins
  FogOfWar fog_;
  Fog_Of_War_Ports saved_ports_;
};

// The pixel's sRGB red, green and blue (the back buffer is BGRA).
struct Rgb {
  s32 r, g, b;
};
Rgb at(const std::vector<u8>& frame, s32 x, s32 y) {
  const u8* p = &frame[static_cast<size_t>(y * WIDTH + x) * 4];
  return {p[2], p[1], p[0]};
}
bool is_world(Rgb c) { return c.r >= 254 && c.g <= 1 && c.b <= 1; }
// The fog is light blue to white and nearly opaque: the red below barely shows.
bool is_fog(Rgb c) { return c.g >= 120 && c.b >= 120; }

// Screen centres of chunks at zoom 0.25 around the camera at (1024, 1024).
struct Chunk_Centre {
  const char* name;
  s32 x, y;
};
constexpr Chunk_Centre CHUNK_0_0 = {"chunk (0, 0)", 272, 172};
constexpr Chunk_Centre CHUNK_1_0 = {"chunk (1, 0)", 528, 172};
constexpr Chunk_Centre CHUNK_0_1 = {"chunk (0, 1)", 272, 428};

struct Reveal_Case {
  const char* name;
  bool reveal;
  Chunk_Centre where;
  bool world_shows;
};

TEST_F(Fog_Pixels_Test, ARevealedChunkShowsTheWorldAndTheRestIsCovered) {
  const Reveal_Case cases[] = {
      {"revealed and presented", true, CHUNK_0_0, true},
      {"revealed, not presented: to the right", true, CHUNK_1_0, false},
      {"revealed, not presented: below", true, CHUNK_0_1, false},
      {"the game menu's fog: presented but not revealed", false, CHUNK_0_0, false},
  };
  for (const Reveal_Case& c : cases) {
    const std::vector<u8> pixels = frame(c.reveal);
    ASSERT_FALSE(pixels.empty()) << c.name;
    const Rgb colour = at(pixels, c.where.x, c.where.y);
    EXPECT_EQ(is_world(colour), c.world_shows) << c.name << " at " << c.where.name << ": " << colour.r << ", "
                                               << colour.g << ", " << colour.b;
    EXPECT_EQ(is_fog(colour), !c.world_shows) << c.name << " at " << c.where.name << ": " << colour.r << ", "
                                              << colour.g << ", " << colour.b;
  }
}

TEST_F(Fog_Pixels_Test, WithoutCoverageTheFogIsTheBackgroundColourAndWithFullCoverageCloud) {
  fog_.coverage = 0;  // no noise value reaches the cloud threshold
  const Rgb background = at(frame(false), CHUNK_1_0.x, CHUNK_1_0.y);
  // 94 % of the sky colour (135, 206, 235) over the red world, mixed in linear light.
  EXPECT_NEAR(background.r, 146, 3);
  EXPECT_NEAR(background.g, 200, 3);
  EXPECT_NEAR(background.b, 228, 3);

  fog_.coverage = 1;  // every value is cloud: white and sunlit
  const Rgb cloud = at(frame(false), CHUNK_1_0.x, CHUNK_1_0.y);
  EXPECT_GT(cloud.r, background.r + 40) << cloud.r << ", " << cloud.g << ", " << cloud.b;
  EXPECT_TRUE(is_fog(cloud));
}

TEST_F(Fog_Pixels_Test, TheCloudDriftsWithTime) {
  fog_.coverage = 0.5f;
  const std::vector<u8> early = frame(false, 0);
  const std::vector<u8> late = frame(false, 30);
  ASSERT_FALSE(early.empty());
  ASSERT_FALSE(late.empty());
  s64 changed = 0;
  for (s32 x = 0; x < WIDTH; x += 4) {
    const Rgb a = at(early, x, 300), b = at(late, x, 300);
    changed += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 6;
  }
  EXPECT_GT(changed, WIDTH / 4 / 4) << "a quarter of the row should have moved";
  EXPECT_TRUE(is_fog(at(late, CHUNK_1_0.x, CHUNK_1_0.y)));
}

TEST_F(Fog_Pixels_Test, ARebuiltNoiseTextureDrawsTheSameAndDeinitEndsTheFog) {
  const std::vector<u8> before = frame(true);
  ASSERT_NE(fog_.noise.regenerate, nullptr);
  ASSERT_TRUE(fog_.noise.regenerate(&fog_.noise));
  const std::vector<u8> after = frame(true);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before, after);

  graphics_wait_idle();
  fog_of_war_deinit(&fog_);
  EXPECT_FALSE(fog_.noise.uploaded);
  begin_frame();
  render_fog_of_war(&fog_, true);
  EXPECT_TRUE(render_commands.empty());
}

}  // namespace fog_of_war_pixels_test
