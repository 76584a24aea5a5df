// The World Inspector's "State" tab in one Dear ImGui frame beside the same frame with the debug
// UI off, in the same run.
//
// The stores: 8 players (the first the local one), 5,000 creatures (1,250 of each kind, one in
// fifty destroyed), 100 chunks of 20 blocks each (walls, trees, bushes and a bed, one in twenty
// destroyed) and 200 tasks. The frame: NewFrame; a 1920 x 1080 window "World Inspector" with a
// tab bar whose "State" tab draws debug_world_state_panel with every node a developer would open
// at once (local player, players, entities, chunks, each chunk and its blocks; the 5,000
// creature records and the player records stay closed); ImGui::Render, so the draw lists are
// built. No GPU: the font atlas is built in memory. The off frame is NewFrame and Render alone.
//
// Counters: inspector_us and off_us per frame, x_off = inspector_us / off_us, vertices of the
// inspector frame. Target: inspector_us under 10000 (10 ms).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <string>

#include "engine/format.h"
#include "engine/quiet_log.h"
#include "game/block/block_storage.h"
#include "game/domain/players.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/world/chunk.h"
#include "presentation/developer_tools/world_state_panel.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "ui_core/paired_frames.h"

namespace {

constexpr s64 CREATURES = 5000;
constexpr s64 CHUNKS_PER_SIDE = 10;
constexpr s64 BLOCKS_PER_CHUNK = 20;
constexpr s64 TASKS = 200;
constexpr u64 LOCAL_PLAYER = 1;

template <typename Kind>
void add_creature(u64 id) {
  Kind creature{};
  creature.entity.id = entity_id{id};
  creature.entity.owner_id = player_id{1 + id % 8};
  creature.entity.p = world_pos{vec2{f32(id % 320) * 32, f32(id / 320) * 32}};
  if (id % 50 == 0) creature.entity.lifecycle_state = ENTITY_STATE::DESTROYED;
  entity_storage_add(client_entity_storage, creature);
}

template <typename Kind>
void add_block(Chunk* chunk, u64 id, s64 index) {
  Kind block{};
  block.block.id = id;
  block.block.pos = {chunk->key.x * 32 + index % 32, chunk->key.y * 32 + index};
  block.block.health = 100;
  if (id % 20 == 0) block.block.state = BLOCK_STATE::DESTROYED;
  block_storage_add(chunk->blocks, block);
}

struct Scene {
  Quiet_Log quiet;
  ImGuiContext* context = nullptr;
  TaskStorage tasks;
  TaskStorage* saved_tasks = nullptr;

  Scene() {
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    for (u64 id = 1; id <= 8; id++) {
      Player player = make_default_player(id);
      player.username = string_view_of("developer");
      authoritative_players.set(id, player);
    }
    client_session.localplayer_id = LOCAL_PLAYER;
    for (u64 id = 1; id <= u64(CREATURES); id++) {
      switch (id % 4) {
        case 0: add_creature<Cart>(id); break;
        case 1: add_creature<Cow>(id); break;
        case 2: add_creature<Quorl>(id); break;
        default: add_creature<Pig>(id); break;
      }
    }
    init_tilemap();
    u64 block_id = 1;
    for (s64 y = 0; y < CHUNKS_PER_SIDE; y++) {
      for (s64 x = 0; x < CHUNKS_PER_SIDE; x++) {
        Chunk* chunk = init_chunk(make_chunk_key(x, y));
        for (s64 i = 0; i < BLOCKS_PER_CHUNK; i++) {
          if (i == 0) {
            add_block<Bed>(chunk, block_id++, i);
          } else if (i % 3 == 0) {
            add_block<Tree>(chunk, block_id++, i);
          } else if (i % 3 == 1) {
            add_block<Wall>(chunk, block_id++, i);
          } else {
            add_block<Bush>(chunk, block_id++, i);
          }
        }
      }
    }
    saved_tasks = task_manager.tasks;
    task_manager.tasks = &tasks;
    for (u64 id = 1; id <= u64(TASKS); id++) {
      if (id % 2 == 0) {
        WalkTask walk{};
        walk.task.id = task_id{id};
        task_storage_add(tasks, walk);
      } else {
        GatherTask gather{};
        gather.task.id = task_id{id};
        task_storage_add(tasks, gather);
      }
    }
  }
  ~Scene() {
    task_manager.tasks = saved_tasks;
    reset_task_storage(tasks);
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    deinit_authoritative_players();
    client_session.localplayer_id = 0;
    ImGui::DestroyContext(context);
  }
};

// Opens what the developer would open: the closed-first nodes and every chunk (their "Blocks"
// nodes open by themselves).
void open_nodes() {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  storage->SetInt(ImGui::GetID("Entities"), 1);
  storage->SetInt(ImGui::GetID("Chunks"), 1);
  ImGui::PushID("Chunks");
  for (s64 y = 0; y < CHUNKS_PER_SIDE; y++) {
    for (s64 x = 0; x < CHUNKS_PER_SIDE; x++) storage->SetInt(ImGui::GetID(tprint("chunk_%;%", x, y).c_str()), 1);
  }
  ImGui::PopID();
}

f64 frame_seconds(bool inspector, bool first) {
  const auto start = std::chrono::steady_clock::now();
  ImGui::NewFrame();
  if (inspector) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1920, 1080));
    ImGui::Begin("World Inspector");
    if (ImGui::BeginTabBar("World Inspector Tabs")) {
      if (ImGui::BeginTabItem("State")) {
        if (first) open_nodes();
        debug_world_state_panel();
        ImGui::EndTabItem();
      }
      ImGui::EndTabBar();
    }
    ImGui::End();
  }
  ImGui::Render();
  benchmark::DoNotOptimize(ImGui::GetDrawData());
  return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
}

void BM_ClientDebugUi(benchmark::State& state) {
  Scene scene;
  bool first = true;  // the first frame opens the nodes
  f64 vertices = 0;
  const ui_bench::Paired_Frames figures = ui_bench::time_beside_baseline(
      state,
      [&] {
        const f64 seconds = frame_seconds(true, first);
        first = false;
        return seconds;
      },
      [&] {
        vertices = f64(ImGui::GetDrawData()->TotalVtxCount);
        if (vertices < 1000) state.SkipWithError("the inspector drew almost nothing");
      },
      [] { return frame_seconds(false, false); });
  state.counters["inspector_us"] = figures.measured_us;
  state.counters["off_us"] = figures.baseline_us;
  state.counters["x_off"] = figures.measured_us / figures.baseline_us;
  state.counters["vertices"] = vertices;
}
BENCHMARK(BM_ClientDebugUi)->Unit(benchmark::kMicrosecond);

}  // namespace
