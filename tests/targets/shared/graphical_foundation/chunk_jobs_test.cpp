// The client's chunk job groups on their real worker threads, with a stand-in world view that
// owns the render data and the work items (and frees every item handed back), and the world reset
// over the client's real stores.
#include "targets/shared/graphical_foundation/chunk_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "support/log_capture.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/stores/panel_states.h"

namespace chunk_jobs_testing {

// The world view's part, as the collection sees it.
struct World_View {
  // Tile work items that were queued and not yet handed back. The fixture allocates them, a
  // release port erases and deletes them, and collect_all waits for this set and render_pending to
  // run empty.
  std::set<generate_chunk_work*> tile_pending;
  std::set<generate_chunk_render_work*> render_pending;
  // The current record of each key, as a plain pointer into render_records. Making a second record
  // for a key replaces the entry here.
  std::map<std::pair<s64, s64>, ChunkRenderData*> render_data;
  // Owns every record made during a test, including those replaced in render_data, so a queued
  // work item can still point at an old record without dangling.
  std::vector<std::unique_ptr<ChunkRenderData>> render_records;
  // Keys for which queue_chunk_render_generation answers false. The request is still recorded in
  // queued_render.
  std::set<std::pair<s64, s64>> refuse_render_queue;
  std::vector<std::pair<std::pair<s64, s64>, ChunkRenderData*>> queued_render;
  std::vector<std::pair<s64, s64>> subscribed;
  std::vector<std::pair<s64, s64>> reconciled;
  std::vector<std::string> calls;  // the order of the reset's calls into the world view
  std::vector<std::string> steps;  // the order of a render result's subscription, reconciliation, release
  // Counts items handed back one at a time, tile and render together. The two release_all ports do
  // not add to it.
  s64 released = 0;
};
// The port lambdas capture nothing and reach the running test's view through this pointer, so it
// must be set before a port is called and stay set until the groups have stopped.
World_View* view = nullptr;

// Turns a key into a pair, whose built-in ordering and equality let it serve in std::set and
// std::map and in the EXPECT_EQ checks.
std::pair<s64, s64> at(chunk_key key) { return {key.x, key.y}; }

void install_world_view() {
  Client_Chunk_Render_Port& port = client_chunk_render_port;
  port.init_terrain_visual_texture_cell_table = [] { view->calls.push_back("init_terrain_visual_texture_cell_table"); };
  port.get_chunk_render_data = [](chunk_key key) -> ChunkRenderData* {
    auto found = view->render_data.find(at(key));
    return found == view->render_data.end() ? nullptr : found->second;
  };
  port.queue_chunk_render_generation = [](Chunk* chunk, ChunkRenderData* data) {
    // Recorded before the answer is worked out, so a refused request shows up in the list as well.
    view->queued_render.push_back({at(chunk->key), data});
    return view->refuse_render_queue.count(at(chunk->key)) == 0;
  };
  // Current while the item's target is still the key's render data, still being built, from the
  // chunk's present terrain.
  port.chunk_render_work_matches = [](const generate_chunk_render_work* work) {
    ChunkRenderData* data = client_chunk_render_port.get_chunk_render_data(work->key);
    Chunk* chunk = get_chunk(work->key);
    // The pointer comparison catches a record replaced under the same key, and the revision
    // catches changed terrain: an item made at revision 4 no longer matches a chunk at 5. The null
    // checks come first because a key may have no record or no chunk.
    return data && data == work->render_data && data->generation_state == ChunkRenderGenerationState::GENERATING &&
           chunk && chunk->terrain_revision == work->terrain_revision;
  };
  port.reconcile_chunk_terrain_borders = [](Chunk* chunk) {
    view->reconciled.push_back(at(chunk->key));
    view->steps.push_back("reconcile");
  };
  // Builds nothing, so the render tests cover how a finished item is judged and applied, not the
  // quads themselves.
  port.generate_chunk_render_data_async = [](Thread_Group*, Thread_Group_Worker*, void*) {
    return Thread_Continue_Status::CONTINUE;
  };
  port.release_chunk_render_generation_work = [](generate_chunk_render_work* work) {
    // erase returns 1 only for an item still pending. On any other count the ASSERT leaves the
    // lambda before the delete, so a second release fails the test instead of freeing the memory
    // twice.
    ASSERT_EQ(view->render_pending.erase(work), 1u) << "released twice or never queued";
    view->steps.push_back("release");
    delete work;
    view->released++;
  };
  port.release_client_chunk_generation_work = [](generate_chunk_work* work) {
    // The same guard as for render items, but without a step entry, since steps follows render
    // results alone.
    ASSERT_EQ(view->tile_pending.erase(work), 1u) << "released twice or never queued";
    delete work;
    view->released++;
  };
  port.release_all_chunk_render_generation_work = [] {
    view->calls.push_back("release_all_chunk_render_generation_work");
    // Frees whatever is still pending, however far the workers got with it, and empties the set so
    // that no freed pointer stays behind.
    for (generate_chunk_render_work* work : view->render_pending) delete work;
    view->render_pending.clear();
  };
  port.release_all_client_chunk_generation_work = [] {
    view->calls.push_back("release_all_client_chunk_generation_work");
    for (generate_chunk_work* work : view->tile_pending) delete work;
    view->tile_pending.clear();
  };
  port.subscribe_chunk = [](chunk_key key) {
    view->subscribed.push_back(at(key));
    view->steps.push_back("subscribe");
  };
  client_world_reset_port.clear_current_ui_action = [] { view->calls.push_back("clear_current_ui_action"); };
  client_world_reset_port.clear_selection_state = [] { view->calls.push_back("clear_selection_state"); };
  client_world_reset_port.clear_exchange_view = [] { view->calls.push_back("clear_exchange_view"); };
}

class Chunk_Jobs_Test : public ::testing::Test {
 protected:
  // The view comes first, then the ports that use it, then the groups, whose workers may call the
  // ports as soon as work arrives.
  void SetUp() override {
    view = &view_;
    install_world_view();
    init_tilemap();
    game_state = GAME_STATE::MAINMENU;
    start_chunk_generation();
    ASSERT_TRUE(chunk_tile_jobs_running());
    ASSERT_TRUE(chunk_render_jobs_running());
  }
  // The groups stop while the ports and the view are still in place, because stopping has to hand
  // back what is left: both pending sets must be empty right after it. Only then are the tilemap,
  // the ports and, last, the view pointer cleared.
  void TearDown() override {
    client_time = 0;
    stop_chunk_generation();
    EXPECT_TRUE(view_.tile_pending.empty());
    EXPECT_TRUE(view_.render_pending.empty());
    reset_tilemap_chunk_storage();
    client_chunk_render_port = {};
    client_world_reset_port = {};
    client_session_port = {};
    game_state = GAME_STATE::LOADING;
    view = nullptr;
  }

  // Makes a chunk in the one state in which the tests expect a tile result to be accepted. A test
  // wanting a stale result changes the state or the serial afterwards.
  Chunk* generating_chunk(s64 x, s64 y) {
    Chunk* chunk = init_chunk(make_chunk_key(x, y));
    chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
    return chunk;
  }
  // Key and serial are passed apart from the chunk so that a test can queue an item that disagrees
  // with its chunk, or one with no chunk at all.
  void queue_tiles(Chunk* chunk, chunk_key key, u64 serial) {
    auto* work = new generate_chunk_work{chunk, key, serial, nullptr};
    // Entered before queueing, so the release port finds the item however soon it comes back.
    view_.tile_pending.insert(work);
    ASSERT_TRUE(queue_chunk_tile_job(work));
  }
  // Makes a new record on each call and puts it in force for the key. Calling it twice for one key
  // is how a rebuild during generation is played out.
  ChunkRenderData* render_data_for(chunk_key key, ChunkRenderGenerationState state) {
    view_.render_records.push_back(std::make_unique<ChunkRenderData>());
    ChunkRenderData* data = view_.render_records.back().get();
    data->generation_state = state;
    view_.render_data[at(key)] = data;
    return data;
  }
  // The revision is the terrain the item claims to be built from. It is compared with the chunk's
  // own revision when the result is collected.
  void queue_render(ChunkRenderData* target, chunk_key key, u64 revision) {
    auto* work = new generate_chunk_render_work{target, key, 0, 0, revision};
    view_.render_pending.insert(work);
    ASSERT_TRUE(queue_chunk_render_job(work));
  }
  // Collects as the frame loop does until every queued item was handed back.
  void collect_all() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      complete_chunk_jobs();
      if (view_.tile_pending.empty() && view_.render_pending.empty()) return;
      // A fatal failure here returns from collect_all only. The calling test goes on with its own
      // checks, and the loop cannot hang beyond 20 seconds.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "work items never came back";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A member of the fixture, so the records it owns outlive TearDown and with it the worker
  // groups.
  World_View view_;
};

// Queues six items: three that match their chunk and three that are stale through the serial, a
// missing chunk or the state. All six must be released, but only the first three may change a
// chunk.
TEST_F(Chunk_Jobs_Test, TileResultsApplyOnlyToTheChunkAndSerialTheyWereMadeFor) {
  Captured_Log log(NORMAL);
  Chunk* with_render_data = generating_chunk(3, -4);
  ChunkRenderData* render_data = render_data_for(with_render_data->key, ChunkRenderGenerationState::WAITING_FOR_TILES);
  Chunk* without_render_data = generating_chunk(-70, 12);
  Chunk* refused = generating_chunk(8, 8);
  render_data_for(refused->key, ChunkRenderGenerationState::WAITING_FOR_TILES);
  view_.refuse_render_queue.insert(at(refused->key));
  Chunk* requeued = generating_chunk(5, 6);
  Chunk* finished = generating_chunk(1, 1);
  finished->generation_state = ChunkGenerationState::READY;

  const u64 old_serial = requeued->generation_serial;
  queue_tiles(with_render_data, with_render_data->key, with_render_data->generation_serial);
  queue_tiles(without_render_data, without_render_data->key, without_render_data->generation_serial);
  queue_tiles(refused, refused->key, refused->generation_serial);
  // The chunk moves on while the job keeps the old number: with an old serial of 7 the chunk would
  // hold 107 and the job 7, so the result must be dropped.
  requeued->generation_serial = old_serial + 100;  // made again since this job was queued
  queue_tiles(requeued, requeued->key, old_serial);
  // No chunk exists at this key, which is why the expected log line shows 0 for both the current
  // serial and the state.
  queue_tiles(nullptr, make_chunk_key(9, 9), 77);
  queue_tiles(finished, finished->key, finished->generation_serial);
  collect_all();
  // Applied or discarded, each of the six items is handed back once.
  EXPECT_EQ(view_.released, 6);

  const struct {
    const char* name;
    Chunk* chunk;
    ChunkGenerationState state;
  } chunks[] = {
      {"current, with render data", with_render_data, ChunkGenerationState::TILES_READY},
      {"current, no render data", without_render_data, ChunkGenerationState::TILES_READY},
      {"current, render queue refused", refused, ChunkGenerationState::TILES_READY},
      {"made again meanwhile", requeued, ChunkGenerationState::GENERATING_TILES},
      {"no longer generating tiles", finished, ChunkGenerationState::READY},
  };
  // The refused chunk still counts as TILES_READY: a failed render request does not undo the
  // tiles. The stale results leave their chunks' states as they were.
  for (const auto& c : chunks) EXPECT_EQ(c.chunk->generation_state, c.state) << c.name;

  // Render generation was asked for where render data exist, and only there.
  ASSERT_EQ(view_.queued_render.size(), 2u);
  // Results may be collected in a different order than they were queued, so the requests are
  // looked up by key and not by position.
  std::map<std::pair<s64, s64>, ChunkRenderData*> queued(view_.queued_render.begin(), view_.queued_render.end());
  EXPECT_EQ(queued[at(with_render_data->key)], render_data);
  EXPECT_EQ(queued.count(at(refused->key)), 1u);

  // The numbers at the line ends are the chunk's state: 1 for the chunk still in GENERATING_TILES,
  // 4 for the one already READY.
  std::vector<std::string> expected_lines = {
      "[Error] [Content] Could not queue render generation for chunk (8, 8).\n",
      "[Warning] [Content] Discarding stale generated chunk key=(5, 6) serial=" + std::to_string(old_serial) +
          " current_serial=" + std::to_string(old_serial + 100) + " state=1\n",
      "[Warning] [Content] Discarding stale generated chunk key=(9, 9) serial=77 current_serial=0 state=0\n",
      "[Warning] [Content] Discarding stale generated chunk key=(1, 1) serial=" +
          std::to_string(finished->generation_serial) + " current_serial=" +
          std::to_string(finished->generation_serial) + " state=4\n",
  };
  std::vector<std::string> lines = log.texts();
  // Each line is counted on its own because the order of the results is not fixed. The size check
  // after the loop then rules out any further line.
  for (const std::string& line : expected_lines) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  EXPECT_EQ(lines.size(), expected_lines.size());
}

// The workers really generate: a chunk's tiles equal what generate_chunk makes on this thread.
TEST_F(Chunk_Jobs_Test, TileGroupGeneratesTheSameTilesAsGenerateChunk) {
  const chunk_key keys[] = {make_chunk_key(0, 0), make_chunk_key(-3, 17), make_chunk_key(250, -40)};
  std::vector<Chunk*> chunks;
  for (chunk_key key : keys) {
    Chunk* chunk = generating_chunk(key.x, key.y);
    chunks.push_back(chunk);
    queue_tiles(chunk, key, chunk->generation_serial);
  }
  collect_all();
  for (Chunk* chunk : chunks) {
    // The reference chunk stands outside the tilemap and is generated by a direct call, so its
    // serial of 0 is not checked against anything.
    auto reference = std::make_unique<Chunk>();
    generate_chunk_work work{reference.get(), chunk->key, 0, nullptr};
    generate_chunk(&work);
    // Guards against an empty match: two arrays holding nothing but NONE would compare equal even
    // if neither side had generated anything.
    bool any_land_or_water = false;
    for (TILE_TYPE tile : reference->tiles) any_land_or_water |= tile != TILE_TYPE::NONE;
    ASSERT_TRUE(any_land_or_water);
    EXPECT_EQ(std::memcmp(chunk->tiles, reference->tiles, sizeof reference->tiles), 0)
        << "chunk (" << chunk->key.x << ", " << chunk->key.y << ")";
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::TILES_READY);
  }
}

TEST_F(Chunk_Jobs_Test, RenderResultsFinishCurrentDataAndQuietlyDropStaleOnes) {
  // How each case is staged: CURRENT queues revision 5 for a chunk at 5, TERRAIN_CHANGED queues
  // revision 4 for it, and DATA_REBUILT puts a second record in force before the first one's item
  // is queued.
  enum Outcome { CURRENT, TERRAIN_CHANGED, DATA_REBUILT };
  const struct {
    const char* name;
    GAME_STATE state;
    Outcome outcome;
    u32 serial_before;
    ChunkRenderGenerationState data_after;
    ChunkGenerationState chunk_after;
    bool subscribed;
    // The serial the record ends up with, and the counter afterwards. A current result takes the
    // counter's value and advances it, 41 giving 41 and then 42. From 0xFFFFFFFF the counter goes
    // to 1, skipping 0, the value a record without a finished build holds. Stale results leave
    // both alone.
    u32 quads_serial, serial_after;
  } cases[] = {
      {"current, main menu: ready, not subscribed", GAME_STATE::MAINMENU, CURRENT, 41,
       ChunkRenderGenerationState::READY, ChunkGenerationState::READY, false, 41, 42},
      {"current, playing: subscribed", GAME_STATE::PLAYING, CURRENT, 42, ChunkRenderGenerationState::READY,
       ChunkGenerationState::READY, true, 42, 43},
      {"current, game menu: subscribed", GAME_STATE::GAMEMENU, CURRENT, 43, ChunkRenderGenerationState::READY,
       ChunkGenerationState::READY, true, 43, 44},
      {"current, connecting: not subscribed", GAME_STATE::CONNECTING, CURRENT, 44,
       ChunkRenderGenerationState::READY, ChunkGenerationState::READY, false, 44, 45},
      {"current, the serial counter wraps past 0", GAME_STATE::MAINMENU, CURRENT, 0xFFFFFFFFu,
       ChunkRenderGenerationState::READY, ChunkGenerationState::READY, false, 0xFFFFFFFFu, 1},
      {"terrain changed meanwhile: the data goes back to EMPTY", GAME_STATE::PLAYING, TERRAIN_CHANGED, 50,
       ChunkRenderGenerationState::EMPTY, ChunkGenerationState::TILES_READY, false, 0, 50},
      {"data rebuilt meanwhile: the new build is left alone", GAME_STATE::PLAYING, DATA_REBUILT, 60,
       ChunkRenderGenerationState::GENERATING, ChunkGenerationState::TILES_READY, false, 0, 60},
  };
  // Gives each case its own chunk and its own time, so no case can pass on what an earlier one
  // left behind.
  s64 x = 0;
  for (const auto& c : cases) {
    Captured_Log log(NORMAL);
    view_.subscribed.clear();
    view_.reconciled.clear();
    view_.steps.clear();
    game_state = c.state;
    // Read before x is incremented below, hence the x - 1 in the later check: the case at x 2 runs
    // at 32.0 and is checked when x is already 3.
    client_time = 30.0 + static_cast<f64>(x);
    next_quads_serial = c.serial_before;
    Chunk* chunk = init_chunk(make_chunk_key(x++, 2));
    chunk->generation_state = ChunkGenerationState::TILES_READY;
    chunk->terrain_revision = 5;
    ChunkRenderData* target = render_data_for(chunk->key, ChunkRenderGenerationState::GENERATING);
    ChunkRenderData* data = target;
    // From here data is the record in force and target the replaced one that the queued item still
    // points to.
    if (c.outcome == DATA_REBUILT) data = render_data_for(chunk->key, ChunkRenderGenerationState::GENERATING);
    queue_render(target, chunk->key, c.outcome == TERRAIN_CHANGED ? 4 : 5);
    collect_all();

    EXPECT_EQ(data->generation_state, c.data_after) << c.name;
    EXPECT_EQ(chunk->generation_state, c.chunk_after) << c.name;
    EXPECT_EQ(data->quads_serial, c.quads_serial) << c.name;
    EXPECT_EQ(next_quads_serial, c.serial_after) << c.name;
    // A finished build notes the chunk's revision, 5. A dropped one leaves the field at 0.
    EXPECT_EQ(data->built_terrain_revision, c.outcome == CURRENT ? 5u : 0u) << c.name;
    EXPECT_EQ(view_.reconciled.size(), c.outcome == CURRENT ? 1u : 0u) << c.name;
    EXPECT_EQ(view_.subscribed.size(), c.subscribed ? 1u : 0u) << c.name;
    if (c.subscribed && !view_.subscribed.empty()) {
      EXPECT_EQ(view_.subscribed[0], at(chunk->key)) << c.name;
    }
    // The subscription is stamped with the client's running time, the frame times' one clock.
    EXPECT_EQ(chunk->subscription_sent_at, c.subscribed ? 30.0 + static_cast<f64>(x - 1) : 0.0) << c.name;
    // Release comes last in every case, since the item is freed by it. A current result reconciles
    // the borders before that, and a subscription goes ahead of both, giving subscribe, reconcile,
    // release.
    std::vector<std::string> steps = {"release"};
    if (c.outcome == CURRENT) steps = {"reconcile", "release"};
    if (c.subscribed) steps.insert(steps.begin(), "subscribe");
    EXPECT_EQ(view_.steps, steps) << c.name;
    if (c.outcome == DATA_REBUILT) {
      // The replaced record is not reset to EMPTY either; a stale item touches neither its own
      // target nor the new record.
      EXPECT_EQ(target->generation_state, ChunkRenderGenerationState::GENERATING) << c.name;
    }
    // Unlike stale tile results, stale render results are dropped without a log line.
    EXPECT_TRUE(log.texts().empty()) << c.name;
  }
}

// Work still in the groups at a reset is handed back, the stores empty, the clock starts over at
// 06:00 of day 1, and the groups run again.
TEST_F(Chunk_Jobs_Test, WorldResetEmptiesTheClientWorldAndRestartsTheGroups) {
  install_client_chunk_jobs();
  // Set after the install, so that this recorder is what remains in the port.
  client_chunk_render_port.subscribe_chunk = [](chunk_key key) { view->subscribed.push_back(at(key)); };
  ASSERT_EQ(client_session_port.reset_world_state, &reset_world_state);
  Captured_Log log(NORMAL);

  // Queues 80 items, a tile and a render job for each of 40 chunks, and never collects them, so
  // the reset meets work that has not been handed back.
  for (s64 i = 0; i < 40; i++) {
    Chunk* chunk = generating_chunk(i, 100);
    queue_tiles(chunk, chunk->key, chunk->generation_serial);
    queue_render(render_data_for(chunk->key, ChunkRenderGenerationState::GENERATING), chunk->key, 1);
  }
  // From here each store gets an entry or a value unlike its starting one; otherwise the checks
  // after the reset would pass even if it did nothing.
  Player player;
  authoritative_players.set(7, player);
  PlayerDirectoryEntry entry;
  entry.id = player_id{7};
  player_directory.set(7, entry);
  ChatMessage message;
  message.id = 1;
  message.channel = CHAT_CHANNEL::GLOBAL;
  message.sender_id = player_id{7};
  client_apply_chat_message(message);
  client_apply_chat_block_update(9, true);
  client_player_contracts.set(3, PlayerContract{});
  client_player_loans.set(4, PlayerLoan{});
  client_stockpiles.set(5, Stockpile{});
  politics_panel_state.duration_days = 90;
  politics_panel_state.counterparty_id = 7;
  init_task_manager(&task_manager);
  BuildTask task;
  task.task.id = task_id{11};
  ASSERT_TRUE(store_replicated_task(task));
  Quorl quorl;
  quorl.entity.id = entity_id{21};
  ASSERT_TRUE(entity_storage_add(client_entity_storage, quorl));
  client_session.localplayer_id = 7;
  client_apply_world_clock_snapshot(50000, 4);
  client_world_clock.preview_enabled = true;
  client_world_clock.debug_controls_initialized = true;
  client_world_clock.debug_day_seconds = 3000;
  client_world_clock.debug_rate_multiplier = 8;
  // Confirms that the task, the entity and the message really were stored, so finding them gone
  // later means something.
  ASSERT_NE(get_task(11), nullptr);
  ASSERT_NE(get_entity(21), nullptr);
  ASSERT_EQ(client_chat.global_messages.count, 1);
  // Drops the calls recorded so far, leaving only those of the reset for the comparison below.
  view_.calls.clear();

  // Called through the session port, the way it was wired by the install.
  client_session_port.reset_world_state();

  EXPECT_TRUE(view_.tile_pending.empty());
  EXPECT_TRUE(view_.render_pending.empty());
  // The order matters here: outstanding work goes first, render before tiles, then the interface
  // state that may refer to the old world, and the cell table is set up again last.
  EXPECT_EQ(view_.calls, (std::vector<std::string>{"release_all_chunk_render_generation_work",
                                                   "release_all_client_chunk_generation_work",
                                                   "clear_current_ui_action", "clear_selection_state",
                                                   "clear_exchange_view",
                                                   "init_terrain_visual_texture_cell_table"}));
  const ClientWorldClock& clock = client_world_clock;
  // 21600 seconds are 6 hours of 3600, that is 06:00.
  EXPECT_EQ(clock.authoritative.elapsed_game_seconds, 21600.0);
  EXPECT_EQ(clock.authoritative.rate_multiplier, 1.0);
  EXPECT_EQ(clock.snapshot_real_time, 0.0);
  EXPECT_FALSE(clock.has_snapshot);
  EXPECT_FALSE(clock.preview_enabled);
  EXPECT_EQ(clock.preview_day_seconds, 21600.0);
  EXPECT_FALSE(clock.debug_controls_initialized);
  EXPECT_EQ(clock.debug_day_seconds, 21600.0);
  EXPECT_EQ(clock.debug_rate_multiplier, 1.0);

  EXPECT_EQ(tilemap.chunks.count(), 0);
  EXPECT_EQ(authoritative_players.count(), 0);
  EXPECT_EQ(player_directory.count(), 0);
  EXPECT_EQ(client_chat.global_messages.count, 0);
  EXPECT_FALSE(client_chat_is_blocked(9));
  EXPECT_EQ(client_player_contracts.count(), 0);
  EXPECT_EQ(client_player_loans.count(), 0);
  EXPECT_EQ(client_stockpiles.count(), 0);
  EXPECT_EQ(politics_panel_state.duration_days, 30);
  EXPECT_EQ(politics_panel_state.counterparty_id, 0u);
  // The manager keeps its storage and loses only its contents, so tasks can be stored again
  // without another init.
  EXPECT_NE(task_manager.tasks, nullptr);
  EXPECT_EQ(get_task(11), nullptr);
  EXPECT_EQ(get_entity(21), nullptr);
  EXPECT_EQ(client_entity_storage.count, 0);
  EXPECT_EQ(client_session.localplayer_id, 0u);
  EXPECT_EQ(log.count_containing("[Info] [Content] debug_clear_world: client world state reset."), 1u);

  // The groups run again on the fresh tilemap.
  ASSERT_TRUE(chunk_tile_jobs_running());
  ASSERT_TRUE(chunk_render_jobs_running());
  // The same key as one of the chunks from before the reset, so anything left over from the old
  // world would get in its way.
  Chunk* fresh = generating_chunk(0, 100);
  queue_tiles(fresh, fresh->key, fresh->generation_serial);
  collect_all();
  EXPECT_EQ(fresh->generation_state, ChunkGenerationState::TILES_READY);

  // The fixture's TearDown does not touch the tasks, so the test that set up the manager also
  // takes it down.
  reset_client_task_storage();
  deinit_task_manager(&task_manager);
}

}  // namespace chunk_jobs_testing
