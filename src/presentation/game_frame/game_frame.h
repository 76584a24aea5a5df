#pragma once
// The world side of the game screen while the player is in the world: the per-frame update,
// the fixed-step update (camera, camera-position saves, routing to the camera's owner, quorl
// animation) and the world render pass (terrain, minimap, creatures, blocks, loose items, fog)
// with its terrain level of detail. The shell calls these through its slots, only while PLAYING.
// State: the camera-save throttle below and the tilemap's LOD fields; main thread only.
#include "engine/base.h"
#include "engine/math.h"

// The camera position the last save sent and the client_time it went at. Before any position
// was received or sent: the origin and -1000, so the first save goes once the camera is a tile
// away from the origin. The receivers of a server position reset both.
extern vec2 last_saved_camera_pos;
extern f64 last_camera_save_time;

// At least 2 s of client_time since the last save, and the camera at least 32 px (one tile) from
// the position it sent.
bool client_camera_position_needs_save();
// Sends the camera position when the test above holds and remembers it.
void client_maybe_save_camera_position();
// The save throttle starts over from a position the server gave (login, camera snapshot).
void reset_camera_save_baseline(vec2 position, f64 now);

// Once per frame before the fixed steps: the hover square follows the cursor.
void game_pre_update();
// The selection box while a drag is under way, else the hover square unless the mouse is over
// the UI.
void draw_tile_marker();
// One fixed step of dt seconds.
void game_update(f32 dt);
// Queues the world's render commands for the frame.
void game_render();

// Fills the shell's game update and render slots and the session's camera-save reset; the program calls it after
// install_world_view, before the shell starts.
void install_game_frame();
