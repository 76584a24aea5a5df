// Records the golden replication stream of the client's replay test: a client logs in to the
// server of a scenario (in this process, its frames run by the harness), watches the world's
// four chunks, and meanwhile two players put down flags and an exchange, carry goods into it and
// trade, one (the watcher's own player) sows wheat and the other's quorl hauls logs into a stockpile. The REPLICATION
// messages the client received are written as a stream file (each message a u32 little-endian
// length, then its bytes) and the objects they leave, read with the generic decoder, as the
// golden dump; before that the dump is checked against the server's memory of the watched
// chunks' objects, taken right after its last replication flush. The test is disabled; to refresh the two files, from the worktree:
//   QUORLS_TEST_DATABASE_URL=... QUORLS_TEST_SOURCE_DIR=$PWD build/test/tests/scenario_tests
//     --gtest_also_run_disabled_tests --gtest_filter='Replication_Stream_Recording.*'
// (one command line).
// Kept short, so the files stay small.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game/domain/game_commands.h"
#include "game/domain/players.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/block/block_getters.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "networking/replication_objects.h"
#include "scenarios/harness/dump_lines.h"
#include "scenarios/harness/scenario_harness.h"
#include "support/test_client/test_client.h"
#include "targets/server/runtime_state.h"
#include "targets/server/runtime.h"
#include "targets/server/adapters/replication/replicated_object_dump.h"

namespace replication_stream_recording_test {
namespace {

using Bytes = std::vector<u8>;

constexpr u64 BUYER = 8;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
// Short walks, so the stream stays small: everything within a few tiles of the exchange.
constexpr vec2l SELLER_FLAG{6, 5};
constexpr vec2l BUYER_FLAG{6, 10};
constexpr vec2l EXCHANGE_TILE{10, 7};
constexpr vec2l BERRIES_TILE{7, 6};
constexpr vec2l GOLD_TILE{7, 9};
constexpr vec2l STOCKPILE_START{3, 12};
constexpr vec2l STOCKPILE_END{4, 13};
constexpr vec2l WHEAT_START{4, 4};
constexpr vec2l WHEAT_END{5, 4};
constexpr s64 BERRIES = 10, GOLD = 100;
// The ask rests, the bid crosses it; a second ask above the bid stays in the book.
constexpr s64 ASK_PRICE = 5, BID_PRICE = 8, VOLUME = 6, RESTING_PRICE = 9, RESTING_VOLUME = 2;
constexpr u64 CARRY_TICKS = 240 * 120;
constexpr s32 LOGIN_FRAMES = 20000;  // a login hashes its password; a millisecond between frames
constexpr const char* GOLDEN_DIR = "/tests/targets/client/replication/golden/";

bool is_replication(const Bytes& m) { return !m.empty() && m[0] == u8(PACKET_TYPE::REPLICATION); }

using scenario_dump::Comparable_Line;

// The objects of the watched chunks' snapshots. Players, orders, trades and the stacks in an
// exchange's custody reach a client through its login and its exchange subscription instead.
std::vector<Comparable_Line> chunk_objects(const std::vector<std::string>& lines) {
  std::vector<Comparable_Line> kept;
  for (const std::string& line : lines) {
    if (line.rfind("Player ", 0) == 0 || line.rfind("Order ", 0) == 0 || line.rfind("Transaction ", 0) == 0) continue;
    if (line.rfind("Item ", 0) == 0 && line.find("owner={kind=EXCHANGE") != std::string::npos) continue;
    kept.push_back(scenario_dump::comparable_line(line));
  }
  return kept;
}

std::string first_difference(const std::vector<Comparable_Line>& client, const std::vector<Comparable_Line>& server) {
  for (size_t i = 0; i < std::max(client.size(), server.size()); i++) {
    if (i < client.size() && i < server.size() && client[i] == server[i]) continue;
    return "line " + std::to_string(i) + "\n  client: " + (i < client.size() ? client[i].line : "(none)") +
           "\n  server: " + (i < server.size() ? server[i].line : "(none)");
  }
  return "";
}

class Replication_Stream_Recording : public Scenario_Test {
 protected:
  // The client goes before the server's shutdown takes the transport down.
  void TearDown() override {
    watcher_.reset();
    Scenario_Test::TearDown();
  }

  // Frames until done() holds, the watcher serviced before each check.
  bool frames_until(const std::function<bool()>& done, s32 frames = LOGIN_FRAMES) {
    return run_frames_until([&] {
      watcher_->service(0);
      return done();
    }, frames);
  }
  bool ticks_until(const std::function<bool()>& done, u64 ticks) {
    return run_until([&] {
      watcher_->service(0);
      return done();
    }, ticks);
  }
  void ticks(u64 count) { ticks_until([] { return false; }, count); }

  size_t count_pending(const std::function<bool(const Bytes&)>& match) const {
    return size_t(std::count_if(watcher_->pending().begin(), watcher_->pending().end(), match));
  }

  void watch_world() {
    ASSERT_TRUE(watcher_->begin_connect(server_config.port));
    ASSERT_TRUE(frames_until([&] { return watcher_->connected(); }));
    watcher_->send_hello();
    watcher_->send_login("ann", "pw");
    ASSERT_TRUE(frames_until([&] {
      return count_pending([](const Bytes& m) { return server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN; }) > 0;
    })) << "no login";
    for (s64 y = UNIT_MIN.y; y < UNIT_MIN.y + UNIT_CHUNKS; y++)
      for (s64 x = UNIT_MIN.x; x < UNIT_MIN.x + UNIT_CHUNKS; x++) watcher_->send(pack_rpc_subscribe_chunk({x, y}));
    ASSERT_TRUE(frames_until([&] {
      return count_pending([](const Bytes& m) { return !m.empty() && m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END); }) >=
             size_t(UNIT_CHUNKS * UNIT_CHUNKS);
    })) << "the snapshots never ended";
  }

  s64 held(u64 owner, const Type_Info* kind) {
    return exchange_asset_amount(get_exchange_from_chunk(EXCHANGE_TILE, exchange_id_), owner, kind, false);
  }
  // Some of the tree's logs lie in the buyer's stockpile.
  bool logs_in_stockpile() {
    for (const Scenario_World_Stack& s : world_stacks(&type_info_Log, BUYER)) {
      if (s.pos.x >= STOCKPILE_START.x && s.pos.x <= STOCKPILE_END.x && s.pos.y >= STOCKPILE_START.y &&
          s.pos.y <= STOCKPILE_END.y)
        return true;
    }
    return false;
  }

  void write_golden(const std::string& dir) {
    std::ofstream stream(dir + "replication_stream.bin", std::ios::binary);
    for (const Bytes& m : watcher_->pending()) {
      if (!is_replication(m)) continue;
      const u32 size = u32(m.size());
      const u8 prefix[4] = {u8(size), u8(size >> 8), u8(size >> 16), u8(size >> 24)};
      stream.write(reinterpret_cast<const char*>(prefix), 4);
      stream.write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
    }
    std::ofstream dump(dir + "replication_dump.txt");
    for (const std::string& line : replicated_object_lines(watcher_->replicated())) dump << line << "\n";
    ASSERT_TRUE(stream.good() && dump.good()) << "cannot write into " << dir;
  }

  std::unique_ptr<Test_Client> watcher_ = std::make_unique<Test_Client>();
  u64 exchange_id_ = 0;
  u64 seller_ = 0;  // the watcher's own player, so its tasks, orders and trades reach it
};

TEST_F(Replication_Stream_Recording, DISABLED_RecordsTheGoldenStreamAndDump) {
  const char* source = std::getenv("QUORLS_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUORLS_TEST_SOURCE_DIR names the worktree the golden files go into";
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  clear_ground({3, 3}, {12, 12});  // open ground for the walks; trees beyond it
  ASSERT_NE(add_player(BUYER), nullptr);
  return_client_host();
  watcher_->keep_replicated_objects();
  watch_world();
  if (HasFatalFailure()) return;
  for (auto& entry : authoritative_players)
    if (entry.value.username.view() == "ann") seller_ = entry.key;
  ASSERT_NE(seller_, 0u) << "no player record for the watcher";

  // Flags bring each player a quorl; the seller's exchange; goods on the ground.
  ASSERT_TRUE(submit(seller_, make_place_block_command(SELLER_FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  ASSERT_TRUE(submit(BUYER, make_place_block_command(BUYER_FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  ASSERT_TRUE(submit(seller_, make_place_block_command(EXCHANGE_TILE, BLOCK_TYPE::EXCHANGE, WORKSHOP_TYPE::NONE)));
  ASSERT_NE(lay_down(&type_info_Berry, BERRIES, seller_, BERRIES_TILE), 0u);
  ASSERT_NE(lay_down(&type_info_Gold, GOLD, BUYER, GOLD_TILE), 0u);
  ticks(1);
  const Scenario_Command_Outcome* placed = outcome_of(seller_, GameCommandType::PLACE_BLOCK);
  ASSERT_TRUE(placed && placed->result.ok) << "exchange refused";
  exchange_id_ = placed->result.object_id;
  // The watcher follows the exchange's book and trades.
  watcher_->send(pack_rpc_subscribe_to_exchange(EXCHANGE_TILE, exchange_id_));
  ticks(24);

  // Deposits, then an ask that rests and a bid that crosses it.
  ASSERT_TRUE(submit(seller_, make_exchange_deposit_command(EXCHANGE_TILE, exchange_id_, &type_info_Berry, BERRIES)));
  ASSERT_TRUE(submit(BUYER, make_exchange_deposit_command(EXCHANGE_TILE, exchange_id_, &type_info_Gold, GOLD)));
  ASSERT_TRUE(ticks_until([&] { return held(seller_, &type_info_Berry) == BERRIES && held(BUYER, &type_info_Gold) == GOLD; },
                          CARRY_TICKS))
      << "the goods never reached custody";
  ASSERT_TRUE(submit(seller_, make_exchange_place_ask_command(EXCHANGE_TILE, exchange_id_, &type_info_Berry, ASK_PRICE, VOLUME)));
  ASSERT_TRUE(submit(seller_, make_exchange_place_ask_command(EXCHANGE_TILE, exchange_id_, &type_info_Berry, RESTING_PRICE,
                                                              RESTING_VOLUME)));
  ticks(24);
  ASSERT_TRUE(submit(BUYER, make_exchange_place_bid_command(EXCHANGE_TILE, exchange_id_, &type_info_Berry, BID_PRICE, VOLUME)));
  ticks(1);
  ASSERT_TRUE(command_ok(BUYER, GameCommandType::EXCHANGE_PLACE_BID));

  // The seller sows two tiles; the buyer's quorl cuts a tree and hauls its logs into its stockpile.
  ASSERT_TRUE(submit(seller_, make_sow_wheat_area_command(WHEAT_START, WHEAT_END)));
  ASSERT_TRUE(submit(BUYER, make_create_stockpile_command(STOCKPILE_START, STOCKPILE_END)));
  Tree* tree = nearest_tree(world_tile{BUYER_FLAG});
  ASSERT_NE(tree, nullptr);
  ASSERT_TRUE(submit(BUYER, make_cut_tree_target_command(tree->block.pos, tree->block.id)));
  ticks(1);
  ASSERT_TRUE(command_ok(seller_, GameCommandType::SOW_WHEAT_AREA));
  ASSERT_TRUE(command_ok(BUYER, GameCommandType::CREATE_STOCKPILE));
  ASSERT_TRUE(ticks_until([&] { return logs_in_stockpile(); }, CARRY_TICKS)) << "the logs were never hauled";
  ticks(240);  // the last changes' sends, and a little of the sowing

  // The server's own objects right after a replication flush, once the watcher took that flush.
  for (s32 i = 0; i < 100; i++) {
    const f64 before = server_runtime_state.sendaccumulator;
    ticks(1);
    if (server_runtime_state.sendaccumulator < before) break;
  }
  const std::vector<std::string> server_lines = server_memory_object_lines();
  for (s32 i = 0; i < 200; i++) {
    network_messages();
    watcher_->service(1);
  }
  EXPECT_EQ(watcher_->unreadable_replication_messages(), 0);
  const std::vector<std::string> lines = replicated_object_lines(watcher_->replicated());
  auto has = [&](const std::string& prefix, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("Block ", "Flag {"));
  EXPECT_TRUE(has("Block ", "Wheat {"));
  EXPECT_TRUE(has("Block ", "Exchange {"));
  EXPECT_TRUE(has("Transaction ", "Transaction {"));
  EXPECT_TRUE(has("Order ", "AskOrder {"));
  EXPECT_TRUE(has("Stockpile ", ""));
  EXPECT_TRUE(has("Item ", "item_type=Log"));
  const std::vector<Comparable_Line> server = chunk_objects(server_lines);
  const std::vector<Comparable_Line> client = chunk_objects(lines);
  EXPECT_TRUE(server == client) << first_difference(client, server);
  if (HasFailure()) return;
  write_golden(std::string(source) + GOLDEN_DIR);
}

}  // namespace
}  // namespace replication_stream_recording_test
