// The client's chunks from creation to eviction (see chunk_lifecycle.h).
#include "presentation/world_view/chunk_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/frame/primitives.h"
#include "game/block/block_release.h"
#include "game/item/item_pool.h"
#include "game/world/world_ports.h"
#include "generated/rpc_client_send.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_render_data.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_blocks.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

// Carries a client chunk from creation to eviction along two states, the chunk's own and its
// render data's. prepare_chunk creates the records and queues the tile job, then the render build;
// finalize_rendered_chunk_for_target makes the chunk READY and subscribes it;
// mark_chunk_initialized starts the fade that update_chunk_visibility moves along. chunk_suspended
// strips the replicated objects, both for a new login and for removal, and evict_distant_chunks
// removes far chunks. Queued work sits in the two pending lists, and render data still waiting or
// being built blocks removal. install_chunk_lifecycle binds these functions to the ports.
Array<generate_chunk_work*> pending_chunk_tile_work;
Array<generate_chunk_render_work*> pending_chunk_render_work;

// Named, not anonymous: the library is built in unity batches.
namespace chunk_lifecycle {

constexpr f32 CHUNK_PIXELS = 1024.0f;
constexpr vec4 SNAPSHOT_MISSING_COLOUR{1, 0, 1, 1};
constexpr vec4 UNOWNED_COLOUR{0.5f, 0.5f, 0.5f, 1};
constexpr vec4 UNIT_COLOURS[8] = {
    {0.9f, 0.3f, 0.3f, 1},   {0.3f, 0.7f, 0.9f, 1}, {0.4f, 0.85f, 0.4f, 1}, {0.95f, 0.8f, 0.3f, 1},
    {0.8f, 0.45f, 0.9f, 1},  {0.95f, 0.6f, 0.3f, 1}, {0.4f, 0.85f, 0.8f, 1}, {0.9f, 0.55f, 0.7f, 1},
};
// The overlay's texts are sized in pixels; the text commands take points (96 / 72 px each).
constexpr f32 UNIT_TEXT_POINTS = 18.0f * 72.0f / 96.0f;
// Points are pixels times 0.75, so 14.4 px gives 10.8 points here and 18 px gives 13.5 above.
constexpr f32 NODE_TEXT_POINTS = 14.4f * 72.0f / 96.0f;
constexpr RenderOrder OVERLAY_ORDER{3, 0};

// Both corners belong to the rectangle, so one with min equal to max holds exactly one chunk.
bool inside(Chunk_Rect rect, chunk_key key) {
  return key.x >= rect.min.x && key.x <= rect.max.x && key.y >= rect.min.y && key.y <= rect.max.y;
}

// Elapsed milliseconds since a stamp, -1 when never stamped and 0 when the clock is behind it.
f64 ms_since(f64 stamp, f64 now) {
  if (stamp <= 0) return -1;
  return now < stamp ? 0 : (now - stamp) * 1000.0;
}

// The state is read as a set of bits: either DESTROYED or FROZEN alone is enough to make this
// false.
bool creature_lives(const Entity& entity) {
  const u8 gone = static_cast<u8>(ENTITY_STATE::DESTROYED) | static_cast<u8>(ENTITY_STATE::FROZEN);
  return (static_cast<u8>(entity.lifecycle_state) & gone) == 0;
}

chunk_key chunk_of_position(vec2 p) {
  // The floor matters left of and above the origin: a cast alone rounds toward zero, so x = -10
  // would land in tile 0 instead of tile -1.
  const s64 tx = static_cast<s64>(std::floor(p.x / 32.0f));
  const s64 ty = static_cast<s64>(std::floor(p.y / 32.0f));
  return world_tile_chunk(make_world_tile(tx, ty));
}

// Adding 7 modulo 8 is a step back by one without going below zero: unit 1 takes colour 0, unit 8
// colour 7, and unit 9 starts over at colour 0.
vec4 unit_colour(u64 unit_id) { return unit_id == 0 ? UNOWNED_COLOUR : UNIT_COLOURS[(unit_id + 7) % 8]; }

void draw_chunk_debug_overlay(const Chunk* chunk, ChunkRenderData* data) {
  if (!chunk->authoritative_snapshot_ready) {
    data->debug_square.colour = SNAPSHOT_MISSING_COLOUR;
    render_square(&data->debug_square);
    return;
  }
  const vec4 colour = unit_colour(chunk->debug_unit_id);
  data->debug_square.colour = colour;
  render_square(&data->debug_square);
  const f32 x = static_cast<f32>(chunk->key.x) * CHUNK_PIXELS + 6;
  const f32 y = static_cast<f32>(chunk->key.y) * CHUNK_PIXELS;
  // The text commands keep their bytes until the frame is encoded: frame storage.
  const std::string_view unit = temporary_copy(tprint("u%", chunk->debug_unit_id));
  render_gpu_text_top_left(UNIT_TEXT_POINTS, unit, {x, y + 6}, colour, COMMAND_SPACE_WORLD, false, OVERLAY_ORDER);
  // At most 64 bytes of the node id are read, whatever the stored count says. The text is built
  // from pointer and length, so the id needs no terminator; a count of 0 selects the fallback
  // text.
  const u8 count = chunk->debug_node_id_count > 64 ? 64 : chunk->debug_node_id_count;
  const std::string_view node =
      count == 0 ? std::string_view("node unavailable")
                 : temporary_copy(std::string_view(reinterpret_cast<const char*>(chunk->debug_node_id), count));
  render_gpu_text_top_left(NODE_TEXT_POINTS, node, {x, y + 30}, colour, COMMAND_SPACE_WORLD, false, OVERLAY_ORDER);
}

template <typename Work>
void remove_pending(Array<Work*>& list, Work* work) {
  s64 i = 0;
  while (i < list.count) {
    if (list[i] == work) {
      list[i] = list[list.count - 1];
      list.count--;
    } else {
      i++;
    }
  }
}

// The work item owns its entity storage, which is reset before it is deleted. The pending list is
// not touched here: the caller takes the item off it or frees the whole list.
void free_tile_work(generate_chunk_work* work) {
  if (work->entities_to_copy) {
    reset_entity_storage(*work->entities_to_copy);
    delete work->entities_to_copy;
    work->entities_to_copy = nullptr;
  }
  delete work;
}

// Step 2 to 3 of the suspension: the live creatures standing in the chunk, with their stacks.
void drop_chunk_creatures(chunk_key key) {
  std::vector<u64> ids;
  // Only ids are gathered during the walk, because the removals below change the storage being
  // walked.
  for_each_entity_in_storage(client_entity_storage, [&](Entity& entity) {
    if (creature_lives(entity) && chunk_key_equal(chunk_of_position(entity.p), key)) {
      ids.push_back(static_cast<u64>(entity.id));
    }
  });
  for (u64 id : ids) {
    Entity* entity = find_entity_in_storage(client_entity_storage, id);
    if (!entity) continue;
    Array<ItemSlot>& slots = entity->item_slots.slots;
    // Takes stacks from the back. The loop ends because a successful remove_item_from_owner is
    // relied on to drop the slot from this same list.
    while (slots.count > 0) {
      // A stack that cannot be removed still loses its slot, so the loop ends.
      if (!remove_item_from_owner(slots[slots.count - 1].stack_id)) slots.count--;
    }
    // Comes before the removal because it works on the record, which is gone from the storage
    // after the next line.
    release_client_entity(*entity);
    remove_entity_from_storage(client_entity_storage, id);
  }
}

void drop_chunk_world_items(chunk_key key) {
  Array<ItemSlot>& slots = client_world_item_slots.slots;
  s64 i = 0;
  while (i < slots.count) {
    // Held by value: the removal below changes the array, yet slot.owner is still needed
    // afterwards.
    const ItemSlot slot = slots[i];
    if (!chunk_key_equal(world_tile_chunk(slot.pos), key)) {
      i++;
      continue;
    }
    const s64 before = slots.count;
    // A slot without a stack skips the removal and counts as not removed, so it is taken out by
    // hand below.
    const bool removed = slot_get_stack(&slot) && remove_item_from_owner(slot.stack_id);
    // The stack's removal takes its slot along; otherwise the slot goes by hand. Either way
    // another slot now sits at i.
    if (!removed || slots.count == before) item_slot_storage_remove(slot.owner, &client_world_item_slots, i);
  }
}

void drop_chunk_stockpiles(chunk_key key) {
  std::vector<u64> ids;
  for (auto& entry : client_stockpiles) {
    // The start tile alone decides which chunk a stockpile belongs to. Keys are collected first so
    // that the store is not changed while it is walked.
    if (chunk_key_equal(world_tile_chunk(entry.value.start), key)) ids.push_back(entry.key);
  }
  for (u64 id : ids) client_stockpiles.remove(id);
}

void subscribe(chunk_key key) {
  // The port's slot may be unbound; then nothing is sent and the caller is not told.
  if (auto send = client_chunk_render_port.subscribe_chunk) send(key);
}

}  // namespace chunk_lifecycle

s32 auto_terrain_lod_for_zoom(f32 zoom) {
  // The first threshold that is met wins, so they must stay in falling order. Zoom 0.5 gives 16 px
  // and LOD 1; zoom 0.1 gives 3.2 px and LOD 3.
  const f32 pixels = 32.0f * zoom;
  if (pixels >= 24) return 0;
  if (pixels >= 12) return 1;
  if (pixels >= 6) return 2;
  if (pixels >= 3) return 3;
  if (pixels >= 1.5f) return 4;
  return 5;
}

u64 resolve_terrain_lod() {
  // Computed even while the manual LOD rules, so the tilemap's automatic value stays current for
  // its readers.
  tilemap.auto_terrain_lod = auto_terrain_lod_for_zoom(camera.zoom);
  s32 lod = tilemap.auto_terrain_lod;
  if (!tilemap.terrain_lod_auto) {
    tilemap.manual_terrain_lod = std::clamp(tilemap.manual_terrain_lod, 0, 5);
    lod = tilemap.manual_terrain_lod;
  }
  tilemap.resolved_terrain_lod = lod;
  return static_cast<u64>(lod);
}

// One call takes a chunk at most one step further, so the caller repeats it each frame. It returns
// quietly when no chunk can be created.
void prepare_chunk(chunk_key key, bool with_render_data) {
  Chunk* chunk = get_chunk(key);
  if (!chunk) chunk = init_chunk(key);
  if (!chunk) return;
  ChunkRenderData* data = get_chunk_render_data(key);
  if (with_render_data && !data) data = init_chunk_render_data(key);

  switch (chunk->generation_state) {
    case ChunkGenerationState::EMPTY: {
      // Set before queuing: while it stands, prepare_chunk_removal_for_target refuses, which keeps
      // the chunk that the work item points to.
      if (data) data->generation_state = ChunkRenderGenerationState::WAITING_FOR_TILES;
      // Moves the chunk out of EMPTY before a worker can start, and keeps the next frame's call
      // from queuing a second tile job.
      chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
      auto* work = new generate_chunk_work{chunk, chunk->key, chunk->generation_serial, nullptr};
      // Start of the total_ms that mark_chunk_initialized logs; stamped anew on each attempt.
      chunk->generation_queued_at = client_time;
      log_verbose(Log_Subsystem::PERF, "chunk.timeline client_generation_queued key=% serial=% frame=%",
                  static_cast<vec2l>(chunk->key), chunk->generation_serial, frame_number);
      // Listed before it is offered to the group, so an item that was handed over is already on
      // the list, and a refused one is taken off by its release.
      array_add(pending_chunk_tile_work, work);
      if (!queue_chunk_tile_job(work)) {
        // The group is down (quit or reset under way): back to EMPTY, tried again next frame.
        release_client_chunk_generation_work(work);
        chunk->generation_state = ChunkGenerationState::EMPTY;
        if (data) data->generation_state = ChunkRenderGenerationState::EMPTY;
      }
      return;
    }
    case ChunkGenerationState::TILES_READY:
      // A dropped build would leave the chunk here for good, never drawn nor evicted.
      if (data && data->generation_state == ChunkRenderGenerationState::EMPTY) {
        queue_chunk_render_generation(chunk, data);
      }
      return;
    case ChunkGenerationState::READY:
      if (!data) return;
      if (data->generation_state == ChunkRenderGenerationState::EMPTY) queue_chunk_render_generation(chunk, data);
      // The debug overlay switch (F3); the topology view draws its own picture of the units.
      if (coordinate_overlay_enabled && client_session.topology_debug_units.empty()) {
        chunk_lifecycle::draw_chunk_debug_overlay(chunk, data);
      }
      return;
    // A chunk in GENERATING_TILES ends up here: its job is out and there is nothing to add.
    default: return;
  }
}

bool queue_chunk_render_generation(Chunk* chunk, ChunkRenderData* data) {
  if (!chunk || !data) return false;
  // EMPTY and WAITING_FOR_TILES pass. The other two would mean a second build of the same record
  // or a repeat of a finished one.
  if (data->generation_state == ChunkRenderGenerationState::GENERATING ||
      data->generation_state == ChunkRenderGenerationState::READY) {
    return false;
  }
  if (chunk->generation_state != ChunkGenerationState::TILES_READY &&
      chunk->generation_state != ChunkGenerationState::READY) {
    return false;
  }
  // Written before the group has the work: from then on a worker reads the record.
  static_assert(sizeof(data->lod0) == sizeof(chunk->tiles));
  // The work item carries no chunk pointer, so the build depends on this copy. Later changes to
  // chunk->tiles do not reach it; the revision passed in the item tells which tiles were copied.
  std::memcpy(data->lod0, chunk->tiles, sizeof(data->lod0));
  data->chunk_generation_serial = chunk->generation_serial;
  data->built_terrain_revision = 0;
  const ChunkRenderGenerationState before = data->generation_state;
  data->generation_state = ChunkRenderGenerationState::GENERATING;
  auto* work = new generate_chunk_render_work{data, chunk->key, chunk->generation_serial, data->generation_serial,
                                               chunk->terrain_revision};
  array_add(pending_chunk_render_work, work);
  if (!queue_chunk_render_job(work)) {
    release_chunk_render_generation_work(work);
    // Going back to WAITING_FOR_TILES would strand the record: prepare_chunk retries only EMPTY,
    // and eviction passes over waiting records. Hence EMPTY, which is tried again on a later
    // frame.
    data->generation_state = before == ChunkRenderGenerationState::WAITING_FOR_TILES ? ChunkRenderGenerationState::EMPTY
                                                                                     : before;
    return false;
  }
  return true;
}

// The pointer is dead after this call, for the item's list entry and its memory go together.
void release_client_chunk_generation_work(generate_chunk_work* work) {
  if (!work) return;
  chunk_lifecycle::remove_pending(pending_chunk_tile_work, work);
  chunk_lifecycle::free_tile_work(work);
}

void release_all_client_chunk_generation_work() {
  // Frees the items directly instead of through the single release, which would reorder the list
  // under this loop.
  for (generate_chunk_work* work : pending_chunk_tile_work) chunk_lifecycle::free_tile_work(work);
  array_free(pending_chunk_tile_work);
}

void release_chunk_render_generation_work(generate_chunk_render_work* work) {
  if (!work) return;
  chunk_lifecycle::remove_pending(pending_chunk_render_work, work);
  // The render data the item points to belongs to the render cache, so only the item itself is
  // freed.
  delete work;
}

void release_all_chunk_render_generation_work() {
  for (generate_chunk_render_work* work : pending_chunk_render_work) delete work;
  array_free(pending_chunk_render_work);
}

void finalize_rendered_chunk_for_target(Chunk* chunk, f64 now) {
  if (!chunk) return;
  // Set before the game-state check, because client_resubscribe_loaded_chunks picks its chunks by
  // READY.
  chunk->generation_state = ChunkGenerationState::READY;
  // Outside the game the login subscribes every READY chunk instead.
  if (game_state != GAME_STATE::PLAYING && game_state != GAME_STATE::GAMEMENU) return;
  // Start of the subscribe_to_ready_ms logged when the snapshot arrives.
  chunk->subscription_sent_at = now;
  chunk_lifecycle::subscribe(chunk->key);
}

void mark_chunk_initialized(Chunk* chunk) {
  if (!chunk) return;
  const f64 now = client_time;
  // A later snapshot end must not restart the fade.
  if (!chunk->authoritative_snapshot_ready) chunk->fog_reveal_start = static_cast<f32>(frame_clock.simulated);
  chunk->authoritative_snapshot_ready = true;
  const f64 subscribe_to_ready_ms = chunk_lifecycle::ms_since(chunk->subscription_sent_at, now);
  const f64 total_ms = chunk_lifecycle::ms_since(chunk->generation_queued_at, now);
  log_verbose(Log_Subsystem::PERF,
              "chunk.timeline client_ready_received key=% serial=% frame=% subscribe_to_ready_ms=% total_ms=%",
              static_cast<vec2l>(chunk->key), chunk->generation_serial, frame_number, subscribe_to_ready_ms, total_ms);
}

void chunk_suspended(chunk_key key) {
  Chunk* chunk = get_chunk(key);
  if (!chunk) return;
  chunk->authoritative_snapshot_ready = false;
  // A negative start means not revealed: the fade's target becomes 0 and the chunk fades out. With
  // the ready flag cleared, the next mark_chunk_initialized sets a new start.
  chunk->fog_reveal_start = -1;
  chunk->debug_unit_id = 0;
  chunk->debug_node_id_count = 0;
  chunk_lifecycle::drop_chunk_creatures(key);
  chunk_lifecycle::drop_chunk_world_items(key);
  // The slots are emptied while the workshops and exchanges still exist; reset_block_storage below
  // discards the records that hold them.
  for (Workshop& workshop : chunk->blocks._workshop) clear_item_slot_storage(&workshop.item_slots);
  for (Exchange& exchange : chunk->blocks._exchange) clear_item_slot_storage(&exchange.item_slots);
  // What the exchanges' copies own (orders, fills) goes before their records do.
  release_chunk_client_storage(chunk);
  // Has to run while the chunk's blocks are still stored, as the next line empties that storage.
  clear_chunk_block_world_indices(chunk);
  reset_block_storage(chunk->blocks);
  chunk_lifecycle::drop_chunk_stockpiles(key);
}

void client_resubscribe_loaded_chunks() {
  const f64 now = client_time;
  s64 count = 0;
  // Keys first: the suspension changes the stores, not the chunk table, but stay clear of both.
  std::vector<chunk_key> ready;
  for (Chunk& chunk : tilemap.chunk_storage) {
    // Chunks not READY yet are left out: finalize_rendered_chunk_for_target subscribes them when
    // their build is done.
    if (chunk.generation_state == ChunkGenerationState::READY) ready.push_back(chunk.key);
  }
  for (chunk_key key : ready) {
    chunk_suspended(key);
    if (Chunk* chunk = get_chunk(key)) chunk->subscription_sent_at = now;
    chunk_lifecycle::subscribe(key);
    count++;
  }
  log_info(Log_Subsystem::NETWORK, "client.login resubscribed_chunks=%.", count);
}

void update_chunk_visibility(Chunk_Rect bounds, f32 now) {
  for (ChunkRenderData& data : chunk_render_cache.render_data_storage) {
    const Chunk* chunk = get_chunk(data.key);
    if (!chunk) continue;
    // A negative stamp marks a record not seen before. Its first pass only sets the stamp, so the
    // first step is not measured from a meaningless time.
    if (data.visual_alpha_updated_at >= 0) {
      // Stays 0 for a chunk outside the bounds or without a reveal start, which makes it fade out.
      f32 target = 0;
      if (chunk_lifecycle::inside(bounds, data.key) && chunk->fog_reveal_start >= 0) {
        // Grows with the time since the reveal: 0.3 s after it the target is 0.5, and from 0.6 s
        // on it is 1.
        target = std::min(std::max((now - chunk->fog_reveal_start) / CHUNK_FADE_SECONDS, 0.0f), 1.0f);
      }
      f32 alpha = std::min(std::max(data.visual_alpha, 0.0f), 1.0f);
      const f32 dt = now - data.visual_alpha_updated_at;
      if (dt > 0) {
        // Moves at most dt / 0.6 per call, so 0.06 s changes alpha by 0.1. Each step is cut off at
        // the target, so the rise cannot overshoot and set off the fall on the next line.
        if (alpha < target) alpha = std::min(alpha + dt / CHUNK_FADE_SECONDS, target);
        if (alpha > target) alpha = std::max(alpha - dt / CHUNK_FADE_SECONDS, target);
      }
      data.visual_alpha = alpha;
    }
    data.visual_alpha_updated_at = now;
  }
}

namespace {

constexpr s64 PRESENTED_CHUNK_FADES_LIMIT = 4096;

// The -1 keeps "not presented" apart from a real fade, which is above 0 here. The render data
// needs no null check, since chunk_is_visually_presented has found it.
f32 presented_fade(chunk_key key, Chunk_Rect bounds) {
  if (!chunk_is_visually_presented(key, bounds)) return -1;
  const ChunkRenderData* data = get_chunk_render_data(key);
  return smootherstep(std::min(std::max(data->visual_alpha, 0.0f), 1.0f));
}

}  // namespace

Presented_Chunk_Fades::Presented_Chunk_Fades(Chunk_Rect visible) : bounds(visible) {
  // Both edges count: columns 2 to 5 make a width of 4.
  width = bounds.max.x - bounds.min.x + 1;
  const s64 height = bounds.max.y - bounds.min.y + 1;
  // An inverted rectangle fails here as a large one does. In both cases fades stays null and each
  // lookup goes to the chunk itself.
  const bool small = width > 0 && height > 0 && width <= PRESENTED_CHUNK_FADES_LIMIT &&
                     width * height <= PRESENTED_CHUNK_FADES_LIMIT;
  if (!small) return;
  // Temporary frame storage, so the object must not be kept beyond the frame it was built in.
  f32* grid = static_cast<f32*>(temporary_alloc(size_t(width * height) * sizeof(f32), alignof(f32)));
  for (s64 y = bounds.min.y; y <= bounds.max.y; y++) {
    for (s64 x = bounds.min.x; x <= bounds.max.x; x++) {
      grid[(y - bounds.min.y) * width + (x - bounds.min.x)] = presented_fade(make_chunk_key(x, y), bounds);
    }
  }
  fades = grid;
}

f32 Presented_Chunk_Fades::fade(chunk_key key) const {
  if (!fades) return presented_fade(key, bounds);
  // Keeps the index within the grid; a key one column too far right would otherwise read the next
  // row's chunk.
  if (!chunk_lifecycle::inside(bounds, key)) return -1;
  // With bounds.min (2, 3) and width 4, key (3, 5) reads cell 2 * 4 + 1 = 9, matching the order in
  // which the constructor filled the grid.
  return fades[(key.y - bounds.min.y) * width + (key.x - bounds.min.x)];
}

bool chunk_is_visually_presented(chunk_key key, Chunk_Rect bounds) {
  const Chunk* chunk = get_chunk(key);
  // The chunk's state is tested as well as the render data's, since a READY chunk can have a
  // record that is still to be built.
  if (!chunk || chunk->generation_state != ChunkGenerationState::READY) return false;
  const ChunkRenderData* data = get_chunk_render_data(key);
  if (!data || data->generation_state != ChunkRenderGenerationState::READY) return false;
  if (!chunk_lifecycle::inside(bounds, key)) return false;
  // Being in bounds and built is not enough: before its snapshot a chunk has alpha 0 and does not
  // count as presented.
  return smootherstep(std::min(std::max(data->visual_alpha, 0.0f), 1.0f)) > 0;
}

void evict_distant_chunks() {
  const Chunk_Rect render = bounding_box_to_render();
  const Chunk_Rect view = camera_bounding_chunks(0);
  evict_distant_chunks_from(render, view, vec2{camera.pos.x, camera.pos.y});
}

s64 evict_distant_chunks_from(Chunk_Rect render, Chunk_Rect view, vec2 camera_position) {
  auto& storage = chunk_render_cache.render_data_storage;
  // Keys whose chunk refused removal in this pass: picking them again would never end.
  std::vector<chunk_key> refused;
  auto was_refused = [&](chunk_key key) {
    for (chunk_key k : refused)
      if (chunk_key_equal(k, key)) return true;
    return false;
  };
  s64 evicted = 0;
  // Each round removes one chunk or adds one refused key, so the loop ends at 64 records or when
  // no candidate is left.
  while (chunk_render_cache.render_data.count() > CHUNK_RENDER_DATA_KEEP && storage.bucket_count() > 0) {
    const ChunkRenderData* candidate = nullptr;
    f32 farthest = 0;
    for (const ChunkRenderData& data : storage) {
      // These would be refused by prepare_chunk_removal_for_target anyway, as work for them may be
      // out.
      if (data.generation_state == ChunkRenderGenerationState::WAITING_FOR_TILES ||
          data.generation_state == ChunkRenderGenerationState::GENERATING) {
        continue;
      }
      if (chunk_lifecycle::inside(render, data.key)) continue;
      // Still in sight: it goes only once it has faded out.
      if (chunk_lifecycle::inside(view, data.key) &&
          smootherstep(std::min(std::max(data.visual_alpha, 0.0f), 1.0f)) != 0) {
        continue;
      }
      if (was_refused(data.key)) continue;
      // The half added to the key aims at the chunk's centre: x key 2 gives 2560 pixels. The
      // distance stays squared because it is only compared.
      const f32 dx = camera_position.x - (static_cast<f32>(data.key.x) + 0.5f) * chunk_lifecycle::CHUNK_PIXELS;
      const f32 dy = camera_position.y - (static_cast<f32>(data.key.y) + 0.5f) * chunk_lifecycle::CHUNK_PIXELS;
      const f32 d = dx * dx + dy * dy;
      if (!candidate || d > farthest) {
        candidate = &data;
        farthest = d;
      }
    }
    // More than 64 records may remain here, being in the render rectangle, in work, still visible
    // or refused; a later call tries again.
    if (!candidate) break;
    // Copied because candidate points into the storage from which the eviction removes the record.
    const chunk_key key = candidate->key;
    if (evict_chunk_target_storage(key)) {
      evicted++;
    } else {
      refused.push_back(key);
    }
  }
  return evicted;
}

void evict_chunk(chunk_key key) { evict_chunk_target_storage(key); }

bool evict_chunk_target_storage(chunk_key key) {
  // The server is told only after the chunk is really gone; a refused chunk stays subscribed and
  // keeps its stream.
  if (!remove_chunk(key)) return false;
  if (auto send = client_chunk_render_port.unsubscribe_chunk) send(key);
  return true;
}

void init_tilemap_for_target() {
  // The render data start afresh with the tilemap, and so do their serial counters.
  reset_chunk_render_cache();
  next_render_generation_serial = 1;
  next_quads_serial = 1;
  tilemap.resolved_terrain_lod = 0;
  tilemap.manual_terrain_lod = 0;
  // A zoom of 1.0 means 32 pixels per tile and so LOD 0.
  tilemap.auto_terrain_lod = auto_terrain_lod_for_zoom(CLIENT_HOOK_OR(1.0f, camera_zoom));
  tilemap.terrain_lod_auto = true;
}

// More than a question: a yes also discards the render data, so ask only when the chunk is about
// to go. While tiles are awaited or a build is under way it says no, because a worker may be using
// the record.
bool prepare_chunk_removal_for_target(chunk_key key) {
  const ChunkRenderData* data = get_chunk_render_data(key);
  if (!data) return true;
  if (data->generation_state == ChunkRenderGenerationState::WAITING_FOR_TILES ||
      data->generation_state == ChunkRenderGenerationState::GENERATING) {
    return false;
  }
  remove_chunk_render_data(key);
  return true;
}

void deinit_chunk_contents_for_target(Chunk* chunk) {
  // Works by key, so the chunk must still be in the table when this hook runs; otherwise
  // chunk_suspended returns without releasing anything.
  if (chunk) chunk_suspended(chunk->key);
}

void reset_chunk_storage_for_target() { reset_chunk_render_cache(); }

void install_chunk_lifecycle() {
  // The subscribe_chunk and unsubscribe_chunk slots of this port are not filled here; the code
  // above tests them before each use.
  Client_Chunk_Render_Port& port = client_chunk_render_port;
  port.queue_chunk_render_generation = queue_chunk_render_generation;
  port.finalize_rendered_chunk_for_target = finalize_rendered_chunk_for_target;
  port.release_chunk_render_generation_work = release_chunk_render_generation_work;
  port.release_client_chunk_generation_work = release_client_chunk_generation_work;
  port.release_all_chunk_render_generation_work = release_all_chunk_render_generation_work;
  port.release_all_client_chunk_generation_work = release_all_client_chunk_generation_work;
  client_session_port.chunk_suspended = chunk_suspended;
  client_session_port.mark_chunk_initialized = mark_chunk_initialized;
  client_session_port.client_resubscribe_loaded_chunks = client_resubscribe_loaded_chunks;
  World_Ports& world = world_ports();
  // The port hands over a chunk while the check wants a key. A null chunk is answered with no.
  world.chunk_removal_allowed = [](Chunk* chunk) { return chunk && prepare_chunk_removal_for_target(chunk->key); };
  world.deinit_chunk_target_contents = deinit_chunk_contents_for_target;
  world.init_tilemap_target = init_tilemap_for_target;
  world.reset_chunk_storage_target = reset_chunk_storage_for_target;
}
