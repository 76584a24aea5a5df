/*
 * Checks the text that packet logging produces: the label taken from a packet's leading bytes, the
 * description of a peer, and the trace lines that combine them with time, frame, channel and size.
 * Trace output depends on process-wide state (clock, frame count and the log file's open flag), so
 * small guard types set it for one test and reset it on scope exit. Lines are captured at a chosen
 * log level and compared as text. The last test covers the headers themselves, writing a
 * replication header and reading a bare type byte.
 */
#include "networking/packet_diagnostics.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/log/log_file.h"
#include "engine/metrics.h"
#include "engine/timing.h"
#include "support/log_capture.h"
#include "networking/messages.h"

namespace {

// Each label grows by one part per leading byte that its packet type uses. A missing part reads
// Malformed, and an unknown value is printed as a number instead of being rejected. For example,
// {8, 3, 42} gives REPLICATION, DESTROY, then the out of range text for 42.
TEST(PacketLabel, NamesPacketsByTheirLeadingBytes) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    const char* label;
  } cases[] = {
      {"empty", {}, "Malformed"},
      {"error, one byte", {1}, "ERROR/Malformed"},
      {"error, two bytes", {1, 1}, "ERROR/Malformed"},
      {"error", {1, 1, 4}, "ERROR/MALFORMED_REQUEST/LOGIN_REQUEST"},
      {"hello", {2, 0, 1, 14, 1}, "HELLO"},
      {"hello reply, short", {3}, "HELLO_REPLY/Malformed"},
      {"hello reply", {3, 2}, "HELLO_REPLY/OUTDATED_CLIENT"},
      {"login request", {4}, "LOGIN_REQUEST"},
      {"login reply, short", {5}, "LOGIN_REPLY/Malformed"},
      {"login reply", {5, 6}, "LOGIN_REPLY/INVALID_CREDENTIALS"},
      {"handoff", {6}, "CLIENT_HANDOFF"},
      {"handoff request", {7, 1}, "CLIENT_HANDOFF_REQUEST"},
      {"replication, one byte", {8}, "REPLICATION/Malformed"},
      {"replication, two bytes", {8, 1}, "REPLICATION/UPSERT"},
      {"replication", {8, 1, 7, 99}, "REPLICATION/UPSERT/PLAYER"},
      {"replication, unknown kind", {8, 3, 42}, "REPLICATION/DESTROY/(enum out of range: 42)"},
      {"input", {11}, "INPUT"},
      {"none", {0}, "NONE"},
      {"chunk snapshot end", {9}, "CHUNK_SNAPSHOT_END"},
      {"topology", {10}, "TOPOLOGY_SNAPSHOT"},
      {"rpc ignores the call id", {12, 5, 0}, "RPC"},
      {"rpc event", {13}, "RPC_EVENT"},
      {"unknown", {200}, "(enum out of range: 200)"},
  };
  for (const Case& c : cases) {
    // Exact-size heap copy: a read past the size is caught by the sanitizers.
    std::vector<u8> bytes = c.bytes;
    // An empty packet is passed as a null pointer with size 0, so the size must be checked before
    // the first byte is read.
    EXPECT_EQ(log_packet_label(bytes.empty() ? nullptr : bytes.data(), s64(bytes.size())), c.label) << c.name;
  }
  // The byte 8 would be labelled REPLICATION if it were read, so these two calls show that a zero
  // or negative size wins over a valid pointer.
  u8 one = 8;
  EXPECT_EQ(log_packet_label(&one, 0), "Malformed");
  EXPECT_EQ(log_packet_label(&one, -5), "Malformed");
}

TEST(PacketLabel, PeerText) {
  // The connect value is printed in decimal: 0x90007 is 9 * 65536 + 7 = 589831.
  Packet_Peer_Info peer{"127.0.0.1", 40123, "CONNECTED", 7, 9, 0x90007};
  EXPECT_EQ(log_peer_string(&peer), "127.0.0.1:40123 state=CONNECTED outgoing=7 incoming=9 connect=589831");
  EXPECT_EQ(log_peer_string(nullptr), "peer=null");
}

// Pins time to 2.5 and the frame to 77 so that log lines can be matched exactly. The destructor
// clears both, which keeps the fixed values from leaking into later tests.
struct Fixed_Clock {
  Fixed_Clock() {
    set_process_clock_for_testing([] { return 2.5; });
    set_metric_frame_count(77);
  }
  ~Fixed_Clock() {
    set_process_clock_for_testing(nullptr);
    set_metric_frame_count(0);
  }
};

// log_packet writes only while the session file is open; the test stands in for an open file.
struct Open_Log_File {
  // The initialiser saves the old flag before the body overwrites it, and the destructor restores
  // it even when an assertion leaves the scope early.
  explicit Open_Log_File(bool open) : saved(log_file.initialized.load()) { log_file.initialized = open; }
  ~Open_Log_File() { log_file.initialized = saved; }
  bool saved;
};

TEST(PacketTrace, PacketLinesNeedVeryVerboseAndAnOpenLogFile) {
  Fixed_Clock clock;
  u8 bytes[] = {5, 1};
  Packet_Peer_Info peer{"10.0.0.2", 4000, "CONNECTED", 1, 2, 3};
  struct Case {
    const char* name;
    Project_Log_Level level;
    bool file_open;
    size_t lines;
  } cases[] = {{"normal", NORMAL, true, 0},
               {"verbose", VERBOSE, true, 0},
               {"very verbose, no file", VERY_VERBOSE, false, 0},
               {"very verbose", VERY_VERBOSE, true, 1}};
  // Only the last case meets both conditions; each of the others lacks the level or the open file
  // and must give no line.
  for (const Case& c : cases) {
    Captured_Log log(c.level);
    {
      // The inner scope puts the flag back before the captured lines are examined.
      Open_Log_File file(c.file_open);
      log_packet("OUT", &peer, 0, bytes, 2);
    }
    std::vector<std::string> texts = log.texts();
    // This has to be an ASSERT because texts[0] is indexed below.
    ASSERT_EQ(texts.size(), c.lines) << c.name;
    if (c.lines) {
      // The bytes {5, 1} decode to LOGIN_REPLY/OK. Searching for a substring leaves room for a
      // prefix before the matched text.
      EXPECT_NE(texts[0].find("[Network] [2.5 frame=77] OUT peer=(10.0.0.2:4000 state=CONNECTED outgoing=1 incoming=2 "
                              "connect=3) channel=0 bytes=2 packet=LOGIN_REPLY/OK\n"),
                std::string::npos)
          << texts[0];
    }
  }
}

TEST(PacketTrace, ConsoleLineAndConnectionLine) {
  Fixed_Clock clock;
  u8 bytes[] = {8, 2, 3};
  {
    Captured_Log log(VERY_VERBOSE);
    // No Open_Log_File is used here: the line is expected on the console sink.
    log_packet_diagnostic("IN", 1, bytes, 3);
    std::vector<Captured_Log_Line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sink, Captured_Log_Line::CONSOLE);
    EXPECT_NE(lines[0].text.find("[2.5.3] frame=77 IN channel=1 bytes=3 packet=REPLICATION/UPDATE/ENTITY"), std::string::npos)
        << lines[0].text;
  }
  {
    // One level lower, the same call must stay silent.
    Captured_Log log(VERBOSE);
    log_packet_diagnostic("IN", 1, bytes, 3);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // Connection events are logged even at NORMAL, and a null peer is written as peer=null inside
    // the parentheses.
    Captured_Log log(NORMAL);
    log_connection("CONNECT", nullptr);
    ASSERT_EQ(log.count_containing("transport.connection t=2.5 frame=77 event=CONNECT peer=(peer=null)."), 1u)
        << (log.texts().empty() ? "" : log.texts()[0]);
  }
}

TEST(MessageHeaders, ReplicationHeaderAndCheckedTypeByte) {
  // Packet buffers come from temporary storage here, which the reset at the end of the test
  // releases.
  Push_Allocator temporary{temporary_allocator()};
  Packet w;
  packet_begin_replication(w, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEMSTACK);
  ASSERT_EQ(w.writehead, 3);
  // One byte each for the packet type, the replication type and the object type: REPLICATION 8,
  // UPSERT 1, ITEMSTACK 5.
  EXPECT_EQ(std::vector<u8>(w.buffer, w.buffer + 3), (std::vector<u8>{8, 1, 5}));

  u8 unknown = 250;
  Packet r;
  init_packet_to_read(r, &unknown, 1);
  PACKET_TYPE type = PACKET_TYPE::NONE;
  EXPECT_TRUE(read_message_header_checked(r, &type));
  EXPECT_EQ(u8(type), 250);  // stored as read; dispatch decides
  // The single byte is already consumed, so the second read runs out of data and marks the packet
  // failed.
  EXPECT_FALSE(read_message_header_checked(r, &type));
  EXPECT_TRUE(r.failed);
  reset_temporary_storage();
}

}  // namespace
