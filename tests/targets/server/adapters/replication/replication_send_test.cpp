// The replication records on the wire: each kind's message size and layout from the generated
// writers, read back with the generated readers, and the audience each message reaches.
#include "targets/server/adapters/replication/replication_send.h"

#include <gtest/gtest.h>

#include <string>

#include "game/model/task_manager.h"
#include "game/world/chunk.h"
#include "support/log_capture.h"
#include "targets/server/adapters/replication/replication_recording.h"
#include "targets/server/runtime_state.h"

namespace replication_send_test {

using namespace replication_recording;

// Checks replication messages byte by byte and by audience, for creatures, players, tasks, blocks,
// items and chunk snapshots. A typical test logs peers in, subscribes them to chunks where the
// audience depends on it, calls one send function and inspects the recorded `sent` list, either
// whole or per peer through `sent_to`. Message bodies are then read back with `packet_read`,
// starting after the header, so that the written and read layouts are held to each other. Fields
// marked as kept off the wire are set to a non-default value first, and where they are checked
// they must come back as the default.
class Replication_Send : public Replication_Recording_Test {};

TEST_F(Replication_Send, AQuorlNamedWithThreeBytesIsA129ByteRecordInA133ByteUpsert) {
  Socket_Peer* peer = log_in(1);
  Quorl quorl;
  // Distinct values in the id, owner, task and position make a swapped or shifted field visible.
  // Both coordinates are exactly representable as floats, so they can be compared for equality
  // after the round trip.
  quorl.entity.id = entity_id{42};
  quorl.entity.owner_id = player_id{1};
  quorl.entity.p = world_pos{{96.5f, -40.0f}};
  quorl.name = string_view_of("Ada");
  quorl.taskid = task_id{7};
  quorl.starvation_accum = 4.5f;  // kept off the wire
  // A peer as second argument sends to that peer alone, which is why no chunk subscription is
  // needed here.
  ASSERT_TRUE(send_replication_init_entity(quorl, peer));

  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8>& bytes = sent[0].bytes;
  ASSERT_EQ(bytes.size(), 133u);
  // The header is message type 8, replication type 1 (UPSERT) and object type 3, followed by one
  // byte for the creature kind. That fourth byte is why the record starts at offset 4 and 133 is 4
  // + 129.
  EXPECT_EQ((std::vector<u8>(bytes.begin(), bytes.begin() + 4)), (std::vector<u8>{8, 1, 3, 2}));
  Packet reader = read_from(bytes, 4);
  Quorl back;
  ASSERT_TRUE(packet_read(reader, &back));
  EXPECT_EQ(reader.readhead, 129);
  EXPECT_EQ(u64(back.entity.id), 42u);
  EXPECT_EQ(back.name.view(), "Ada");
  EXPECT_EQ(u64(back.taskid), 7u);
  EXPECT_EQ(back.entity.p.x, 96.5f);
  EXPECT_EQ(back.entity.p.y, -40.0f);
  EXPECT_EQ(back.starvation_accum, 0.0f);
}

TEST_F(Replication_Send, APlayerWithAThreeByteNameIsA42ByteRecordEndingWithItsStartingBundle) {
  Socket_Peer* peer = log_in(1);
  Player player = make_default_player(5);
  player.username = string_view_of("Bob");
  // The two flags get opposite values because they sit side by side at the end of the record; if
  // they were written in the wrong order, the checks on the last two bytes would fail.
  player.starting_bundle_issued = true;
  player.logged_in = false;
  player.saved_camera_pos_set = true;  // kept off the wire
  send_player_replication_upsert(peer, player);
  send_player_replication_upsert(nullptr, player);  // no peer: nothing

  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8>& bytes = sent[0].bytes;
  // A player has no kind byte, so its record begins right after the three header bytes.
  ASSERT_EQ(bytes.size(), 3u + 42u);
  EXPECT_EQ(bytes[0], 8);
  EXPECT_EQ(bytes[2], 7);
  EXPECT_EQ(bytes.back(), 1);                   // starting_bundle_issued
  EXPECT_EQ(bytes[bytes.size() - 2], 0);        // logged_in
  Packet reader = read_from(bytes, 3);
  Player back;
  ASSERT_TRUE(packet_read(reader, &back));
  EXPECT_EQ(reader.readhead, 42);
  EXPECT_EQ(u64(back.id), 5u);
  EXPECT_EQ(back.username.view(), "Bob");
  EXPECT_TRUE(back.starting_bundle_issued);
  EXPECT_FALSE(back.saved_camera_pos_set);

  // The broadcast form reaches every logged-in player with a session.
  Socket_Peer* second = log_in(2);
  sent.clear();
  // The record describes player 5, who is not logged in. It still reaches players 1 and 2, since
  // the audience does not depend on whom the record is about.
  broadcast_player_replication_upsert(player);
  EXPECT_EQ(sent_to(peer).size(), 1u);
  EXPECT_EQ(sent_to(second).size(), 1u);
}

TEST_F(Replication_Send, ACreatureDestroyIsTwelveBytesToItsChunksSubscribers) {
  Socket_Peer* watcher = log_in(1);
  Socket_Peer* elsewhere = log_in(2);
  subscribe(1, 0, 0);
  subscribe(2, 1, 0);
  Cow cow;
  // Eight different byte values prove that the id is written whole and lowest byte first: 08 comes
  // right after the four leading bytes and 01 last, for 4 + 8 = 12 bytes.
  cow.entity.id = entity_id{0x0102030405060708ull};
  cow.entity.p = world_pos{{10, 10}};
  send_replication_destroy_entity(&cow.entity);
  // A null entity must add no message; the watcher's list below holds just the cow's.
  send_replication_destroy_entity(nullptr);

  EXPECT_EQ(sent_to(watcher), (std::vector<std::vector<u8>>{{8, 3, 3, 1, 8, 7, 6, 5, 4, 3, 2, 1}}));
  EXPECT_TRUE(sent_to(elsewhere).empty());
}

TEST_F(Replication_Send, AChildlessWalkTaskIsA63ByteUpsertToEveryLoggedInPlayer) {
  Socket_Peer* a = log_in(1);
  Socket_Peer* b = log_in(2);
  WalkTask walk;
  walk.task.id = task_id{11};
  walk.task.owner_id = player_id{2};
  walk.task.location = make_world_tile(-3, 4);
  walk.task.walk_failed = true;  // kept off the wire
  // Nobody has subscribed to a chunk, yet both players get the task, so its location does not
  // narrow the audience.
  send_replication_init_task_with_children(walk);

  ASSERT_EQ(sent.size(), 2u);
  for (Socket_Peer* peer : {a, b}) {
    std::vector<std::vector<u8>> got = sent_to(peer);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 63u);
    EXPECT_EQ(got[0][1], 1);
    EXPECT_EQ(got[0][2], 9);
    EXPECT_EQ(got[0][3], u8(TASK_TYPE::WALKTASK));
    Packet reader = read_from(got[0], 4);
    WalkTask back;
    ASSERT_TRUE(packet_read(reader, &back));
    // The record is 59 bytes, and with the three header bytes and the task kind the message comes
    // to 63.
    EXPECT_EQ(reader.readhead, 59);
    EXPECT_EQ(u64(back.task.id), 11u);
    EXPECT_EQ(back.task.location.x, -3);
    EXPECT_FALSE(back.task.walk_failed);
  }
}

TEST_F(Replication_Send, EveryTaskDestroyIsTwentyBytes) {
  log_in(1);
  // The loop runs one step past the list on purpose, so the last pass sends a type that is not a
  // task kind.
  for (s32 i = 0; i <= task_type_count(); i++) {
    // Every kind of the list, then a reference that names none of them.
    const Type_Info* kind = i < task_type_count() ? task_type_kinds[i] : &type_info_Player;
    // The kind byte is the list index plus one, which leaves 0 free for a type outside the list:
    // index 0 is sent as 1, and `type_info_Player` as 0.
    const u8 expected_kind = i < task_type_count() ? u8(i + 1) : 0;
    sent.clear();
    // The pass with i == 3 uses 0 as its first id, to show that a zero there is still sent and
    // does not suppress the message.
    send_replication_destroy_task(i == 3 ? 0 : 77, kind, 1000 + u64(i));
    SCOPED_TRACE(i);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<u8>& bytes = sent[0].bytes;
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_EQ(bytes[1], 3);
    EXPECT_EQ(bytes[3], expected_kind);
    // Two 8-byte values follow the four leading bytes, at offsets 4 and 12, which gives the fixed
    // size of 20.
    EXPECT_EQ(read_le<u64>(bytes, 4), i == 3 ? 0u : 77u);
    EXPECT_EQ(read_le<u64>(bytes, 12), 1000 + u64(i));
  }
}

TEST_F(Replication_Send, ATaskTreeGoesChildrenFirstAndKeepsAMissingChildInItsList) {
  log_in(1);
  init_task_manager(&task_manager);
  // Stores a walk task under the given id. Children are held as ids, not pointers, so a parent can
  // list one that is not stored.
  auto add = [](u64 id, std::vector<u64> children) {
    WalkTask task;
    task.task.id = task_id{id};
    for (u64 child : children) array_add(task.task.children, task_id{child});
    task_storage_add(*task_manager.tasks, task);
  };
  add(3, {});        // A1
  add(2, {3});       // A
  add(4, {});        // B
  add(1, {2, 999, 4});  // root; 999 is no longer stored
  send_replication_init_task_with_children(*task_as<WalkTask>(get_task(1)));

  std::vector<u64> order;
  // The task id sits two bytes into the record, which itself starts after the four leading bytes.
  for (const Sent_Message& message : sent) order.push_back(read_le<u64>(message.bytes, 4 + 2));
  // Children go out before their parent, in list order: 1 descends into 2, which first sends 3,
  // then 2 itself follows; 999 yields no message, 4 comes next and 1 closes the sequence. A
  // receiver therefore has the stored children by the time their parent arrives.
  EXPECT_EQ(order, (std::vector<u64>{3, 2, 4, 1}));
  Packet reader = read_from(sent.back().bytes, 4);
  WalkTask root;
  ASSERT_TRUE(packet_read(reader, &root));
  // The root still lists three children, with 999 in its place at index 1, so the list is written
  // as stored and not reduced to the tasks that were found.
  EXPECT_EQ(root.task.children.count, 3);
  EXPECT_EQ(u64(root.task.children[1]), 999u);
  deinit_task_manager(&task_manager);
}

// The block kinds without a kind part of their own: the common 83 bytes and nothing else.
template <typename Kind>
void expect_plain_block_record(Socket_Peer* peer) {
  // The peer passed in must already be subscribed to chunk (0, 0), because the block stands on
  // tile (5, 6) and an update goes to that chunk's subscribers. Clearing `sent` lets the helper
  // run several times in one test.
  Kind block;
  block.block.id = 31;
  block.block.pos = vec2l{5, 6};
  block.block.needed_materials[7].amount = 9;
  sent.clear();
  send_replication_update_block(block);
  SCOPED_TRACE(block_type_name(block_type_to_index(type_of<Kind>())).view());
  std::vector<std::vector<u8>> got = sent_to(peer);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 3u + 1u + 83u);
  EXPECT_EQ(got[0][3], u8(block_type_to_index(type_of<Kind>())));
  Packet reader = read_from(got[0], 4);
  Kind back;
  ASSERT_TRUE(packet_read(reader, &back));
  // The reader must stop at exactly 83, which shows that the kind adds nothing to the common part.
  EXPECT_EQ(reader.readhead, 83);
  EXPECT_EQ(back.block.id, 31u);
  EXPECT_EQ(back.block.needed_materials[7].amount, 9);
}

TEST_F(Replication_Send, PlainBlockRecordsAre83BytesAndAWorkshopWithoutOrdersCountsZero) {
  Socket_Peer* peer = log_in(1);
  subscribe(1, 0, 0);
  expect_plain_block_record<Bed>(peer);
  expect_plain_block_record<Door>(peer);
  expect_plain_block_record<Wall>(peer);
  expect_plain_block_record<Flag>(peer);
  expect_plain_block_record<Exchange>(peer);

  Workshop workshop;
  workshop.block.id = 40;
  sent.clear();
  send_replication_update_block(workshop);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8>& bytes = sent[0].bytes;
  ASSERT_EQ(bytes.size(), 3u + 1u + 98u);
  // The count is an 8-byte number and is written even when there are no orders, so an empty list
  // reads as 0 and is not left out.
  EXPECT_EQ(read_le<s64>(bytes, 4 + 83 + 2), 0);  // after the common part, type and state
}

TEST_F(Replication_Send, ABlockAtMinusOneMinus33GoesToChunkMinusOneMinusTwo) {
  Socket_Peer* right = log_in(1);
  Socket_Peer* above = log_in(2);
  Socket_Peer* origin = log_in(3);
  // Tile to chunk must round down, not towards zero: -1 / 32 gives -1 and -33 / 32 gives -2. The
  // other two peers catch the near misses: (-1, -1) would be hit if y were truncated, and (0, -2)
  // if x were.
  subscribe(1, -1, -2);
  subscribe(2, -1, -1);
  subscribe(3, 0, -2);
  Wall wall;
  wall.block.id = 8;
  wall.block.pos = vec2l{-1, -33};
  EXPECT_TRUE(send_replication_destroy_block(wall));
  send_replication_update_block(wall);
  EXPECT_EQ(sent_to(right).size(), 2u);
  EXPECT_TRUE(sent_to(above).empty());
  EXPECT_TRUE(sent_to(origin).empty());
  EXPECT_EQ(sent_to(right)[0][1], 3);
  EXPECT_EQ(sent_to(right)[1][1], 2);
  // Nobody subscribed: still true.
  local_subscribers.clear();
  // True means the destroy was issued, not that somebody received it.
  EXPECT_TRUE(send_replication_destroy_block(wall));
}

TEST_F(Replication_Send, ADestroyByIdFindsAStoredBlockWhateverItsState) {
  Socket_Peer* peer = log_in(1);
  subscribe(1, 0, 0);
  make_unit_with_chunks({0, 0}, 1);
  Chunk* chunk = get_chunk(make_chunk_key(0, 0));
  Door door;
  door.block.id = 55;
  door.block.pos = vec2l{2, 2};
  door.block.state = BLOCK_STATE::DESTROYED;
  // The lookup by id needs both halves: the block in its chunk's storage and the entry in
  // `block_to_chunk` that leads to that chunk.
  block_storage_add(chunk->blocks, door);
  tilemap.block_to_chunk.set(55, make_chunk_key(0, 0));

  // Id 0 and an id that is not in the index both return false and send nothing.
  EXPECT_FALSE(send_replication_destroy_block_by_id(0));
  EXPECT_FALSE(send_replication_destroy_block_by_id(56));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(send_replication_destroy_block_by_id(55));
  ASSERT_EQ(sent_to(peer).size(), 1u);
  const std::vector<u8> bytes = sent_to(peer)[0];
  EXPECT_EQ(bytes[3], u8(BLOCK_TYPE::DOOR));
  EXPECT_EQ(bytes[4 + 38], u8(BLOCK_STATE::DESTROYED));  // its last state
}

TEST_F(Replication_Send, AStackOnTheGroundCarriesOwnerKeyZero) {
  struct Row {
    OWNER_KIND kind;
    u64 key;
    u64 sent_key;
  };
  // Only the ground row changes its key: 900 is sent as 0, while the creature's 12 and the
  // workshop's 40 go out as they are.
  const Row rows[] = {{OWNER_KIND::SIMULATION_UNIT, 900, 0}, {OWNER_KIND::ENTITY, 12, 12}, {OWNER_KIND::WORKSHOP, 40, 40}};
  for (const Row& row : rows) {
    ItemStack stack;
    stack.id = 5;
    stack.owner_id = 1;
    stack.count = 3;
    ItemSlot slot;
    slot.owner = ItemOwner{row.kind, row.key};
    slot.pos = make_world_tile(2, 3);
    slot.stack_id = 5;
    slot.pool_id = 77;  // kept off the wire
    Packet packet;
    // Called directly, the writer adds no header, so the packet holds just the 69 bytes of stack
    // and slot.
    write_item_replication_body(packet, stack, slot);
    SCOPED_TRACE(u32(row.kind));
    EXPECT_EQ(packet.writehead, 69);
    Packet reader;
    init_packet_to_read(reader, packet.buffer, packet.writehead);
    ItemStack stack_back;
    ItemSlot slot_back;
    ASSERT_TRUE(packet_read(reader, &stack_back));
    ASSERT_TRUE(packet_read(reader, &slot_back));
    EXPECT_EQ(stack_back.count, 3);
    EXPECT_EQ(slot_back.owner.kind, row.kind);
    EXPECT_EQ(slot_back.owner.key, row.sent_key);
    EXPECT_EQ(slot_back.pos.y, 3);
    EXPECT_EQ(slot_back.pool_id, 0u);
  }
}

TEST_F(Replication_Send, AudiencesCountLocalAndRelayedDeliveries) {
  Socket_Peer* a = log_in(1);
  Socket_Peer* b = log_in(2);
  subscribe(1, 4, 4);
  subscribe(2, 4, 4);
  subscribe(3, 4, 4);  // not logged in: skipped silently
  remote_subscribers_per_chunk = 1;
  Packet packet;
  // A bare header will do, since the audience comes from the chunk key or owner passed in and not
  // from the packet.
  packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::CRAFTORDER);
  // Two local peers plus one relayed delivery make 3; player 3 is subscribed but has no session
  // and adds nothing to the count.
  EXPECT_EQ(packet_send_to_chunk_subscribers(packet, make_chunk_key(4, 4)), 3);
  EXPECT_EQ(sent_to(a).size(), 1u);
  EXPECT_EQ(sent_to(b).size(), 1u);
  EXPECT_EQ(forwarded.size(), 1u);

  // Only creatures hold subscribers for their items.
  EXPECT_FALSE(packet_send_to_entity_owner_subscribers(packet, ItemOwner{OWNER_KIND::WORKSHOP, 1}));
  EXPECT_FALSE(packet_send_to_entity_owner_subscribers(packet, ItemOwner{OWNER_KIND::EXCHANGE, 1}));
  // Being a creature owner is not enough: nothing was set up for entity 404, so there is nobody to
  // send to. The total of two messages shows that none of the three calls sent anything.
  EXPECT_FALSE(packet_send_to_entity_owner_subscribers(packet, ItemOwner{OWNER_KIND::ENTITY, 404}));
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Replication_Send, TheSnapshotEndOfANodeWithoutAnIdIs44Bytes) {
  Socket_Peer* peer = log_in(1);
  SimulationUnit* unit = make_unit_with_chunks({-2, 3}, 1);
  set_server_node_id("");
  EXPECT_FALSE(send_chunk_snapshot_end(nullptr, peer));
  // The message carries the id of the chunk's unit, so a chunk without one is refused, as is a
  // null chunk.
  Chunk loose;  // no unit
  EXPECT_FALSE(send_chunk_snapshot_end(&loose, peer));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(send_chunk_snapshot_end(get_chunk(make_chunk_key(-2, 3)), peer));
  // Reset before the assertions, because a failing ASSERT leaves the test at once and would carry
  // the node id over into later tests.
  clear_server_node_id();

  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8>& bytes = sent[0].bytes;
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(read_le<s64>(bytes, 1), -2);
  EXPECT_EQ(read_le<s64>(bytes, 9), 3);
  EXPECT_EQ(read_le<u64>(bytes, 17), unit->id);
  // One type byte and four 8-byte fields (chunk x, chunk y, unit id, text length) take 33 bytes;
  // the 11 characters of the text bring the message to 44.
  EXPECT_EQ(read_le<s64>(bytes, 25), 11);
  EXPECT_EQ(std::string(bytes.begin() + 33, bytes.end()), "single-node");
}

TEST_F(Replication_Send, SnapshotBlocksGoInBatchesOf64) {
  struct Row {
    s64 blocks;
    std::vector<size_t> entries;
  };
  const Row rows[] = {{0, {}}, {64, {64}}, {65, {64, 1}}, {130, {64, 64, 2}}};
  Socket_Peer* peer = log_in(1);
  make_unit_with_chunks({0, 0}, 1);
  Chunk* chunk = get_chunk(make_chunk_key(0, 0));
  // Grass everywhere keeps the walls off water, which would log an error for a block.
  for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.blocks);
    sent.clear();
    Packet batch;
    s64 count = 0;
    for (s64 i = 0; i < row.blocks; i++) {
      Wall wall;
      wall.block.id = u64(i + 1);
      // Fills the chunk row by row, 32 to a row, so the walls have distinct tiles; the last of 130
      // has i = 129 and lands on (1, 4), still inside chunk (0, 0).
      wall.block.pos = vec2l{i % 32, i / 32};
      // Takes `batch` and `count` along from call to call and sends full batches by itself: with
      // 130 walls, two messages of 64 leave this way.
      append_init_block_to_batch(batch, peer, count, wall);
    }
    // Sends what is left over, here 2 of 130, and leaves `count` at 0. With nothing pending it
    // sends no message, so 0 walls give no message at all and 64 walls give one, not one plus an
    // empty one.
    send_init_block_batch(batch, peer, count);
    EXPECT_EQ(count, 0);
    std::vector<size_t> entries;
    for (const auto& message : sent_to(peer)) {
      // A batch has a single 3-byte header, then 84 bytes per wall: a kind byte and the 83-byte
      // record. Dividing by 84 recovers the entry count.
      EXPECT_EQ((message.size() - 3) % (1 + 83), 0u);
      EXPECT_EQ(message[1], u8(REPLICATION_TYPE::UPSERT));
      entries.push_back((message.size() - 3) / (1 + 83));
    }
    EXPECT_EQ(entries, row.entries);
  }
}

TEST_F(Replication_Send, ABlockOnWaterOrOffTheMapIsStillSentWithOneErrorLine) {
  Captured_Log log;
  Socket_Peer* peer = log_in(1);
  subscribe(1, 0, 0);
  // The same player also watches chunk (5, 5), so the second send has someone to reach although
  // that chunk is not loaded: 170 / 32 rounds down to 5.
  subscribe(1, 5, 5);
  make_unit_with_chunks({0, 0}, 1);
  get_chunk(make_chunk_key(0, 0))->tiles[0] = TILE_TYPE::WATER;
  Bed bed;
  bed.block.id = 3;
  bed.block.pos = vec2l{0, 0};
  EXPECT_TRUE(send_replication_init_block(bed, nullptr));
  EXPECT_EQ(log.count_containing("Sending a block on a water tile."), 1u);
  bed.block.pos = vec2l{170, 170};  // chunk (5, 5) is not loaded
  EXPECT_TRUE(send_replication_init_block(bed, nullptr));
  EXPECT_EQ(log.count_containing("send_replication_init_block: missing chunk for block id=3 type=BED"), 1u);
  // One message for each position: the log line reports the odd placement but does not hold the
  // block back.
  EXPECT_EQ(sent_to(peer).size(), 2u);
}

}  // namespace replication_send_test
