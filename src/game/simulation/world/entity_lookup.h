#pragma once
// Finding entities by id and finishing their destruction. get_entity_raw runs on the main
// thread and inside unit jobs (the entity-to-unit table is written only on the main thread,
// outside the unit phase); finalize_entity_destroy_state runs on the main thread.
#include "generated/records.h"

// Through the entity-to-unit table; an id the table does not hold is searched, on a unit
// worker, in that worker's own unit (so a job sees what it attached before re-indexing).
Entity* get_entity_raw(u64 id);
// The same, but none for a DESTROYED or FROZEN entity.
Entity* get_entity(u64 id);
Quorl* get_quorl_raw(u64 id);
Quorl* get_quorl(u64 id);
// The quorl of the tile's unit nearest to the tile's corner point, whatever its state; on a tie
// the earlier in storage order. None without an authoritative, ready unit.
Quorl* get_closest_quorl(vec2l tile);

// Drops the carried stacks at the entity's tile, frees its run-time memory, removes it from its
// unit's storage and from the entity-to-unit table. False (with earlier steps kept) on failure.
bool finalize_entity_destroy_state(u64 id);

