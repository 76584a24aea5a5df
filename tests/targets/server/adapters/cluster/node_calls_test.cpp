// The calls between server nodes: every call's message at its fixed size through the generated
// packing form and back through the dispatch, cut-short, over-long and unknown messages, and the
// three calls served in place (tick marks, placement drained marks, navigation summaries).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/memory.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_portals.h"
#include "game/navigation/navigation_ports.h"
#include "generated/records.h"
#include "generated/rpc_node_send.h"
#include "networking/packet/packet.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/fault_injection.h"

namespace {

// What the recording receivers saw: the call, the sender and the arguments as the record codec
// writes them again.
struct Node_Calls_Recorded {
  // Counts receiver runs since the last reset, so a call delivered twice shows as 2 and a dropped
  // one as 0.
  s64 calls = 0;
  RPC_NODE_ID id = RPC_NODE_ID::NONE;
  // Compared by address with the node handed to the dispatch. The record is not owned here.
  const ServerNode* from = nullptr;
  std::vector<u8> arguments;
};
// Shared by all recorders, because the procedure slots are plain functions with no state of their
// own. SetUp clears it for each test, and tests clear it again between deliveries where they
// compare counts from zero.
Node_Calls_Recorded node_calls_recorded;

// One instantiation fills one procedure slot. Id is fixed at compile time, so the recorded id
// tells which slot the dispatch chose, independent of the id in the message.
template <RPC_NODE_ID Id, typename Args>
void node_calls_record(const Node_Call_Context& context, const Args& args) {
  // Writing the decoded arguments again gives bytes that can be compared directly with the message
  // behind its three header bytes. No per-field comparison is needed for any argument type.
  Packet packet;
  packet_write(packet, args);
  node_calls_recorded.calls++;
  node_calls_recorded.id = Id;
  node_calls_recorded.from = context.network_node;
  node_calls_recorded.arguments.assign(packet.buffer, packet.buffer + packet.writehead);
}

// Fills the slots with recorders by pasting the three spellings of each call's name: the id, the
// slot and the argument type. The table is process-wide, so this relies on the fixture's TearDown
// to put the former receivers back.
void node_calls_install_recorders() {
  Rpc_Node_Procedures& p = rpc_node_procedures;
#define NODE_CALLS_RECORD(ID, lower, Name) p.lower = node_calls_record<RPC_NODE_ID::ID, RpcNode##Name##Args>;
  NODE_CALLS_RECORD(AREA_COMMAND, area_command, AreaCommand)
  NODE_CALLS_RECORD(CHUNK_NAVIGATION_CHANGED, chunk_navigation_changed, ChunkNavigationChanged)
  NODE_CALLS_RECORD(CLIENT_HANDOFF_PREPARE, client_handoff_prepare, ClientHandoffPrepare)
  NODE_CALLS_RECORD(CLIENT_HANDOFF_READY, client_handoff_ready, ClientHandoffReady)
  NODE_CALLS_RECORD(COMMAND_RESULT, command_result, CommandResult)
  NODE_CALLS_RECORD(CONTROL_COMMAND, control_command, ControlCommand)
  NODE_CALLS_RECORD(ENTITY_HANDOFF, entity_handoff, EntityHandoff)
  NODE_CALLS_RECORD(EXCHANGE_READ_INTEREST, exchange_read_interest, ExchangeReadInterest)
  NODE_CALLS_RECORD(GAME_COMMAND, game_command, GameCommand)
  NODE_CALLS_RECORD(SIMULATION_JOIN, simulation_join, SimulationJoin)
  NODE_CALLS_RECORD(SIMULATION_TICK_COMPLETE, simulation_tick_complete, SimulationTickComplete)
  NODE_CALLS_RECORD(SIMULATION_UNIT_PLACEMENT_COMMIT, simulation_unit_placement_commit, SimulationUnitPlacementCommit)
  NODE_CALLS_RECORD(SIMULATION_UNIT_PLACEMENT_DRAINED, simulation_unit_placement_drained, SimulationUnitPlacementDrained)
  NODE_CALLS_RECORD(SIMULATION_UNIT_PLACEMENT_PREPARE, simulation_unit_placement_prepare, SimulationUnitPlacementPrepare)
  NODE_CALLS_RECORD(SIMULATION_UNIT_SPLIT_REQUEST, simulation_unit_split_request, SimulationUnitSplitRequest)
#undef NODE_CALLS_RECORD
}

// Every byte of every argument from a counter, so a field written in another place or width
// shows as different bytes; bools and enumerations stay in range.
struct Node_Calls_Counter {
  // Starts at 1 and wraps within eight bits: after 255 the increment gives 0, which byte() turns
  // back into 1. Values repeat after 255 bytes, far longer than any single field outside the
  // contract terms.
  u8 next = 1;
  u8 byte() {
    if (next == 0) next = 1;  // no zero byte: a field left unwritten shows
    return next++;
  }
  // Builds the value low byte first. A fresh counter gives 0x0807060504030201, which lies in a
  // little-endian message as 01 02 03 and so on up to 08.
  u64 u() {
    u64 v = 0;
    for (int i = 0; i < 8; i++) v |= u64(byte()) << (8 * i);
    return v;
  }
  s64 s() { return s64(u()); }
  // The shift leaves 53 bits, which is what a double holds exactly, so the conversion does not
  // round and the value is an ordinary finite number.
  f64 f() { return f64(u() >> 11); }
  vec2l v2l() { return vec2l{s(), s()}; }
  // Small whole numbers from 1 to 255, which a 32-bit float holds exactly.
  vec2 v2() { return vec2{f32(byte()), f32(byte())}; }
  PlayerTimetable timetable() {
    PlayerTimetable t{};
    t.schema_version = byte();
    // The remainder keeps each slot between 0 and 4. Unlike the raw bytes, such a value may be
    // zero.
    for (auto& slot : t.slots) slot = QUORL_TIMETABLE_ACTIVITY(byte() % 5);
    return t;
  }
};

// One row of the call table: pack fills every argument from the counter and returns the finished
// message. It is a plain function pointer, so the lambdas in the table must not capture anything.
struct Node_Calls_Case {
  RPC_NODE_ID id;
  s64 size;  // the whole message
  Packet (*pack)(Node_Calls_Counter& c);
};

// GameCommand's own encoding: the type byte and every payload, each a fixed image.
s64 node_calls_game_command_size() {
  // A default command is enough to measure, because the size does not depend on the command's
  // type. The GAME_COMMAND row then packs a block placement and must come out at the same size.
  Packet packet;
  packet_write(packet, GameCommand{});
  return packet.writehead;
}

// Sizes are written as literals so that a changed field width fails the test. Each is 3 header
// bytes plus the fields: AREA_COMMAND is 3 + 6 * 8 + 1 + 2 * 16 = 84. C++ leaves the order in
// which function arguments are evaluated open, so which counter value lands in which parameter may
// differ between compilers. The test therefore compares with the packed message, not with fixed
// values.
const std::vector<Node_Calls_Case>& node_calls_cases() {
  static const std::vector<Node_Calls_Case> cases = {
      {RPC_NODE_ID::AREA_COMMAND, 84,
       [](Node_Calls_Counter& c) {
         return pack_node_rpc_area_command(c.u(), c.u(), c.u(), c.u(), c.u(), c.u(), GameCommandType::SOW_WHEAT_AREA,
                                           c.v2l(), c.v2l());
       }},
      {RPC_NODE_ID::CHUNK_NAVIGATION_CHANGED, 171,
       [](Node_Calls_Counter& c) {
         // The mask is filled before the pack call, so it takes the counter's first 128 values.
         // The size is 3 + 16 + 3 * 8 + 128 = 171.
         u8 mask[128];
         for (u8& b : mask) b = c.byte();
         return pack_node_rpc_chunk_navigation_changed(c.v2l(), c.u(), c.u(), c.u(), mask);
       }},
      {RPC_NODE_ID::CLIENT_HANDOFF_PREPARE, 35,
       [](Node_Calls_Counter& c) { return pack_node_rpc_client_handoff_prepare(c.u(), c.u(), c.v2(), c.u()); }},
      {RPC_NODE_ID::CLIENT_HANDOFF_READY, 27,
       [](Node_Calls_Counter& c) { return pack_node_rpc_client_handoff_ready(c.u(), c.u(), c.u()); }},
      {RPC_NODE_ID::COMMAND_RESULT, 99,
       [](Node_Calls_Counter& c) {
         // The 99 bytes are 3 for the header, five 8-byte numbers and the final 8-byte one, 16 for
         // the position, 25 for the timetable and seven single bytes: the bool, the command type,
         // the four results and the error.
         return pack_node_rpc_command_result(c.u(), true, GameCommandType::EXCHANGE_DEPOSIT, c.u(), c.u(), c.s(), c.v2l(),
                                             c.u(), EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD,
                                             PLAYER_CONTRACT_ACTION_RESULT::SAME_PARTY, LOAN_APPLICATION_RESULT::INVALID_HORIZON,
                                             LOAN_REPAYMENT_RESULT::NO_GOLD, c.timetable(), c.u(),
                                             AuthoritativeCommandError::INVALID_AREA);
       }},
      {RPC_NODE_ID::CONTROL_COMMAND, 4733,
       [](Node_Calls_Counter& c) {
         // All sixteen slots are filled although the term count passed below is 2, and the whole
         // text is filled although its length is 3. The message has a fixed size, so unused slots
         // and text travel too and must arrive unchanged.
         PlayerContractTerm terms[16]{};
         for (PlayerContractTerm& t : terms) {
           // The remainder keeps the kind between 0 and 7.
           t.kind = CONTRACT_TERM_KIND(c.byte() % 8);
           t.value_a = c.s();
           t.value_b = c.s();
           t.text_length = 3;
           for (u8& b : t.text) b = c.byte();
         }
         return pack_node_rpc_control_command(c.u(), c.u(), GameCommandType::PROPOSE_PLAYER_CONTRACT, c.s(), c.s(), c.s(),
                                              c.u(), c.u(), c.u(), c.u(), 2, terms, c.u(), c.timetable(), c.u());
       }},
      {RPC_NODE_ID::ENTITY_HANDOFF, 83,
       [](Node_Calls_Counter& c) {
         return pack_node_rpc_entity_handoff(c.u(), c.u(), c.u(), c.u(), c.u(), c.u(), c.u(), c.u(), c.u(), c.u());
       }},
      {RPC_NODE_ID::EXCHANGE_READ_INTEREST, 76,
       [](Node_Calls_Counter& c) {
         return pack_node_rpc_exchange_read_interest(c.u(), c.u(), c.u(), c.u(), c.u(), c.u(), c.v2l(), c.u(),
                                                     EXCHANGE_READ_INTEREST::TRANSACTIONS);
       }},
      {RPC_NODE_ID::GAME_COMMAND, 51 + node_calls_game_command_size(),
       [](Node_Calls_Counter& c) {
         // The 51 in this row's size is the 3 header bytes and the six 8-byte numbers in front of
         // the command.
         const GameCommand command = make_place_block_command(c.v2l(), BLOCK_TYPE(c.byte() % 4), WORKSHOP_TYPE(0));
         return pack_node_rpc_game_command(c.u(), c.u(), c.u(), c.u(), c.u(), c.u(), command);
       }},
      {RPC_NODE_ID::SIMULATION_JOIN, 36,
       [](Node_Calls_Counter& c) {
         return pack_node_rpc_simulation_join(SIMULATION_JOIN_PHASE::ALIGNED, c.u(), c.u(), c.f(), c.f());
       }},
      {RPC_NODE_ID::SIMULATION_TICK_COMPLETE, 19,
       [](Node_Calls_Counter& c) { return pack_node_rpc_simulation_tick_complete(c.u(), c.u()); }},
      {RPC_NODE_ID::SIMULATION_UNIT_PLACEMENT_COMMIT, 27,
       [](Node_Calls_Counter& c) { return pack_node_rpc_simulation_unit_placement_commit(c.u(), c.u(), c.u()); }},
      {RPC_NODE_ID::SIMULATION_UNIT_PLACEMENT_DRAINED, 19,
       [](Node_Calls_Counter& c) { return pack_node_rpc_simulation_unit_placement_drained(c.u(), c.u()); }},
      {RPC_NODE_ID::SIMULATION_UNIT_PLACEMENT_PREPARE, 19,
       [](Node_Calls_Counter& c) { return pack_node_rpc_simulation_unit_placement_prepare(c.u(), c.u()); }},
      {RPC_NODE_ID::SIMULATION_UNIT_SPLIT_REQUEST, 27,
       [](Node_Calls_Counter& c) { return pack_node_rpc_simulation_unit_split_request(c.u(), c.u(), c.u()); }},
  };
  return cases;
}

// Copies only up to the write head. The rest of the packet's buffer is not part of the message.
std::vector<u8> node_calls_bytes(const Packet& packet) { return {packet.buffer, packet.buffer + packet.writehead}; }

// Dispatches a whole message as the node transport does: the read head behind the type byte.
void node_calls_deliver(const std::vector<u8>& message, ServerNode* from) {
  // The message must outlive this call, since the packet is set up from its raw pointer and
  // length. A null sender is allowed and is used to check how the log names it.
  Packet packet;
  init_packet_to_read(packet, message.data(), s64(message.size()));
  // Byte 0 holds the packet type, so the dispatch begins at the two-byte call id. Left at 0, it
  // would take the type byte for the low half of the id.
  packet.readhead = 1;
  dispatch_rpc_node(packet, from);
}

class Node_Calls_Test : public ::testing::Test {
 protected:
  // Saves the process-wide values the tests overwrite, then makes the sender a peer that passes
  // every liveness condition. A test that needs a refusal breaks just the one condition it is
  // about.
  void SetUp() override {
    saved_procedures_ = rpc_node_procedures;
    saved_required_ = server_finance_high_water_required;
    node_calls_recorded = {};
    sender_.id = "b";
    sender_.connected = true;
    sender_.stale = false;
    sender_.database_live = true;
  }
  // Runs after a failed ASSERT as well, so the receivers, marks and cached summaries set here do
  // not reach the next test. The node table and the navigation ports are not covered; tests that
  // change those restore them themselves.
  void TearDown() override {
    rpc_node_procedures = saved_procedures_;
    server_finance_high_water_required = saved_required_;
    server_simulation_unit_placement_control = false;
    server_simulation_unit_placement_revision = 0;
    server_simulation_unit_placement_tick = 0;
    reset_chunk_navigation_summaries();
    reset_temporary_storage();
  }

  Rpc_Node_Procedures saved_procedures_;
  u64 saved_required_ = 0;
  ServerNode sender_;
};

TEST_F(Node_Calls_Test, EveryCallTravelsAtItsSizeAndReachesItsReceiverWhole) {
  node_calls_install_recorders();
  Captured_Log log;
  // The id count includes NONE, hence the minus one. A call added to the generated ids without a
  // row in the table fails here instead of going untested.
  ASSERT_EQ(node_calls_cases().size(), size_t(RPC_NODE_ID_COUNT - 1));
  for (const Node_Calls_Case& call : node_calls_cases()) {
    SCOPED_TRACE(tprint("%", call.id));
    // A fresh counter per case keeps a case's bytes independent of the rows before it.
    Node_Calls_Counter counter;
    const std::vector<u8> message = node_calls_bytes(call.pack(counter));
    ASSERT_EQ(s64(message.size()), call.size);
    EXPECT_EQ(message[0], u8(NODE_PACKET_TYPE::NODE_RPC));
    // The id travels low byte first: call 11 is the bytes 11 and 0.
    EXPECT_EQ(message[1] | message[2] << 8, u16(call.id));
    // Skips the type byte and the two id bytes. The recorder writes arguments only, without that
    // header.
    const std::vector<u8> arguments(message.begin() + 3, message.end());

    // Whole: the receiver gets exactly the arguments that were packed, from the sender.
    node_calls_recorded = {};
    node_calls_deliver(message, &sender_);
    EXPECT_EQ(node_calls_recorded.calls, 1);
    EXPECT_EQ(node_calls_recorded.id, call.id);
    EXPECT_EQ(node_calls_recorded.from, &sender_);
    EXPECT_EQ(node_calls_recorded.arguments, arguments);

    // Extra bytes after the last argument change nothing.
    std::vector<u8> longer = message;
    longer.insert(longer.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    node_calls_recorded = {};
    node_calls_deliver(longer, &sender_);
    EXPECT_EQ(node_calls_recorded.calls, 1);
    EXPECT_EQ(node_calls_recorded.arguments, arguments);

    // One byte short: dropped as malformed, the receiver never runs.
    log.clear();
    node_calls_recorded = {};
    // The missing byte belongs to the last argument, so every earlier field still reads well. The
    // dispatch has to notice the cut at the end before it runs the receiver.
    const std::vector<u8> shorter(message.begin(), message.end() - 1);
    node_calls_deliver(shorter, &sender_);
    EXPECT_EQ(node_calls_recorded.calls, 0);
    EXPECT_EQ(log.count_containing("Dropping malformed node packet type=NODE_RPC from node=b."), 1u);
    reset_temporary_storage();
  }
}

// The round trip above would still pass if packing and reading changed in the same way. These
// literal bytes and offsets pin the wire layout itself.
TEST_F(Node_Calls_Test, FixedFieldsSitAtTheirPlaces) {
  // SIMULATION_TICK_COMPLETE: type, id, then the two marks little-endian.
  const std::vector<u8> tick = node_calls_bytes(pack_node_rpc_simulation_tick_complete(0x0102030405060708ull, 0x1112131415161718ull));
  // 4 is the node call type, 11 and 0 the id, then each mark from its lowest byte, 0x08 and 0x18,
  // to its highest.
  const std::vector<u8> expected = {4,    11,   0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                                    0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(tick, expected);

  // CHUNK_NAVIGATION_CHANGED: the mask is the last 128 bytes, as it is.
  u8 mask[128];
  // Multiplying by an odd number modulo 256 gives 128 different bytes, so a shifted or reordered
  // mask cannot match by chance.
  for (s64 i = 0; i < 128; i++) mask[i] = u8(i * 7 + 1);
  const std::vector<u8> navigation =
      node_calls_bytes(pack_node_rpc_chunk_navigation_changed(vec2l{-1, 2}, 3, 4, 5, mask));
  // Stops the test on a wrong size, since the fixed offsets below would otherwise read past the
  // end.
  ASSERT_EQ(navigation.size(), 171u);
  // The mask starts at 43: 3 header bytes, 16 for the key and three 8-byte numbers. The revision
  // is the last of those three, at 35.
  EXPECT_EQ(std::memcmp(navigation.data() + 43, mask, 128), 0);
  EXPECT_EQ(navigation[3], 0xFF);  // key.x = -1
  EXPECT_EQ(navigation[35], 5);   // revision

  // An APPLY_FOR_LOAN fills its three amounts; every term slot and the timetable travel as zeros.
  PlayerContractTerm no_terms[16]{};
  const std::vector<u8> loan = node_calls_bytes(pack_node_rpc_control_command(
      9, 10, GameCommandType::APPLY_FOR_LOAN, 500, 30, 25, 0, 0, 0, 0, 0, no_terms, 0, PlayerTimetable{}, 77));
  ASSERT_EQ(loan.size(), 4733u);
  // The header, two 8-byte numbers, the command type and eight more 8-byte fields, the term count
  // among them, put the first term at byte 84.
  const s64 terms_at = 3 + 8 + 8 + 1 + 8 * 8;
  // Checks the offsets used here against the full size: 84 + 4608 for the terms + 8 + 25 for the
  // timetable + 8 = 4733.
  EXPECT_EQ(terms_at + 16 * 288 + 8 + 25 + 8, 4733);
  EXPECT_EQ(loan[3 + 8 + 8], u8(GameCommandType::APPLY_FOR_LOAN));
  EXPECT_EQ(loan[3 + 8 + 8 + 1], 0xF4);  // amount 500, low byte
  const std::vector<u8> zeros(16 * 288, 0);
  EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), loan.begin() + terms_at));
  // The timetable lies behind the terms and one 8-byte number, in bytes 4700 to 4724.
  const std::vector<u8> timetable(loan.begin() + terms_at + 16 * 288 + 8, loan.begin() + terms_at + 16 * 288 + 8 + 25);
  EXPECT_EQ(timetable, std::vector<u8>(25, 0));
  EXPECT_EQ(loan[4725], 77);  // source_lease_token, last
}

// Three different refusals: an id outside the known range, an id that cannot be read whole, and a
// known call whose slot is null. Each must give its own single log line and run no receiver.
TEST_F(Node_Calls_Test, UnknownIdsAndCutIdsAreDroppedAndCallsWithoutReceiverNamed) {
  node_calls_install_recorders();
  // Cleared after the recorders are installed, since installing fills this slot too.
  rpc_node_procedures.area_command = nullptr;  // a call this node does not serve
  Captured_Log log;
  struct Row {
    std::vector<u8> message;
    const char* line;
  };
  // 16 is the first id past the fifteen calls and 0 is NONE, so both ends of the range are tried.
  // The message of two bytes ends halfway through its id and counts as malformed, not unknown.
  const std::vector<Row> rows = {
      {{4, 16, 0, 1, 2, 3}, "Dropping unknown node RPC id=16 from node=b."},
      {{4, 0, 0}, "Dropping unknown node RPC id=0 from node=b."},
      {{4, 0xFF, 0xFF}, "Dropping unknown node RPC id=65535 from node=b."},
      {{4, 11}, "Dropping malformed node packet type=NODE_RPC from node=b."},
      {node_calls_bytes(pack_node_rpc_area_command(1, 2, 3, 4, 5, 6, GameCommandType::GATHER_BERRY_AREA, {}, {})),
       "Dropping node RPC AREA_COMMAND from node=b: no receiver on this node."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    log.clear();
    node_calls_deliver(row.message, &sender_);
    EXPECT_EQ(log.count_containing(row.line), 1u);
    // The count is not cleared between rows, so it must stay at zero for the whole table.
    EXPECT_EQ(node_calls_recorded.calls, 0);
  }
  // A sender without an id prints as unknown.
  log.clear();
  node_calls_deliver({4, 16, 0}, nullptr);
  EXPECT_EQ(log.count_containing("Dropping unknown node RPC id=16 from node=<unknown>."), 1u);
}

#if defined(QUORLS_FAULT_INJECTION)
// A test's fault file names a call: that call never reaches its receiver, the others still do,
// and emptying the file lets it through again.
TEST_F(Node_Calls_Test, ACallNamedInTheFaultFileIsDroppedOnArrival) {
  node_calls_install_recorders();
  const std::string path = ::testing::TempDir() + "node_calls_faults.txt";
  // The stream closes when the lambda returns, so the text is in the file before the next update
  // reads it. Truncation makes each write replace the former rules, and an empty text leaves none.
  const auto write_faults = [&](const char* text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  };
  write_faults("drop_node_call SIMULATION_TICK_COMPLETE\n");
  ASSERT_EQ(setenv("QUORLS_FAULT_FILE", path.c_str(), 1), 0);
  Captured_Log log;
  server_faults_start();
  // The time is passed in as a number of seconds, so the test steps through the reread interval
  // without waiting.
  server_faults_update(100.0);
  EXPECT_EQ(log.count_containing("Fault injection: 0 blocked hosts, 1 dropped node calls."), 1u);

  const std::vector<u8> tick_complete = node_calls_bytes(pack_node_rpc_simulation_tick_complete(7, 3));
  const std::vector<u8> join = node_calls_bytes(pack_node_rpc_simulation_join(SIMULATION_JOIN_PHASE::PAUSE, 1, 0, 0, 1));
  node_calls_recorded = {};
  node_calls_deliver(tick_complete, &sender_);
  EXPECT_EQ(node_calls_recorded.calls, 0);
  node_calls_deliver(join, &sender_);
  EXPECT_EQ(node_calls_recorded.calls, 1);
  EXPECT_EQ(node_calls_recorded.id, RPC_NODE_ID::SIMULATION_JOIN);

  // The file is read again only after a second; then the call passes.
  write_faults("");
  // Half a second after the last read the old rule still holds, so the count stays at the 1 left
  // by the join call.
  server_faults_update(100.5);
  node_calls_deliver(tick_complete, &sender_);
  EXPECT_EQ(node_calls_recorded.calls, 1);
  // A full second after the read at 100.0 the emptied file is taken in, and the same message now
  // raises the count to 2.
  server_faults_update(101.0);
  node_calls_deliver(tick_complete, &sender_);
  EXPECT_EQ(node_calls_recorded.calls, 2);
  EXPECT_EQ(node_calls_recorded.id, RPC_NODE_ID::SIMULATION_TICK_COMPLETE);

  server_faults_shutdown();
  // The variable belongs to the whole process, so leaving it set would carry the fault file into
  // later tests.
  unsetenv("QUORLS_FAULT_FILE");
  std::remove(path.c_str());
}
#endif

TEST_F(Node_Calls_Test, ASendToANodeThatIsNotConnectedIsFalse) {
  alignas(8) u8 some_peer[8] = {};  // never touched: an unconnected record is refused first
  // Copied from the live sender, whose peer is not set: connected is true here, and only the
  // missing peer can refuse the send.
  ServerNode no_peer = sender_;
  ServerNode not_connected = sender_;
  // The reverse case: the peer is a non-null address, so only the connected flag can refuse. The
  // bytes behind it are no real peer.
  not_connected.peer = reinterpret_cast<Socket_Peer*>(some_peer);
  not_connected.connected = false;
  EXPECT_FALSE(send_node_rpc_simulation_tick_complete(nullptr, 1, 1));
  EXPECT_FALSE(send_node_rpc_simulation_tick_complete(&no_peer, 1, 1));
  EXPECT_FALSE(send_node_rpc_simulation_tick_complete(&not_connected, 1, 1));
}

// Late or reordered messages must not pull a mark back. The first message is behind on both
// values, 39 against 40 and 8 against 9; the second is ahead on both.
TEST_F(Node_Calls_Test, TickCompleteMarksOnlyGrow) {
  install_node_call_procedures();
  sender_.received_simulation_tick = 40;
  sender_.completed_simulation_tick = 40;
  sender_.finance_high_water = 9;
  server_finance_high_water_required = 9;
  node_calls_deliver(node_calls_bytes(pack_node_rpc_simulation_tick_complete(39, 8)), &sender_);
  // Hearing from the node counts even when its marks are old.
  EXPECT_TRUE(sender_.simulation_tick_seen);
  EXPECT_EQ(sender_.received_simulation_tick, 40u);
  EXPECT_EQ(sender_.completed_simulation_tick, 40u);
  EXPECT_EQ(sender_.finance_high_water, 9u);
  EXPECT_EQ(server_finance_high_water_required, 9u);

  node_calls_deliver(node_calls_bytes(pack_node_rpc_simulation_tick_complete(41, 12)), &sender_);
  EXPECT_EQ(sender_.received_simulation_tick, 41u);
  EXPECT_EQ(sender_.completed_simulation_tick, 41u);
  EXPECT_EQ(sender_.finance_high_water, 12u);
  // The mark this node requires rises together with the sender's own, from 9 to 12.
  EXPECT_EQ(server_finance_high_water_required, 12u);
}

TEST_F(Node_Calls_Test, DrainedMarksAreKeptOnlyForTheControlledCycle) {
  install_node_call_procedures();
  struct Row {
    const char* name;
    bool control;
    u64 revision, tick;
    bool stored;
  };
  const Row rows[] = {
      {"the cycle", true, 7, 300, true},
      {"an older revision", true, 6, 300, false},
      {"another tick", true, 7, 301, false},
      {"no cycle controlled", false, 7, 300, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same sender serves all rows, so the marks stored by the first row must be cleared or the
    // refused rows would appear to store them.
    sender_.placement_drained_revision = 0;
    sender_.placement_drained_tick = 0;
    server_simulation_unit_placement_control = row.control;
    // The controlled cycle is fixed at revision 7 and tick 300. Both must match, and control must
    // be on, before a mark is kept.
    server_simulation_unit_placement_revision = 7;
    server_simulation_unit_placement_tick = 300;
    node_calls_deliver(node_calls_bytes(pack_node_rpc_simulation_unit_placement_drained(row.revision, row.tick)), &sender_);
    EXPECT_EQ(sender_.placement_drained_revision, row.stored ? 7u : 0u);
    EXPECT_EQ(sender_.placement_drained_tick, row.stored ? 300u : 0u);
  }
}

// Starts each row from an entry owned by b with unit 11, epoch 2 and revision 3, then delivers one
// message. Each refused row breaks a single condition, so a check that goes missing fails under
// its own name.
TEST_F(Node_Calls_Test, ANewerSummaryFromTheLiveOwnerReachesTheCache) {
  install_node_call_procedures();
  const chunk_key key = make_chunk_key(3, -2);
  const vec2l wire_key{3, -2};
  // Live in every respect, so ownership is the only reason to refuse it.
  ServerNode other;
  other.id = "c";
  other.connected = true;
  other.stale = false;
  other.database_live = true;
  u8 mask[128];
  std::memset(mask, 0x5A, sizeof mask);

  struct Row {
    const char* name;
    bool available;
    ServerNode* from;
    bool stale;
    u64 unit, epoch, revision;
    u64 cached_revision;  // after the call
  };
  Row rows[] = {
      {"an equal revision", true, &sender_, false, 11, 2, 3, 3},
      {"a sender that does not own it", true, &other, false, 11, 2, 4, 3},
      {"a stale owner", true, &sender_, true, 11, 2, 4, 3},
      {"an entry not available", false, &sender_, false, 11, 2, 4, 3},
      {"another unit", true, &sender_, false, 12, 2, 4, 3},
      {"another epoch", true, &sender_, false, 11, 1, 4, 3},
      {"a newer revision from the owner", true, &sender_, false, 11, 2, 4, 4},
  };
  Captured_Log log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without the reset, an entry changed by one row would decide the outcome of the next.
    reset_chunk_navigation_summaries();
    ChunkNavigationSummary cached{};
    cached.revision = 3;
    ASSERT_TRUE(apply_chunk_navigation_summary(key, 11, 2, cached, "b", row.available));
    // Set after the entry is cached and on every row, so the stale row does not affect the ones
    // behind it.
    sender_.stale = row.stale;
    log.clear();
    node_calls_deliver(node_calls_bytes(pack_node_rpc_chunk_navigation_changed(wire_key, row.unit, row.epoch, row.revision, mask)),
                       row.from);
    const ChunkNavigationCacheEntry* entry = chunk_navigation_cache.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->summary.revision, row.cached_revision);
    // The cached mask is all zero, so 0x5A shows that the mask was replaced together with the
    // revision, and 0 that a refused message left it alone.
    EXPECT_EQ(entry->summary.walkability_mask[0], row.cached_revision == 4 ? 0x5A : 0);
    EXPECT_TRUE(log.texts().empty());  // ignored without a line
  }
}

// Route searches read a summary another node owns (the exit tile of a leg lies in that node's
// unit) only while that node is a live peer: known, connected, not stale and live in the store.
TEST_F(Node_Calls_Test, APeerOwnedSummaryCarriesRoutesOnlyWhileThePeerIsLive) {
  // A copy taken before the ports are changed. This node then calls itself a, which makes
  // summaries owned by b or z belong to a peer.
  const Navigation_Ports saved_ports = navigation_ports();
  navigation_ports().this_node_id = [] { return std::string_view("a"); };
  install_node_navigation_liveness();
  // Two fully walkable chunks side by side, both owned by b, none of them resident here.
  ChunkNavigationSummary open{};
  open.revision = 1;
  std::memset(open.walkability_mask, 0xFF, sizeof open.walkability_mask);
  // Chunks are 32 tiles wide: start is tile (190, 228) in chunk (5, 7), end is (194, 228) in chunk
  // (6, 7). A route between them has to cross the shared edge and needs both summaries.
  const world_tile start = make_world_tile(5 * 32 + 30, 7 * 32 + 4), end = make_world_tile(6 * 32 + 2, 7 * 32 + 4);

  struct Row {
    const char* name;
    const char* owner;  // the summaries' owner
    bool connected, stale, database_live;
    bool trusted;
  };
  // Each refused row fails one condition. In the last row b itself is live, but the summaries name
  // z, which has no record in the table.
  const Row rows[] = {
      {"a live peer", "b", true, false, true, true},
      {"a stale peer", "b", true, true, true, false},
      {"a disconnected peer", "b", false, false, true, false},
      {"a peer not live in the store", "b", true, false, false, false},
      {"an owner the node table does not know", "z", true, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pointer is fetched again after each reset and must not be kept across it.
    server_node_table_reset();
    ServerNode* b = server_node_get_or_add("b", Cluster_Endpoint{});
    ASSERT_NE(b, nullptr);
    b->connected = row.connected;
    b->stale = row.stale;
    b->database_live = row.database_live;
    reset_chunk_navigation_summaries();
    ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(5, 7), 11, 2, open, row.owner, true));
    ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(6, 7), 11, 2, open, row.owner, true));
    // The cache lookup, the single tile and the route search must agree. An untrusted summary
    // reads as not walkable even though its mask is fully open.
    EXPECT_EQ(get_chunk_navigation_cache_entry(make_chunk_key(6, 7)).ok, row.trusted);
    EXPECT_EQ(navigation_tile_is_walkable(end), row.trusted);
    EXPECT_EQ(generated_tile_route_exists(start, end), row.trusted);
  }
  server_node_table_reset();
  navigation_ports() = saved_ports;
}

// A wall on the owner's side changes the route through its chunk as soon as the owner's new
// summary arrives: the crossing moves past the closed tiles, and with the whole edge closed there
// is no route.
TEST_F(Node_Calls_Test, ASummaryTheOwnerSendsChangesTheRoutesThroughItsChunk) {
  const Navigation_Ports saved_ports = navigation_ports();
  navigation_ports().this_node_id = [] { return std::string_view("a"); };
  install_node_navigation_liveness();
  install_node_call_procedures();
  server_node_table_reset();
  // The same table record serves as the sender of the messages and as the owner whose liveness the
  // route search looks up.
  ServerNode* b = server_node_get_or_add("b", Cluster_Endpoint{});
  ASSERT_NE(b, nullptr);
  b->connected = true;
  b->stale = false;
  b->database_live = true;
  ChunkNavigationSummary open{};
  open.revision = 1;
  std::memset(open.walkability_mask, 0xFF, sizeof open.walkability_mask);
  reset_chunk_navigation_summaries();
  ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(5, 7), 11, 2, open, "b", true));
  ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(6, 7), 11, 2, open, "b", true));
  // Both tiles lie in row 20 of their chunks, so the expected crossings at rows 0 and 16 come from
  // the edge's open tiles, not from a straight line between the two.
  const world_tile start = make_world_tile(5 * 32 + 30, 7 * 32 + 20), end = make_world_tile(6 * 32 + 2, 7 * 32 + 20);

  struct Row {
    const char* name;
    s64 closed_rows;  // of the far chunk's west column, from row 0
    bool found;
    s64 crossing_row;  // the exit tile's row in the chunk
  };
  const Row rows[] = {
      {"an open edge: the lowest crossing", 0, true, 0},
      {"the first sixteen tiles walled", 16, true, 16},
      {"the whole edge walled", 32, false, 0},
  };
  // Starts at the cached revision. Each message raises it first, since an equal revision would be
  // ignored and the wall would not arrive.
  u64 revision = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.closed_rows > 0) {
      u8 mask[128];
      // Every mask starts fully open, so a row's wall replaces the former one and does not add to
      // it.
      std::memset(mask, 0xFF, sizeof mask);
      // A row of 32 tiles takes 4 bytes, so closing sixteen rows clears the lowest bit of bytes 0,
      // 4 and so on up to 60. Row 16, at byte 64, is then the first open one.
      for (s64 y = 0; y < row.closed_rows; y++) mask[y * 4] &= u8(~1u);  // tile (0, y) is bit 0 of byte y * 4
      node_calls_deliver(node_calls_bytes(pack_node_rpc_chunk_navigation_changed(vec2l{6, 7}, 11, 2, ++revision, mask)), b);
      ASSERT_EQ(chunk_navigation_cache.find(make_chunk_key(6, 7))->summary.revision, revision);
    }
    Navigation_Portal_Route route = find_navigation_portal_route(start, end);
    EXPECT_EQ(route.found, row.found);
    if (row.found) {
      ASSERT_EQ(route.portals.count, 1);
      // With sixteen rows closed the route leaves chunk (5, 7) at tile (191, 240) and enters its
      // neighbour at (192, 240).
      EXPECT_TRUE(world_tile_equal(route.portals[0].exit_tile, make_world_tile(5 * 32 + 31, 7 * 32 + row.crossing_row)));
      EXPECT_TRUE(world_tile_equal(route.portals[0].entry_tile, make_world_tile(6 * 32, 7 * 32 + row.crossing_row)));
    }
    // The caller owns the portal array and frees it on each pass, whether or not a route was
    // found.
    array_free(route.portals);
  }
  // TearDown does not touch the node table or the ports, so b and the replaced ports would
  // otherwise stay for later tests.
  server_node_table_reset();
  navigation_ports() = saved_ports;
}

}  // namespace
