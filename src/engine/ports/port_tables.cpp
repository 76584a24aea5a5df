// The registry of port tables (see the header).
#include "engine/ports/port_tables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "engine/log/log.h"

namespace {

// A function-local static, so tables registering from other files' static initialisers find it
// constructed whatever order those run in.
std::vector<Port_Table>& tables() {
  static std::vector<Port_Table> registry;
  return registry;
}

// Reads the pointer out of the live instance at each call, so a slot filled after its table was
// registered counts as filled. Copying the bytes avoids naming the slot's own function type.
bool slot_is_empty(const Port_Table& table, const Port_Slot& slot) {
  void (*function)() = nullptr;
  std::memcpy(&function, static_cast<const char*>(table.instance) + slot.offset, sizeof function);
  return function == nullptr;
}

// An empty list (null, 0) gives an empty range and matches nothing.
bool named(Port_Slot_Names names, std::string_view slot) {
  return std::find(names.names, names.names + names.count, slot) != names.names + names.count;
}

// A mark excuses a slot only in the other program: a server_only slot may be empty in the CLIENT
// but is still required in the SERVER, while an optional one is excused in both.
bool slot_is_required(const Port_Table& table, std::string_view slot, Port_Program program) {
  if (named(table.optional, slot)) return false;
  if (program == Port_Program::CLIENT && named(table.server_only, slot)) return false;
  if (program == Port_Program::SERVER && named(table.client_only, slot)) return false;
  return true;
}

}  // namespace

// Copies the record but not what it points at: the instance, slot array and name lists must
// outlive the registry. Duplicates are kept, so a table added twice is reported twice.
bool register_port_table(const Port_Table& table) {
  tables().push_back(table);
  return true;
}

bool register_lone_port_slot(std::string_view name, const void* slot) {
  // Stable addresses for the slot records the tables point at.
  static std::deque<Port_Slot> lone_slots;
  // Offset 0 makes the variable itself the instance. A deque's push_back moves no earlier element;
  // a growing vector would leave earlier tables with dangling slot pointers.
  lone_slots.push_back(Port_Slot{name, 0});
  return register_port_table(Port_Table{name, slot, &lone_slots.back(), 1, {}, {}, {}});
}

const std::vector<Port_Table>& registered_port_tables() { return tables(); }

std::vector<Empty_Port_Slot> empty_port_slots(Port_Program program) {
  std::vector<Empty_Port_Slot> empty;
  for (const Port_Table& table : tables()) {
    for (s64 i = 0; i < table.slot_count; i++) {
      const Port_Slot& slot = table.slots[i];
      if (slot_is_empty(table, slot) && slot_is_required(table, slot.name, program)) {
        empty.push_back({table.name, slot.name});
      }
    }
  }
  return empty;
}

namespace {

void empty_port_slots_named_for_test() {
  if (PROJECT_BUILD_TYPE == RELEASE) return;
  const char* names = std::getenv(std::string(EMPTY_PORT_SLOTS_ENV).c_str());
  if (!names) return;
  const std::string_view list = names;
  for (const Port_Table& table : tables()) {
    for (s64 i = 0; i < table.slot_count; i++) {
      const std::string name = std::string(table.name) + "." + std::string(table.slots[i].name);
      size_t at = list.find(name);
      // The match must fill a whole entry: "P.a" is found at 0 in "P.ab", but the next character
      // is 'b', so it is skipped.
      const bool whole = at != std::string_view::npos && (at == 0 || list[at - 1] == ',') &&
                         (at + name.size() == list.size() || list[at + name.size()] == ',');
      if (!whole) continue;
      // The registry holds the program's own tables, which are never constant.
      void (*none)() = nullptr;
      // Nothing restores the slot afterwards.
      std::memcpy(const_cast<char*>(static_cast<const char*>(table.instance)) + table.slots[i].offset, &none,
                  sizeof none);
    }
  }
}

}  // namespace

bool check_port_tables_installed(Port_Program program) {
  // Must run before the scan, or the emptied slots would not be reported.
  empty_port_slots_named_for_test();
  const std::vector<Empty_Port_Slot> empty = empty_port_slots(program);
  for (const Empty_Port_Slot& e : empty) {
    log_error(Log_Subsystem::NONE, "Port % slot % is not installed.", e.port, e.slot);
  }
  return empty.empty() || PROJECT_BUILD_TYPE == RELEASE;
}
