// Routed commands per second between real server processes: nodes a (127.0.0.1) and b
// (127.0.0.2) sharing a scratch database on the cluster of QUORLS_TEST_DATABASE_URL (or
// QUORLS_DATABASE_URL). The world is the fresh one's 2 x 2 chunks in four units, all a's at first;
// the unit of chunk (0, 0) has the heaviest pinned cost, so when b joins the placement gives it to
// b. Players logged in on a, then players logged in on b, each send a burst of exchange deposits
// at a tile of chunk (0, 0) naming an exchange that does not exist: b runs every one of them and
// refuses it, and the player hears the refusal (from b directly, or relayed by a). A deposit
// from a crosses the whole route: a's authority read and GAME_COMMAND, b's lease check and queue,
// b's COMMAND_RESULT and a's answer to its player.
//
// Figure: the deposits answered per second for the players on a beside the same deposits
// submitted by the players on b, in the same run, each from the first send to the last answer.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/world/coordinates.h"
#include "generated/records.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "server/two_node_bench_world.h"
#include "store/bench_database.h"
#include "support/cluster_fixture.h"
#include "support/database_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr f64 START_SECONDS = 60;
constexpr f64 STOP_SECONDS = 30;
constexpr f64 LOGIN_SECONDS = 30;
constexpr f64 ANSWER_SECONDS = 60;
constexpr s64 PLAYERS_PER_NODE = 4;
constexpr s64 DEPOSITS_PER_PLAYER = 400;  // one burst, within a session's message burst of 512
constexpr u64 FIRST_LOCAL_PLAYER = 931;   // on b, cameras in chunk (0, 0)
constexpr u64 FIRST_ROUTED_PLAYER = 941;  // on a, cameras in chunk (0, -1)
constexpr vec2l DEPOSIT_TILE{5, 5};       // in chunk (0, 0)
constexpr u64 MISSING_EXCHANGE = 0x7fffffffffffff01ull;
const std::string SECRET_HEX = "0c0aa4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091";
const std::string ADMITTED = "Game node admitted at exact simulation boundary tick=";

using Bytes = std::vector<u8>;

f64 now_seconds() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string player_name(u64 id) { return "p" + std::to_string(id); }


// The deposit refusals among a client's messages from `from` on; `other` counts any other answer.
struct Answers {
  s64 refused = 0;
  s64 other = 0;
};

Answers count_answers(const Test_Client& client, size_t from) {
  Answers out;
  for (size_t i = from; i < client.pending().size(); i++) {
    const Bytes& m = client.pending()[i];
    if (server_call_id(m) != RPC_SERVER_ID::EXCHANGE_ACTION_RESULT) continue;
    Packet packet;
    init_packet_to_read(packet, m.data() + 1, s64(m.size()) - 1);
    RPC_SERVER_ID id{};
    RpcServerExchangeActionResultArgs args{};
    const bool read = read_rpc_server_id(packet, &id) && packet_read(packet, &args);
    const bool refused = read && args.pos == DEPOSIT_TILE && args.id == MISSING_EXCHANGE &&
                         args.result == EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    (refused ? out.refused : out.other)++;
  }
  return out;
}

struct Burst {
  f64 seconds = 0;
  Answers answers;
};

// Every client sends its burst; the time runs from the first send to the last answer.
Burst run_burst(const std::vector<Test_Client*>& clients, std::string& error) {
  std::vector<size_t> from;
  for (Test_Client* client : clients) from.push_back(client->pending().size());
  const f64 started = now_seconds();
  for (Test_Client* client : clients)
    for (s64 i = 0; i < DEPOSITS_PER_PLAYER; i++)
      client->send(pack_rpc_exchange_deposit(DEPOSIT_TILE, MISSING_EXCHANGE, ITEM_TYPE::BERRY, 1));
  Burst out;
  const auto answered = [&] {
    Answers all;
    for (size_t c = 0; c < clients.size(); c++) {
      const Answers one = count_answers(*clients[c], from[c]);
      all.refused += one.refused;
      all.other += one.other;
    }
    out.answers = all;
    return all.refused + all.other >= s64(clients.size()) * DEPOSITS_PER_PLAYER;
  };
  if (!pump_clients_until(clients, answered, ANSWER_SECONDS)) error = "not every deposit was answered in time";
  out.seconds = now_seconds() - started;
  return out;
}

struct Routing_Rate {
  std::string error;
  Burst routed;
  Burst local;
};

Routing_Rate measure(const char* base) {
  Routing_Rate out;
  Two_Node_Bench_World world(base, "quorls_command_routing_rate");
  if (!world.error.empty()) {
    out.error = world.error;
    return out;
  }
  // A login goes to the node owning the player's camera.
  for (s64 i = 0; i < PLAYERS_PER_NODE; i++) {
    exec_or_die(world.conn, cluster_player_account_sql(player_name(FIRST_LOCAL_PLAYER + u64(i)),
                                                       FIRST_LOCAL_PLAYER + u64(i), 100, 100));
    exec_or_die(world.conn, cluster_player_account_sql(player_name(FIRST_ROUTED_PLAYER + u64(i)),
                                                       FIRST_ROUTED_PLAYER + u64(i), 100, f32(100 - CHUNK_IN_PIXELS)));
  }
  Cluster_Fixture cluster(world.url, SECRET_HEX);
  Cluster_Node& a = cluster.add("a", "127.0.0.1");
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  // a first, so b starts on a world a has set up; the placement then gives b its unit.
  if (!cluster.start("a", {"b"}) || !cluster.wait_for_output("a", ADMITTED, START_SECONDS)) {
    out.error = "node a did not start:\n" + a.process->output();
    return out;
  }
  if (!cluster.start("b", {"a"}) || !cluster.wait_for_output("b", ADMITTED, START_SECONDS)) {
    out.error = "node b did not start:\n" + b.process->output();
    return out;
  }
  const f64 placed_by = now_seconds() + START_SECONDS;
  bool placed = false;
  for (int i = 0; i < 1200 && !placed && now_seconds() < placed_by; i++) {
    placed = query_text(world.conn, "SELECT count(*) FROM simulation_units WHERE min_x = 0 AND min_y = 0 AND "
                                    "owner_node_id = 'b' AND ready") == "1";
    if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!placed) {
    out.error = "the unit of chunk (0, 0) did not reach b:\n" + b.process->output();
    return out;
  }
  // Each client from its own loopback address: a node limits connections per address.
  std::vector<std::unique_ptr<Test_Client>> owned;
  std::vector<Test_Client*> routed, local;
  for (s64 i = 0; i < 2 * PLAYERS_PER_NODE; i++) {
    owned.push_back(std::make_unique<Test_Client>(tprint("127.0.0.%", 20 + i)));
    const bool on_a = i < PLAYERS_PER_NODE;
    const u64 id = (on_a ? FIRST_ROUTED_PLAYER : FIRST_LOCAL_PLAYER) + u64(i % PLAYERS_PER_NODE);
    if (!two_node_bench_log_in(*owned.back(), on_a ? a : b, player_name(id), LOGIN_SECONDS)) {
      out.error = "player " + player_name(id) + " could not log in:\n" + (on_a ? a : b).process->output();
      return out;
    }
    (on_a ? routed : local).push_back(owned.back().get());
  }
  std::string error;
  out.routed = run_burst(routed, error);
  if (error.empty()) out.local = run_burst(local, error);
  if (!error.empty()) out.error = error + ":\n" + a.process->output() + "\n---- b\n" + b.process->output();
  std::map<std::string, int> codes = cluster.stop_all(STOP_SECONDS);
  for (const char* id : {"a", "b"}) {
    if (codes[id] != 0 && out.error.empty())
      out.error = std::string("node ") + id + " exited with " + std::to_string(codes[id]);
  }
  return out;
}

void BM_RoutedCommandsPerSecond(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) return state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
  Routing_Rate rate;
  for (auto _ : state) rate = measure(base);
  if (!rate.error.empty()) return state.SkipWithError(rate.error.c_str());
  if (rate.routed.answers.other + rate.local.answers.other != 0)
    return state.SkipWithError("a deposit was answered with something other than its refusal");
  const f64 routed_per_s = f64(rate.routed.answers.refused) / rate.routed.seconds;
  const f64 local_per_s = f64(rate.local.answers.refused) / rate.local.seconds;
  state.counters["routed_commands_per_s"] = routed_per_s;
  state.counters["local_commands_per_s"] = local_per_s;
  state.counters["routed_over_local"] = routed_per_s / local_per_s;
  std::printf(
      "command_routing: %lld players x %lld exchange deposits each: from a to b %.0f commands/s (%.2f s), the same "
      "submitted on b %.0f commands/s (%.2f s), same run; routed/local %.2fx\n",
      static_cast<long long>(PLAYERS_PER_NODE), static_cast<long long>(DEPOSITS_PER_PLAYER), routed_per_s,
      rate.routed.seconds, local_per_s, rate.local.seconds, routed_per_s / local_per_s);
}

}  // namespace

BENCHMARK(BM_RoutedCommandsPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
