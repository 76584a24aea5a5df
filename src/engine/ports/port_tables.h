#pragma once
// Tables of function slots that a program fills at start-up (a port between two parts that cannot
// call each other directly). Each table names its slots once, beside its declaration, and marks
// the ones a program may leave empty by design; the file that defines the table's instance
// registers it. At start-up a program checks every table it links in: a slot it calls but nobody
// filled is a wiring fault, found before the first frame rather than as a part that silently does
// nothing.
//
//   struct Fog_Of_War_Ports { ... };
//   QUORLS_PORT_SLOTS(Fog_Of_War_Ports, camera_bounding_tiles, ..., add_tuning_folder);
//   QUORLS_PORT_OPTIONAL(Fog_Of_War_Ports, add_tuning_folder);  // why it may stay empty
//   (or QUORLS_PORT_SERVER_ONLY / QUORLS_PORT_CLIENT_ONLY: required in that program alone)
//   ...
//   Fog_Of_War_Ports fog_of_war_ports;                            // in the .cpp
//   QUORLS_REGISTER_PORT(Fog_Of_War_Ports, fog_of_war_ports);
//
// State: the registry fills during static initialisation and is read on the main thread after.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

struct Port_Slot {
  std::string_view name;
  size_t offset = 0;
};

// The program a start-up check speaks for.
enum class Port_Program : u8 { SERVER, CLIENT };

struct Port_Slot_Names {
  const std::string_view* names = nullptr;
  s64 count = 0;
};

struct Port_Table {
  std::string_view name;
  const void* instance = nullptr;
  const Port_Slot* slots = nullptr;
  s64 slot_count = 0;
  Port_Slot_Names optional;     // required nowhere
  Port_Slot_Names server_only;  // required in the server alone
  Port_Slot_Names client_only;  // required in the client alone
};

// Adds a table to the program's registry; returns true so it can initialise a static.
bool register_port_table(const Port_Table& table);
// Every registered table, in registration order.
const std::vector<Port_Table>& registered_port_tables();

struct Empty_Port_Slot {
  std::string_view port;
  std::string_view slot;
};
// The slots of the registered tables that the program requires and that hold no function, table
// by table.
std::vector<Empty_Port_Slot> empty_port_slots(Port_Program program);
// Logs "Port % slot % is not installed." for every empty required slot. A development build
// stops there (false); a release build logs the same lines as errors and goes on (true).
// Outside a release build it first empties the slots QUORLS_TEST_EMPTY_PORT_SLOTS names
// ("Port.slot", comma-separated), so a test can show the real program refusing to start.
bool check_port_tables_installed(Port_Program program);
constexpr std::string_view EMPTY_PORT_SLOTS_ENV = "QUORLS_TEST_EMPTY_PORT_SLOTS";

// A table that marks none of its slots has every slot required in every program.
template <typename Port>
constexpr std::array<std::string_view, 0> port_optional_slots(const Port*) {
  return {};
}
template <typename Port>
constexpr std::array<std::string_view, 0> port_server_only_slots(const Port*) {
  return {};
}
template <typename Port>
constexpr std::array<std::string_view, 0> port_client_only_slots(const Port*) {
  return {};
}

#define QUORLS_PORT_EXPAND(x) x
#define QUORLS_PORT_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, \
                           _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, \
                           _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, \
                           _56, _57, _58, _59, _60, _61, _62, _63, _64, N, ...)                                     \
  N
#define QUORLS_PORT_COUNT(...)                                                                                      \
  QUORLS_PORT_EXPAND(QUORLS_PORT_COUNT_(__VA_ARGS__, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, \
                                        48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30,  \
                                        29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,  \
                                        10, 9, 8, 7, 6, 5, 4, 3, 2, 1))
#define QUORLS_PORT_CAT_(a, b) a##b
#define QUORLS_PORT_CAT(a, b) QUORLS_PORT_CAT_(a, b)
// Applies m(T, x) to each x, comma-separated.
#define QUORLS_PORT_MAP(m, T, ...) \
  QUORLS_PORT_EXPAND(QUORLS_PORT_CAT(QUORLS_PORT_MAP_, QUORLS_PORT_COUNT(__VA_ARGS__))(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_1(m, T, x) m(T, x)
#define QUORLS_PORT_MAP_2(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_1(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_3(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_2(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_4(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_3(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_5(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_4(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_6(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_5(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_7(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_6(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_8(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_7(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_9(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_8(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_10(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_9(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_11(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_10(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_12(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_11(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_13(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_12(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_14(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_13(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_15(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_14(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_16(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_15(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_17(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_16(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_18(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_17(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_19(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_18(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_20(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_19(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_21(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_20(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_22(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_21(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_23(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_22(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_24(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_23(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_25(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_24(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_26(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_25(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_27(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_26(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_28(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_27(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_29(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_28(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_30(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_29(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_31(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_30(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_32(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_31(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_33(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_32(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_34(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_33(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_35(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_34(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_36(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_35(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_37(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_36(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_38(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_37(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_39(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_38(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_40(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_39(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_41(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_40(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_42(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_41(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_43(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_42(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_44(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_43(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_45(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_44(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_46(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_45(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_47(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_46(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_48(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_47(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_49(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_48(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_50(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_49(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_51(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_50(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_52(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_51(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_53(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_52(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_54(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_53(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_55(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_54(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_56(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_55(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_57(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_56(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_58(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_57(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_59(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_58(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_60(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_59(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_61(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_60(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_62(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_61(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_63(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_62(m, T, __VA_ARGS__))
#define QUORLS_PORT_MAP_64(m, T, x, ...) m(T, x), QUORLS_PORT_EXPAND(QUORLS_PORT_MAP_63(m, T, __VA_ARGS__))

#define QUORLS_PORT_SLOT_ENTRY(T, slot) Port_Slot{#slot, offsetof(T, slot)}
#define QUORLS_PORT_SLOT_NAME(T, slot) std::string_view(#slot)

// Names every slot of a table, in any order. Every member must be a function slot and every one
// must be named: a slot added later without its name here does not compile.
#define QUORLS_PORT_SLOTS(T, ...)                                                                         \
  constexpr std::array<Port_Slot, QUORLS_PORT_COUNT(__VA_ARGS__)> port_slots(const T*) {                 \
    return {QUORLS_PORT_MAP(QUORLS_PORT_SLOT_ENTRY, T, __VA_ARGS__)};                                     \
  }                                                                                                       \
  static_assert(sizeof(T) == QUORLS_PORT_COUNT(__VA_ARGS__) * sizeof(void (*)()),                        \
                #T ": name every slot in QUORLS_PORT_SLOTS")

#define QUORLS_PORT_MARK(function, T, ...)                                                          \
  constexpr std::array<std::string_view, QUORLS_PORT_COUNT(__VA_ARGS__)> function(const T*) {       \
    return {QUORLS_PORT_MAP(QUORLS_PORT_SLOT_NAME, T, __VA_ARGS__)};                                \
  }                                                                                                 \
  static_assert((QUORLS_PORT_MAP(QUORLS_PORT_OPTIONAL_CHECK, T, __VA_ARGS__), true))
// The slots every program may leave empty by design (say why beside it).
#define QUORLS_PORT_OPTIONAL(T, ...) QUORLS_PORT_MARK(port_optional_slots, T, __VA_ARGS__)
// The slots only the server calls (say why beside it); the client may leave them empty.
#define QUORLS_PORT_SERVER_ONLY(T, ...) QUORLS_PORT_MARK(port_server_only_slots, T, __VA_ARGS__)
// The slots only the client calls (say why beside it); the server may leave them empty.
#define QUORLS_PORT_CLIENT_ONLY(T, ...) QUORLS_PORT_MARK(port_client_only_slots, T, __VA_ARGS__)
#define QUORLS_PORT_OPTIONAL_CHECK(T, slot) (void)offsetof(T, slot)

template <typename Port>
struct Port_Table_Registration {
  static constexpr auto slots = port_slots(static_cast<const Port*>(nullptr));
  static constexpr auto optional = port_optional_slots(static_cast<const Port*>(nullptr));
  static constexpr auto server_only = port_server_only_slots(static_cast<const Port*>(nullptr));
  static constexpr auto client_only = port_client_only_slots(static_cast<const Port*>(nullptr));
  static bool add(std::string_view name, const Port* instance) {
    return register_port_table(Port_Table{name,
                                          instance,
                                          slots.data(),
                                          s64(slots.size()),
                                          {optional.data(), s64(optional.size())},
                                          {server_only.data(), s64(server_only.size())},
                                          {client_only.data(), s64(client_only.size())}});
  }
};

// In the file that defines the table's one instance (an object or an expression yielding it).
#define QUORLS_REGISTER_PORT(T, instance)                                                 \
  [[maybe_unused]] static const bool QUORLS_PORT_CAT(quorls_port_registered_, __COUNTER__) = \
      Port_Table_Registration<T>::add(#T, &(instance))

// A lone function slot (a global function pointer) as a table of one slot under its own name.
bool register_lone_port_slot(std::string_view name, const void* slot);
#define QUORLS_REGISTER_LONE_SLOT(variable)                                                  \
  static_assert(sizeof(variable) == sizeof(void (*)()), #variable " is not a function slot"); \
  [[maybe_unused]] static const bool QUORLS_PORT_CAT(quorls_port_registered_, __COUNTER__) = \
      register_lone_port_slot(#variable, &(variable))
