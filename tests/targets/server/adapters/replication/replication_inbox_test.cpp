// The replication inbox and its flush on a real database and a real world, with recording
// senders: what one flush period's committed changes send, merged per object, and how the
// pending destroys tell the clients before the store and the world let the object go.
#include <string>
#include <vector>

#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/players/player_loans.h"
#include "support/log_capture.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"
#include "targets/server/adapters/replication/replication_inbox.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/server_ports.h"

namespace replication_inbox_test {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// Pushes lists of committed changes through the consumer, the inbox and the flush, and compares
// the text lines that the recording senders leave in `sent`. Changes are merged in the inbox until
// a flush sends and empties it, while the destroys of blocks, items, creatures and tasks wait in a
// separate pending list that is retried before the flush. The tests share global ports, inbox and
// pending list with the server code, so the fixture resets them around each test. Later tests look
// at the inbox, the database and the world directly to check merging, marking and the order of a
// destroy's steps.
CommittedWorldChange change(Kind kind, Op operation, u64 id, u64 scope_id = 0) {
  CommittedWorldChange c;
  c.kind = kind;
  c.operation = operation;
  c.id = id;
  c.revision = 1;
  c.scope_id = scope_id;
  return c;
}

// Every send the senders were asked for, in order, and one line per step of a destroy.
std::vector<std::string> sent;
// The owner's session peer: any address the senders can tell from null.
char owner_peer_storage;
Socket_Peer* const OWNER_PEER = reinterpret_cast<Socket_Peer*>(&owner_peer_storage);

// A null peer is how the senders are asked for all subscribers, so the recorded line shows whether
// a send was aimed at the owner alone.
const char* to(Socket_Peer* peer) { return peer ? " owner" : " subscribers"; }

// Starts from the default port and replaces the senders these tests watch with ones that write a
// line to `sent`. Those with a result report success, so the caller treats the object as sent.
Replication_Send_Port recording_port() {
  Replication_Send_Port port = default_replication_send_port();
  port.init_block_by_id = [](u64 id, Socket_Peer* peer) {
    sent.push_back(tprint("init_block %%", id, to(peer)));
    return true;
  };
  port.init_item_by_id = [](u64 id, Socket_Peer* peer) {
    sent.push_back(tprint("init_item %%", id, to(peer)));
    return true;
  };
  port.init_entity_by_id = [](u64 id, Socket_Peer* peer) {
    sent.push_back(tprint("init_entity %%", id, to(peer)));
    return true;
  };
  // Recorded under another name than init_item, so a row can tell a send by stack pointer, used
  // after a move, from a send by id, used after a creation.
  port.init_item = [](const ItemStack* stack, Socket_Peer* peer) {
    sent.push_back(tprint("init_item_slot %%", stack->id, to(peer)));
    return true;
  };
  port.update_block = [](const Block* block) { sent.push_back(tprint("update_block %", block->id)); };
  port.update_item = [](const ItemStack* stack) { sent.push_back(tprint("update_item %", stack->id)); };
  port.update_task = [](const Task* task) { sent.push_back(tprint("update_task %", static_cast<u64>(task->id))); };
  port.init_task_with_children = [](const Task* root) {
    sent.push_back(tprint("init_tree %", static_cast<u64>(root->id)));
  };
  // The type pointer may be null, which is written as "none" instead of being followed.
  port.destroy_task = [](u64 quorl, const Type_Info* type, u64 id) {
    sent.push_back(tprint("destroy_task % % %", quorl, type ? type->name : "none", id));
  };
  port.init_craftorder = [](u64 workshop, vec2l pos, const CraftOrder* order) {
    sent.push_back(tprint("init_craftorder % (%,%) %", workshop, pos.x, pos.y, order->id));
  };
  port.update_craftorder = [](u64 workshop, vec2l pos, const CraftOrder* order) {
    sent.push_back(tprint("update_craftorder % (%,%) %", workshop, pos.x, pos.y, order->id));
  };
  port.destroy_craftorder = [](u64 workshop, vec2l pos, u64 id) {
    sent.push_back(tprint("destroy_craftorder % (%,%) %", workshop, pos.x, pos.y, id));
  };
  port.destroy_block_by_id = [](u64 id) {
    sent.push_back(tprint("destroy_block %", id));
    return true;
  };
  port.destroy_item = [](const ItemStack* stack) { sent.push_back(tprint("destroy_item %", stack->id)); };
  port.destroy_entity = [](const Entity* entity) {
    sent.push_back(tprint("destroy_entity %", static_cast<u64>(entity->id)));
  };
  // One entity reaches one recipient in a packet of its own.
  port.queue_entity_update = [](u64 id, Replication_Entity_Update_Stats* stats) {
    sent.push_back(tprint("queue_entity %", id));
    // The flush logs what it finds in these statistics, so the fake has to fill them as a real
    // batch would.
    stats->entities++;
    stats->records++;
    stats->subscriber_fanout++;
    return true;
  };
  port.flush_entity_updates = [](Replication_Entity_Update_Stats* stats) {
    // One packet for each record at a made-up 70 bytes: two queued creatures give packets=2,
    // bytes=140 and max_packet_bytes=70.
    stats->packets = stats->records;
    stats->bytes = stats->records * 70;
    if (stats->records > 0) stats->max_packet_bytes = 70;
  };
  port.broadcast = [](const Packet& packet) {
    std::string bytes;
    // Writes the bytes as decimals up to the write head. In the moved stack's row the last eight
    // are its id, lowest byte first: 44 + 1 * 256 = 300.
    for (s64 i = 0; i < packet.writehead; i++) bytes += (i ? " " : "") + std::to_string(packet.buffer[i]);
    sent.push_back("broadcast " + bytes);
  };
  return port;
}

// Adds the replication side to the task store's database and world: recording senders, one player
// with a session, and helpers that place blocks and run a frame.
class Replication_Inbox_Test : public Task_Store_Test {
 protected:
  static constexpr u64 QUORL = 100;

  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    reset_server_persistence_state(db());
    reset_server_world_change_consumers();
    // From here on a consumed change can both enter the inbox and mark its object to be written to
    // this database.
    install_world_change_consumer(&db());
    saved_parts_ = server_parts_port;
    replication_send_port = recording_port();
    // OWNER is the one player with a session; a lookup for another player gives null.
    server_parts_port.player_session_peer = [](u64 player) { return player == OWNER ? OWNER_PEER : nullptr; };
    server_parts_port.send_player_contract_upsert = [](Socket_Peer*, const PlayerContract& contract) {
      sent.push_back(tprint("contract %", static_cast<u64>(contract.id)));
    };
    // A loan change goes out as the owner's list of loans, so the number of loans is what gets
    // recorded.
    server_parts_port.send_loan_snapshot = [](Socket_Peer*, const PlayerLoan*, s64 count) {
      sent.push_back(tprint("loans %", count));
    };
    sent.clear();
  }
  void TearDown() override {
    reset_server_world_change_consumers();
    // Takes the database away from the pending destroys, so that none of them can reach it once
    // the test is over.
    set_pending_destroy_database(nullptr);
    replication_send_port = default_replication_send_port();
    server_parts_port = saved_parts_;
    player_contracts.clear();
    player_loans.clear();
    if (!IsSkipped()) reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

  // One frame as the server runs it after a tick's commits: the destroys, then the flush.
  static s64 frame(const std::vector<CommittedWorldChange>& changes) {
    consume_committed_world_changes(changes.data(), static_cast<s64>(changes.size()));
    // The retry sends the waiting destroys itself, and they are not part of the returned number. A
    // block updated and then destroyed therefore gives one DESTROY line and a count of 0.
    retry_pending_server_destroys();
    return flush_server_committed_replication_changes();
  }

  // Kind is the block's own type here and hides the alias of the same name above. The record is
  // filled in as a local copy and inserted into the chunk that covers its position.
  template <typename Kind>
  Kind* place(Kind record, u64 id, world_tile pos) {
    record.block.id = id;
    record.block.owner_id = OWNER;
    record.block.pos = pos;
    record.block.health = 10;
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_chunk(pos)), record)) << "block " << id;
    // Looked up again by id, so a test changes the stored block and not the local record. The cast
    // relies on `block` being at the start of the type.
    return reinterpret_cast<Kind*>(get_block_raw(id));
  }
  Workshop* workshop_with_order(u64 id, world_tile pos, u64 order_id) {
    Workshop record{};
    CraftOrder order{};
    order.id = order_id;
    order.amount = 1;
    // The order has to be in the record before place() stores it, since the caller's copy is not
    // used afterwards.
    array_add(record.orders, order);
    return place(record, id, pos);
  }

 private:
  Server_Parts_Port saved_parts_{};
};

// Each row is one flush period: its changes in commit order, then what the clients are sent and
// the flush's count. Every row starts from the same world.
TEST_F(Replication_Inbox_Test, OneFlushPeriodTable) {
  quorl(QUORL);
  place(Wall{}, 400, tile(10, 10));
  const u64 ground = stack(300, &type_info_Berry, 5, spare_tile());
  workshop_with_order(401, tile(14, 10), 77);
  // The same order id as in the first workshop, so only the change's scope_id, the workshop, can
  // tell the two orders apart.
  workshop_with_order(402, tile(18, 10), 77);
  // The tree has two levels below its root: the parent holds a and b, and a holds the grandchild.
  // The expected order is thus grandchild, a, b, parent.
  BuildTask* parent = root(BuildTask{}, tile(4, 4));
  const u64 parent_id = task_id_of(parent->task);
  const u64 child_a = task_id_of(child(parent_id, BuildsiteHaulTask{}, tile(5, 4))->task);
  const u64 child_b = task_id_of(child(parent_id, BuildsiteHaulTask{}, tile(6, 4))->task);
  const u64 grandchild = task_id_of(child(child_a, BuildsiteHaulTask{}, tile(7, 4))->task);
  WoodCutTask* saved = root(WoodCutTask{}, tile(8, 4));
  // Saved, so the stored revision equals the task's own; its row shows that this does not keep an
  // update from the clients.
  save(&saved->task);
  const u64 saved_id = task_id_of(saved->task);
  PlayerContract own{};
  own.id = player_contract_id{60};
  // The owner stands on both sides of the contract, so sending once to each side would make two
  // calls where one is expected.
  own.liege_id = player_id{OWNER};
  own.vassal_id = player_id{OWNER};
  player_contracts.set(60, own);
  PlayerLoan loan{};
  loan.id = player_loan_id{70};
  loan.owner_id = player_id{OWNER};
  player_loans.set(70, loan);

  // `count` is the number of merged changes the flush sent, not the number of messages. A created
  // creature makes two lines, for the subscribers and for the owner, but counts as one.
  struct Row {
    const char* name;
    std::vector<CommittedWorldChange> changes;
    std::vector<std::string> sent;
    s64 count;
  };
  // Only a row whose creature update is queued reaches the batches, and so the statistics line.
  const auto queues_a_creature = [](const Row& row) {
    // Searching backwards from position 0 can match at the start of the line only, which makes it
    // a prefix test.
    for (const std::string& line : row.sent) {
      if (line.rfind("queue_entity", 0) == 0) return true;
    }
    return false;
  };
  // The tasks get their ids when they are created, so the expected lines are put together at run
  // time.
  const std::string pid = tprint("%", parent_id), ca = tprint("%", child_a), cb = tprint("%", child_b),
                    gc = tprint("%", grandchild);
  // The rows show which operation survives a merge: CREATE stays over a later UPDATE or MOVE, MOVE
  // replaces UPDATE for a stack, and a craft order's DESTROY replaces its CREATE. A craft order's
  // or a task tree's DESTROY is sent by the flush and counts 1, while a block's or a task's goes
  // through the pending list and counts 0. The tree's DESTROY takes nothing out of the world, so
  // the next row still finds the parent.
  const std::vector<Row> rows = {
      {"a creature created and updated three times: one UPSERT to the subscribers and one to the owner",
       {change(Kind::ENTITY, Op::CREATE, QUORL), change(Kind::ENTITY, Op::UPDATE, QUORL),
        change(Kind::ENTITY, Op::UPDATE, QUORL), change(Kind::ENTITY, Op::UPDATE, QUORL)},
       {"init_entity 100 subscribers", "init_entity 100 owner"},
       1},
      {"a creature's updates merge into one queued update",
       {change(Kind::ENTITY, Op::UPDATE, QUORL), change(Kind::ENTITY, Op::UPDATE, QUORL)},
       {"queue_entity 100"},
       1},
      {"a block created, then moved: its UPSERT",
       {change(Kind::BLOCK, Op::CREATE, 400), change(Kind::BLOCK, Op::MOVE, 400)},
       {"init_block 400 subscribers"}, 1},
      {"a block updated", {change(Kind::BLOCK, Op::UPDATE, 400)}, {"update_block 400"}, 1},
      {"a block moved sends nothing", {change(Kind::BLOCK, Op::MOVE, 400)}, {}, 0},
      {"a stack updated",
       {change(Kind::ITEM, Op::UPDATE, ground)},
       {tprint("update_item %", ground)},
       1},
      {"a moved stack: every client drops it, then its new slot goes out",
       {change(Kind::ITEM, Op::UPDATE, ground), change(Kind::ITEM, Op::MOVE, ground)},
       {"broadcast 8 3 4 44 1 0 0 0 0 0 0", tprint("init_item_slot % subscribers", ground)},
       1},
      {"a created stack", {change(Kind::ITEM, Op::CREATE, ground)}, {tprint("init_item % subscribers", ground)}, 1},
      {"a task tree update: children first, the whole subtree before its parent",
       {change(Kind::TASK_TREE, Op::UPDATE, parent_id)},
       {"update_task " + gc, "update_task " + ca, "update_task " + cb, "update_task " + pid},
       1},
      {"a task tree destroy in the same order",
       {change(Kind::TASK_TREE, Op::DESTROY, parent_id)},
       {"destroy_task 0 BuildsiteHaulTask " + gc, "destroy_task 0 BuildsiteHaulTask " + ca,
        "destroy_task 0 BuildsiteHaulTask " + cb, "destroy_task 0 BuildTask " + pid},
       1},
      {"a created tree goes whole", {change(Kind::TASK_TREE, Op::CREATE, parent_id)}, {"init_tree " + pid}, 1},
      {"a task saved at its revision is still sent", {change(Kind::TASK, Op::UPDATE, saved_id)},
       {tprint("update_task %", saved_id)}, 1},
      {"a created task alone sends nothing", {change(Kind::TASK, Op::CREATE, saved_id)}, {}, 0},
      {"two workshops' changes of one craft order stay two",
       {change(Kind::CRAFT_ORDER, Op::UPDATE, 77, 401), change(Kind::CRAFT_ORDER, Op::UPDATE, 77, 402)},
       {"update_craftorder 401 (14,10) 77", "update_craftorder 402 (18,10) 77"},
       2},
      {"a craft order created, then destroyed: its DESTROY",
       {change(Kind::CRAFT_ORDER, Op::CREATE, 77, 401), change(Kind::CRAFT_ORDER, Op::DESTROY, 77, 401)},
       {"destroy_craftorder 401 (14,10) 77"},
       1},
      {"a created craft order",
       {change(Kind::CRAFT_ORDER, Op::CREATE, 77, 402)},
       {"init_craftorder 402 (18,10) 77"},
       1},
      {"a craft order no longer in its workshop sends nothing",
       {change(Kind::CRAFT_ORDER, Op::UPDATE, 78, 401)},
       {},
       0},
      {"a contract with oneself: one call", {change(Kind::PLAYER_CONTRACT, Op::UPDATE, 60)}, {"contract 60"}, 1},
      {"a loan: its owner's loans", {change(Kind::PLAYER_LOAN, Op::CREATE, 70)}, {"loans 1"}, 1},
      {"a timetable sends nothing", {change(Kind::PLAYER_TIMETABLE, Op::UPDATE, OWNER)}, {}, 0},
      {"objects that cannot be found send nothing",
       {change(Kind::BLOCK, Op::UPDATE, 999), change(Kind::ITEM, Op::UPDATE, 999), change(Kind::TASK, Op::UPDATE, 999),
        change(Kind::TASK_TREE, Op::UPDATE, 999), change(Kind::CRAFT_ORDER, Op::UPDATE, 77, 999),
        change(Kind::STOCKPILE, Op::CREATE, 999), change(Kind::PLAYER_CONTRACT, Op::UPDATE, 999),
        change(Kind::PLAYER_LOAN, Op::UPDATE, 999)},
       {},
       0},
      {"nothing committed", {}, {}, 0},
      // These two take their object out of the world: last.
      {"a block updated then destroyed: only the destroy's DESTROY",
       {change(Kind::BLOCK, Op::UPDATE, 400), change(Kind::BLOCK, Op::DESTROY, 400)},
       {"destroy_block 400"},
       0},
      {"a task destroy drops its buffered tree entry",
       {change(Kind::TASK_TREE, Op::UPDATE, child_b), change(Kind::TASK, Op::DESTROY, child_b)},
       {tprint("destroy_task 0 BuildsiteHaulTask %", child_b)},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the record of sends is cleared between rows. The inbox is not reset, so a change left
    // behind by one row would show up in the next.
    sent.clear();
    // The batch statistics are logged at the verbose level, so the capture has to include it.
    Captured_Log log(VERBOSE);
    EXPECT_EQ(frame(row.changes), row.count);
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(replication_inbox().changes.count, 0) << "the flush empties the inbox";
    // The index must be emptied along with the list, or a later change would be merged into an
    // entry that no longer exists.
    EXPECT_EQ(replication_inbox().index.count(), 0);
    // The row with two updates of one creature still expects entities=1, because they were merged
    // before they were queued.
    EXPECT_EQ(log.count_containing("entity.replication batches entities=1"), queues_a_creature(row) ? 1u : 0u);
    if (row.changes.empty()) {
      EXPECT_TRUE(log.texts().empty()) << "an empty flush logs nothing";
    }
  }
}

// The timetable's own store writes it and no client is sent it: not even an inbox entry. A
// saved task's UPDATE is buffered but not marked for the store again.
TEST_F(Replication_Inbox_Test, WhatEntersTheInboxAndWhatIsMarked) {
  WoodCutTask* saved = root(WoodCutTask{}, tile(8, 4));
  // Makes the stored revision equal to the task's, which is what the dirty check below compares.
  save(&saved->task);
  const u64 saved_id = task_id_of(saved->task);
  const std::vector<CommittedWorldChange> changes = {change(Kind::PLAYER_TIMETABLE, Op::UPDATE, OWNER),
                                                     change(Kind::TASK, Op::UPDATE, saved_id),
                                                     change(Kind::TASK, Op::UPDATE, saved_id)};
  consume_committed_world_changes(changes.data(), static_cast<s64>(changes.size()));
  // Three changes leave one entry: the timetable's is not recorded, and the task's second update
  // merges with its first.
  ASSERT_EQ(replication_inbox().changes.count, 1);
  EXPECT_EQ(replication_inbox().changes[0].kind, Kind::TASK);
  EXPECT_TRUE(db().dirty_tasks.empty()) << "saved at its revision: not written again";
  // Now the task is ahead of its saved revision, so the same kind of change has to mark it for
  // writing.
  saved->task.revision++;
  consume_committed_world_changes(&changes[1], 1);
  EXPECT_EQ(replication_inbox().changes.count, 1) << "merged into the buffered entry";
  EXPECT_EQ(db().dirty_tasks, std::vector<u64>{saved_id}) << "a newer revision is written";
}

// A destroy drops what the inbox holds of its object (a task's destroy also its tree's entry)
// and keeps the rest in order, its index still finding each entry. Flushed here before the
// destroys run, while every object is still stored: only the survivor is sent.
TEST_F(Replication_Inbox_Test, ADestroyDropsTheObjectsBufferedChanges) {
  place(Wall{}, 400, tile(10, 10));
  place(Wall{}, 401, tile(12, 10));
  const u64 task = task_id_of(root(WoodCutTask{}, tile(8, 4))->task);
  // The four updates fill four entries. The task's destroy takes out two of them and the destroy
  // of block 400 a third, then block 401 is updated once more.
  const std::vector<CommittedWorldChange> changes = {
      change(Kind::TASK_TREE, Op::UPDATE, task), change(Kind::TASK, Op::UPDATE, task),
      change(Kind::BLOCK, Op::UPDATE, 400),      change(Kind::BLOCK, Op::UPDATE, 401),
      change(Kind::TASK, Op::DESTROY, task),     change(Kind::BLOCK, Op::DESTROY, 400),
      change(Kind::BLOCK, Op::UPDATE, 401)};
  consume_committed_world_changes(changes.data(), static_cast<s64>(changes.size()));
  // Block 401 moved from the fourth place to the first. Its last update merged instead of adding a
  // second entry, so the index followed the move.
  ASSERT_EQ(replication_inbox().changes.count, 1);
  EXPECT_EQ(replication_inbox().changes[0].id, 401u);
  EXPECT_EQ(replication_inbox().index.count(), 1);
  EXPECT_EQ(flush_server_committed_replication_changes(), 1);
  EXPECT_EQ(sent, std::vector<std::string>{"update_block 401"});
  EXPECT_EQ(server_pending_destroys.size(), 2u) << "the destroys themselves still go out";
}

// A destroy finds its object's buffered entries under whatever scope they were recorded (a
// creature's under each unit that held it; a task's destroy also its tree's) and keeps every
// other entry in order, each still found by the index: recording it again adds nothing.
TEST_F(Replication_Inbox_Test, ADestroyDropsItsObjectUnderEveryScopeAndNothingElse) {
  // One case: the changes recorded first, the destroy that follows, and the ids expected to
  // remain, in their recorded order.
  struct Row {
    const char* name;
    std::vector<CommittedWorldChange> buffered;
    CommittedWorldChange destroy;
    std::vector<u64> kept;
  };
  // In the first row creature 500 is buffered under units 7 and 9 and both entries go, though the
  // destroy names only 9. Creature 502 shares unit 7 and stays. The last row destroys an id that
  // was not buffered, so nothing may change.
  const std::vector<Row> rows = {
      {"a creature buffered under two units",
       {change(Kind::ENTITY, Op::UPDATE, 500, 7), change(Kind::BLOCK, Op::UPDATE, 501),
        change(Kind::ENTITY, Op::MOVE, 500, 9), change(Kind::ENTITY, Op::UPDATE, 502, 7)},
       change(Kind::ENTITY, Op::DESTROY, 500, 9),
       {501, 502}},
      {"a block buffered under a scope",
       {change(Kind::BLOCK, Op::UPDATE, 600, 3), change(Kind::BLOCK, Op::UPDATE, 601)},
       change(Kind::BLOCK, Op::DESTROY, 600),
       {601}},
      {"a task tree buffered under a scope",
       {change(Kind::TASK_TREE, Op::UPDATE, 700, 4), change(Kind::ITEM, Op::UPDATE, 701)},
       change(Kind::TASK, Op::DESTROY, 700),
       {701}},
      {"nothing buffered of the object",
       {change(Kind::BLOCK, Op::UPDATE, 800), change(Kind::ENTITY, Op::UPDATE, 801, 2)},
       change(Kind::BLOCK, Op::DESTROY, 802),
       {800, 801}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_replication_inbox();
    for (const CommittedWorldChange& buffered : row.buffered) replication_inbox_record(buffered);
    // Only the kind and the id are passed, so the scope of the destroy cannot narrow the search.
    discard_buffered_replication_for_destroy(row.destroy.kind, row.destroy.id);
    std::vector<u64> kept;
    for (const CommittedWorldChange& entry : replication_inbox().changes) kept.push_back(entry.id);
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(replication_inbox().index.count(), static_cast<s64>(row.kept.size()));
    for (const CommittedWorldChange& buffered : row.buffered) {
      // The destroyed object is left out, since recording it again would rightly add a new entry
      // and spoil the count.
      if (buffered.id != row.destroy.id) replication_inbox_record(buffered);
    }
    // An index still pointing at an entry's old place would miss it here and append a duplicate,
    // raising the count.
    EXPECT_EQ(replication_inbox().changes.count, static_cast<s64>(row.kept.size())) << "each survivor still found";
  }
}

// The entity batches' statistics close the flush in one verbose line; the inbox's storage is
// kept from one flush to the next.
TEST_F(Replication_Inbox_Test, EntityBatchStatisticsAreLoggedAndTheStorageIsReused) {
  quorl(QUORL);
  // A second creature with its own id, so its update cannot merge with the first one's and the
  // batch holds two records.
  quorl(QUORL + 1);
  Captured_Log log(VERBOSE);
  EXPECT_EQ(frame({change(Kind::ENTITY, Op::UPDATE, QUORL), change(Kind::ENTITY, Op::UPDATE, QUORL + 1)}), 2);
  EXPECT_EQ(log.count_containing("entity.replication batches entities=2 records=2 packets=2 bytes=140 "
                                 "max_packet_bytes=70 fanout=2 size_flushes=0 oversized=0"),
            1u);
  // Taken while the inbox is empty: the buffer is still there after the flush.
  const CommittedWorldChange* storage = replication_inbox().changes.data;
  EXPECT_NE(storage, nullptr);
  EXPECT_EQ(frame({change(Kind::ENTITY, Op::UPDATE, QUORL)}), 1);
  // The same address after another flush shows that emptying the inbox does not release its
  // buffer.
  EXPECT_EQ(replication_inbox().changes.data, storage);
}

// With a subscriber, a destroyed block's DESTROY goes out before its row is deleted and before it
// leaves its chunk; a block the replication side cannot find waits for the next frame with
// nothing else done.
TEST_F(Replication_Inbox_Test, ABlockDestroyTellsTheClientsFirst) {
  Wall* wall = place(Wall{}, 2201, tile(3, 18));
  // Writes a real row and marks the block as saved, so that the destroy has something to delete in
  // the database.
  ASSERT_TRUE(db_upsert_block(db(), &wall->block).ok);
  block_persistence_mark_saved(&wall->block);
  wall->block.state = wall->block.state | BLOCK_STATE::DESTROYED;
  // The sender is a plain function without captures, so it reaches the fixture and the switch
  // through statics, which are set again on every run.
  static Replication_Inbox_Test* fixture = nullptr;
  fixture = this;
  static bool findable = false;
  replication_send_port.destroy_block_by_id = [](u64 id) {
    // Asks the database and the world at the very moment of the send, so the recorded line proves
    // what had not yet been removed.
    const std::string row = fixture->sql(tprint("SELECT count(*) FROM blocks WHERE id = %", id));
    sent.push_back(tprint("destroy_block % row=% stored=%", id, row, get_block_raw(id) ? "yes" : "no"));
    // False stands for a block that cannot be found, and the pending destroy must then stay
    // queued.
    return findable;
  };
  const CommittedWorldChange destroyed = change(Kind::BLOCK, Op::DESTROY, 2201);
  consume_committed_world_changes(&destroyed, 1);

  // Nothing is finished on this try: the sender is asked once and refuses, so the delete and the
  // removal from the chunk are held back.
  EXPECT_EQ(retry_pending_server_destroys(), 0);
  ASSERT_EQ(server_pending_destroys.size(), 1u);
  EXPECT_FALSE(server_pending_destroys[0].replication_sent);
  EXPECT_FALSE(server_pending_destroys[0].persistence_submitted) << "no delete before the clients were told";
  EXPECT_NE(get_block_raw(2201), nullptr);

  findable = true;
  // The same queued entry now goes through all its steps in one call: the clients are told, the
  // row is deleted and the block leaves the world.
  EXPECT_EQ(retry_pending_server_destroys(), 1);
  const std::string told = "destroy_block 2201 row=1 stored=yes";
  EXPECT_EQ(sent, (std::vector<std::string>{told, told})) << "both times with the row and the block still there";
  EXPECT_EQ(sql("SELECT count(*) FROM blocks WHERE id = 2201"), "0");
  EXPECT_EQ(get_block_raw(2201), nullptr);
  EXPECT_TRUE(server_pending_destroys.empty());
}

// Each destroyed object's DESTROY goes out once, with the destroy's own facts, and a task that
// was never written sends no delete and is dropped in the same frame.
TEST_F(Replication_Inbox_Test, DestroysTellTheClientsOnce) {
  Quorl* q = quorl(QUORL);
  q->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
  const u64 ground = stack(300, &type_info_Berry, 5, spare_tile());
  get_item_raw(ground)->state = get_item_raw(ground)->state | ITEM_STATE::DESTROYED;
  WoodCutTask* cut = root(WoodCutTask{}, tile(4, 4));
  // An assigned creature that is not the destroyed one: its id, 101, has to appear in the task's
  // DESTROY line.
  cut->task.assigned_quorl_id = entity_id{QUORL + 1};
  const u64 task = task_id_of(cut->task);
  // The whole table as text, to compare with after the destroy.
  const std::string before = table_text("tasks");

  // The creature's update is dropped by its destroy, and the task's destroy is given twice but
  // must be sent once. The count is 0 because the flush finds nothing left to send.
  EXPECT_EQ(frame({change(Kind::ENTITY, Op::UPDATE, QUORL), change(Kind::ENTITY, Op::DESTROY, QUORL),
                   change(Kind::ITEM, Op::DESTROY, ground), change(Kind::TASK, Op::DESTROY, task),
                   change(Kind::TASK, Op::DESTROY, task)}),
            0);
  EXPECT_EQ(sent, (std::vector<std::string>{"destroy_entity 100", tprint("destroy_item %", ground),
                                            tprint("destroy_task 101 WoodCutTask %", task)}));
  EXPECT_TRUE(server_pending_destroys.empty());
  EXPECT_EQ(find_task_in_storage(*task_manager.tasks, task), nullptr);
  EXPECT_EQ(table_text("tasks"), before) << "never written: no delete";
  // With the pending list empty, one more retry must not repeat a DESTROY.
  sent.clear();
  EXPECT_EQ(retry_pending_server_destroys(), 0);
  EXPECT_TRUE(sent.empty());
}

}  // namespace replication_inbox_test
