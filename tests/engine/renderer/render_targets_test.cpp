// The render-target registry on the test display: formats of the images made, the 32 entries and
// the 33rd request, sizes below 1, deferred and refused size requests, the game resolution with
// the fog at half of it, the engine's targets and the listing (a failed target lists as not
// valid).
#include "engine/renderer/render_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graphics/graphics_fixture.h"
#include "support/log_capture.h"

namespace {

// What the radiance-cascade port calls saw; a stand-in for the cascades' own targets.
struct Radiance_Calls {
  std::vector<RenderTargetSize> created;
  std::vector<RenderTargetSize> resized;
  bool accept = true;
  bool resize_result = true;
};
Radiance_Calls radiance_calls;

class Render_Target_Registry_Test : public Graphics_Test {
 protected:
  void SetUp() override {
    Graphics_Test::SetUp();
    bring_up_renderer_core();
    radiance_calls = Radiance_Calls{};
  }
  void TearDown() override {
    destroy_managed_render_targets(false);
    render_target_ports = Render_Target_Ports{};
    Graphics_Test::TearDown();
  }

  // Ports that record their calls; the creation registers one EXPLICIT target as the cascades do.
  static void install_radiance_stand_in() {
    render_target_ports.create_radiance_cascade_render_targets = [](s32 width, s32 height) {
      radiance_calls.created.push_back({width, height});
      request_render_target({"rc_scene", RenderTargetFormat::RGBA16F, RenderTargetSizing::EXPLICIT, width, height});
    };
    render_target_ports.radiance_cascade_render_targets_accept_explicit_size = [] { return radiance_calls.accept; };
    render_target_ports.resize_radiance_cascade_render_targets = [](s32 width, s32 height) {
      radiance_calls.resized.push_back({width, height});
      return radiance_calls.resize_result;
    };
  }
};

RenderTargetSize wanted_size(const RenderTarget* target) {
  const ManagedRenderTarget* entry = managed_render_target_entry(target);
  return entry ? render_target_desc_size(entry->desc) : RenderTargetSize{};
}

}  // namespace

// Each format makes an image of its own texel format with both views; a value outside the
// enumeration is refused as a failed creation (the driver is never asked for a formatless
// image) and the target stays without a resource.
TEST_F(Render_Target_Registry_Test, EachFormatMakesItsImageAndAnUnknownOneNone) {
  struct Case {
    RenderTargetFormat format;
    u32 dxgi;
    const char* name;
  };
  const Case cases[] = {
      {RenderTargetFormat::R8, 61, "R8"},
      {RenderTargetFormat::RGBA8, 28, "RGBA8"},
      {RenderTargetFormat::SRGBA8, 91, "SRGBA8"},  // blue-green-red-alpha, like the swap chain
      {RenderTargetFormat::RGBA16F, 10, "RGBA16F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured_Log log;
    RenderTarget* target = request_render_target({c.name, c.format, RenderTargetSizing::FIXED, 6, 3});
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(render_target_valid(target));
    EXPECT_EQ(target->dxgi_format, c.dxgi);
    EXPECT_EQ(target->resource->format, c.dxgi);
    EXPECT_EQ(target->state, DX_STATE_RENDER_TARGET);
    EXPECT_EQ(dx.srv_views[target->srv_slot].t0, target->resource->view);
    EXPECT_EQ(log.count_containing(std::string("D3D12: created render target 6x3 format=") + c.name + " resource=0x"),
              1u);
  }
  Captured_Log log;
  RenderTarget* unknown =
      request_render_target({"unknown", static_cast<RenderTargetFormat>(7), RenderTargetSizing::EXPLICIT, 4, 4});
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->resource, nullptr);
  EXPECT_EQ(unknown->dxgi_format, 0u);
  EXPECT_FALSE(render_target_valid(unknown));
  EXPECT_EQ(log.count_containing("D3D12: CreateCommittedResource(RT) failed (HRESULT 0x"), 1u);
}

// 32 entries fill the registry (each with its own name copy, sizes below 1 raised to 1); the
// 33rd request returns none with its line and registers nothing.
TEST_F(Render_Target_Registry_Test, ThirtyTwoEntriesFillTheRegistryAndThe33rdIsRefused) {
  struct Size_Case {
    s32 width, height;
    RenderTargetSize made;
  };
  const Size_Case sizes[] = {{0, 5, {1, 5}}, {-3, 0, {1, 1}}, {7, 2, {7, 2}}, {3, -1, {3, 1}}};
  std::vector<RenderTarget*> targets;
  for (s32 i = 0; i < MANAGED_RENDER_TARGET_CAPACITY; i++) {
    std::string name = "target_" + std::to_string(i);
    const Size_Case& size = sizes[i % 4];
    targets.push_back(
        request_render_target({name, RenderTargetFormat::RGBA8, RenderTargetSizing::FIXED, size.width, size.height}));
    name.assign("overwritten by the caller");
    ASSERT_NE(targets.back(), nullptr) << i;
  }
  for (s32 i = 0; i < MANAGED_RENDER_TARGET_CAPACITY; i++) {
    const Size_Case& size = sizes[i % 4];
    SCOPED_TRACE(i);
    EXPECT_EQ(managed_render_targets.entries[i].desc.name, "target_" + std::to_string(i));
    EXPECT_EQ(find_managed_render_target("target_" + std::to_string(i)), &managed_render_targets.entries[i]);
    EXPECT_EQ(targets[i], &managed_render_targets.entries[i].target);
    EXPECT_EQ((RenderTargetSize{targets[i]->width, targets[i]->height}), size.made);
    EXPECT_TRUE(render_target_valid(targets[i]));
  }

  Captured_Log log;
  EXPECT_EQ(request_render_target({"one_too_many", RenderTargetFormat::RGBA8, RenderTargetSizing::FIXED, 4, 4}),
            nullptr);
  EXPECT_EQ(log.count_containing("Render target registry full (32); cannot create 'one_too_many'."), 1u);
  EXPECT_EQ(managed_render_targets.count, MANAGED_RENDER_TARGET_CAPACITY);
  EXPECT_EQ(find_managed_render_target("one_too_many"), nullptr);
}

// An EXPLICIT target takes a new wanted size and keeps its image until the next preparation;
// FIXED, unregistered and missing targets are refused, the first two with their lines, and
// keep their size.
TEST_F(Render_Target_Registry_Test, SizeRequestsAreDeferredAndRefusedForFixedOrUnknownTargets) {
  RenderTarget* fixed = request_render_target({"fixed", RenderTargetFormat::RGBA8, RenderTargetSizing::FIXED, 4, 4});
  RenderTarget* sized =
      request_render_target({"sized", RenderTargetFormat::RGBA8, RenderTargetSizing::EXPLICIT, 4, 4});
  RenderTarget stranger = dx_create_render_target_resource(4, 4, RenderTargetFormat::RGBA8);
  struct Case {
    const char* name;
    RenderTarget* target;
    s32 width, height;
    bool accepted;
    const char* line;  // null: no line
    RenderTargetSize wanted;
  };
  const Case cases[] = {
      {"explicit", sized, 9, 0, true, nullptr, {9, 1}},
      {"fixed", fixed, 8, 2, false, "Render target 'fixed' is FIXED sizing; refusing an explicit resize to 8x2.", {4, 4}},
      {"unregistered", &stranger, 3, 0, false,
       "request_managed_render_target_size called on an unregistered target (3x1).", {}},
      {"none", nullptr, 3, 3, false, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dx_Resource* resource = c.target ? c.target->resource : nullptr;
    Captured_Log log;
    EXPECT_EQ(request_managed_render_target_size(c.target, c.width, c.height), c.accepted);
    EXPECT_EQ(log.texts().size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(log.count_containing(c.line), 1u);
    }
    EXPECT_EQ(wanted_size(c.target), c.wanted);
    if (c.target) {
      EXPECT_EQ(c.target->resource, resource);
      EXPECT_EQ(c.target->width, 4) << "the size changes only at the next preparation";
    }
  }
  dx_release(stranger.resource);
}

// The game resolution asks for the game view at its size, the fog at half of it (each side at
// least 1) and the cascades at its size; it is refused with its line, asking for nothing, when
// a game target is missing or the cascades cannot take an explicit size; a refusing cascade
// resize makes it false after the other two were still asked for.
TEST_F(Render_Target_Registry_Test, TheGameResolutionSizesTheGameTargetsTogether) {
  Captured_Log log;
  install_radiance_stand_in();
  EXPECT_FALSE(renderer_request_game_resolution(640, 480));
  EXPECT_EQ(log.count_containing("Cannot apply game resolution 640x480: one or more game render targets are "
                                 "unavailable or not explicitly sized."),
            1u);
  EXPECT_TRUE(radiance_calls.resized.empty());

  create_engine_render_targets(1920, 1080);
  ASSERT_NE(fog_render_target, nullptr);
  ASSERT_NE(game_view_render_target, nullptr);
  EXPECT_EQ((RenderTargetSize{fog_render_target->width, fog_render_target->height}), (RenderTargetSize{960, 540}));
  EXPECT_EQ(renderer_game_resolution(), (RenderTargetSize{1920, 1080}));
  EXPECT_EQ(radiance_calls.created, (std::vector<RenderTargetSize>{{1920, 1080}}));

  struct Case {
    s32 width, height;
    RenderTargetSize fog;
  };
  const Case cases[] = {{1, 1, {1, 1}}, {3, 5, {1, 2}}, {1920, 1080, {960, 540}}, {2, 7, {1, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    radiance_calls.resized.clear();
    log.clear();
    EXPECT_TRUE(renderer_request_game_resolution(c.width, c.height));
    EXPECT_EQ(wanted_size(fog_render_target), c.fog);
    EXPECT_EQ(fog_render_target_size(c.width, c.height), c.fog);
    EXPECT_EQ(wanted_size(game_view_render_target), (RenderTargetSize{c.width, c.height}));
    EXPECT_EQ(renderer_game_resolution(), (RenderTargetSize{c.width, c.height}));
    EXPECT_EQ(radiance_calls.resized, (std::vector<RenderTargetSize>{{c.width, c.height}}));
    EXPECT_TRUE(log.texts().empty());
  }

  // Not positive: false without a line or a request.
  for (RenderTargetSize size : {RenderTargetSize{0, 5}, RenderTargetSize{5, -1}}) {
    log.clear();
    radiance_calls.resized.clear();
    EXPECT_FALSE(renderer_request_game_resolution(size.width, size.height));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_TRUE(radiance_calls.resized.empty());
  }

  // The cascades cannot take an explicit size: refused, nothing asked for.
  radiance_calls.accept = false;
  log.clear();
  EXPECT_FALSE(renderer_request_game_resolution(800, 600));
  EXPECT_EQ(log.count_containing("Cannot apply game resolution 800x600"), 1u);
  EXPECT_EQ(wanted_size(game_view_render_target), (RenderTargetSize{2, 7}));
  EXPECT_TRUE(radiance_calls.resized.empty());

  // The cascades refuse their sizes: false, but the game view and the fog were asked for.
  radiance_calls.accept = true;
  radiance_calls.resize_result = false;
  EXPECT_FALSE(renderer_request_game_resolution(800, 600));
  EXPECT_EQ(wanted_size(game_view_render_target), (RenderTargetSize{800, 600}));
  EXPECT_EQ(wanted_size(fog_render_target), (RenderTargetSize{400, 300}));
}

// A game target that is FIXED refuses the game resolution like a missing one.
TEST_F(Render_Target_Registry_Test, AFixedGameTargetRefusesTheGameResolution) {
  create_engine_render_targets(64, 32);
  fog_render_target =
      request_render_target({"fixed_fog", RenderTargetFormat::SRGBA8, RenderTargetSizing::FIXED, 32, 16});
  Captured_Log log;
  EXPECT_FALSE(renderer_request_game_resolution(128, 64));
  EXPECT_EQ(log.count_containing("Cannot apply game resolution 128x64"), 1u);
  EXPECT_EQ(wanted_size(game_view_render_target), (RenderTargetSize{64, 32}));
}

// The engine's targets are listed after they are made: the count, then each entry with its
// format, size and validity; a target whose image could not be made is listed as not valid.
// (The cascades' nine targets bring the client's own listing at 1920 × 1080 to 11 of 32.)
TEST_F(Render_Target_Registry_Test, TheEngineTargetsAreListedAndAFailedOneIsNotValid) {
  install_radiance_stand_in();
  Captured_Log log;
  dx_inject_check_result("CreateCommittedResource(RT)", VK_ERROR_OUT_OF_DEVICE_MEMORY, 2);
  create_engine_render_targets(1920, 1080);
  const std::vector<std::string> expected = {
      "Managed render targets: 3 of 32.",
      "  [0] 'fog' SRGBA8 960x540 valid=true",
      "  [1] 'game_view' SRGBA8 1920x1080 valid=true",
      "  [2] 'rc_scene' RGBA16F 1920x1080 valid=false",
  };
  std::vector<std::string> listing;
  for (const std::string& line : log.texts()) {
    for (const std::string& want : expected) {
      if (line.find(want) != std::string::npos) listing.push_back(want);
    }
  }
  EXPECT_EQ(listing, expected);
  EXPECT_EQ(log.count_containing("D3D12: CreateCommittedResource(RT) failed (HRESULT 0x"), 1u);

  log.clear();
  destroy_managed_render_targets(false);
  log_managed_render_targets();
  EXPECT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.count_containing("Managed render targets: 0 of 32."), 1u);
  EXPECT_EQ(fog_render_target, nullptr);
  EXPECT_EQ(game_view_render_target, nullptr);
  EXPECT_EQ(renderer_game_resolution(), (RenderTargetSize{}));
}
