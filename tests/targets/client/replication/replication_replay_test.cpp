// The golden replication stream (recorded from a server scenario by the disabled
// Replication_Stream_Recording test under tests/scenarios, which says how to refresh it) replayed
// into fresh client stores through handle_replication: the canonical dump of the stores equals
// the golden dump, the generic decoder's reading of the same messages, line by line. The stream
// holds a flag, sowing, a quorl hauling logs into a stockpile and an exchange trade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "game/world/chunk.h"
#include "networking/packet/packet.h"
#include "replication_fixture.h"
#include "support/server_process/server_process.h"
#include "targets/client/replication/client_store_dump.h"
#include "targets/client/replication/replication.h"

namespace replication_replay_test {
namespace {

// The recorded world: one unit of 2 x 2 chunks from chunk (-1, -1), every chunk watched.
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr const char* GOLDEN_DIR = "/tests/targets/client/replication/golden/";

// The stream's messages: each a u32 little-endian length, then its bytes. False when cut.
bool split_stream(const std::string& bytes, std::vector<std::string>* messages) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const auto* p = reinterpret_cast<const u8*>(bytes.data() + at);
    const size_t size = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;
    at += 4;
    if (bytes.size() - at < size) return false;
    messages->push_back(bytes.substr(at, size));
    at += size;
  }
  return true;
}

// The first lines that differ, each side's in turn, as both dumps are sorted alike.
std::string first_differences(const std::vector<std::string>& client, const std::vector<std::string>& golden) {
  std::string text;
  s64 shown = 0;
  for (size_t i = 0; i < std::max(client.size(), golden.size()) && shown < 5; i++) {
    if (i < client.size() && i < golden.size() && client[i] == golden[i]) continue;
    text += "line " + std::to_string(i) + "\n  client: " + (i < client.size() ? client[i] : "(none)") +
            "\n  golden: " + (i < golden.size() ? golden[i] : "(none)") + "\n";
    shown++;
  }
  return text + std::to_string(client.size()) + " client lines, " + std::to_string(golden.size()) + " golden lines";
}

s64 count_lines(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
  });
}

class Replication_Replay : public replication_testing::Replication_Test {};

TEST_F(Replication_Replay, TheGoldenStreamLeavesTheGoldenDumpInTheClientStores) {
  const char* source = std::getenv("QUORLS_TEST_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "QUORLS_TEST_SOURCE_DIR is not set";
  const std::string dir = std::string(source) + GOLDEN_DIR;
  std::vector<std::string> messages;
  ASSERT_TRUE(split_stream(read_file(dir + "replication_stream.bin"), &messages)) << "a cut stream file";
  const std::vector<std::string> golden = lines_of(read_file(dir + "replication_dump.txt"));
  ASSERT_FALSE(messages.empty());
  ASSERT_FALSE(golden.empty());
  // What the golden dump must hold for the replay to cover the scenario's kinds of change.
  EXPECT_GE(count_lines(golden, "Block ", "Flag {"), 2);
  EXPECT_GE(count_lines(golden, "Block ", "Wheat {"), 1);
  EXPECT_EQ(count_lines(golden, "Block ", "Exchange {"), 1);
  EXPECT_GE(count_lines(golden, "Transaction ", ""), 1);
  EXPECT_GE(count_lines(golden, "Stockpile ", ""), 1);
  EXPECT_GE(count_lines(golden, "Item ", "item_type=Log"), 1);
  EXPECT_GE(count_lines(golden, "Entity ", "Quorl {"), 2);

  for (s64 y = UNIT_MIN.y; y < UNIT_MIN.y + UNIT_CHUNKS; y++)
    for (s64 x = UNIT_MIN.x; x < UNIT_MIN.x + UNIT_CHUNKS; x++) ASSERT_NE(init_chunk(make_chunk_key(x, y)), nullptr);
  for (const std::string& message : messages) {
    ASSERT_FALSE(message.empty());
    ASSERT_EQ(u8(message[0]), u8(PACKET_TYPE::REPLICATION));
    Packet packet;
    init_packet_to_read(packet, reinterpret_cast<const u8*>(message.data()), s64(message.size()));
    packet.readhead = 1;
    handle_replication(packet);
    EXPECT_FALSE(packet.failed) << "a recorded message did not read whole";
    reset_temporary_storage();
  }
  const std::vector<std::string> client = client_store_lines();
  EXPECT_TRUE(client == golden) << first_differences(client, golden);
}

}  // namespace
}  // namespace replication_replay_test
