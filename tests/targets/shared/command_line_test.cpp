/*
 * Checks a command-line parser from raw arguments to exit code. A small option definition and a
 * parse helper turn argument lists into results, whose values, error and action are compared row
 * by row. Further tests look values up by id, format option spellings, and hand results to the
 * step that prints and decides whether to stop. That step is judged through the fixture's captured
 * log, by text and by the sink and stream of its lines. The expected usage text serves the help
 * and failure cases alike, so a change to the definition has to be matched there.
 */
#include "targets/shared/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using Action = Target_Command_Line_Action;

// A server-like program: every shape of option the parser knows.
const Target_Command_Line_Definition definition = {
    "server",
    {
        {10, "--port", "-port", "-p", "port", "Listen port.", false},
        {11, "--node-id", "", "", "id", "", false},
        {12, "--node-seed", "", "", "host:port", "Seed node to join.", true},
        {13, "--verbose", "", "-v", "", "More log lines.", false},
        {14, "--tag", "", "", "", "", true},
    },
    {"Environment variables fill options not given.", "Command-line values win."},
};

class CommandLine : public ::testing::Test {
 protected:
  // Puts a program path in front, since the parser skips the first element; without it a row's
  // first argument would be lost. The vector is a copy, so the row keeps its own arguments.
  static Target_Command_Line_Result parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "/srv/game/bin/server");
    return parse_target_command_line(arguments, definition);
  }

  // Joins the lines without a separator, as the captured texts already carry their level prefix
  // and newline; the expected strings spell out both.
  std::string printed_text() const {
    std::string text;
    for (const std::string& line : log.texts()) text += line;
    return text;
  }

  Captured_Log log;
};

// The built-in options come first, then the definition's in their order. The short alias is
// printed before the long one although the definition gives them the other way round, hence -p,
// -port. An empty help text gives no line of its own (--node-id, --tag), and ... marks an option
// that may be repeated.
const char* const USAGE =
    "[Info] Usage: server [options]\n"
    "[Info] Options:\n"
    "[Info]   --version, -version\n"
    "[Info]       Print the executable version and exit.\n"
    "[Info]   --help, -h, -help\n"
    "[Info]       Print command-line help and exit.\n"
    "[Info]   --port, -p, -port <port>\n"
    "[Info]       Listen port.\n"
    "[Info]   --node-id <id>\n"
    "[Info]   --node-seed <host:port> ...\n"
    "[Info]       Seed node to join.\n"
    "[Info]   --verbose, -v\n"
    "[Info]       More log lines.\n"
    "[Info]   --tag ...\n"
    "[Info] Environment variables fill options not given.\n"
    "[Info] Command-line values win.\n";

}  // namespace

// Parsing goes left to right and stops at the first help, version or error, and what was read
// before stays in the result. So --port 1 -p 2 fails but still holds {10, "1"}, and --verbose -h
// --bogus is help with {13, ""}. An option that takes a value consumes the next argument even if
// it looks like an option.
TEST_F(CommandLine, ParsesEveryCaseIntoValuesOrAnError) {
  struct Row {
    const char* name;
    std::vector<const char*> arguments;  // after the program's path
    bool ok;
    Action action;
    const char* error;
    std::vector<Target_Command_Line_Value> values;
  } rows[] = {
      {"no arguments", {}, true, Action::RUN, "", {}},
      {"flag", {"--verbose"}, true, Action::RUN, "", {{13, ""}}},
      {"value option", {"--port", "7000"}, true, Action::RUN, "", {{10, "7000"}}},
      {"short alias and alias", {"-p", "7000", "-v"}, true, Action::RUN, "", {{10, "7000"}, {13, ""}}},
      {"long alias", {"-port", "7001"}, true, Action::RUN, "", {{10, "7001"}}},
      {"values in the order given", {"--node-id", "4", "--port", "1"}, true, Action::RUN, "", {{11, "4"}, {10, "1"}}},
      {"-h before an unknown option is help", {"--verbose", "-h", "--bogus"}, true, Action::HELP, "", {{13, ""}}},
      {"--help", {"--help"}, true, Action::HELP, "", {}},
      {"-help", {"-help"}, true, Action::HELP, "", {}},
      {"--version ends the parse before a missing value", {"--version", "--port"}, true, Action::VERSION, "", {}},
      {"-version", {"-version"}, true, Action::VERSION, "", {}},
      {"unknown option before -h fails", {"--bogus", "-h"}, false, Action::RUN, "Unknown server option: --bogus.", {}},
      {"no positional arguments", {"7000"}, false, Action::RUN, "Unknown server option: 7000.", {}},
      {"matching is case-sensitive", {"--PORT", "1"}, false, Action::RUN, "Unknown server option: --PORT.", {}},
      {"empty short alias never matches an empty argument", {""}, false, Action::RUN, "Unknown server option: .", {}},
      {"non-repeatable option twice names the option, not the spelling", {"--port", "1", "-p", "2"}, false,
       Action::RUN, "Option --port may only be specified once.", {{10, "1"}}},
      {"repeatable option twice", {"--node-seed", "a:1", "--node-seed", "b:2"}, true, Action::RUN, "",
       {{12, "a:1"}, {12, "b:2"}}},
      {"repeatable flag twice", {"--tag", "--tag"}, true, Action::RUN, "", {{14, ""}, {14, ""}}},
      {"missing value names the spelling used", {"--verbose", "-port"}, false, Action::RUN, "Missing value for -port.",
       {{13, ""}}},
      {"a value may look like an option", {"--node-id", "--port"}, true, Action::RUN, "", {{11, "--port"}}},
      {"a value may be -h", {"--node-id", "-h"}, true, Action::RUN, "", {{11, "-h"}}},
      {"a value may be empty", {"--node-id", ""}, true, Action::RUN, "", {{11, ""}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Target_Command_Line_Result result = parse(r.arguments);
    EXPECT_EQ(result.ok, r.ok);
    EXPECT_EQ(result.action, r.action);
    EXPECT_EQ(result.error, r.error);
    // Fatal on a mismatch, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(result.values.size(), r.values.size());
    for (size_t i = 0; i < r.values.size(); i++) {
      EXPECT_EQ(result.values[i].id, r.values[i].id) << i;
      EXPECT_EQ(result.values[i].value, r.values[i].value) << i;
    }
  }
}

TEST_F(CommandLine, TheProgramPathIsNeverParsed) {
  // Here --help stands in the program path's place, so the action is still RUN.
  const char* only_path[] = {"--help"};
  EXPECT_EQ(parse_target_command_line(only_path, definition).action, Action::RUN);
  EXPECT_TRUE(parse_target_command_line({}, definition).ok);  // an empty vector is no error
  // Writable arrays, because main's argv holds char* and a string literal doesn't convert to that.
  // The pair {argv, 3} gives pointer and length.
  char path[] = "server", port[] = "--port", number[] = "9";
  char* argv[] = {path, port, number};
  Target_Command_Line_Result result = parse_target_command_line({argv, 3}, definition);  // main's own argv
  EXPECT_EQ(target_command_line_value(result, 10).value, "9");
}

// A flag that is present and an option that is absent both give an empty value, as ids 13 and 10
// show; found is what tells them apart.
TEST_F(CommandLine, ValueLookupsFindTheFirstValueOfAnId) {
  Target_Command_Line_Result result = parse({"--node-seed", "a:1", "--verbose", "--node-seed", "b:2"});
  struct Row {
    const char* name;
    u16 id;
    bool has;
    const char* value;
  } rows[] = {
      {"repeated option gives its first value", 12, true, "a:1"},
      {"flag is present with an empty value", 13, true, ""},
      {"absent option", 10, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(target_command_line_has_value(result, r.id), r.has);
    Target_Command_Line_Lookup lookup = target_command_line_value(result, r.id);
    EXPECT_EQ(lookup.found, r.has);
    EXPECT_EQ(lookup.value, r.value);
  }
}

TEST_F(CommandLine, OptionSyntaxListsEverySpelling) {
  struct Row {
    Target_Command_Line_Option option;
    const char* syntax;
  } rows[] = {
      {TARGET_OPTION_VERSION, "--version, -version"},
      {TARGET_OPTION_HELP, "--help, -h, -help"},
      {definition.options[0], "--port, -p, -port <port>"},
      {definition.options[2], "--node-seed <host:port> ..."},
      {definition.options[3], "--verbose, -v"},
      {definition.options[4], "--tag ..."},
  };
  for (const Row& r : rows) EXPECT_EQ(target_command_line_option_syntax(r.option), r.syntax);
}

TEST_F(CommandLine, HandlingPrintsWhatTheResultAsksForAndSaysHowToExit) {
  // The parser doesn't judge what a value means, so 0 gets through it and the call below turns the
  // result into a failure.
  Target_Command_Line_Result invalid_port = parse({"--port", "0"});
  target_command_line_fail(invalid_port, "Invalid port: 0.");  // a program's own validation
  // Appended, not added: GCC 12 warns, wrongly, about the bounds of `std::string + const char*`.
  std::string bogus_output = "[Error] Unknown server option: --bogus.\n";
  bogus_output.append(USAGE);
  std::string invalid_port_output = "[Error] Invalid port: 0.\n";
  invalid_port_output.append(USAGE);
  // The output member is a view, so the strings it points to have to outlive the table; the two
  // built above do, being declared before it.
  struct Row {
    const char* name;
    Target_Command_Line_Result result;
    bool stop;
    int exit_code;
    std::string_view output;
  } rows[] = {
      {"run prints nothing", parse({"--port", "7000"}), false, 0, ""},
      {"help prints the usage", parse({"-h"}), true, 0, USAGE},
      {"version prints one line", parse({"--version"}), true, 0, "[Info] Torvane v0.1.14 r439 (DEVELOPMENT build)\n"},
      {"parse error: error line, usage, exit code 2", parse({"--bogus"}), true, 2, bogus_output},
      {"program's own failure is handled the same way", invalid_port, true, 2, invalid_port_output},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops the previous row's lines, which would otherwise stand in front of this row's output.
    log.clear();
    Target_Command_Line_Handling handling = handle_target_command_line(r.result, definition);
    EXPECT_EQ(handling.stop, r.stop);
    EXPECT_EQ(handling.exit_code, r.exit_code);
    EXPECT_EQ(printed_text(), r.output);
    // After a parse error the error line and the usage lines take different paths, which the
    // joined text checked above can't show.
    for (const Captured_Log_Line& line : log.lines()) {
      bool error_line = line.text.starts_with("[Error] ");
      EXPECT_EQ(line.sink == Captured_Log_Line::SYNC, error_line) << line.text;  // only the error is written at once
      EXPECT_EQ(line.to_standard_error, error_line) << line.text;
    }
  }
}
