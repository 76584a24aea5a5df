// Logins under load, against the real server program on 127.0.0.1 with a scratch database on the
// cluster of QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL) and room for 256 clients.
//
// Figures, each beside its baseline from the same run:
// - BM_LoginStorm: 200 test clients connect, then each sends its HELLO and a LOGIN_REQUEST under
//   a name of its own (a new account, so each login hashes a password) at the same moment; they
//   connect from 25 loopback addresses, 8 to each, as the server's per-address limits expect. The
//   login time runs from that send to the client's LOGIN_REPLY (p50 and p99). The server's tick
//   p99 during the storm is read from the difference of two scrapes of its tick histogram
//   (torvane_server_tick_seconds), beside the idle tick p99 read the same way over a quiet spell
//   just before the clients come; the target is a storm p99 of at most 1.2 times the idle one.
//   The bucket bound under which each window's slowest tick stayed is printed beside them.
//   Then every client subscribes to the 3 x 3 chunks around its login camera (SUBSCRIBE_CHUNK):
//   the bytes each client receives in the first seconds (the snapshots) and per second over a
//   fixed window after them (the chunks' changes) are reported.
//   Then the command load: each client sends SET_PLAYER_TIMETABLE every 500 ms and a global chat
//   message every 2 s for 60 s. The command round trip runs from the call to the caller's
//   PLAYER_TIMETABLE_UPDATE_RESULT, the chat echo to the sender's own CHAT_MESSAGE; their p99s and
//   the tick p99 are printed beside the same figures of one client alone (the others connected
//   and serviced but silent) over 20 s just before. Targets: the round-trip p99 at 200 clients at
//   most 3 times the one-client p99, the tick p99 within the 4.17 ms budget.
// - BM_PasswordPoolVerify: Argon2id verifications per second through the server's password pool,
//   beside BM_PasswordVerifyOneThread_Baseline, the library's verify in a loop on one thread.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/bench_database.h"
#include "engine/format.h"
#include "engine/histogram.h"
#include "engine/memory.h"
#include "engine/strings.h"
#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/test_client/test_client.h"
#include "targets/server/adapters/sessions/password_pool.h"
#include "targets/server/prometheus_text_parser.h"
#include "support/server_process/server_process.h"

namespace {

constexpr s64 CLIENTS = 200;
constexpr s64 MAX_CLIENTS = 256;
// The server lets one address hold at most 4 connections that have not logged in: 4 clients to
// a loopback address of their own, as 50 homes would.
constexpr s64 CLIENTS_PER_ADDRESS = 4;
constexpr f64 START_SECONDS = 60;
constexpr f64 IDLE_SECONDS = 30;  // a p99 of some 7,000 ticks
constexpr f64 CONNECT_SECONDS = 30;
constexpr f64 STORM_SECONDS = 300;  // 200 hashes on the pool's two threads
constexpr f64 TARGET_STORM_OVER_IDLE = 1.2;
constexpr s64 POOL_BATCH = 16;  // verifications in flight per pool iteration
constexpr f64 POOL_BATCH_SECONDS = 60;
constexpr s64 VIEW_SIDE = 3;              // chunks per side of each client's view
constexpr f64 SNAPSHOT_WINDOW_SECONDS = 3;  // the views' snapshots arrive in this
constexpr f64 VIEW_WINDOW_SECONDS = 10;     // then the changes are counted over this
constexpr f64 LOAD_SECONDS = 60;            // the command load of every client
constexpr f64 ALONE_SECONDS = 20;           // the same load from one client, as its baseline
constexpr f64 TIMETABLE_PERIOD = 0.5;
constexpr f64 CHAT_PERIOD = 2.0;
constexpr f64 DRAIN_SECONDS = 5;  // the answers still on their way when the sends stop
constexpr f64 TARGET_LOAD_OVER_ALONE = 3.0;
constexpr f64 TICK_BUDGET_SECONDS = 1.0 / 240.0;

f64 now_seconds() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The tick histogram of one scrape: bounds ascending, cumulative counts per bound, then the total.
struct Tick_Scrape {
  bool ok = false;
  std::vector<f64> bounds;
  std::vector<u64> cumulative;
};

Tick_Scrape scrape_ticks(int metrics_port) {
  Tick_Scrape out;
  Http_Reply reply = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
  if (!reply.ok) return out;
  Prometheus_Page page = parse_prometheus_text(reply.body);
  if (!page.error.empty()) return out;
  const std::string prefix = "torvane_server_tick_seconds_bucket{le=\"";
  std::vector<std::pair<f64, u64>> buckets;
  u64 open_bucket = 0;
  bool has_open = false;
  for (const auto& [series, value] : page.samples) {
    if (series.rfind(prefix, 0) != 0) continue;
    std::string le = series.substr(prefix.size(), series.size() - prefix.size() - 2);
    if (le == "+Inf") {
      open_bucket = std::stoull(value);
      has_open = true;
    } else {
      buckets.emplace_back(std::stod(le), std::stoull(value));
    }
  }
  if (!has_open || buckets.empty()) return out;
  std::sort(buckets.begin(), buckets.end());
  for (const auto& [bound, count] : buckets) {
    out.bounds.push_back(bound);
    out.cumulative.push_back(count);
  }
  out.cumulative.push_back(open_bucket);
  out.ok = true;
  return out;
}

struct Tick_Window {
  u64 ticks = 0;
  f64 p99_seconds = 0;
  f64 max_bound_seconds = 0;  // the bound of the highest bucket that gained a tick (+Inf: the last bound)
};

// The ticks timed between two scrapes of the same server.
Tick_Window tick_window(const Tick_Scrape& before, const Tick_Scrape& after) {
  Tick_Window w;
  if (!before.ok || !after.ok || before.bounds != after.bounds) return w;
  std::vector<u64> delta(after.cumulative.size());
  for (size_t i = 0; i < delta.size(); i++) delta[i] = after.cumulative[i] - before.cumulative[i];
  w.ticks = delta.back();
  w.p99_seconds = histogram_quantile(after.bounds, delta, 0.99);
  for (size_t i = 0; i < after.bounds.size(); i++)
    if (delta[i] > (i == 0 ? 0 : delta[i - 1])) w.max_bound_seconds = after.bounds[i];
  if (delta.back() > delta[after.bounds.size() - 1]) w.max_bound_seconds = after.bounds.back();
  return w;
}

// The q-quantile of the samples by rank (nearest rank, no interpolation).
f64 rank_quantile(std::vector<f64> samples, f64 q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = size_t(q * f64(samples.size()) + 0.999999);
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

// A scratch database on the configured cluster, dropped at the end.
struct Scratch_Database {
  PGconn* admin = nullptr;
  std::string name;
  std::string url;
  explicit Scratch_Database(const char* base) {
    name = tprint("quorls_session_load_%", getpid());
    admin = PQconnectdb(base);
    exec_or_die(admin, "CREATE DATABASE " + name);
    url = database_url_with_name(base, name);
  }
  ~Scratch_Database() {
    exec_or_die(admin, "DROP DATABASE " + name + " WITH (FORCE)");
    PQfinish(admin);
  }
};

struct Login_Storm {
  std::string error;  // empty when every step finished in time
  s64 ok = 0;
  s64 refused = 0;
  std::vector<f64> latencies;  // seconds, of the OK replies
  f64 connect_seconds = 0;
  f64 storm_seconds = 0;
  Tick_Window idle;
  Tick_Window storm;
  f64 snapshot_bytes_per_client = 0;     // received in the first window after subscribing
  f64 view_bytes_per_client_second = 0;  // received over the fixed window after it
  struct Command_Load {
    std::vector<f64> round_trips;  // seconds, call to PLAYER_TIMETABLE_UPDATE_RESULT
    std::vector<f64> chat_echoes;  // seconds, call to the sender's own CHAT_MESSAGE
    s64 timetables_sent = 0;
    s64 chats_sent = 0;
    Tick_Window ticks;
  };
  Command_Load alone;
  Command_Load loaded;
};

// The sender of the chat message being decoded (the generated client dispatch calls this).
u64 decoded_chat_sender = 0;
void record_chat_sender(const Server_Connection&, const RpcServerChatMessageArgs& args) {
  decoded_chat_sender = u64(args.message.sender_id);
}

// The first `senders` clients send the command load for `seconds`, spread evenly over each
// period; every client is serviced throughout, so the silent ones keep their connections.
Login_Storm::Command_Load run_command_load(const std::vector<Test_Client*>& clients, const std::vector<u64>& ids,
                                           size_t senders, f64 seconds, int metrics_port) {
  Login_Storm::Command_Load out;
  rpc_server_procedures.chat_message = record_chat_sender;
  const PlayerTimetable timetable = [] {
    PlayerTimetable t{};
    t.schema_version = 1;
    for (int hour = 0; hour < 24; hour++) t.slots[hour] = QUORL_TIMETABLE_ACTIVITY(1 + hour % 4);
    return t;
  }();
  std::vector<std::deque<f64>> timetable_sent(clients.size()), chat_sent(clients.size());
  std::vector<size_t> scanned(clients.size());
  for (size_t i = 0; i < clients.size(); i++) scanned[i] = clients[i]->pending().size();
  std::vector<f64> next_timetable(senders), next_chat(senders);
  Tick_Scrape start = scrape_ticks(metrics_port);
  const f64 begin = now_seconds();
  for (size_t i = 0; i < senders; i++) {
    next_timetable[i] = begin + TIMETABLE_PERIOD * f64(i) / f64(senders);
    next_chat[i] = begin + CHAT_PERIOD * f64(i) / f64(senders);
  }
  auto take_answers = [&](size_t i, f64 now) {
    const auto& pending = clients[i]->pending();
    for (size_t& at = scanned[i]; at < pending.size(); at++) {
      const std::vector<u8>& m = pending[at];
      const RPC_SERVER_ID id = server_call_id(m);
      if (id == RPC_SERVER_ID::PLAYER_TIMETABLE_UPDATE_RESULT && !timetable_sent[i].empty()) {
        out.round_trips.push_back(now - timetable_sent[i].front());
        timetable_sent[i].pop_front();
      } else if (id == RPC_SERVER_ID::CHAT_MESSAGE && !chat_sent[i].empty()) {
        Packet packet;
        init_packet_to_read(packet, m.data() + 1, s64(m.size()) - 1);
        RPC_SERVER_ID read_id{};
        decoded_chat_sender = 0;
        if (read_rpc_server_id(packet, &read_id) &&
            dispatch_rpc_server(packet, read_id, Server_Connection{clients[i]}) == Rpc_Call_Outcome::CALLED &&
            decoded_chat_sender == ids[i]) {
          out.chat_echoes.push_back(now - chat_sent[i].front());
          chat_sent[i].pop_front();
        }
      }
      reset_temporary_storage();
    }
  };
  const f64 end = begin + seconds;
  for (s64 round = 0; round < 10'000'000; round++) {
    const f64 now = now_seconds();
    if (now >= end + DRAIN_SECONDS) break;
    for (size_t i = 0; i < senders && now < end; i++) {
      if (now >= next_timetable[i]) {
        timetable_sent[i].push_back(now_seconds());
        clients[i]->send(pack_rpc_set_player_timetable(timetable));
        next_timetable[i] += TIMETABLE_PERIOD;
        out.timetables_sent++;
      }
      if (now >= next_chat[i]) {
        chat_sent[i].push_back(now_seconds());
        clients[i]->send(pack_rpc_send_global_chat(string_view_of(tprint("load % at %", i, round))));
        next_chat[i] += CHAT_PERIOD;
        out.chats_sent++;
      }
      reset_temporary_storage();
    }
    for (size_t i = 0; i < clients.size(); i++) {
      clients[i]->service(0);
      take_answers(i, now_seconds());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  out.ticks = tick_window(start, scrape_ticks(metrics_port));
  return out;
}

// The bytes of the messages each client received from `from[i]` on, summed over the clients;
// `from` moves to the end.
f64 bytes_received_since(const std::vector<Test_Client*>& clients, std::vector<size_t>& from) {
  f64 bytes = 0;
  for (size_t i = 0; i < clients.size(); i++) {
    const auto& pending = clients[i]->pending();
    for (; from[i] < pending.size(); from[i]++) bytes += f64(pending[from[i]].size());
  }
  return bytes;
}

// Each client subscribes to the 3 x 3 chunks around its camera, then every client is pumped
// through two fixed windows: the snapshots, then the changes.
void watch_views(const std::vector<Test_Client*>& clients, const std::vector<vec2>& cameras, Login_Storm& out) {
  std::vector<size_t> from(clients.size());
  for (size_t i = 0; i < clients.size(); i++) {
    from[i] = clients[i]->pending().size();
    const chunk_key centre = world_to_chunk(cameras[i]);
    for (s64 y = centre.y - VIEW_SIDE / 2; y <= centre.y + VIEW_SIDE / 2; y++)
      for (s64 x = centre.x - VIEW_SIDE / 2; x <= centre.x + VIEW_SIDE / 2; x++)
        clients[i]->send(pack_rpc_subscribe_chunk(make_chunk_key(x, y)));
  }
  const f64 per_client = 1.0 / f64(clients.size());
  pump_clients_until(clients, [] { return false; }, SNAPSHOT_WINDOW_SECONDS);
  out.snapshot_bytes_per_client = bytes_received_since(clients, from) * per_client;
  pump_clients_until(clients, [] { return false; }, VIEW_WINDOW_SECONDS);
  out.view_bytes_per_client_second = bytes_received_since(clients, from) * per_client / VIEW_WINDOW_SECONDS;
}

Login_Storm run_login_storm(const std::string& database_url) {
  Login_Storm out;
  std::vector<std::string> env = server_env(database_url, {tprint("QUORLS_MAX_CLIENTS=%", MAX_CLIENTS)});
  u16 game_port = u16(env_port(env, "QUORLS_SERVER_PORT"));
  int metrics_port = env_port(env, "QUORLS_METRICS_PORT");
  Server_Process server(env);
  if (!server.wait_for_file("server.ready", START_SECONDS)) {
    out.error = "the server did not get ready:\n" + server.output();
    return out;
  }

  Tick_Scrape idle_start = scrape_ticks(metrics_port);
  std::this_thread::sleep_for(std::chrono::duration<f64>(IDLE_SECONDS));
  Tick_Scrape idle_end = scrape_ticks(metrics_port);
  out.idle = tick_window(idle_start, idle_end);

  std::vector<std::unique_ptr<Test_Client>> owned;
  std::vector<Test_Client*> clients;
  for (s64 i = 0; i < CLIENTS; i++) {
    owned.push_back(std::make_unique<Test_Client>(tprint("127.0.1.%", 1 + i / CLIENTS_PER_ADDRESS)));
    clients.push_back(owned.back().get());
  }
  f64 connect_start = now_seconds();
  for (Test_Client* c : clients) c->begin_connect(game_port);
  bool all_connected = pump_clients_until(
      clients, [&] { return std::all_of(clients.begin(), clients.end(), [](Test_Client* c) { return c->connected(); }); },
      CONNECT_SECONDS);
  out.connect_seconds = now_seconds() - connect_start;
  if (!all_connected) {
    out.error = "not every client connected in time";
    return out;
  }

  // Everyone at once: the HELLO and the login leave together, the replies are awaited together.
  Tick_Scrape storm_start = scrape_ticks(metrics_port);
  std::vector<f64> sent_at(size_t(CLIENTS), 0);
  std::vector<f64> replied_at(size_t(CLIENTS), -1);
  std::vector<size_t> scanned(size_t(CLIENTS), 0);
  std::vector<vec2> cameras(size_t(CLIENTS), vec2{0, 0});
  std::vector<u64> player_ids(size_t(CLIENTS), 0);
  f64 storm_begin = now_seconds();
  for (s64 i = 0; i < CLIENTS; i++) {
    sent_at[size_t(i)] = now_seconds();
    clients[size_t(i)]->send_hello();
    clients[size_t(i)]->send_login(tprint("load%", i), tprint("secret-%", i));
  }
  s64 answered = 0;
  auto take_replies = [&] {
    f64 now = now_seconds();
    for (s64 i = 0; i < CLIENTS; i++) {
      const auto& pending = clients[size_t(i)]->pending();
      for (size_t& at = scanned[size_t(i)]; at < pending.size(); at++) {
        const std::vector<u8>& m = pending[at];
        if (replied_at[size_t(i)] >= 0 || m.size() < 2 || m[0] != u8(PACKET_TYPE::LOGIN_REPLY)) continue;
        replied_at[size_t(i)] = now;
        answered++;
        if (m[1] == u8(LOGIN_RESULT::OK)) {
          out.ok++;
          // Type, result, player id, then the camera.
          if (m.size() >= 2 + 8 + sizeof(vec2)) {
            std::memcpy(&player_ids[size_t(i)], m.data() + 2, 8);
            std::memcpy(&cameras[size_t(i)], m.data() + 10, sizeof(vec2));
          }
          out.latencies.push_back(now - sent_at[size_t(i)]);
        } else {
          out.refused++;
        }
      }
    }
    return answered == CLIENTS;
  };
  bool all_answered = pump_clients_until(clients, take_replies, STORM_SECONDS);
  out.storm_seconds = now_seconds() - storm_begin;
  Tick_Scrape storm_end = scrape_ticks(metrics_port);
  out.storm = tick_window(storm_start, storm_end);
  if (!all_answered) out.error = tprint("% of % logins answered in time", answered, CLIENTS);
  if (!idle_start.ok || !idle_end.ok || !storm_start.ok || !storm_end.ok) out.error = "a metrics scrape failed";
  if (out.error.empty()) watch_views(clients, cameras, out);
  if (out.error.empty()) {
    out.alone = run_command_load(clients, player_ids, 1, ALONE_SECONDS, metrics_port);
    out.loaded = run_command_load(clients, player_ids, clients.size(), LOAD_SECONDS, metrics_port);
  }

  owned.clear();
  server.signal(SIGTERM);
  if (server.wait_exit(30) != 0 && out.error.empty()) out.error = "the server did not stop cleanly:\n" + server.output();
  return out;
}

void BM_LoginStorm(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  Scratch_Database database(base);
  Login_Storm storm;
  for (auto _ : state) storm = run_login_storm(database.url);
  if (!storm.error.empty()) {
    state.SkipWithError(storm.error.c_str());
    return;
  }
  f64 login_p50 = rank_quantile(storm.latencies, 0.50);
  f64 login_p99 = rank_quantile(storm.latencies, 0.99);
  f64 ratio = storm.idle.p99_seconds > 0 ? storm.storm.p99_seconds / storm.idle.p99_seconds : 0;
  state.counters["logins_ok"] = f64(storm.ok);
  state.counters["logins_refused"] = f64(storm.refused);
  state.counters["connect_ms"] = storm.connect_seconds * 1e3;
  state.counters["storm_ms"] = storm.storm_seconds * 1e3;
  state.counters["login_p50_ms"] = login_p50 * 1e3;
  state.counters["login_p99_ms"] = login_p99 * 1e3;
  state.counters["idle_ticks"] = f64(storm.idle.ticks);
  state.counters["idle_tick_p99_ms"] = storm.idle.p99_seconds * 1e3;
  state.counters["storm_ticks"] = f64(storm.storm.ticks);
  state.counters["storm_tick_p99_ms"] = storm.storm.p99_seconds * 1e3;
  state.counters["storm_over_idle_p99"] = ratio;
  state.counters["idle_tick_max_under_ms"] = storm.idle.max_bound_seconds * 1e3;
  state.counters["storm_tick_max_under_ms"] = storm.storm.max_bound_seconds * 1e3;
  state.counters["view_snapshot_bytes_per_client"] = storm.snapshot_bytes_per_client;
  state.counters["view_bytes_per_client_s"] = storm.view_bytes_per_client_second;
  std::printf(
      "session_load: %lld clients, %lld logged in, %lld refused; login p50 %.1f ms, p99 %.1f ms; tick p99 idle %.3f ms "
      "(%llu ticks), storm %.3f ms (%llu ticks): %.2fx idle, target <= %.1fx (%s); slowest tick idle <= %.2f ms, "
      "storm <= %.2f ms\n",
      static_cast<long long>(CLIENTS), static_cast<long long>(storm.ok), static_cast<long long>(storm.refused),
      login_p50 * 1e3, login_p99 * 1e3, storm.idle.p99_seconds * 1e3, static_cast<unsigned long long>(storm.idle.ticks),
      storm.storm.p99_seconds * 1e3, static_cast<unsigned long long>(storm.storm.ticks), ratio, TARGET_STORM_OVER_IDLE,
      ratio <= TARGET_STORM_OVER_IDLE ? "met" : "not met", storm.idle.max_bound_seconds * 1e3,
      storm.storm.max_bound_seconds * 1e3);
  std::printf(
      "session_load: %lld clients watching %lldx%lld chunks each: %.0f bytes per client in the first %.0f s "
      "(snapshots), then %.0f bytes per client per second over %.0f s\n",
      static_cast<long long>(CLIENTS), static_cast<long long>(VIEW_SIDE), static_cast<long long>(VIEW_SIDE),
      storm.snapshot_bytes_per_client, SNAPSHOT_WINDOW_SECONDS, storm.view_bytes_per_client_second,
      VIEW_WINDOW_SECONDS);
  const Login_Storm::Command_Load& one = storm.alone;
  const Login_Storm::Command_Load& all = storm.loaded;
  const f64 rtt_one = rank_quantile(one.round_trips, 0.99), rtt_all = rank_quantile(all.round_trips, 0.99);
  const f64 chat_one = rank_quantile(one.chat_echoes, 0.99), chat_all = rank_quantile(all.chat_echoes, 0.99);
  const f64 load_ratio = rtt_one > 0 ? rtt_all / rtt_one : 0;
  state.counters["timetable_rtt_p99_ms"] = rtt_all * 1e3;
  state.counters["timetable_rtt_p99_alone_ms"] = rtt_one * 1e3;
  state.counters["chat_echo_p99_ms"] = chat_all * 1e3;
  state.counters["chat_echo_p99_alone_ms"] = chat_one * 1e3;
  state.counters["load_tick_p99_ms"] = all.ticks.p99_seconds * 1e3;
  std::printf(
      "session_load: command load, %lld clients for %.0f s: timetable round trip p99 %.2f ms (%zu of %lld answered), "
      "chat echo p99 %.2f ms (%zu of %lld), tick p99 %.3f ms; one client alone for %.0f s: %.2f ms (%zu of %lld), "
      "%.2f ms (%zu of %lld), tick p99 %.3f ms; round trip %.2fx alone, target <= %.1fx (%s); tick p99 target <= "
      "%.2f ms (%s)\n",
      static_cast<long long>(CLIENTS), LOAD_SECONDS, rtt_all * 1e3, all.round_trips.size(),
      static_cast<long long>(all.timetables_sent), chat_all * 1e3, all.chat_echoes.size(),
      static_cast<long long>(all.chats_sent), all.ticks.p99_seconds * 1e3, ALONE_SECONDS, rtt_one * 1e3,
      one.round_trips.size(), static_cast<long long>(one.timetables_sent), chat_one * 1e3, one.chat_echoes.size(),
      static_cast<long long>(one.chats_sent), one.ticks.p99_seconds * 1e3, load_ratio, TARGET_LOAD_OVER_ALONE,
      load_ratio > 0 && load_ratio <= TARGET_LOAD_OVER_ALONE ? "met" : "not met", TICK_BUDGET_SECONDS * 1e3,
      all.ticks.p99_seconds <= TICK_BUDGET_SECONDS ? "met" : "not met");
}

std::string stored_hash() {
  static std::string hash;
  if (hash.empty() && !password_hash("correct horse", &hash)) std::fprintf(stderr, "session_load: hashing failed\n");
  return hash;
}

// Rate counters count verifications; the pool runs a batch at a time, as a login storm fills it.
void BM_PasswordPoolVerify(benchmark::State& state) {
  std::string stored = stored_hash();
  Password_Pool pool;
  s64 verified = 0;
  s64 failed = 0;
  u64 ticket = 0;
  for (auto _ : state) {
    for (s64 i = 0; i < POOL_BATCH; i++) pool.submit_verify(++ticket, tprint("user%", i), "correct horse", stored);
    s64 done = 0;
    f64 deadline = now_seconds() + POOL_BATCH_SECONDS;
    while (done < POOL_BATCH && now_seconds() < deadline) {
      for (const Password_Result& r : pool.collect()) {
        done++;
        (r.ok ? verified : failed)++;
      }
      if (done < POOL_BATCH) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (done < POOL_BATCH) {
      state.SkipWithError("the pool did not finish its batch in time");
      return;
    }
  }
  if (failed) state.SkipWithError("a verification failed");
  state.counters["threads"] = f64(PASSWORD_POOL_THREADS);
  state.counters["verifications_per_second"] = benchmark::Counter(f64(verified), benchmark::Counter::kIsRate);
}

void BM_PasswordVerifyOneThread_Baseline(benchmark::State& state) {
  std::string stored = stored_hash();
  s64 verified = 0;
  for (auto _ : state) {
    bool ok = crypto_pwhash_str_verify(stored.c_str(), "correct horse", 13) == 0;
    benchmark::DoNotOptimize(ok);
    verified += ok ? 1 : 0;
  }
  if (verified != s64(state.iterations())) state.SkipWithError("a verification failed");
  state.counters["verifications_per_second"] = benchmark::Counter(f64(verified), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_LoginStorm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PasswordPoolVerify)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PasswordVerifyOneThread_Baseline)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "session_load: libsodium failed to initialise\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
