// How fast the client's per-frame pump drains a stream of the server's calls, beside the bare
// transport over the same traffic. A server host in this process sends 20,000 reliable 64-byte
// RPC_EVENT messages (CHAT_MESSAGE; its procedure here only counts calls) to a client session that
// connected to it as the game does; the client drains them once through network_messages (the
// transport, the type-byte table, the call id, the argument decode and the procedure) and once
// through a bare socket_host_service loop that only releases each message, from the same sender
// over the session's own connection. `vs_raw` is the pump's rate as a share of the bare loop's
// (target: at least 0.8); the interleaved row takes that share with the two loops taking turns,
// the figure to trust on a machine whose load varies.
//
// What is timed, and why the traffic is released window by window: a reliable stream cannot be
// queued whole on the receiving side, because the sender keeps at most 64 KiB of unacknowledged
// reliable data in flight (some 700 of these messages) and waits for acknowledgements before it
// sends more. So each batch is sealed and queued on the sending host first (untimed); then the
// sending host is serviced (untimed: it takes the acknowledgements and puts the next window on the
// wire, where loopback leaves it in the client's socket buffer), and the client drains everything
// that arrived (timed), until all 20,000 are in. Each client round ends at the first poll that
// finds nothing, so both loops pay the same empty polls: the bare loop services until it gets no
// event; the pump is called again only while it stopped at its 256-event cap (a call that handled
// fewer emptied the queue, or met its 1 ms budget and leaves the rest to the next round). The
// client's own costs are all inside the timed rounds: datagram reads, opening each sealed message,
// the acknowledgements it sends; a batch comes out as the same rounds and datagrams for both.
// Between batches the sender is serviced until nothing it sent is unacknowledged, so every batch
// starts from the same empty connection.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "engine/socket/socket_enet.h"
#include "engine/strings.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/free_port.h"
#include "targets/client/network/client_network.h"

namespace {

constexpr s64 BATCH_MESSAGES = 20000;
constexpr s64 MESSAGE_BYTES = 64;
constexpr std::chrono::seconds CONNECT_DEADLINE{3};
constexpr std::chrono::seconds BATCH_DEADLINE{10};
// The fake server's identity, which the session pins as it would the service's.
constexpr std::string_view SERVER_IDENTITY_SEED = "6b1f0c5a9e3d27481f6a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e";

using Clock = std::chrono::steady_clock;

s64 chat_messages_called = 0;

void chat_message_procedure(const Server_Connection&, const RpcServerChatMessageArgs& args) {
  ++chat_messages_called;
  benchmark::DoNotOptimize(&args);
}

f64 thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

f64 seconds_between(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<f64>(to - from).count(); }

// A chat line as the server relays it, its text sized so the whole message is MESSAGE_BYTES.
std::vector<u8> chat_message_bytes() {
  ChatMessage message{};
  message.id = 90210;
  message.channel = CHAT_CHANNEL::GLOBAL;
  message.sender_id = player_id(17);
  message.sent_at = 5321.25;
  std::string text;
  Packet packet = pack_rpc_chat_message(message);
  text.assign(static_cast<size_t>(std::max<s64>(0, MESSAGE_BYTES - packet.writehead)), 'w');
  message.text = string_view_of(text);
  packet = pack_rpc_chat_message(message);
  std::vector<u8> bytes(packet.buffer, packet.buffer + packet.writehead);
  reset_temporary_storage();
  return bytes;
}

// The message must be what the pump will call the procedure with: exactly its bytes, read whole.
bool decodes_whole(const std::vector<u8>& bytes) {
  std::vector<u8> copy = bytes;
  Packet packet;
  init_packet_to_read(packet, copy.data(), static_cast<s64>(copy.size()));
  packet.writehead = static_cast<s64>(copy.size());
  packet.readhead = 1;
  RPC_SERVER_ID id{};
  const s64 before = chat_messages_called;
  bool ok = copy[0] == u8(PACKET_TYPE::RPC_EVENT) && read_rpc_server_id(packet, &id) &&
            id == RPC_SERVER_ID::CHAT_MESSAGE &&
            dispatch_rpc_server(packet, id, Server_Connection{}) == Rpc_Call_Outcome::CALLED &&
            packet.readhead == packet.writehead && chat_messages_called == before + 1;
  reset_temporary_storage();
  return ok;
}

// Drains a client host without dispatching: each event is taken and its message released.
s64 raw_round(Socket_Host* host) {
  s64 received = 0;
  Socket_Event event;
  while (socket_host_service(host, &event, 0) == 1) {
    if (event.type != Socket_Event_Type::RECEIVE) continue;
    ++received;
    socket_packet_destroy(&event.packet);
  }
  return received;
}

// Drains through the frame's pump, called again only while it stopped at its event cap.
s64 pump_round() {
  const s64 before = chat_messages_called;
  for (;;) {
    const s64 start = chat_messages_called;
    network_messages();
    reset_temporary_storage();  // as the frame loop does between frames
    if (chat_messages_called - start < NETWORK_EVENTS_PER_FRAME) break;
  }
  return chat_messages_called - before;
}

struct Batch_Time {
  f64 wall_seconds = 0;
  f64 cpu_seconds = 0;
  bool ok = false;
};

// A server host and a client session connected to it, the session's CHAT_MESSAGE procedure a
// no-op. The session stands where a stream of calls reaches it: logged in and playing.
struct Session_Pair {
  Socket_Host* server = nullptr;
  Socket_Peer* to_client = nullptr;
  std::vector<u8> message;

  bool open() {
    message = chat_message_bytes();
    rpc_server_procedures = {};
    rpc_server_procedures.chat_message = chat_message_procedure;
    if (static_cast<s64>(message.size()) != MESSAGE_BYTES || !decodes_whole(message)) return false;
    if (!socket_initialize()) return false;
    Socket_Identity identity{};
    if (!socket_identity_from_seed_hex(SERVER_IDENTITY_SEED, &identity)) return false;
    u16 port = 0;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      port = free_loopback_udp_port();
      server = socket_host_create_server(port, 4, 2, 0, 0);
    }
    if (!server || !socket_host_set_identity(server, identity)) return false;

    Client_Network_Config config = client_network_default_config();
    config.bootstrap_servers[0] = Socket_Address{"127.0.0.1", port};
    config.bootstrap_servers[1] = Socket_Address{"", port};
    config.bootstrap_servers[2] = Socket_Address{"", port};
    config.server_public_key_hex = socket_public_key_hex(identity.public_key);
    client_network_configure(config);
    if (!init_client_network()) return false;
    // Start-up installs the client's own handlers: the pump is measured with the no-op one.
    rpc_server_procedures.chat_message = chat_message_procedure;
    game_state = GAME_STATE::MAINMENU;
    connect();

    // The client sends HELLO once its connection is up; the fake server needs nothing more.
    bool hello_seen = false;
    const Clock::time_point deadline = Clock::now() + CONNECT_DEADLINE;
    while (!(hello_seen && to_client) && Clock::now() < deadline) {
      Socket_Event event;
      while (socket_host_service(server, &event, 0) == 1) {
        if (event.type == Socket_Event_Type::CONNECT) to_client = event.peer;
        if (event.type != Socket_Event_Type::RECEIVE) continue;
        hello_seen |= event.packet.size > 0 && event.packet.data[0] == u8(PACKET_TYPE::HELLO);
        socket_packet_destroy(&event.packet);
      }
      network_messages();
      reset_temporary_storage();
    }
    if (!hello_seen || !to_client || !client_session.server_peer) return false;
    game_state = GAME_STATE::PLAYING;
    return settle();
  }

  ~Session_Pair() {
    if (server) socket_host_destroy(server);
    shutdown_client_network();
    client_session = Client_Session{};
    server_probe = Server_Probe{};
    client_session_port = Client_Session_Port{};
    game_state = GAME_STATE::LOADING;
    rpc_server_procedures = {};
    reset_temporary_storage();
  }

  void service_server() {
    Socket_Event event;
    while (socket_host_service(server, &event, 0) == 1) {
      if (event.type == Socket_Event_Type::RECEIVE) socket_packet_destroy(&event.packet);
    }
  }

  // Until the sender holds nothing unacknowledged and the client has nothing left to read.
  bool settle() {
    const Clock::time_point deadline = Clock::now() + CONNECT_DEADLINE;
    while (Clock::now() < deadline) {
      service_server();
      raw_round(client_session.client_host);
      if (socket_peer_queued_reliable_bytes(to_client) == 0) return true;
    }
    return false;
  }

  // Queues one batch on the sender (untimed), then alternates the sender's service (untimed)
  // with one client round (timed) until the whole batch arrived.
  template <typename Round>
  Batch_Time drain_batch(Round round) {
    Batch_Time time;
    for (s64 i = 0; i < BATCH_MESSAGES; i++) {
      if (!socket_peer_send(to_client, 0, message.data(), MESSAGE_BYTES, Socket_Delivery::RELIABLE)) return time;
    }
    const Clock::time_point deadline = Clock::now() + BATCH_DEADLINE;
    s64 received = 0;
    while (received < BATCH_MESSAGES) {
      if (Clock::now() >= deadline) return time;
      service_server();
      const f64 cpu_start = thread_cpu_seconds();
      const Clock::time_point start = Clock::now();
      received += round();
      const Clock::time_point end = Clock::now();
      time.cpu_seconds += thread_cpu_seconds() - cpu_start;
      time.wall_seconds += seconds_between(start, end);
    }
    time.ok = received == BATCH_MESSAGES && settle();
    return time;
  }

  Batch_Time raw_batch() {
    Socket_Host* host = client_session.client_host;
    return drain_batch([host] { return raw_round(host); });
  }
  Batch_Time pump_batch() { return drain_batch(pump_round); }
};

// The bare loop's rate of the latest raw row, which the pump row reports its share of.
f64 raw_messages_per_second = 0;

std::string cipher_label(const Session_Pair& pair) {
  return std::string(socket_cipher_name(pair.to_client->backend->session.cipher));
}

template <typename Batch>
f64 run_rows(benchmark::State& state, Session_Pair& pair, Batch batch) {
  f64 seconds = 0;
  for (auto _ : state) {
    Batch_Time time = batch();
    if (!time.ok) {
      state.SkipWithError("a batch did not arrive whole");
      return 0;
    }
    state.SetIterationTime(time.wall_seconds);
    seconds += time.wall_seconds;
  }
  state.SetItemsProcessed(state.iterations() * BATCH_MESSAGES);
  state.SetLabel(cipher_label(pair));
  return seconds > 0 ? static_cast<f64>(state.iterations() * BATCH_MESSAGES) / seconds : 0;
}

void BM_ClientSession_RawService(benchmark::State& state) {
  Session_Pair pair;
  if (!pair.open()) return state.SkipWithError("client session could not connect");
  raw_messages_per_second = run_rows(state, pair, [&pair] { return pair.raw_batch(); });
}

void BM_ClientSession_Pump(benchmark::State& state) {
  Session_Pair pair;
  if (!pair.open()) return state.SkipWithError("client session could not connect");
  f64 rate = run_rows(state, pair, [&pair] { return pair.pump_batch(); });
  if (raw_messages_per_second > 0) state.counters["vs_raw"] = rate / raw_messages_per_second;
}

// One bare batch and one pump batch per iteration on the same connection, so a change of load
// during the run slows both alike. The row's time and rate are the pump's; `raw_per_second` is
// the bare loop's, `vs_raw` the pump's share of it by wall time and `vs_raw_cpu` by this
// thread's processor time (which leaves out time the thread waited for a processor).
void BM_ClientSession_PumpVsRawInterleaved(benchmark::State& state) {
  Session_Pair pair;
  if (!pair.open()) return state.SkipWithError("client session could not connect");
  Batch_Time raw_total;
  Batch_Time pump_total;
  for (auto _ : state) {
    Batch_Time raw = pair.raw_batch();
    Batch_Time pump = pair.pump_batch();
    if (!raw.ok || !pump.ok) return state.SkipWithError("a batch did not arrive whole");
    state.SetIterationTime(pump.wall_seconds);
    raw_total.wall_seconds += raw.wall_seconds;
    raw_total.cpu_seconds += raw.cpu_seconds;
    pump_total.wall_seconds += pump.wall_seconds;
    pump_total.cpu_seconds += pump.cpu_seconds;
  }
  state.SetItemsProcessed(state.iterations() * BATCH_MESSAGES);
  state.SetLabel(cipher_label(pair));
  if (raw_total.wall_seconds > 0)
    state.counters["raw_per_second"] = static_cast<f64>(state.iterations() * BATCH_MESSAGES) / raw_total.wall_seconds;
  if (pump_total.wall_seconds > 0) state.counters["vs_raw"] = raw_total.wall_seconds / pump_total.wall_seconds;
  if (pump_total.cpu_seconds > 0) state.counters["vs_raw_cpu"] = raw_total.cpu_seconds / pump_total.cpu_seconds;
}

}  // namespace

BENCHMARK(BM_ClientSession_RawService)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientSession_Pump)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientSession_PumpVsRawInterleaved)->UseManualTime()->Unit(benchmark::kMillisecond);
