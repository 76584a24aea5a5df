#pragma once
// Radiance-cascade test state: the settings, the target handles, the counters and state-line
// memory, the frame state and the frame's commands and render-target state saved or emptied
// around each test, and nine stand-in targets that pass the validity test without a GPU (their
// resource pointer is never followed).
#include <gtest/gtest.h>

#include "engine/graphics/encode/immediate.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/render_target_stand_in.h"

namespace radiance_testing {

inline RenderTarget complete_target(s32 width, s32 height) { return stand_in_render_target(width, height); }

class Radiance_State : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = rc_settings;
    saved_targets_ = rc_targets;
    saved_frame_ = render_frame_state;
    rc_settings = Rc_Settings{};
    rc_targets = Rc_Targets{};
    empty_frame();
  }
  void TearDown() override {
    empty_frame();
    rc_settings = saved_settings_;
    rc_targets = saved_targets_;
    render_frame_state = saved_frame_;
  }
  static void empty_frame() {
    rc_counters = Rc_Counters{};
    rc_status = Rc_Status{};
    immediate_session = Immediate_Session{};
    begin_frame();
    render_clip = {};
    render_target_state = {};
  }

  // All nine handles set to complete targets: the cascades are ready while enabled.
  void install_complete_targets() {
    scene_ = complete_target(1920, 1080);
    rc_targets.scene = &scene_;
    for (s32 i = 0; i < RC_FIELD_LEVELS; i++) {
      fields_[i] = complete_target(1296 >> i, 729 >> i);
      rc_targets.fields[i] = &fields_[i];
    }
    for (s32 j = 0; j < RC_CASCADE_TARGETS; j++) {
      cascades_[j] = complete_target(960, 540);
      rc_targets.cascades[j] = &cascades_[j];
    }
  }

  // The frame state with only what the projections and probe placement read.
  static void set_view(s32 width, s32 height, f32 zoom, vec3 camera) {
    renderer_set_frame_state(nullptr, width, height, 1, 1, {0, 0}, camera, zoom, 0, 0, 0);
  }

  RenderTarget scene_, fields_[RC_FIELD_LEVELS], cascades_[RC_CASCADE_TARGETS];

 private:
  Rc_Settings saved_settings_;
  Rc_Targets saved_targets_;
  RenderFrameState saved_frame_;
};

}  // namespace radiance_testing
