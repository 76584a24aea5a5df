// Replicated craft orders in the client's copy of a workshop: upsert and update overwrite the
// order of that id or append it, destroy moves the last order into the gap, and records for a
// workshop the client lacks, holds as DESTROYED, or that arrive cut change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "replication_fixture.h"

namespace replication_testing {
namespace craft_order_cases {

Packet craft_destroy(u64 order_id, u64 workshop_id = WORKSHOP_ID) {
  Packet packet = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::CRAFTORDER);
  packet_write(packet, workshop_id);
  write_tile(packet, WORKSHOP_POS);
  packet_write(packet, order_id);
  return packet;
}

std::vector<u64> order_ids(const Workshop* workshop) {
  std::vector<u64> ids;
  for (const CraftOrder& order : workshop->orders) ids.push_back(order.id);
  return ids;
}

using Replicated_Craft_Orders = Replication_Test;

TEST_F(Replicated_Craft_Orders, UpsertAndUpdateOverwriteOrAppendByIdAndDestroyFillsTheGap) {
  Workshop* workshop = add_workshop(WORKSHOP_ID, WORKSHOP_POS);
  deliver(craft_message(REPLICATION_TYPE::UPSERT, craft_order(1, 5)));
  deliver(craft_message(REPLICATION_TYPE::UPDATE, craft_order(2, 6)));  // not listed: appended
  deliver(craft_message(REPLICATION_TYPE::UPSERT, craft_order(3, 7)));
  deliver(craft_message(REPLICATION_TYPE::UPSERT, craft_order(1, 9)));  // listed: overwritten
  EXPECT_EQ(order_ids(workshop), (std::vector<u64>{1, 2, 3}));
  EXPECT_EQ(workshop->orders[0].amount, 9);
  EXPECT_EQ(workshop->orders[0].item_type, type_of<Bread>());
  EXPECT_EQ(workshop->orders[0].revision, 1u);

  deliver(craft_destroy(1));
  EXPECT_EQ(order_ids(workshop), (std::vector<u64>{3, 2}));
  deliver(craft_destroy(8));
  EXPECT_EQ(order_ids(workshop), (std::vector<u64>{3, 2}));
}

TEST_F(Replicated_Craft_Orders, RecordsThatMustNotReachTheWorkshopDoNot) {
  Workshop* workshop = add_workshop(WORKSHOP_ID, WORKSHOP_POS);
  Workshop* destroyed = add_workshop(WORKSHOP_ID + 1, {6, 9}, /*destroyed=*/true);
  deliver(craft_message(REPLICATION_TYPE::UPSERT, craft_order(1, 5)));

  struct Case {
    const char* name;
    std::function<Packet()> message;  // built as delivered: each delivery releases the frame storage
    s64 cut_to;
  };
  const Case cases[] = {
      {"a workshop the client lacks", [] { return craft_message(REPLICATION_TYPE::UPSERT, craft_order(2, 1), 77); }, -1},
      {"a cut upsert", [] { return craft_message(REPLICATION_TYPE::UPSERT, craft_order(2, 1)); }, 40},
      {"a cut update", [] { return craft_message(REPLICATION_TYPE::UPDATE, craft_order(1, 1)); }, 40},
      {"a cut destroy", [] { return craft_destroy(1); }, 3 + 8 + 16 + 4},
      {"a destroy for a workshop the client lacks", [] { return craft_destroy(1, 77); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.message(), c.cut_to);
    ASSERT_EQ(order_ids(workshop), (std::vector<u64>{1}));
    EXPECT_EQ(workshop->orders[0].amount, 5);
  }
  // A destroyed workshop takes no orders (its tile lies in the same chunk).
  Packet to_destroyed = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::CRAFTORDER);
  packet_write(to_destroyed, WORKSHOP_ID + 1);
  write_tile(to_destroyed, {6, 9});
  packet_write(to_destroyed, craft_order(4, 1));
  deliver(to_destroyed);
  EXPECT_EQ(destroyed->orders.count, 0);
  EXPECT_EQ(log_total(), 0);
}

}  // namespace craft_order_cases
}  // namespace replication_testing
