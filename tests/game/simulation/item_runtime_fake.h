#pragma once
// A small item spawner and economy recorder for tests of block updates and crafting, installed
// in item_runtime_port while alive. Stacks go into the unit's real pool, on the ground at their
// tile, so lookups and the committed-change recorders find them as in the server.
// Needs the server's item storage port installed (Simulation_Test does that).
#include <vector>

#include "game/simulation/inventory/item_runtime_port.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

class Fake_Item_Runtime {
 public:
  Fake_Item_Runtime() {
    instance() = this;
    saved_ = item_runtime_port;
    item_runtime_port.spawn_item_in_world = [](const Type_Info* kind, s64 count, u64 owner, world_tile pos) {
      return instance()->spawn(kind, count, owner, pos);
    };
    item_runtime_port.record_economic_production_event = [](SimulationUnit* unit, EconomicProductionEvent* event) {
      return instance()->record_event(unit, event);
    };
  }
  ~Fake_Item_Runtime() {
    item_runtime_port = saved_;
    instance() = nullptr;
  }
  Fake_Item_Runtime(const Fake_Item_Runtime&) = delete;
  Fake_Item_Runtime& operator=(const Fake_Item_Runtime&) = delete;

  std::vector<u64> ids;  // every stack this runtime created, in order
  std::vector<EconomicProductionEvent> events;
  u64 next_id = 1000;

  ItemStack& stack(size_t i) const { return *get_item_raw(ids.at(i)); }
  ItemSlot& slot(size_t i) const { return *get_item_slot_raw(ids.at(i)); }
  // Stacks created and not destroyed.
  size_t live_count() const {
    size_t n = 0;
    for (u64 id : ids) n += get_item(id) ? 1 : 0;
    return n;
  }

  // A stack placed on the ground at the tile, as a spawn would leave it; null outside any unit.
  ItemStack* put(const Type_Info* kind, s64 count, u64 owner, world_tile pos) {
    SimulationUnit* unit = get_simulation_unit(pos);
    if (!unit) return nullptr;
    ItemStack stack{};
    stack.id = next_id++;
    stack.owner_id = owner;
    stack.item_type = kind;
    stack.count = count;
    stack.revision = 1;
    ItemSlot slot{};
    slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, unit->id};
    slot.pos = pos;
    if (!item_pool_add(unit->id, stack, slot)) return nullptr;
    ids.push_back(stack.id);
    return get_item_raw(stack.id);
  }

 private:
  static Fake_Item_Runtime*& instance() {
    static Fake_Item_Runtime* current = nullptr;
    return current;
  }

  ItemSpawnResult spawn(const Type_Info* kind, s64 count, u64 owner, world_tile pos) {
    ItemSpawnResult result;
    if (count <= 0) {
      result.error = ItemSpawnError::INVALID_COUNT;
      return result;
    }
    if (!get_simulation_unit(pos)) {
      result.error = ItemSpawnError::MISSING_SIMULATION_UNIT;
      return result;
    }
    for (u64 id : ids) {
      ItemStack* s = get_item(id);
      ItemSlot* at = get_item_slot_raw(id);
      if (s && at && s->item_type == kind && s->owner_id == owner && at->pos.x == pos.x && at->pos.y == pos.y) {
        s->count += count;
        s->revision++;
        return ItemSpawnResult{true, s->id, s->revision, ItemSpawnOperation::UPDATE, ItemSpawnError::NONE};
      }
    }
    ItemStack* created = put(kind, count, owner, pos);
    if (!created) {
      result.error = ItemSpawnError::STORAGE_INSERT_FAILED;
      return result;
    }
    return ItemSpawnResult{true, created->id, created->revision, ItemSpawnOperation::CREATE, ItemSpawnError::NONE};
  }

  u64 record_event(SimulationUnit* unit, EconomicProductionEvent* event) {
    if (!unit || event->producer_id == 0 || event->line_count == 0) return 0;
    event->id = next_id++;
    events.push_back(*event);
    return event->id;
  }

  Item_Runtime_Port saved_{};
};
