/*
 * Sets up and tears down the client state that block replication tests run against, and feeds
 * packets to the replication dispatcher. Setup resets the global client state, registers the block
 * default objects and binds a heap-allocated item store to the item storage port through plain
 * functions. Those functions reach the store through one file-level pointer, so they work only
 * between SetUp and TearDown. Stacks added by a test and items handled during delivery therefore
 * meet in the same pool.
 */
#include "block_replication_fixture.h"

#include <cstring>
#include <filesystem>
#include <map>

#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "game/object/default_objects.h"
#include "game/presentation/object_presentation.h"
#include "game/world/world_ports.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/replication.h"

namespace block_replication_testing {

namespace {

// The test's item store: one pool, its locators, and the ground's slots.
struct Test_Item_Store {
  ItemPool pool;
  std::map<u64, ItemLocator> locators;
  ItemSlotStorage ground;
};
Test_Item_Store* store = nullptr;

// Returns false and leaves *out untouched when the id has no locator.
bool store_get_locator(u64 id, ItemLocator* out) {
  auto it = store->locators.find(id);
  if (it == store->locators.end()) return false;
  *out = it->second;
  return true;
}
void store_set_locator(u64 id, ItemLocator locator) { store->locators[id] = locator; }
void store_remove_locator(u64 id) { store->locators.erase(id); }
ItemPool* store_pool(u64 id) { return id == TEST_POOL_ID ? &store->pool : nullptr; }
// Exchange and workshop slots live inside the block record, so the block must be stored before its
// slots can be found. The ground ignores owner.key: all simulation units share one list. Null
// means no holder.
ItemSlotStorage* store_holder(ItemOwner owner) {
  switch (owner.kind) {
    case OWNER_KIND::EXCHANGE: {
      Exchange* exchange = get_exchange_globally_raw(owner.key);
      return exchange ? &exchange->item_slots : nullptr;
    }
    case OWNER_KIND::WORKSHOP: {
      Workshop* workshop = get_workshop_globally_raw(owner.key);
      return workshop ? &workshop->item_slots : nullptr;
    }
    case OWNER_KIND::SIMULATION_UNIT:
      return &store->ground;
    default:
      return nullptr;
  }
}
// Sends every owner and tile to the one pool that store_pool recognises.
bool store_pool_for(ItemOwner, world_tile, bool, u64* pool_id) {
  *pool_id = TEST_POOL_ID;
  return true;
}

void reset_client_state() {
  client_session = Client_Session{};
  deinit_authoritative_players();
  world_ports() = World_Ports{};
  set_cdo_initialiser(nullptr);
  reset_cdo_registries_for_testing();
}

}  // namespace

void Block_Replication_Test::SetUp() {
  reset_client_state();
  // The default objects come from the empty game root with the client's built-in presentation:
  // loaded (and their files written) here, so that the tests see only what the handlers log.
  std::filesystem::create_directories(root_.path("data/CDO"));
  install_object_presentation();
  register_block_cdos();
  log_.clear();
  init_tilemap();
  tilemap.block_to_chunk.clear();
  store = new Test_Item_Store;
  item_storage_port() = Item_Storage_Port{store_get_locator, store_set_locator, store_remove_locator, store_pool,
                                          store_holder, store_pool_for, nullptr, nullptr};
}

// The port is unbound before the store goes, since its functions dereference the store pointer.
// The arrays are freed explicitly while the store still exists.
void Block_Replication_Test::TearDown() {
  reset_tilemap_chunk_storage();
  tilemap.block_to_chunk.clear();
  item_storage_port() = Item_Storage_Port{};
  array_free(store->pool.stacks);
  array_free(store->pool.placements);
  array_free(store->ground.slots);
  delete store;
  store = nullptr;
  reset_client_state();
  reset_temporary_storage();
}

Packet Block_Replication_Test::deliver(const Packet& message, s64 cut_to) {
  // With 40 bytes written, cut_to 10 delivers 10 bytes, while -1 or 50 delivers all 40.
  const s64 size = cut_to >= 0 && cut_to < message.writehead ? cut_to : message.writehead;
  u8* copy = static_cast<u8*>(temporary_alloc(size_t(size), 16));
  std::memcpy(copy, message.buffer, size_t(size));
  Packet packet;
  init_packet_to_read(packet, copy, size);
  packet.writehead = size;
  packet.readhead = 1;
  // The returned packet still points at the temporary copy, so it must be read before temporary
  // storage is reset.
  Push_Allocator temporary{temporary_allocator()};
  handle_replication(packet);
  return packet;
}

Player* Block_Replication_Test::add_player(u64 id) { return authoritative_players.set(id, make_default_player(id)); }

// Only the slot's owner is set here; the result is whatever item_pool_add reports.
bool Block_Replication_Test::add_stack(u64 id, ItemOwner owner, s64 count) {
  ItemStack stack;
  init_stack(&stack, id, &type_info_Log, count, 0);
  ItemSlot slot;
  slot.owner = owner;
  return item_pool_add(TEST_POOL_ID, stack, slot);
}

s64 Block_Replication_Test::pool_stack_count() const { return store->pool.stacks.count; }

}  // namespace block_replication_testing
