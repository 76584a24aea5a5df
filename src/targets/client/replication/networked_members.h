#pragma once
// Copying what travels on the wire from a received record into a stored one, walking the
// record's descriptor, so that every kind gets the same copy without a member list of its own.
// Members kept off the wire (the client's presentation, the holder's slots, the stored
// revision) are never touched. Pure functions over the records given; main thread in practice.
#include "engine/memory.h"
#include "engine/type_info.h"

// Overwrites the networked members of `target` with those of `source`, both records of `type`.
// A dynamic array gets its own copy in storage from `allocator` (the received one usually lives
// in the frame's temporary storage); the target's previous array is released first. Elements
// must own no storage of their own, and no networked string may be copied (the stored record
// could not release it): both are reported as broken invariants.
void copy_networked_members(const Type_Info* type, void* target, const void* source, Allocator allocator);

// Releases the storage of every networked dynamic array of the record and leaves it empty.
// Storage from the temporary allocator is released by its reset, so this is harmless there.
void free_networked_members(const Type_Info* type, void* record);
