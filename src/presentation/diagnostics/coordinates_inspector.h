#pragma once
// The World Inspector's "Coordinates" tab: the camera, the visible world rectangle, the window
// and drawable sizes, the mouse through every coordinate space and the hovered chunk's
// simulation unit, read-only.
// State: none; main thread only, inside the Dear ImGui frame.

// The tab's lines, into the current Dear ImGui window.
void coordinate_diagnostics_panel();
