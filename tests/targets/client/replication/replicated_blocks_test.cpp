/*
 * Delivers block messages to the client and then inspects what they left behind: blocks by id and
 * by tile, the chunk's block count, the item pool, the players and the log. Every test loads a
 * chunk first, since a block whose tile has no loaded chunk is dropped. An upsert creates a block
 * or changes the stored one in place, an update needs a live block that agrees in id, tile and
 * kind, and a destroy goes by tile and id. Plain lookups hide a destroyed block while the raw ones
 * still find it, so the tests choose between them on purpose. Log lines add up within a test, so
 * an empty or exact count also proves that the earlier steps were silent.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "block_replication_fixture.h"
#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/replicated_blocks.h"
#include "targets/client/stores/exchange_order_store.h"

namespace replicated_blocks_test {
namespace {

using namespace block_replication_testing;

using Replicated_Blocks_Test = Block_Replication_Test;

// Logged once for each refused update, whatever the reason for the refusal.
constexpr const char* UPDATE_REFUSED = "[Network] Trying to update an uninitialized block.";

// A missing chunk ends the whole message, not just its own record: the bed before it is stored,
// while the bush after it is lost although its tile is in the loaded chunk.
TEST_F(Replicated_Blocks_Test, UpsertStopsAtTheFirstRecordWhoseChunkIsNotLoaded) {
  load_chunk(make_chunk_key(0, 0));
  Packet message;
  packet_begin_replication(message, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  write_block_entry(message, make_block<Bed>(1, {1, 1}));
  // Tile (70, 3) lies outside chunk (0, 0), the only one loaded.
  write_block_entry(message, make_block<Wall>(2, {70, 3}));
  // The refused wall is read in full before it is dropped, so the read head must stop exactly
  // here.
  const s64 third_starts_at = message.writehead;
  write_block_entry(message, make_block<Bush>(3, {2, 2}));

  const Packet read = deliver(message);

  EXPECT_NE(get_bed_globally(1), nullptr);
  EXPECT_EQ(get_block_raw(2), nullptr);
  EXPECT_EQ(get_block_raw(3), nullptr);
  EXPECT_EQ(log_.count_containing("[Content] block materialize WALL id=2 pos=(70, 3): NO CHUNK loaded for that tile; "
                                  "dropping"),
            1u);
  EXPECT_EQ(log_.texts().size(), 1u);
  EXPECT_EQ(read.readhead, third_starts_at) << "the third record is never read";
}

// A second upsert of a known id acts as an update: networked members take the new values, while
// client-only members and the sprite keep theirs. The sprite defaults are applied only when the
// block is created.
TEST_F(Replicated_Blocks_Test, UpsertOfAStoredBushChangesItsNetworkedMembersAndKeepsItsEditedSprite) {
  Chunk* chunk = load_chunk(make_chunk_key(0, 0));
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Bush>(4, {5, 6})));
  Bush* stored = get_bush_globally(4);
  // This pointer is used across the next delivery, which is valid only because the upsert changes
  // the record where it lies.
  ASSERT_NE(stored, nullptr);
  // Kept off the wire: the client's own values stay, the sprite as edited since creation.
  stored->block.revision = 9;
  stored->block.showimgui = true;
  stored->block.sprite.texture_cell = string_view_of("bush_edited");
  stored->block.sprite.size = {20, 24};

  Bush changed = make_block<Bush>(4, {5, 6});
  changed.bushstate = BUSH_STATE::GROWN;
  changed.growthprogress = 0.75f;
  changed.material = 12;
  changed.block.health = 40;
  changed.block.owner_id = 77;
  changed.block.build_progress = 0.5f;
  changed.block.needed_materials[0] = {&type_info_Log, 3};
  // Entries 0 and 7 are set with a gap between them, to show that each material keeps its position
  // in the array.
  changed.block.needed_materials[7] = {&type_info_Berry, 1};
  deliver(block_message(REPLICATION_TYPE::UPSERT, changed));

  EXPECT_EQ(get_bush_globally(4), stored) << "updated in place";
  EXPECT_EQ(stored->bushstate, BUSH_STATE::GROWN);
  EXPECT_EQ(stored->growthprogress, 0.75f);
  EXPECT_EQ(stored->material, 12);
  EXPECT_EQ(stored->block.health, 40);
  EXPECT_EQ(stored->block.owner_id, 77u);
  EXPECT_EQ(stored->block.build_progress, 0.5f);
  EXPECT_EQ(stored->block.needed_materials[0].material, &type_info_Log);
  EXPECT_EQ(stored->block.needed_materials[0].amount, 3);
  EXPECT_EQ(stored->block.needed_materials[7].material, &type_info_Berry);
  EXPECT_EQ(stored->block.revision, 9u);
  EXPECT_TRUE(stored->block.showimgui);
  EXPECT_EQ(stored->block.sprite.texture_sheet.view(), "tiles");
  EXPECT_EQ(stored->block.sprite.texture_cell.view(), "bush_edited");
  EXPECT_EQ(stored->block.sprite.size.x, 20.0f);
  EXPECT_EQ(stored->block.sprite.size.y, 24.0f);
  // Still one block in the chunk: the second upsert did not file the bush again.
  EXPECT_EQ(chunk->blocks.count, 1);
  EXPECT_TRUE(log_.texts().empty());
}

// An update overwrites only the members its kind sends. The ids set by hand below stand for values
// the client holds for itself, and they must survive an update of the same block.
TEST_F(Replicated_Blocks_Test, UpdatesKeepWhatTheKindDoesNotNetwork) {
  load_chunk(make_chunk_key(0, 0));
  Packet message;
  packet_begin_replication(message, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  write_block_entry(message, make_block<Tree>(1, {1, 1}));
  write_block_entry(message, make_block<IronOre>(2, {2, 1}));
  write_block_entry(message, make_block<Bed>(3, {3, 1}));
  write_block_entry(message, make_block<Wheat>(4, {4, 1}));
  deliver(message);
  // Set after the upsert and never set in the update records below, so finding 100, 200 and 300
  // again means the updates left them alone.
  get_tree_globally(1)->economic_producer_id = 100;
  get_ironore_globally(2)->economic_producer_id = 200;
  get_bed_globally(3)->sleeping_quorl_id = 300;

  Tree tree = make_block<Tree>(1, {1, 1});
  tree.material = 5;
  IronOre ore = make_block<IronOre>(2, {2, 1});
  ore.material = 1;
  Bed bed = make_block<Bed>(3, {3, 1});
  bed.block.health = 11;
  Wheat wheat = make_block<Wheat>(4, {4, 1});
  wheat.wheatstate = WHEAT_STATE::GROWN;
  wheat.growthprogress = 1.0f;
  deliver(block_message(REPLICATION_TYPE::UPDATE, tree));
  deliver(block_message(REPLICATION_TYPE::UPDATE, ore));
  deliver(block_message(REPLICATION_TYPE::UPDATE, bed));
  deliver(block_message(REPLICATION_TYPE::UPDATE, wheat));

  EXPECT_EQ(get_tree_globally(1)->material, 5);
  EXPECT_EQ(get_tree_globally(1)->economic_producer_id, 100u);
  EXPECT_EQ(get_ironore_globally(2)->material, 1);
  EXPECT_EQ(get_ironore_globally(2)->economic_producer_id, 200u);
  EXPECT_EQ(get_bed_globally(3)->block.health, 11);
  EXPECT_EQ(get_bed_globally(3)->sleeping_quorl_id, 300u);
  EXPECT_EQ(get_wheat_globally(4)->wheatstate, WHEAT_STATE::GROWN);
  EXPECT_EQ(get_wheat_globally(4)->growthprogress, 1.0f);
  EXPECT_TRUE(log_.texts().empty());
}

// The stored workshop owns its order list. The list goes from 3 orders to 1, then 4, then 1 again,
// so both shrinking and growing replace it completely instead of merging by id.
TEST_F(Replicated_Blocks_Test, WorkshopOrdersAreReplacedByHeldCopiesThatOutliveTheMessage) {
  load_chunk(make_chunk_key(0, 0));
  auto workshop_with_orders = [](std::initializer_list<u64> ids) {
    Workshop workshop = make_block<Workshop>(8, {3, 3});
    workshop.type = WORKSHOP_TYPE::MILL;
    workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop.has_active_recipe = true;
    workshop.craft_progress = 0.25f;
    for (u64 id : ids) {
      CraftOrder order;
      order.id = id;
      // The amount follows from the id, so order 9 must come back with amount 90; a mixed-up or
      // overwritten order would not match.
      order.amount = s32(id * 10);
      order.item_type = &type_info_Flour;
      array_add(workshop.orders, order);
    }
    return workshop;
  };
  Workshop first = workshop_with_orders({1, 2, 3});
  Workshop second = workshop_with_orders({9});
  deliver(block_message(REPLICATION_TYPE::UPSERT, first));
  deliver(block_message(REPLICATION_TYPE::UPDATE, second));
  // The messages' temporary storage is handed out again: held orders must not live there.
  reset_temporary_storage();
  Workshop third = workshop_with_orders({5, 6, 7, 8});
  deliver(block_message(REPLICATION_TYPE::UPSERT, third));
  deliver(block_message(REPLICATION_TYPE::UPDATE, second));
  reset_temporary_storage();
  // Fills the released temporary storage with a pattern. An order list still pointing into it
  // would now read 0xAB bytes instead of id 9 and amount 90.
  std::memset(temporary_alloc(4096), 0xAB, 4096);

  const Workshop* stored = get_workshop_globally(8);
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->orders.count, 1);
  EXPECT_EQ(stored->orders[0].id, 9u);
  EXPECT_EQ(stored->orders[0].amount, 90);
  EXPECT_EQ(stored->orders[0].item_type, &type_info_Flour);
  EXPECT_EQ(stored->type, WORKSHOP_TYPE::MILL);
  EXPECT_EQ(stored->workshopstate, WORKSHOP_STATE::CRAFTING);
  EXPECT_TRUE(stored->has_active_recipe);
  EXPECT_EQ(stored->craft_progress, 0.25f);
  // These lists were built by the test with array_add and are separate from the client's copy, so
  // the test frees them itself.
  array_free(first.orders);
  array_free(second.orders);
  array_free(third.orders);
}

// A stored id never changes kind. The clash keeps the old wall with its health of 30 and abandons
// the message, so door 6 is not created although its own record is fine.
TEST_F(Replicated_Blocks_Test, UpsertUnderAStoredIdOfAnotherKindIsDroppedWithTheRestOfTheMessage) {
  load_chunk(make_chunk_key(0, 0));
  Wall wall = make_block<Wall>(5, {4, 4});
  wall.block.health = 30;
  deliver(block_message(REPLICATION_TYPE::UPSERT, wall));

  Packet message;
  packet_begin_replication(message, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  Bush bush = make_block<Bush>(5, {4, 4});
  bush.block.health = 99;
  write_block_entry(message, bush);
  write_block_entry(message, make_block<Door>(6, {8, 8}));
  deliver(message);

  EXPECT_EQ(log_.count_containing("[Content] block materialize: id=5 changed type from WALL to BUSH; dropping"), 1u);
  ASSERT_NE(get_wall_globally(5), nullptr);
  EXPECT_EQ(get_wall_globally(5)->block.health, 30);
  EXPECT_EQ(get_block_raw(6), nullptr);
}

// Each case differs from the stored wall 7 at (10, 4) in one respect only: the tile, the id or the
// kind. All three carry health 1, so a stored health of 50 shows that no part of the record was
// applied.
TEST_F(Replicated_Blocks_Test, RefusedUpdatesLogAndChangeNothing) {
  load_chunk(make_chunk_key(0, 0));
  load_chunk(make_chunk_key(1, 0));
  struct Case {
    const char* name;
    Packet message;
  };
  Wall moved = make_block<Wall>(7, {11, 4});
  moved.block.health = 1;
  Wall unknown = make_block<Wall>(70, {10, 4});
  unknown.block.health = 1;
  Door other_kind = make_block<Door>(7, {10, 4});
  other_kind.block.health = 1;
  Case cases[] = {
      {"at another tile", block_message(REPLICATION_TYPE::UPDATE, moved)},
      {"for an unknown id", block_message(REPLICATION_TYPE::UPDATE, unknown)},
      {"of another kind", block_message(REPLICATION_TYPE::UPDATE, other_kind)},
  };
  Wall wall = make_block<Wall>(7, {10, 4});
  wall.block.health = 50;
  deliver(block_message(REPLICATION_TYPE::UPSERT, wall));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count of 1 belongs to this delivery alone.
    log_.clear();
    deliver(c.message);
    EXPECT_EQ(log_.count_containing(UPDATE_REFUSED), 1u);
    ASSERT_NE(get_wall_globally(7), nullptr);
    EXPECT_EQ(get_wall_globally(7)->block.health, 50);
    EXPECT_EQ(get_wall_globally(7)->block.pos.x, 10);
    // An update for an unknown id must not create the block either.
    EXPECT_EQ(get_block_raw(70), nullptr);
  }
}

// A block set to DESTROYED by an update stays in storage but no longer answers plain lookups by id
// or tile. It cannot be brought back: a later update is refused with a log line, a later upsert
// silently.
TEST_F(Replicated_Blocks_Test, AnUpdateSettingDestroyedHidesTheBlockAndRefusesLaterOnes) {
  load_chunk(make_chunk_key(0, 0));
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Tree>(12, {9, 9})));
  Tree destroyed = make_block<Tree>(12, {9, 9});
  destroyed.block.state = BLOCK_STATE::DESTROYED;
  deliver(block_message(REPLICATION_TYPE::UPDATE, destroyed));

  EXPECT_EQ(get_block(12), nullptr);
  EXPECT_EQ(get_tree_from_pos({9, 9}), nullptr);
  ASSERT_NE(get_block_raw(12), nullptr) << "still stored";
  EXPECT_TRUE(log_.texts().empty());

  Tree revived = make_block<Tree>(12, {9, 9});
  revived.material = 1;
  deliver(block_message(REPLICATION_TYPE::UPDATE, revived));
  EXPECT_EQ(log_.count_containing(UPDATE_REFUSED), 1u);
  // An upsert is refused by the index, which still holds the id, without a word.
  deliver(block_message(REPLICATION_TYPE::UPSERT, revived));
  // Still the single line from the refused update; the upsert added none.
  EXPECT_EQ(log_.texts().size(), 1u);
  // The stored tree keeps its earlier material and not the 1 that both refused messages carried.
  EXPECT_EQ(get_tree_globally_raw(12)->material, 64);
  EXPECT_EQ(get_block(12), nullptr);
}

// Destroying a block that holds items also takes its stacks out of the pool. The stacks of the two
// blocks are added in mixed order, so removal has to go by owner and not by position in the pool.
TEST_F(Replicated_Blocks_Test, DestroyingAHolderRemovesItsStacksFromThePoolFirst) {
  load_chunk(make_chunk_key(0, 0));
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Exchange>(20, {2, 2})));
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Workshop>(21, {4, 2})));
  ASSERT_TRUE(add_stack(101, make_exchange_owner(20), 3));
  ASSERT_TRUE(add_stack(102, make_simulation_unit_owner(TEST_POOL_ID), 4));
  ASSERT_TRUE(add_stack(103, make_workshop_owner(21), 5));
  ASSERT_TRUE(add_stack(104, make_exchange_owner(20), 6));
  ASSERT_TRUE(add_stack(105, make_workshop_owner(21), 7));
  // What the client keeps for the exchange's window goes with the block (the leak check sees it).
  BidOrder bid;
  bid.id = 1;
  ASSERT_NE(add_bid(get_exchange_globally(20), bid), nullptr);
  Transaction fill;
  fill.id = 2;
  add_recent_fill(get_exchange_globally(20), fill);

  deliver(block_message(REPLICATION_TYPE::DESTROY, make_block<Exchange>(20, {2, 2})));
  EXPECT_EQ(get_block_raw(20), nullptr);
  EXPECT_EQ(get_item_raw(101), nullptr);
  EXPECT_EQ(get_item_raw(104), nullptr);
  // Five stacks were added, and 101 and 104 went with the exchange, which leaves 3. The workshop
  // then takes 103 and 105, leaving only 102.
  EXPECT_EQ(pool_stack_count(), 3);

  deliver(block_message(REPLICATION_TYPE::DESTROY, make_block<Workshop>(21, {4, 2})));
  EXPECT_EQ(get_block_raw(21), nullptr);
  EXPECT_EQ(get_item_raw(103), nullptr);
  EXPECT_EQ(get_item_raw(105), nullptr);
  EXPECT_EQ(pool_stack_count(), 1);
  ASSERT_NE(get_item_raw(102), nullptr) << "a stack of another holder stays";
  EXPECT_TRUE(log_.texts().empty());
}

// A destroy ignores the kind byte, so even kind 0, which upserts and updates drop, removes the
// named door. Tile and id must still lead to the same block, as the two destroys that miss show.
TEST_F(Replicated_Blocks_Test, DestroyFindsTheBlockByTileAndIdWhateverTheKindByte) {
  load_chunk(make_chunk_key(0, 0));
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Door>(30, {6, 7})));
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Door>(31, {6, 8})));

  Packet kind_zero;
  packet_begin_replication(kind_zero, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK);
  packet_write(kind_zero, u8(0));
  // Only the id and the tile are filled in, because a destroy needs nothing else from the record.
  Block named;
  named.id = 30;
  named.pos = {6, 7};
  packet_write(kind_zero, named);
  deliver(kind_zero);
  EXPECT_EQ(get_block_raw(30), nullptr);

  // In another chunk, or for an unknown id: nothing goes, nothing is said.
  load_chunk(make_chunk_key(1, 0));
  // The chunk around (38, 8) is loaded, so door 31 survives because it is not stored there and not
  // because the chunk is missing.
  deliver(block_message(REPLICATION_TYPE::DESTROY, make_block<Door>(31, {38, 8})));
  deliver(block_message(REPLICATION_TYPE::DESTROY, make_block<Door>(32, {6, 8})));
  EXPECT_NE(get_block_raw(31), nullptr);
  EXPECT_TRUE(log_.texts().empty());
}

// A failed read must stop the handler before it looks anything up. Fields that were never read
// stay at id 0 and tile (0, 0), which is exactly where the first tree stands, so acting on them
// would remove it.
TEST_F(Replicated_Blocks_Test, ACutDestroyRecordRemovesNothing) {
  Chunk* chunk = load_chunk(make_chunk_key(0, 0));
  // An id-less block at tile (0, 0): the block a cut record's defaults would name.
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Tree>(0, {0, 0})));
  deliver(block_message(REPLICATION_TYPE::UPSERT, make_block<Tree>(40, {3, 0})));
  ASSERT_EQ(chunk->blocks.count, 2);

  const Packet destroy = block_message(REPLICATION_TYPE::DESTROY, make_block<Tree>(40, {3, 0}));
  // Each value is the length at which the packet ends, from just a few bytes up to 30 short of the
  // whole, so the read fails at different points of the record.
  for (s64 cut : {s64(3), s64(4), s64(20), destroy.writehead - 30}) {
    SCOPED_TRACE(cut);
    const Packet read = deliver(destroy, cut);
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(chunk->blocks.count, 2);
  }
  // The same packet uncut does remove tree 40, so the cut alone kept the earlier deliveries from
  // doing so.
  deliver(destroy);
  EXPECT_EQ(chunk->blocks.count, 1);
  EXPECT_NE(get_block_from_pos_raw({0, 0}), nullptr);
}

// The flag's owner decides. Player 6's flag marks nobody, not even player 6, and player 5's flag
// marks only the local player.
TEST_F(Replicated_Blocks_Test, OnlyTheLocalPlayersNewFlagMarksTheStartingBundle) {
  load_chunk(make_chunk_key(0, 0));
  // Must be set before the flags arrive, since their owner is compared with this id.
  client_session.localplayer_id = 5;
  Player* local = add_player(5);
  add_player(6);
  Flag other = make_block<Flag>(50, {1, 1});
  other.block.owner_id = 6;
  deliver(block_message(REPLICATION_TYPE::UPSERT, other));
  EXPECT_FALSE(get_localplayer()->starting_bundle_issued);
  EXPECT_FALSE(get_player(6)->starting_bundle_issued);

  Flag own = make_block<Flag>(51, {2, 1});
  own.block.owner_id = 5;
  deliver(block_message(REPLICATION_TYPE::UPSERT, own));
  // The player record has not been replaced or moved, so the pointer taken before the deliveries
  // can still be read.
  EXPECT_EQ(get_localplayer(), local);
  EXPECT_TRUE(local->starting_bundle_issued);
  EXPECT_FALSE(get_player(6)->starting_bundle_issued);
}

// Three bytes that name no block kind, each sent as upsert and as update, make six messages that
// leave neither a block nor a log line.
TEST_F(Replicated_Blocks_Test, UnknownKindBytesAreDroppedSilently) {
  Chunk* chunk = load_chunk(make_chunk_key(0, 0));
  for (u8 kind : {u8(0), u8(11), u8(255)}) {
    SCOPED_TRACE(int(kind));
    for (REPLICATION_TYPE operation : {REPLICATION_TYPE::UPSERT, REPLICATION_TYPE::UPDATE}) {
      Packet message;
      packet_begin_replication(message, operation, OBJECT_TYPE::BLOCK);
      packet_write(message, kind);
      // A complete wall record on a loaded tile follows the byte, so the kind byte is the only
      // reason to drop it.
      packet_write(message, make_block<Wall>(60, {1, 1}));
      deliver(message);
    }
  }
  EXPECT_EQ(chunk->blocks.count, 0);
  EXPECT_TRUE(log_.texts().empty());
}

}  // namespace
}  // namespace replicated_blocks_test
