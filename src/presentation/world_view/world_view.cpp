// The world view's installation into the shell (see world_view.h).
#include "presentation/world_view/world_view.h"

#include "engine/renderer/fog/fog_of_war.h"
#include "presentation/music_player/music_player.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/cloud_noise.h"
#include "presentation/world_view/day_night.h"
#include "presentation/world_view/game_view.h"
#include "presentation/world_view/lighting_inputs.h"
#include "presentation/world_view/minimap.h"
#include "presentation/world_view/terrain_cells.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

// Connects the world view to the shell by storing functions in shared port and hook tables, which
// other code then calls without including this layer. Most slots take a function directly; the fog
// of war has its own window type, so three of its slots get small adapters. The chunk lifecycle
// and the game view do their own installation in the middle of the sequence. Nothing is drawn or
// loaded by the assignments themselves.
void install_world_view() {
  Client_Chunk_Render_Port& render = client_chunk_render_port;
  render.init_terrain_visual_texture_cell_table = prepare_terrain_visual_cells;
  render.get_chunk_render_data = get_chunk_render_data;
  render.chunk_render_work_matches = chunk_render_work_matches;
  render.reconcile_chunk_terrain_borders = reconcile_chunk_terrain_borders;
  render.generate_chunk_render_data_async = generate_chunk_render_data_async;
  client_hooks.init_camera = init_camera;
  client_hooks.camera_position = camera_position;
  client_hooks.camera_zoom = camera_zoom;
  client_session_port.place_camera = place_camera;
  install_chunk_lifecycle();
  // The fog's slot wants two output tiles where the camera returns a rectangle, so the lambda
  // splits it into its corners.
  fog_of_war_ports.camera_bounding_tiles = [](s64 lod, vec2l* min_tile, vec2l* max_tile) {
    const Chunk_Rect tiles = camera_bounding_tiles(lod);
    *min_tile = tiles.min;
    *max_tile = tiles.max;
  };
  fog_of_war_ports.camera_chunk_window = [] {
    const Chunk_Rect w = camera_chunk_window();
    // The order is x0, y0, x1, y1, minimum corner first. The next adapter rebuilds a Chunk_Rect
    // from the same four fields, so a window handed out here comes back as the same rectangle.
    return Fog_Chunk_Window{w.min.x, w.min.y, w.max.x, w.max.y};
  };
  fog_of_war_ports.chunk_is_visually_presented = [](vec2l chunk, Fog_Chunk_Window w) {
    return chunk_is_visually_presented(chunk_key{chunk.x, chunk.y}, Chunk_Rect{{w.x0, w.y0}, {w.x1, w.y1}});
  };
  client_hooks.init_minimap = init_minimap;
  top_right_hud_port().minimap_sprite = minimap_hud_sprite;
  // The lambda takes no arguments and drops any result, so the hook's signature need not match the
  // function's.
  client_hooks.generate_cloud_noise_texture = [] { generate_cloud_noise_texture(); };
  fog_of_war_ports.cloud_noise_volume = cloud_noise_volume;
  client_hooks.world_clock_render_phase = world_clock_render_phase;
  install_game_view();
  client_hooks.render_radiance_cascade_inputs = render_radiance_cascade_inputs;
  client_hooks.render_radiance_cascade_inspector = render_radiance_cascade_inspector;
}
