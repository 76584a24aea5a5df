#pragma once
// A small in-memory item runtime and economy recorder for tests of block updates and crafting,
// installed in item_runtime_port while alive. Stacks live in the unit's pool and are entered in
// the locator table, so the real committed-change recorders find them.
#include <deque>
#include <vector>

#include "game/simulation/item_runtime_port.h"
#include "game/simulation/simulation_unit_lookup.h"
#include "game/simulation/simulation_units.h"

class Fake_Item_Runtime {
 public:
  Fake_Item_Runtime() {
    instance() = this;
    saved_ = item_runtime_port;
    item_runtime_port.spawn_item_in_world = [](const Type_Info* kind, s64 count, u64 owner, world_tile pos) {
      return instance()->spawn(kind, count, owner, pos);
    };
    item_runtime_port.get_item_raw = [](u64 id) { return instance()->find(id); };
    item_runtime_port.get_item_slot = [](u64 id) { return instance()->slot_of(id); };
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

  struct Held {
    ItemStack stack;
    ItemSlot slot;
  };
  std::deque<Held> held;  // stable addresses
  std::vector<EconomicProductionEvent> events;
  u64 next_id = 1000;

  // A stack placed on the ground at the tile, as a spawn would leave it.
  ItemStack* put(const Type_Info* kind, s64 count, u64 owner, world_tile pos) {
    SimulationUnit* unit = get_simulation_unit(pos);
    Held h{};
    h.stack.id = next_id++;
    h.stack.owner_id = owner;
    h.stack.item_type = kind;
    h.stack.count = count;
    h.stack.revision = 1;
    h.slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, unit ? unit->id : 0};
    h.slot.pos = pos;
    h.slot.stack_id = h.stack.id;
    held.push_back(h);
    if (unit) unit_tables.item_locators.set(h.stack.id, ItemLocator{unit->id, s64(held.size() - 1)});
    return &held.back().stack;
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
    for (Held& h : held) {
      if (h.stack.item_type == kind && h.stack.owner_id == owner && h.slot.pos.x == pos.x && h.slot.pos.y == pos.y &&
          !has_flag(h.stack.state, ITEM_STATE::DESTROYED)) {
        h.stack.count += count;
        h.stack.revision++;
        return ItemSpawnResult{true, h.stack.id, h.stack.revision, ItemSpawnOperation::UPDATE, ItemSpawnError::NONE};
      }
    }
    ItemStack* stack = put(kind, count, owner, pos);
    return ItemSpawnResult{true, stack->id, stack->revision, ItemSpawnOperation::CREATE, ItemSpawnError::NONE};
  }

  ItemStack* find(u64 id) {
    for (Held& h : held) {
      if (h.stack.id == id) return &h.stack;
    }
    return nullptr;
  }
  ItemSlot* slot_of(u64 id) {
    for (Held& h : held) {
      if (h.stack.id == id) return &h.slot;
    }
    return nullptr;
  }

  u64 record_event(SimulationUnit* unit, EconomicProductionEvent* event) {
    if (!unit || event->producer_id == 0 || event->line_count == 0) return 0;
    event->id = next_id++;
    events.push_back(*event);
    return event->id;
  }

  Item_Runtime_Port saved_{};
};
