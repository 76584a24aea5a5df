#pragma once
// Tuning variables: records registered as folders by their descriptors, read from and written to
// the variables file "data/variables.vars". A folder's variables are its integer, float and bool
// members; every other member belongs to the folder but is neither read nor written.
// State: main thread only.
#include <string>
#include <string_view>

#include "engine/array.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/type_info.h"
#include "generated/records.h"

// One registered record: a copy of its type's descriptor (the type's name is the folder's name)
// and the live record, which lives for the whole process.
struct VariableFolder {
  Type_Info info;
  void* data = nullptr;
};

// Every registered folder, in registration order; only appended to. Names may repeat.
extern Array<VariableFolder> registered_folders;

// Appends the record at `data`, described by `info`, as a folder. No check for duplicates.
void add_folder(const Type_Info& info, void* data);
template <typename T>
void add_folder(T* record) {
  add_folder(*type_of<T>(), record);
}

// Reads the variables file into the registered folders; every outcome is a log line.
void load_vars_file();
// The next line of `remaining` (without its LF, and without one CR before that LF), and
// `remaining` shortened past it; false when nothing is left. A last line without LF keeps a CR.
bool consume_next_line(std::string_view* remaining, std::string_view* line);
// Converts `value` to the member's type and stores it into the folder's record. Members that are
// not integers, floats or bools are left unchanged.
void read_variables(const VariableFolder& folder, const Member_Info& member, std::string_view value);

// Replaces the variables file with the registered folders' values; whether the write succeeded.
bool write_vars_file();
bool write_variables();
// Appends the member's line ("name value\n") to `text`; false, appending nothing, for a member
// that is not an integer, float or bool.
bool write_variable(std::string* text, const VariableFolder& folder, const Member_Info& member);
