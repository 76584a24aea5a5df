// The client's view of replicated objects: messages written with the generated writers, applied
// in order (UPSERT and UPDATE replace, DESTROY removes), refused when cut short or unknown, and
// dumped one sorted line per object with its wire members only.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "networking/replication_objects.h"

namespace replication_objects_test {

using Bytes = std::vector<u8>;
using Key = std::pair<u8, u64>;

// Copies only the bytes before writehead, the part of the buffer that has been written. The copy
// owns its storage, so the builders below can return it after their local packet is gone.
Bytes bytes_of(const Packet& packet) { return Bytes(packet.buffer, packet.buffer + packet.writehead); }

// Writes only the header, which is three bytes: message type, replication type, object type. The
// caller appends the body, whose layout differs by object type and, for some types, between
// DESTROY and the rest.
Packet begin(REPLICATION_TYPE replication, OBJECT_TYPE object) {
  Packet packet;
  packet_begin_replication(packet, replication, object);
  return packet;
}

// Sets only what the tests look at. The y of 64 and the speed of 0.1f turn up again as expected
// text in the line test, so changing either here breaks that test.
Quorl quorl(u64 id, const char* name, f32 x) {
  Quorl q;
  q.entity.id = entity_id{id};
  q.entity.p = {x, 64.0f};
  q.name = string_view_of(name);
  q.speed = 0.1f;
  return q;
}

// UPSERT or UPDATE ENTITY with the quorls back to back, as a batch carries them.
Bytes quorls(REPLICATION_TYPE replication, std::vector<Quorl> entries) {
  Packet packet = begin(replication, OBJECT_TYPE::ENTITY);
  for (const Quorl& q : entries) {
    // The kind byte goes in front of every record, not once per message, so a batch of two is
    // header, kind, quorl, kind, quorl.
    packet_write(packet, u8(ENTITY_TYPE::QUORL));
    packet_write(packet, q);
  }
  return bytes_of(packet);
}

// An entity's destroy body is the kind byte and the id, without a record.
Bytes destroy_entity(u64 id) {
  Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY);
  packet_write(packet, u8(ENTITY_TYPE::QUORL));
  packet_write(packet, id);
  return bytes_of(packet);
}

// The layout is the same for UPSERT and DESTROY: removing a block still sends a whole Tree, and
// its block.id tells which one goes.
Bytes trees(REPLICATION_TYPE replication, std::vector<u64> ids) {
  Packet packet = begin(replication, OBJECT_TYPE::BLOCK);
  for (u64 id : ids) {
    Tree tree;
    tree.block.id = id;
    packet_write(packet, u8(BLOCK_TYPE::TREE));
    packet_write(packet, tree);
  }
  return bytes_of(packet);
}

// Items have no kind byte. A DESTROY body is the bare stack id; otherwise the stack and its slot
// follow each other, both carrying the same id.
Bytes item(REPLICATION_TYPE replication, u64 id) {
  Packet packet = begin(replication, OBJECT_TYPE::ITEM);
  if (replication == REPLICATION_TYPE::DESTROY) {
    packet_write(packet, id);
    return bytes_of(packet);
  }
  ItemStack stack;
  stack.id = id;
  stack.count = 5;
  ItemSlot slot;
  slot.stack_id = id;
  slot.pos.x = 3;
  slot.pos.y = -4;
  packet_write(packet, stack);
  packet_write(packet, slot);
  return bytes_of(packet);
}

// In a DESTROY the task's own id is the second number, after the quorl's. That makes 3 header
// bytes + 1 kind byte + 8 + 8 = 20 bytes.
Bytes walk_task(REPLICATION_TYPE replication, u64 id) {
  Packet packet = begin(replication, OBJECT_TYPE::TASK);
  packet_write(packet, u8(TASK_TYPE::WALKTASK));
  if (replication == REPLICATION_TYPE::DESTROY) {
    packet_write(packet, u64(77));  // the assigned quorl
    packet_write(packet, id);
    return bytes_of(packet);
  }
  WalkTask task;
  task.task.id = task_id{id};
  packet_write(packet, task);
  return bytes_of(packet);
}

// No kind byte here either: six 8-byte numbers follow the header, and the first is the id the
// object is held under.
Bytes stockpile(u64 id) {
  Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  for (s64 v : {s64(id), s64(8), s64(1), s64(2), s64(3), s64(4)}) packet_write(packet, v);
  return bytes_of(packet);
}

// Both forms share the prefix up to the exchange id. After it a DESTROY has just the order's id,
// while the others have the whole record.
Bytes bid_order(REPLICATION_TYPE replication, u64 id) {
  Packet packet = begin(replication, OBJECT_TYPE::ORDER);
  packet_write(packet, u8(ORDER_TYPE::BIDORDER));
  packet_write(packet, s64(10));
  packet_write(packet, s64(11));
  packet_write(packet, u64(500));  // the exchange
  if (replication == REPLICATION_TYPE::DESTROY) {
    packet_write(packet, id);
    return bytes_of(packet);
  }
  BidOrder order;
  order.id = id;
  order.order.price = 12;
  packet_write(packet, order);
  return bytes_of(packet);
}

// Takes its own copy, so the caller's message keeps its length. drop must not exceed the message
// size, because the unsigned subtraction would wrap to a huge length.
Bytes cut(Bytes message, size_t drop) {
  message.resize(message.size() - drop);
  return message;
}

// Keeps the container's iteration order, so comparing the result with an expected list checks the
// order as well as the contents.
std::vector<Key> keys_of(const Replicated_Objects& objects) {
  std::vector<Key> keys;
  for (const auto& [key, text] : objects.objects) keys.push_back(key);
  return keys;
}

// Plain bytes, since they serve both as the first half of a Key and as raw bytes in handwritten
// messages. The replication types below stay enumerators because the builders take them that way.
constexpr u8 BLOCK = u8(OBJECT_TYPE::BLOCK);
constexpr u8 ENTITY = u8(OBJECT_TYPE::ENTITY);
constexpr u8 ITEM = u8(OBJECT_TYPE::ITEM);
constexpr u8 ORDER = u8(OBJECT_TYPE::ORDER);
constexpr u8 STOCKPILE = u8(OBJECT_TYPE::STOCKPILE);
constexpr u8 TASK = u8(OBJECT_TYPE::TASK);
constexpr REPLICATION_TYPE UPSERT = REPLICATION_TYPE::UPSERT;
constexpr REPLICATION_TYPE UPDATE = REPLICATION_TYPE::UPDATE;
constexpr REPLICATION_TYPE DESTROY = REPLICATION_TYPE::DESTROY;

// One row of the table. messages and applied run in parallel and must be equally long.
struct Sequence_Case {
  const char* name;
  std::vector<Bytes> messages;
  std::vector<bool> applied;  // each message's answer
  std::vector<Key> held;      // what is left, in dump order
};

TEST(ReplicatedObjects, MessagesApplyInOrderAndBadOnesAreRefused) {
  // A refused message is not rolled back: in the cut batch the second quorl lacks its last byte,
  // so the answer is false, yet quorl 1 stays held. The last row has nine bytes after the header
  // where an item id takes eight.
  const std::vector<Sequence_Case> cases = {
      {"a batch of two, one destroyed", {quorls(UPSERT, {quorl(3, "ann", 1), quorl(4, "bo", 2)}), destroy_entity(3)},
       {true, true}, {{ENTITY, 4}}},
      {"an update alone creates the object", {quorls(UPDATE, {quorl(9, "cy", 1)})}, {true}, {{ENTITY, 9}}},
      {"a block batch; a DESTROY carries the record", {trees(UPSERT, {7, 8, 9}), trees(DESTROY, {8})},
       {true, true}, {{BLOCK, 7}, {BLOCK, 9}}},
      {"items are keyed by their stack", {item(UPSERT, 40), item(UPSERT, 41), item(DESTROY, 40)},
       {true, true, true}, {{ITEM, 41}}},
      {"a task and its 20-byte destroy", {walk_task(UPSERT, 5), walk_task(UPSERT, 6), walk_task(DESTROY, 5)},
       {true, true, true}, {{TASK, 6}}},
      {"stockpiles and orders, sorted by type then id", {bid_order(UPSERT, 2), stockpile(30), bid_order(UPSERT, 1),
       bid_order(DESTROY, 2), trees(UPSERT, {99})}, {true, true, true, true, true},
       {{BLOCK, 99}, {ORDER, 1}, {STOCKPILE, 30}}},
      {"a cut second entry keeps the first", {cut(quorls(UPSERT, {quorl(1, "a", 0), quorl(2, "b", 0)}), 1)}, {false},
       {{ENTITY, 1}}},
      {"a header alone", {Bytes{u8(PACKET_TYPE::REPLICATION), u8(UPSERT), ENTITY}}, {false}, {}},
      {"kind byte 0 and an unknown kind", {Bytes{8, 1, ENTITY, 0, 1, 2}, Bytes{8, 1, BLOCK, 99, 1, 2}}, {false, false},
       {}},
      {"unknown object type and replication type", {Bytes{8, 1, 11, 1}, Bytes{8, 0, ENTITY, 2}}, {false, false}, {}},
      {"not a replication message", {Bytes{u8(PACKET_TYPE::CHUNK_SNAPSHOT_END), 1, ENTITY, 2}}, {false}, {}},
      {"a destroy with a byte too many", {Bytes{8, 3, ITEM, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {false}, {}},
  };
  for (const Sequence_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replicated_Objects objects;
    // Guards the indexing of applied below; a mismatch ends the whole test, including the
    // remaining rows.
    ASSERT_EQ(c.messages.size(), c.applied.size());
    for (size_t i = 0; i < c.messages.size(); i++)
      EXPECT_EQ(apply_replication_message(objects, c.messages[i].data(), s64(c.messages[i].size())), c.applied[i])
          << "message " << i;
    EXPECT_EQ(keys_of(objects), c.held);
    EXPECT_EQ(replicated_object_lines(objects).size(), c.held.size());
  }
}

// Sends the same id twice, so a single line with the second x shows that the UPDATE replaced the
// text of the UPSERT.
TEST(ReplicatedObjects, ALineShowsTheWireMembersOnlyAndTheLatestRecord) {
  Replicated_Objects objects;
  Quorl q = quorl(12, "x\"y", 1.0f);
  q.path.count = 0;  // off the wire either way
  Bytes first = quorls(UPSERT, {q});
  ASSERT_TRUE(apply_replication_message(objects, first.data(), s64(first.size())));
  q.entity.p.x = 2.5f;
  Bytes moved = quorls(UPDATE, {q});
  ASSERT_TRUE(apply_replication_message(objects, moved.data(), s64(moved.size())));
  const std::vector<std::string> lines = replicated_object_lines(objects);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("Entity 12 Quorl {", 0), 0u) << line;
  // Members in declaration order, the base first; kinds and enumerators by name.
  EXPECT_LT(line.find("entity_type=Quorl"), line.find("name="));
  EXPECT_NE(line.find("p={x=2.5 y=64}"), std::string::npos) << line;
  // The quorl helper never sets the state, so this is the default of a new Quorl.
  EXPECT_NE(line.find("state=IDLE"), std::string::npos) << line;
  // Quotes escaped; floats that read back to the same bits.
  EXPECT_NE(line.find("name=\"x\\x22y\""), std::string::npos) << line;
  // 0.1f is really about 0.10000000149, and nine significant digits are enough to read any float
  // back exactly.
  EXPECT_NE(line.find("speed=0.100000001"), std::string::npos) << line;
  for (const char* off_wire : {"path=", "revision=", "unit_id=", "behaviour=", "item_slots="})
    EXPECT_EQ(line.find(off_wire), std::string::npos) << off_wire << " in " << line;
}

// The two records of an item message share one key, so they must come out as one line, stack
// first.
TEST(ReplicatedObjects, AnItemLineHoldsItsStackAndSlot) {
  Replicated_Objects objects;
  Bytes message = item(UPSERT, 40);
  ASSERT_TRUE(apply_replication_message(objects, message.data(), s64(message.size())));
  const std::vector<std::string> lines = replicated_object_lines(objects);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Item 40 ItemStack {", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("count=5"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" ItemSlot {"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("x=3 y=-4"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("pool_index="), std::string::npos) << lines[0];
}

}  // namespace replication_objects_test
