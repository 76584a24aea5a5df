#pragma once
// The simulation-unit topology drawn over the world while the coordinate overlay is on: one
// square per unit of the client's latest topology snapshot (client_session's
// topology_debug_units), coloured by the node that simulates it (red while the unit is not
// ready), with a label naming node, unit and size once the square is at least 110 game-view
// pixels wide. Nothing is drawn for an empty list.
// State: none; main thread only (reads the snapshot list and the camera, appends render commands).
#include "engine/base.h"
#include "engine/math.h"

// A square's side on screen below this many game-view pixels gets no label.
constexpr f32 TOPOLOGY_LABEL_MIN_SCREEN_SIDE = 110;
constexpr f32 TOPOLOGY_LABEL_POINTS = 18;

// The unit's colour: red when not ready, otherwise one of four by the node id's 64-bit FNV-1a
// hash modulo 4 (index 1 for an empty id), so all units of one node share a colour.
vec4 topology_unit_colour(bool ready, const u8* owner_node_id, s64 owner_node_id_count);

// Four world-space lines per unit and at most one label, at draw layer 3, into the frame's
// render command list.
void topology_debug_render();
