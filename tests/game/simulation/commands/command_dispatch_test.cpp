// The generated executor table: one row per declared command, each with an executor, and the
// dispatcher reaching the row of each command.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "generated/game_command_dispatch.h"
#include "game/simulation/command_fixture.h"

TEST(Command_Dispatch, TheTableHasAnExecutorForEveryCommandAndOnlyForThem) {
  static_assert(std::size(game_command_executors) == GAME_COMMAND_TYPE_COUNT);
  // The enumeration's descriptor lists NONE and every command; the record has the type member
  // and one payload per command.
  ASSERT_EQ(type_info_GameCommandType.value_count, GAME_COMMAND_TYPE_COUNT);
  ASSERT_EQ(type_info_GameCommand.member_count, GAME_COMMAND_TYPE_COUNT);
  EXPECT_EQ(game_command_executors[0], nullptr) << "NONE runs nothing";
  for (s64 i = 0; i < type_info_GameCommandType.value_count; i++) {
    const Enum_Value& value = type_info_GameCommandType.values[i];
    EXPECT_EQ(value.value, i) << value.name << ": the table is indexed by the wire number";
    if (value.value == 0) continue;
    EXPECT_NE(game_command_executors[value.value], nullptr) << value.name;
  }
}

// With no actor every executor refuses before touching the world, and says so in its own terms:
// the refusal is never the dispatcher's INVALID_COMMAND for a type it does not know.
TEST_F(Command_Test, TheDispatcherRunsTheExecutorOfEveryCommand) {
  for (s32 value = 1; value < GAME_COMMAND_TYPE_COUNT; value++) {
    GameCommand command{};
    command.type = static_cast<GameCommandType>(value);
    std::string name;
    format_arg(name, command.type);
    AuthoritativeCommandResult result = execute(0, command);
    EXPECT_FALSE(result.ok) << name;
    EXPECT_EQ(result.type, command.type) << name;
    EXPECT_NE(result.error, AuthoritativeCommandError::INVALID_COMMAND) << name;
    EXPECT_NE(result.error, AuthoritativeCommandError::NONE) << name;
  }
}
