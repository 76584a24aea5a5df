// The server's part of the chunk release: dropping chunks (one, or all at the shutdown's reset)
// must reach the authoritative runtimes of their workshops and exchanges, which own heap state
// (orders, custody and craft slots) that the block storage does not free.
#include <algorithm>
#include <string>
#include <vector>

#include "game/block/block_storage.h"
#include "game/simulation/simulation_fixture.h"
#include "game/world/world_ports.h"
#include "targets/server/server_ports.h"

namespace {

// The workshops and exchanges carry named allocators, so each real release shows as its name.
class Chunk_Lifecycle_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    released.clear();
    world_ports().deinit_chunk_target_contents = deinit_chunk_contents_for_target;
  }
  void TearDown() override {
    reset_tilemap_chunk_storage();  // chunks a case kept release their runtimes too
    world_ports().deinit_chunk_target_contents = nullptr;
    Simulation_Test::TearDown();
  }

  void add_blocks(Chunk* chunk, u64 workshop_id, u64 exchange_id) {
    block_storage_add(chunk->blocks, allocators_.workshop(workshop_id));
    block_storage_add(chunk->blocks, allocators_.exchange(exchange_id));
  }

  std::vector<std::string>& released = Named_Release_Allocators::released;
  Named_Release_Allocators allocators_;
};

TEST_F(Chunk_Lifecycle_Test, RemovingOneChunkReleasesOnlyItsRuntimes) {
  add_blocks(init_chunk(make_chunk_key(0, 0)), 1, 2);
  add_blocks(init_chunk(make_chunk_key(1, 0)), 3, 4);
  remove_chunk(make_chunk_key(1, 0));
  EXPECT_EQ(released, (std::vector<std::string>{"workshop 3", "exchange 4"}));
}

TEST_F(Chunk_Lifecycle_Test, ReleasingAllChunksReachesEveryChunksRuntimes) {
  add_blocks(init_chunk(make_chunk_key(0, 0)), 1, 2);
  add_blocks(init_chunk(make_chunk_key(-1, 3)), 3, 4);
  reset_tilemap_chunk_storage();  // the shutdown's world reset drops the chunks through this
  std::vector<std::string> expected = {"workshop 1", "exchange 2", "workshop 3", "exchange 4"};
  std::sort(released.begin(), released.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(released, expected);
}

TEST_F(Chunk_Lifecycle_Test, NoChunkIsIgnored) {
  deinit_chunk_contents_for_target(nullptr);
  EXPECT_TRUE(released.empty());
}

}  // namespace
