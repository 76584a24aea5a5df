// The coordinate self-checks: silent against the live camera in the usual views, each failure
// of a skewed transform reported once with its own message while the remaining checks go on,
// the tolerance's edge, and the tile round trips over the negative chunk borders.
#include "presentation/diagnostics/coordinate_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "game/world/coordinates.h"
#include "presentation/world_view/camera.h"
#include "support/assert_capture.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace coordinate_checks_test {
namespace {

class Coordinate_Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_viewport_ = client_viewport;
    client_viewport.canvas = {1920, 1080};
    camera = Camera{};
  }
  void TearDown() override {
    client_viewport = saved_viewport_;
    camera = Camera{};
  }
  Client_Viewport saved_viewport_;
};

TEST_F(Coordinate_Checks, LiveCameraPassesEveryCheck) {
  struct Case {
    const char* what;
    vec2 pos;
    f32 zoom;
    vec2 canvas;
  };
  const Case cases[] = {
      {"origin, zoom 1, 1920 x 1080", {0, 0}, 1, {1920, 1080}},
      {"off the origin, zoom 2", {1500, -700}, 2, {1920, 1080}},
      {"negative quarter, least zoom, 800 x 600", {-3000, -2000}, CAMERA_ZOOM_MIN, {800, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera.pos = {c.pos.x, c.pos.y, 0};
    camera.zoom = c.zoom;
    client_viewport.canvas = c.canvas;
    const Assert_Capture reports;
    coordinate_diagnostics_run_checks();
    EXPECT_TRUE(reports.all().empty()) << reports.all().front();
  }
  // The conversions the first checks rest on, at the origin and at zoom 2.
  camera = Camera{};
  client_viewport.canvas = {1920, 1080};
  const vec2 origin = world_to_screen({0, 0}), right = world_to_screen({32, 0});
  EXPECT_FALSE(coordinate_check_vectors_differ(origin, {960, 540})) << origin.x << "," << origin.y;
  EXPECT_FALSE(coordinate_check_vectors_differ(right, {992, 540})) << right.x << "," << right.y;
  camera.zoom = 2;
  const vec2 below = world_to_screen({0, 32});
  EXPECT_FALSE(coordinate_check_vectors_differ(below, {960, 604})) << below.x << "," << below.y;
}

// +y world also moves right on screen: the view is sheared, still invertible.
constexpr vec2 SKEW_CENTRE{960, 540};
vec2 sheared_world_to_screen(vec2 w) { return {SKEW_CENTRE.x + w.x + w.y, SKEW_CENTRE.y + w.y}; }
vec2 sheared_screen_to_world(vec2 s) {
  const f32 y = s.y - SKEW_CENTRE.y;
  return {s.x - SKEW_CENTRE.x - y, y};
}

TEST_F(Coordinate_Checks, SkewedTransformReportsEachFailedCheckAndTheRestStillRun) {
  Coordinate_Check_Inputs inputs;
  inputs.camera_pos = {0, 0};
  inputs.zoom = 1;
  inputs.resolution = {1920, 1080};
  inputs.world_to_screen = sheared_world_to_screen;
  inputs.screen_to_world = sheared_screen_to_world;
  const Assert_Capture reports;
  coordinate_diagnostics_run_checks(inputs);
  // The centre, +x and the round trips hold; +y and the three points off the x axis do not. The
  // level, corner-cell and tile checks after them still run (and pass).
  const std::vector<std::string> expected = {
      "+Y world must move down on screen.",
      "world_to_screen matrix/reference mismatch.",
      "world_to_screen matrix/reference mismatch.",
      "world_to_screen matrix/reference mismatch.",
  };
  EXPECT_EQ(reports.all(), expected);

  // Reported again on the next frame: nothing is remembered between runs.
  coordinate_diagnostics_run_checks(inputs);
  EXPECT_EQ(reports.all().size(), 8u);
}

TEST_F(Coordinate_Checks, ToleranceIsInclusiveAtFiveHundredthsOnEitherAxis) {
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  struct Case {
    const char* what;
    vec2 computed;
    bool differ;
  };
  const Case cases[] = {
      {"same", {0, 0}, false},        {"x 0.05", {0.05f, 0}, false},     {"y -0.05", {0, -0.05f}, false},
      {"x 0.0501", {0.0501f, 0}, true}, {"y 0.0501", {0, 0.0501f}, true}, {"both 0.0501", {-0.0501f, 0.0501f}, true},
      {"x NaN", {nan, 0}, true},      {"y NaN", {0, nan}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(coordinate_check_vectors_differ(c.computed, {0, 0}), c.differ);
  }
  // One report per failed comparison, even with both axes off.
  const Assert_Capture reports;
  EXPECT_FALSE(coordinate_check_near({1, 1}, {0, 0}, "both off"));
  EXPECT_TRUE(coordinate_check_near({0.05f, 0.05f}, {0, 0}, "within"));
  EXPECT_EQ(reports.all(), std::vector<std::string>{"both off"});
}

TEST_F(Coordinate_Checks, TilesMapToTheirChunkAndLocalTileAndBack) {
  struct Case {
    world_tile tile;
    chunk_key chunk;
    local_tile local;
  };
  const Case cases[] = {
      {make_world_tile(0, 0), make_chunk_key(0, 0), make_local_tile(0, 0)},
      {make_world_tile(31, 31), make_chunk_key(0, 0), make_local_tile(31, 31)},
      {make_world_tile(32, 32), make_chunk_key(1, 1), make_local_tile(0, 0)},
      {make_world_tile(-1, -1), make_chunk_key(-1, -1), make_local_tile(31, 31)},
      {make_world_tile(-32, -32), make_chunk_key(-1, -1), make_local_tile(0, 0)},
      {make_world_tile(-33, -33), make_chunk_key(-2, -2), make_local_tile(31, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tile " << c.tile.x << "," << c.tile.y);
    const chunk_key key = make_chunk_key(c.tile.x >> 5, c.tile.y >> 5);
    EXPECT_TRUE(chunk_key_equal(key, c.chunk)) << key.x << "," << key.y;
    const local_tile local = world_tile_to_chunk_tile(c.tile, 0);
    EXPECT_EQ(local.x, c.local.x);
    EXPECT_EQ(local.y, c.local.y);
    EXPECT_TRUE(world_tile_equal(chunk_tile_to_world_tile(key, local, 0), c.tile));
  }
}

}  // namespace
}  // namespace coordinate_checks_test
