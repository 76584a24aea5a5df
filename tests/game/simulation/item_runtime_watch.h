#pragma once
// What the real item runtime and economy recorder did, for tests of block updates and crafting:
// the stacks in the units' pools that were not there when the watch began (in unit and pool
// order) and the production events the units hold. `put` places a stack on the ground at its
// tile, as a spawn would leave it, so lookups and the committed-change recorders find it.
// Needs the server's item storage port installed (Simulation_Test does that).
#include <algorithm>
#include <vector>

#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

class Item_Runtime_Watch {
 public:
  Item_Runtime_Watch() {
    for_each_simulation_unit([this](SimulationUnit& unit) {
      for (const ItemStack& s : unit.item_pool.stacks) before_.push_back(s.id);
    });
  }

  // Stacks added since the watch began, destroyed ones included while their pool holds them.
  std::vector<u64> ids() const {
    std::vector<u64> out;
    for_each_simulation_unit([&](SimulationUnit& unit) {
      for (const ItemStack& s : unit.item_pool.stacks) {
        if (std::find(before_.begin(), before_.end(), s.id) == before_.end()) out.push_back(s.id);
      }
    });
    return out;
  }
  std::vector<EconomicProductionEvent> events() const {
    std::vector<EconomicProductionEvent> out;
    for_each_simulation_unit([&](SimulationUnit& unit) {
      for (const EconomicProductionEvent& e : unit.economic_events.events) out.push_back(e);
    });
    return out;
  }

  ItemStack& stack(size_t i) const { return *get_item_raw(ids().at(i)); }
  ItemSlot& slot(size_t i) const { return *get_item_slot_raw(ids().at(i)); }

  // A stack placed on the ground at the tile; null outside any unit.
  ItemStack* put(const Type_Info* kind, s64 count, u64 owner, world_tile pos) {
    SimulationUnit* unit = get_simulation_unit(pos);
    if (!unit) return nullptr;
    ItemStack stack{};
    stack.id = next_id_++;
    stack.owner_id = owner;
    stack.item_type = kind;
    stack.count = count;
    stack.revision = 1;
    ItemSlot slot{};
    slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, unit->id};
    slot.pos = pos;
    if (!item_pool_add(unit->id, stack, slot)) return nullptr;
    return get_item_raw(stack.id);
  }

 private:
  std::vector<u64> before_;
  u64 next_id_ = 700'000;  // clear of the allocator's ids in a test and of the exchange fixture's
};
