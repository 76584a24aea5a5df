// Replicated tasks: upsert by id, whole-record updates of the same kind only, and the end of a
// task freeing its quorl in the client's copy; cut records and unknown kinds change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "replication_fixture.h"
#include "engine/array.h"
#include "engine/strings.h"
#include "game/model/task_manager.h"
#include "targets/client/replication/replicated_stores.h"

namespace replication_testing {
namespace task_cases {

// Sends task records to the client's task storage and checks the result by looking the id up again
// and counting what is stored. A message holds a three-byte header, a kind byte and then the
// record; task_message takes the kind from its template argument, so the record's own task_type
// has no say in that byte. An upsert replaces what is stored under the id, an update needs a
// stored task of the same kind, and a destroy names a quorl to set idle as well as the task.
// Gather tasks with differing bush ids show which record was kept.
template <typename Kind>
Packet task_message(REPLICATION_TYPE operation, const Kind& record) {
  Packet packet = replication_message(operation, OBJECT_TYPE::TASK);
  packet_write(packet, u8(task_type_to_index(type_of<Kind>())));
  packet_write(packet, record);
  return packet;
}

// The quorl id comes before the task id, so a message cut near its end can still hold a full quorl
// id.
Packet task_destroy(u8 kind, u64 quorl_id, u64 task_id) {
  Packet packet = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK);
  packet_write(packet, kind);
  packet_write(packet, quorl_id);
  packet_write(packet, task_id);
  return packet;
}

// children is taken by reference because the task holds just a view of it: the caller's vector
// must live until task_message has written the record. A by-value parameter would be gone once the
// task is returned.
TradeRunTask trade_run(u64 id, TRADE_RUN_STATE state, std::vector<task_id>& children) {
  TradeRunTask task;
  task.task.id = task_id{id};
  task.task.state = TASK_STATE::RUNNING;
  task.task.children = array_view(children.data(), s64(children.size()));
  task.trade_state = state;
  task.cartid = entity_id{77};
  task.exchange_pos = world_tile{{40, 41}};
  return task;
}

GatherTask gather(u64 id, u64 bush) {
  GatherTask task;
  task.task.id = task_id{id};
  task.bushid = block_id{bush};
  return task;
}

s64 stored_count() { return client_task_storage()->count; }

using Replicated_Tasks = Replication_Test;

TEST_F(Replicated_Tasks, AnUpdateReplacesTheWholeRecordOfTheSameKind) {
  std::vector<task_id> children = {task_id{5}, task_id{6}};
  deliver(task_message(REPLICATION_TYPE::UPSERT, trade_run(10, TRADE_RUN_STATE::OUTBOUND, children)));
  std::vector<task_id> fewer = {task_id{6}};
  // Two children become one, so the update has to replace the stored list as well as the state.
  deliver(task_message(REPLICATION_TYPE::UPDATE, trade_run(10, TRADE_RUN_STATE::RETURNING, fewer)));

  TradeRunTask* stored = task_as<TradeRunTask>(get_task(10));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->trade_state, TRADE_RUN_STATE::RETURNING);
  EXPECT_EQ(stored->cartid, entity_id{77});
  EXPECT_EQ(stored->exchange_pos.x, 40);
  // The children are the store's own copy: the message's storage is gone by now.
  ASSERT_EQ(stored->task.children.count, 1);
  EXPECT_EQ(stored->task.children[0], task_id{6});
  EXPECT_EQ(stored_count(), 1);
}

TEST_F(Replicated_Tasks, RecordsThatMustNotChangeTheStoreDoNot) {
  deliver(task_message(REPLICATION_TYPE::UPSERT, gather(20, 3)));

  // Messages are built as they are delivered: each delivery releases the frame's storage.
  struct Case {
    const char* name;
    std::function<Packet()> message;
    s64 cut_to;
  };
  // Task 20 is stored as a gather task. An update of another kind must not replace it, although an
  // upsert may.
  auto hunt_for_gather_id = [] {
    HuntTask hunt;
    hunt.task.id = task_id{20};
    hunt.target = entity_id{99};
    return task_message(REPLICATION_TYPE::UPDATE, hunt);
  };
  // Puts a chosen kind byte in front of a gather record for id 20 with bush 5. If the byte were
  // not checked, the stored bush could turn from 3 to 5.
  auto with_kind_byte = [](REPLICATION_TYPE operation, u8 kind) {
    return [operation, kind] {
      Packet packet = replication_message(operation, OBJECT_TYPE::TASK);
      packet_write(packet, kind);
      packet_write(packet, gather(20, 5));
      return packet;
    };
  };
  // The record starts at byte 4, so the cut at 20 leaves 16 bytes of it and the cut at 30 leaves
  // 26. The destroy stops at byte 16, after the header, the kind, the quorl id and half of the
  // task id.
  const Case cases[] = {
      {"another kind's record for the id", hunt_for_gather_id, -1},
      {"an update for an id not stored", [] { return task_message(REPLICATION_TYPE::UPDATE, gather(21, 6)); }, -1},
      {"a kind byte past the last kind", with_kind_byte(REPLICATION_TYPE::UPSERT, 20), -1},
      {"kind byte 0", with_kind_byte(REPLICATION_TYPE::UPDATE, 0), -1},
      {"a cut upsert", [] { return task_message(REPLICATION_TYPE::UPSERT, gather(22, 7)); }, 20},
      {"a cut update", [] { return task_message(REPLICATION_TYPE::UPDATE, gather(20, 8)); }, 30},
      {"a destroy cut before the task id", [] { return task_destroy(7, 0, 20); }, 3 + 1 + 8 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.message(), c.cut_to);
    GatherTask* stored = task_as<GatherTask>(get_task(20));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->bushid, block_id{3});
    EXPECT_EQ(get_task(21), nullptr);
    EXPECT_EQ(get_task(22), nullptr);
    EXPECT_EQ(stored_count(), 1);
  }
  EXPECT_EQ(log_total(), 0);
}

// The kind byte before the record decides its layout, whatever the record's own kind reference
// claims: a record stored as one kind never reads as a larger one.
TEST_F(Replicated_Tasks, TheKindByteDecidesTheStoredKind) {
  GatherTask lying = gather(25, 3);
  // The record now claims another kind, but task_message still writes the gather kind byte, which
  // is the one that must win for both the upsert and the update.
  lying.task.task_type = type_of<ExchangeDepositTask>();
  deliver(task_message(REPLICATION_TYPE::UPSERT, lying));
  Task* stored = get_task(25);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->task_type, type_of<GatherTask>());
  EXPECT_EQ(task_as<GatherTask>(stored)->bushid, block_id{3});

  deliver(task_message(REPLICATION_TYPE::UPDATE, lying));
  EXPECT_EQ(get_task(25)->task_type, type_of<GatherTask>());
  reset_client_task_storage();
  EXPECT_EQ(stored_count(), 0);
}

TEST_F(Replicated_Tasks, AnUnknownKindByteIsSkippedWithoutFailingThePacket) {
  Packet message = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TASK);
  packet_write(message, u8(20));
  packet_write(message, gather(21, 4));
  const Delivered delivered = deliver(message);
  EXPECT_FALSE(delivered.failed);
  // Three header bytes and the kind byte make 4: the record behind an unknown kind is left unread.
  EXPECT_EQ(delivered.readhead, 4);
}

// A repeated upsert replaces the record of that id, whatever its kind, so the id names one
// record and a destroy leaves none behind.
TEST_F(Replicated_Tasks, ARepeatedUpsertReplacesTheStoredRecord) {
  deliver(task_message(REPLICATION_TYPE::UPSERT, gather(30, 1)));
  deliver(task_message(REPLICATION_TYPE::UPSERT, gather(30, 2)));
  EXPECT_EQ(stored_count(), 1);
  GatherTask* stored = task_as<GatherTask>(get_task(30));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->bushid, block_id{2});

  HuntTask hunt;
  hunt.task.id = task_id{30};
  hunt.target = entity_id{12};
  // Unlike an update, an upsert may change the kind. The hunt task takes over id 30 and the gather
  // task must go, or one id would name two records.
  deliver(task_message(REPLICATION_TYPE::UPSERT, hunt));
  EXPECT_EQ(stored_count(), 1);
  ASSERT_NE(task_as<HuntTask>(get_task(30)), nullptr);

  deliver(task_destroy(8, 0, 30));
  EXPECT_EQ(get_task(30), nullptr);
  EXPECT_EQ(stored_count(), 0);
  // The walk counts records by itself, so it would also find a leftover that the lookup and the
  // stored count do not show.
  s64 left = 0;
  for_each_stored_task(*client_task_storage(), [&](Task&) { left++; });
  EXPECT_EQ(left, 0);
}

TEST_F(Replicated_Tasks, TheEndOfATaskIdlesItsQuorlInTheClientCopy) {
  deliver(task_message(REPLICATION_TYPE::UPSERT, gather(40, 1)));
  deliver(task_message(REPLICATION_TYPE::UPSERT, gather(41, 1)));
  // Both quorls start as assigned woodcutters tied to the given task, which is the state that a
  // destroy naming the quorl has to undo.
  Quorl* worker = add_quorl(500, 40);
  Quorl* bystander = add_quorl(501, 41);
  ASSERT_NE(worker, nullptr);

  // Quorl id 0: only the task goes.
  deliver(task_destroy(7, 0, 41));
  EXPECT_EQ(get_task(41), nullptr);
  EXPECT_EQ(bystander->state, QUORL_STATE::WOODCUTTING);
  EXPECT_TRUE(bystander->assigned);

  deliver(task_destroy(7, 500, 40));
  EXPECT_EQ(get_task(40), nullptr);
  EXPECT_EQ(worker->state, QUORL_STATE::IDLE);
  EXPECT_EQ(worker->taskid, task_id{0});
  EXPECT_FALSE(worker->assigned);

  // A quorl and a task the client does not hold: nothing happens.
  deliver(task_destroy(7, 999, 998));
  EXPECT_EQ(log_total(), 0);
}

TEST_F(Replicated_Tasks, ACutDestroyLeavesTaskAndQuorlAlone) {
  deliver(task_message(REPLICATION_TYPE::UPSERT, gather(50, 1)));
  Quorl* worker = add_quorl(600, 50);
  ASSERT_NE(worker, nullptr);
  const Packet message = task_destroy(7, 600, 50);
  // With one byte missing, the quorl id is complete but the task id is not. Idling the quorl
  // before the task id is known to be whole would leave it idle while its task lives on.
  deliver(message, message.writehead - 1);
  EXPECT_NE(get_task(50), nullptr);
  EXPECT_EQ(worker->state, QUORL_STATE::WOODCUTTING);
  EXPECT_EQ(worker->taskid, task_id{50});
  EXPECT_TRUE(worker->assigned);
}

TEST_F(Replicated_Tasks, StringsAreKeptAndTheResetEmptiesTheStorage) {
  ExchangeDepositTask deposit;
  deposit.task.id = task_id{60};
  // The message's storage is released on delivery, so the name read back below must be the store's
  // own copy.
  deposit.item_type_name = string_view_of("Berry");
  deposit.amount = 4;
  deliver(task_message(REPLICATION_TYPE::UPSERT, deposit));
  ExchangeDepositTask* stored = task_as<ExchangeDepositTask>(get_task(60));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->item_type_name.view(), "Berry");
  EXPECT_EQ(stored->amount, 4);

  // With a second kind stored, the reset has to clear tasks of both kinds.
  deliver(task_message(REPLICATION_TYPE::UPSERT, gather(61, 1)));
  reset_client_task_storage();
  EXPECT_EQ(stored_count(), 0);
  EXPECT_EQ(get_task(60), nullptr);
  EXPECT_EQ(get_task(61), nullptr);
}

}  // namespace task_cases
}  // namespace replication_testing
