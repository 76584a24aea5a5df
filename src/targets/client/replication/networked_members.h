#pragma once
// Copying what travels on the wire from a received record into a stored one, walking the
// record's descriptor, so that every kind gets the same copy without a member list of its own.
// Members kept off the wire (the client's presentation, a holder's slots, the stored revision)
// are never touched. State: none; main thread callers.
#include "engine/type_info.h"

// Overwrites the networked members of `target` with those of `source`, both records of `type`.
// Strings and arrays get heap copies of their own (the received ones live in the message's
// temporary storage); the target's previous copies are released first (record_copies.h), so a
// record kept with those copies gives them back with release_networked_members.
void copy_networked_members(const Type_Info* type, void* target, const void* source);

// Releases the copies that copy_networked_members gave the record and empties those members.
// Members off the wire are left alone: they may refer to storage the record does not own (a
// sprite names its picture with constant text).
void release_networked_members(const Type_Info* type, void* record);
