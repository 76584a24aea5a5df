#pragma once
// The command-line parser both programs share: each program describes its options in a table,
// the parser turns the argument vector into the values given, and the handler prints help,
// the version line or the error. Main thread only (it runs before anything else starts).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

struct Target_Command_Line_Option {
  u16 id = 0;                   // the program's number for it; 1 and 2 are the built-ins
  std::string_view name;        // "--port"
  std::string_view alias;       // a second spelling, or empty
  std::string_view short_alias; // "-p", or empty
  std::string_view value_name;  // empty for a flag; else the option takes the next argument
  std::string_view description; // one line of help, or empty
  bool repeatable = false;
};

inline constexpr Target_Command_Line_Option TARGET_OPTION_VERSION = {
    1, "--version", "-version", "", "", "Print the executable version and exit.", false};
inline constexpr Target_Command_Line_Option TARGET_OPTION_HELP = {
    2, "--help", "-help", "-h", "", "Print command-line help and exit.", false};

struct Target_Command_Line_Definition {
  std::string_view executable;                     // the program's name in messages
  std::vector<Target_Command_Line_Option> options; // in the order of the usage text
  std::vector<std::string> notes;                  // printed after the options
};

struct Target_Command_Line_Value {
  u16 id = 0;
  std::string value;  // empty for a flag
};

enum class Target_Command_Line_Action : u8 { RUN = 0, VERSION = 1, HELP = 2 };

struct Target_Command_Line_Result {
  bool ok = true;
  Target_Command_Line_Action action = Target_Command_Line_Action::RUN;
  std::string error;                              // set when not ok
  std::vector<Target_Command_Line_Value> values;  // in the order the options appeared
};

// What the program's main does after handle_target_command_line: carry on, or return
// exit_code from main at once.
struct Target_Command_Line_Handling {
  bool stop = false;
  int exit_code = 0;
};
constexpr int TARGET_COMMAND_LINE_ERROR_EXIT_CODE = 2;

// arguments is the whole argument vector; its first element (the program's path) is skipped.
Target_Command_Line_Result parse_target_command_line(std::span<const char* const> arguments,
                                                     const Target_Command_Line_Definition& definition);

// Failed result: logs the error at once and the usage text, and asks main to exit with code 2.
// HELP and VERSION print their text and ask main to exit with code 0. RUN prints nothing.
Target_Command_Line_Handling handle_target_command_line(const Target_Command_Line_Result& result,
                                                        const Target_Command_Line_Definition& definition);

// The built-in version option, then help, then the definition's options; null when none match.
const Target_Command_Line_Option* target_command_line_find_option(const Target_Command_Line_Definition& definition,
                                                                  std::string_view argument);
bool target_command_line_option_matches(const Target_Command_Line_Option& option, std::string_view argument);

bool target_command_line_has_value(const Target_Command_Line_Result& result, u16 id);

struct Target_Command_Line_Lookup {
  std::string_view value;  // refers into the result
  bool found = false;
};
// The first value given for the id; programs that accept repeats walk result.values.
Target_Command_Line_Lookup target_command_line_value(const Target_Command_Line_Result& result, u16 id);

// For a program's own validation of a parsed result.
void target_command_line_fail(Target_Command_Line_Result& result, std::string_view error);

// The option's spelling in the usage text, e.g. "--node-seed <host:port> ...".
std::string target_command_line_option_syntax(const Target_Command_Line_Option& option);

void print_target_command_line_usage(const Target_Command_Line_Definition& definition);
void print_target_version();
