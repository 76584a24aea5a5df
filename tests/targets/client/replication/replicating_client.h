#pragma once
// The real client logged in to the real server with its replicated world: the default objects
// the presentation of what arrives reads, the tile map and task manager the stores fill, all
// emptied again between cases. The fixture of the replication process tests.
#include "engine/memory.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "targets/client/network/real_server_client.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"

namespace real_server_client {

// What the replication filled on the client: its world, tasks, stockpiles and players.
inline void reset_client_replicated_stores() {
  reset_client_world_stores();
  reset_client_task_storage();
  reset_client_stockpiles();
  reset_client_players();
}

class Replicating_Client_Test : public Real_Server_Client_Test {
 protected:
  void SetUp() override {
    // The presentation of what arrives reads the default objects of the test's own root.
    reset_cdo_registries_for_testing();
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    init_tilemap();
    init_task_manager(&task_manager);
    Real_Server_Client_Test::SetUp();
  }
  void TearDown() override {
    Real_Server_Client_Test::TearDown();
    deinit_task_manager(&task_manager);
    reset_tilemap_chunk_storage();
    reset_cdo_registries_for_testing();
    reset_temporary_storage();
  }
  void reset_client() override {
    Real_Server_Client_Test::reset_client();
    reset_client_replicated_stores();
  }
};

}  // namespace real_server_client
