// The client's connection against fake servers: the per-frame pump and its budget, the reactions
// to a lost connection, malformed server messages, the close at quit and a failed start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "fake_game_server.h"
#include "game/world/chunk.h"

namespace client_network_test {
namespace {

using namespace client_network_testing;

// One frame's network log line, taken apart. The two flags stay as the words the log prints, so
// the tests compare them with "true" and "false" instead of converting them.
struct Perf_Line {
  s64 events = 0;
  s64 bytes = 0;
  std::string time_budget_hit;
  std::string safety_cap_hit;
  f64 elapsed_ms = -1;
};

// Searches each log text for the pump's line and skips the rest, so the size of the result is the
// number of frames that logged one. The captures are read in the order of the fields; the frame
// number is matched but not captured. The pattern is static, so it is compiled once.
std::vector<Perf_Line> perf_lines(const std::vector<std::string>& lines) {
  static const std::regex pattern(
      R"(client\.network frame=\d+ events=(\d+) bytes=(\d+) time_budget_hit=(\w+) safety_cap_hit=(\w+) elapsed_ms=(\S+))");
  std::vector<Perf_Line> out;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, pattern)) continue;
    out.push_back({std::stoll(m[1]), std::stoll(m[2]), m[3], m[4], std::stod(m[5])});
  }
  return out;
}

using Network_Pump = Client_Session_Test;

// The fake clock stands still during the frame, so only the event cap can end it.
TEST_F(Network_Pump, CapsAFrameAt256EventsAndLeavesTheRestForTheNext) {
  fake_clock(100.0);
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  // Anything still arriving from the connect would count as an event of the measured frame, so it
  // is taken in first.
  pump_for(20);

  // A message type the client does not handle: each one is an event and nothing else.
  const std::string filler{char(PACKET_TYPE::INPUT), 1, 2, 3, 4, 5, 6, 7};
  // 300 is 256 for the first frame plus 44 for the second.
  for (int i = 0; i < 300; i++) {
    // These go to the peer directly, with one flush after the loop. Reliable delivery matters: a
    // lost message would change the counts expected below.
    ASSERT_TRUE(socket_peer_send(server.client(), 0, filler.data(), s64(filler.size()), Socket_Delivery::RELIABLE));
  }
  server.flush();
  // Loopback delivers at once; the wait only leaves room for a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log_.clear();

  // One direct call is one frame. A pumping helper could run several and drain the backlog before
  // the line is looked at.
  network_messages();
  std::vector<Perf_Line> first = perf_lines(log_.texts());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].events, 256);
  EXPECT_EQ(first[0].bytes, 256 * s64(filler.size()));
  EXPECT_EQ(first[0].safety_cap_hit, "true");
  EXPECT_EQ(first[0].time_budget_hit, "false");
  // An exact comparison works because the fake clock reads the same at both ends of the frame.
  EXPECT_EQ(first[0].elapsed_ms, 0.0);

  log_.clear();
  network_messages();
  std::vector<Perf_Line> second = perf_lines(log_.texts());
  ASSERT_EQ(second.size(), 1u);
  // The 300 messages less the 256 already read: the cap defers events, it does not drop them.
  EXPECT_EQ(second[0].events, 44);
  EXPECT_EQ(second[0].safety_cap_hit, "false");
  reset_temporary_storage();
}

// Each message takes 0.4 ms of process time: the frame stops after the one that passes 1 ms.
TEST_F(Network_Pump, StopsAFrameOnceItsTimeBudgetIsSpent) {
  Fake_Process_Clock& clock = fake_clock(100.0);
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  pump_for(20);
  // The record is given the clock only now, after the connect, so that just the replication
  // messages below move the time.
  port_record.clock = &clock;
  port_record.replication_ms = 0.4;

  const std::string replication{char(PACKET_TYPE::REPLICATION), 0, 0, 0};
  for (int i = 0; i < 8; i++) ASSERT_TRUE(server.send(replication));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log_.clear();

  // The frame's time reads 0.4, 0.8 and then 1.2 ms, so the third message is the one that passes
  // the budget. Eight messages therefore take frames of 3, 3 and 2, and the last frame ends at 0.8
  // ms because nothing is left.
  const s64 expected[] = {3, 3, 2};
  for (s64 events : expected) {
    SCOPED_TRACE(testing::Message() << events << " events");
    log_.clear();
    network_messages();
    reset_temporary_storage();
    const std::vector<Perf_Line> lines = perf_lines(log_.texts());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].events, events);
    EXPECT_EQ(lines[0].time_budget_hit, events == 3 ? "true" : "false");
    EXPECT_EQ(lines[0].safety_cap_hit, "false");
    // Adding 0.4 ms steps to a clock that stands at 100 s rounds a little, so the sum is compared
    // with a tolerance.
    EXPECT_NEAR(lines[0].elapsed_ms, 0.4 * f64(events), 1e-6);
  }
  // Each message was handled once over the three frames: stopping early left the rest queued.
  EXPECT_EQ(port_record.replications, 8);
}

// A frame without events must still do the pump's timed work. If the deadline or the probe
// depended on a message arriving, a silent server could keep the client in a hand-off for good.
TEST_F(Network_Pump, WithoutEventsWritesNoLineButRunsHandoffDeadlineAndProbe) {
  Fake_Process_Clock& clock = fake_clock(100.0);
  Fake_Game_Server& server = add_server();
  Fake_Game_Server& other = add_server();
  // Started without connecting: the client host has nothing to report.
  Client_Network_Config config;
  config.bootstrap_servers[0] = server.address();
  config.bootstrap_servers[1] = other.address();
  client_network_configure(config);
  ASSERT_TRUE(init_client_network());
  game_state = GAME_STATE::CONNECTING;
  // A move still draining its old connection, with token 5 and deadline 101.0. The nonzero token
  // is what marks it as pending. The clock is then set to exactly 101.0, so reaching the deadline
  // already counts as passing it.
  client_session.pending_handoff = PendingHandoff{Socket_Address{"127.0.0.77", GAME_SERVER_PORT}, 5, 101.0, false};
  clock.set(101.0);
  log_.clear();

  network_messages();

  EXPECT_TRUE(perf_lines(log_.texts()).empty());
  // The deadline passed: the hand-off is over and the client is back in the menu.
  EXPECT_EQ(client_session.pending_handoff.token, 0u);
  EXPECT_EQ(client_session.login_status_text, "The server handoff timed out. Please log in again.");
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
  // The abort moved the selection on to entry 1 and connects there ...
  EXPECT_EQ(client_session.selected_bootstrap_index, 1);
  EXPECT_NE(client_session.server_peer, nullptr);
  // ... and the probe, now in the menu, starts at once on the first entry other than that one.
  EXPECT_TRUE(server_probe.probe_active);
  // One result for each bootstrap entry, including the third, which this test leaves at its
  // default.
  ASSERT_EQ(server_probe.probe_results.size(), 3u);
  EXPECT_EQ(server_probe.probe_results[0].state, SERVER_PROBE_STATE::CHECKING);
  EXPECT_EQ(server_probe.probe_results[1].state, SERVER_PROBE_STATE::UNKNOWN);
  reset_temporary_storage();
}

using Lost_Connection = Client_Session_Test;

// One attempt per close: each DISCONNECT of the current connection moves to the next entry.
TEST_F(Lost_Connection, ReconnectsThroughTheBootstrapEntriesInTurn) {
  Fake_Game_Server* servers[3] = {&add_server(), &add_server(), &add_server()};
  ASSERT_TRUE(start_client({servers[0]->address(), servers[1]->address(), servers[2]->address()}));
  ASSERT_TRUE(wait_greeted(*servers[0], 1));

  struct Step {
    s64 closing;
    s64 next;
    s64 greeted[3];  // the servers' game connections after the step
  };
  // The counts are cumulative and start from {1, 0, 0}, the connection made before the loop. The
  // last step wraps from entry 2 to entry 0, which gives server 0 its second connection and makes
  // the counts {2, 1, 1}.
  const Step steps[] = {{0, 1, {1, 1, 0}}, {1, 2, {1, 1, 1}}, {2, 0, {2, 1, 1}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "entry " << step.closing << " closes");
    servers[step.closing]->disconnect_client(0);
    ASSERT_TRUE(wait_greeted(*servers[step.next], step.greeted[step.next]));
    // The extra frames give a second, unwanted attempt time to show up in the counts.
    pump_for(30);
    for (int i = 0; i < 3; i++) EXPECT_EQ(servers[i]->greeted_connections(), step.greeted[i]) << "server " << i;
    EXPECT_EQ(client_session.selected_bootstrap_index, step.next);
    // The index and the pointer name the same selection, so both have to move together; the
    // pointer must lead into the session's own list.
    EXPECT_EQ(client_session.selected_bootstrap_entry, &client_session.bootstrap_servers[step.next]);
    EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
    EXPECT_FALSE(client_session.handshake_ok);
  }
}

// The world-reset code resets the client's world whichever connection it closes; a close of a
// connection the session no longer uses changes nothing else.
struct Reset_Row {
  const char* name;
  u32 code;
  bool stale;
  // How often the world is reset: it follows from the code alone, not from whether the connection
  // is stale.
  s64 resets;
};
// GoogleTest finds this by its name and prints the row's name in a failure in place of the raw
// bytes of the struct.
void PrintTo(const Reset_Row& row, std::ostream* out) { *out << row.name; }

class Lost_Connection_Code : public Client_Session_Test, public ::testing::WithParamInterface<Reset_Row> {};

TEST_P(Lost_Connection_Code, WorldResetRunsForAnyPeerAndOnlyTheCurrentOneMovesOn) {
  const Reset_Row& row = GetParam();
  Fake_Game_Server& server = add_server();
  Fake_Game_Server& next = add_server();
  ASSERT_TRUE(start_client({server.address(), next.address()}));
  ASSERT_TRUE(log_in(server));
  // The connection stays open, but the session no longer points to it, so the close below comes
  // from a peer that is not the current one.
  if (row.stale) forget_server_peer();

  server.disconnect_client(row.code);
  // This line is logged for a current and for a stale connection alike. The game state would not
  // do as a signal, since a stale close leaves it at PLAYING.
  ASSERT_TRUE(pump_until([&] { return log_count("Disconnected from server.") > 0; }));
  pump_for(50);
  EXPECT_EQ(port_record.world_resets, row.resets);
  EXPECT_EQ(log_count("Ignoring disconnect from stale server peer."), row.stale ? 1 : 0);
  if (row.stale) {
    EXPECT_EQ(game_state, GAME_STATE::PLAYING);
    EXPECT_EQ(next.greeted_connections(), 0);
  } else {
    EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
    EXPECT_EQ(next.greeted_connections(), 1);
  }
}

// Both codes, each with a current and a stale connection, so neither condition can hide the effect
// of the other.
INSTANTIATE_TEST_SUITE_P(
    Rows, Lost_Connection_Code,
    ::testing::Values(Reset_Row{"CurrentWorldReset", WORLD_RESET_DISCONNECT_CODE, false, 1},
                      Reset_Row{"StaleWorldReset", WORLD_RESET_DISCONNECT_CODE, true, 1},
                      Reset_Row{"CurrentPlainClose", 0, false, 0}, Reset_Row{"StalePlainClose", 0, true, 0}),
    [](const ::testing::TestParamInfo<Reset_Row>& info) { return std::string(info.param.name); });

// Closed because its address holds too many connections not logged in, the client says so and
// does not connect again by itself (it would only be refused again).
TEST_F(Lost_Connection, AnAddressBusyCloseShowsWhyAndWaitsForThePlayer) {
  Fake_Game_Server& server = add_server();
  // The second server is there to be left alone: after an ordinary close the client would go to it
  // next.
  Fake_Game_Server& next = add_server();
  ASSERT_TRUE(start_client({server.address(), next.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  server.disconnect_client(u32(DISCONNECT_CODE::ADDRESS_BUSY));
  ASSERT_TRUE(pump_until([&] { return log_count("Disconnected from server.") > 0; }));
  pump_for(50);
  EXPECT_EQ(client_session.login_status_text, ADDRESS_BUSY_TEXT);
  // No new attempt is under way, unlike after other closes, where the session already has its next
  // peer.
  EXPECT_EQ(client_session.server_peer, nullptr);
  EXPECT_EQ(server.greeted_connections(), 1);
  EXPECT_EQ(next.greeted_connections(), 0);
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
}

// Suspending is expected for READY chunks alone, and in the order in which the chunks were
// created.
TEST_F(Lost_Connection, InGameSuspendsEveryReadyChunkAndReturnsToTheMenu) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(log_in(server));
  // Entries 0, 2 and 4 are READY, so the keys expected are (0, 0), (2, -2) and (4, -4).
  const ChunkGenerationState states[] = {ChunkGenerationState::READY, ChunkGenerationState::EMPTY,
                                         ChunkGenerationState::READY, ChunkGenerationState::GENERATING_TILES,
                                         ChunkGenerationState::READY};
  std::vector<chunk_key> ready;
  for (s64 i = 0; i < 5; i++) {
    Chunk* chunk = init_chunk(make_chunk_key(i, -i));
    chunk->generation_state = states[i];
    if (states[i] == ChunkGenerationState::READY) ready.push_back(chunk->key);
  }

  server.disconnect_client(0);
  ASSERT_TRUE(pump_until([] { return game_state == GAME_STATE::MAINMENU; }));
  EXPECT_NE(client_session.server_peer, nullptr);  // already on its way back
  EXPECT_FALSE(client_session.handshake_ok);
  // Asserted, not just expected, because the loop below indexes the recorded keys by the size of
  // the other list.
  ASSERT_EQ(port_record.suspended.size(), ready.size());
  for (size_t i = 0; i < ready.size(); i++) {
    EXPECT_TRUE(chunk_key_equal(port_record.suspended[i], ready[i])) << i;
  }
  EXPECT_EQ(port_record.world_resets, 0);
  // Just this server was given to the client, so the reconnect arrives here as its second greeted
  // connection.
  ASSERT_TRUE(wait_greeted(server, 2));
}

using Malformed_Input = Client_Session_Test;

// After each message the client must drop, a good one shows the connection still works.
TEST_F(Malformed_Input, EmptyPayloadIsDroppedAndTheNextMessageStillArrives) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  ASSERT_TRUE(server.send_empty());
  ASSERT_TRUE(server.send(hello_reply(HANDSHAKE_RESULT::OK)));
  ASSERT_TRUE(pump_until([] { return client_session.handshake_ok; }));
  // Exactly one drop: the empty message is counted and the handshake reply after it is not.
  EXPECT_EQ(log_count("Dropping malformed network packet."), 1);
}

std::string chunk_end(vec2l key, u64 unit_id, std::string_view node_id) {
  return message(PACKET_TYPE::CHUNK_SNAPSHOT_END, ChunkSnapshotEnd{key, unit_id, string_view_of(node_id)});
}

// The messages travel in order on one connection and the two good ones come last, so once both are
// applied the bad ones before them have been read too.
TEST_F(Malformed_Input, ChunkSnapshotEndAppliesOnlyAValidOwner) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  // The longest owner name that is stored. The row with 65 bytes is one past it and must be
  // dropped whole, not shortened.
  const std::string node64(64, 'n');
  struct Row {
    const char* name;
    vec2l key;
    std::string bytes;
    bool applies;
  };
  const Row rows[] = {
      {"node id of 65 bytes", {1, 0}, chunk_end({1, 0}, 5, std::string(65, 'n')), false},
      {"unit id 0", {2, 0}, chunk_end({2, 0}, 0, "node-a"), false},
      {"empty node id", {3, 0}, chunk_end({3, 0}, 5, ""), false},
      {"cut short", {4, 0}, chunk_end({4, 0}, 5, "node-a").substr(0, 20), false},
      {"chunk not held", {99, 99}, chunk_end({99, 99}, 5, "node-a"), false},
      {"good", {5, 0}, chunk_end({5, 0}, 77, "node-a"), true},
      {"node id of 64 bytes", {6, 0}, chunk_end({6, 0}, 78, node64), true},
  };
  for (const Row& row : rows) {
    // Chunk (99, 99) is left out on purpose, so its otherwise valid message names a chunk the
    // client does not hold.
    if (row.key.x != 99) init_chunk(make_chunk_key(row.key.x, row.key.y));
  }
  for (const Row& row : rows) ASSERT_TRUE(server.send(row.bytes)) << row.name;
  // The wait accepts more than two so that a wrongly applied message cannot make it time out; the
  // exact count is checked after the extra frames.
  ASSERT_TRUE(pump_until([] { return port_record.initialized.size() >= 2; }));
  pump_for(30);

  EXPECT_EQ(port_record.initialized.size(), 2u);
  // A message for a chunk that is not held must not create it.
  EXPECT_EQ(get_chunk(make_chunk_key(99, 99)), nullptr);
  for (const Row& row : rows) {
    if (row.key.x == 99) continue;
    SCOPED_TRACE(row.name);
    Chunk* chunk = get_chunk(make_chunk_key(row.key.x, row.key.y));
    ASSERT_NE(chunk, nullptr);
    const bool marked =
        std::find(port_record.initialized.begin(), port_record.initialized.end(), chunk) != port_record.initialized.end();
    EXPECT_EQ(marked, row.applies);
    if (!row.applies) {
      // A dropped message must leave nothing half written. The row with the 65-byte name, for
      // example, carries the valid unit id 5, which must not be stored by itself.
      EXPECT_EQ(chunk->debug_unit_id, 0u);
      EXPECT_EQ(chunk->debug_node_id_count, 0);
    }
  }
  Chunk* good = get_chunk(make_chunk_key(5, 0));
  EXPECT_EQ(good->debug_unit_id, 77u);
  // The name is bytes with a separate count, so the string is built from the count and not from a
  // terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(good->debug_node_id), good->debug_node_id_count), "node-a");
  Chunk* full = get_chunk(make_chunk_key(6, 0));
  EXPECT_EQ(full->debug_unit_id, 78u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(full->debug_node_id), full->debug_node_id_count), node64);
}

// A unit with epoch 3, ready, and a tick cost of 120. Those stay fixed because the steps below
// vary only the id, size, position and owner.
TopologySnapshotUnit unit(u64 id, s64 size, vec2l min_chunk = {0, 0}, std::string_view node = "node-a") {
  return TopologySnapshotUnit{id, 3, true, min_chunk, size, 120, string_view_of(node)};
}

// The array only points at the vector's elements. The vector is a parameter held by value, so it
// lives until message() has returned the bytes, and nothing here has to be freed.
std::string topology(u64 revision, std::vector<TopologySnapshotUnit> units) {
  Array<TopologySnapshotUnit> array;
  array.data = units.data();
  array.count = s64(units.size());
  array.allocated = array.count;
  return message(PACKET_TYPE::TOPOLOGY_SNAPSHOT, TopologySnapshot{revision, array});
}

// The ids in stored order, so one comparison covers which units are held, how many and in what
// order.
std::vector<u64> stored_unit_ids() {
  std::vector<u64> ids;
  for (const TopologyDebugUnit& u : client_session.topology_debug_units) ids.push_back(u.id);
  return ids;
}

// Each step is followed by a chunk snapshot end that the test waits for, so a dropped message is
// known to have been read.
TEST_F(Malformed_Input, TopologySnapshotReplacesOnlyWithAValidNewerOrEqualRevision) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  // The marker messages below apply only to a chunk that is held, so this one has to exist before
  // the first step.
  init_chunk(make_chunk_key(0, 0));

  std::vector<TopologySnapshotUnit> too_many(4097, unit(1, 1));
  struct Step {
    const char* name;
    std::string bytes;
    u64 revision;
    std::vector<u64> ids;
  };
  // The steps build on each other: revision and ids are what the client holds afterwards, so a
  // dropped message repeats the values of the step before. The dropped messages with revision 6
  // must not raise the stored revision either, or the later one with the equal revision 5 would
  // count as older and be refused.
  const Step steps[] = {
      {"first", topology(5, {unit(1, 1), unit(2, 64, {-1, -1}), unit(3, 64, {32, 96})}), 5, {1, 2, 3}},
      {"older revision", topology(4, {unit(9, 1)}), 5, {1, 2, 3}},
      {"4097 units", topology(6, too_many), 5, {1, 2, 3}},
      {"unit of size 3", topology(6, {unit(9, 3)}), 5, {1, 2, 3}},
      {"second unit bad", topology(6, {unit(9, 1), unit(0, 1)}), 5, {1, 2, 3}},
      {"misaligned unit", topology(6, {unit(9, 64, {0, 0})}), 5, {1, 2, 3}},
      {"node id of 65 bytes", topology(6, {unit(9, 1, {0, 0}, std::string(65, 'n'))}), 5, {1, 2, 3}},
      {"equal revision", topology(5, {unit(8, 2, {1, 1})}), 5, {8}},
      {"newer, empty", topology(7, {}), 7, {}},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(server.send(step.bytes));
    // The marker's unit id starts at 1 because an id of 0 would be dropped and the wait below
    // would never end well.
    ASSERT_TRUE(server.send(chunk_end({0, 0}, 1 + i, "marker")));
    ASSERT_TRUE(pump_until([&] { return port_record.initialized.size() == i + 1; }));
    EXPECT_EQ(client_session.topology_debug_revision, step.revision);
    EXPECT_EQ(stored_unit_ids(), step.ids);
  }
}

TEST_F(Malformed_Input, StoredTopologyKeepsEveryField) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  // The values all differ from one another, so two swapped fields would show, and the negative
  // coordinate shows that the sign survives.
  ASSERT_TRUE(server.send(topology(3, {TopologySnapshotUnit{11, 4, false, {-33, 31}, 32, 950, string_view_of("n-1")}})));
  ASSERT_TRUE(pump_until([] { return client_session.topology_debug_revision == 3; }));
  ASSERT_EQ(client_session.topology_debug_units.size(), 1u);
  const TopologyDebugUnit& u = client_session.topology_debug_units[0];
  EXPECT_EQ(u.id, 11u);
  EXPECT_EQ(u.authority_epoch, 4u);
  EXPECT_FALSE(u.ready);
  EXPECT_EQ(u.min_chunk.x, -33);
  EXPECT_EQ(u.min_chunk.y, 31);
  EXPECT_EQ(u.size, 32);
  EXPECT_EQ(u.tick_cost_us, 950u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.owner_node_id), u.owner_node_id_count), "n-1");
}

// The form gets a text only for the pair of a malformed request and a login request. The second
// and third rows each have just one half of that pair and leave the status empty.
TEST_F(Malformed_Input, ProtocolErrorNamesALoginRequestOnTheForm) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  struct Row {
    const char* name;
    std::string bytes;
    const char* logged;
    std::string_view status;
  };
  const Row rows[] = {
      {"cut short", std::string{char(PACKET_TYPE::ERROR), 1}, "Received malformed protocol error packet.", ""},
      {"malformed remote call", message(PACKET_TYPE::ERROR, ProtocolError{ERROR_CODE::MALFORMED_REQUEST, PACKET_TYPE::RPC}),
       "Server protocol error: code=MALFORMED_REQUEST, packet=RPC", ""},
      {"login in the wrong state",
       message(PACKET_TYPE::ERROR, ProtocolError{ERROR_CODE::SESSION_STATE, PACKET_TYPE::LOGIN_REQUEST}),
       "Server protocol error: code=SESSION_STATE, packet=LOGIN_REQUEST", ""},
      {"malformed login", message(PACKET_TYPE::ERROR, ProtocolError{ERROR_CODE::MALFORMED_REQUEST, PACKET_TYPE::LOGIN_REQUEST}),
       "Server protocol error: code=MALFORMED_REQUEST, packet=LOGIN_REQUEST", "Login request was malformed."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so a text left by an earlier row cannot pass for this one's result.
    client_session.login_status_text = {};
    ASSERT_TRUE(server.send(row.bytes));
    // The log is not cleared between rows, so a count of 1 works only while each row logs a line
    // of its own.
    ASSERT_TRUE(pump_until([&] { return log_count(row.logged) == 1; }));
    EXPECT_EQ(client_session.login_status_text, row.status);
  }
  // None of them closes the connection.
  pump_for(30);
  EXPECT_NE(client_session.server_peer, nullptr);
  EXPECT_EQ(server.client_disconnects(), 0);
}

// A server that keeps talking must not hold up quit: the close ends within its overall deadline
// whether or not the server completes the transport's close.
class Disconnect_Chatty : public Client_Session_Test, public ::testing::WithParamInterface<bool> {};

TEST_P(Disconnect_Chatty, ReturnsWithinItsDeadline) {
  const bool answers_transport = GetParam();
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(log_in(server));
  server.keep_sending(std::string{char(PACKET_TYPE::INPUT), 0, 0, 0}, answers_transport);
  // The client's frames see the stream (the fake server is the thread's now: no passes).
  log_.clear();
  // Runs until five frames have logged events, which proves the stream is reaching the client. The
  // bound of 2000 frames ends the loop if it never does.
  for (int frame = 0; frame < 2000 && perf_lines(log_.texts()).size() < 5; frame++) {
    network_messages();
    reset_temporary_storage();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Without this a server that never got going would let the close be timed against silence.
  ASSERT_GE(perf_lines(log_.texts()).size(), 5u);

  // Real time, not a fake clock: the test is about how long the call actually blocks.
  const auto started = std::chrono::steady_clock::now();
  disconnect();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Stopped only after the time is taken, so the server keeps sending through the whole close.
  server.stop_sending();

  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_EQ(client_session.server_peer, nullptr);
  EXPECT_GT(log_count("DISCONNECT_REQUEST"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, Disconnect_Chatty, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AnswersTheClose" : "NeverReads");
                         });

using Network_Start = Client_Session_Test;

TEST_F(Network_Start, FailsWhenNoBootstrapEntryResolvesAndReleasesBothHosts) {
  Client_Network_Config config;
  // All entries are overwritten, since one that resolved would let the start succeed. With an
  // empty host the log shows the address as ":40123".
  for (Socket_Address& entry : config.bootstrap_servers) entry = Socket_Address{"", 40123};
  client_network_configure(config);
  EXPECT_FALSE(init_client_network());
  // A failed start leaves neither the client's host nor the probe's behind, and the index of -1
  // below means that no entry is selected.
  EXPECT_EQ(client_session.client_host, nullptr);
  EXPECT_EQ(server_probe.probe_host, nullptr);
  EXPECT_EQ(client_session.selected_bootstrap_index, -1);
  // One line for each of the three entries, so a failure does not stop the search before the list
  // is through; the summary line follows once.
  EXPECT_EQ(log_count("Could not resolve bootstrap server :40123."), 3);
  EXPECT_EQ(log_count("Could not resolve any bootstrap server."), 1);
}

}  // namespace
}  // namespace client_network_test
