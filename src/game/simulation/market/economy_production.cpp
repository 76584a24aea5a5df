// Production events: record, consume, accept (see economy_production.h).
#include "game/simulation/market/economy_production.h"

#include <cstring>

#include "engine/log/log.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

// Carries production events from the unit that makes them to the shared economy state. A producer
// fills an event line by line and records it, which puts a copy in the unit and a change in the
// unit's journal. The consumer later uses the change's scope and id to find that copy, offers it
// to economy_runtime and removes it from the unit. The journal entry holds only ids, so the copy
// must stay in the unit until its change is consumed.
bool economic_event_add_line(EconomicProductionEvent* event, const Type_Info* item_type, s64 quantity,
                             ECONOMIC_FLOW_DIRECTION direction) {
  if (!event || quantity <= 0 || economy_item_is_empty(item_type)) return false;
  // Both ends are checked because line_count is the index written next.
  if (event->line_count < 0 || event->line_count >= MAX_ECONOMIC_EVENT_LINES) return false;
  event->lines[event->line_count] = EconomicProductionLine{item_type, quantity, direction};
  event->line_count++;
  return true;
}

u64 economy_allocate_event_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

void economy_remember_event_id(u64 id) { remember_persistent_id(game_simulation.runtime.persistent_id_allocator, id); }

u64 record_economic_production_event(SimulationUnit* unit, EconomicProductionEvent* event) {
  if (!event) return 0;
  // The id is cleared on refusal, so a caller that preset one cannot take the event for recorded.
  if (!unit || event->producer_id == 0 || event->line_count <= 0) {
    event->id = 0;
    return 0;
  }
  // Clamping and time stamping happen on the copy; of the caller's event only the id changes.
  EconomicProductionEvent copy = *event;
  if (copy.line_count > MAX_ECONOMIC_EVENT_LINES) copy.line_count = MAX_ECONOMIC_EVENT_LINES;
  if (copy.id != 0) {
    economy_remember_event_id(copy.id);
  } else {
    copy.id = economy_allocate_event_id();
  }
  // Only a negative time counts as unstamped; 0 is kept as a real game time.
  if (copy.game_created < 0) copy.game_created = authoritative_game_created();
  u64 id = 0;
  if (copy.id != 0) {
    // The unit's pending events outlive the frame: never in temporary storage.
    Array<EconomicProductionEvent>& events = unit->economic_events.events;
    if (!events.allocator.allocate) events.allocator = heap_allocator();
    array_add(events, copy);
    CommittedWorldChange change{CommittedWorldObjectKind::ECONOMIC_PRODUCTION, CommittedWorldOperation::CREATE, copy.id,
                                1, unit->id};
    // The event is added before its change is journaled, so a journaled change has something to
    // find. If the journal refuses, the copy is taken out again and the id returned stays 0.
    if (record_committed_world_change(&unit->committed_changes, change)) {
      id = copy.id;
    } else {
      economy_remove_unit_event(unit, copy.id);
    }
  }
  event->id = id;
  return id;
}

// The pointer goes into the unit's array, so adding or removing events can make it stale.
EconomicProductionEvent* economy_find_unit_event(SimulationUnit* unit, u64 id) {
  if (!unit) return nullptr;
  for (EconomicProductionEvent& event : unit->economic_events.events) {
    if (event.id == id) return &event;
  }
  return nullptr;
}

bool economy_remove_unit_event(SimulationUnit* unit, u64 id) {
  if (!unit) return false;
  Array<EconomicProductionEvent>& events = unit->economic_events.events;
  for (s64 i = 0; i < events.count; i++) {
    if (events[i].id != id) continue;
    // Closes the gap and keeps the order of the rest. Removing index 1 of 4 events moves 4 - 1 - 1
    // = 2 of them; removing the last moves none.
    std::memmove(static_cast<void*>(events.data + i), events.data + i + 1,
                 size_t(events.count - i - 1) * sizeof(EconomicProductionEvent));
    events.count--;
    return true;
  }
  return false;
}

bool economy_accept_production_event(const EconomicProductionEvent& event, bool persist) {
  if (event.id == 0 || event.producer_id == 0) return false;
  if (event.game_created < economy_runtime.accounting_epoch) return false;
  // Returning before the store call means a repeated event is neither counted twice in GDP nor
  // handed to the store again.
  if (economy_runtime.production_events.contains(event.id)) return true;
  economy_runtime.production_events.set(event.id, event);
  economy_remember_event_id(event.id);
  if (persist) economy_persist_production_event_for_target(event);
  return true;
}

void consume_economic_production_change(const CommittedWorldChange& change, bool persist) {
  SimulationUnit* unit = get_simulation_unit(change.scope_id);
  // A missing unit needs no check of its own, since the lookup returns null for a null unit.
  EconomicProductionEvent* pending = economy_find_unit_event(unit, change.id);
  if (!pending) {
    log_warning(Log_Subsystem::CONTENT, "Dropping economic production event id=%: SimulationUnit % no longer has it.",
                change.id, change.scope_id);
    return;
  }
  EconomicProductionEvent event = *pending;
  if (!economy_accept_production_event(event, persist)) {
    log_warning(Log_Subsystem::CONTENT, "Rejected economic production event id=% (producer=% game_created=% accounting_epoch=%).",
                event.id, event.producer_id, event.game_created, economy_runtime.accounting_epoch);
  }
  // Runs for rejected events too, so they do not pile up in the unit. After this, pending no
  // longer points at this event; the local copy does not depend on it.
  economy_remove_unit_event(unit, change.id);
}
