// The client's replication against the real server program on 127.0.0.1: the client logs in,
// installs its replication, loads and subscribes to the world's first chunk, and puts down a
// flag. A SOW_WHEAT_AREA sent through the client's command sink comes back as wheat blocks in the
// client's chunk storage within 0.5 s, and the flag's quorl, walking to the field, shows in the
// client's creature store as position updates no more than 0.5 s apart.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/block/block_world.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "generated/rpc_client_send.h"
#include "support/database_fixture.h"
#include "support/game_root_fixture.h"
#include "support/server_process/server_process.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/network/client_network.h"
#include "targets/client/network/real_server_client.h"
#include "targets/client/replication/replicating_client.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"

namespace replication_live_process_test {
namespace {

constexpr double LIVE_SECONDS = 0.5;  // the most a change may take to show in the client stores
constexpr vec2l CHUNK{0, 0};

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The player's live blocks in one kind's array of a chunk's storage.
template <typename Kind>
std::vector<Kind*> own_blocks(Bucket_Array<Kind, BLOCK_STORAGE_BUCKET_SIZE>& array, u64 owner) {
  std::vector<Kind*> found;
  for (Kind& block : array)
    if (block.block.owner_id == owner && !has_flag(block.block.state, BLOCK_STATE::DESTROYED)) found.push_back(&block);
  return found;
}

bool same_place(world_pos a, world_pos b) { return a.x == b.x && a.y == b.y; }

Quorl* own_quorl(u64 owner) {
  for (Quorl& quorl : client_entity_storage._quorl)
    if (u64(quorl.entity.owner_id) == owner) return &quorl;
  return nullptr;
}

class Replication_Live_Process : public real_server_client::Replicating_Client_Test {
 protected:
  void log_in(const std::string& name) {
    Real_Server_Client_Test::log_in(name, {}, [] { install_client_replication(); });
  }

  // A flag on the first of some open tiles (as the client sees them) that the server takes, as
  // its block in the client's chunk shows; false when none does.
  bool place_flag_somewhere(Chunk* chunk, u64 owner, vec2l* flag_tile) {
    for (s64 i = 0; i < 24; i++) {
      const vec2l tile{4 + (i % 6) * 4, 4 + (i / 6) * 4};
      if (get_block_from_pos_raw(tile)) continue;
      GameCommand command = make_place_block_command(tile, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
      if (!submit_game_command(&command)) return false;
      if (frames_until([&] { return !own_blocks(chunk->blocks._flag, owner).empty(); }, 3.0)) {
        *flag_tile = tile;
        return true;
      }
    }
    return false;
  }

  Temporary_Game_Root root_;
};

TEST_F(Replication_Live_Process, SownWheatAndAWalkingQuorlReachTheClientStoresWithinHalfASecond) {
  log_in("liv");
  if (HasFatalFailure()) return;
  const u64 me = client_session.localplayer_id;
  ASSERT_NE(me, 0u);
  Chunk* chunk = init_chunk(make_chunk_key(CHUNK.x, CHUNK.y));
  ASSERT_NE(chunk, nullptr);
  send_rpc_subscribe_chunk(client_session.server_peer, CHUNK);
  // A generated chunk holds trees, rocks or creatures: its snapshot fills the client's copy.
  ASSERT_TRUE(frames_until([&] { return chunk->blocks.count > 0 && client_entity_storage.count > 0; }))
      << server_->output();

  vec2l flag{};
  ASSERT_TRUE(place_flag_somewhere(chunk, me, &flag)) << server_->output();
  ASSERT_TRUE(frames_until([&] { return own_quorl(me) != nullptr; })) << "the flag's quorl never showed";

  // A field some tiles from the flag, on tiles the client holds no block on.
  vec2l field{};
  bool found_field = false;
  for (s64 dy = -8; dy <= 8 && !found_field; dy += 16) {
    for (s64 dx = -8; dx <= 8 && !found_field; dx += 4) {
      const vec2l a{flag.x + dx, flag.y + dy};
      const vec2l b{a.x + 1, a.y};
      if (a.x < 1 || b.x > 30 || a.y < 1 || a.y > 30) continue;
      if (get_block_from_pos_raw(a) || get_block_from_pos_raw(b)) continue;
      field = a;
      found_field = true;
    }
  }
  ASSERT_TRUE(found_field) << "no open field near the flag at (" << flag.x << ", " << flag.y << ")";

  const Quorl* quorl = own_quorl(me);
  const u64 quorl_id = u64(quorl->entity.id);
  const world_pos start = quorl->entity.p;
  GameCommand sow = make_sow_wheat_area_command(field, {field.x + 1, field.y});
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(submit_game_command(&sow));
  ASSERT_TRUE(frames_until([&] { return own_blocks(chunk->blocks._wheat, me).size() == 2; }, 5.0))
      << "the sown tiles never came back as wheat\n" << server_->output();
  EXPECT_LT(seconds_between(sent, Clock::now()), LIVE_SECONDS) << "wheat blocks";

  // The quorl walks to the field at about a tile a second: its updates keep coming while it walks.
  auto stored_p = [&] {
    Entity* entity = get_entity_raw(quorl_id);
    return entity ? entity->p : start;
  };
  ASSERT_TRUE(frames_until([&] { return !same_place(stored_p(), start); }, 10.0)) << "the quorl never moved";
  std::vector<Clock::time_point> moves{Clock::now()};
  world_pos last = stored_p();
  frames_until([&] {
    const world_pos now = stored_p();
    if (!same_place(now, last)) {
      moves.push_back(Clock::now());
      last = now;
    }
    return false;
  }, 2.0);
  moves.push_back(Clock::now());
  double widest = 0;
  for (size_t i = 1; i < moves.size(); i++) widest = std::max(widest, seconds_between(moves[i - 1], moves[i]));
  EXPECT_GE(moves.size(), 4u) << "position updates while walking";
  EXPECT_LT(widest, LIVE_SECONDS) << "longest wait between the quorl's position updates";
}

}  // namespace
}  // namespace replication_live_process_test
