// The world-state inspector over the client's stores in a headless Dear ImGui frame: the local
// player or its unavailable line, the players, the live entities, the chunks (identified by key)
// with their live blocks, and the listed task kinds; and the block row's literal text.
#include "presentation/developer_tools/world_state_panel.h"

#include <gtest/gtest.h>

#include <string>

#include "game/block/block_storage.h"
#include "game/domain/players.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/world/chunk.h"
#include "imgui_internal.h"
#include "support/headless_imgui.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"

namespace world_state_panel_testing {

// Fills the client's global stores, draws the inspector for one headless frame and searches the
// text that Dear ImGui logs for it. Each test adds its records through the helpers and then calls
// frame(), which returns that text. Nodes opened in one frame stay open in later frames of the
// same test, because the context lives as long as the fixture. The stores, the task pointer and
// the local player's id are global, so TearDown empties or restores them for the next test.
class World_State_Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = create_headless_imgui_context(ImVec2(1600, 30000));
    saved_localplayer_id_ = client_session.localplayer_id;
    saved_task_storage_ = task_manager.tasks;
    // The inspector finds tasks through this global pointer, so the tests fill tasks_ directly and
    // it shows up without further setup.
    task_manager.tasks = &tasks_;
    init_tilemap();
  }
  void TearDown() override {
    // The global pointer goes back first, so it no longer refers to tasks_ when that is emptied
    // and later destroyed with the fixture.
    task_manager.tasks = saved_task_storage_;
    reset_task_storage(tasks_);
    client_session.localplayer_id = saved_localplayer_id_;
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    deinit_authoritative_players();
    ImGui::DestroyContext(context_);
  }

  // Leaves localplayer_id alone, so a test decides for itself whether the local player is among
  // the stored ones.
  static void add_player(u64 id, const char* username) {
    Player player = make_default_player(id);
    player.username = string_view_of(username);
    authoritative_players.set(id, player);
  }

  // The state is stored as given, so a destroyed creature really is in the store and it is the
  // inspector that has to leave it out.
  template <typename Kind>
  static void add_creature(u64 id, u64 owner, ENTITY_STATE state) {
    Kind creature{};
    creature.entity.id = entity_id{id};
    creature.entity.owner_id = player_id{owner};
    creature.entity.lifecycle_state = state;
    ASSERT_TRUE(entity_storage_add(client_entity_storage, creature));
  }

  // Destroyed blocks are stored like the others and therefore count in the "Blocks (n)" heading,
  // though they get no row.
  template <typename Kind>
  static void add_block(Chunk* chunk, u64 id, BLOCK_STATE state, const char* cell = "") {
    Kind block{};
    block.block.id = id;
    block.block.state = state;
    block.block.sprite.texture_cell = string_view_of(cell);
    ASSERT_TRUE(block_storage_add(chunk->blocks, block));
  }

  // One frame of the tree in a window tall enough that nothing is clipped, as Dear ImGui logs it.
  // `open` names nodes the developer opened beforehand: "Entities", "Chunks", "chunk_x;y".
  std::string frame(std::initializer_list<const char*> open = {}) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1600, 30000));
    ImGui::Begin("World Inspector");
    // Open and closed states belong to the current window, so this has to come after Begin.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    for (const char* name : open) {
      // With start position 0, rfind can match only at the beginning, which makes this a prefix
      // test.
      if (std::string(name).rfind("chunk_", 0) == 0) {
        // An id is hashed together with the ids pushed around it. Chunk nodes sit inside the
        // "Chunks" node, so its id is pushed here too; otherwise the state would be stored under
        // an id that no node uses.
        ImGui::PushID("Chunks");
        storage->SetInt(ImGui::GetID(name), 1);
        ImGui::PopID();
      } else {
        storage->SetInt(ImGui::GetID(name), 1);
      }
    }
    ImGui::LogToBuffer(0);  // 0: logging opens no node of its own accord
    debug_world_state_panel();
    // Copied before LogFinish, which clears the buffer.
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    // The frame is ended without rendering; the logged text is all the tests need.
    ImGui::EndFrame();
    return text;
  }

  static bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
  }

  ImGuiContext* context_ = nullptr;
  TaskStorage tasks_;
  TaskStorage* saved_task_storage_ = nullptr;
  u64 saved_localplayer_id_ = 0;
};

TEST_F(World_State_Inspector, TheLocalPlayerAndThePlayersAreOpenAtFirst) {
  add_player(7, "alice");
  add_player(8, "bob");
  client_session.localplayer_id = 7;
  const std::string text = frame();
  EXPECT_TRUE(has(text, "Local Player #7")) << text;
  EXPECT_TRUE(has(text, "    > Player #7")) << text;
  EXPECT_TRUE(has(text, "    > Player #8")) << text;
  // The local player's record is shown in the record editor; each player's node under "Players"
  // starts closed.
  EXPECT_TRUE(has(text, "{ alice } username : string")) << text;
  // Bob's node is listed but closed, so his record must not appear; only the local player's record
  // is open.
  EXPECT_FALSE(has(text, "{ bob }")) << text;
  EXPECT_FALSE(has(text, "unavailable")) << text;
}

TEST_F(World_State_Inspector, WithoutTheLocalPlayerTheLineNamesTheHeldIdAndTheOtherNodesStillWork) {
  add_player(8, "bob");
  add_player(9, "carol");
  // Id 7 is in no stored record, which is what leads to the unavailable line; its players=2 counts
  // the two added above.
  client_session.localplayer_id = 7;  // reconnecting: the table no longer holds it
  const std::string text = frame();
  EXPECT_TRUE(has(text, "Local Player: unavailable (reconnecting; id=7, players=2)")) << text;
  EXPECT_TRUE(has(text, "> Player #8")) << text;
  EXPECT_TRUE(has(text, "> Player #9")) << text;
}

// The creatures are added Quorl first, yet Cart and Cow must be listed before it, so the order
// comes from the kind and not from insertion.
TEST_F(World_State_Inspector, EntitiesAreClosedAtFirstAndListOnlyLiveOnesKindByKind) {
  add_creature<Quorl>(1, 5, ENTITY_STATE::NONE);
  add_creature<Quorl>(2, 5, ENTITY_STATE::FROZEN);
  add_creature<Quorl>(3, 5, ENTITY_STATE::DESTROYED);
  add_creature<Cow>(4, 0, ENTITY_STATE::NONE);
  add_creature<Cart>(6, 9, ENTITY_STATE::NONE);
  // This frame opens nothing; it has to run before the one below, because an opened node would
  // stay open.
  EXPECT_FALSE(has(frame(), "Quorl #1")) << "closed at first";
  const std::string text = frame({"Entities"});
  EXPECT_TRUE(has(text, "Quorl #1 (owner 5)")) << text;
  EXPECT_TRUE(has(text, "Quorl #2 (owner 5)")) << "a frozen one is listed\n" << text;
  EXPECT_FALSE(has(text, "Quorl #3")) << "a destroyed one is not\n" << text;
  // Cart, Cow, Quorl, Pig.
  const size_t cart = text.find("Cart #6 (owner 9)"), cow = text.find("Cow #4 (owner 0)");
  // A missing text gives npos, the largest size_t, which could slip through the "less than" checks
  // below, so presence is asserted first.
  ASSERT_NE(cart, std::string::npos) << text;
  ASSERT_NE(cow, std::string::npos) << text;
  EXPECT_LT(cart, cow);
  EXPECT_LT(cow, text.find("Quorl #1"));
}

TEST_F(World_State_Inspector, ChunkNodesAreKeyedByTheirKeyAndShowTheirLiveBlocksLiterally) {
  Chunk* chunk = init_chunk(make_chunk_key(-2, 3));
  // The name holds a printf conversion on purpose: used as a format string it would not come out
  // as written.
  add_block<Bed>(chunk, 11, BLOCK_STATE::NONE, "bed_100%d");
  add_block<Wall>(chunk, 12, BLOCK_STATE::DESTROYED);
  add_block<Wall>(chunk, 13, BLOCK_STATE::BUILDING);
  // Opens the outer node only, so the chunk is listed but its contents are not.
  EXPECT_FALSE(has(frame({"Chunks"}), "Blocks (")) << "a chunk's node is closed at first";

  std::string text = frame({"Chunks", "chunk_-2;3"});
  EXPECT_TRUE(has(text, "Chunk {-2, 3}")) << text;
  // All three stored blocks are counted, including the destroyed number 12, which has no row of
  // its own.
  EXPECT_TRUE(has(text, "Blocks (3)")) << "the stored count\n" << text;
  EXPECT_TRUE(has(text, "id = 11;")) << text;
  EXPECT_TRUE(has(text, "texture_cell = bed_100%d") || has(text, "bed_100%d")) << "'%' is not interpreted\n"
                                                                               << text;
  EXPECT_FALSE(has(text, "id = 12;")) << "a destroyed block is not listed\n" << text;
  EXPECT_TRUE(has(text, "id = 13;")) << text;
  EXPECT_LT(text.find("id = 11;"), text.find("id = 13;")) << "beds before walls";

  // The same key in a fresh record stays open: the node follows the key, not the address.
  reset_tilemap_chunk_storage();
  init_tilemap();
  // Another chunk is created first, so the reopened one is no longer the first created; its node
  // must still be found by key.
  init_chunk(make_chunk_key(0, 0));
  Chunk* again = init_chunk(make_chunk_key(-2, 3));
  add_block<Door>(again, 21, BLOCK_STATE::NONE);
  // No names are passed: both nodes are open only because the window remembers them from the frame
  // before.
  text = frame();
  EXPECT_TRUE(has(text, "Blocks (1)")) << text;
  EXPECT_TRUE(has(text, "id = 21;")) << text;
  EXPECT_FALSE(has(text, "Blocks (0)")) << "chunk (0, 0) was never opened\n" << text;
}

// Sleep is added before walk but must be listed after it. The tasks are told apart by the address
// of their stored record, so the test looks those addresses up itself and formats them with
// tprint.
TEST_F(World_State_Inspector, TasksAreListedByAddressLeavingOutCartDeployAndTradeRuns) {
  WalkTask walk{};
  walk.task.id = task_id{31};
  SleepTask sleep{};
  sleep.task.id = task_id{32};
  CartDeployTask deploy{};
  deploy.task.id = task_id{33};
  TradeRunTask trade{};
  trade.task.id = task_id{34};
  ASSERT_TRUE(task_storage_add(tasks_, sleep));
  ASSERT_TRUE(task_storage_add(tasks_, walk));
  ASSERT_TRUE(task_storage_add(tasks_, deploy));
  ASSERT_TRUE(task_storage_add(tasks_, trade));
  // Looked up after the last add, so the addresses are those the records have when the frame is
  // drawn.
  const std::string address_of_walk = tprint("%", static_cast<const void*>(find_task_in_storage(tasks_, 31)));
  const std::string address_of_sleep = tprint("%", static_cast<const void*>(find_task_in_storage(tasks_, 32)));
  const std::string text = frame();
  ASSERT_TRUE(has(text, address_of_walk)) << text;
  ASSERT_TRUE(has(text, address_of_sleep)) << text;
  EXPECT_LT(text.find(address_of_walk), text.find(address_of_sleep)) << "kind order, not insertion order";
  EXPECT_FALSE(has(text, tprint("%", static_cast<const void*>(find_task_in_storage(tasks_, 33))))) << text;
  EXPECT_FALSE(has(text, tprint("%", static_cast<const void*>(find_task_in_storage(tasks_, 34))))) << text;

  // Without task storage the node is there and empty.
  task_manager.tasks = nullptr;
  const std::string empty = frame();
  EXPECT_TRUE(has(empty, "Tasks")) << empty;
  EXPECT_FALSE(has(empty, address_of_walk)) << empty;
}

}  // namespace world_state_panel_testing
