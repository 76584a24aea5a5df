#pragma once
// The pre-flight's data stage: the game data checked out into a staging folder and moved into
// place, or an existing working copy checked against the repository and updated on request,
// through the version-control client run as a child. The password reaches the child on its
// standard input only and is wiped as soon as it was handed over.
// State: main thread only.
#include <span>
#include <string>
#include <string_view>

#include "pre_flight/child_process.h"
#include "pre_flight/pre_flight.h"

enum class Data_Operation : u8 {
  NONE = 0,
  CHECK = 1,     // status against the repository
  CHECKOUT = 2,  // fresh or resumed checkout into the staging folder
  UPDATE = 3,    // update of the working copy
};
std::string_view data_operation_name(Data_Operation operation);

enum class Working_Copy_State : u8 {
  NOT_CHECKED = 0,
  CHECKING = 1,
  UP_TO_DATE = 2,
  OUT_OF_DATE = 3,
  NEEDS_CREDENTIALS = 4,
  CHECK_FAILED = 5,
  UPDATING = 6,
  UPDATE_FAILED = 7,
};
std::string_view working_copy_state_name(Working_Copy_State state);

struct Data_Stage_State {
  std::string username;
  std::string password;  // secret: scrubbed whenever released
  Child_Process child;
  bool running = false;
  Data_Operation operation = Data_Operation::NONE;
  std::string output;  // a running CHECK's standard output
  f64 started_at = 0;
  f64 last_heartbeat_at = 0;
  s64 polls = 0;
  s64 stdout_bytes = 0;
  s64 stderr_bytes = 0;
  std::string latest_output;  // at most 2048 bytes
  std::string message;
  bool checkout_requested = false;
  bool check_requested = false;
  bool check_with_credentials = false;
  bool update_requested = false;
  bool continue_requested = false;
  bool cancel_requested = false;
  bool check_used_credentials = false;
  Working_Copy_State working_copy_state = Working_Copy_State::NOT_CHECKED;
  bool password_purge_pending = false;
};
extern Data_Stage_State data_stage;

// --- the stage's flow and content ---
void stage_data_enter();
Pre_Flight_Result stage_data_tick();
void stage_data_ui();
void stage_data_working_copy_ui();
// True when Enter was pressed in either field.
bool stage_data_credentials_ui();
bool stage_data_validate_credentials();

// --- the child runs ---
inline constexpr s64 SVN_LATEST_OUTPUT_MAX = 2048;
inline constexpr s64 SVN_PASSWORD_BUFFER_BYTES = 514;
bool checkout_start();
bool working_copy_check_start(bool with_credentials);
bool working_copy_update_start();
// arguments: the executable first. The password is given only where the child reads it.
bool stage_data_process_start(std::span<const std::string> arguments, Data_Operation operation,
                              std::string_view label, std::string_view target, std::string_view username,
                              std::string_view password);
Child_Write svn_write_input(Child_Process* child, std::string_view bytes);
bool svn_close_input(Child_Process* child);
// 0 still running, 1 finished and succeeded, 2 finished and failed (or no child).
s32 checkout_poll();
void checkout_heartbeat(f64 now);
// True when the child is gone.
bool checkout_reap(bool kill_first);
void checkout_set_latest_output(std::string_view out, std::string_view err);
void stage_data_deinit();

// The user name with spaces, tabs, carriage returns and line feeds trimmed from both ends.
std::string_view svn_trim(std::string_view text);
