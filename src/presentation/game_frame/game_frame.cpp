// The game frame (see game_frame.h).
#include "presentation/game_frame/game_frame.h"

#include <algorithm>
#include <cmath>

#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/sprite/sprite.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/minimap.h"
#include "presentation/world_view/terrain_render.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

vec2 last_saved_camera_pos{0, 0};
f64 last_camera_save_time = -1000.0;

namespace {

constexpr f64 CAMERA_SAVE_INTERVAL_SECONDS = 2.0;
constexpr f64 CAMERA_SAVE_DISTANCE = 32.0;
constexpr vec4 WHITE{1, 1, 1, 1};

void draw_world_sprite(const Sprite* sprite, vec2 position) {
  render_sprite(sprite, position, 1.0f, RENDER_ORDER_Y_SORTED, WHITE, 0.0f, COMMAND_SPACE_WORLD);
}

// The creatures of one kind that are not destroyed (frozen ones included) and stand in a chunk
// presented in the visible rectangle, each drawn at its chunk's fade.
template <typename Kind, typename Draw>
void draw_creatures(Chunk_Rect visible, Draw draw) {
  for (Kind& creature : client_entity_storage_array<Kind>()) {
    if (static_cast<u8>(creature.entity.lifecycle_state) & static_cast<u8>(ENTITY_STATE::DESTROYED)) continue;
    const vec2 p = creature.entity.p;
    const chunk_key chunk = world_to_chunk(p);
    if (!chunk_is_visually_presented(chunk, visible)) continue;
    sprite_opacity_multiplier = chunk_presentation_alpha(chunk);
    draw(creature, p);
  }
}

}  // namespace

bool client_camera_position_needs_save() {
  if (client_time - last_camera_save_time < CAMERA_SAVE_INTERVAL_SECONDS) return false;
  const vec2 camera = camera_position();
  const f32 dx = camera.x - last_saved_camera_pos.x;
  const f32 dy = camera.y - last_saved_camera_pos.y;
  return std::sqrt(static_cast<f64>(dx * dx + dy * dy)) >= CAMERA_SAVE_DISTANCE;
}

void client_maybe_save_camera_position() {
  if (!client_camera_position_needs_save()) return;
  const vec2 camera = camera_position();
  submit_camera_position_save(camera);
  last_saved_camera_pos = camera;
  last_camera_save_time = client_time;
}

void reset_camera_save_baseline(vec2 position, f64 now) {
  last_saved_camera_pos = position;
  last_camera_save_time = now;
}

u64 resolve_terrain_lod() {
  tilemap.auto_terrain_lod = auto_terrain_lod_for_zoom(camera.zoom);
  s32 lod = tilemap.auto_terrain_lod;
  if (!tilemap.terrain_lod_auto) {
    tilemap.manual_terrain_lod = std::clamp(tilemap.manual_terrain_lod, 0, 5);
    lod = tilemap.manual_terrain_lod;
  }
  tilemap.resolved_terrain_lod = lod;
  return static_cast<u64>(lod);
}

void game_update(f32 dt) {
  update_camera(dt);
  client_maybe_save_camera_position();
  client_maybe_route_camera_to_owner(camera_position());
}

void game_render() {
  const u64 lod = resolve_terrain_lod();
  {
    timed("Submit Terrain");
    render_tilemap(static_cast<s64>(lod));
  }
  update_minimap();
  const Chunk_Rect visible = visible_chunk_rect();
  {
    timed("Submit Entities");
    draw_creatures<Cart>(visible, [](Cart& cart, vec2 p) {
      draw_world_sprite(&cart.shadow, p + vec2{0, -4});
      draw_world_sprite(&cart.sprite, p);
    });
    draw_creatures<Cow>(visible, [](Cow& cow, vec2 p) {
      draw_world_sprite(&cow.shadow, p + vec2{0, -4});
      draw_world_sprite(&cow.sprite, p);
    });
    draw_creatures<Pig>(visible, [](Pig& pig, vec2 p) {
      draw_world_sprite(&pig.shadow, p + vec2{0, 8});
      draw_world_sprite(&pig.sprite, p);
    });
  }
  sprite_opacity_multiplier = 1.0f;
  {
    timed("Submit Fog");
    render_fog_of_war(&fog_of_war, true);
  }
}

void install_game_frame() {
  client_hooks.game_update = game_update;
  client_hooks.game_render = game_render;
  client_session_port.reset_camera_save_baseline = reset_camera_save_baseline;
}
