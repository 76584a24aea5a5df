// The client's stores against the server's memory, with the real server program on 127.0.0.1:
// the client logs in with its replication installed, loads and subscribes to the world's four
// chunks, and keeps a world busy there for a minute: its flag's quorl and two more cut a tree,
// build a mill from logs laid beside it and carry gold into an exchange, where the player's bid
// then rests.
// The server is stopped; at quit it prints the objects of the chunks its clients watch from its
// own stores ("<digest>.objects"), and the client's canonical dump of its stores must equal it
// object by object, players included. The same comparison catches a creature member the server
// leaves off the wire (a fault of the test build).
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/block/block_storage.h"
#include "game/block/block_world.h"
#include "game/domain/exchange_order_tables.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "generated/rpc_client_send.h"
#include "scenarios/harness/dump_lines.h"
#include "support/game_root_fixture.h"
#include "support/server_process/server_process.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/network/client_network.h"
#include "targets/client/network/real_server_client.h"
#include "targets/client/replication/replicating_client.h"
#include "targets/client/replication/client_store_dump.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"

namespace client_server_mirror_process_test {
namespace {

using Clock = std::chrono::steady_clock;
using scenario_dump::Comparable_Line;

constexpr char DIGEST[] = "mirror.digest";
constexpr char PLAYER[] = "mirror";
// The server's one unit: chunks (-1, -1) to (0, 0), tiles -32 to 31 each way; all watched.
constexpr s64 WATCHED_MIN = -1, WATCHED = 2;
constexpr double BUSY_SECONDS = 60;    // of the world's own time, which runs in real time
constexpr double STOP_SECONDS = 30;    // the final flush and both dumps, slow in a sanitizer build
constexpr s64 QUORLS = 3;              // the flag's and two more
constexpr s64 LOGS = 12;               // what a mill takes
constexpr s64 GOLD = 20, BID_PRICE = 2, BID_VOLUME = 3;
constexpr double RETRY_SECONDS = 3;    // between bids while the gold is still on its way
constexpr s64 SHOWN_DIFFERENCES = 5;

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// "<type> <id>" of a dump line, which the dumps are keyed and sorted by.
std::string object_key(const std::string& line) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  return line.substr(0, second);
}

// Object by object: the first objects whose lines differ or that one side lacks, each side's
// line in turn; empty when the dumps agree (a quorl's hunger within its publish step).
std::string differences(const std::vector<std::string>& client, const std::vector<std::string>& server) {
  std::map<std::string, std::pair<std::string, std::string>> objects;
  for (const std::string& line : client) objects[object_key(line)].first = line;
  for (const std::string& line : server) objects[object_key(line)].second = line;
  std::string text;
  s64 shown = 0, differing = 0;
  for (const auto& [key, sides] : objects) {
    const bool same = !sides.first.empty() && !sides.second.empty() &&
                      scenario_dump::comparable_line(sides.first) == scenario_dump::comparable_line(sides.second);
    if (same) continue;
    differing++;
    if (shown++ >= SHOWN_DIFFERENCES) continue;
    text += key + "\n  client: " + (sides.first.empty() ? "(none)" : sides.first) +
            "\n  server: " + (sides.second.empty() ? "(none)" : sides.second) + "\n";
  }
  if (differing == 0) return "";
  return text + std::to_string(differing) + " objects differ; " + std::to_string(client.size()) + " client lines, " +
         std::to_string(server.size()) + " server lines";
}

s64 count_lines(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part) {
  s64 n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos;
  return n;
}

// The first live block of the kind in the client's chunks that match() takes.
template <typename Kind, typename Match>
Kind* find_block(Match match) {
  Kind* found = nullptr;
  for (Chunk& chunk : tilemap.chunk_storage) {
    for_each_stored_block(chunk.blocks, [&](Block& block) {
      if (found || block.block_type != type_of<Kind>() || has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
      Kind* record = reinterpret_cast<Kind*>(&block);
      if (match(*record)) found = record;
    });
  }
  return found;
}

s64 own_quorls(u64 owner) {
  s64 n = 0;
  for (Quorl& quorl : client_entity_storage._quorl) n += u64(quorl.entity.owner_id) == owner;
  return n;
}

s64 own_bids(Exchange* exchange, u64 owner) {
  s64 n = 0;
  if (!exchange || !exchange->bid_orders) return 0;
  for (auto& entry : exchange->bid_orders->orders) n += entry.value->order.owner_id == owner;
  return n;
}

// A tile of the watched square near its middle, row by row.
vec2l candidate_tile(s64 i) { return {-10 + (i % 7) * 3, -10 + (i / 7) * 3}; }

class Client_Server_Mirror : public real_server_client::Replicating_Client_Test {
 protected:
  void TearDown() override {
    Replicating_Client_Test::TearDown();
    if (!fault_file_.empty()) std::remove(fault_file_.c_str());
  }

  // Logs in with the debug calls open to the player, then loads and watches the square.
  void log_in_and_watch(std::vector<std::string> env = {}) {
    env.push_back(std::string("QUORLS_WORLD_DIGEST=") + DIGEST);
    env.push_back("QUORLS_DEBUG_CALLS=1");
    env.push_back(std::string("QUORLS_DEBUG_PLAYERS=") + PLAYER);
    Real_Server_Client_Test::log_in(PLAYER, env, [] {
      install_client_replication();
      // The world view's mark of a chunk whose snapshot ended, without its fade.
      client_session_port.mark_chunk_initialized = [](Chunk* chunk) {
        if (chunk) chunk->authoritative_snapshot_ready = true;
      };
    });
    if (HasFatalFailure()) return;
    me_ = client_session.localplayer_id;
    ASSERT_NE(me_, 0u);
    std::vector<Chunk*> chunks;
    for (s64 y = WATCHED_MIN; y < WATCHED_MIN + WATCHED; y++) {
      for (s64 x = WATCHED_MIN; x < WATCHED_MIN + WATCHED; x++) {
        chunks.push_back(init_chunk(make_chunk_key(x, y)));
        send_rpc_subscribe_chunk(client_session.server_peer, {x, y});
      }
    }
    ASSERT_TRUE(frames_until([&] {
      for (Chunk* chunk : chunks)
        if (!chunk->authoritative_snapshot_ready) return false;
      return true;
    })) << "the snapshots never ended\n" << server_->output();
  }

  // Frames a few milliseconds apart, so a minute of pumping costs little processor time.
  bool slow_frames_until(const std::function<bool()>& done, double seconds) {
    const Clock::time_point start = Clock::now();
    for (s64 frame = 0; frame < 100000; frame++) {
      if (done()) return true;
      if (seconds_since(start) > seconds) return false;
      network_messages();
      reset_temporary_storage();
      timespec request = {0, 4000000};
      nanosleep(&request, nullptr);
    }
    return done();
  }

  // Tries the candidate tiles in turn until placed() holds after a send; false when none takes.
  bool place_somewhere(const std::function<void(vec2l)>& send, const std::function<bool()>& placed, vec2l* tile,
                       s64 first = 0) {
    for (s64 i = first; i < 49; i++) {
      const vec2l candidate = candidate_tile(i);
      if (get_block_from_pos_raw(candidate)) continue;
      send(candidate);
      if (slow_frames_until(placed, 3.0)) {
        *tile = candidate;
        return true;
      }
    }
    return false;
  }

  // SIGTERM, the client pumped meanwhile so it takes the server's last messages; the server's
  // dump once it has exited.
  std::vector<std::string> stop_server() {
    server_->signal(SIGTERM);
    slow_frames_until([&] { return !server_->running(); }, STOP_SECONDS);
    EXPECT_EQ(server_->wait_exit(STOP_SECONDS), 0) << server_->output();
    const std::string path = server_->path(std::string(DIGEST) + ".objects");
    EXPECT_TRUE(file_exists(path)) << server_->output();
    return lines_of(read_file(path));
  }

  u64 me_ = 0;
  std::string fault_file_;
  Temporary_Game_Root root_;
};

TEST_F(Client_Server_Mirror, AfterABusyMinuteTheClientStoresHoldWhatTheServerMemoryHolds) {
  log_in_and_watch();
  if (HasFatalFailure()) return;
  const Clock::time_point busy_from = Clock::now();

  // The flag brings the first quorl; two more from the debug call, on tiles that take them.
  vec2l flag{};
  ASSERT_TRUE(place_somewhere([](vec2l tile) {
    GameCommand command = make_place_block_command(tile, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
    submit_game_command(&command);
  }, [&] { return find_block<Flag>([&](Flag& f) { return f.block.owner_id == me_; }) != nullptr; }, &flag))
      << server_->output();
  for (s64 i = 0; i < 16 && own_quorls(me_) < QUORLS; i++) {
    const s64 before = own_quorls(me_);
    const vec2l tile{flag.x + 1 + i % 4, flag.y + 2 + i / 4};
    send_rpc_debug_spawn_entity(client_session.server_peer, me_, ENTITY_TYPE::QUORL, tile);
    slow_frames_until([&] { return own_quorls(me_) > before; }, 2.0);
  }
  ASSERT_EQ(own_quorls(me_), QUORLS) << server_->output();

  // The tree nearest the flag is cut.
  Tree* tree = find_block<Tree>([&](Tree& t) {
    return std::abs(t.block.pos.x - flag.x) + std::abs(t.block.pos.y - flag.y) < 20;
  });
  ASSERT_NE(tree, nullptr) << "no tree near the flag at " << flag.x << "," << flag.y;
  const u64 tree_id = tree->block.id;
  GameCommand cut = make_cut_tree_target_command(tree->block.pos, tree_id);
  ASSERT_TRUE(submit_game_command(&cut));

  // A mill, and the logs it takes beside it.
  vec2l mill{};
  ASSERT_TRUE(place_somewhere([](vec2l tile) {
    GameCommand command = make_place_block_command(tile, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL);
    submit_game_command(&command);
  }, [&] { return find_block<Workshop>([&](Workshop& w) { return w.block.owner_id == me_; }) != nullptr; }, &mill, 8))
      << server_->output();
  send_rpc_debug_spawn_items(client_session.server_peer, me_, ITEM_TYPE::LOG, LOGS, {mill.x, mill.y + 3});

  // A finished exchange, followed; gold laid down and carried into its custody.
  const auto own_exchange = [&] {
    return find_block<Exchange>([&](Exchange& e) { return e.block.owner_id == me_; });
  };
  vec2l exchange_tile{};
  ASSERT_TRUE(place_somewhere([&](vec2l tile) {
    send_rpc_debug_place_built_exchange(client_session.server_peer, me_, tile);
  }, [&] { return own_exchange() != nullptr; }, &exchange_tile, 24))
      << server_->output();
  exchange_tile = own_exchange()->block.pos;
  const u64 exchange_id = own_exchange()->block.id;
  send_rpc_subscribe_to_exchange(client_session.server_peer, exchange_tile, exchange_id);
  const vec2l gold_tile{exchange_tile.x, exchange_tile.y + 3};
  send_rpc_debug_spawn_items(client_session.server_peer, me_, ITEM_TYPE::GOLD, GOLD, gold_tile);
  slow_frames_until([] { return false; }, 0.5);
  GameCommand deposit = make_exchange_deposit_command(exchange_tile, exchange_id, &type_info_Gold, GOLD);
  ASSERT_TRUE(submit_game_command(&deposit));

  // The bid is refused until the gold is in custody: sent again now and then, until it rests.
  Clock::time_point bid_sent = Clock::now() - std::chrono::seconds(60);
  ASSERT_TRUE(slow_frames_until([&] {
    if (own_bids(own_exchange(), me_) > 0) return true;
    if (seconds_since(bid_sent) > RETRY_SECONDS) {
      GameCommand bid =
          make_exchange_place_bid_command(exchange_tile, exchange_id, &type_info_Berry, BID_PRICE, BID_VOLUME);
      submit_game_command(&bid);
      bid_sent = Clock::now();
    }
    return false;
  }, 2 * BUSY_SECONDS)) << "the bid never rested\n" << server_->output();
  ASSERT_EQ(own_bids(own_exchange(), me_), 1);

  // The rest of the minute: walks, cuts, hauls and the building go on. Then another tree to cut,
  // so the stop finds work still open.
  slow_frames_until([&] { return seconds_since(busy_from) >= BUSY_SECONDS; }, BUSY_SECONDS + 1);
  Tree* next_tree = find_block<Tree>([&](Tree& t) { return t.block.id != tree_id; });
  ASSERT_NE(next_tree, nullptr);
  GameCommand cut_next = make_cut_tree_target_command(next_tree->block.pos, next_tree->block.id);
  ASSERT_TRUE(submit_game_command(&cut_next));
  ASSERT_TRUE(slow_frames_until([] {
    const TaskStorage* tasks = client_task_storage();
    return tasks && tasks->count > 0;
  }, 10)) << "the second cut never showed as a task\n" << server_->output();
  const std::vector<std::string> server = stop_server();
  if (HasFatalFailure()) return;
  const std::vector<std::string> client = client_store_lines();

  // What the minute left, on the server's side.
  EXPECT_EQ(count_lines(server, "Entity ", "Quorl {"), QUORLS);
  EXPECT_GT(count_lines(server, "Task ", ""), 0);
  EXPECT_EQ(count_lines(server, "Order ", "BidOrder {"), 1);
  EXPECT_EQ(count_lines(server, "Block ", "Workshop {"), 1);
  EXPECT_EQ(count_lines(server, "Block ", "Exchange {"), 1);
  EXPECT_EQ(count_lines(server, "Player ", tprint("username=\"%\"", PLAYER)), 1);
  EXPECT_EQ(count_lines(server, "Block " + std::to_string(tree_id) + " ", ""), 0) << "the tree was never cut";
  const std::string differ = differences(client, server);
  EXPECT_TRUE(differ.empty()) << differ;
}

TEST_F(Client_Server_Mirror, ACreatureMemberTheServerLeavesOffTheWireShowsAsADifference) {
  fault_file_ = ::testing::TempDir() + "mirror_faults_" + std::to_string(::getpid());
  {
    std::ofstream faults(fault_file_);
    faults << "drop_replicated_creature_health\n";
  }
  log_in_and_watch({"QUORLS_FAULT_FILE=" + fault_file_});
  if (HasFatalFailure()) return;
  vec2l flag{};
  ASSERT_TRUE(place_somewhere([](vec2l tile) {
    GameCommand command = make_place_block_command(tile, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
    submit_game_command(&command);
  }, [&] { return own_quorls(me_) > 0; }, &flag))
      << server_->output();
  const std::vector<std::string> server = stop_server();
  if (HasFatalFailure()) return;
  const std::string differ = differences(client_store_lines(), server);
  EXPECT_NE(differ.find("Entity "), std::string::npos) << differ;
  EXPECT_NE(differ.find(" health=0 "), std::string::npos) << "the client's creatures show the dropped member\n"
                                                         << differ;
  EXPECT_EQ(differ.find("Block "), std::string::npos) << "only creatures differ\n" << differ;
}

}  // namespace
}  // namespace client_server_mirror_process_test
