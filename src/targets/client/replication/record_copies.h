#pragma once
// What a client store keeps of a received record: the codecs put a record's strings and arrays
// in the message's temporary storage, so a record kept beyond the message gets its own heap
// copies first and gives them back when it is replaced or removed. Walks the record's
// descriptor, so every string and array at any depth (arrays of records included) is covered
// without naming members. State: none; main thread callers.
#include "engine/type_info.h"
#include "generated/records.h"

// Replaces every string and array the record refers to by a heap copy of it.
void keep_record_copies(const Type_Info* type, void* record);
// Frees the copies made by keep_record_copies and empties those members.
void release_record_copies(const Type_Info* type, void* record);

template <typename Record>
void keep_record_copies(Record& record) {
  keep_record_copies(type_of<Record>(), &record);
}
template <typename Record>
void release_record_copies(Record& record) {
  release_record_copies(type_of<Record>(), &record);
}
