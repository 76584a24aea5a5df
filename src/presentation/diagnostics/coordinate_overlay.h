#pragma once
// The coordinate diagnostics overlay: while the debug overlay switch (coordinate_overlay_enabled,
// F3) is on, the world pass runs the coordinate self-checks, then draws the tile and chunk grid
// with the world axes, the simulation-unit topology, a generated test pattern through three
// render paths (world sprite, terrain chunk quad, window sprite) and the window-space marks, so
// that a path that mirrors or swaps an axis shows at once.
// State: main thread only; the pattern texture, sheet, sprites and quad are made once at start-up.

// Start-up, once, after the chunk-generation groups start: the pattern texture and the rest.
void init_coordinate_diagnostics();
// The world pass, once per frame while the overlay is on.
void coordinate_diagnostics_render();
