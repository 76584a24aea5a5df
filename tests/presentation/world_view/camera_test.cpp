/*
 * Checks how the camera maps world to screen and back, steps its zoom, pans, drags, and works out
 * which tiles and chunks are in view. State passes through globals: a test sets the camera, the
 * frame's input and the canvas, calls the camera's functions, then reads the globals or the
 * returned rectangle. The fixture fixes the canvas at 1920 × 1080, which puts the view centre at
 * (960, 540) in the expected numbers. Expected positions come from (p − pos) × zoom + centre,
 * worked out separately from the functions under test.
 */
#include "presentation/world_view/camera.h"

#include <gtest/gtest.h>

#include <cmath>

#include "game/world/chunk.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace camera_test {

class Camera_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_canvas = client_viewport.canvas;
    client_viewport.canvas = {1920, 1080};
    // The whole struct is replaced before init_camera(), so no zoom or velocity from an earlier
    // test is left over.
    camera = Camera{};
    init_camera();
    frame_input = VirtualInput{};
  }
  void TearDown() override {
    client_viewport.canvas = saved_canvas;
    camera = Camera{};
    frame_input = VirtualInput{};
  }
  vec2 saved_canvas{};
};

TEST_F(Camera_Test, PositionMapsToViewCentreAndOnePixelToZoomPixels) {
  struct Case {
    vec2 pos;
    f32 zoom;
  };
  for (const Case c : {Case{{0, 0}, 1}, Case{{512, -300}, 2.5f}, Case{{-70000.5f, 1234.25f}, 0.1f}, Case{{33, 77}, 10}}) {
    SCOPED_TRACE(testing::Message() << "pos " << c.pos.x << "," << c.pos.y << " zoom " << c.zoom);
    place_camera(c.pos);
    // Set apart from the position, because place_camera() leaves the zoom alone.
    camera.zoom = c.zoom;
    const vec2 centre = world_to_screen(c.pos);
    EXPECT_NEAR(centre.x, 960, 1e-2);
    EXPECT_NEAR(centre.y, 540, 1e-2);
    const vec2 back = screen_to_world({960, 540});
    EXPECT_NEAR(back.x, c.pos.x, 1e-2);
    EXPECT_NEAR(back.y, c.pos.y, 1e-2);
    // +x right and +y down on screen, by zoom pixels per world pixel.
    const vec2 right = world_to_screen(c.pos + vec2{1, 0});
    const vec2 down = world_to_screen(c.pos + vec2{0, 1});
    // The tolerance is twice the one above, as this is a difference of two rounded positions.
    EXPECT_NEAR(right.x - centre.x, c.zoom, 2e-2);
    EXPECT_NEAR(right.y - centre.y, 0, 2e-2);
    EXPECT_NEAR(down.y - centre.y, c.zoom, 2e-2);
    EXPECT_NEAR(down.x - centre.x, 0, 2e-2);
  }
}

TEST_F(Camera_Test, ScreenToWorldUndoesWorldToScreenOverTheZoomRange) {
  place_camera({1500.5f, -2200.25f});
  const vec2 points[] = {{0, 0}, {1500.5f, -2200.25f}, {-40960, 81920}, {3.75f, -9.5f}, {9000, 9000}};
  for (const f32 zoom : {0.1f, 0.25f, 0.5f, 1.0f, 1.75f, 3.0f, 6.5f, 10.0f}) {
    camera.zoom = zoom;
    for (const vec2 p : points) {
      SCOPED_TRACE(testing::Message() << "zoom " << zoom << " p " << p.x << "," << p.y);
      const vec2 s = world_to_screen(p);
      // The closed form the matrices must agree with.
      EXPECT_NEAR(s.x, (p.x - camera.pos.x) * zoom + 960, std::fabs(s.x) * 1e-5 + 1e-2);
      EXPECT_NEAR(s.y, (p.y - camera.pos.y) * zoom + 540, std::fabs(s.y) * 1e-5 + 1e-2);
      const vec2 back = screen_to_world(s);
      // Float rounding grows with the coordinates' size and with zooming out.
      const f32 magnitude = std::fabs(p.x) + std::fabs(p.y) + std::fabs(camera.pos.x) + std::fabs(camera.pos.y);
      // Zooming in does not tighten the tolerance, hence the min. For (9000, 9000) at zoom 0.1 it
      // is 21701.75 × 0.000001 / 0.1, about 0.22 world pixels.
      const f32 tolerance = (magnitude + 1) * 1e-6f / std::min(zoom, 1.0f);
      EXPECT_NEAR(back.x, p.x, tolerance);
      EXPECT_NEAR(back.y, p.y, tolerance);
    }
  }
}

TEST_F(Camera_Test, WheelStepsZoomAboutTheViewCentreWithinRange) {
  place_camera({300, -40});
  frame_input.mouse = {100, 900};
  // Each step multiplies the zoom by 1.03125, and 1.03125 to the seventh power is about 1.2404.
  // The mouse is off centre on purpose: the position must stay put, so the zoom is about the view
  // centre and not the cursor.
  for (int i = 0; i < 7; ++i) camera_apply_wheel_step(1);
  EXPECT_NEAR(camera.zoom, 1.24f, 0.005f);
  EXPECT_EQ(camera_position(), (vec2{300, -40}));
  // The mouse world position follows the new zoom.
  const vec2 expected = (vec2{100, 900} - vec2{960, 540}) / camera.zoom + vec2{300, -40};
  EXPECT_NEAR(frame_input.mouse_in_world.x, expected.x, 1e-2);
  EXPECT_NEAR(frame_input.mouse_in_world.y, expected.y, 1e-2);

  const f32 before = camera.zoom;
  camera_apply_wheel_step(0);
  EXPECT_EQ(camera.zoom, before);
  camera_apply_wheel_step(-120);  // one step whatever the amount
  EXPECT_FLOAT_EQ(camera.zoom, before - before * 0.03125f);

  // At either end of the range, 10 and 0.1, a further step outward must leave the zoom exactly at
  // the limit.
  camera.zoom = 10;
  camera_apply_wheel_step(1);
  EXPECT_EQ(camera.zoom, 10);
  camera.zoom = 0.1f;
  camera_apply_wheel_step(-1);
  EXPECT_EQ(camera.zoom, 0.1f);
}

TEST_F(Camera_Test, ChunkWindowAndTilesFloorTowardMinusInfinity) {
  struct Case {
    vec2 pos;
    s64 first;
    s64 last;
  };
  // The window is ten chunks wide with both ends included, and it shifts halfway through a chunk:
  // 511 still gives −5 to 4, 512 gives −4 to 5. At −513 it starts at −6; rounding toward zero
  // would give −5.
  for (const Case c : {Case{{0, 0}, -5, 4}, Case{{512, 512}, -4, 5}, Case{{511, 511}, -5, 4}, Case{{-513, -513}, -6, 3}}) {
    SCOPED_TRACE(testing::Message() << "pos " << c.pos.x);
    place_camera(c.pos);
    const Chunk_Rect window = camera_chunk_window();
    EXPECT_EQ(window.min, (vec2l{c.first, c.first}));
    EXPECT_EQ(window.max, (vec2l{c.last, c.last}));
  }
  // A one-pixel view at (−1, −1) sits in tile and chunk (−1, −1).
  client_viewport.canvas = {1, 1};
  place_camera({-1, -1});
  camera.zoom = 10;
  const Chunk_Rect tiles = camera_bounding_tiles(0);
  EXPECT_EQ(tiles.min, (vec2l{-1, -1}));
  EXPECT_EQ(tiles.max, (vec2l{-1, -1}));
  const Chunk_Rect chunks = camera_bounding_chunks(0);
  EXPECT_EQ(chunks.min, (vec2l{-1, -1}));
  EXPECT_EQ(chunks.max, (vec2l{-1, -1}));
  // Coarser levels of detail use their own tile size.
  const Chunk_Rect lod5 = camera_bounding_tiles(5);
  EXPECT_EQ(lod5.min, (vec2l{-1, -1}));
}

TEST_F(Camera_Test, ZoomedOutViewIsClippedToTheChunkWindow) {
  camera.zoom = 0.1f;
  for (const vec2 pos : {vec2{0, 0}, vec2{512, 512}, vec2{-100000, 37000.5f}, vec2{1023, -1}}) {
    SCOPED_TRACE(testing::Message() << "pos " << pos.x << "," << pos.y);
    place_camera(pos);
    const Chunk_Rect view = camera_bounding_chunks(0);
    // 9600 world px either side of the camera: about 9.4 chunks.
    EXPECT_GE(view.max.x - view.min.x, 18);
    EXPECT_GE(view.max.y - view.min.y, 10);
    const Chunk_Rect window = camera_chunk_window();
    const Chunk_Rect render = bounding_box_to_render();
    EXPECT_GE(render.min.x, window.min.x);
    EXPECT_GE(render.min.y, window.min.y);
    EXPECT_LE(render.max.x, window.max.x);
    EXPECT_LE(render.max.y, window.max.y);
    // The view is larger than the window on both axes, so what remains is the whole window. The
    // maximum is included, hence the + 1.
    EXPECT_EQ(render.max.x - render.min.x + 1, 10);
    EXPECT_EQ(render.max.y - render.min.y + 1, 10);
  }
  // At zoom 1 the view is narrower than the window and is not widened.
  camera.zoom = 1;
  // The view reaches 960 world pixels to each side and 540 up and down, less than one chunk, so it
  // touches only chunks −1 and 0.
  place_camera({0, 0});
  const Chunk_Rect render = bounding_box_to_render();
  EXPECT_EQ(render.min, (vec2l{-1, -1}));
  EXPECT_EQ(render.max, (vec2l{0, 0}));
}

TEST_F(Camera_Test, PanKeysCancelAndDiagonalsAreUnitLength) {
  const f64 dt = 0.01;
  // Opposite keys add up to no direction at all; the zero length must not spoil the velocity when
  // the direction is brought to unit length.
  frame_input.left = frame_input.right = true;
  update_camera(dt);
  EXPECT_EQ(camera.velocity.x, 0);
  EXPECT_EQ(camera.velocity.y, 0);
  EXPECT_EQ(camera_position(), (vec2{0, 0}));

  frame_input = VirtualInput{};
  frame_input.up = frame_input.right = true;
  update_camera(dt);
  // From rest: velocity = a × dt with |a| = acceleration.
  EXPECT_NEAR(camera.velocity.x, 8000 * dt / std::sqrt(2.0), 1e-3);
  EXPECT_NEAR(camera.velocity.y, -8000 * dt / std::sqrt(2.0), 1e-3);
  // The position moves by the velocity already updated in this step, about 56.6 × 0.01 = 0.57, not
  // by the one before it.
  EXPECT_NEAR(camera.pos.x, camera.velocity.x * dt, 1e-4);
  EXPECT_NEAR(camera.pos.y, camera.velocity.y * dt, 1e-4);

  // Released: the velocity decays by (1 − drag × dt).
  frame_input = VirtualInput{};
  const f32 before = camera.velocity.x;
  update_camera(dt);
  // With a drag of 11 and a step of 0.01 the factor is 0.89, so about 56.6 falls to 50.3.
  EXPECT_NEAR(camera.velocity.x, before * (1 - 11 * dt), 1e-3);
}

TEST_F(Camera_Test, MiddleButtonDragKeepsTheGrabbedPointUnderTheCursor) {
  camera.zoom = 2;
  place_camera({100, 100});
  frame_input.mouse = {1000, 600};
  const vec2 grabbed = screen_to_world(frame_input.mouse);
  frame_input.mouse_middle = true;
  frame_input.mouse_delta = {40, -20};
  // The cursor already stands at its new place when the camera is updated, and the delta says how
  // it got there.
  frame_input.mouse = frame_input.mouse + frame_input.mouse_delta;
  update_camera(0.016);
  // The drag is divided by the zoom and taken off the position: 100 − 40 / 2 = 80 and 100 + 20 / 2
  // = 110. The grabbed point has x = 120 before, and (1040 − 960) / 2 + 80 = 120 after.
  EXPECT_EQ(camera_position(), (vec2{80, 110}));
  const vec2 under = screen_to_world(frame_input.mouse);
  EXPECT_NEAR(under.x, grabbed.x, 1e-3);
  EXPECT_NEAR(under.y, grabbed.y, 1e-3);
}

TEST_F(Camera_Test, ServerPlacementStopsThePanAndKeepsTheZoom) {
  // A velocity left running would carry the camera away from the placed position on the next
  // update.
  camera.velocity = {300, -200, 0};
  camera.zoom = 3;
  place_camera({-64, 2048});
  EXPECT_EQ(camera.pos.x, -64);
  EXPECT_EQ(camera.pos.y, 2048);
  EXPECT_EQ(camera.velocity.x, 0);
  EXPECT_EQ(camera.velocity.y, 0);
  EXPECT_EQ(camera.zoom, 3);
  // Unlike place_camera(), this resets the zoom as well as the position.
  init_camera();
  EXPECT_EQ(camera_position(), (vec2{0, 0}));
  EXPECT_EQ(camera_zoom(), 1);
}

TEST_F(Camera_Test, ChunkIsRenderedNeedsTheRectangleAndTheTilemap) {
  init_tilemap();
  const Chunk_Rect rect{{-2, -2}, {1, 1}};
  // Inside the rectangle, but the chunk has not been created yet.
  EXPECT_FALSE(chunk_is_rendered(make_chunk_key(0, 0), rect));
  ASSERT_NE(init_chunk(make_chunk_key(0, 0)), nullptr);
  ASSERT_NE(init_chunk(make_chunk_key(2, 0)), nullptr);
  EXPECT_TRUE(chunk_is_rendered(make_chunk_key(0, 0), rect));
  // This chunk exists, but x = 2 lies beyond the rectangle's last column, 1.
  EXPECT_FALSE(chunk_is_rendered(make_chunk_key(2, 0), rect));
  // Both corners belong to the rectangle, so equal corners still hold one chunk.
  EXPECT_TRUE(chunk_is_rendered(make_chunk_key(0, 0), Chunk_Rect{{0, 0}, {0, 0}}));
  // The fixture does not touch the tilemap, so the chunks made here are dropped by the test
  // itself.
  reset_tilemap_chunk_storage();
}

}  // namespace camera_test
