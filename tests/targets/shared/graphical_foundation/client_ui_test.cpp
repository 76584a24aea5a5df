// The toolkit's world port as the shell fills it from its input events: the pointer in canvas
// pixels through the pixel density and the letterboxed viewport, the frame's motion summed, the
// buttons held from press to release.
#include "targets/shared/graphical_foundation/client_ui.h"

#include <gtest/gtest.h>

#include "engine/input/input_events.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace client_ui_test {

class Client_UI : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_metrics_ = window_metrics;
    saved_viewport_ = client_viewport;
    // A 1000 × 500 framebuffer at density 2 showing an 800 × 400 canvas at 1.25 × from x 0,
    // y 0: canvas = (window units × 2 − offset) × 0.8.
    window_metrics.pixel_density = 2;
    client_viewport = {{800, 400}, {0, 0}, {1000, 500}};
    client_ui_input = {};
    input_events.clear();
    install_client_ui_ports();
  }
  void TearDown() override {
    window_metrics = saved_metrics_;
    client_viewport = saved_viewport_;
    client_ui_input = {};
    input_events.clear();
    ui_world_port() = {};
    ui_reset();
  }
  static void event(INPUT_EVENT_KIND kind, vec2 position, vec2 motion = {}, MOUSE_BUTTON button = MOUSE_BUTTON::LEFT) {
    InputEvent e;
    e.kind = kind;
    e.position = position;
    e.motion = motion;
    e.button = button;
    input_events.push_back(e);
  }

  Window_Metrics saved_metrics_;
  Client_Viewport saved_viewport_;
};

TEST_F(Client_UI, WindowPointsBecomeCanvasPixelsThroughDensityAndViewport) {
  EXPECT_EQ(window_to_canvas({250, 125}), (vec2{400, 200}));
  client_viewport = {{800, 400}, {100, 0}, {800, 400}};  // pillarboxed: 100 framebuffer pixels each side
  EXPECT_EQ(window_to_canvas({50, 10}), (vec2{0, 20}));
  EXPECT_EQ(window_to_canvas({450, 10}), (vec2{800, 20}));
}

TEST_F(Client_UI, TheFramesEventsGiveThePointerItsMotionAndTheHeldButtons) {
  event(INPUT_EVENT_KIND::MOUSE_MOTION, {100, 50}, {10, 5});
  event(INPUT_EVENT_KIND::MOUSE_MOTION, {110, 55}, {10, 5});
  event(INPUT_EVENT_KIND::BUTTON_DOWN, {110, 55});
  event(INPUT_EVENT_KIND::BUTTON_DOWN, {110, 55}, {}, MOUSE_BUTTON::RIGHT);
  event(INPUT_EVENT_KIND::BUTTON_UP, {110, 55}, {}, MOUSE_BUTTON::RIGHT);
  fold_client_ui_input();
  EXPECT_EQ(ui_port_mouse(), (vec2{176, 88}));
  EXPECT_EQ(ui_port_mouse_delta(), (vec2{32, 16}));
  EXPECT_TRUE(ui_port_mouse_left_held());
  EXPECT_FALSE(ui_port_mouse_right_held());

  // A frame without events: no motion, the left button still held; then its release.
  input_events.clear();
  fold_client_ui_input();
  EXPECT_EQ(ui_port_mouse_delta(), (vec2{0, 0}));
  EXPECT_TRUE(ui_port_mouse_left_held());
  event(INPUT_EVENT_KIND::BUTTON_UP, {120, 60});
  fold_client_ui_input();
  EXPECT_FALSE(ui_port_mouse_left_held());
  EXPECT_EQ(ui_port_mouse(), (vec2{192, 96}));
}

}  // namespace client_ui_test
