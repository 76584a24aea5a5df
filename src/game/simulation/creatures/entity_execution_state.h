#pragma once
// A creature's saved run state as one byte blob: the header ("CEXE", version, kind byte,
// velocity and acceleration), the kind's own run fields, its path, and for a quorl the run state
// of its behaviour tree. Written before a creature leaves its node or its unit is drained, and
// restored into the entity read back from the store. State: none of its own; works on the
// entity it is given, on the thread that owns it (the main thread in store reads).
#include "engine/array.h"
#include "generated/records.h"

// The blob of the entity (heap-allocated, owned by the caller); empty and false for a missing
// entity, a kind outside the four, a path of more than EXECUTION_STATE_MAX_PATH_TILES tiles or
// a behaviour tree that cannot be written.
bool serialize_entity_execution_state(const Entity* entity, Array<u8>* blob);

// Lays the blob onto the entity. False for a missing entity, an empty or short blob, another
// magic, version or kind byte, a one-byte field out of range, an over-long path (or any path on
// a cart), a behaviour part on a kind other than a quorl, a quorl whose task no longer yields a
// tree of the saved shape, or trailing bytes. A failed restore may have written the header's
// and kind's wider fields already; the caller keeps such an entity frozen.
bool restore_entity_execution_state(Entity* entity, const Array<u8>& blob);
