#pragma once
// The part of the `data` column codec that every object family shares: which members of a kind
// record the generic form writes, the writer, and the reader that lays a stored text onto a
// freshly built record. The families' own files (entity_kind_data.h, ...) add the filter
// that drops their embedded base record. State: none; safe from any thread.
#include <string>
#include <string_view>

#include "engine/json/json.h"

// True for a member the generic form leaves out whatever its family: members noted
// "JsonIgnore" (unless a "Json" note comes first), members of a record type noted "JsonIgnore",
// and pointers and kind references (also behind an id type). Null: left out.
bool specialization_member_excluded(const Member_Info* member);

// The pretty-printed JSON object of the record's members that `exclude` keeps, in declaration
// order, with floats that read back unchanged.
std::string specialization_to_json(const void* record, const Type_Info* kind, Json_Member_Filter exclude);
// The same text appended to `out`, for callers that reuse one buffer over many records.
void specialization_append_json(std::string& out, const void* record, const Type_Info* kind, Json_Member_Filter exclude);

// Parses `text` over a copy of the kind's declared defaults and, when the whole text parses,
// copies every member that `exclude` keeps onto `record` (strings on the heap); the members it
// leaves out are not touched. Empty text: true, nothing changed. False (record unchanged) when
// the text does not parse, trailing text included. Only kinds whose kept members are strings or
// hold no memory of their own can be read this way; others fail.
bool specialization_read_json(std::string_view text, void* record, const Type_Info* kind, Json_Member_Filter exclude,
                              std::string_view source);
