// The cost of the call dispatch over the argument decode it wraps: a mixed stream of every client
// call, once through the type byte, the call id and the generated dispatch into recording
// procedures, and once through the generated packet_read of each message's arguments alone (the
// baseline, same run, same bytes). vs_baseline is the dispatch's time per call over the baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/memory.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/sessions/client_context.h"

namespace {

// One pass of either benchmark makes this many calls, and both divide by it to get a time per
// call. With the 49 rows of every_call, each call turns up about 84 times per pass.
constexpr s64 STREAM_LENGTH = 4096;

// Owns its bytes. The streams hold plain pointers to these objects, so the vector of messages must
// outlive the stream and must not grow once the stream is built.
struct Message {
  std::vector<u8> bytes;
  bool (*read_arguments)(Packet& packet);  // the baseline's read, past the 3-byte header
};

// Indexed by the numeric call id. Slot 0 belongs to no call, so the check after the dispatch loop
// starts at 1.
s64 recorded[RPC_CLIENT_ID_COUNT];

// The id is a template argument, so each call gets a function of its own and a misrouted call
// counts in another slot. Args is deduced from the type of the table member the function is
// assigned to.
template <RPC_CLIENT_ID Id, typename Args>
void record(const Client_Context&, const Args& args) {
  recorded[u16(Id)]++;
  benchmark::DoNotOptimize(&args);
}
// Overload for calls without arguments; the type of the procedure member selects it over the one
// above.
template <RPC_CLIENT_ID Id>
void record(const Client_Context&) {
  recorded[u16(Id)]++;
}

// Each instance has the same signature, so the baseline loop can reach every argument type through
// the one pointer in Message.
template <typename Args>
bool read_arguments(Packet& packet) {
  Args args{};
  const bool ok = packet_read(packet, &args);
  benchmark::DoNotOptimize(&args);
  return ok;
}
// Keeps the bare calls in the baseline, so both loops walk the same stream and divide by the same
// number of calls.
bool read_nothing(Packet&) { return true; }

// The whole message: type byte, call id, then the arguments if the call has any.
template <typename... Args>
std::vector<u8> message_bytes(RPC_CLIENT_ID id, const Args&... args) {
  // The write order is the order the dispatch loop reads back: type, id, arguments. The baseline
  // relies on the first two taking 3 bytes together.
  Packet packet;
  packet_write(packet, PACKET_TYPE::RPC);
  packet_write(packet, id);
  (packet_write(packet, args), ...);
  // The bytes are copied into a vector before temporary storage is reset, so the message does not
  // depend on that storage.
  std::vector<u8> out(packet.buffer, packet.buffer + packet.writehead);
  reset_temporary_storage();
  return out;
}

// Arguments as a client sends them: zeros, except texts and terms of a usual length.
template <typename Args>
Args sample() {
  return Args{};
}
// The specialisation is matched by its return type. It has to stand before every_call, which would
// otherwise already have used the general version.
template <>
RpcClientSendGlobalChatArgs sample() {
  RpcClientSendGlobalChatArgs a{};
  // The text views a string literal, which lives as long as the program, so it is still valid
  // after the return.
  a.text = string_view_of("anyone selling bread near the river?");
  return a;
}
template <>
RpcClientSendDirectChatArgs sample() {
  RpcClientSendDirectChatArgs a{};
  a.recipient_id = 8;
  a.text = string_view_of("deal, 40 gold");
  return a;
}
template <>
RpcClientDebugCreatePlayerArgs sample() {
  RpcClientDebugCreatePlayerArgs a{};
  a.username = string_view_of("tester");
  return a;
}
template <>
RpcClientProposePlayerContractArgs sample() {
  // Static because the returned arguments only view this array; a local one would be gone before
  // message_bytes serialises it.
  static PlayerContractTerm terms[2] = {};
  terms[0].kind = CONTRACT_TERM_KIND::TRIBUTE;
  terms[1].kind = CONTRACT_TERM_KIND::DURATION;
  RpcClientProposePlayerContractArgs a{};
  a.terms = array_view(terms, 2);
  return a;
}

// One row per call: its message and its baseline read; the procedures record.
std::vector<Message> every_call() {
  std::vector<Message> calls;
  // Starts from an empty table, so only the calls with a row below have a procedure.
  rpc_client_procedures = {};
// The braces give each row its own args, so the macro can be repeated in one function.
#define CALL(ID, lower, Name)                                                          \
  {                                                                                    \
    const RpcClient##Name##Args args = sample<RpcClient##Name##Args>();                \
    calls.push_back({message_bytes(RPC_CLIENT_ID::ID, args), read_arguments<RpcClient##Name##Args>}); \
    rpc_client_procedures.lower = record<RPC_CLIENT_ID::ID>;                           \
  }
#define BARE_CALL(ID, lower)                                                                    \
  calls.push_back({message_bytes(RPC_CLIENT_ID::ID), read_nothing});              \
  rpc_client_procedures.lower = record<RPC_CLIENT_ID::ID>;
  // A newly declared call needs a row here: the dispatch benchmark compares the number of rows
  // with the id count and stops if they differ.
  CALL(ACCEPT_PLAYER_CONTRACT, accept_player_contract, AcceptPlayerContract)
  CALL(APPLY_FOR_LOAN, apply_for_loan, ApplyForLoan)
  CALL(ASK_ORDER, ask_order, AskOrder)
  CALL(BID_ORDER, bid_order, BidOrder)
  CALL(BREAK_PLAYER_CONTRACT, break_player_contract, BreakPlayerContract)
  CALL(CANCEL_ORDER, cancel_order, CancelOrder)
  CALL(CRAFT_ORDER, craft_order, CraftOrder)
  BARE_CALL(DEBUG_CLEAR_WORLD, debug_clear_world)
  CALL(DEBUG_CREATE_PLAYER, debug_create_player, DebugCreatePlayer)
  CALL(DEBUG_PLACE_BUILT_EXCHANGE, debug_place_built_exchange, DebugPlaceBuiltExchange)
  CALL(DEBUG_SET_WORLD_CLOCK, debug_set_world_clock, DebugSetWorldClock)
  CALL(DEBUG_SPAWN_ENTITY, debug_spawn_entity, DebugSpawnEntity)
  CALL(DEBUG_SPAWN_ITEMS, debug_spawn_items, DebugSpawnItems)
  CALL(DEPLOY_CART, deploy_cart, DeployCart)
  CALL(DESUBSCRIBE_FROM_EXCHANGE, desubscribe_from_exchange, DesubscribeFromExchange)
  CALL(EXCHANGE_DEPOSIT, exchange_deposit, ExchangeDeposit)
  CALL(EXCHANGE_WITHDRAW, exchange_withdraw, ExchangeWithdraw)
  CALL(GATHER, gather, Gather)
  CALL(GET_ASK_ORDERS, get_ask_orders, GetAskOrders)
  CALL(GET_BID_ORDERS, get_bid_orders, GetBidOrders)
  BARE_CALL(GET_ECONOMY_SNAPSHOT, get_economy_snapshot)
  CALL(GET_EXCHANGE_ITEMS, get_exchange_items, GetExchangeItems)
  BARE_CALL(GET_LOAN_OFFER, get_loan_offer)
  BARE_CALL(GET_PLAYER_TIMETABLE, get_player_timetable)
  BARE_CALL(GET_PLAYER_TRADES, get_player_trades)
  CALL(GET_TRANSACTIONS, get_transactions, GetTransactions)
  CALL(PLACE_BLOCK, place_block, PlaceBlock)
  CALL(PROPOSE_PLAYER_CONTRACT, propose_player_contract, ProposePlayerContract)
  CALL(REAP_WHEATS, reap_wheats, ReapWheats)
  CALL(REJECT_PLAYER_CONTRACT, reject_player_contract, RejectPlayerContract)
  CALL(REMOVE_CRAFT_ORDER, remove_craft_order, RemoveCraftOrder)
  CALL(REPAY_LOAN, repay_loan, RepayLoan)
  CALL(ROUTE_CAMERA, route_camera, RouteCamera)
  CALL(SAVE_CAMERA_POSITION, save_camera_position, SaveCameraPosition)
  CALL(SELECT_HUNT_TARGET, select_hunt_target, SelectHuntTarget)
  CALL(SELECT_ORE, select_ore, SelectOre)
  CALL(SELECT_TREE, select_tree, SelectTree)
  CALL(SEND_DIRECT_CHAT, send_direct_chat, SendDirectChat)
  CALL(SEND_GLOBAL_CHAT, send_global_chat, SendGlobalChat)
  CALL(SEND_TRADE_RUN, send_trade_run, SendTradeRun)
  CALL(SET_PLAYER_BLOCKED, set_player_blocked, SetPlayerBlocked)
  CALL(SET_PLAYER_TIMETABLE, set_player_timetable, SetPlayerTimetable)
  CALL(SPAWN_QUORL, spawn_quorl, SpawnQuorl)
  CALL(SPAWN_ENTITY, spawn_entity, SpawnEntity)
  CALL(SPAWN_STOCKPILE, spawn_stockpile, SpawnStockpile)
  CALL(SPAWN_WHEATS, spawn_wheats, SpawnWheats)
  CALL(SUBSCRIBE_CHUNK, subscribe_chunk, SubscribeChunk)
  CALL(SUBSCRIBE_TO_EXCHANGE, subscribe_to_exchange, SubscribeToExchange)
  CALL(UNSUBSCRIBE_CHUNK, unsubscribe_chunk, UnsubscribeChunk)
#undef CALL
#undef BARE_CALL
  return calls;
}

// The calls in a fixed pseudo-random order, each about equally often, so the branch predictor
// does not learn a cycle.
std::vector<const Message*> mixed_stream(const std::vector<Message>& calls) {
  std::vector<const Message*> stream;
  // A fixed seed gives both benchmarks the same sequence. It must not be zero, because xorshift
  // never leaves zero.
  u64 state = 0x9E3779B97F4A7C15ull;
  for (s64 i = 0; i < STREAM_LENGTH; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // With 49 calls the remainder runs from 0 to 48, so it is always a valid index.
    stream.push_back(&calls[size_t(state % calls.size())]);
  }
  return stream;
}

// The baseline's time per call, for the dispatch's ratio (the baseline is registered first).
f64 baseline_ns_per_call = 0;

f64 ns_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<f64, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_RpcArgumentReadBaseline(benchmark::State& state) {
  const std::vector<Message> calls = every_call();
  const std::vector<const Message*> stream = mixed_stream(calls);
  Push_Allocator temporary{temporary_allocator()};
  // The clock starts after the messages and the stream are built, so only the loop is timed.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Message* m : stream) {
      Packet p;
      // Skips the type byte and the call id. A bare call's message is exactly 3 bytes, which
      // leaves a length of 0.
      init_packet_to_read(p, m->bytes.data() + 3, s64(m->bytes.size()) - 3);
      benchmark::DoNotOptimize(m->read_arguments(p));
    }
    // Once per pass in both benchmarks, so its cost is spread over 4096 calls and weighs on both
    // alike.
    reset_temporary_storage();
  }
  const f64 calls_made = f64(state.iterations()) * f64(STREAM_LENGTH);
  // The library may run this function several times with growing iteration counts; the last run's
  // figure is the one that stays.
  baseline_ns_per_call = ns_since(start) / calls_made;
  state.counters["ns_per_call"] = baseline_ns_per_call;
  state.SetItemsProcessed(state.iterations() * STREAM_LENGTH);
}

void BM_RpcDecodeAndDispatch(benchmark::State& state) {
  const std::vector<Message> calls = every_call();
  // Id 0 is not a call, hence the minus one: 49 rows match a count of 50.
  if (s64(calls.size()) != RPC_CLIENT_ID_COUNT - 1) {
    state.SkipWithError("a declared call is missing from the stream");
    return;
  }
  const std::vector<const Message*> stream = mixed_stream(calls);
  Push_Allocator temporary{temporary_allocator()};
  const Client_Context context{};
  // Cleared on every run, so counts from an earlier run cannot hide a call that is no longer
  // reached.
  std::memset(recorded, 0, sizeof(recorded));
  s64 refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Message* m : stream) {
      Packet p;
      init_packet_to_read(p, m->bytes.data(), s64(m->bytes.size()));
      PACKET_TYPE type{};
      RPC_CLIENT_ID id{};
      // Order matters: each read moves the packet on to what the next step expects. The first
      // failure skips the rest and counts once as refused.
      if (!packet_read(p, &type) || !read_rpc_client_id(p, &id) ||
          dispatch_rpc_client(p, id, context) != Rpc_Call_Outcome::CALLED)
        refused++;
    }
    reset_temporary_storage();
  }
  // Taken before the checks below, so they add nothing to the measured time.
  const f64 ns_per_call = ns_since(start) / (f64(state.iterations()) * f64(STREAM_LENGTH));
  state.counters["ns_per_call"] = ns_per_call;
  // The baseline is still 0 if a filter left it out of the run; the ratio is then omitted instead
  // of dividing by zero.
  if (baseline_ns_per_call > 0) state.counters["vs_baseline"] = ns_per_call / baseline_ns_per_call;
  if (refused != 0) state.SkipWithError("a call was not dispatched to its procedure");
  // Catches what the outcome alone cannot: a call reported as made whose own procedure never ran.
  for (s64 id = 1; id < RPC_CLIENT_ID_COUNT; id++) {
    if (recorded[id] == 0) state.SkipWithError("a call never reached its procedure");
  }
  state.SetItemsProcessed(state.iterations() * STREAM_LENGTH);
}

// Benchmarks run in the order of registration. Swapped, the dispatch would find no baseline figure
// and report no ratio.
BENCHMARK(BM_RpcArgumentReadBaseline);
BENCHMARK(BM_RpcDecodeAndDispatch);

}  // namespace
