// A busy world watched by a test client over the real transport. A child process starts the
// server, gives a player four quorls with trees to cut for a stockpile, and hands the world to
// the server's own frame loop. The client logs in, subscribes to every chunk of the (2 x 2
// chunk) world, so nothing it watches can walk out of its view, and keeps what the REPLICATION
// messages leave. After a busy period the server is stopped with SIGTERM: it flushes and writes
// "<digest>.objects", the objects of the watched chunks printed from its memory; what the
// client's decoder made of the messages must equal it line by line. Meanwhile a second player logs in, watches, disconnects (the
// only way a session logs out) and logs in again: its new session receives no chunk's records.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scenarios/harness/dump_lines.h"
#include "game/domain/game_commands.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "scenarios/harness/forked_scenario.h"
#include "support/test_client/test_client.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "targets/server/signals.h"
#include "targets/server/world_digest.h"

namespace replication_dump_scenario_test {
namespace {

using Bytes = std::vector<u8>;

constexpr u64 PLAYER = 7;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l FLAG{2, 2};
constexpr vec2l STOCKPILE_START{6, 2};
constexpr vec2l STOCKPILE_END{9, 5};
// Three a quorl: more than four quorls cut and haul in the busy period, so tasks are still open
// at the stop on a quiet machine too.
constexpr size_t TREES = 12;
constexpr s64 MORE_QUORLS = 3;  // beside the flag's own
constexpr double CHILD_READY_SECONDS = 90;  // start-up, hydration and set-up; slow in a sanitizer build
// Wall time of the watched busy period: long enough for walks, cuts and hauls to show up in
// every kind of record, short enough for the suite.
constexpr double BUSY_SECONDS = 12;
constexpr double STOP_SECONDS = 30;

struct Dump_Watch {
  std::atomic<s32> phase;
  std::atomic<u16> port;
};
constexpr s32 CHILD_STARTING = 0;
constexpr s32 CHILD_IN_LOOP = 1;
constexpr s32 CHILD_FAILED = 2;

Dump_Watch* watch = nullptr;

bool is_replication(const Bytes& m, OBJECT_TYPE object) {
  return m.size() > 2 && m[0] == u8(PACKET_TYPE::REPLICATION) && m[2] == u8(object);
}

size_t count_since(const Test_Client& client, size_t from, const std::function<bool(const Bytes&)>& match) {
  size_t n = 0;
  for (size_t i = from; i < client.pending().size(); i++) n += match(client.pending()[i]) ? 1 : 0;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<vec2l> world_chunks() {
  std::vector<vec2l> keys;
  for (s64 y = UNIT_MIN.y; y < UNIT_MIN.y + UNIT_CHUNKS; y++)
    for (s64 x = UNIT_MIN.x; x < UNIT_MIN.x + UNIT_CHUNKS; x++) keys.push_back({x, y});
  return keys;
}

// Logs in and waits for the login's end; false on time-out.
bool log_in(Test_Client& client, u16 port, const char* name) {
  if (!client.connect(port)) return false;
  client.send_hello();
  client.next_message();
  client.send_login(name, "pw");
  return client.pump_until([&] {
    for (const Bytes& m : client.pending())
      if (server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN) return true;
    return false;
  }, 60);
}

// Subscribes to every chunk and waits for each snapshot's end.
bool watch_world(Test_Client& client) {
  const size_t from = client.pending().size();
  for (vec2l key : world_chunks()) client.send(pack_rpc_subscribe_chunk(key));
  return client.pump_until([&] {
    return count_since(client, from, [](const Bytes& m) {
             return !m.empty() && m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END);
           }) >= world_chunks().size();
  }, 30);
}

using scenario_dump::Comparable_Line;

// Player records are left out: a client learns of later logins and new accounts through the
// player directory calls, not through replication, so the player table and a client's player
// records differ by design.
std::vector<Comparable_Line> comparable(const std::vector<std::string>& lines) {
  std::vector<Comparable_Line> kept;
  for (const std::string& line : lines) {
    if (line.rfind("Player ", 0) == 0) continue;
    kept.push_back(scenario_dump::comparable_line(line));
  }
  return kept;
}

// The first lines that differ, each side's line in turn, as the dumps are sorted alike.
std::string first_differences(const std::vector<Comparable_Line>& client, const std::vector<Comparable_Line>& server) {
  std::string text;
  s64 shown = 0;
  for (size_t i = 0; i < std::max(client.size(), server.size()) && shown < 5; i++) {
    const bool same = i < client.size() && i < server.size() && client[i] == server[i];
    if (same) continue;
    text += "line " + std::to_string(i) + "\n  client: " + (i < client.size() ? client[i].line : "(none)") +
            " hunger " + std::to_string(i < client.size() ? client[i].hunger : 0) +
            "\n  server: " + (i < server.size() ? server[i].line : "(none)") + " hunger " +
            std::to_string(i < server.size() ? server[i].hunger : 0) + "\n";
    shown++;
  }
  return text + std::to_string(client.size()) + " client lines, " + std::to_string(server.size()) + " server lines";
}

s64 count_prefix(const std::vector<Comparable_Line>& lines, const std::string& prefix, const std::string& part) {
  s64 n = 0;
  for (const Comparable_Line& c : lines) n += c.line.rfind(prefix, 0) == 0 && c.line.find(part) != std::string::npos;
  return n;
}

class Replication_Dump : public Forked_Scenario_Test<Dump_Watch> {
 protected:
  Replication_Dump() : Forked_Scenario_Test("replication-dump", &watch) {}

  // ---- the child: never returns
  [[noreturn]] void run_child() {
    const bool ok = set_up_busy_world();
    if (!ok) watch->phase.store(CHILD_FAILED);
    end_child(ok);
  }

  static bool child_failed(const char* why) {
    ADD_FAILURE() << "busy world set-up in the child: " << why;
    return false;
  }

  bool set_up_busy_world() {
    setenv(std::string(WORLD_DIGEST_ENV).c_str(), (dir_ + "/quit.digest").c_str(), 1);
    setenv("QUORLS_READY_FILE", "", 1);
    start_server();
    if (HasFatalFailure() || !add_unit(UNIT_MIN, UNIT_CHUNKS)) return child_failed("no ready unit");
    if (!add_player(PLAYER)) return child_failed("no player");
    if (!submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)))
      return child_failed("flag refused");
    run_ticks(1);
    if (!command_ok(PLAYER, GameCommandType::PLACE_BLOCK)) return child_failed("no flag");
    // Tiles near the flag in turn; one that holds a tree or water refuses the spawn.
    for (s64 i = 0; i < 64 && quorls_of(PLAYER).size() < size_t(1 + MORE_QUORLS); i++) {
      if (!submit(PLAYER, make_spawn_entity_command(ENTITY_TYPE::QUORL, {FLAG.x + i % 8, FLAG.y + 2 + i / 8})))
        return child_failed("spawn refused");
      run_ticks(1);
    }
    if (quorls_of(PLAYER).size() != size_t(1 + MORE_QUORLS)) return child_failed("too few quorls");
    std::vector<Tree*> trees = nearest_trees(world_tile{FLAG}, TREES);
    if (trees.size() != TREES) return child_failed("too few trees");
    if (!submit(PLAYER, make_create_stockpile_command(STOCKPILE_START, STOCKPILE_END)))
      return child_failed("stockpile refused");
    for (Tree* tree : trees) {
      if (!submit(PLAYER, make_cut_tree_target_command(tree->block.pos, tree->block.id)))
        return child_failed("cut order refused");
    }
    run_ticks(1);
    if (!command_ok(PLAYER, GameCommandType::CREATE_STOCKPILE)) return child_failed("no stockpile");
    watch->port.store(server_config.port);
    return_client_host();
    install_server_signal_handlers();
    watch->phase.store(CHILD_IN_LOOP);
    run_frame_loop();
    quit();
    return true;
  }

  // ---- the parent
  void launch_child() {
    std::fflush(nullptr);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) run_child();
    auto started = std::chrono::steady_clock::now();
    while (watch->phase.load() == CHILD_STARTING && seconds_since(started) < CHILD_READY_SECONDS && child_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(watch->phase.load(), CHILD_IN_LOOP) << "the child never handed a busy world to the frame loop";
  }

  // SIGTERM, the client serviced meanwhile so the server's last messages are taken, then until
  // the connection ends or the stopped server's messages have surely arrived.
  void stop_server_and_drain(Test_Client& client) {
    kill(child_, SIGTERM);
    auto started = std::chrono::steady_clock::now();
    while (child_running() && seconds_since(started) < STOP_SECONDS) client.service(2);
    ASSERT_FALSE(child_running()) << "the server did not stop after SIGTERM";
    EXPECT_TRUE(WIFEXITED(child_status_) && WEXITSTATUS(child_status_) == 0) << "child status " << child_status_;
    client.pump_until([&] { return client.disconnected(); }, 2);
  }
};

TEST_F(Replication_Dump, AClientWatchingEveryChunkHoldsWhatTheServerHolds) {
  launch_child();
  if (HasFatalFailure()) return;
  const u16 port = watch->port.load();
  Test_Client ann;
  ann.keep_replicated_objects();
  ASSERT_TRUE(log_in(ann, port, "ann"));
  ASSERT_TRUE(watch_world(ann));
  const size_t watched_from = ann.pending().size();

  // A second player watches, then logs out by disconnecting and logs in again: the new session
  // gets no chunk records, as the logout dropped the subscriptions, while ann keeps receiving.
  {
    Test_Client bea;
    ASSERT_TRUE(log_in(bea, port, "bea"));
    ASSERT_TRUE(watch_world(bea));
  }
  Test_Client bea_again;
  ASSERT_TRUE(log_in(bea_again, port, "bea"));
  const size_t ann_before = ann.pending().size();
  const size_t bea_before = bea_again.pending().size();
  pump_clients_until({&ann, &bea_again}, [] { return false; }, 2.0);
  auto chunk_record = [](const Bytes& m) {
    return is_replication(m, OBJECT_TYPE::ENTITY) || is_replication(m, OBJECT_TYPE::BLOCK) ||
           is_replication(m, OBJECT_TYPE::STOCKPILE);
  };
  EXPECT_GT(count_since(ann, ann_before, chunk_record), 0u) << "the watching client stopped receiving";
  EXPECT_EQ(count_since(bea_again, bea_before, chunk_record), 0u) << "a logged-out player's subscriptions outlived it";

  // The busy period: quorls walk to the trees, cut them and carry the logs.
  pump_clients_until({&ann, &bea_again}, [] { return false; }, BUSY_SECONDS);
  const size_t entity_updates = count_since(ann, watched_from, [](const Bytes& m) {
    return is_replication(m, OBJECT_TYPE::ENTITY) && m[1] == u8(REPLICATION_TYPE::UPDATE);
  });
  EXPECT_GT(entity_updates, size_t(5 * BUSY_SECONDS)) << "walking quorls arrive about ten times a second";

  stop_server_and_drain(ann);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ann.unreadable_replication_messages(), 0);
  const std::vector<Comparable_Line> server = comparable(lines_of(read_text(dir_ + "/quit.digest.objects")));
  const std::vector<Comparable_Line> client = comparable(replicated_object_lines(ann.replicated()));
  ASSERT_FALSE(server.empty()) << "no dump beside the digest";
  EXPECT_EQ(count_prefix(server, "Entity ", "Quorl {"), 1 + MORE_QUORLS);
  EXPECT_GT(count_prefix(server, "Task ", ""), 0);
  EXPECT_GT(count_prefix(server, "Block ", "Tree {"), 0);
  EXPECT_GT(count_prefix(server, "Stockpile ", ""), 0);
  EXPECT_TRUE(client == server) << first_differences(client, server);
}

}  // namespace
}  // namespace replication_dump_scenario_test
