#pragma once
// The developer views' text of any described value: integers in decimal, enumerations by
// enumerator name, kind references by their type name, records of up to five members as
// "{a, b}", larger ones as "{name = value; ...}", a pointer to a record as its address.
// State: none; any thread (the descriptors are constant).
#include <string>

#include "engine/type_info.h"

void append_value_text(std::string& out, const Type_Info* type, const void* value);
std::string value_text(const Type_Info* type, const void* value);
