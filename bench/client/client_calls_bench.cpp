// The client's remote calls beside memcpy.
//
// Send: 1,000,000 calls of the generated senders into a capturing transport, interleaved batch by
// batch with a memcpy of the same message bytes into the same capture. Each call runs the whole
// client path: send_rpc_<name> (a fresh packet in the frame's temporary storage, the type byte,
// the id, the arguments), the client's rpc_client_send_packet hook, client_send_packet (its peer
// test and the packet log's level test), and then the transport's send, which is where the
// capture sits. The counter x_memcpy is the senders' time over the copy's (target: at most 3).
//
// Why the capture replaces socket_peer_send: the real one seals each message for a live
// connection and queues it for acknowledgement, so a million sends would measure the
// transport's cipher and queues, not the call. The link wraps socket_peer_send
// (client_calls.cmake), so the session's call lands in capture_send below, which copies the
// message into a ring as a send queue would take it. The session's server peer is a record with
// no transport behind it; at the default log level nothing on the path reads more of it.
//
// Each batch of 100 calls is one frame: the frame's temporary storage is released between
// batches, outside the timed region for both loops.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/array.h"
#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "engine/strings.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "targets/client/calls/client_call_handlers.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/exchange_order_store.h"

namespace {

constexpr s64 TOTAL_CALLS = 1000000;
constexpr s64 BATCH_CALLS = 100;
constexpr s64 RING_BYTES = 1 << 20;

// The capturing transport: every message is copied into a ring, as a send queue would take it.
struct Capture {
  std::vector<u8> ring = std::vector<u8>(RING_BYTES + (64 << 10));
  s64 head = 0;
  s64 messages = 0;
};
Capture capture;

inline void capture_bytes(const u8* data, s64 size) {
  if (capture.head + size > RING_BYTES) capture.head = 0;
  std::memcpy(capture.ring.data() + capture.head, data, size_t(size));
  capture.head += size;
  capture.messages++;
}

// Room for a batch's packets (a proposal's grows to 2 KiB), so the figures are the senders' and
// not the overflow pages of a full frame arena.
struct Large_Frame {
  Large_Frame() { set_temporary_storage_size(8 << 20); }
};
const Large_Frame large_frame;

// The session's server peer: connected, with no transport behind it.
Socket_Peer stub_server_peer = [] {
  Socket_Peer peer;
  peer.state = Socket_Peer_State::CONNECTED;
  return peer;
}();
Socket_Peer* const server_peer = &stub_server_peer;

// Puts the stub in the session for the benchmark's run.
struct Session_Peer {
  Session_Peer() { client_session.server_peer = server_peer; }
  ~Session_Peer() { client_session.server_peer = nullptr; }
};

using Clock = std::chrono::steady_clock;

struct Timing {
  f64 send_seconds = 0;
  f64 memcpy_seconds = 0;
  s64 bytes = 0;
  s64 captured_sends = 0;  // messages that reached the capture from the senders
};

// Runs `send(i)` for every call and the copy of `images[i % images.size()]` beside it.
template <typename Send>
Timing run_interleaved(const std::vector<std::string>& images, Send send) {
  Timing t;
  const s64 kinds = s64(images.size());
  for (s64 start = 0; start < TOTAL_CALLS; start += BATCH_CALLS) {
    const s64 before = capture.messages;
    const auto a = Clock::now();
    for (s64 i = start; i < start + BATCH_CALLS; i++) send(i);
    const auto b = Clock::now();
    t.captured_sends += capture.messages - before;
    for (s64 i = start; i < start + BATCH_CALLS; i++) {
      const std::string& image = images[size_t(i % kinds)];
      capture_bytes(reinterpret_cast<const u8*>(image.data()), s64(image.size()));
      t.bytes += s64(image.size());
    }
    const auto c = Clock::now();
    benchmark::DoNotOptimize(capture.ring.data());
    reset_temporary_storage();
    t.send_seconds += std::chrono::duration<f64>(b - a).count();
    t.memcpy_seconds += std::chrono::duration<f64>(c - b).count();
  }
  return t;
}

void report(benchmark::State& state, const Timing& total, s64 iterations) {
  if (total.captured_sends != TOTAL_CALLS * iterations) {
    state.SkipWithError("the senders' messages did not reach the capture");
    return;
  }
  state.counters["x_memcpy"] = total.memcpy_seconds > 0 ? total.send_seconds / total.memcpy_seconds : 0;
  state.counters["send_ns_per_call"] = total.send_seconds * 1e9 / f64(TOTAL_CALLS * iterations);
  state.counters["memcpy_ns_per_call"] = total.memcpy_seconds * 1e9 / f64(TOTAL_CALLS * iterations);
  state.counters["bytes_per_call"] = f64(total.bytes) / f64(TOTAL_CALLS * iterations);
}

std::string image_of(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.buffer), size_t(packet.writehead));
}

const PlayerTimetable timetable = [] {
  PlayerTimetable t;
  t.schema_version = 1;
  for (s64 h = 0; h < 24; h++) t.slots[h] = QUORL_TIMETABLE_ACTIVITY(u8(h % 4));
  return t;
}();
const std::string chat_text(48, 'q');

// The calls a playing client sends most: chunk streaming, camera, exchange, chat, commands.
void send_mix_call(s64 i) {
  const vec2l pos{i & 63, -(i & 31)};
  switch (i & 7) {
    case 0: return send_rpc_subscribe_chunk(server_peer, pos);
    case 1: return send_rpc_save_camera_position(server_peer, vec2{f32(i & 255), 2.5f});
    case 2: return send_rpc_bid_order(server_peer, pos, u64(i), ITEM_TYPE::BREAD, 120, 3);
    case 3: return send_rpc_send_global_chat(server_peer, string_view_of(chat_text));
    case 4: return send_rpc_place_block(server_peer, pos, BLOCK_TYPE::DOOR, WORKSHOP_TYPE::NONE);
    case 5: return send_rpc_get_economy_snapshot(server_peer);
    case 6: return send_rpc_set_player_timetable(server_peer, timetable);
    default: return send_rpc_craft_order(server_peer, u64(i), pos, CRAFT_ORDER_TYPE::MANY, ITEM_TYPE::FLOUR, 5);
  }
}

std::vector<std::string> mix_images() {
  std::vector<std::string> images;
  const vec2l pos{1, -1};
  images.push_back(image_of(pack_rpc_subscribe_chunk(pos)));
  images.push_back(image_of(pack_rpc_save_camera_position(vec2{1, 2.5f})));
  images.push_back(image_of(pack_rpc_bid_order(pos, 1, ITEM_TYPE::BREAD, 120, 3)));
  images.push_back(image_of(pack_rpc_send_global_chat(string_view_of(chat_text))));
  images.push_back(image_of(pack_rpc_place_block(pos, BLOCK_TYPE::DOOR, WORKSHOP_TYPE::NONE)));
  images.push_back(image_of(pack_rpc_get_economy_snapshot()));
  images.push_back(image_of(pack_rpc_set_player_timetable(timetable)));
  images.push_back(image_of(pack_rpc_craft_order(1, pos, CRAFT_ORDER_TYPE::MANY, ITEM_TYPE::FLOUR, 5)));
  reset_temporary_storage();
  return images;
}

}  // namespace

// The transport's send, captured: socket_peer_send under the link's wrap (its C++ name).
bool capture_send(Socket_Peer* peer, u8 channel, const void* data, s64 size, Socket_Delivery delivery) __asm__(
    "__wrap__Z16socket_peer_sendP11Socket_PeerhPKvl15Socket_Delivery");
bool capture_send(Socket_Peer* peer, u8 channel, const void* data, s64 size, Socket_Delivery delivery) {
  if (peer != server_peer || channel != 0 || delivery != Socket_Delivery::RELIABLE) return false;
  capture_bytes(static_cast<const u8*>(data), size);
  return true;
}

namespace {

// Each iteration times the sends against memcpy of the same images; the figures add up over
// the iterations.
template <typename Send>
void measure_sends(benchmark::State& state, const std::vector<std::string>& images, Send send) {
  Timing total;
  s64 iterations = 0;
  for (auto _ : state) {
    const Timing t = run_interleaved(images, send);
    total.send_seconds += t.send_seconds;
    total.memcpy_seconds += t.memcpy_seconds;
    total.bytes += t.bytes;
    total.captured_sends += t.captured_sends;
    iterations++;
    state.SetIterationTime(t.send_seconds);
  }
  report(state, total, iterations);
}

// Eight calls of 3 to 59 bytes in turn.
void BM_ClientCalls_SendMix(benchmark::State& state) {
  const Session_Peer session;
  const std::vector<std::string> images = mix_images();
  measure_sends(state, images, send_mix_call);
}
BENCHMARK(BM_ClientCalls_SendMix)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// One call shape alone: SUBSCRIBE_CHUNK, the call a moving camera sends most.
void BM_ClientCalls_SendSubscribeChunk(benchmark::State& state) {
  const Session_Peer session;
  const std::vector<std::string> images = {image_of(pack_rpc_subscribe_chunk(vec2l{1, -1}))};
  reset_temporary_storage();
  measure_sends(state, images, [](s64 i) { send_rpc_subscribe_chunk(server_peer, vec2l{i & 63, i & 31}); });
}
BENCHMARK(BM_ClientCalls_SendSubscribeChunk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A contract proposal with four terms (1,187 bytes): the array path, where the copy dominates.
void BM_ClientCalls_SendContractProposal(benchmark::State& state) {
  const Session_Peer session;
  std::vector<PlayerContractTerm> terms(4);
  for (s64 i = 0; i < 4; i++) {
    terms[size_t(i)].kind = CONTRACT_TERM_KIND::TRIBUTE;
    terms[size_t(i)].value_a = 10 * i;
    terms[size_t(i)].text_length = 8;
    std::memcpy(terms[size_t(i)].text, "tribute!", 8);
  }
  const Array<PlayerContractTerm> view = array_view(terms.data(), s64(terms.size()));
  const std::vector<std::string> images = {image_of(pack_rpc_propose_player_contract(7, 9, view, 0))};
  reset_temporary_storage();
  measure_sends(state, images, [&](s64 i) { send_rpc_propose_player_contract(server_peer, 7, 9, view, u64(i)); });
}
BENCHMARK(BM_ClientCalls_SendContractProposal)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Dispatch: a TRANSACTIONS_SNAPSHOT of 4096 trades (the most one message may hold) taken by the
// client's own RPC_EVENT handler into a replicated exchange's recent fills, beside the generated
// packet_read of the same arguments alone, interleaved pass by pass. x_read is the dispatch's
// time over the read's (target: at most 1.5). The fills start empty for every pass, so each
// pass inserts 4096 trades into the 64-long list rather than skipping ones already held.
constexpr s64 DISPATCH_FILLS = 4096;
constexpr vec2l DISPATCH_EXCHANGE_POS{3, 4};
constexpr u64 DISPATCH_EXCHANGE_ID = 77;

void BM_ClientCalls_DispatchTransactionsSnapshot(benchmark::State& state) {
  install_client_call_handlers();
  init_tilemap();
  Exchange replicated{};
  replicated.block.id = DISPATCH_EXCHANGE_ID;
  replicated.block.pos = DISPATCH_EXCHANGE_POS;
  if (!insert_block_into_world_storage(init_chunk(make_chunk_key(0, 0)), replicated)) {
    state.SkipWithError("no exchange");
    return;
  }
  Exchange* exchange = get_exchange_from_chunk_raw(DISPATCH_EXCHANGE_POS, DISPATCH_EXCHANGE_ID);
  std::vector<Transaction> trades(DISPATCH_FILLS);
  for (s64 i = 0; i < DISPATCH_FILLS; i++) {
    Transaction& t = trades[size_t(i)];
    t.id = u64(1000 + i);
    t.buyer_id = 7;
    t.seller_id = 8;
    t.item_type = type_of<Bread>();
    t.price = 100 + (i & 15);
    t.volume = 1 + (i & 3);
    t.time.low = u64(i);
  }
  const std::string message = image_of(pack_rpc_transactions_snapshot(
      DISPATCH_EXCHANGE_POS, DISPATCH_EXCHANGE_ID, array_view(trades.data(), DISPATCH_FILLS)));
  reset_temporary_storage();

  f64 dispatch_seconds = 0;
  f64 read_seconds = 0;
  s64 passes = 0;
  bool applied = true;
  for (auto _ : state) {
    exchange->recent_fills.count = 0;
    const auto a = Clock::now();
    {
      Push_Allocator temporary{temporary_allocator()};
      Packet packet;
      init_packet_to_read(packet, message.data(), s64(message.size()));
      packet.readhead = 1;
      Client_Message from{nullptr};
      handle_rpc_event(packet, from);
    }
    const auto b = Clock::now();
    reset_temporary_storage();
    const auto c = Clock::now();
    {
      Push_Allocator temporary{temporary_allocator()};
      Packet packet;
      init_packet_to_read(packet, message.data(), s64(message.size()));
      packet.readhead = 1;
      RPC_SERVER_ID id{};
      RpcServerTransactionsSnapshotArgs args;
      read_rpc_server_id(packet, &id);
      packet_read(packet, &args);
      benchmark::DoNotOptimize(args.transactions.data);
      applied = applied && args.transactions.count == DISPATCH_FILLS;
    }
    const auto d = Clock::now();
    reset_temporary_storage();
    applied = applied && exchange->recent_fills.count == EXCHANGE_RECENT_FILLS_MAX &&
              exchange->recent_fills[EXCHANGE_RECENT_FILLS_MAX - 1].id == u64(1000 + DISPATCH_FILLS - 1);
    dispatch_seconds += std::chrono::duration<f64>(b - a).count();
    read_seconds += std::chrono::duration<f64>(d - c).count();
    passes++;
    state.SetIterationTime(std::chrono::duration<f64>(b - a).count());
  }
  clear_exchange_orders(exchange);
  array_free(exchange->recent_fills);
  reset_tilemap_chunk_storage();
  rpc_server_procedures = Rpc_Server_Procedures{};
  if (!applied) {
    state.SkipWithError("the snapshot did not reach the exchange");
    return;
  }
  state.counters["x_read"] = read_seconds > 0 ? dispatch_seconds / read_seconds : 0;
  state.counters["dispatch_us"] = dispatch_seconds * 1e6 / f64(passes);
  state.counters["read_us"] = read_seconds * 1e6 / f64(passes);
}
BENCHMARK(BM_ClientCalls_DispatchTransactionsSnapshot)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

}  // namespace
