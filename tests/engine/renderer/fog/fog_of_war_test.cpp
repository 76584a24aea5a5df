// The fog pass on the CPU: the reveal mask over the chunk window, the pass record, the two
// commands and when nothing is queued; the set-up's colours beside the tuning folder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/radiance/radiance_fixture.h"
#include "engine/renderer/render_target.h"
#include "support/assert_capture.h"
#include "support/log_capture.h"

namespace fog_of_war_test {

// The world view the ports read: tile bounds, the chunk window and the presented chunks.
struct Fake_World {
  // Both corners are inclusive: tiles 0 to 31 lie in chunk 0 and tile 32 starts chunk 1, so the
  // default bounds cover one tile of one chunk.
  vec2l min_tile = {0, 0}, max_tile = {0, 0};
  Fog_Chunk_Window window;
  std::set<std::pair<s64, s64>> presented;
  // Counts the queries made by the pass, so a test can tell a chunk that was asked about and
  // refused from one that was never asked about.
  s64 presented_calls = 0;
};
// The port lambdas capture nothing and read this one instance, so a test changes the view by
// assigning its fields, also after the ports are installed.
Fake_World world;

void install_world_ports() {
  fog_of_war_ports.camera_bounding_tiles = [](s64 detail_level, vec2l* min_tile, vec2l* max_tile) {
    EXPECT_EQ(detail_level, 0);
    *min_tile = world.min_tile;
    *max_tile = world.max_tile;
  };
  fog_of_war_ports.camera_chunk_window = [] { return world.window; };
  fog_of_war_ports.chunk_is_visually_presented = [](vec2l chunk, Fog_Chunk_Window window) {
    world.presented_calls++;
    // Two opposite corners are enough to show that the pass hands on the window it was given by
    // camera_chunk_window.
    EXPECT_EQ(window.x0, world.window.x0);
    EXPECT_EQ(window.y1, world.window.y1);
    return world.presented.contains({chunk.x, chunk.y});
  };
}

// Runs the pass without a device: the ports answer from the fake world, the noise is merely marked
// as uploaded, and the tests read the queued commands and pass records. The pass works through
// globals, so SetUp saves the ones it replaces and TearDown puts them back.
class Fog_Of_War_Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ports_ = fog_of_war_ports;
    saved_fog_target_ = fog_render_target;
    saved_frame_ = render_frame_state;
    saved_targets_ = render_target_state;
    world = Fake_World{};
    // Both ends count, so this is 6 - (-3) + 1 = 10 columns and 2 - (-7) + 1 = 10 rows: 100
    // chunks, which fit the 128 bits of the mask.
    world.window = {-3, -7, 6, 2};
    install_world_ports();
    fog_ = FogOfWar{};
    fog_.noise.uploaded = true;  // never sampled here
    fog_target_ = radiance_testing::complete_target(960, 540);
    fog_render_target = &fog_target_;
    // The camera is deliberately off the pixel grid at zoom 2, so that the record shows whether it
    // was snapped.
    renderer_set_frame_state(nullptr, 1920, 1080, 1, 1, {12, 34}, {100.3f, 50.6f, 0}, 2, 0, 0, 0);
    set_default_render_target(nullptr, 0);
    render_clip = {};
    begin_frame();
  }
  void TearDown() override {
    // Queued commands and records point at fog_target_ and fog_.noise, which die with the fixture,
    // so the tables are emptied first.
    begin_frame();
    render_clip = {};
    fog_of_war_ports = saved_ports_;
    fog_render_target = saved_fog_target_;
    render_frame_state = saved_frame_;
    render_target_state = saved_targets_;
  }

  // The record of a pass that was queued; fails the test when none was.
  FogPassRecord queued_record() {
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value;
    // the blank record then keeps back() off an empty table. Callers need a begin_frame() between
    // passes, or the size is no longer 1.
    EXPECT_EQ(fog_pass_table.size(), 1u);
    return fog_pass_table.empty() ? FogPassRecord{} : fog_pass_table.back();
  }

  FogOfWar fog_;
  RenderTarget fog_target_;

 private:
  Fog_Of_War_Ports saved_ports_;
  RenderTarget* saved_fog_target_ = nullptr;
  RenderFrameState saved_frame_;
  Render_Target_State saved_targets_;
};

struct Mask_Case {
  const char* name;
  bool reveal;
  Fog_Chunk_Window window;
  std::vector<std::pair<s64, s64>> presented;
  bool all_presented;
  // A chunk's bit is row * window width + column, counted from the window's first corner; the word
  // is that index / 32 and the bit within it index % 32. Chunk (0, 0) in the 10 × 10 window gives
  // 7 * 10 + 3 = 73, so word 2, bit 9.
  u32 mask[4];
  f32 reveal_border;  // at zoom 2
  // The number of chunks in the window, capped at the mask's 128, or 0 when the pass does not
  // reveal.
  s64 presented_calls;
};

TEST_F(Fog_Of_War_Pass, TheMaskOpensThePresentedChunksOfTheWindowRowByRow) {
  const Fog_Chunk_Window window = {-3, -7, 6, 2};  // 10 × 10
  // The last window is far too large to walk, so the test finishes only if the loop stops at the
  // mask's capacity. Its single row is longer than 128 chunks, so column 127 of the first row is
  // the last bit: word 3, bit 31.
  const Mask_Case cases[] = {
      {"only the first chunk: bit 0", true, window, {{-3, -7}}, false, {1, 0, 0, 0}, 30, 100},
      {"only the last chunk: bit 99, bit 3 of word 3", true, window, {{6, 2}}, false, {0, 0, 0, 8}, 30, 100},
      {"(0, 0): row 7, column 3, bit 73", true, window, {{0, 0}}, false, {0, 0, 1u << 9, 0}, 30, 100},
      {"a presented chunk outside the window is no bit", true, window, {{7, 2}, {-3, 3}}, false, {0, 0, 0, 0}, 30,
       100},
      {"nothing presented: no bit, still a border", true, window, {}, false, {0, 0, 0, 0}, 30, 100},
      {"not revealing: no bit and no border", false, window, {}, true, {0, 0, 0, 0}, 0, 0},
      {"12 × 11 all presented: the first 128 only", true, {0, 0, 11, 10}, {}, true, {~0u, ~0u, ~0u, ~0u}, 30, 128},
      {"an inverted window has no chunk", true, {5, 5, 4, 4}, {{5, 5}, {4, 4}}, false, {0, 0, 0, 0}, 30, 0},
      {"a window of 2e12 squared chunks tests only what the mask holds",
       true,
       {-1000000000000, -1000000000000, 1000000000000, 1000000000000},
       {{-1000000000000 + 127, -1000000000000}},
       false,
       {0, 0, 0, 1u << 31},
       30,
       128},
  };
  for (const Mask_Case& c : cases) {
    begin_frame();
    world.window = c.window;
    world.presented = {c.presented.begin(), c.presented.end()};
    // Walks the whole window, so this flag is for small windows. With reveal off it shows that the
    // empty mask comes from the flag and not from a lack of presented chunks.
    if (c.all_presented) {
      for (s64 y = c.window.y0; y <= c.window.y1; y++) {
        for (s64 x = c.window.x0; x <= c.window.x1; x++) world.presented.insert({x, y});
      }
    }
    world.presented_calls = 0;
    // Windows above 128 chunks raise an assert in the pass; capturing it lets those cases run on
    // to their checks.
    Assert_Capture asserts;
    render_fog_of_war(&fog_, c.reveal);
    const FogPassRecord r = queued_record();
    for (s32 w = 0; w < 4; w++) EXPECT_EQ(r.reveal_mask[w], c.mask[w]) << c.name << ", word " << w;
    EXPECT_EQ(r.reveal_border, c.reveal_border) << c.name;
    EXPECT_EQ(world.presented_calls, c.presented_calls) << c.name;
  }
}

TEST_F(Fog_Of_War_Pass, AWindowLargerThanTheMaskIsReportedAndThePassGoesOn) {
  world.window = {0, 0, 11, 10};  // 132 chunks
  Assert_Capture asserts;
  render_fog_of_war(&fog_, true);
  ASSERT_EQ(asserts.all().size(), 1u);
  EXPECT_EQ(asserts.all()[0], "Fog chunk mask capacity (128) is smaller than the visible load window (132).");
  EXPECT_EQ(render_commands.size(), 2u);

  // The capture is still in place and keeps the first message, so a count that stays at 1 means
  // this second pass raised nothing.
  begin_frame();
  world.window = {-3, -7, 6, 2};
  render_fog_of_war(&fog_, true);
  EXPECT_EQ(asserts.all().size(), 1u) << "the 10 × 10 window fits";
}

TEST_F(Fog_Of_War_Pass, TheRecordCarriesTheCameraTheWindowAndTheSettings) {
  // Negative tiles tell floor from truncation: -1 / 32 and -33 / 32 would truncate to chunks 0 and
  // -1 and lose a column and a row of the view.
  world.min_tile = {-1, -33};
  world.max_tile = {31, 32};
  world.window = {-4, -5, 5, 4};
  world.presented = {{-4, -5}};
  fog_.lightcol = {0.1f, 0.2f, 0.3f, 1};
  fog_.bgcol = {0.4f, 0.5f, 0.6f, 1};
  fog_.volcol = {0.7f, 0.8f, 0.9f, 1};
  render_fog_of_war(&fog_, true);
  const FogPassRecord r = queued_record();

  // Tiles to chunks by floor division: tile −1 is in chunk −1, tile −33 in chunk −2.
  EXPECT_EQ(r.camera_chunk_min_x, -1);
  EXPECT_EQ(r.camera_chunk_min_y, -2);
  EXPECT_EQ(r.camera_chunk_max_x, 0);
  EXPECT_EQ(r.camera_chunk_max_y, 1);
  EXPECT_EQ(r.window_x0, -4);
  EXPECT_EQ(r.window_y0, -5);
  EXPECT_EQ(r.window_x1, 5);
  EXPECT_EQ(r.window_y1, 4);
  // The area is in world units, 1024 to a chunk, with both end chunks included: x starts at -1 *
  // 1024 and spans (0 - (-1) + 1) * 1024 = 2048, while y spans (1 - (-2) + 1) * 1024 = 4096.
  EXPECT_EQ(r.chunk_area_x, -1024.0f);
  EXPECT_EQ(r.chunk_area_y, -2048.0f);
  EXPECT_EQ(r.chunk_area_width, 2048.0f);
  EXPECT_EQ(r.chunk_area_height, 4096.0f);
  EXPECT_EQ(r.inv_chunk_size, 1.0f / 1024.0f);
  // The settings at their start values, in the record's order.
  const f32 settings[10] = {r.scale,          r.coverage,    r.opacity,     r.edge_softness, r.chunk_reveal_inset,
                            r.light_strength, r.drift_speed, r.perspective, r.cloud_depth,   r.camera_height};
  const f32 expected[10] = {0.045f, 0.28f, 0.94f, 0.34f, 128.0f, 0.32f, 0.012f, 1.0f, 0.44f, 0.98f};
  for (s32 i = 0; i < 10; i++) EXPECT_EQ(settings[i], expected[i]) << "setting " << i;
  // The camera snapped to whole screen pixels at zoom 2.
  EXPECT_EQ(r.camera.x, 100.5f);
  // 50.6 * 2 = 101.2 rounds to 101 and gives 50.5; x goes from 200.6 to 201 and gives 100.5.
  EXPECT_EQ(r.camera.y, 50.5f);
  EXPECT_EQ(r.reserved.x, 0.0f);
  EXPECT_EQ(r.reserved.y, 0.0f);
  EXPECT_EQ(r.noise_extent.x, 4096.0f);
  EXPECT_EQ(r.noise_extent.y, 4096.0f);
  EXPECT_EQ(r.mouse.x, 12.0f);
  EXPECT_EQ(r.mouse.y, 34.0f);
  EXPECT_EQ(r.reveal_border, 30.0f);
  EXPECT_EQ(r.window_origin.x, -4.0f);
  EXPECT_EQ(r.window_origin.y, -5.0f);
  EXPECT_EQ(r.window_size.x, 10.0f);
  EXPECT_EQ(r.window_size.y, 10.0f);
  EXPECT_EQ(r.reveal_mask[0], 1u);
  // The nine colour components set above all differ, so one from each colour is enough to notice
  // swapped colours or channels.
  EXPECT_EQ(r.lightcol.y, 0.2f);
  EXPECT_EQ(r.bgcol.z, 0.6f);
  EXPECT_EQ(r.volcol.x, 0.7f);
  // The record refers to the caller's noise texture instead of copying it, so the FogOfWar has to
  // outlive the queued frame.
  EXPECT_EQ(r.noise, &fog_.noise);
}

TEST_F(Fog_Of_War_Pass, TheCloudGoesIntoTheFogTargetAndOverTheGameView) {
  fog_pass_table.emplace_back();  // another pass already queued: this one is entry 1
  RenderTarget game_view = radiance_testing::complete_target(1920, 1080);
  RenderTarget elsewhere = radiance_testing::complete_target(64, 64);
  // The default target and the current target differ on purpose: the composite has to follow the
  // default one and its keep flag, whatever other producers have selected. The view scale is also
  // set, to show that neither command inherits it.
  set_default_render_target(&game_view, 1);
  render_target_state.current_target = &elsewhere;  // what other producers draw into now
  render_target_state.current_keep = 1;
  render_target_state.view_scale = 1.35f;
  render_clip = {10, 20, 300, 400, 1};
  render_fog_of_war(&fog_, true);

  ASSERT_EQ(fog_pass_table.size(), 2u);
  ASSERT_EQ(render_commands.size(), 2u);
  const RenderCommand& pass = render_commands[0];
  EXPECT_EQ(pass.kind, static_cast<u8>(RenderCommandKind::Fog));
  // The lower layer puts the cloud pass ahead of the quad at layer 4, which samples the target
  // this pass fills.
  EXPECT_EQ(pass.order, (RenderOrder{2, 0}));
  EXPECT_EQ(pass.target, &fog_target_);
  EXPECT_EQ(pass.keep, 0) << "cleared to transparent when its pass begins";
  EXPECT_EQ(pass.view_scale, 0.0f);
  EXPECT_EQ(pass.fog.fog_pass, 1);
  EXPECT_EQ(pass.clip.x, 10.0f);
  EXPECT_EQ(pass.clip.height, 400.0f);

  const RenderCommand& over = render_commands[1];
  const RenderTargetQuad_Payload& q = over.render_target_quad;
  EXPECT_EQ(over.kind, static_cast<u8>(RenderCommandKind::RenderTargetQuad));
  EXPECT_EQ(over.order, (RenderOrder{4, 100000}));
  EXPECT_EQ(over.target, &game_view);
  EXPECT_EQ(over.keep, 1);
  EXPECT_EQ(over.view_scale, 0.0f);
  EXPECT_EQ(over.clip.enabled, 1);
  EXPECT_EQ(over.clip.y, 20.0f);
  EXPECT_EQ(q.source, &fog_target_);
  EXPECT_EQ(q.position.x, 0.0f);
  EXPECT_EQ(q.position.y, 0.0f);
  // The quad covers the full 1920 × 1080 view, so the 960 × 540 fog target is stretched to twice
  // its size each way.
  EXPECT_EQ(q.size.x, 1920.0f);
  EXPECT_EQ(q.size.y, 1080.0f);
  EXPECT_EQ(q.colour.x, 1.0f);
  EXPECT_EQ(q.colour.w, 1.0f);
  EXPECT_EQ(q.uv0.x, 0.0f);
  EXPECT_EQ(q.uv1.x, 1.0f);
  EXPECT_EQ(q.uv1.y, 1.0f);
  EXPECT_EQ(q.space, COMMAND_SPACE_SCREEN);
  EXPECT_EQ(q.pipeline_selector, 0);
}

struct Nothing_Case {
  const char* name;
  // The target is a reference to the global pointer itself, so a case can either clear the pointer
  // or spoil the RenderTarget behind it.
  void (*damage)(FogOfWar& fog, RenderTarget*& target);
  s64 presented_calls;  // the mask is still worked out without a target
};

TEST_F(Fog_Of_War_Pass, NothingIsQueuedWithoutNoiseOrAValidFogTarget) {
  // The counts pin the order of the checks: missing noise ends the pass before any chunk is
  // queried, while a bad target is noticed after all 100 have been.
  const Nothing_Case cases[] = {
      {"noise not uploaded", [](FogOfWar& fog, RenderTarget*&) { fog.noise.uploaded = false; }, 0},
      {"no fog target", [](FogOfWar&, RenderTarget*& target) { target = nullptr; }, 100},
      {"fog target without its resource", [](FogOfWar&, RenderTarget*& target) { target->resource = nullptr; }, 100},
      {"fog target without a shader-visible view",
       [](FogOfWar&, RenderTarget*& target) { target->srv_gpu_handle = {}; }, 100},
      {"fog target of zero height", [](FogOfWar&, RenderTarget*& target) { target->height = 0; }, 100},
  };
  for (const Nothing_Case& c : cases) {
    begin_frame();
    FogOfWar fog;
    fog.noise.uploaded = true;
    // The previous case may have spoiled the target or cleared the pointer, so both are rebuilt
    // before the next damage is done.
    fog_target_ = radiance_testing::complete_target(960, 540);
    fog_render_target = &fog_target_;
    c.damage(fog, fog_render_target);
    world.presented_calls = 0;
    render_fog_of_war(&fog, true);
    EXPECT_TRUE(render_commands.empty()) << c.name;
    EXPECT_TRUE(fog_pass_table.empty()) << c.name;
    EXPECT_EQ(world.presented_calls, c.presented_calls) << c.name;
  }
  render_fog_of_war(nullptr, true);
  EXPECT_TRUE(render_commands.empty()) << "no settings";
}

TEST_F(Fog_Of_War_Pass, WithoutTheWorldViewThereIsNoNoiseAndSoNoFog) {
  fog_of_war_ports = Fog_Of_War_Ports{};
  Captured_Log log;
  FogOfWar fog;
  fog_of_war_init(&fog);
  EXPECT_FALSE(fog.noise.uploaded);
  EXPECT_TRUE(log.texts().empty()) << "a program without cloud noise is not an upload failure";
  render_fog_of_war(&fog, false);
  EXPECT_TRUE(render_commands.empty());
}

// What the tuning folder registered and what the variables file would have set.
FogOfWar* tuned = nullptr;
// Owns its text, because the port receives a string_view that need not outlive the call.
std::string tuned_folder;

TEST(Fog_Of_War_Init, KeepsTheTunedScalarsAndReplacesTheColoursWithLinearOnes) {
  const Fog_Of_War_Ports saved = fog_of_war_ports;
  fog_of_war_ports = Fog_Of_War_Ports{};
  fog_of_war_ports.add_tuning_folder = [](std::string_view name, FogOfWar* settings) {
    tuned_folder = name;
    tuned = settings;
  };
  // Static, so that the lambda below can use it without a capture, as the ports require no state
  // of their own. One byte for each of the 128 * 128 * 128 texels matches the single channel
  // checked at the end.
  static const std::vector<u8> volume(128 * 128 * 128, 7);
  fog_of_war_ports.cloud_noise_volume = [] { return volume.data(); };

  FogOfWar fog;
  // Registration comes before init, as the tuned values are written in between: init has to leave
  // the scalars alone and overwrite the colours.
  register_fog_of_war_variables(&fog);
  ASSERT_EQ(tuned, &fog);
  EXPECT_EQ(tuned_folder, "FogOfWar");
  // As the variables file would leave it: a tuned scalar and a colour the file cannot hold.
  tuned->coverage = 0.5f;
  tuned->lightcol = {9, 9, 9, 9};

  Captured_Log log;
  fog_of_war_init(&fog);  // no device here: the upload fails
  EXPECT_EQ(fog.coverage, 0.5f);
  EXPECT_EQ(fog.scale, 0.045f);
  const vec4 light = {1.0f, 0.9386857f, 0.8307699f, 1.0f};  // sRGB (255, 248, 235)
  const vec4 background = {0.2422811f, 0.6172066f, 0.8307699f, 1.0f};  // sRGB (135, 206, 235)
  // Reads each vec4 as four consecutive floats starting at x. The tolerance allows for rounding in
  // the sRGB conversion, while the white volume colour has to be exact.
  for (s32 i = 0; i < 4; i++) {
    EXPECT_NEAR((&fog.lightcol.x)[i], (&light.x)[i], 1e-6f) << "light " << i;
    EXPECT_NEAR((&fog.bgcol.x)[i], (&background.x)[i], 1e-6f) << "background " << i;
    EXPECT_EQ((&fog.volcol.x)[i], 1.0f) << "volume " << i;
  }
  // The noise record as set up, though not uploaded.
  EXPECT_FALSE(fog.noise.uploaded);
  EXPECT_EQ(fog.noise.width, 128);
  EXPECT_EQ(fog.noise.height, 128);
  EXPECT_EQ(fog.noise.depth, 128);
  EXPECT_EQ(fog.noise.channels, 1);
  // The callback is set even though the upload failed, so the texture record is complete apart
  // from its upload.
  EXPECT_EQ(fog.noise.regenerate, &regenerate_fog_noise);
  EXPECT_EQ(log.count_containing("3D texture upload before device init (128x128x128)"), 1u);
  fog_of_war_ports = saved;
}

}  // namespace fog_of_war_test
