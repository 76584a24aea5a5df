// Throughput of 1 KiB and 16 KiB reliable messages over 127.0.0.1, and the round trip of 1 KiB
// ones, measured through the socket layer (key exchange done, every message sealed and opened)
// and through raw ENet in the same run. The layer's throughput rows carry `vs_raw`: their rate as
// a share of raw ENet's at the same size (target: at least 0.75), and name the cipher the two
// ends agreed on; the ChaCha20 row forces the cipher every processor has, as the reference for
// what the faster one saves. The interleaved rows give the same share with raw ENet and the layer
// taking turns, the figure to trust on a machine whose load varies.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/socket/socket_enet.h"
#include "support/free_port.h"

namespace {

constexpr s64 MESSAGE_BYTES = 1024;
constexpr s64 LARGE_MESSAGE_BYTES = 16384;  // ENet carries it in fragments
constexpr s64 BYTES_IN_FLIGHT = 64 * MESSAGE_BYTES;

using Clock = std::chrono::steady_clock;

// Messages in flight per iteration of a throughput run: 64 of 1 KiB, 4 of 16 KiB.
int batch_of(s64 bytes) { return static_cast<int>(std::max<s64>(1, BYTES_IN_FLIGHT / bytes)); }

// The raw ENet rate of the latest throughput run at each size; the layer's rows report their share.
std::map<s64, f64> raw_messages_per_second;

// Sets the rows' rates and returns the messages per second of this run.
f64 messages_per_second(benchmark::State& state, Clock::time_point start, s64 bytes) {
  s64 batch = batch_of(bytes);
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * bytes);
  f64 seconds = std::chrono::duration<f64>(Clock::now() - start).count();
  return seconds > 0 ? static_cast<f64>(state.iterations() * batch) / seconds : 0;
}

f64 thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

void report_round_trips(benchmark::State& state, std::vector<f64>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// --- raw ENet -------------------------------------------------------------------------------

struct Raw_Pair {
  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  ENetPeer* to_server = nullptr;
  ENetPeer* to_client = nullptr;

  bool open() {
    enet_initialize();
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      ENetAddress address{ENET_HOST_ANY, free_loopback_udp_port()};
      server = enet_host_create(&address, 4, 2, 0, 0);
      if (server) {
        client = enet_host_create(nullptr, 1, 2, 0, 0);
        ENetAddress target;
        enet_address_set_host_ip(&target, "127.0.0.1");
        target.port = address.port;
        to_server = enet_host_connect(client, &target, 2, 0);
      }
    }
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while ((!to_client || to_server->state != ENET_PEER_STATE_CONNECTED) && Clock::now() < deadline) {
      ENetEvent e;
      while (enet_host_service(server, &e, 0) > 0) {
        if (e.type == ENET_EVENT_TYPE_CONNECT) to_client = e.peer;
      }
      while (enet_host_service(client, &e, 0) > 0) {
      }
    }
    return to_client && to_server->state == ENET_PEER_STATE_CONNECTED;
  }
  ~Raw_Pair() {
    if (client) enet_host_destroy(client);
    if (server) enet_host_destroy(server);
    enet_deinitialize();
  }
  // Services both hosts; returns the messages `receiver` got (echoing them back when asked).
  int pump(ENetHost* receiver, bool echo) {
    int received = 0;
    for (ENetHost* h : {server, client}) {
      ENetEvent e;
      while (enet_host_service(h, &e, 0) > 0) {
        if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
        if (h == receiver) ++received;
        if (echo && h == server) {
          enet_peer_send(e.peer, e.channelID, enet_packet_create(e.packet->data, e.packet->dataLength, ENET_PACKET_FLAG_RELIABLE));
        }
        enet_packet_destroy(e.packet);
      }
    }
    return received;
  }
  // Sends `batch` copies of the message to the server and waits until all arrived.
  void run_batch(const std::string& message, int batch) {
    for (int i = 0; i < batch; ++i) {
      enet_peer_send(to_server, 1, enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    for (int got = 0; got < batch;) got += pump(server, false);
  }
};

void raw_throughput(benchmark::State& state, s64 bytes) {
  Raw_Pair pair;
  if (!pair.open()) return state.SkipWithError("raw ENet connection failed");
  std::string message(static_cast<size_t>(bytes), 'r');
  int batch = batch_of(bytes);
  auto start = Clock::now();
  for (auto _ : state) pair.run_batch(message, batch);
  raw_messages_per_second[bytes] = messages_per_second(state, start, bytes);
}

void BM_RawENet_Reliable1KThroughput(benchmark::State& state) { raw_throughput(state, MESSAGE_BYTES); }
void BM_RawENet_Reliable16KThroughput(benchmark::State& state) { raw_throughput(state, LARGE_MESSAGE_BYTES); }

void BM_RawENet_Reliable1KRoundTrip(benchmark::State& state) {
  Raw_Pair pair;
  if (!pair.open()) return state.SkipWithError("raw ENet connection failed");
  std::string message(MESSAGE_BYTES, 'r');
  std::vector<f64> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    enet_peer_send(pair.to_server, 1, enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE));
    while (pair.pump(pair.client, true) == 0) {
    }
    micros.push_back(std::chrono::duration<f64, std::micro>(Clock::now() - start).count());
  }
  report_round_trips(state, micros);
}

// --- through the socket layer -----------------------------------------------------------------

struct Layer_Pair {
  Socket_Host* server = nullptr;
  Socket_Host* client = nullptr;
  Socket_Peer* to_server = nullptr;
  Socket_Peer* to_client = nullptr;

  // ciphers: what the client offers (0: what this processor has).
  bool open(u8 ciphers = 0) {
    if (!socket_initialize()) return false;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      u16 port = free_loopback_udp_port();
      server = socket_host_create_server(port, 4, 2, 0, 0);
      if (server) {
        client = socket_host_create_client(1, 2, 0, 0);
        if (ciphers) client->backend->ciphers = ciphers;
        to_server = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
      }
    }
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while ((!to_client || to_server->state != Socket_Peer_State::CONNECTED) && Clock::now() < deadline) {
      Socket_Event e;
      while (socket_host_service(server, &e, 0) == 1) {
        if (e.type == Socket_Event_Type::CONNECT) to_client = e.peer;
      }
      while (socket_host_service(client, &e, 0) == 1) {
      }
    }
    return to_client && to_server->state == Socket_Peer_State::CONNECTED;
  }
  ~Layer_Pair() { socket_shutdown(); }
  int pump(Socket_Host* receiver, bool echo) {
    int received = 0;
    for (Socket_Host* h : {server, client}) {
      Socket_Event e;
      while (socket_host_service(h, &e, 0) == 1) {
        if (e.type != Socket_Event_Type::RECEIVE) continue;
        if (h == receiver) ++received;
        if (echo && h == server) socket_peer_send(e.peer, e.channel_id, e.packet.data, e.packet.size, Socket_Delivery::RELIABLE);
        socket_packet_destroy(&e.packet);
      }
    }
    return received;
  }
  void run_batch(const std::string& message, int batch) {
    for (int i = 0; i < batch; ++i) {
      socket_peer_send(to_server, 1, message.data(), static_cast<s64>(message.size()), Socket_Delivery::RELIABLE);
    }
    for (int got = 0; got < batch;) got += pump(server, false);
  }
};

void layer_throughput(benchmark::State& state, s64 bytes, u8 ciphers = 0) {
  Layer_Pair pair;
  if (!pair.open(ciphers)) return state.SkipWithError("socket layer connection failed");
  state.SetLabel(std::string(socket_cipher_name(pair.to_server->backend->session.cipher)));
  std::string message(static_cast<size_t>(bytes), 's');
  int batch = batch_of(bytes);
  auto start = Clock::now();
  for (auto _ : state) pair.run_batch(message, batch);
  f64 rate = messages_per_second(state, start, bytes);
  if (raw_messages_per_second[bytes] > 0) state.counters["vs_raw"] = rate / raw_messages_per_second[bytes];
}

void BM_Socket_Reliable1KThroughput(benchmark::State& state) { layer_throughput(state, MESSAGE_BYTES); }
void BM_Socket_Reliable1KThroughputChaCha20(benchmark::State& state) {
  layer_throughput(state, MESSAGE_BYTES, SOCKET_CIPHER_CHACHA20_POLY1305);
}
void BM_Socket_Reliable16KThroughput(benchmark::State& state) { layer_throughput(state, LARGE_MESSAGE_BYTES); }

// Raw ENet and the layer take turns batch by batch, eight each per iteration, so a machine whose load
// changes during the run slows both alike; `vs_raw` is raw ENet's time over the layer's, and
// `vs_raw_cpu` the same from this thread's processor time, which leaves out the time the thread
// waited for a processor (both loops poll, so on an idle machine the two agree).
// Arguments: message bytes, the client's cipher offer (0: what this processor has).
void BM_Socket_VsRawInterleaved(benchmark::State& state) {
  s64 bytes = state.range(0);
  Raw_Pair raw;
  Layer_Pair layer;
  if (!raw.open() || !layer.open(static_cast<u8>(state.range(1)))) return state.SkipWithError("connection failed");
  state.SetLabel(std::string(socket_cipher_name(layer.to_server->backend->session.cipher)));
  std::string message(static_cast<size_t>(bytes), 'i');
  int batch = batch_of(bytes);
  f64 raw_seconds = 0;
  f64 layer_seconds = 0;
  f64 raw_cpu_seconds = 0;
  f64 layer_cpu_seconds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 8; ++turn) {
      auto start = Clock::now();
      f64 start_cpu = thread_cpu_seconds();
      raw.run_batch(message, batch);
      auto middle = Clock::now();
      f64 middle_cpu = thread_cpu_seconds();
      layer.run_batch(message, batch);
      raw_seconds += std::chrono::duration<f64>(middle - start).count();
      layer_seconds += std::chrono::duration<f64>(Clock::now() - middle).count();
      raw_cpu_seconds += middle_cpu - start_cpu;
      layer_cpu_seconds += thread_cpu_seconds() - middle_cpu;
    }
  }
  if (layer_seconds > 0) state.counters["vs_raw"] = raw_seconds / layer_seconds;
  if (layer_cpu_seconds > 0) state.counters["vs_raw_cpu"] = raw_cpu_seconds / layer_cpu_seconds;
}

void BM_Socket_Reliable1KRoundTrip(benchmark::State& state) {
  Layer_Pair pair;
  if (!pair.open()) return state.SkipWithError("socket layer connection failed");
  std::string message(MESSAGE_BYTES, 's');
  std::vector<f64> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    socket_peer_send(pair.to_server, 1, message.data(), MESSAGE_BYTES, Socket_Delivery::RELIABLE);
    while (pair.pump(pair.client, true) == 0) {
    }
    micros.push_back(std::chrono::duration<f64, std::micro>(Clock::now() - start).count());
  }
  report_round_trips(state, micros);
}

}  // namespace

BENCHMARK(BM_RawENet_Reliable1KThroughput)->UseRealTime();
BENCHMARK(BM_Socket_Reliable1KThroughput)->UseRealTime();
BENCHMARK(BM_Socket_Reliable1KThroughputChaCha20)->UseRealTime();
BENCHMARK(BM_RawENet_Reliable16KThroughput)->UseRealTime();
BENCHMARK(BM_Socket_Reliable16KThroughput)->UseRealTime();
BENCHMARK(BM_Socket_VsRawInterleaved)
    ->Args({MESSAGE_BYTES, 0})
    ->Args({MESSAGE_BYTES, SOCKET_CIPHER_CHACHA20_POLY1305})
    ->Args({LARGE_MESSAGE_BYTES, 0})
    ->UseRealTime();
BENCHMARK(BM_RawENet_Reliable1KRoundTrip)->UseRealTime();
BENCHMARK(BM_Socket_Reliable1KRoundTrip)->UseRealTime();
