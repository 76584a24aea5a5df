// Replicated creatures: upserts in place or as new records, multi-record updates that never
// create, destroys that empty the creature's slots first, and the client's creature lookups.
#include "targets/client/replication/replicated_entities.h"

#include "creature_records.h"
#include "game/item/item_pool.h"
#include "replication_fixture.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"

namespace {

using replication_testing::Delivered;
using replication_testing::replication_message;

// Helpers that build a message with a single record and deliver it at once; tests needing several
// records or odd bytes build the packet themselves.
class Replicated_Entities : public replication_testing::Replication_Test {
 protected:
  template <typename Kind>
  Delivered upsert(const Kind& creature) {
    Packet packet = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
    write_entity(packet, creature);
    return deliver(packet);
  }
  // The record is only a kind byte and an id. cut_bytes shortens the delivered packet from its
  // end, so 0 delivers it whole and 2 leaves 6 of the id's 8 bytes.
  Delivered destroy(u8 kind, u64 id, s64 cut_bytes = 0) {
    Packet packet = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY);
    packet_write(packet, kind);
    packet_write(packet, id);
    return deliver(packet, packet.writehead - cut_bytes);
  }
  // The ASSERT ends only this helper; the calling test runs on after a failure.
  static void give_stack(u64 stack_id, ItemOwner owner) { ASSERT_TRUE(materialize_item(stack_of(stack_id), slot_of(owner))); }
  s64 log_count(std::string_view text) const { return s64(log_lines(text).size()); }
};

// The first upsert creates the quorl, sets up its presentation and logs an init line. The second
// changes position, state and name in the same record but leaves direction, animation frame and
// selection ellipse to the client.
TEST_F(Replicated_Entities, NewQuorlIsStoredOnceAndAReupsertChangesItInPlaceSilently) {
  upsert(make_quorl(5, {32, 48}));
  EXPECT_EQ(log_count("[Client Entity] init: type=Quorl id=5 owner=7 p=(32, 48)"), 1);
  Quorl* stored = get_quorl(5);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->name.view(), "Ada");  // a copy of its own: the frame's storage is gone
  EXPECT_EQ(stored->animation.animation_set.view(), "quorl") << "presentation initialised";
  EXPECT_GT(stored->selection_ellipse.major_axis, 0.0f);
  // The client's own state of the drawn quorl, which no update may reset.
  stored->direction = QUORL_DIRECTION::EAST;
  stored->animation.current_frame = 3;
  stored->selection_ellipse.major_axis = 99.0f;

  Quorl moved = make_quorl(5, {40, 48});
  moved.state = QUORL_STATE::WALKING;
  moved.name = string_view_of("Ada Two");
  upsert(moved);
  EXPECT_EQ(get_quorl(5), stored) << "updated where it is";
  // One record, so the second upsert did not add another beside the first.
  EXPECT_EQ(client_entity_storage.count, 1);
  EXPECT_EQ(stored->entity.p.x, 40.0f);
  EXPECT_EQ(stored->state, QUORL_STATE::WALKING);
  EXPECT_EQ(stored->name.view(), "Ada Two");
  EXPECT_EQ(stored->direction, QUORL_DIRECTION::EAST);
  EXPECT_EQ(stored->animation.current_frame, 3);
  EXPECT_EQ(stored->animation.animation_set.view(), "quorl");
  EXPECT_EQ(stored->selection_ellipse.major_axis, 99.0f);
  // Still the one line from the creation; updating in place logs nothing.
  EXPECT_EQ(log_count("[Client Entity] init"), 1);
}

// An unknown id costs only its own record: cow 99 gets a warning and the pig after it is still
// updated. The read counts as complete, unlike one that meets a bad kind byte.
TEST_F(Replicated_Entities, UpdateAppliesEveryKnownRecordAndWarnsOnceForTheUnknownOne) {
  upsert(make_creature<Cow>(1));
  upsert(make_creature<Pig>(3));
  // Drops the two init lines, so that the total of 1 below counts only the warning.
  log_.clear();
  Packet packet = replication_message(REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
  write_entity(packet, make_creature<Cow>(1, {100, 1}));
  write_entity(packet, make_creature<Cow>(99, {100, 2}));
  write_entity(packet, make_creature<Pig>(3, {100, 3}));
  const Delivered read = deliver(packet);
  EXPECT_FALSE(read.failed);
  EXPECT_EQ(get_entity(1)->p.x, 100.0f);
  EXPECT_EQ(get_entity(3)->p.y, 3.0f);
  EXPECT_EQ(get_entity(99), nullptr) << "an update never creates";
  EXPECT_EQ(log_count("Trying to update an uninitialized entity id=99 type=Cow."), 1);
  EXPECT_EQ(log_.texts().size(), 1u);
}

// Records are applied one by one as they are read. A failure therefore keeps the earlier changes
// and loses everything from the bad record on.
TEST_F(Replicated_Entities, UpdateStopsAtAnUnknownKindByteOrACutRecord) {
  upsert(make_creature<Cow>(1));
  upsert(make_creature<Cart>(4));
  {
    Packet packet = replication_message(REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
    write_entity(packet, make_creature<Cow>(1, {50, 50}));
    // No creature has kind 7. The cart after it is well formed, yet it keeps make_creature's
    // default x of 16.
    packet_write(packet, u8(7));
    write_entity(packet, make_creature<Cart>(4, {60, 60}));
    const Delivered read = deliver(packet);
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(get_entity(1)->p.x, 50.0f);
    EXPECT_EQ(get_entity(4)->p.x, 16.0f) << "nothing after the bad kind byte is read";
  }
  {
    Packet packet = replication_message(REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
    write_entity(packet, make_creature<Cow>(1, {70, 70}));
    write_entity(packet, make_creature<Cart>(4, {80, 80}));
    // Three bytes short, so the cart's record is incomplete and must not be applied even in part.
    const Delivered read = deliver(packet, packet.writehead - 3);
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(get_entity(1)->p.x, 70.0f) << "records before the cut one stay applied";
    EXPECT_EQ(get_entity(4)->p.x, 16.0f);
  }
  // Both packets fail as reads and not as unknown ids, so the warning for unknown ids stays out.
  EXPECT_EQ(log_count("Trying to update"), 0);
}

// Neither a kind byte without a creature nor a record one byte short may leave anything behind,
// and neither is logged, unlike a cut destroy.
TEST_F(Replicated_Entities, AnUnknownOrCutUpsertStoresNothing) {
  Packet unknown = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
  packet_write(unknown, u8(9));
  packet_write(unknown, make_creature<Cow>(1));
  deliver(unknown);
  Packet cut = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
  write_entity(cut, make_quorl(2, {1, 1}));
  EXPECT_TRUE(deliver(cut, cut.writehead - 1).failed);
  EXPECT_EQ(client_entity_storage.count, 0);
  EXPECT_TRUE(log_.texts().empty());
}

// An id is unique only within its kind, so cow 42 and pig 42 live side by side. get_entity returns
// the first match in kind order, whatever the order of arrival, while updates and destroys pick
// the record by kind and id together.
TEST_F(Replicated_Entities, ACowUnderAPigsIdIsAddedBesideItAndLookupsAnswerInKindOrder) {
  upsert(make_creature<Pig>(42, {1, 1}));
  upsert(make_creature<Cow>(42, {2, 2}));
  EXPECT_EQ(client_entity_storage.count, 2);
  ASSERT_NE(get_entity(42), nullptr);
  EXPECT_EQ(get_entity(42)->entity_type, type_of<Cow>()) << "cows come before pigs";
  EXPECT_EQ(log_count("[Client Entity] init: type=Cow id=42"), 1);

  // Updates of each kind reach that kind's record.
  Packet packet = replication_message(REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
  write_entity(packet, make_creature<Pig>(42, {9, 9}));
  deliver(packet);
  EXPECT_EQ(client_entity_storage._pig.begin()->entity.p.x, 9.0f);
  EXPECT_EQ(client_entity_storage._cow.begin()->entity.p.x, 2.0f);

  // Only the cow goes, and the pig it was hiding becomes the answer for id 42.
  destroy(u8(ENTITY_TYPE::COW), 42);
  ASSERT_NE(get_entity(42), nullptr);
  EXPECT_EQ(get_entity(42)->entity_type, type_of<Pig>());
}

// Stacks held by a creature leave the pool with it. Otherwise they would name an owner that no
// longer exists; stack 200, held by another owner, must stay.
TEST_F(Replicated_Entities, DestroyOfACartEmptiesItsStacksFirst) {
  upsert(make_creature<Cart>(4));
  give_stack(100, {OWNER_KIND::ENTITY, 4});
  give_stack(101, {OWNER_KIND::ENTITY, 4});
  give_stack(200, {OWNER_KIND::SIMULATION_UNIT, 0});
  ASSERT_EQ(get_entity(4)->item_slots.slots.count, 2);

  destroy(u8(ENTITY_TYPE::CART), 4);
  EXPECT_EQ(get_entity_raw(4), nullptr);
  EXPECT_EQ(client_entity_storage.count, 0);
  EXPECT_EQ(get_item_raw(100), nullptr);
  EXPECT_EQ(get_item_raw(101), nullptr);
  ASSERT_EQ(client_item_pool.stacks.count, 1);
  EXPECT_EQ(client_item_pool.stacks[0].id, 200u);
  // Checks that the pool is still consistent after the removal.
  EXPECT_TRUE(validate_item_pool(0));
  EXPECT_EQ(log_.texts().size(), 1u) << "only the cart's init line";
}

// A destroy for an id its kind does not have, or one cut inside the id, changes nothing and logs
// one warning each, so cow 1 survives both.
TEST_F(Replicated_Entities, DestroyOfAnUnknownOrCutRecordOnlyWarns) {
  upsert(make_creature<Cow>(1));
  log_.clear();
  destroy(u8(ENTITY_TYPE::PIG), 77);
  EXPECT_EQ(log_count("ENTITY destroy ignored: id=77 type=Pig not found."), 1);
  destroy(u8(ENTITY_TYPE::COW), 1, /*cut_bytes=*/2);
  EXPECT_EQ(log_count("Dropping malformed ENTITY destroy."), 1);
  EXPECT_EQ(log_.texts().size(), 2u);
  EXPECT_NE(get_entity(1), nullptr);
}

TEST_F(Replicated_Entities, LookupsRefuseOnlyDestroyedCreatures) {
  struct Row {
    const char* name;
    ENTITY_STATE state;
    // Whether the plain lookups should find the creature; the raw lookup finds it in every row.
    bool plain;
  };
  const Row rows[] = {
      {"live", ENTITY_STATE::NONE, true},
      {"frozen", ENTITY_STATE::NONE | ENTITY_STATE::FROZEN, true},
      {"destroyed", ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED, false},
  };
  u64 id = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The id is raised before use, so the rows get 11, 12 and 13, and the live quorl is 11, the id
    // the cow below shares.
    Quorl quorl = make_quorl(++id, {1, 1});
    quorl.entity.lifecycle_state = row.state;
    upsert(quorl);
    EXPECT_NE(get_entity_raw(id), nullptr);
    EXPECT_EQ(get_entity(id) != nullptr, row.plain);
    EXPECT_EQ(get_quorl(id) != nullptr, row.plain);
  }
  // get_quorl looks among the quorls only, past a cow with the same id.
  upsert(make_creature<Cow>(11));
  // The cow hides quorl 11 from get_entity, since cows come first in kind order.
  EXPECT_EQ(get_entity(11)->entity_type, type_of<Cow>());
  ASSERT_NE(get_quorl(11), nullptr);
  EXPECT_EQ(get_quorl(11)->entity.entity_type, type_of<Quorl>());
  EXPECT_EQ(get_quorl(999), nullptr);
}

// A creature the server destroyed and then sends again must come back as the one record of its
// id, in the stale record's place, so that its updates are not lost on a dead copy.
TEST_F(Replicated_Entities, AnUpsertOverADestroyedRecordReplacesItInPlace) {
  Quorl dead = make_quorl(5, {1, 1});
  dead.entity.lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED;
  // Stored although it arrives destroyed, which gives the stale record the next upsert has to
  // replace.
  upsert(dead);
  give_stack(300, {OWNER_KIND::ENTITY, 5});
  // Needs the raw lookup, because the plain one refuses a destroyed creature.
  Entity* stale = get_entity_raw(5);
  // Reaches the quorl through its Entity, relying on that member lying at the start of the record.
  // WEST differs from the initial NONE, so a reset can be seen.
  reinterpret_cast<Quorl*>(stale)->direction = QUORL_DIRECTION::WEST;

  upsert(make_quorl(5, {2, 2}));
  EXPECT_EQ(client_entity_storage.count, 1) << "one record per id";
  EXPECT_EQ(get_entity(5), stale) << "the same slot";
  EXPECT_EQ(log_count("[Client Entity] init: type=Quorl id=5"), 2) << "a new creature, new presentation";
  // The replacement starts the presentation over but has to carry the slots across, or stack 300
  // would stay in the pool without being filed under its holder.
  EXPECT_EQ(stale->item_slots.slots.count, 1) << "the stack it held stays filed";
  EXPECT_EQ(get_quorl(5)->direction, QUORL_DIRECTION::NONE) << "the presentation starts over";
  EXPECT_TRUE(validate_item_pool(0));

  Packet packet = replication_message(REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
  write_entity(packet, make_quorl(5, {3, 3}));
  deliver(packet);
  EXPECT_EQ(get_quorl(5)->entity.p.x, 3.0f);
  EXPECT_EQ(log_count("Trying to update"), 0);
}

// The kind byte decides the record's kind, whatever kind reference the record carries.
TEST_F(Replicated_Entities, TheKindByteDecidesTheStoredKind) {
  Cow cow = make_creature<Cow>(6);
  // The record claims to be a quorl while write_entity sends the cow's kind byte. The client must
  // store a cow and set entity_type to match, or lookups would report the wrong kind.
  cow.entity.entity_type = &type_info_Quorl;
  upsert(cow);
  ASSERT_NE(get_entity(6), nullptr);
  EXPECT_EQ(get_entity(6)->entity_type, type_of<Cow>());
  EXPECT_EQ(get_quorl(6), nullptr);
}

}  // namespace
