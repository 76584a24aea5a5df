// Entity UPDATE batches: the 1200-byte cut, an oversized entry alone with its warning, one entry
// per player whatever its subscriptions, relayed deliveries in the counts, and only live,
// unfrozen creatures queued.
#include "targets/server/adapters/replication/entity_batch.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "targets/server/adapters/replication/replication_recording.h"

namespace entity_batch_test {

using namespace replication_recording;

// Queueing a creature adds its entry to the batch of each player who sees it, and finishing sends
// what is left. The batches and the counters are passed to both steps, so a test can look at them
// in between.
class Entity_Batch : public Replication_Recording_Test {
 protected:
  Entity_Update_Batches batches;
  Entity_Update_Batch_Stats stats;
  std::string name_storage;

  // A quorl at (10, 10) whose UPDATE entry is exactly `entry_bytes` long (127 + name length).
  Quorl quorl_with_entry(u64 id, s64 entry_bytes) {
    // An entry of 1132 bytes needs a name of 1005 characters. Lengths below 127 must not be asked
    // for: the difference would turn negative and become a huge size_t. The quorl only views
    // name_storage, so the next call overwrites the name of the one before.
    name_storage.assign(size_t(entry_bytes - 127), 'q');
    Quorl quorl;
    quorl.entity.id = entity_id{id};
    quorl.entity.p = world_pos{{10, 10}};
    quorl.name = string_view_of(name_storage);
    return quorl;
  }
  static Cow cow_at(u64 id, vec2 p) {
    Cow cow;
    cow.entity.id = entity_id{id};
    cow.entity.p = world_pos{p};
    return cow;
  }
  static std::vector<size_t> sizes(const std::vector<std::vector<u8>>& messages) {
    std::vector<size_t> out;
    for (const auto& m : messages) out.push_back(m.size());
    return out;
  }
};

TEST_F(Entity_Batch, AnEntryJoinsTheBatchOnlyWhileItStaysWithin1200Bytes) {
  struct Row {
    const char* name;
    s64 batch_bytes;
    s64 records;
    s64 entry_bytes;
    bool appended;
    s64 size_after;
  };
  // The third row starts at 3 bytes, the header alone. With no records yet the limit does not
  // apply, because an entry too long for any batch still has to go out somehow.
  const Row rows[] = {
      {"1150 + 50 fills it exactly", 1150, 1, 50, true, 1200},
      {"1150 + 51 does not fit", 1150, 1, 51, false, 1150},
      {"an empty batch takes any entry", 3, 0, 1300, true, 1303},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Packet batch;
    // Claiming bytes only moves the write position. The contents do not matter, since the decision
    // rests on the lengths and the record count.
    pw_claim(batch, row.batch_bytes);
    Packet entry;
    pw_claim(entry, row.entry_bytes);
    s64 records = row.records;
    EXPECT_EQ(try_append_entity_update_record(batch, records, entry), row.appended);
    EXPECT_EQ(batch.writehead, row.size_after);
    EXPECT_EQ(records, row.records + (row.appended ? 1 : 0));
  }
}

TEST_F(Entity_Batch, TheNextEntryThatWouldPassTheTargetSendsTheBatchFirst) {
  struct Row {
    const char* name;
    s64 first_entry;
    std::vector<size_t> packets;
    s64 size_flushes;
  };
  // A cow's entry is 65 bytes; the header 3.
  const Row rows[] = {
      {"3 + 1132 + 65 = 1200 share a packet", 1132, {1200}, 0},
      {"3 + 1133 + 65 = 1201 flushes first", 1133, {1136, 68}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row logs in and subscribes player 1 again, so the recorded lists and the counters must
    // be emptied first.
    sent.clear();
    player_peers.clear();
    local_subscribers.clear();
    stats = {};
    Socket_Peer* peer = log_in(1);
    subscribe(1, 0, 0);
    queue_entity_update(batches, stats, quorl_with_entry(1, row.first_entry));
    queue_entity_update(batches, stats, cow_at(2, {20, 20}));
    EXPECT_EQ(sent.size(), size_t(row.size_flushes));  // only a size flush has sent yet
    finish_entity_update_batches(batches, stats);
    EXPECT_EQ(sizes(sent_to(peer)), row.packets);
    EXPECT_EQ(stats.size_flushes, row.size_flushes);
    EXPECT_EQ(stats.packets, s64(row.packets.size()));
    // The first packet is the largest in both rows, 1200 and 1136 bytes, so it is also the
    // expected maximum.
    EXPECT_EQ(stats.max_packet_bytes, s64(row.packets[0]));
    EXPECT_EQ(stats.entities, 2);
    EXPECT_TRUE(batches.list.empty());
    for (const auto& message : sent_to(peer)) {
      // Every packet opens with the same three bytes, including the one begun after a size flush.
      EXPECT_EQ((std::vector<u8>(message.begin(), message.begin() + 3)), (std::vector<u8>{8, 2, 3}));
    }
  }
}

TEST_F(Entity_Batch, AFirstEntryOver1197BytesGoesAloneAtOnceWithAWarning) {
  Captured_Log log;
  Socket_Peer* peer = log_in(1);
  subscribe(1, 0, 0);
  // 3 + 1198 = 1201 bytes, one over the target even in an empty batch.
  queue_entity_update(batches, stats, quorl_with_entry(9, 1198));
  ASSERT_EQ(sent.size(), 1u);  // sent before the flush's end
  EXPECT_EQ(sent[0].bytes.size(), 1201u);
  EXPECT_EQ(log.count_containing("entity.replication oversized record id=9 type=QUORL bytes=1201 target=1200"), 1u);
  queue_entity_update(batches, stats, cow_at(2, {20, 20}));
  finish_entity_update_batches(batches, stats);
  // The cow starts a fresh batch of 3 + 65 = 68 bytes; the oversized packet takes nothing more.
  EXPECT_EQ(sizes(sent_to(peer)), (std::vector<size_t>{1201, 68}));
  EXPECT_EQ(stats.oversized_records, 1);
  // Sending an oversized entry at once has its own counter and is not a size flush.
  EXPECT_EQ(stats.size_flushes, 0);
  EXPECT_EQ(stats.records, 2);
}

TEST_F(Entity_Batch, APlayerGetsEachCreatureOnceAndRelayedDeliveriesCount) {
  Captured_Log log(VERBOSE);
  Socket_Peer* twice = log_in(1);
  Socket_Peer* once = log_in(2);
  subscribe(1, 0, 0);
  subscribe(2, 0, 0);
  subscribe(1, 0, 0);  // the same player's second matching subscription
  subscribe(3, 0, 0);  // not logged in: no batch
  remote_subscribers_per_chunk = 2;
  queue_entity_update(batches, stats, cow_at(7, {5, 5}));
  finish_entity_update_batches(batches, stats);

  EXPECT_EQ(sizes(sent_to(twice)), (std::vector<size_t>{68}));
  EXPECT_EQ(sizes(sent_to(once)), (std::vector<size_t>{68}));
  ASSERT_EQ(forwarded.size(), 1u);  // one message per creature to the relay
  // With a single creature queued, the relayed message and the player's packet are the same bytes.
  EXPECT_EQ(forwarded[0], sent_to(once)[0]);
  EXPECT_EQ(stats.entities, 1);
  // Two local players and two remote subscribers make four records. The log counts only the two
  // local packets, 2 * 68 = 136 bytes.
  EXPECT_EQ(stats.records, 4);
  EXPECT_EQ(stats.subscriber_fanout, 4);
  EXPECT_EQ(log.count_containing("entity.replication batches entities=1 records=4 packets=2 bytes=136"), 1u);
}

TEST_F(Entity_Batch, ACreatureNobodySeesChangesNoCounterAndLogsNothing) {
  Captured_Log log(VERBOSE);
  log_in(1);
  // These numbers name a chunk, while the cow's (5, 5) is a position inside chunk (0, 0), so the
  // subscription does not match.
  subscribe(1, 5, 5);
  queue_entity_update(batches, stats, cow_at(7, {5, 5}));
  finish_entity_update_batches(batches, stats);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(stats.entities, 0);
  EXPECT_EQ(stats.records, 0);
  EXPECT_EQ(log.count_containing("entity.replication batches"), 0u);
}

TEST_F(Entity_Batch, OnlyLiveUnfrozenCreaturesAreQueued) {
  struct Row {
    ENTITY_STATE state;
    bool queued;
  };
  // The last row combines two states: a creature is left out as soon as the frozen flag is among
  // its flags.
  const Row rows[] = {{ENTITY_STATE::NONE, true},
                      {ENTITY_STATE::FROZEN, false},
                      {ENTITY_STATE::DESTROYED, false},
                      {ENTITY_STATE::NONE | ENTITY_STATE::FROZEN, false}};
  Socket_Peer* peer = log_in(1);
  subscribe(1, 0, 0);
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 1);
  u64 id = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(u32(row.state));
    // The cows of earlier rows stay in the unit, so each row takes a new id.
    Entity* cow = add_cow(unit, ++id, {40, 40});
    ASSERT_NE(cow, nullptr);
    cow->lifecycle_state = row.state;
    stats = {};
    sent.clear();
    EXPECT_EQ(queue_committed_entity_update(id, batches, stats), row.queued);
    finish_entity_update_batches(batches, stats);
    EXPECT_EQ(sent_to(peer).size(), row.queued ? 1u : 0u);
  }
  // An id without an entity is answered with false, so a creature that is gone by now can still be
  // passed in.
  EXPECT_FALSE(queue_committed_entity_update(999, batches, stats));  // not indexed
}

}  // namespace entity_batch_test
