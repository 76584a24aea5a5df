// Replication of a busy world to watching clients, in process: 10,000 quorls walking over a
// 16 x 16 chunk square (16 units of 4 x 4 chunks), watched by 10, 50 and 100 observers. Each
// observer is a real connection to a server host of the socket layer on 127.0.0.1 (key exchange
// done, every message sealed), with a session record logged in as a player of its own, and
// subscribes to a 5 x 5 chunk view placed at random through the SUBSCRIBE_CHUNK call of the
// session dispatcher. The observers' own hosts are serviced on another thread, which opens and
// counts what arrives.
//
// Each tick moves every quorl a step along its walk (as the simulation does) and records its
// committed update into the replication inbox; every 24th tick (0.1 s) the inbox is flushed to
// the observers. The main thread runs one tick per 1/240 s, servicing and flushing the server
// host at the end of each tick as the server's frame does; after each flush it waits until the
// observers hold everything, so the figures are per flush and the wall clock only stretches.
//
// Figures per observer count:
// - replication CPU per tick: the main thread's processor time for the inbox recording of 24
//   ticks plus one flush, divided by 24, beside the target of 25 % of the 4.17 ms tick budget;
// - the longest flush (wall clock) and the messages per flush; how much of the flush is the
//   socket layer's send (sealing, copying and queueing each message);
// - bytes per observer per second at 10 flushes a second, as received and opened by the
//   observers;
// - beside them, from the same run, the raw encode floor: the generated writer putting the same
//   updated records once into one buffer (per flush, and per tick as above);
// - the transport's own main-thread time per tick (servicing and flushing the host, sending
//   what the flush queued), apart.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/object/default_objects.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_journal.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/rpc_client_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "support/free_port.h"
#include "support/game_root_fixture.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_inbox.h"
#include "targets/server/adapters/replication/replication_send.h"
#include "targets/server/adapters/replication/replication_wiring.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_network.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/runtime_state.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s64 QUORLS = 10000;
constexpr s64 WORLD_CHUNKS = 16;  // chunks -1..14 on both axes
constexpr s64 UNIT_SIDE = 4;      // chunks per unit side: 16 units
constexpr s64 VIEW_SIDE = 5;      // chunks per view side
constexpr s64 OBSERVERS_MAX = 100;
constexpr s64 TICKS_PER_FLUSH = 24;
constexpr f64 TICK_SECONDS = 1.0 / 240.0;
constexpr f64 TICK_BUDGET_MS = 1000.0 / 240.0;
constexpr f64 TARGET_SHARE = 0.25;
constexpr s64 WARM_UP_FLUSHES = 5;
constexpr s64 MEASURED_FLUSHES = 30;  // 3 s of traffic
constexpr f64 WALK_LEG_PX = 4 * 32;   // each quorl walks 4 tiles and back
constexpr f64 QUORL_SPEED_PX = 32;    // a quorl's default speed, px per second
constexpr f64 CONNECT_SECONDS = 20;
constexpr f64 SNAPSHOT_SECONDS = 60;
constexpr f64 DRAIN_SECONDS = 20;
constexpr u64 FIRST_OBSERVER_PLAYER = 1001;

f64 thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return f64(t.tv_sec) * 1e3 + f64(t.tv_nsec) / 1e6;
}

f64 ms_since(Clock::time_point start) { return std::chrono::duration<f64, std::milli>(Clock::now() - start).count(); }

// Warnings and errors are counted and the first few printed; info lines (a routed and an active
// line per subscription) are dropped.
struct Log_Lines {
  static inline std::atomic<s64> warnings{0};
  static void sink(std::string_view line, u32, bool) { sync_sink(line, false); }
  static void sync_sink(std::string_view line, bool) {
    if (line.rfind("[Info]", 0) == 0) return;
    if (warnings.fetch_add(1) < 10) std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  }
};

void quiet_logs() {
  install_project_logger(false);
  log_async_sink = Log_Lines::sink;
  log_sync_sink = Log_Lines::sync_sink;
  log_console_sink = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The world: walking quorls with 3-byte names.

struct Walker {
  u64 id = 0;  // kept here: the recording reads the change list, never the creature
  Quorl* quorl = nullptr;
  vec2 step{};       // px per tick
  f64 walked = 0;    // px along the current leg
};

struct World {
  std::vector<Walker> walkers;
  std::vector<char> names;  // 3 bytes per quorl; the records point into it
  u64 revision = 1;
};

World world;

u64 next_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

SimulationUnit* grass_unit(vec2l min, s64 side) {
  SimulationUnit* unit = create_simulation_unit(0, 1, min, side, true);
  if (!unit) std::abort();
  for (s64 y = 0; y < side; y++) {
    for (s64 x = 0; x < side; x++) {
      Chunk* chunk = init_chunk(make_chunk_key(min.x + x, min.y + y));
      chunk->generation_state = ChunkGenerationState::READY;
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
      assign_chunk_to_simulation_unit(chunk, unit);
    }
  }
  return unit;
}

// Quorls dealt out evenly over the units, each on a random tile at least a leg from the unit's
// edge, walking a random direction: their legs cross chunk borders as real walks do.
void build_world() {
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  install_simulation_unit_world_ports();
  std::mt19937_64 random(20261215);
  world.names.resize(size_t(QUORLS) * 3);
  std::vector<u64> ids;
  const s64 per_row = WORLD_CHUNKS / UNIT_SIDE;
  const s64 units = per_row * per_row;
  for (s64 u = 0; u < units; u++) {
    const vec2l min{-1 + UNIT_SIDE * (u % per_row), -1 + UNIT_SIDE * (u / per_row)};
    SimulationUnit* unit = grass_unit(min, UNIT_SIDE);
    const u64 owner = u64(u + 1);
    Player player = make_default_player(owner);
    authoritative_players.set(owner, player);
    const s64 margin = 5, tiles = UNIT_SIDE * 32;
    std::uniform_int_distribution<s64> tile(margin, tiles - 1 - margin);
    const s64 count = QUORLS / units + (u < QUORLS % units ? 1 : 0);
    for (s64 k = 0; k < count; k++) {
      const size_t n = ids.size();
      char* name = &world.names[n * 3];
      name[0] = char('A' + n % 26);
      name[1] = char('a' + (n / 26) % 26);
      name[2] = char('a' + (n / 676) % 26);
      Quorl record;
      const u64 id = next_id();
      init_entity(record.entity, id, owner,
                  v2(f32(min.x * 32 + tile(random)) * 32 + 16, f32(min.y * 32 + tile(random)) * 32 + 16));
      record.entity.entity_type = &type_info_Quorl;
      record.entity.health = 100;
      record.name = string_view_of(std::string_view(name, 3));
      record.state = QUORL_STATE::WALKING;
      if (!entity_storage_add(unit->entities, record)) std::abort();
      register_entity_in_simulation_unit(id, unit);
      ids.push_back(id);
    }
  }
  std::uniform_real_distribution<f64> angle(0, 2 * 3.14159265358979);
  std::uniform_real_distribution<f64> phase(0, WALK_LEG_PX);
  for (u64 id : ids) {
    Walker w;
    w.id = id;
    w.quorl = get_quorl_raw(id);
    if (!w.quorl) std::abort();
    const f64 a = angle(random);
    const f64 per_tick = QUORL_SPEED_PX * TICK_SECONDS;
    w.step = v2(f32(std::cos(a) * per_tick), f32(std::sin(a) * per_tick));
    w.walked = phase(random);
    w.quorl->entity.v = v2(f32(std::cos(a) * QUORL_SPEED_PX), f32(std::sin(a) * QUORL_SPEED_PX));
    w.quorl->target_p = w.quorl->entity.p + w.step * f32(WALK_LEG_PX / per_tick);
    world.walkers.push_back(w);
  }
}

// One tick of walking: every quorl a step on, turning at the end of its leg.
void walk_one_tick() {
  world.revision++;
  for (Walker& w : world.walkers) {
    Entity& e = w.quorl->entity;
    e.p = world_pos{e.p + w.step};
    e.revision = world.revision;
    w.walked += QUORL_SPEED_PX * TICK_SECONDS;
    if (w.walked >= WALK_LEG_PX) {
      w.walked = 0;
      w.step = w.step * -1.0f;
      e.v = e.v * -1.0f;
      w.quorl->target_p = e.p + w.step * f32(WALK_LEG_PX / (QUORL_SPEED_PX * TICK_SECONDS));
    }
  }
}

// The committed updates of that tick into the inbox, as the change consumer records them.
void record_one_tick() {
  for (const Walker& w : world.walkers) {
    CommittedWorldChange change{};
    change.kind = CommittedWorldObjectKind::ENTITY;
    change.operation = CommittedWorldOperation::UPDATE;
    change.id = w.id;
    change.revision = world.revision;
    replication_inbox_record(change);
  }
}

// The baseline: each updated quorl's entry written once, back to back, into one buffer that
// already has room for them all (kept from flush to flush, so no allocation is timed).
s64 encode_floor_once() {
  static std::vector<u8> storage(size_t(QUORLS) * 256);
  Packet packet;
  packet.buffer = storage.data();
  packet.capacity = s64(storage.size());
  packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
  for (const Walker& w : world.walkers) write_entity_update_entry(packet, *w.quorl);
  return packet.writehead;
}

// ---------------------------------------------------------------------------------------------
// The observers: client hosts on their own thread, one per observer.

struct Observers {
  u16 port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<s64> connected{0};
  std::atomic<s64> failed{0};
  std::atomic<u64> messages{0};
  std::atomic<u64> bytes{0};  // opened payload bytes
  std::atomic<u64> snapshot_ends{0};

  void run() {
    std::vector<Socket_Host*> hosts;
    std::vector<Socket_Peer*> peers;
    for (s64 i = 0; i < OBSERVERS_MAX; i++) {
      // The host lets only a few connections of one address be unauthenticated at once: 8 to
      // each loopback address.
      Socket_Host* host = socket_host_create_client_at(tprint("127.0.2.%", 1 + i / 8), 1, 2);
      Socket_Peer* peer = host ? socket_host_connect(host, Socket_Address{"127.0.0.1", port}, 2, 0) : nullptr;
      if (!peer) {
        failed++;
        if (host) socket_host_destroy(host);
        continue;
      }
      hosts.push_back(host);
      peers.push_back(peer);
    }
    while (!stop.load(std::memory_order_relaxed)) {
      bool any = false;
      for (Socket_Host* host : hosts) {
        Socket_Event e;
        // Bounded per host and round, so no observer starves the others.
        for (s64 n = 0; n < 256 && socket_host_service(host, &e, 0) == 1; n++) {
          any = true;
          if (e.type == Socket_Event_Type::CONNECT) connected++;
          if (e.type == Socket_Event_Type::DISCONNECT) failed++;
          if (e.type != Socket_Event_Type::RECEIVE) continue;
          messages.fetch_add(1, std::memory_order_relaxed);
          bytes.fetch_add(u64(e.packet.size), std::memory_order_relaxed);
          if (e.packet.size > 0 && e.packet.data[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END))
            snapshot_ends.fetch_add(1, std::memory_order_relaxed);
          socket_packet_destroy(&e.packet);
        }
      }
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (Socket_Peer* peer : peers) socket_peer_disconnect_now(peer, 0);
    for (Socket_Host* host : hosts) socket_host_destroy(host);
  }
};

// ---------------------------------------------------------------------------------------------
// The server side: the host, the sessions and the players they are logged in as.

struct Server_Side {
  Socket_Host* host = nullptr;
  std::vector<Socket_Peer*> peers;  // observer i is peers[i], logged in as player FIRST + i
  static inline std::vector<Socket_Peer*> by_player;  // index: player - FIRST_OBSERVER_PLAYER

  static Socket_Peer* session_peer(u64 player) {
    if (player < FIRST_OBSERVER_PLAYER || player - FIRST_OBSERVER_PLAYER >= by_player.size()) return nullptr;
    const Player* p = get_player(player);
    return p && p->logged_in ? by_player[size_t(player - FIRST_OBSERVER_PLAYER)] : nullptr;
  }

  s64 disconnects = 0;

  // Events of the host into the sessions, then the queued messages onto the wire. A peer that
  // leaves is forgotten before its record is freed, so nothing is sent to it afterwards.
  void service() {
    Socket_Event e;
    for (s64 n = 0; n < 4096 && socket_host_service(host, &e, 0) == 1; n++) {
      if (e.type == Socket_Event_Type::CONNECT) peers.push_back(e.peer);
      if (e.type == Socket_Event_Type::DISCONNECT) {
        disconnects++;
        std::replace(by_player.begin(), by_player.end(), e.peer, static_cast<Socket_Peer*>(nullptr));
        std::replace(peers.begin(), peers.end(), e.peer, static_cast<Socket_Peer*>(nullptr));
      }
      process_session_network_event(&e);
    }
    socket_host_flush(host);
  }
};

// The flush's hand-over to the socket layer (sealing, the transport's copy and queueing): the
// processor time of every 8th send, less the clock's own cost, times 8. Reading the clock around
// every send would add a good part of what it measures; the wall clock would count the waits of
// a loaded machine.
struct Timed_Sends {
  static constexpr u64 EVERY = 8;
  static inline Session_Transport inner = default_session_transport();
  static inline f64 ms = 0;
  static inline u64 count = 0;
  static inline f64 clock_ms = 0;  // what two reads in a row measure

  static void calibrate() {
    std::vector<f64> gaps;
    for (int i = 0; i < 1001; i++) {
      const f64 a = thread_cpu_ms();
      gaps.push_back(thread_cpu_ms() - a);
    }
    std::nth_element(gaps.begin(), gaps.begin() + 500, gaps.end());
    clock_ms = gaps[500];
  }
  static bool send(Socket_Peer* peer, const void* data, s64 size) {
    if (count++ % EVERY != 0) return inner.send(peer, data, size);
    const f64 start = thread_cpu_ms();
    const bool sent = inner.send(peer, data, size);
    ms += f64(EVERY) * std::max(0.0, thread_cpu_ms() - start - clock_ms);
    return sent;
  }
};

struct Fixture {
  Temporary_Game_Root root;
  Observers observers;
  Server_Side server;
  std::string error;
  std::mt19937_64 random{42};

  Fixture() {
    register_item_cdos();
    quiet_logs();
    build_world();
    // The session's login stands in for the store's password check: the players exist and are
    // logged in, and the audiences find their peers here.
    install_chunk_subscriptions();
    install_replication_wiring();
    replication_audience_port.player_session_peer = Server_Side::session_peer;
    chunk_subscription_port.session_peer = Server_Side::session_peer;
    chunk_subscription_port.authority_live = [] { return true; };
    Timed_Sends::calibrate();
    session_transport.send = Timed_Sends::send;
    if (!socket_initialize()) {
      error = "the socket layer did not start";
      return;
    }
    for (int attempt = 0; attempt < 20 && !server.host; attempt++) {
      observers.port = free_loopback_udp_port();
      server.host = socket_host_create_server(observers.port, OBSERVERS_MAX + 8, 2, 0, 0);
    }
    if (!server.host) {
      error = "no server host";
      return;
    }
    server_client_host = server.host;
    observers.thread = std::thread([this] { observers.run(); });
    const auto start = Clock::now();
    while (s64(server.peers.size()) < OBSERVERS_MAX && ms_since(start) < CONNECT_SECONDS * 1e3) {
      server.service();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (s64(server.peers.size()) < OBSERVERS_MAX || observers.failed.load() > 0) {
      error = tprint("% of % observers connected (% failed on their side, % connected there)", server.peers.size(),
                     OBSERVERS_MAX, observers.failed.load(), observers.connected.load());
      return;
    }
    for (size_t i = 0; i < server.peers.size(); i++) {
      const u64 id = FIRST_OBSERVER_PLAYER + i;
      Player player = make_default_player(id);
      player.logged_in = true;
      authoritative_players.set(id, player);
      Session_Peer* session = session_of(server.peers[i]);
      if (!session) {
        error = "an observer has no session";
        return;
      }
      session->state = SESSION_STATE::LOGGED_IN;
      session->player_id = id;
      Server_Side::by_player.push_back(server.peers[i]);
    }
  }

  ~Fixture() {
    observers.stop = true;
    if (observers.thread.joinable()) observers.thread.join();
    reset_chunk_subscriptions();
    reset_replication_inbox();
    server_client_host = nullptr;
    if (server.host) socket_host_destroy(server.host);
    socket_shutdown();
  }

  // Services the host until the observers hold `ends` snapshot ends and the host holds nothing
  // more for them; false on time-out.
  bool drain(u64 ends, f64 seconds) {
    const auto start = Clock::now();
    while (ms_since(start) < seconds * 1e3) {
      server.service();
      reset_temporary_storage();
      s64 queued = 0;
      for (Socket_Peer* peer : server.peers) queued += peer ? socket_peer_queued_reliable_bytes(peer) : 0;
      if (observers.snapshot_ends.load() >= ends && queued == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The first `count` observers each subscribe to a view of their own, through the dispatcher;
  // the others watch nothing.
  bool subscribe(s64 count) {
    reset_chunk_subscriptions();
    const u64 ends_before = observers.snapshot_ends.load();
    std::uniform_int_distribution<s64> corner(-1, -1 + WORLD_CHUNKS - VIEW_SIDE);
    for (s64 i = 0; i < count; i++) {
      Session_Peer* session = session_of(server.peers[size_t(i)]);
      if (!session) {
        error = "an observer was disconnected";
        return false;
      }
      const s64 x0 = corner(random), y0 = corner(random);
      for (s64 y = y0; y < y0 + VIEW_SIDE; y++) {
        for (s64 x = x0; x < x0 + VIEW_SIDE; x++) {
          const Packet call = pack_rpc_subscribe_chunk(make_chunk_key(x, y));
          if (session_dispatch(*session, call.buffer, call.writehead, seconds_since_init()) != Session_Outcome::HANDLED) {
            error = "a subscription was refused";
            return false;
          }
        }
      }
      // One observer's snapshots at a time, as logins spread over time would bring them.
      if (!drain(ends_before + u64((i + 1) * VIEW_SIDE * VIEW_SIDE), SNAPSHOT_SECONDS)) {
        error = "the snapshots did not arrive in time";
        return false;
      }
    }
    return true;
  }
};

Fixture* fixture = nullptr;

struct Run {
  s64 flushes = 0;
  f64 record_cpu_ms = 0;
  f64 flush_cpu_ms = 0;
  f64 flush_send_ms = 0;  // of the flushes' time, in the socket layer's send
  f64 longest_flush_ms = 0;
  f64 transport_cpu_ms = 0;
  f64 floor_cpu_ms = 0;  // the fastest of the flushes' encodes
  s64 floor_bytes = 0;
  u64 messages_sent = 0;
  u64 bytes_sent = 0;
  u64 messages_received = 0;
  u64 bytes_received = 0;
  f64 seconds = 0;
  bool caught_up = true;
};

// Real-time ticks: walk, record, and every 24th tick the flush; the host serviced each tick.
Run run_flushes(s64 flushes, bool measure) {
  Run run;
  Server_Side& server = fixture->server;
  Observers& observers = fixture->observers;
  const u64 sent_messages0 = server.host->stats.traffic.packets_sent;
  const u64 sent_bytes0 = server.host->stats.traffic.bytes_sent;
  const u64 got_messages0 = observers.messages.load();
  const u64 got_bytes0 = observers.bytes.load();
  const auto start = Clock::now();
  auto next_tick = start;
  for (s64 f = 0; f < flushes; f++) {
    for (s64 t = 0; t < TICKS_PER_FLUSH; t++) {
      walk_one_tick();
      f64 cpu = thread_cpu_ms();
      record_one_tick();
      run.record_cpu_ms += thread_cpu_ms() - cpu;
      if (t == TICKS_PER_FLUSH - 1) {
        const auto wall = Clock::now();
        cpu = thread_cpu_ms();
        const f64 sends_before = Timed_Sends::ms;
        flush_server_committed_replication_changes();
        run.flush_cpu_ms += thread_cpu_ms() - cpu;
        run.flush_send_ms += Timed_Sends::ms - sends_before;
        run.longest_flush_ms = std::max(run.longest_flush_ms, ms_since(wall));
        if (measure) {
          cpu = thread_cpu_ms();
          run.floor_bytes = encode_floor_once();
          const f64 floor = thread_cpu_ms() - cpu;
          run.floor_cpu_ms = f == 0 ? floor : std::min(run.floor_cpu_ms, floor);
        }
      }
      cpu = thread_cpu_ms();
      server.service();
      // The observers catch up before the next period: one thread cannot open 100 views' worth
      // of traffic in real time on a shared machine, and queues left to grow end in time-outs.
      // The figures are per flush; only the wall clock stretches.
      if (t == TICKS_PER_FLUSH - 1) {
        if (!fixture->drain(0, DRAIN_SECONDS)) run.caught_up = false;
        next_tick = Clock::now();
      }
      run.transport_cpu_ms += thread_cpu_ms() - cpu;
      reset_temporary_storage();
      next_tick += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<f64>(TICK_SECONDS));
      std::this_thread::sleep_until(next_tick);
    }
  }
  run.flushes = flushes;
  run.seconds = ms_since(start) / 1e3;
  run.messages_sent = server.host->stats.traffic.packets_sent - sent_messages0;
  run.bytes_sent = server.host->stats.traffic.bytes_sent - sent_bytes0;
  run.messages_received = observers.messages.load() - got_messages0;
  run.bytes_received = observers.bytes.load() - got_bytes0;
  return run;
}

void BM_Replication(benchmark::State& state) {
  const s64 observers = state.range(0);
  if (!fixture->error.empty()) return state.SkipWithError(fixture->error.c_str());
  const s64 disconnects = fixture->server.disconnects;
  Run run;
  for (auto _ : state) {
    if (!fixture->subscribe(observers)) return state.SkipWithError(fixture->error.c_str());
    run_flushes(WARM_UP_FLUSHES, false);
    run = run_flushes(MEASURED_FLUSHES, true);
    if (!run.caught_up) return state.SkipWithError("the observers did not catch up in time");
    state.SetIterationTime(run.seconds);
  }
  if (fixture->server.disconnects != disconnects) return state.SkipWithError("observers were disconnected during the run");
  const f64 flushes = f64(run.flushes);
  const f64 per_tick_ms = (run.record_cpu_ms + run.flush_cpu_ms) / (flushes * TICKS_PER_FLUSH);
  const f64 target_ms = TARGET_SHARE * TICK_BUDGET_MS;
  const f64 floor_per_tick_ms = run.floor_cpu_ms / TICKS_PER_FLUSH;
  // At the server's 10 flushes a second, whatever the run's wall clock (a loaded machine
  // stretches the ticks).
  const f64 flushes_per_second = 1.0 / (TICKS_PER_FLUSH * TICK_SECONDS);
  const f64 per_observer_per_second = f64(run.bytes_received) / f64(observers) / flushes * flushes_per_second;
  state.counters["observers"] = f64(observers);
  state.counters["repl_cpu_ms_per_tick"] = per_tick_ms;
  state.counters["record_cpu_ms_per_tick"] = run.record_cpu_ms / (flushes * TICKS_PER_FLUSH);
  state.counters["flush_cpu_ms"] = run.flush_cpu_ms / flushes;
  state.counters["flush_send_ms"] = run.flush_send_ms / flushes;
  state.counters["longest_flush_ms"] = run.longest_flush_ms;
  state.counters["messages_per_flush"] = f64(run.messages_sent) / flushes;
  state.counters["bytes_per_observer_s"] = per_observer_per_second;
  state.counters["floor_cpu_ms_per_flush"] = run.floor_cpu_ms;
  state.counters["window_s"] = run.seconds;
  state.counters["floor_cpu_ms_per_tick"] = floor_per_tick_ms;
  state.counters["transport_cpu_ms_per_tick"] = run.transport_cpu_ms / (flushes * TICKS_PER_FLUSH);
  state.counters["warnings"] = f64(Log_Lines::warnings.load());
  std::printf(
      "replication: %lld observers, %lld quorls: replication CPU %.3f ms per tick (recording %.3f, flush %.2f ms "
      "per flush, of which some %.2f ms in the socket layer's send), target < %.3f ms (%.0f %% of %.2f ms): %s; longest flush %.2f ms; %.0f messages per flush "
      "(%.0f received); %.0f bytes per observer per second (%.0f sent); encode floor %.3f ms per flush for %lld "
      "bytes (%.4f ms per tick); transport servicing %.3f ms per tick; %lld flushes took %.2f s\n",
      static_cast<long long>(observers), static_cast<long long>(QUORLS), per_tick_ms,
      run.record_cpu_ms / (flushes * TICKS_PER_FLUSH), run.flush_cpu_ms / flushes, run.flush_send_ms / flushes, target_ms, TARGET_SHARE * 100,
      TICK_BUDGET_MS, per_tick_ms < target_ms ? "met" : "not met", run.longest_flush_ms,
      f64(run.messages_sent) / flushes, f64(run.messages_received) / flushes, per_observer_per_second,
      f64(run.bytes_sent) / f64(observers) / flushes * flushes_per_second, run.floor_cpu_ms,
      static_cast<long long>(run.floor_bytes), floor_per_tick_ms, run.transport_cpu_ms / (flushes * TICKS_PER_FLUSH),
      static_cast<long long>(run.flushes), run.seconds);
}

}  // namespace

BENCHMARK(BM_Replication)->Arg(10)->Arg(50)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "replication: libsodium failed to initialise\n");
    return 1;
  }
  auto owned = std::make_unique<Fixture>();
  fixture = owned.get();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
