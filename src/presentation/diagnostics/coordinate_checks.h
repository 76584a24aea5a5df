#pragma once
// The coordinate self-checks the overlay runs first every frame while it is on: the camera's
// world/screen conversions against each other and against the world's conventions (+x right,
// +y down, the camera at the game view's centre), the terrain levels of detail, the corner-cell
// table's determinism and the chunk/local tile round trips. A failed check is reported through
// the assertion report without stopping: the remaining checks, and the frame, go on.
// State: none of its own; reads the camera and the game resolution (main thread only).
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"

// What the checks run against: the camera's position, zoom, the game resolution and the two
// conversions. The live camera's values come from coordinate_check_inputs_from_camera.
struct Coordinate_Check_Inputs {
  vec2 camera_pos{0, 0};
  f32 zoom = 1;
  vec2 resolution{1, 1};
  vec2 (*world_to_screen)(vec2) = nullptr;
  vec2 (*screen_to_world)(vec2) = nullptr;
};
Coordinate_Check_Inputs coordinate_check_inputs_from_camera();

// All checks against the live camera.
void coordinate_diagnostics_run_checks();
// All checks against the given inputs (both conversions must be set).
void coordinate_diagnostics_run_checks(const Coordinate_Check_Inputs& inputs);

// More than 0.05 apart on x, or else on y (exactly 0.05 is still the same); a NaN differs.
bool coordinate_check_vectors_differ(vec2 computed, vec2 expected);
// Reports `message` as a non-fatal assertion failure when the vectors differ; true when they agree.
bool coordinate_check_near(vec2 computed, vec2 expected, std::string_view message);
