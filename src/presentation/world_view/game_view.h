#pragma once
// The game view: the world is drawn at the game resolution into the "game_view" render target,
// and this module decides where that image lands. Letterboxed over the whole window, blitted to
// the swap chain as the frame's last command; or, while the debug interface is shown, as an image
// inside the developer window "Game View". It keeps the shell's viewport in step with that
// choice (so the mouse maps onto game pixels), clears the target at the start of each frame and
// answers whether the mouse belongs to the world or to the debug interface.
// State: main thread only; the globals live for the program (reset_game_view for tests).
#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"

// Where the image lands in an area (pixels of that area): the game resolution scaled to fit,
// centred. Zero size (and the area's centre) when a side of the area is below 1.
struct Letterbox_Fit {
  vec2 offset{};
  vec2 size{};
};
// Each side of `game_resolution` counts as at least 1.
Letterbox_Fit letterbox_fit(vec2 game_resolution, vec2 area);

// Smaller images are not shown in the developer window (window pixels, each side).
constexpr f32 GAME_VIEW_MIN_IMAGE_SIDE = 32;
// The developer window's size when it first appears.
constexpr vec2 GAME_VIEW_WINDOW_FIRST_SIZE{960, 540};
// The sort layer of the blit to the swap chain: after every other command of the frame.
constexpr u32 GAME_VIEW_PRESENT_LAYER = 5;
constexpr s32 GAME_VIEW_PRESENT_DEPTH = 2147483647;
// The clear of the target, before everything else drawn into it.
constexpr u32 GAME_VIEW_CLEAR_LAYER = 0;
constexpr s32 GAME_VIEW_CLEAR_DEPTH = -2000000;
// The background, sRGB (71, 171, 169), converted to linear.
vec4 game_view_clear_colour();

// Top-left corner of the image inside the "Game View" window, window pixels.
extern vec2 game_view_image_pos;
// Its size, window pixels; (0, 0) while the window is collapsed or hidden or the target is not
// ready.
extern vec2 game_view_image_size;
// The viewport follows the image in the "Game View" window rather than the whole window.
extern bool game_view_active;
// The mouse is over that image this frame.
extern bool game_view_hovered;
// The window drew the image this frame; cleared at the start of every UI pass.
extern bool game_view_drawn;

// What the game view reads from the debug interface, which owns the switch. Empty: never shown.
struct Game_View_Ports {
  bool (*debug_interface_shown)() = nullptr;
};
QUORLS_PORT_SLOTS(Game_View_Ports, debug_interface_shown);
extern Game_View_Ports game_view_ports;
bool game_view_debug_interface_shown();

// The input pass, before the events are pumped and after the display settings are reconciled:
// active when the debug interface is shown and the last image was at least 32 × 32.
void game_view_sync_viewport();
// The developer window "Game View"; the debug interface calls it each UI frame while shown.
void game_view_window();
// Right after the UI pass: active exactly when the window drew the image this frame.
void game_view_finalize_ui_frame();
// The image would land 1:1 over the whole window (the game resolution is the window's framebuffer
// size) and the developer window did not show it this frame: the frame then draws straight into
// the swap chain, whose first pass clears it to the same colour, sparing a window-sized clear and
// copy (on a CPU device each costs milliseconds).
bool game_view_straight_to_swapchain();
// The first world step of the frame's commands: draw into the target and clear it, or, while it
// is not valid or the image goes straight to the swap chain, into the swap chain.
void game_view_begin_render();
// The last step of the frame's commands: the target blitted letterboxed into the swap chain,
// unless the developer window showed it, it is not valid or the frame went straight there.
void game_view_present_to_swapchain();
// Whether the mouse points into the world rather than at the debug interface.
bool game_view_wants_game_mouse();

// Fills the shell's game-view slots (client_hooks).
void install_game_view();
// The globals back to program start (tests).
void reset_game_view();
