// Chunk snapshots over a real unit, its storages and the real item runtime; the record senders
// record what they were asked to send, the block batches their entries.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "game/domain/players.h"
#include "game/model/task_manager.h"
#include "game/simulation/item_runtime_fixture.h"
#include "networking/packet/packet.h"
#include "support/log_capture.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"

namespace chunk_snapshot_test {

// A made-up address that must not be dereferenced. That holds because SetUp replaces the senders,
// which compare the pointer or ignore it.
Socket_Peer* const PEER = reinterpret_cast<Socket_Peer*>(std::uintptr_t{0x5000});

std::vector<std::string> sent;  // what the senders were asked for, in order
bool fail_entity_sends = false;

std::string line(const char* what, u64 id) { return std::string(what) + " " + std::to_string(id); }

// A batch: "blocks" and each entry's id, after checking the three header bytes.
bool record_packet(Socket_Peer* peer, const Packet& packet) {
  // Mismatches are written into the text instead of being asserted here, so a wrong peer or header
  // makes the comparison with the expected list fail and shows where in the order it happened.
  std::string text = peer == PEER ? "blocks" : "blocks(wrong peer)";
  Packet read;
  init_packet_to_read(read, packet.buffer, packet.writehead);
  u8 header[3] = {};
  pr_bytes(read, header, 3);
  if (header[0] != u8(PACKET_TYPE::REPLICATION) || header[1] != u8(REPLICATION_TYPE::UPSERT) ||
      header[2] != u8(OBJECT_TYPE::BLOCK))
    text += "(bad header)";
  // The loop takes the rest of the batch as bare ids, which works only because SetUp's
  // write_init_block_entry writes nothing but block.id. A batch of 42 and 41 becomes "blocks 42
  // 41".
  u64 id = 0;
  while (packet_remaining(read) > 0 && packet_read(read, &id)) text += " " + std::to_string(id);
  sent.push_back(text);
  return true;
}

// Units, chunks and items are real; only the last step, the sending, is replaced, with each call
// leaving one line in sent. Comparing that list checks content and order at once.
class Chunk_Snapshot_Test : public Item_Runtime_Test {
 protected:
  void SetUp() override {
    Item_Runtime_Test::SetUp();
    sent.clear();
    fail_entity_sends = false;
    Chunk_Snapshot_Senders s = default_chunk_snapshot_senders();
    s.send_packet = record_packet;
    s.send_init_entity = [](const Entity& e, Socket_Peer*) {
      // The failure flag is read after the line is recorded, so a failed send still shows that it
      // was tried.
      sent.push_back(line(e.entity_type == type_of<Cow>() ? "cow" : "quorl", u64(e.id)));
      return !fail_entity_sends;
    };
    s.send_init_item = [](const ItemStack& stack, Socket_Peer*) {
      sent.push_back(line("item", stack.id));
      return true;
    };
    s.send_init_stockpile = [](const Stockpile& stockpile, Socket_Peer*) {
      sent.push_back(line("stockpile", stockpile.id));
      return true;
    };
    s.write_init_block_entry = [](Packet& batch, const Block& block) { packet_write(batch, block.id); };
    s.send_init_block = [](const Block& block, Socket_Peer*) {
      sent.push_back(line("block", block.id));
      return true;
    };
    s.send_init_task = [](const Task& task, Socket_Peer* peer) {
      // The child ids are part of the line, so a test can see which ids the parent's list still
      // holds when the task is sent.
      std::string text = line("task", u64(task.id));
      for (task_id child : task.children) text += " " + std::to_string(u64(child));
      sent.push_back(peer == PEER ? text : text + "(wrong peer)");
      return true;
    };
    s.flush_client_host = [] { sent.push_back("flush"); };
    chunk_snapshot_senders = s;
    init_task_manager(&task_manager);
  }
  void TearDown() override {
    chunk_snapshot_senders = default_chunk_snapshot_senders();
    deinit_task_manager(&task_manager);
    deinit_authoritative_players();
    Item_Runtime_Test::TearDown();
  }

  template <typename Kind>
  static void add_block(Chunk* chunk, u64 id, bool destroyed = false) {
    Kind block;
    block.block.id = id;
    // Blocks added to one chunk all get its first tile, (32, 0) for chunk (1, 0). They go straight
    // into the storage, so no placement rule gets in the way.
    block.block.pos = {chunk->key.x * 32, chunk->key.y * 32};
    if (destroyed) block.block.state = BLOCK_STATE::DESTROYED;
    block_storage_add(chunk->blocks, block);
    // Gives the way from a block's id to its chunk; a send by id gets nothing but the id to start
    // from.
    tilemap.block_to_chunk.set(id, chunk->key);
  }
  static void add_stockpile(SimulationUnit* unit, u64 id, world_tile start, world_tile end) {
    Stockpile stockpile;
    stockpile.id = id;
    stockpile.start = start;
    stockpile.end = end;
    unit->stockpiles.set(id, stockpile);
  }
  // Child ids are not checked, so a list can name a task that does not exist or is added later.
  static void add_walk_task(u64 id, u64 owner, std::vector<u64> children) {
    WalkTask task;
    task.task.id = task_id{id};
    task.task.owner_id = player_id{owner};
    for (u64 child : children) array_add(task.task.children, task_id{child});
    task_storage_add(*task_manager.tasks, task);
  }
};

TEST_F(Chunk_Snapshot_Test, RefusedSnapshotsSendNothing) {
  SimulationUnit* running = grass_unit({0, 0}, 2);
  SimulationUnit* not_ready = grass_unit({2, 0}, 2, false);
  SimulationUnit* not_authoritative = grass_unit({4, 0}, 2);
  not_authoritative->authoritative = false;
  // Each unit gets a cow, so an empty list means the snapshot was refused and not that there was
  // nothing to send. Tiles 64 and 128 are the first columns of chunks 2 and 4, at 32 tiles a
  // chunk.
  add_cow(not_ready, 11, centre(64, 3));
  add_cow(not_authoritative, 12, centre(128, 3));
  add_cow(running, 13, centre(3, 3));
  // The chunk is READY, so the missing unit is what is left to refuse it for.
  Chunk* unitless = init_chunk(make_chunk_key(9, 9));
  unitless->generation_state = ChunkGenerationState::READY;
  struct Row {
    const char* name;
    Chunk* chunk;
    Socket_Peer* peer;
  };
  const Row rows[] = {
      {"no chunk", nullptr, PEER},
      {"chunk without a unit", unitless, PEER},
      {"unit authoritative but not ready", get_chunk(make_chunk_key(2, 0)), PEER},
      {"unit ready but not authoritative", get_chunk(make_chunk_key(4, 0)), PEER},
      {"no peer", get_chunk(make_chunk_key(0, 0)), nullptr},
  };
  for (const Row& row : rows) {
    sent.clear();
    EXPECT_FALSE(send_chunk_snapshot(row.chunk, row.peer)) << row.name;
    EXPECT_TRUE(sent.empty()) << row.name;
  }
  // The same chunk that was refused without a peer goes out with one, so that refusal was about
  // the peer.
  EXPECT_TRUE(send_chunk_snapshot(get_chunk(make_chunk_key(0, 0)), PEER));
  EXPECT_EQ(sent, (std::vector<std::string>{"cow 13", "flush"}));
}

// The fixed order: creatures kind by kind, each with its live cargo; world items; stockpiles
// starting in the chunk; blocks. A stack that was destroyed is dropped silently from a creature
// but refused aloud from a world slot.
TEST_F(Chunk_Snapshot_Test, SendsTheChunkInItsFixedOrder) {
  SimulationUnit* unit = grass_unit({0, 0}, 2);
  // The quorl is added before the cows and the wall before the bed, yet the cow and the bed are
  // expected first: the order goes by kind, not by time of adding.
  add_quorl(unit, 21, centre(5, 5));
  add_cow(unit, 22, centre(6, 6));
  add_cow(unit, 23, centre(40, 6));  // chunk (1, 0)
  Entity* frozen = add_cow(unit, 24, centre(7, 7));
  frozen->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::FROZEN;
  Entity* gone = add_cow(unit, 25, centre(8, 8));
  gone->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED;
  const u64 carried = held(&type_info_Log, 2, 7, make_entity_owner(22), tile(6, 6));
  const u64 carried_destroyed = held(&type_info_Berry, 3, 7, make_entity_owner(22), tile(6, 6));
  const u64 lying = ground(&type_info_Log, 4, 7, tile(2, 2));
  const u64 lying_destroyed = ground(&type_info_Berry, 5, 7, tile(3, 2));
  const u64 lying_elsewhere = ground(&type_info_Log, 6, 7, tile(33, 2));
  ASSERT_TRUE(carried && carried_destroyed && lying && lying_destroyed && lying_elsewhere);
  // The state is set on the raw record, so the cow and the ground slot go on pointing at stacks
  // that are already destroyed.
  get_item_raw(carried_destroyed)->state = ITEM_STATE::DESTROYED;
  get_item_raw(lying_destroyed)->state = ITEM_STATE::DESTROYED;
  add_stockpile(unit, 31, tile(30, 4), tile(36, 8));  // from chunk (0, 0) into (1, 0)
  add_stockpile(unit, 32, tile(40, 4), tile(42, 8));  // chunk (1, 0) only
  Chunk* home = get_chunk(make_chunk_key(0, 0));
  add_block<Wall>(home, 41);
  add_block<Bed>(home, 42);

  Captured_Log log;
  EXPECT_TRUE(send_chunk_snapshot(home, PEER)) << "a refused stack is no failed send";
  EXPECT_EQ(sent, (std::vector<std::string>{"cow 22", line("item", carried), "quorl 21", line("item", lying),
                                            "stockpile 31", "blocks 42 41", "flush"}));
  EXPECT_EQ(log.count_containing(tprint("item.replication init failed: missing slot stack=% type=Berry", lying_destroyed)),
            1u);
  EXPECT_EQ(log.count_containing("item.replication init failed"), 1u) << "the carried one goes silently";

  sent.clear();
  EXPECT_TRUE(send_chunk_snapshot(get_chunk(make_chunk_key(1, 0)), PEER));
  EXPECT_EQ(sent, (std::vector<std::string>{"cow 23", line("item", lying_elsewhere), "stockpile 32", "flush"}))
      << "the spanning stockpile stays with its start chunk; no blocks, no block message";
}

TEST_F(Chunk_Snapshot_Test, BlocksGoInBatchesOfSixtyFour) {
  grass_unit({0, 0}, 2);
  Chunk* chunk = get_chunk(make_chunk_key(0, 0));
  // 130 live walls and one destroyed, then a bed: the bed leads, the destroyed wall is left out.
  for (u64 id = 100; id < 230; id++) add_block<Wall>(chunk, id);
  add_block<Wall>(chunk, 999, true);
  add_block<Bed>(chunk, 1);
  EXPECT_TRUE(send_chunk_snapshot(chunk, PEER));
  // 130 walls and the bed are 131 entries: two full batches of 64 and one of 3, then the flush, so
  // four lines.
  ASSERT_EQ(sent.size(), 4u);
  std::vector<s64> entries;
  std::string expected_ids = "blocks 1";
  for (u64 id = 100; id < 230; id++) expected_ids += " " + std::to_string(id);
  std::string all = "blocks";
  for (size_t i = 0; i < 3; i++) {
    const std::string& text = sent[i];
    ASSERT_EQ(text.rfind("blocks ", 0), 0u) << text;
    // Each id has one space before it, so the spaces count the entries. Cutting the six letters of
    // "blocks" keeps the leading space, and the three texts join into one string that can be
    // compared with a single list.
    entries.push_back(s64(std::count(text.begin(), text.end(), ' ')));
    all += text.substr(6);
  }
  EXPECT_EQ(entries, (std::vector<s64>{64, 64, 3}));
  EXPECT_EQ(all, expected_ids) << "kind by kind, storage order, nothing twice";
  EXPECT_EQ(sent[3], "flush");
}

TEST_F(Chunk_Snapshot_Test, AFailedSendFinishesTheSnapshotAndAnswersFalse) {
  SimulationUnit* unit = grass_unit({0, 0}, 2);
  add_cow(unit, 22, centre(6, 6));
  add_stockpile(unit, 31, tile(3, 3), tile(4, 4));
  fail_entity_sends = true;
  // The failed cow stops neither the stockpile behind it nor the flush; it only turns the answer
  // to false.
  EXPECT_FALSE(send_chunk_snapshot(get_chunk(make_chunk_key(0, 0)), PEER));
  EXPECT_EQ(sent, (std::vector<std::string>{"cow 22", "stockpile 31", "flush"}));
}

// Each task after its whole subtree, children in list order; a child id that no longer resolves
// stays in its parent's list and is sent nothing for. Only tasks of known players start a walk.
TEST_F(Chunk_Snapshot_Test, LoginTasksGoSubtreeFirstToTheNewPeer) {
  authoritative_players.set(7, make_default_player(7));
  // From root 1 the walk goes down to 4 first, then gives 2, 3 and 1. The children have owner 0,
  // which is no known player, so they start no walk of their own and each is sent once, through
  // its parent. Player 99 is not registered, so task 8 is left out.
  add_walk_task(1, 7, {2, 3});    // root: A, B
  add_walk_task(2, 0, {4});       // A: A1
  add_walk_task(3, 0, {});        // B
  add_walk_task(4, 0, {});        // A1
  add_walk_task(5, 7, {6, 404});  // 404 is gone
  add_walk_task(6, 0, {});
  add_walk_task(8, 99, {});       // owner unknown here
  send_init_tasks(PEER);
  EXPECT_EQ(sent, (std::vector<std::string>{"task 4", "task 2 4", "task 3", "task 1 2 3", "task 6", "task 5 6 404"}));

  sent.clear();
  send_init_tasks(nullptr);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Chunk_Snapshot_Test, SendsByIdFindOnlyLiveObjects) {
  SimulationUnit* unit = grass_unit({0, 0}, 2);
  add_cow(unit, 22, centre(6, 6));
  Entity* frozen = add_cow(unit, 24, centre(7, 7));
  frozen->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::FROZEN;
  Chunk* chunk = get_chunk(make_chunk_key(0, 0));
  add_block<Wall>(chunk, 41);
  // The destroyed wall stays in the storage and keeps its chunk entry, so its false answer comes
  // from its state and not from a failed lookup.
  add_block<Wall>(chunk, 43, true);
  const u64 lying = ground(&type_info_Log, 4, 7, tile(2, 2));
  const u64 destroyed = ground(&type_info_Berry, 4, 7, tile(3, 2));
  get_item_raw(destroyed)->state = ITEM_STATE::DESTROYED;
  struct Row {
    const char* name;
    bool (*send)(u64, Socket_Peer*);
    u64 id;
    bool answer;
  };
  const Row rows[] = {
      {"entity", send_replication_init_entity_by_id, 22, true},
      {"frozen entity", send_replication_init_entity_by_id, 24, false},
      {"unknown entity", send_replication_init_entity_by_id, 77, false},
      {"entity 0", send_replication_init_entity_by_id, 0, false},
      {"block", send_replication_init_block_by_id, 41, true},
      {"destroyed block", send_replication_init_block_by_id, 43, false},
      {"unknown block", send_replication_init_block_by_id, 77, false},
      {"block 0", send_replication_init_block_by_id, 0, false},
      {"item", send_replication_init_item_by_id, lying, true},
      {"destroyed item", send_replication_init_item_by_id, destroyed, false},
      {"item 0", send_replication_init_item_by_id, 0, false},
  };
  for (const Row& row : rows) {
    sent.clear();
    EXPECT_EQ(row.send(row.id, PEER), row.answer) << row.name;
    // A send by id records the object alone, with no flush after it, and a false answer comes with
    // nothing sent.
    EXPECT_EQ(sent.size(), row.answer ? 1u : 0u) << row.name;
  }
}

}  // namespace chunk_snapshot_test
