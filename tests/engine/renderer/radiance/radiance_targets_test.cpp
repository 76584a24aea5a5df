// The nine radiance-cascade targets in the real render-target registry on the test display: their
// names, formats and sizes for a game resolution, their resize (refused when one is not an
// explicitly sized registry target), and their life with the engine's targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graphics/graphics_fixture.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "support/log_capture.h"

namespace radiance_targets_test {

struct Radiance_Targets_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before the renderer is brought up.
    if (HasFatalFailure()) return;
    bring_up_renderer_core();
    saved_settings_ = rc_settings;
    rc_settings = Rc_Settings{};
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no device to release targets on.
    // The targets go first, while the ports a test may have installed are still in place.
    if (graphics_initialized) destroy_managed_render_targets(false);
    render_target_ports = Render_Target_Ports{};
    rc_targets = Rc_Targets{};
    set_default_render_target(nullptr, 0);
    rc_settings = saved_settings_;
    Graphics_Test::TearDown();
  }
  Rc_Settings saved_settings_;
};

// The nine handles in request order.
std::vector<RenderTarget*> handles() {
  // The scene, six fields and two cascades make nine. The tests pair this list by index with
  // NAMES, the formats and the sizes, so the order must stay the same in each.
  std::vector<RenderTarget*> out = {rc_targets.scene};
  for (RenderTarget* field : rc_targets.fields) out.push_back(field);
  for (RenderTarget* cascade : rc_targets.cascades) out.push_back(cascade);
  return out;
}

const char* const NAMES[9] = {"rc_scene",   "rc_field_0", "rc_field_1",   "rc_field_2",  "rc_field_3",
                              "rc_field_4", "rc_field_5", "rc_cascade_0", "rc_cascade_1"};

// The size a target is to have (applied before the next frame).
RenderTargetSize wanted(const RenderTarget* target) {
  const ManagedRenderTarget* entry = managed_render_target_entry(target);
  // A target without a registry entry gives the default size instead of a null dereference.
  return entry ? render_target_desc_size(entry->desc) : RenderTargetSize{};
}

struct Size_Case {
  const char* name;
  s32 width, height;
  std::vector<RenderTargetSize> sizes;  // in request order; empty: nothing requested
};

// Field 0 is 1.35 / 2 of the game resolution, so 1920 x 1080 gives 1296 x 729. Each further level
// halves the one before and drops the remainder, as in 729, 364, 182, 91, 45, 22, while a cascade
// is half the game resolution. No side falls below 1: at 3 x 5, field 0 is 2 x 3 and the later
// levels are 1 x 1.
TEST_F(Radiance_Targets_Test, TheNineTargetsTakeTheirNamesFormatsAndSizesFromTheGameResolution) {
  const Size_Case cases[] = {
      {"1920 x 1080",
       1920,
       1080,
       {{1920, 1080}, {1296, 729}, {648, 364}, {324, 182}, {162, 91}, {81, 45}, {40, 22}, {960, 540}, {960, 540}}},
      {"1 x 1", 1, 1, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"3 x 5", 3, 5, {{3, 5}, {2, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 2}, {1, 2}}},
      {"no width", 0, 1080, {}},
      {"negative height", 1920, -1, {}},
  };
  const RenderTargetFormat formats[9] = {
      RenderTargetFormat::SRGBA8, RenderTargetFormat::RGBA8,   RenderTargetFormat::RGBA8,
      RenderTargetFormat::RGBA8,  RenderTargetFormat::RGBA8,   RenderTargetFormat::RGBA8,
      RenderTargetFormat::RGBA8,  RenderTargetFormat::RGBA16F, RenderTargetFormat::RGBA16F};
  for (const Size_Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroy_managed_render_targets(false);
    // This test installs no ports, so the handles are cleared by hand. The cases that create
    // nothing then start from null handles and not from those of the case before.
    rc_targets = Rc_Targets{};
    create_radiance_cascade_render_targets(c.width, c.height);
    // Fatal on a mismatch, because the loop below indexes nine entries and nine sizes.
    ASSERT_EQ(managed_render_targets.count, s32(c.sizes.size()));
    if (c.sizes.empty()) {
      EXPECT_EQ(rc_not_ready_reason(), "rc_scene target missing or zero-sized");
      continue;
    }
    const std::vector<RenderTarget*> made = handles();
    for (s32 k = 0; k < 9; k++) {
      const ManagedRenderTarget& entry = managed_render_targets.entries[k];
      SCOPED_TRACE(NAMES[k]);
      EXPECT_EQ(entry.desc.name, NAMES[k]);
      EXPECT_EQ(entry.desc.format, formats[k]);
      EXPECT_EQ(entry.desc.sizing, RenderTargetSizing::EXPLICIT);
      // The handle must be the address of the registry's own target, so entry k is also the k-th
      // one requested.
      EXPECT_EQ(made[size_t(k)], &entry.target);
      EXPECT_EQ(entry.target.width, c.sizes[size_t(k)].width);
      EXPECT_EQ(entry.target.height, c.sizes[size_t(k)].height);
    }
    EXPECT_TRUE(rc_targets_ready()) << rc_not_ready_reason();
  }
}

// A resize covers the nine targets or none of them. It changes the wanted size in the registry
// entry at once, and the target's real size only later.
TEST_F(Radiance_Targets_Test, AResizeAsksForTheNewSizesAndIsRefusedUnlessAllNineAreExplicitRegistryTargets) {
  create_radiance_cascade_render_targets(1920, 1080);
  ASSERT_TRUE(radiance_cascade_render_targets_accept_explicit_size());
  ASSERT_TRUE(resize_radiance_cascade_render_targets(1280, 720));
  const std::vector<RenderTargetSize> at_720p = {{1280, 720}, {864, 486}, {432, 243}, {216, 121}, {108, 60},
                                                 {54, 30},    {27, 15},   {640, 360}, {640, 360}};
  for (s32 k = 0; k < 9; k++) {
    EXPECT_EQ(wanted(handles()[size_t(k)]), at_720p[size_t(k)]) << NAMES[k];
  }
  EXPECT_EQ(rc_targets.scene->width, 1920) << "the size changes before the next frame, not at once";
  EXPECT_FALSE(resize_radiance_cascade_render_targets(0, 720));
  EXPECT_FALSE(resize_radiance_cascade_render_targets(1280, -5));
  EXPECT_EQ(wanted(rc_targets.scene), (RenderTargetSize{1280, 720})) << "a refused size asks for nothing";

  RenderTarget unregistered;
  struct Case {
    const char* name;
    // The target is handed in as an argument because a lambda that captured the local could not
    // become a plain function pointer.
    void (*spoil)(RenderTarget* unregistered);
  };
  const Case cases[] = {
      {"a field made FIXED",
       [](RenderTarget*) {
         // The replacement is a valid registry target, so its FIXED sizing alone is the ground for
         // refusal.
         rc_targets.fields[2] =
             request_render_target({"rc_field_2_fixed", RenderTargetFormat::RGBA8, RenderTargetSizing::FIXED, 4, 4});
       }},
      {"a cascade handle lost", [](RenderTarget*) { rc_targets.cascades[1] = nullptr; }},
      {"a target the registry does not know", [](RenderTarget* t) { rc_targets.fields[0] = t; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroy_managed_render_targets(false);
    // Creating the targets afresh replaces the handle spoiled by the case before.
    create_radiance_cascade_render_targets(1920, 1080);
    c.spoil(&unregistered);
    Captured_Log log;
    EXPECT_FALSE(radiance_cascade_render_targets_accept_explicit_size());
    EXPECT_FALSE(resize_radiance_cascade_render_targets(1280, 720));
    // The scene comes first in request order, so a resize that stopped halfway at the spoiled
    // target would show here.
    EXPECT_EQ(wanted(rc_targets.scene), (RenderTargetSize{1920, 1080})) << "nothing requested";
  }
  // The nine handles made, but no "rc_scene" in the registry.
  destroy_managed_render_targets(false);
  create_radiance_cascade_render_targets(1920, 1080);
  // The handle stays set while its entry is inactive, so a check for null handles alone would not
  // refuse this.
  managed_render_target_entry(rc_targets.scene)->active = false;
  EXPECT_FALSE(radiance_cascade_render_targets_accept_explicit_size());
  // The scene was requested first and so holds entry 0. It is made active again so that TearDown
  // finds the registry as it was created.
  managed_render_targets.entries[0].active = true;
}

// Here the targets are created, resized and released only through the engine's own calls, so the
// installed ports must carry each step to the radiance targets.
TEST_F(Radiance_Targets_Test, TheRegistryMakesResizesAndReleasesThemWithTheEngineTargets) {
  // As the client installs them.
  install_render_target_ports();
  install_radiance_cascade_render_target_ports();
  {
    Captured_Log log;
    create_engine_render_targets(1920, 1080);
    // The nine radiance targets and two others make 11.
    EXPECT_EQ(log.count_containing("Managed render targets: 11 of 32."), 1u);
    EXPECT_EQ(log.count_containing("'rc_cascade_1' RGBA16F 960x540 valid=true"), 1u);
  }
  EXPECT_TRUE(rc_targets_ready()) << rc_not_ready_reason();
  ASSERT_TRUE(renderer_request_game_resolution(1280, 720));
  EXPECT_EQ(wanted(rc_targets.fields[0]), (RenderTargetSize{864, 486}));
  EXPECT_EQ(wanted(rc_targets.cascades[1]), (RenderTargetSize{640, 360}));

  destroy_managed_render_targets(false);
  // The handles are read afresh after the release, which must have set them to null without the
  // test clearing rc_targets itself.
  for (s32 k = 0; k < 9; k++) EXPECT_EQ(handles()[size_t(k)], nullptr) << NAMES[k];
  EXPECT_EQ(rc_not_ready_reason(), "rc_scene target missing or zero-sized");
}

}  // namespace radiance_targets_test
