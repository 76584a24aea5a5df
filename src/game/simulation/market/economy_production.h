#pragma once
// Production events: producers record them in their simulation unit during the tick; after the
// commit the consumer accepts them into economy_runtime and hands them to the store.
// State: recording runs inside the producing unit's job and touches only that unit (ids come
// from the atomic persistent-id allocator); acceptance and consumption are main thread only.
#include "generated/records.h"

struct SimulationUnit;

constexpr s32 MAX_ECONOMIC_EVENT_LINES = 32;

// Appends a line; false (nothing written) without an event, for quantity 0 or less, for the
// empty kind, or when the event already holds 32 lines.
bool economic_event_add_line(EconomicProductionEvent* event, const Type_Info* item_type, s64 quantity,
                             ECONOMIC_FLOW_DIRECTION direction);

// Gives the event an id (and the clock's time when unstamped), keeps a copy in the unit and
// journals its CREATE. The id, or 0 when nothing was recorded; the caller's event gets the same.
u64 record_economic_production_event(SimulationUnit* unit, EconomicProductionEvent* event);

// Moves a committed event from its unit into the runtime (or drops it with a warning).
void consume_economic_production_change(const CommittedWorldChange& change, bool persist);
// False for id or producer 0 and for events before the accounting epoch; a known id succeeds
// without changing anything.
bool economy_accept_production_event(const EconomicProductionEvent& event, bool persist);

EconomicProductionEvent* economy_find_unit_event(SimulationUnit* unit, u64 id);
bool economy_remove_unit_event(SimulationUnit* unit, u64 id);

u64 economy_allocate_event_id();
// Keeps this node's id allocator ahead of an id it gave out earlier.
void economy_remember_event_id(u64 id);
