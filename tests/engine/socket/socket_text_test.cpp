// Pure helpers of the socket layer: disconnect-code text, the failure-log throttle, address
// resolution and the bounds a host is created within.
#include <gtest/gtest.h>

#include "engine/socket/socket.h"
#include "socket_test_support.h"

// The number is padded to eight digits, so code 0 gives eight zeros and not a single one.
TEST(SocketDisconnectText, CodesBecomeLowerCaseHexAfterThePrefix) {
  struct Row {
    const char* name;
    u32 code;
    const char* text;
  } rows[] = {
      {"zero", 0, "QRL:00000000"},
      {"mixed_digits", 0x1234ABCD, "QRL:1234abcd"},
      {"all_bits", 0xFFFFFFFF, "QRL:ffffffff"},
  };
  for (const Row& r : rows) EXPECT_EQ(socket_disconnect_debug_string(r.code), r.text) << r.name;
}

// Rejected text yields 0, the same value a real code of 0 would give, so a caller cannot tell the
// two apart by the result. The rows ending in "g" and in a space have the full twelve characters,
// so a length check alone would let them through; each of the eight digits has to be checked. Text
// after the eighth digit does not matter.
TEST(SocketDisconnectText, ParsingAcceptsEitherCaseAndRejectsEverythingElse) {
  struct Row {
    const char* name;
    const char* text;
    u32 code;
  } rows[] = {
      {"lower_case", "QRL:1234abcd", 0x1234ABCD},
      {"upper_case", "QRL:1234ABCD", 0x1234ABCD},
      {"trailing_text_ignored", "QRL:1234abcd and more", 0x1234ABCD},
      {"non_hex_eighth_digit", "QRL:1234abcg", 0},
      {"seven_digits_then_space", "QRL:1234abc ", 0},
      {"too_short", "QRL:1234", 0},
      {"no_prefix", "1234abcd", 0},
      {"wrong_prefix", "XRL:1234abcd", 0},
      {"empty", "", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(socket_disconnect_data_from_debug(r.text), r.code) << r.name;
}

// The argument is the running number of failures. 3 is the one logged count here that is not a
// power of two; after it the gaps double, so 5 to 7 stay silent and 8 logs, then 9 and 15 stay
// silent and 16 logs.
TEST(SocketFailureLog, FirstThreeThenPowersOfTwo) {
  struct Row {
    u64 count;
    bool logs;
  } rows[] = {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {6, false},
              {7, false}, {8, true}, {9, false}, {15, false}, {16, true}, {1024, true}};
  for (const Row& r : rows) EXPECT_EQ(socket_failure_should_log(r.count), r.logs) << "count=" << r.count;
}

TEST_F(Socket_Test, AddressResolutionKeepsTheCallersTextOnlyWhenItResolves) {
  struct Row {
    const char* name;
    const char* host;
    bool resolves;
  } rows[] = {
      {"ipv4_literal", "127.0.0.1", true},
      {"local_name", "localhost", true},
      {"empty", "", false},
      {"unresolvable_name", "no-such-host.invalid", false},
      {"malformed_literal", "127.0.0.300", false},
  };
  for (const Row& r : rows) {
    // Starts from a known text, so that a failed call which had overwritten or cleared the host
    // would show. The .invalid ending is reserved and never resolves in public DNS.
    Socket_Address address{"unchanged", 40123};
    EXPECT_EQ(socket_address_set_host(&address, r.host), r.resolves) << r.name;
    EXPECT_EQ(address.host, r.resolves ? r.host : "unchanged") << r.name;
  }
}

TEST_F(Socket_Test, HostsAreRefusedOutsideTheirBounds) {
  u16 port = 0;
  Socket_Host* server = make_server(4, 256, &port);  // 256 lanes is the largest allowed
  ASSERT_NE(server, nullptr);
  // Each row breaks one bound and keeps the other arguments valid, so a refusal points to that
  // bound. The lane and peer rows use a port other than the server's, since the bound port would
  // be a reason for refusal in itself.
  struct Row {
    const char* name;
    u16 port;
    s64 peers;
    s64 lanes;
  } rows[] = {
      {"port_zero", 0, 4, 2},
      {"no_lanes", static_cast<u16>(port + 1), 4, 0},
      {"too_many_lanes", static_cast<u16>(port + 1), 4, 257},
      {"no_peers", static_cast<u16>(port + 1), 0, 2},
      {"port_already_bound", port, 4, 2},
  };
  for (const Row& r : rows) EXPECT_EQ(socket_host_create_server(r.port, r.peers, r.lanes, 0, 0), nullptr) << r.name;
  EXPECT_EQ(socket_host_create_client(4, 0, 0, 0), nullptr);
  EXPECT_EQ(socket_host_create_client(4, 257, 0, 0), nullptr);
  EXPECT_EQ(socket_host_create_client(0, 2, 0, 0), nullptr);
  Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
  ASSERT_NE(client, nullptr);
  // The address points at the live server, so the first two refusals below can come only from the
  // lane count: 3 exceeds the client's 2, and 0 is none.
  Socket_Address address{"127.0.0.1", port};
  EXPECT_EQ(socket_host_connect(client, address, 3, 0), nullptr) << "more lanes than the host has";
  EXPECT_EQ(socket_host_connect(client, address, 0, 0), nullptr) << "no lanes";
  EXPECT_EQ(socket_host_connect(client, Socket_Address{"127.0.0.1", 0}, 2, 0), nullptr) << "port 0";
  EXPECT_EQ(socket_host_connect(client, Socket_Address{"no-such-host.invalid", port}, 2, 0), nullptr);
  // Only the unresolvable name may leave this line, and exactly once; the refusals before it are
  // for other reasons.
  EXPECT_EQ(log_count("ENet could not resolve connection endpoint no-such-host.invalid:"), 1);
}

// The client has no connection, so no event cuts a wait short and the sleep counter can be checked
// exactly. Timeout 0 adds nothing, 1 adds one sleep, and 3 adds three more, which gives before +
// 4. A quiet call returns 0 and leaves the event type at NONE, while a null host or null event
// returns -1.
TEST_F(Socket_Test, ServiceWaitsOneMillisecondPerPassAndNeverForTimeoutZero) {
  Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
  ASSERT_NE(client, nullptr);
  Socket_Event event;
  u64 before = socket_host_service_sleeps(client);
  EXPECT_EQ(socket_host_service(client, &event, 0), 0);
  EXPECT_EQ(socket_host_service_sleeps(client), before);
  EXPECT_EQ(socket_host_service(client, &event, 1), 0);
  EXPECT_EQ(socket_host_service_sleeps(client), before + 1);
  EXPECT_EQ(socket_host_service(client, &event, 3), 0);
  EXPECT_EQ(socket_host_service_sleeps(client), before + 4);
  EXPECT_EQ(event.type, Socket_Event_Type::NONE);
  EXPECT_EQ(socket_host_service(nullptr, &event, 0), -1);
  EXPECT_EQ(socket_host_service(client, nullptr, 0), -1);
}
