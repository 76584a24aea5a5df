#pragma once
// One frame of the client: the frame time, the network pump, input, the finished chunk jobs,
// the fixed game steps, the UI and render commands, submission and the frame's close.
// State: main thread only.
#include "engine/base.h"

// One whole frame; false when the loop must end (the player quit or a fatal error).
bool run_frame();

void frame_start();
void update_presentation();
void render(f64 update_ms);
void ui();
void build_render_commands();
// 0 success, 1 failure (logged; the loop ends).
u8 submit_frame();
void finish_frame();
void apply_pending_ui_scaling();

// The renderer's frame submission: 0 when the frame was encoded, executed and presented;
// 1 on failure, also when graphics are not initialised.
u8 renderer_submit_frame();
