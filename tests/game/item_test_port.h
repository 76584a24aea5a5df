#pragma once
// A small item storage port for tests: pools, holders and locators in plain maps, with a
// switchable worker unit and a cart entity for the slot limit.
#include <map>
#include <utility>

#include "game/item/item_pool.h"

struct Item_Test_World {
  std::map<u64, ItemPool> pools;
  std::map<std::pair<u8, u64>, ItemSlotStorage> holders;
  std::map<u64, ItemLocator> locators;
  std::map<u64, Entity> entities;
  u64 worker_unit = 0;  // 0: the main thread

  Item_Test_World();
  ~Item_Test_World();
  void add_holder(ItemOwner owner) { holders[{u8(owner.kind), owner.key}] = ItemSlotStorage{}; }
  ItemSlotStorage& storage(ItemOwner owner) { return holders.at({u8(owner.kind), owner.key}); }
  void add_cart(u64 id, u64 unit);
  // Which unit holds each non-unit holder; SIMULATION_UNIT owners map to their key.
  std::map<std::pair<u8, u64>, u64> holder_unit;
};

ItemStack make_test_stack(u64 id, const Type_Info* kind, s64 count, u64 owner_id = 7);
