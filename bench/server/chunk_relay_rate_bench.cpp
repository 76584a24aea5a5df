// The chunk relay's delivery rate between real server processes: nodes a (127.0.0.1) and
// b (127.0.0.2) sharing a scratch database on the cluster of QUORLS_TEST_DATABASE_URL (or
// QUORLS_DATABASE_URL). The world is the fresh one's 2 x 2 chunks in four units, all a's at first;
// the unit of chunk (0, 0) has the heaviest pinned cost, so when b joins the placement gives it to
// b. A player on b then spawns a herd of cows in that chunk, and two players watch it over the
// same window: one on b itself (the baseline: its own node's batches) and one on a, whose every
// creature update b relays through a as one message.
//
// Figure, beside its target: the creature update bytes per second reaching the client on a beside
// those reaching the client on b over the same window. Both receive the same entries, byte for
// byte (b batches them for its own client, relays them one by one), so the ratio of their bytes is
// the ratio of their updates; target: at least 0.5. The relayed client's updates (its messages)
// per second and the direct client's batches per second are printed beside it.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "networking/messages.h"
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
constexpr f64 SETTLE_SECONDS = 2;  // the herd spreads out before the window opens
constexpr f64 WINDOW_SECONDS = 5;
constexpr s64 COWS = 960;
constexpr s64 COWS_PER_ROUND = 120;  // spawn calls per round, within the client's message budget
constexpr f64 TARGET_RATE_RATIO = 0.5;
constexpr u64 DIRECT_PLAYER = 901;  // on b, camera in chunk (0, 0)
constexpr u64 RELAYED_PLAYER = 902;  // on a, camera in chunk (0, -1)
const std::string SECRET_HEX = "c4a1e7a70f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbc";
const std::string ADMITTED = "Game node admitted at exact simulation boundary tick=";

using Bytes = std::vector<u8>;

f64 now_seconds() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


bool is_end(const Bytes& m) { return !m.empty() && m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END); }
bool is_entity_update(const Bytes& m) {
  return m.size() > 3 && m[0] == u8(PACKET_TYPE::REPLICATION) && m[1] == u8(REPLICATION_TYPE::UPDATE) &&
         m[2] == u8(OBJECT_TYPE::ENTITY);
}

bool snapshot_ended(const Test_Client& client, size_t from) {
  return std::any_of(client.pending().begin() + s64(from), client.pending().end(), is_end);
}

// The creature update messages received from `from` on and the bytes of their entries (the
// 3-byte message header left out).
struct Update_Count {
  s64 messages = 0;
  s64 entry_bytes = 0;
};

Update_Count count_updates(const Test_Client& client, size_t from) {
  Update_Count out;
  for (size_t i = from; i < client.pending().size(); i++) {
    const Bytes& m = client.pending()[i];
    if (!is_entity_update(m)) continue;
    out.messages++;
    out.entry_bytes += s64(m.size()) - 3;
  }
  return out;
}

struct Relay_Rate {
  std::string error;
  f64 seconds = 0;
  Update_Count direct;
  Update_Count relayed;
};

Relay_Rate measure(const char* base) {
  Relay_Rate out;
  Two_Node_Bench_World world(base, "quorls_chunk_relay");
  if (!world.error.empty()) {
    out.error = world.error;
    return out;
  }
  // A login goes to the node owning the player's camera.
  exec_or_die(world.conn, cluster_player_account_sql("direct", DIRECT_PLAYER, 100, 100));
  exec_or_die(world.conn, cluster_player_account_sql("relayed", RELAYED_PLAYER, 100, f32(100 - CHUNK_IN_PIXELS)));
  Cluster_Fixture cluster(world.url, SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  b.env.insert(b.env.end(), {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=direct"});
  // a first, so b starts on a world a has set up; the placement then gives b its unit.
  if (!cluster.start("a", {"b"}) || !cluster.wait_for_output("a", ADMITTED, START_SECONDS)) {
    out.error = "node a did not start:\n" + cluster.node("a").process->output();
    return out;
  }
  if (!cluster.start("b", {"a"}) || !cluster.wait_for_output("b", ADMITTED, START_SECONDS)) {
    out.error = "node b did not start:\n" + cluster.node("b").process->output();
    return out;
  }
  const f64 placed_by = now_seconds() + START_SECONDS;
  bool placed = false;
  for (int i = 0; i < 1200 && !placed && now_seconds() < placed_by; i++) {
    placed = query_text(world.conn, "SELECT count(*) FROM simulation_units WHERE min_x = 0 AND min_y = 0 AND "
                                    "owner_node_id = 'b' AND ready") == "1";
    if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Test_Client direct, relayed;
  if (!placed || !two_node_bench_log_in(direct, b, "direct", LOGIN_SECONDS) ||
      !two_node_bench_log_in(relayed, cluster.node("a"), "relayed", LOGIN_SECONDS)) {
    out.error = "the chunk's unit did not reach b, or a player could not log in:\n" + cluster.node("b").process->output();
    return out;
  }
  const std::vector<Test_Client*> clients = {&direct, &relayed};
  for (s64 cow = 0; cow < COWS;) {
    for (s64 i = 0; i < COWS_PER_ROUND && cow < COWS; i++, cow++) {
      const vec2l tile{2 + cow % (CHUNK_SIDE_TILES - 4), 2 + (cow / (CHUNK_SIDE_TILES - 4)) * 3 % (CHUNK_SIDE_TILES - 4)};
      direct.send(pack_rpc_debug_spawn_entity(DIRECT_PLAYER, ENTITY_TYPE::COW, tile));
    }
    pump_clients_until(clients, [] { return false; }, 0.8);
  }
  const size_t direct_from = direct.pending().size();
  const size_t relayed_from = relayed.pending().size();
  direct.send(pack_rpc_subscribe_chunk({0, 0}));
  relayed.send(pack_rpc_subscribe_chunk({0, 0}));
  if (!pump_clients_until(clients, [&] {
        return snapshot_ended(direct, direct_from) && snapshot_ended(relayed, relayed_from);
      }, LOGIN_SECONDS)) {
    out.error = "a snapshot of the chunk did not arrive:\n" + cluster.node("a").process->output();
    return out;
  }
  pump_clients_until(clients, [] { return false; }, SETTLE_SECONDS);
  const size_t direct_window = direct.pending().size();
  const size_t relayed_window = relayed.pending().size();
  const f64 opened = now_seconds();
  pump_clients_until(clients, [] { return false; }, WINDOW_SECONDS);
  out.seconds = now_seconds() - opened;
  out.direct = count_updates(direct, direct_window);
  out.relayed = count_updates(relayed, relayed_window);
  std::map<std::string, int> codes = cluster.stop_all(STOP_SECONDS);
  for (const char* id : {"a", "b"}) {
    if (codes[id] != 0 && out.error.empty())
      out.error = std::string("node ") + id + " exited with " + std::to_string(codes[id]);
  }
  return out;
}

void BM_ChunkRelayDeliveryRate(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) return state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
  Relay_Rate rate;
  for (auto _ : state) rate = measure(base);
  if (!rate.error.empty()) return state.SkipWithError(rate.error.c_str());
  if (rate.direct.entry_bytes == 0) return state.SkipWithError("no creature of the chunk changed in the window");
  const f64 ratio = f64(rate.relayed.entry_bytes) / f64(rate.direct.entry_bytes);
  const f64 relayed_per_s = f64(rate.relayed.messages) / rate.seconds;
  const f64 direct_batches_per_s = f64(rate.direct.messages) / rate.seconds;
  state.counters["relayed_updates_per_s"] = relayed_per_s;
  state.counters["relayed_kib_per_s"] = f64(rate.relayed.entry_bytes) / 1024 / rate.seconds;
  state.counters["direct_kib_per_s"] = f64(rate.direct.entry_bytes) / 1024 / rate.seconds;
  state.counters["direct_batches_per_s"] = direct_batches_per_s;
  state.counters["relayed_over_direct"] = ratio;
  state.counters["target_relayed_over_direct"] = TARGET_RATE_RATIO;
  std::printf(
      "chunk_relay: one chunk of b with %lld cows, watched over %.1f s: a client on a got %.0f relayed creature "
      "updates/s (%.1f KiB/s), the same client on b %.1f KiB/s in %.1f batches/s (same window); relayed/direct "
      "%.2fx, target >= %.1fx: %s\n",
      static_cast<long long>(COWS), rate.seconds, relayed_per_s, f64(rate.relayed.entry_bytes) / 1024 / rate.seconds,
      f64(rate.direct.entry_bytes) / 1024 / rate.seconds, direct_batches_per_s, ratio, TARGET_RATE_RATIO,
      ratio >= TARGET_RATE_RATIO ? "met" : "not met");
}

}  // namespace

BENCHMARK(BM_ChunkRelayDeliveryRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
