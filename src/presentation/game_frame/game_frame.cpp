// The game frame (see game_frame.h).
#include "presentation/game_frame/game_frame.h"

#include <algorithm>
#include <cmath>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/ui/ui_node.h"
#include "engine/renderer/sprite/sprite.h"
#include "game/world/chunk.h"
#include "game/item/item_pool.h"
#include "game/world/coordinates.h"
#include "presentation/diagnostics/coordinate_overlay.h"
#include "presentation/diagnostics/item_diagnostics.h"
#include "presentation/interaction/input_fold.h"
#include "presentation/interaction/selection.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_blocks.h"
#include "presentation/world_view/minimap.h"
#include "presentation/world_view/object_render.h"
#include "presentation/world_view/terrain_render.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

// Runs the client's per-frame work on the world through hooks that install_game_frame fills in.
// The update step moves the camera, saves its position when due and animates the quorls. The
// render step submits terrain, tile marker, creatures, blocks, loose items, fog and diagnostics in
// that order. Creatures, blocks and items are culled by one visible chunk rectangle, and fading
// goes through the global sprite_opacity_multiplier, which has to return to 1 between the passes.
// These two variables hold the baseline for the next camera save.
vec2 last_saved_camera_pos{0, 0};
// Far enough in the past that the interval does not hold back a first save when client_time starts
// near zero.
f64 last_camera_save_time = -1000.0;

namespace {

constexpr f64 CAMERA_SAVE_INTERVAL_SECONDS = 2.0;
constexpr f64 CAMERA_SAVE_DISTANCE = 32.0;

// Tests the one bit instead of comparing the whole value, since other state bits may be set
// alongside it.
bool destroyed(const Entity& entity) {
  return static_cast<u8>(entity.lifecycle_state) & static_cast<u8>(ENTITY_STATE::DESTROYED);
}

// The creatures of one kind that are not destroyed (frozen ones included) and stand in a chunk
// presented in the visible rectangle, each drawn at its chunk's fade.
template <typename Kind>
void draw_creatures(const Presented_Chunk_Fades& presented) {
  for (const Kind& creature : client_entity_storage_array<Kind>()) {
    if (destroyed(creature.entity)) continue;
    const f32 fade = presented.fade(world_to_chunk(creature.entity.p));
    // A negative fade marks a chunk that is not presented, so the creature is skipped instead of
    // being drawn at zero opacity.
    if (fade < 0) continue;
    // Set before render, which takes no opacity argument. It keeps the last creature's fade
    // afterwards, so the caller has to reset it.
    sprite_opacity_multiplier = fade;
    render(&creature);
  }
}

// Only stacks lying in the world; those a creature, workshop or exchange holds are drawn (or not)
// by their holder. A stack without a known tile is drawn unfaded and unculled.
void draw_loose_items(Chunk_Rect visible, bool diagnose) {
  // Stacks and placements are parallel arrays: index i in one describes the same item as index i
  // in the other, which is why their counts are compared first.
  ItemPool& pool = client_item_pool;
  quorls_assert(pool.stacks.count == pool.placements.count, "client item pool has % stacks but % placements",
                pool.stacks.count, pool.placements.count);
  for (s64 i = 0; i < pool.stacks.count; i++) {
    const ItemStack& stack = pool.stacks[i];
    if (static_cast<u8>(stack.state) & static_cast<u8>(ITEM_STATE::DESTROYED)) continue;
    // The index test comes first, so placements is never read past its end even if the counts
    // differ.
    if (i >= pool.placements.count || pool.placements[i].owner.kind != OWNER_KIND::SIMULATION_UNIT) continue;
    world_tile tile{};
    f32 fade = 1.0f;
    if (get_item_pos(stack.id, &tile)) {
      const chunk_key chunk = world_tile_chunk(tile);
      if (!chunk_is_visually_presented(chunk, visible)) continue;
      fade = chunk_presentation_alpha(chunk);
    }
    sprite_opacity_multiplier = fade;
    render_item(&stack);
    // Passes the same rectangle that the culling above used, so the logged lines can be checked
    // against it.
    if (diagnose) log_item_render_diagnostics(&stack, {visible.min.x, visible.min.y, visible.max.x, visible.max.y});
  }
}

}  // namespace

bool client_camera_position_needs_save() {
  // Both limits must be met: at least 2 seconds since the last save and a straight distance of at
  // least 32. A move of 20 by 25 is about 32.02 and counts; 20 by 20 is about 28.3 and does not.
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
  // The baseline moves only together with a save, so slow drifting adds up until it reaches the
  // distance.
  last_saved_camera_pos = camera;
  last_camera_save_time = client_time;
}

// After this the next save needs the full interval counted from `now` and the full distance from
// `position`.
void reset_camera_save_baseline(vec2 position, f64 now) {
  last_saved_camera_pos = position;
  last_camera_save_time = now;
}

void game_update(f32 dt) {
  // Comes first, so that the save check and the routing below work with this frame's camera
  // position.
  update_camera(dt);
  client_maybe_save_camera_position();
  client_maybe_route_camera_to_owner(camera_position());
  debug_tick_spawn_quorl(dt);
  // Frozen quorls keep moving their legs: only a destroyed one is left alone.
  for (Quorl& quorl : client_entity_storage_array<Quorl>()) {
    if (!destroyed(quorl.entity)) update_entity_animation(&quorl, dt);
  }
}

void game_pre_update() { update_hover_square(); }

void draw_tile_marker() {
  // A drag shows its box even over the HUD; the hover square only where the world has the mouse.
  Square marker;
  marker.colour = vec4{1, 1, 1, 1};
  if (selecting) {
    marker.corner_a = selection_box_min;
    marker.corner_b = selection_box_max;
  } else if (!ui_mouse_over_ui) {
    marker.corner_a = hover_square_min;
    marker.corner_b = hover_square_max;
  } else {
    // Over the HUD and without a drag no marker is submitted at all.
    return;
  }
  render_square(&marker);
}

void game_render() {
  // Resolved once per frame and used for both terrain and blocks, so the two are drawn at the same
  // level.
  const u64 lod = resolve_terrain_lod();
  {
    timed("Submit Terrain");
    render_tilemap(static_cast<s64>(lod));
  }
  update_minimap();
  draw_tile_marker();
  const Chunk_Rect visible = visible_chunk_rect();
  {
    timed("Submit Entities");
    // Thousands of creatures stand in a few chunks: each chunk is looked up once.
    const Presented_Chunk_Fades presented(visible);
    draw_creatures<Cart>(presented);
    draw_creatures<Cow>(presented);
    draw_creatures<Quorl>(presented);
    draw_creatures<Pig>(presented);
  }
  // The creature pass leaves the fade of its last creature behind, which would otherwise carry
  // over into the blocks.
  sprite_opacity_multiplier = 1.0f;
  Chunk_Block_Counts blocks;
  {
    timed("Submit Blocks");
    // Both ends are included: rows 2 to 4 are three rows.
    for (s64 y = visible.min.y; y <= visible.max.y; y++) {
      for (s64 x = visible.min.x; x <= visible.max.x; x++) {
        const chunk_key key = make_chunk_key(x, y);
        // Tested before get_chunk, so chunks that are not presented are neither looked up nor
        // counted.
        if (!chunk_is_visually_presented(key, visible)) continue;
        const Chunk_Block_Counts counts = render_blocks_for_chunk(get_chunk(key), static_cast<s64>(lod));
        blocks.blocks_seen += counts.blocks_seen;
        blocks.under_construction += counts.under_construction;
      }
    }
  }
  // A block count, not milliseconds: the metric report shows how many blocks a frame walks.
  metric_accumulate(std::source_location::current(), __func__, static_cast<f64>(blocks.blocks_seen));
  sprite_opacity_multiplier = 1.0f;
  // Limits the line to one frame in 60, and to frames in which blocks were seen.
  if (current_thread_log_level() == VERY_VERBOSE && blocks.blocks_seen > 0 && frame_number % 60 == 0) {
    log_very_verbose(Log_Subsystem::NONE, "[Render] lod=% blocks_seen=% (% under construction)", lod,
                     blocks.blocks_seen, blocks.under_construction);
  }
  {
    timed("Submit Items");
    // Decided once for the pass, so the storage line and the lines for single items appear in the
    // same frame.
    const bool diagnose_items = current_thread_log_level() == VERY_VERBOSE && frame_number % 60 == 0;
    if (diagnose_items) log_item_render_storage_diagnostics();
    draw_loose_items(visible, diagnose_items);
  }
  sprite_opacity_multiplier = 1.0f;
  {
    timed("Submit Fog");
    render_fog_of_war(&fog_of_war, true);
  }
  {
    timed("Submit Coordinate Diagnostics");
    coordinate_diagnostics_render();
  }
}

// The shell reaches this code only through these pointers, so nothing here is called by it until
// they are set. Setting them replaces whatever was installed before.
void install_game_frame() {
  client_hooks.game_update = game_update;
  client_hooks.game_render = game_render;
  client_hooks.game_pre_update = game_pre_update;
  client_session_port.reset_camera_save_baseline = reset_camera_save_baseline;
}
