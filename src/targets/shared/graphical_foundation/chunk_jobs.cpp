// The client's chunk job groups and the world reset (see chunk_jobs.h).
#include "targets/shared/graphical_foundation/chunk_jobs.h"

#include <limits>
#include <memory>
#include <vector>

#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/model/task_manager.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/stores/panel_states.h"

// Runs two worker groups and moves each chunk through them on the main thread. A tile job that
// still matches its chunk sets it to TILES_READY and asks the port to queue the render build; an
// accepted build is finalised, which by default makes the chunk READY and may subscribe it. Work
// items travel as untyped pointers and go back to their owner through the port's release slots,
// whether the result was used or dropped. The world reset stops both groups before it clears
// anything the jobs refer to, then starts them again.
Client_Chunk_Render_Port client_chunk_render_port;
QUORLS_REGISTER_PORT(Client_Chunk_Render_Port, client_chunk_render_port);
Client_World_Reset_Port client_world_reset_port;
QUORLS_REGISTER_PORT(Client_World_Reset_Port, client_world_reset_port);
u64 next_render_generation_serial = 1;
u32 next_quads_serial = 1;

// Named, not anonymous: the library is built in unity batches.
namespace chunk_jobs {

constexpr u32 CONTENT = Log_Subsystem::CONTENT;

// A group exists only while it runs; stopping destroys it, so the next start begins afresh.
std::unique_ptr<Thread_Group> tile_group;
std::unique_ptr<Thread_Group> render_group;

Thread_Continue_Status generate_chunk_async(Thread_Group*, Thread_Group_Worker*, void* work) {
  generate_chunk(static_cast<generate_chunk_work*>(work));
  // Scratch memory is given back after each item, so one chunk's temporary data does not pile up
  // on top of the next one's.
  reset_temporary_storage();
  return Thread_Continue_Status::CONTINUE;
}

// The world view's worker, once it is installed; until then an item comes back unchanged.
Thread_Continue_Status generate_render_data_async(Thread_Group* group, Thread_Group_Worker* worker, void* work) {
  // The slot is read for each item, not when the group starts, so the group may be running before
  // the slot is filled.
  if (Thread_Group_Proc proc = client_chunk_render_port.generate_chunk_render_data_async) {
    return proc(group, worker, work);
  }
  return Thread_Continue_Status::CONTINUE;
}

std::unique_ptr<Thread_Group> start_group(const char* name, Thread_Group_Proc proc, s32 threads) {
  Thread_Group_Config config;
  // A count of zero or less still gives one worker: 0 and -3 both become 1, while 8 stays 8.
  config.thread_count = threads > 0 ? threads : 1;
  config.proc = proc;
  config.enable_work_stealing = true;
  config.temporary_storage_size = TEMPORARY_STORAGE_WORKER_SIZE;
  config.name = name;
  config.logging = false;
  auto group = std::make_unique<Thread_Group>();
  group->start(config);
  return group;
}

// Waits for the workers to put down the items they hold, then hands every item the group still
// had back to its owner, one by one.
template <typename Work>
void stop_group(std::unique_ptr<Thread_Group>& group, void (*release)(Work*), void (*release_all)()) {
  // A group that was never started or is already stopped is left alone, so a repeated stop does
  // nothing; release_all is not called then either.
  if (!group) return;
  std::vector<void*> completed, unstarted;
  // Both lists are needed: finished items nobody collected and items no worker began. Work must be
  // the type that was queued to this group, since the pointers are cast back without a check.
  group->shutdown_and_take(completed, unstarted);
  group.reset();
  if (release) {
    for (void* item : completed) release(static_cast<Work*>(item));
    for (void* item : unstarted) release(static_cast<Work*>(item));
  }
  // Runs last, once the items the group returned have been released one by one, so it deals only
  // with what is still pending.
  if (release_all) release_all();
}

std::vector<void*> take_completed(Thread_Group* group) {
  std::vector<void*> items;
  // The limit is the largest s64, so one call takes everything finished so far; without a group
  // the list stays empty.
  if (group) group->get_completed_work(items, std::numeric_limits<s64>::max());
  return items;
}

// Key and serial tie the result to the chunk it was made for, and the state must still be
// GENERATING_TILES. A chunk that has moved on to another state therefore refuses a late result
// even when its serial is unchanged.
bool tile_result_matches(const generate_chunk_work* work) {
  const Chunk* chunk = work->chunk;
  return chunk && chunk_generation_matches(chunk, work->key, work->serial) &&
         chunk->generation_state == ChunkGenerationState::GENERATING_TILES;
}

void subscribe_through_session(chunk_key key) {
  send_rpc_subscribe_chunk(client_session.server_peer, static_cast<vec2l>(key));
}

void unsubscribe_through_session(chunk_key key) {
  send_rpc_unsubscribe_chunk(client_session.server_peer, static_cast<vec2l>(key));
}

}  // namespace chunk_jobs

u64 take_render_generation_serial() {
  u64 serial = next_render_generation_serial++;
  // After 18446744073709551615 is handed out the counter wraps to 0 and is set to 1, so the next
  // caller gets 1.
  if (next_render_generation_serial == 0) next_render_generation_serial = 1;
  return serial;
}

u32 take_quads_serial() {
  u32 serial = next_quads_serial++;
  // The same wrap in 32 bits: 4294967295 is followed by 1.
  if (next_quads_serial == 0) next_quads_serial = 1;
  return serial;
}

void install_client_chunk_jobs() {
  client_session_port.reset_world_state = reset_world_state;
  client_chunk_render_port.subscribe_chunk = chunk_jobs::subscribe_through_session;
  client_chunk_render_port.unsubscribe_chunk = chunk_jobs::unsubscribe_through_session;
}

void start_chunk_generation(s32 threads_per_group) {
  // Runs on every call, even when both groups exist, and before any worker is started here. A
  // group that already exists is kept with its thread count, whatever the argument says.
  if (auto init_table = client_chunk_render_port.init_terrain_visual_texture_cell_table) init_table();
  if (!chunk_jobs::tile_group) {
    chunk_jobs::tile_group =
        chunk_jobs::start_group("client_chunk_tiles", chunk_jobs::generate_chunk_async, threads_per_group);
  }
  if (!chunk_jobs::render_group) {
    chunk_jobs::render_group =
        chunk_jobs::start_group("client_chunk_render_data", chunk_jobs::generate_render_data_async, threads_per_group);
  }
}

void stop_chunk_generation() {
  chunk_jobs::stop_group(chunk_jobs::render_group, client_chunk_render_port.release_chunk_render_generation_work,
                         client_chunk_render_port.release_all_chunk_render_generation_work);
  chunk_jobs::stop_group(chunk_jobs::tile_group, client_chunk_render_port.release_client_chunk_generation_work,
                         client_chunk_render_port.release_all_client_chunk_generation_work);
}

bool chunk_tile_jobs_running() { return chunk_jobs::tile_group && chunk_jobs::tile_group->running(); }
bool chunk_render_jobs_running() { return chunk_jobs::render_group && chunk_jobs::render_group->running(); }

bool queue_chunk_tile_job(generate_chunk_work* work) {
  // A null item is refused as well. A group that does not exist counts as not running, so queuing
  // before the start or after the stop returns false.
  if (!work || !chunk_tile_jobs_running()) return false;
  chunk_jobs::tile_group->add_work(work);
  return true;
}

bool queue_chunk_render_job(generate_chunk_render_work* work) {
  if (!work || !chunk_render_jobs_running()) return false;
  chunk_jobs::render_group->add_work(work);
  return true;
}

// Tiles go first because accepting them can queue a render build in the same frame.
void complete_chunk_jobs() {
  complete_chunk_tile_jobs();
  complete_chunk_render_jobs();
}

void complete_chunk_tile_jobs() {
  const Client_Chunk_Render_Port& port = client_chunk_render_port;
  for (void* item : chunk_jobs::take_completed(chunk_jobs::tile_group.get())) {
    auto* work = static_cast<generate_chunk_work*>(item);
    if (chunk_jobs::tile_result_matches(work)) {
      Chunk* chunk = work->chunk;
      // Set before the queue call below, so the port sees the chunk with its tiles ready.
      chunk->generation_state = ChunkGenerationState::TILES_READY;
      ChunkRenderData* data = port.get_chunk_render_data ? port.get_chunk_render_data(chunk->key) : nullptr;
      // No render record means there is nothing to build, which counts as success. A record with
      // an empty queue slot counts as a failure and is logged.
      bool queued = !data || (port.queue_chunk_render_generation && port.queue_chunk_render_generation(chunk, data));
      if (!queued) {
        log_error(chunk_jobs::CONTENT, "Could not queue render generation for chunk %.", static_cast<vec2l>(chunk->key));
      }
    } else {
      // The chunk was dropped or made again since the job was queued.
      const Chunk* chunk = work->chunk;
      log_warning(chunk_jobs::CONTENT, "Discarding stale generated chunk key=% serial=% current_serial=% state=%",
                  static_cast<vec2l>(work->key), work->serial, chunk ? chunk->generation_serial : 0,
                  chunk ? static_cast<u32>(chunk->generation_state) : 0u);
    }
    // Comes after both branches, since the stale branch still reads the item for its log line.
    if (port.release_client_chunk_generation_work) port.release_client_chunk_generation_work(work);
  }
}

void complete_chunk_render_jobs() {
  const Client_Chunk_Render_Port& port = client_chunk_render_port;
  for (void* item : chunk_jobs::take_completed(chunk_jobs::render_group.get())) {
    auto* work = static_cast<generate_chunk_render_work*>(item);
    Chunk* chunk = get_chunk(work->key);
    ChunkRenderData* data = port.get_chunk_render_data ? port.get_chunk_render_data(work->key) : nullptr;
    // An empty match slot gives false, so the result is dropped rather than accepted unchecked.
    bool matches = port.chunk_render_work_matches && port.chunk_render_work_matches(work);
    if (matches && data) {
      // Takes the revision noted when the build was queued, not the chunk's present one, so the
      // record says which terrain its quads show.
      data->built_terrain_revision = work->terrain_revision;
      data->generation_state = ChunkRenderGenerationState::READY;
      data->quads_serial = take_quads_serial();
      // Frame times are the client's running time, like every other stamp of the chunk's life.
      const f64 now = client_time;
      if (port.finalize_rendered_chunk_for_target) {
        port.finalize_rendered_chunk_for_target(chunk, now);
      } else {
        finalize_rendered_chunk(chunk, now);
      }
      if (port.reconcile_chunk_terrain_borders) port.reconcile_chunk_terrain_borders(chunk);
    } else if (data && data == work->render_data && data->generation_state == ChunkRenderGenerationState::GENERATING) {
      // Rebuilt or dropped meanwhile: the data is queued again from scratch.
      data->generation_state = ChunkRenderGenerationState::EMPTY;
    }
    if (port.release_chunk_render_generation_work) port.release_chunk_render_generation_work(work);
  }
}

void finalize_rendered_chunk(Chunk* chunk, f64 now) {
  if (!chunk) return;
  // Set before the state test, so a chunk finished outside the game is READY too.
  chunk->generation_state = ChunkGenerationState::READY;
  // Outside the game the login subscribes every READY chunk instead.
  if (game_state != GAME_STATE::PLAYING && game_state != GAME_STATE::GAMEMENU) return;
  chunk->subscription_sent_at = now;
  if (auto subscribe = client_chunk_render_port.subscribe_chunk) subscribe(chunk->key);
}

void reset_world_state() {
  // Must come first: tile jobs hold chunk pointers, and the storage behind them is cleared next.
  stop_chunk_generation();
  // The chunks go now; init_tilemap below starts the table and its serials afresh.
  reset_tilemap_chunk_storage();
  tilemap.entity_to_simulation_unit.reset();
  tilemap.block_to_chunk.reset();
  reset_client_world_stores();

  reset_client_players();
  client_player_directory_clear();
  client_chat_clear();
  client_player_contracts.reset();
  politics_reset_ui_state();
  client_player_loans.reset();
  reset_client_stockpiles();

  reset_client_task_storage();
  // The old manager is shut down before a blank one is assigned over it, then set up again.
  deinit_task_manager(&task_manager);
  task_manager = TaskManager{};
  init_task_manager(&task_manager);

  client_session.localplayer_id = 0;
  if (auto clear = client_world_reset_port.clear_current_ui_action) clear();
  if (auto clear = client_world_reset_port.clear_selection_state) clear();
  if (auto clear = client_world_reset_port.clear_exchange_view) clear();

  client_world_clock = ClientWorldClock{};

  // The new groups begin empty, because the stop above released the old items; no result from the
  // old world can reach the new tilemap.
  start_chunk_generation();
  init_tilemap();
  log_info(chunk_jobs::CONTENT, "debug_clear_world: client world state reset.");
}
