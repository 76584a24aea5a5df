// The chunk relay's forwarding of one client message on the authority node, among 25,000 remote
// subscriptions: 1,000 players on 10 ingress nodes, each watching the 5 x 5 chunks around it, the
// players spread over a 40 x 25 grid of chunks so that neighbouring views overlap as crowds do.
// Each forward goes to one chunk's ACTIVE subscribers (about 20 on average); the node sends are
// counted, not made. Figures: nanoseconds per forward through the indexes (by chunk) beside the
// same forwards by a walk of every subscription, measured in the same run; the ratio's target is
// at least 20.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/cross_node/client_chunk_relay.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/runtime_state.h"

namespace {

constexpr s64 PLAYERS = 1000;
constexpr s64 GRID_X = 40;  // players per row; 25 rows
constexpr s64 VIEW = 5;     // each player's view: VIEW x VIEW chunks
constexpr s64 INGRESS_NODES = 10;
constexpr s64 WORLD_X = GRID_X + VIEW - 1;  // the chunks watched: 44 x 28
constexpr s64 WORLD_Y = PLAYERS / GRID_X + VIEW - 1;
constexpr s64 UNIT_SIDE = 64;  // one unit (a power of two on the units' grid) holds them all
constexpr s64 ORIGIN = -1;  // the units' grid starts at chunk -1
constexpr s64 FORWARDS = 20000;
constexpr f64 TARGET_RATIO = 20;

s64 node_sends = 0;

bool build() {
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  install_simulation_unit_world_ports();
  SimulationUnit* unit = create_simulation_unit(1, 1, vec2l{ORIGIN, ORIGIN}, UNIT_SIDE, true);
  if (!unit) return false;
  for (s64 y = 0; y < WORLD_Y; y++) {
    for (s64 x = 0; x < WORLD_X; x++) {
      Chunk* chunk = init_chunk(make_chunk_key(ORIGIN + x, ORIGIN + y));
      chunk->generation_state = ChunkGenerationState::READY;
      assign_chunk_to_simulation_unit(chunk, unit);
    }
  }
  server_node_table_reset();
  set_server_node_id("a");
  for (s64 n = 0; n < INGRESS_NODES; n++) {
    ServerNode node;
    node.id = "ingress-" + std::to_string(n);
    node.peer = reinterpret_cast<Socket_Peer*>(std::uintptr_t(0x1000 + n));  // never dereferenced: sends are counted
    node.connected = true;
    node.stale = false;
    node.database_live = true;
    server_node_state.nodes.push_back(node);
  }
  install_client_chunk_relay();
  client_chunk_relay_port.send_to_node = [](ServerNode*, const Packet& packet) {
    node_sends++;
    benchmark::DoNotOptimize(packet.buffer);
    return true;
  };
  client_chunk_relay_port.owner_id = [](chunk_key) { return std::string("a"); };
  // The snapshots are not what is measured: they send nothing.
  chunk_snapshot_senders = default_chunk_snapshot_senders();
  chunk_snapshot_senders.flush_client_host = [] {};
  u64 token = 1;
  for (s64 p = 0; p < PLAYERS; p++) {
    ServerNode* ingress = &server_node_state.nodes[size_t(p % INGRESS_NODES)];
    const s64 px = p % GRID_X, py = p / GRID_X;
    for (s64 dy = 0; dy < VIEW; dy++) {
      for (s64 dx = 0; dx < VIEW; dx++) {
        Packet subscribe;
        client_chunk_relay_write_route(subscribe, NODE_PACKET_TYPE::CLIENT_CHUNK_SUBSCRIBE, u64(p + 1),
                                       make_chunk_key(ORIGIN + px + dx, ORIGIN + py + dy), token++);
        subscribe.readhead = 1;
        client_chunk_relay_receive_subscribe(ingress, subscribe);
        reset_temporary_storage();
      }
    }
  }
  for (const RemoteChunkSubscription& remote : remote_chunk_subscriptions())
    if (remote.state != Chunk_Subscription_State::ACTIVE) return false;
  return s64(remote_chunk_subscriptions().size()) == PLAYERS * VIEW * VIEW;
}

// Nanoseconds per forward and the deliveries made, over the same sequence of chunks.
struct Timing {
  f64 ns_per_forward = 0;
  s64 delivered = 0;
};

template <typename Forward>
Timing time_forwards(const Packet& message, Forward forward) {
  Timing timing;
  const auto start = std::chrono::steady_clock::now();
  for (s64 i = 0; i < FORWARDS; i++) {
    const s64 x = (i * 7) % WORLD_X;
    const s64 y = (i * 13) % WORLD_Y;
    timing.delivered += forward(message, make_chunk_key(ORIGIN + x, ORIGIN + y));
    if ((i & 255) == 255) reset_temporary_storage();
  }
  const auto end = std::chrono::steady_clock::now();
  timing.ns_per_forward = std::chrono::duration<f64, std::nano>(end - start).count() / f64(FORWARDS);
  return timing;
}

void BM_ChunkRelayForward(benchmark::State& state) {
  static const bool built = build();
  if (!built) return state.SkipWithError("the remote subscriptions could not be made ACTIVE");
  Packet message;
  for (int i = 0; i < 40; i++) packet_write(message, u8(i));  // a creature update's size
  Timing indexed, scanned;
  for (auto _ : state) {
    scanned = time_forwards(message, client_chunk_relay_forward_delta_by_scan);  // the baseline first
    indexed = time_forwards(message, client_chunk_relay_forward_delta);
  }
  if (indexed.delivered != scanned.delivered) return state.SkipWithError("the two ways delivered differently");
  const f64 ratio = scanned.ns_per_forward / indexed.ns_per_forward;
  state.counters["indexed_ns"] = indexed.ns_per_forward;
  state.counters["scan_ns"] = scanned.ns_per_forward;
  state.counters["ratio"] = ratio;
  state.counters["subscribers_per_forward"] = f64(indexed.delivered) / f64(FORWARDS);
  std::printf(
      "chunk_relay: %lld remote subscriptions, %.1f subscribers per forward: indexed %.0f ns, walk of all %.0f ns "
      "per forward (same run); %.1fx, target >= %.0fx: %s\n",
      static_cast<long long>(remote_chunk_subscriptions().size()), f64(indexed.delivered) / f64(FORWARDS),
      indexed.ns_per_forward, scanned.ns_per_forward, ratio, TARGET_RATIO, ratio >= TARGET_RATIO ? "met" : "not met");
}

}  // namespace

BENCHMARK(BM_ChunkRelayForward)->Iterations(1)->Unit(benchmark::kMillisecond);
