// The world view's chunk lifecycle against the real server program on 127.0.0.1: the real client
// logs in with its replication, chunk jobs and world view installed, and the test runs the frame
// loop's world steps without a window (the network pump, the collection of finished chunk jobs,
// the preparation of the render rectangle, the fade, the eviction). A subscription the server
// routes again resets the client's copy of the chunk (CHUNK_SUSPENDED) before its snapshot
// restores it; a camera moving across 30 chunks keeps at most 64 render-data records beyond the
// render rectangle; back at the small world's east edge, the server, stopped, streams exactly the
// chunks the client holds again and none of those evicted west of it (its dump of the watched
// chunks' objects, printed from its memory, names objects in no other chunk).
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/memory.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/block/block_storage.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "game/world/world_ports.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/world_view.h"
#include "support/log_capture.h"
#include "support/server_process/server_process.h"
#include "targets/client/network/client_network.h"
#include "targets/client/network/real_server_client.h"
#include "targets/client/replication/replicating_client.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace world_view_server_process_test {

using Key = std::pair<s64, s64>;
Key at(chunk_key key) { return {key.x, key.y}; }
chunk_key key_of(Key k) { return make_chunk_key(k.first, k.second); }

constexpr f32 CHUNK_PIXELS = 1024;
constexpr s64 JOURNEY_CHUNKS = 30;
constexpr double LEG_SECONDS = 20;  // a sanitizer build generates a column of chunks slowly
constexpr s64 LEG_FRAMES_MAX = 20000;
constexpr char DIGEST[] = "world_view.digest";

// What passed through the client's ports, beside the real handlers and senders.
std::vector<Key> unsubscribed;
void (*send_unsubscribe)(chunk_key key) = nullptr;
struct Suspension {
  Key key;
  s64 blocks_after = -1;  // the chunk's blocks just after the handler ran
  s64 creatures_after = -1;
  bool snapshot_ready_after = true;
};
std::vector<Suspension> suspensions;
std::vector<Key> snapshot_ends;

chunk_key chunk_at(world_pos p) {
  const s64 x = static_cast<s64>(std::floor(p.x / 32.0f));
  const s64 y = static_cast<s64>(std::floor(p.y / 32.0f));
  return world_tile_chunk(make_world_tile(x, y));
}

std::set<u64> block_ids(chunk_key key) {
  std::set<u64> ids;
  if (Chunk* chunk = get_chunk(key)) for_each_stored_block(chunk->blocks, [&](Block& block) { ids.insert(block.id); });
  return ids;
}

std::set<u64> creature_ids(chunk_key key) {
  std::set<u64> ids;
  for_each_entity_in_storage(client_entity_storage, [&](Entity& entity) {
    if (chunk_key_equal(chunk_at(entity.p), key)) ids.insert(static_cast<u64>(entity.id));
  });
  return ids;
}

bool inside(Chunk_Rect rect, chunk_key key) {
  return key.x >= rect.min.x && key.x <= rect.max.x && key.y >= rect.min.y && key.y <= rect.max.y;
}

// The chunk of each "Block" line's position in the server's dump ("pos={x=.. y=..}").
std::vector<Key> dumped_block_chunks(const std::vector<std::string>& lines) {
  std::vector<Key> chunks;
  for (const std::string& line : lines) {
    if (line.rfind("Block ", 0) != 0) continue;
    long long x = 0, y = 0;
    const size_t pos = line.find(" pos={x=");
    if (pos == std::string::npos || std::sscanf(line.c_str() + pos, " pos={x=%lld y=%lld}", &x, &y) != 2) continue;
    chunks.push_back(at(world_tile_chunk(make_world_tile(x, y))));
  }
  return chunks;
}

class World_View_Server_Process : public real_server_client::Real_Server_Client_Test {
 protected:
  void SetUp() override {
    asset_fallback_reset();
    init_texture_manager();
    reset_cdo_registries_for_testing();
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    init_task_manager(&task_manager);
    unsubscribed.clear();
    suspensions.clear();
    snapshot_ends.clear();
    frame_clock.simulated = 0;
    // A full-HD game view at half zoom: a render rectangle of about 5 x 4 chunks.
    client_viewport.canvas = {1920, 1080};
    camera = Camera{};
    Real_Server_Client_Test::SetUp();
  }
  void TearDown() override {
    stop_chunk_generation();
    Real_Server_Client_Test::TearDown();
    reset_tilemap_chunk_storage();
    client_chunk_render_port = {};
    world_ports() = World_Ports{};
    deinit_task_manager(&task_manager);
    reset_cdo_registries_for_testing();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    client_viewport = Client_Viewport{};
    camera = Camera{};
    frame_clock.simulated = 0;
    reset_temporary_storage();
  }
  void reset_client() override {
    Real_Server_Client_Test::reset_client();
    real_server_client::reset_client_replicated_stores();
  }

  // As the client starts: the world view, then the replication, the chunk jobs and their
  // subscription senders; the spies call through to what they replace.
  void log_in(const std::string& name) {
    Real_Server_Client_Test::log_in(name, {std::string("QUORLS_WORLD_DIGEST=") + DIGEST}, [] {
      install_world_view();
      install_client_replication();
      install_client_chunk_jobs();
      init_tilemap();
      send_unsubscribe = client_chunk_render_port.unsubscribe_chunk;
      client_chunk_render_port.unsubscribe_chunk = [](chunk_key key) {
        unsubscribed.push_back(at(key));
        send_unsubscribe(key);
      };
      client_session_port.chunk_suspended = [](chunk_key key) {
        chunk_suspended(key);
        const Chunk* chunk = get_chunk(key);
        suspensions.push_back({at(key), chunk ? chunk->blocks.count : -1, s64(creature_ids(key).size()),
                               chunk && chunk->authoritative_snapshot_ready});
      };
      client_session_port.mark_chunk_initialized = [](Chunk* chunk) {
        mark_chunk_initialized(chunk);
        if (chunk) snapshot_ends.push_back(at(chunk->key));
      };
      start_chunk_generation();
    });
  }

  // One frame of the world view as the client's frame loop runs it.
  void frame() {
    network_messages();
    complete_chunk_jobs();
    const Chunk_Rect render = bounding_box_to_render();
    for (s64 y = render.min.y; y <= render.max.y; y++)
      for (s64 x = render.min.x; x <= render.max.x; x++) prepare_chunk(make_chunk_key(x, y), true);
    frame_clock.simulated += frame_clock.fixed_step;
    update_chunk_visibility(render, static_cast<f32>(frame_clock.simulated));
    evict_distant_chunks();
    reset_temporary_storage();
    frames_++;
  }

  // Frames until done() holds, bounded in count and time.
  bool world_frames_until(const std::function<bool()>& done, double seconds = LEG_SECONDS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (s64 i = 0; i < LEG_FRAMES_MAX; i++) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      frame();
      timespec request = {0, 200000};
      nanosleep(&request, nullptr);
    }
    return done();
  }

  // Every chunk of the render rectangle READY with its render data.
  static bool render_rect_ready() {
    const Chunk_Rect render = bounding_box_to_render();
    for (s64 y = render.min.y; y <= render.max.y; y++) {
      for (s64 x = render.min.x; x <= render.max.x; x++) {
        const chunk_key key = make_chunk_key(x, y);
        const Chunk* chunk = get_chunk(key);
        const ChunkRenderData* data = get_chunk_render_data(key);
        if (!chunk || chunk->generation_state != ChunkGenerationState::READY || !data ||
            data->generation_state != ChunkRenderGenerationState::READY) {
          return false;
        }
      }
    }
    return true;
  }

  s64 frames_ = 0;
  // The client's lines (texture fallbacks, the default objects without data files) stay here.
  Captured_Log log_{NORMAL, false};
};

TEST_F(World_View_Server_Process, ARoutedAgainSubscriptionAndACameraJourneyKeepTheServerInStep) {
  log_in("wve");
  if (HasFatalFailure()) return;
  camera.zoom = 0.5f;
  ASSERT_TRUE(world_frames_until(render_rect_ready)) << server_->output();

  // --- CHUNK_SUSPENDED drops a chunk's objects and the next snapshot restores them ---------------
  // Wait for a chunk of the view whose snapshot brought objects.
  chunk_key held{};
  bool found = false;
  ASSERT_TRUE(world_frames_until([&] {
    for (Chunk& chunk : tilemap.chunk_storage) {
      if (chunk.authoritative_snapshot_ready && chunk.blocks.count > 0) {
        held = chunk.key;
        found = true;
      }
    }
    return found;
  })) << "no chunk's snapshot brought objects\n" << server_->output();
  const std::set<u64> blocks_before = block_ids(held);
  const std::set<u64> creatures_before = creature_ids(held);
  // The server routes a chunk its client holds again at most once a second: the first snapshot's
  // second passes, the world going on, before the client asks again.
  const auto routed_again_from = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  ASSERT_TRUE(world_frames_until([&] { return std::chrono::steady_clock::now() > routed_again_from; }));
  suspensions.clear();
  snapshot_ends.clear();
  // The client's subscription sender, as a finished render build calls it: the server routes its
  // record of the held chunk anew (CHUNK_SUSPENDED, the snapshot, CHUNK_SNAPSHOT_END). Nothing
  // else resets a held chunk but this node ceasing to run it (its unit handed to another node, or
  // the node's lease lapsing), which a single server does not do.
  client_chunk_render_port.subscribe_chunk(held);
  ASSERT_TRUE(world_frames_until([&] {
    return std::count(snapshot_ends.begin(), snapshot_ends.end(), at(held)) > 0;
  })) << server_->output();
  // Other chunks of the view may still be taking their first snapshot: only the held one counts.
  s64 held_suspensions = 0;
  for (const Suspension& s : suspensions) {
    if (s.key != at(held)) continue;
    held_suspensions++;
    EXPECT_EQ(s.blocks_after, 0) << "blocks left after CHUNK_SUSPENDED";
    EXPECT_EQ(s.creatures_after, 0) << "creatures left after CHUNK_SUSPENDED";
    EXPECT_FALSE(s.snapshot_ready_after);
  }
  ASSERT_GT(held_suspensions, 0) << "the server sent no CHUNK_SUSPENDED before the snapshot";
  EXPECT_EQ(block_ids(held), blocks_before) << "the snapshot restores the chunk's blocks";
  // Creatures walk, but not all out of the chunk within a few frames.
  if (!creatures_before.empty()) {
    const std::set<u64> creatures_after = creature_ids(held);
    std::vector<u64> back;
    std::set_intersection(creatures_before.begin(), creatures_before.end(), creatures_after.begin(),
                          creatures_after.end(), std::back_inserter(back));
    EXPECT_FALSE(back.empty()) << "the snapshot brought back none of the chunk's creatures";
  }
  EXPECT_TRUE(get_chunk(held)->authoritative_snapshot_ready);

  // --- the journey: 30 chunks east, one chunk per leg ---------------------------------------------
  // The chunks whose snapshot brought blocks at some point, so the server's check below is not
  // vacuous.
  std::set<Key> served_with_blocks;
  s64 most_beyond = 0, most_records = 0;  // after each frame's eviction
  const f32 start_x = camera.pos.x;
  for (s64 leg = 1; leg <= JOURNEY_CHUNKS; leg++) {
    camera.pos.x = start_x + static_cast<f32>(leg) * CHUNK_PIXELS;
    ASSERT_TRUE(world_frames_until([&] {
      for (Chunk& chunk : tilemap.chunk_storage)
        if (chunk.authoritative_snapshot_ready && chunk.blocks.count > 0) served_with_blocks.insert(at(chunk.key));
      const Chunk_Rect render = bounding_box_to_render();
      s64 beyond = 0;
      for (const ChunkRenderData& data : chunk_render_cache.render_data_storage) beyond += !inside(render, data.key);
      most_beyond = std::max(most_beyond, beyond);
      most_records = std::max(most_records, chunk_render_cache.render_data.count());
      return render_rect_ready();
    })) << "leg " << leg << "\n" << server_->output();
  }
  EXPECT_LE(most_beyond, CHUNK_RENDER_DATA_KEEP);
  EXPECT_LE(most_records, CHUNK_RENDER_DATA_KEEP) << "the render rectangle holds far fewer than the kept records";
  ASSERT_FALSE(unsubscribed.empty()) << "the journey evicted nothing";
  // No evicted chunk is held any more, nor came back to be evicted twice.
  std::set<Key> evicted(unsubscribed.begin(), unsubscribed.end());
  EXPECT_EQ(evicted.size(), unsubscribed.size()) << "no chunk came back to be evicted twice";
  for (const Key& k : evicted) EXPECT_EQ(get_chunk(key_of(k)), nullptr) << k.first << "," << k.second;
  EXPECT_EQ(chunk_render_cache.render_data.count(), tilemap.chunk_storage.count());
  EXPECT_LE(chunk_render_cache.render_data.count(), CHUNK_RENDER_DATA_KEEP);
  std::vector<Key> evicted_with_blocks;
  for (const Key& k : evicted)
    if (served_with_blocks.count(k)) evicted_with_blocks.push_back(k);
  ASSERT_FALSE(evicted_with_blocks.empty()) << "no evicted chunk had objects from the server";

  // --- back at the world's east edge: the server streams what the client holds again, no more ----
  // The evicted chunks with objects west of the edge stay evicted; those on it come back.
  s64 east = served_with_blocks.begin()->first;
  for (const Key& k : served_with_blocks) east = std::max(east, k.first);
  const f32 half_view = camera_viewport_size().x / (2 * camera.zoom);
  camera.pos.x = static_cast<f32>(east) * CHUNK_PIXELS + half_view + CHUNK_PIXELS / 2;
  ASSERT_EQ(bounding_box_to_render().min.x, east);
  std::set<Key> returned, gone;
  for (const Key& k : evicted_with_blocks) (k.first == east ? returned : gone).insert(k);
  ASSERT_FALSE(returned.empty());
  ASSERT_FALSE(gone.empty()) << "the world has one column of chunks: nothing to tell apart";
  ASSERT_TRUE(world_frames_until([&] {
    if (!render_rect_ready()) return false;
    for (const Key& k : returned) {
      const Chunk* chunk = get_chunk(key_of(k));
      if (!chunk || !chunk->authoritative_snapshot_ready) return false;
    }
    return true;
  })) << server_->output();

  // --- the server holds no subscription of an evicted chunk ---------------------------------------
  // The unsubscriptions reach the server before the stop; it then writes the objects of every
  // chunk a client of it watches.
  frames_for(0.2);
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(30), 0) << server_->output();
  const std::string dump_path = server_->path(std::string(DIGEST) + ".objects");
  ASSERT_TRUE(file_exists(dump_path)) << server_->output();
  const std::vector<std::string> dump = lines_of(read_file(dump_path));
  const std::vector<Key> dumped = dumped_block_chunks(dump);
  std::set<Key> still_watched;
  for (const Key& k : dumped) {
    EXPECT_EQ(gone.count(k), 0u) << "the server still streams evicted chunk " << k.first << "," << k.second;
    EXPECT_NE(get_chunk(key_of(k)), nullptr) << "a block in chunk " << k.first << "," << k.second
                                             << " the client does not hold";
    still_watched.insert(k);
  }
  // What the client holds with blocks is what the server streams to it.
  std::set<Key> held_with_blocks;
  for (Chunk& chunk : tilemap.chunk_storage)
    if (chunk.authoritative_snapshot_ready && chunk.blocks.count > 0) held_with_blocks.insert(at(chunk.key));
  EXPECT_EQ(still_watched, held_with_blocks);
  EXPECT_EQ(still_watched, returned);
}

}  // namespace world_view_server_process_test
