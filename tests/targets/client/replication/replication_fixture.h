#pragma once
// The fixture of the replication tests: empty client stores, a captured log, and `deliver`,
// which hands a message written with the generated codecs (the server's own encoding) to the
// client's dispatcher as the session's receive path does: from temporary storage, read head
// after the type byte. Blocks the records are filed into live in a chunk made here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace replication_testing {

// What the dispatcher left of the message: where its read head stopped and the failed flag.
struct Delivered {
  s64 readhead = 0;
  bool failed = false;
};

// A message opened with REPLICATION, the operation and the kind.
Packet replication_message(REPLICATION_TYPE operation, OBJECT_TYPE kind);
// A message of raw leading bytes (type byte included).
Packet raw_message(const std::vector<u8>& bytes);
void write_tile(Packet& packet, vec2l tile);

// A workshop's craft orders: an order in progress making `amount` bread, and its message.
constexpr u64 WORKSHOP_ID = 12;
constexpr vec2l WORKSHOP_POS{3, 9};
CraftOrder craft_order(u64 id, s32 amount);
Packet craft_message(REPLICATION_TYPE operation, const CraftOrder& order, u64 workshop_id = WORKSHOP_ID);

class Replication_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // `cut_to` keeps only that many bytes of the message.
  Delivered deliver(const Packet& message, s64 cut_to = -1);

  // Blocks in the chunk at the origin; `destroyed` sets their DESTROYED bit.
  Exchange* add_exchange(u64 id, vec2l pos, bool destroyed = false);
  Workshop* add_workshop(u64 id, vec2l pos, bool destroyed = false);
  // A working quorl in the client's creature store.
  Quorl* add_quorl(u64 id, u64 task_id);

  s64 log_total() const { return s64(log_.texts().size()); }
  std::vector<std::string> log_lines(std::string_view text) const;

  // The default objects are read from a root of the test's own and registered before the log
  // is watched: what a test counts is what its messages logged.
  Temporary_Game_Root root_;
  Captured_Log log_{VERBOSE, false};
};

}  // namespace replication_testing
