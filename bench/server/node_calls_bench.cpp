// The cost of a node call on both ends beside the copy of its bytes: per call, the generated
// packing form (a fresh message in frame storage) and the node dispatch of that message into a
// receiver that only keeps its arguments, against a memcpy of the same number of bytes (same run).
// x_memcpy is the pack-and-dispatch time over the copy's; the target is at most 4.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/memory.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/server_nodes.h"

namespace {

// At static initialisation the code fills a set of shared arguments and registers two benchmarks
// for each entry of a call table, a plain copy and a pack-and-dispatch round. The copy benchmark
// packs one message, copies its bytes over and over and stores the time per message under the
// call's id. The dispatch benchmark installs counting receivers, then packs, rewinds and
// dispatches a message per step, and divides its time by the stored copy time. So the copy has to
// run before the dispatch of the same call. Messages live in temporary storage that both
// benchmarks reset themselves.
constexpr s64 BATCH = 256;  // messages per timed round
// Frame storage is reset after at most this many bytes of messages, so no round outgrows its
// block (a frame sends a few messages, not thousands).
constexpr s64 FRAME_BYTES = 32 * 1024;

// Dispatches seen per call, indexed by the numeric id. Plain integers suffice because dispatch and
// check happen on the benchmark's own thread.
s64 received[RPC_NODE_ID_COUNT];

// One instance exists per id, so the id is a compile-time constant and counting costs a single
// increment. DoNotOptimize on the address keeps the compiler from treating the arguments as
// unused.
template <RPC_NODE_ID Id, typename Args>
void receive(const Node_Call_Context&, const Args& args) {
  received[u16(Id)]++;
  benchmark::DoNotOptimize(&args);
}

// Overwrites entries of the process-wide procedure table and does not restore them. Each RECEIVE
// row spells the same call three ways: the enum value, the table field, and the name pasted into
// RpcNode...Args.
void install_receivers() {
  Rpc_Node_Procedures& p = rpc_node_procedures;
#define RECEIVE(ID, lower, Name) p.lower = receive<RPC_NODE_ID::ID, RpcNode##Name##Args>;
  RECEIVE(AREA_COMMAND, area_command, AreaCommand)
  RECEIVE(CHUNK_NAVIGATION_CHANGED, chunk_navigation_changed, ChunkNavigationChanged)
  RECEIVE(CLIENT_HANDOFF_PREPARE, client_handoff_prepare, ClientHandoffPrepare)
  RECEIVE(CLIENT_HANDOFF_READY, client_handoff_ready, ClientHandoffReady)
  RECEIVE(COMMAND_RESULT, command_result, CommandResult)
  RECEIVE(CONTROL_COMMAND, control_command, ControlCommand)
  RECEIVE(ENTITY_HANDOFF, entity_handoff, EntityHandoff)
  RECEIVE(EXCHANGE_READ_INTEREST, exchange_read_interest, ExchangeReadInterest)
  RECEIVE(GAME_COMMAND, game_command, GameCommand)
  RECEIVE(SIMULATION_JOIN, simulation_join, SimulationJoin)
  RECEIVE(SIMULATION_TICK_COMPLETE, simulation_tick_complete, SimulationTickComplete)
  RECEIVE(SIMULATION_UNIT_PLACEMENT_COMMIT, simulation_unit_placement_commit, SimulationUnitPlacementCommit)
  RECEIVE(SIMULATION_UNIT_PLACEMENT_DRAINED, simulation_unit_placement_drained, SimulationUnitPlacementDrained)
  RECEIVE(SIMULATION_UNIT_PLACEMENT_PREPARE, simulation_unit_placement_prepare, SimulationUnitPlacementPrepare)
  RECEIVE(SIMULATION_UNIT_SPLIT_REQUEST, simulation_unit_split_request, SimulationUnitSplitRequest)
#undef RECEIVE
}

// Arguments as the senders fill them: small counts and ids, a mask half walkable, two of the
// sixteen term slots used, a place-block command.
u8 navigation_mask[128];
PlayerContractTerm contract_terms[16];
PlayerTimetable timetable;
GameCommand place_block;

// The lambdas capture nothing, so they convert to a plain function pointer. They read the shared
// arguments above when called, not when the table is built.
struct Call {
  RPC_NODE_ID id;
  Packet (*pack)();
};

// The table is built on first use and is const from then on, so the addresses of its entries stay
// valid for the registered benchmarks that keep them.
const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      {RPC_NODE_ID::AREA_COMMAND,
       [] {
         return pack_node_rpc_area_command(101, 7, 3, 44, 0xABCDEF, 12, GameCommandType::SOW_WHEAT_AREA, vec2l{10, 20},
                                           vec2l{30, 40});
       }},
      {RPC_NODE_ID::CHUNK_NAVIGATION_CHANGED,
       [] { return pack_node_rpc_chunk_navigation_changed(vec2l{3, -2}, 7, 3, 9, navigation_mask); }},
      {RPC_NODE_ID::CLIENT_HANDOFF_PREPARE,
       [] { return pack_node_rpc_client_handoff_prepare(12, 0x1234, vec2{512.5f, 96.0f}, 0xABCDEF); }},
      {RPC_NODE_ID::CLIENT_HANDOFF_READY, [] { return pack_node_rpc_client_handoff_ready(12, 0x1234, 0xFEDCBA); }},
      {RPC_NODE_ID::COMMAND_RESULT,
       [] {
         return pack_node_rpc_command_result(101, true, GameCommandType::PLACE_BLOCK, 12, 9001, 1, vec2l{}, 0,
                                             EXCHANGE_ACTION_RESULT::OK, PLAYER_CONTRACT_ACTION_RESULT::NONE,
                                             LOAN_APPLICATION_RESULT::OK, LOAN_REPAYMENT_RESULT::OK, timetable, 0,
                                             AuthoritativeCommandError::NONE);
       }},
      {RPC_NODE_ID::CONTROL_COMMAND,
       [] {
         return pack_node_rpc_control_command(102, 12, GameCommandType::PROPOSE_PLAYER_CONTRACT, 0, 0, 0, 0, 12, 13, 0, 2,
                                              contract_terms, 0, timetable, 0xABCDEF);
       }},
      {RPC_NODE_ID::ENTITY_HANDOFF,
       [] { return pack_node_rpc_entity_handoff(555, 4, 556, 2, 0, 0, 8, 3, 44, 0xABCDEF); }},
      {RPC_NODE_ID::EXCHANGE_READ_INTEREST,
       [] {
         return pack_node_rpc_exchange_read_interest(103, 7, 3, 44, 0xABCDEF, 12, vec2l{64, 64}, 77,
                                                     EXCHANGE_READ_INTEREST::BID_ORDERS);
       }},
      {RPC_NODE_ID::GAME_COMMAND, [] { return pack_node_rpc_game_command(104, 7, 3, 44, 0xABCDEF, 12, place_block); }},
      {RPC_NODE_ID::SIMULATION_JOIN,
       [] { return pack_node_rpc_simulation_join(SIMULATION_JOIN_PHASE::PAUSE, 0xABCDEF, 9000, 36000.0, 1.0); }},
      {RPC_NODE_ID::SIMULATION_TICK_COMPLETE, [] { return pack_node_rpc_simulation_tick_complete(9000, 31); }},
      {RPC_NODE_ID::SIMULATION_UNIT_PLACEMENT_COMMIT,
       [] { return pack_node_rpc_simulation_unit_placement_commit(44, 9010, 45); }},
      {RPC_NODE_ID::SIMULATION_UNIT_PLACEMENT_DRAINED,
       [] { return pack_node_rpc_simulation_unit_placement_drained(44, 9010); }},
      {RPC_NODE_ID::SIMULATION_UNIT_PLACEMENT_PREPARE,
       [] { return pack_node_rpc_simulation_unit_placement_prepare(44, 9010); }},
      {RPC_NODE_ID::SIMULATION_UNIT_SPLIT_REQUEST,
       [] { return pack_node_rpc_simulation_unit_split_request(7, 3, 44); }},
  };
  return table;
}

// Must run before the first pack, since the pack lambdas read these globals. Contract terms beyond
// the first two keep their default values.
void fill_arguments() {
  for (s64 i = 0; i < 128; i++) navigation_mask[i] = u8(i % 2 ? 0xFF : 0x0F);
  contract_terms[0].kind = CONTRACT_TERM_KIND::TRIBUTE;
  contract_terms[0].value_a = 10;
  contract_terms[1].kind = CONTRACT_TERM_KIND::DURATION;
  contract_terms[1].value_a = 30;
  timetable.schema_version = 1;
  for (auto& slot : timetable.slots) slot = QUORL_TIMETABLE_ACTIVITY::WORK;
  place_block = make_place_block_command(vec2l{100, 200}, BLOCK_TYPE{}, WORKSHOP_TYPE{});
}

f64 ns_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<f64, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// The copy of a message of this size, for the ratio (registered before each call's pack and
// dispatch, so it runs first).
f64 memcpy_ns[RPC_NODE_ID_COUNT];

void BM_NodeCallMemcpy(benchmark::State& state, const Call* call) {
  Push_Allocator temporary{temporary_allocator()};
  const Packet sample = call->pack();
  // The packed message lies in temporary storage, so its bytes are copied out before the reset on
  // the next line releases them.
  const std::vector<u8> bytes(sample.buffer, sample.buffer + sample.writehead);
  reset_temporary_storage();
  std::vector<u8> target(bytes.size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (s64 i = 0; i < BATCH; i++) {
      std::memcpy(target.data(), bytes.data(), bytes.size());
      // A compiler barrier after each copy, so that the identical copies are not merged into one.
      benchmark::ClobberMemory();
    }
  }
  // The library counts rounds, not messages, hence the division by BATCH: 1000 rounds are 256000
  // messages, and 2.56 ms over them gives 10 ns each.
  const f64 per_message = ns_since(start) / (f64(state.iterations()) * f64(BATCH));
  memcpy_ns[u16(call->id)] = per_message;
  state.counters["ns_per_message"] = per_message;
  state.counters["bytes"] = f64(bytes.size());
}

// The library may call this several times while it settles on an iteration count, so the receiver
// count starts from zero on each run.
void BM_NodeCallPackDispatch(benchmark::State& state, const Call* call) {
  install_receivers();
  Push_Allocator temporary{temporary_allocator()};
  ServerNode from;
  from.id = "b";
  // Messages between two resets. A 100-byte message gives 32768 / 100 = 327; one of 20 bytes
  // counts as 64 and gives 512; one above 32768 bytes gives 0, raised to 1 so that the countdown
  // below still reaches zero.
  const s64 per_frame = std::max<s64>(1, FRAME_BYTES / std::max<s64>(64, call->pack().writehead));
  // Releases the message packed just to learn its size, so the timed loop starts with fresh
  // storage.
  reset_temporary_storage();
  received[u16(call->id)] = 0;
  const auto start = std::chrono::steady_clock::now();
  // Counts across rounds, not per round: with 512 messages per frame the reset falls at the end of
  // every second round of 256. The resets are part of the measured time.
  s64 left_in_frame = per_frame;
  for (auto _ : state) {
    for (s64 i = 0; i < BATCH; i++) {
      Packet packet = call->pack();
      // Turns the message just written into one to be read, over the same buffer and up to the
      // written length, without a copy in between.
      init_packet_to_read(packet, packet.buffer, packet.writehead);
      packet.readhead = 1;  // the transport has read the type byte
      dispatch_rpc_node(packet, &from);
      // The reset comes after the dispatch, because the packet's bytes must stay valid until the
      // receiver has returned.
      if (--left_in_frame == 0) {
        reset_temporary_storage();
        left_in_frame = per_frame;
      }
    }
  }
  const f64 per_message = ns_since(start) / (f64(state.iterations()) * f64(BATCH));
  state.counters["ns_per_message"] = per_message;
  // Without a copy time, for instance when a filter selects only this benchmark, the entry is
  // still zero and the ratio is left out.
  if (memcpy_ns[u16(call->id)] > 0) state.counters["x_memcpy"] = per_message / memcpy_ns[u16(call->id)];
  // Each message must have reached its receiver exactly once, otherwise the time would not stand
  // for the full path and the run is reported as an error.
  if (received[u16(call->id)] != s64(state.iterations()) * BATCH) state.SkipWithError("a call missed its receiver");
  state.SetLabel("target x_memcpy <= 4");
}

// The initialiser registers the benchmarks before main runs. It has to stay below the argument
// globals: within a file they are initialised in order, so a later constructor could overwrite the
// filled values.
const bool registered = [] {
  fill_arguments();
  for (const Call& call : calls()) {
    const std::string name = tprint("%", call.id);
    benchmark::RegisterBenchmark(("NodeCallMemcpy/" + name).c_str(), BM_NodeCallMemcpy, &call);
    benchmark::RegisterBenchmark(("NodeCallPackDispatch/" + name).c_str(), BM_NodeCallPackDispatch, &call);
  }
  return true;
}();

}  // namespace
