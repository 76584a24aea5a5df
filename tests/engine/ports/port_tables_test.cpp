// The port tables' start-up check: which slots each program requires, what it logs, and the
// test switch that empties named slots.
#include "engine/ports/port_tables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Only its address matters: the tests put it in a slot to make the slot non-null and never call
// it.
void filled() {}

// One slot for each kind of requirement. The tests fill the table by position, so {filled,
// nullptr, filled, filled} leaves anywhere_optional empty; a reordered or inserted field would
// shift those values.
struct Test_Check_Port {
  void (*always)() = nullptr;
  void (*anywhere_optional)() = nullptr;
  void (*in_server)() = nullptr;
  void (*in_client)() = nullptr;
};
// The slot always gets no marker below, which leaves it required in both programs.
QUORLS_PORT_SLOTS(Test_Check_Port, always, anywhere_optional, in_server, in_client);
QUORLS_PORT_OPTIONAL(Test_Check_Port, anywhere_optional);
QUORLS_PORT_SERVER_ONLY(Test_Check_Port, in_server);
QUORLS_PORT_CLIENT_ONLY(Test_Check_Port, in_client);

// The registered table is this one mutable object, so what a test assigns here is what the check
// reads, and the fixture has to reset it.
Test_Check_Port test_check_port;
QUORLS_REGISTER_PORT(Test_Check_Port, test_check_port);

// This table's empty slots as a program sees them, in declaration order.
std::vector<std::string> empty_slots_of_this_table(Port_Program program) {
  std::vector<std::string> names;
  for (const Empty_Port_Slot& e : empty_port_slots(program)) {
    // Other tables registered in the same test program may have empty slots too; they must not
    // affect the comparison.
    if (e.port == "Test_Check_Port") names.emplace_back(e.slot);
  }
  return names;
}

class Port_Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    test_check_port = Test_Check_Port{};
    // A value inherited from the environment would empty slots the tests have filled.
    unsetenv(std::string(EMPTY_PORT_SLOTS_ENV).c_str());
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  void TearDown() override { unsetenv(std::string(EMPTY_PORT_SLOTS_ENV).c_str()); }
};

}  // namespace

TEST_F(Port_Tables, EachProgramRequiresItsOwnSlots) {
  struct Row {
    const char* name;
    Test_Check_Port port;
    std::vector<std::string> server;
    std::vector<std::string> client;
  };
  const std::vector<Row> rows = {
      {"all empty", {}, {"always", "in_server"}, {"always", "in_client"}},
      {"all filled", {filled, filled, filled, filled}, {}, {}},
      {"the optional slot alone empty", {filled, nullptr, filled, filled}, {}, {}},
      {"only the common slot filled", {filled, nullptr, nullptr, nullptr}, {"in_server"}, {"in_client"}},
      {"the server's slot filled", {filled, nullptr, filled, nullptr}, {}, {"in_client"}},
  };
  for (const Row& row : rows) {
    // The same table is queried for both programs: with only always filled, the server still lacks
    // in_server and the client in_client.
    test_check_port = row.port;
    EXPECT_EQ(empty_slots_of_this_table(Port_Program::SERVER), row.server) << row.name;
    EXPECT_EQ(empty_slots_of_this_table(Port_Program::CLIENT), row.client) << row.name;
  }
}

TEST_F(Port_Tables, TheCheckNamesEveryEmptySlotAndStopsADevelopmentBuild) {
  // Must exist before the check runs in order to catch its messages.
  Captured_Log log;
  EXPECT_FALSE(check_port_tables_installed(Port_Program::CLIENT));
  EXPECT_EQ(log.count_containing("Port Test_Check_Port slot always is not installed."), 1u);
  EXPECT_EQ(log.count_containing("Port Test_Check_Port slot in_client is not installed."), 1u);
  EXPECT_EQ(log.count_containing("slot in_server is not installed."), 0u);
  EXPECT_EQ(log.count_containing("slot anywhere_optional is not installed."), 0u);
}

TEST_F(Port_Tables, TheTestSwitchEmptiesExactlyTheNamedSlots) {
  test_check_port = {filled, filled, filled, filled};
  // A name that only starts like a slot's, or names another table, empties nothing.
  setenv(std::string(EMPTY_PORT_SLOTS_ENV).c_str(), "Test_Check_Port.alway,Other_Port.always,Test_Check_Port.in_client",
         1);
  Captured_Log log;
  // The switch takes effect inside this call, before the slots are checked: in_client is filled on
  // entry, yet ends up null and is logged as not installed.
  check_port_tables_installed(Port_Program::CLIENT);
  EXPECT_EQ(test_check_port.always, &filled);
  EXPECT_EQ(test_check_port.in_server, &filled);
  EXPECT_EQ(test_check_port.in_client, nullptr);
  EXPECT_EQ(log.count_containing("Port Test_Check_Port slot in_client is not installed."), 1u);
}
