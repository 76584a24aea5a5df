// State: none; main thread only (runs before the log file opens, so its lines reach the
// terminal).
#include "targets/shared/command_line.h"

#include "engine/log/log.h"

// Turns an argument vector into option values and acts on the built-in outcomes. The parser looks
// up each argument in the built-ins and the program's table, and stops at the first error or at a
// help or version request. The result carries the error, action and values to
// handle_target_command_line, which tells main whether to exit. Programs read values back by id,
// and the usage text comes from the same table the parser matches against, so help and parsing
// stay in step.
Target_Command_Line_Result parse_target_command_line(std::span<const char* const> arguments,
                                                     const Target_Command_Line_Definition& definition) {
  Target_Command_Line_Result result;
  for (size_t i = 1; i < arguments.size(); i++) {
    // A null entry becomes an empty argument, since a string_view must not be built from a null
    // pointer.
    std::string_view argument = arguments[i] ? arguments[i] : "";
    const Target_Command_Line_Option* option = target_command_line_find_option(definition, argument);
    if (!option) {
      target_command_line_fail(result, tprint("Unknown % option: %.", definition.executable, argument));
      return result;
    }
    // Help and version win over everything after them, even arguments that would fail.
    if (option == &TARGET_OPTION_HELP || option == &TARGET_OPTION_VERSION) {
      result.action = option == &TARGET_OPTION_HELP ? Target_Command_Line_Action::HELP
                                                    : Target_Command_Line_Action::VERSION;
      return result;
    }
    // The check goes by id and not by spelling, so "--port 1 -p 2" fails when both name the same
    // option.
    if (!option->repeatable && target_command_line_has_value(result, option->id)) {
      target_command_line_fail(result, tprint("Option % may only be specified once.", option->name));
      return result;
    }
    Target_Command_Line_Value value{option->id, {}};
    if (!option->value_name.empty()) {
      if (i + 1 >= arguments.size()) {
        target_command_line_fail(result, tprint("Missing value for %.", argument));
        return result;
      }
      // Steps past the value so the loop does not read it as an option. The value is taken as it
      // stands, even with a leading dash: "--port --help" gives the port option the value
      // "--help".
      i++;
      value.value = arguments[i] ? arguments[i] : "";
    }
    result.values.push_back(std::move(value));
  }
  return result;
}

Target_Command_Line_Handling handle_target_command_line(const Target_Command_Line_Result& result,
                                                        const Target_Command_Line_Definition& definition) {
  // Tested before the action, because a parse error leaves the action at RUN and the switch below
  // would let the program carry on.
  if (!result.ok) {
    log_message(Log_Flags::ERROR, LOG_SYNC, "%", result.error);
    print_target_command_line_usage(definition);
    return {true, TARGET_COMMAND_LINE_ERROR_EXIT_CODE};
  }
  switch (result.action) {
    case Target_Command_Line_Action::HELP: print_target_command_line_usage(definition); return {true, 0};
    case Target_Command_Line_Action::VERSION: print_target_version(); return {true, 0};
    case Target_Command_Line_Action::RUN: break;
  }
  return {false, 0};
}

const Target_Command_Line_Option* target_command_line_find_option(const Target_Command_Line_Definition& definition,
                                                                  std::string_view argument) {
  // The built-ins are tried first, so a program's table cannot take over their spellings. The
  // address of the shared constant itself is returned because the parser recognises help and
  // version by comparing pointers; a copy would not match.
  if (target_command_line_option_matches(TARGET_OPTION_VERSION, argument)) return &TARGET_OPTION_VERSION;
  if (target_command_line_option_matches(TARGET_OPTION_HELP, argument)) return &TARGET_OPTION_HELP;
  for (const Target_Command_Line_Option& option : definition.options) {
    if (target_command_line_option_matches(option, argument)) return &option;
  }
  return nullptr;
}

// Spellings must match whole, so "--port=80" does not match "--port". Empty aliases are skipped,
// or an empty argument would match any option that lacks one.
bool target_command_line_option_matches(const Target_Command_Line_Option& option, std::string_view argument) {
  return argument == option.name || (!option.alias.empty() && argument == option.alias) ||
         (!option.short_alias.empty() && argument == option.short_alias);
}

bool target_command_line_has_value(const Target_Command_Line_Result& result, u16 id) {
  for (const Target_Command_Line_Value& v : result.values) {
    if (v.id == id) return true;
  }
  return false;
}

Target_Command_Line_Lookup target_command_line_value(const Target_Command_Line_Result& result, u16 id) {
  for (const Target_Command_Line_Value& v : result.values) {
    // The found flag tells a flag that was given, whose value is empty, from an option that was
    // not given at all.
    if (v.id == id) return {v.value, true};
  }
  return {};
}

// Values gathered before the failure stay in the result, so callers must check ok before using
// them.
void target_command_line_fail(Target_Command_Line_Result& result, std::string_view error) {
  result.ok = false;
  result.error = error;
}

// Builds the text as name, short alias, alias, value, then the repeat mark. The built-in help
// option gives "--help, -h, -help"; a name "--port" with short alias "-p" and value name "number"
// gives "--port, -p <number>".
std::string target_command_line_option_syntax(const Target_Command_Line_Option& option) {
  std::string syntax(option.name);
  if (!option.short_alias.empty()) tprint_append(syntax, ", %", option.short_alias);
  if (!option.alias.empty()) tprint_append(syntax, ", %", option.alias);
  if (!option.value_name.empty()) tprint_append(syntax, " <%>", option.value_name);
  if (option.repeatable) syntax += " ...";
  return syntax;
}

namespace {
void print_option_usage(const Target_Command_Line_Option& option) {
  log_info(Log_Subsystem::NONE, "  %", target_command_line_option_syntax(option));
  if (!option.description.empty()) log_info(Log_Subsystem::NONE, "      %", option.description);
}
}  // namespace

void print_target_command_line_usage(const Target_Command_Line_Definition& definition) {
  log_info(Log_Subsystem::NONE, "Usage: % [options]", definition.executable);
  log_info(Log_Subsystem::NONE, "Options:");
  // The built-ins are printed separately because they are not part of the definition's options.
  print_option_usage(TARGET_OPTION_VERSION);
  print_option_usage(TARGET_OPTION_HELP);
  for (const Target_Command_Line_Option& option : definition.options) print_option_usage(option);
  for (const std::string& note : definition.notes) log_info(Log_Subsystem::NONE, "%", note);
}

void print_target_version() {
  log_info(Log_Subsystem::NONE, "% v%.%.% r% (% build)", PROJECT_NAME, VERSION.major, VERSION.minor, VERSION.patch,
           BUILD_REVISION, build_type_name(PROJECT_BUILD_TYPE));
}
