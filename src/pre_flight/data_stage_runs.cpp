/*
 * Runs the version-control client as a child process to check, check out or update the game data.
 * Each start function builds an argument list and hands it to stage_data_process_start, which
 * launches the child, feeds it the password and closes its input. checkout_poll is then called
 * again and again: it drains both pipes, asks for the exit status and turns it into a state, a
 * message and a return code. Everything is shared through data_stage, whose running flag tells
 * whether there is a child to poll or to end with checkout_reap. A start does not look at that
 * flag, so the previous run has to be over first.
 */
#include <sodium.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "engine/file_io.h"
#include "engine/log/log.h"
#include "engine/timing.h"
#include "pre_flight/data_repository.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/secure_text.h"
#include "pre_flight/staged_checkout.h"
#include "pre_flight/svn_client.h"

namespace {

// Size of one read per pipe and poll: 10000 bytes of output need at least three polls (4096, 4096
// and 1808).
constexpr s64 SVN_READ_CHUNK_BYTES = 4096;
// checkout_reap waits on the main thread, so a child that will not end can hold up a frame for
// this long.
constexpr s32 SVN_REAP_TIMEOUT_MS = 5000;
// Counted from the launch or the last heartbeat, and looked at only inside checkout_poll.
constexpr f64 SVN_HEARTBEAT_INTERVAL_S = 10.0;

// Seconds with one decimal, as the heartbeat and teardown lines show them.
std::string svn_runs_one_decimal(f64 seconds) {
  char buffer[64];
  // to_chars writes no terminator, hence the string built from two pointers. 12.34 becomes "12.3",
  // whatever the locale.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 1).ptr;
  return std::string(buffer, end);
}

struct Svn_Runs_Stage_Presence {
  bool exists = false;
  bool wc_exists = false;
};

Svn_Runs_Stage_Presence svn_runs_stage_presence() {
  const std::string staging = svn_staging_path();
  // Without the test for an empty path the second lookup would ask for "/.svn" at the root of the
  // file system.
  return {directory_exists(staging), !staging.empty() && directory_exists(staging + "/.svn")};
}

// Leaves output, message and the working copy state alone: checkout_poll still searches the output
// afterwards. The operation is lost here, so callers that need it copy it first.
void svn_runs_reset_child() {
  child_close(&data_stage.child);
  data_stage.running = false;
  data_stage.operation = Data_Operation::NONE;
}

// A pipe that cannot be read, or a result that cannot be queried: the child is ended and the
// operation counts as failed once it is gone.
s32 svn_runs_read_failure(std::string_view text) {
  // Copied now because a successful checkout_reap sets the operation back to NONE.
  const Data_Operation operation = data_stage.operation;
  pre_flight_set_string(&data_stage.message, text);
  // The child is still there and running is still set, so 0 keeps the caller polling and a later
  // poll can try again.
  if (!checkout_reap(true)) return 0;
  if (operation == Data_Operation::CHECK) data_stage.working_copy_state = Working_Copy_State::CHECK_FAILED;
  if (operation == Data_Operation::UPDATE) data_stage.working_copy_state = Working_Copy_State::UPDATE_FAILED;
  return 2;
}

}  // namespace

// Returns true with the child running and its input closed. The password may be a view into
// data_stage.password, so it must not be read any more once checkout_discard_password was called.
// When no password is given, the stored one is left as it is.
bool stage_data_process_start(std::span<const std::string> arguments, Data_Operation operation,
                              std::string_view label, std::string_view target, std::string_view username,
                              std::string_view password) {
  // checkout_poll appends to this string, so text left from an earlier run would be searched as
  // part of the new result.
  pre_flight_free_string(&data_stage.output);
  // The credential rules cap the password; a longer one would not fit the input buffer.
  if (static_cast<s64>(password.size()) > SVN_PASSWORD_BUFFER_BYTES - 2) {
    pre_flight_set_string(&data_stage.message, "The password is too long.");
    checkout_discard_password();
    return false;
  }
  if (!child_start(&data_stage.child, arguments)) {
    // running is not set on this path, so there is nothing for checkout_reap to end.
    data_stage.child = {};
    pre_flight_set_string(&data_stage.message,
                          "The resolved SVN executable could not be launched. Check the installation, then retry.");
    if (!password.empty()) checkout_discard_password();
    return false;
  }
  // Has to be set before the first failure below, since checkout_reap returns at once when running
  // is false and would leave the child alive.
  data_stage.running = true;
  data_stage.operation = operation;
  // Both times start equal, which puts the first heartbeat a full interval after the launch.
  data_stage.started_at = data_stage.last_heartbeat_at = seconds_since_init();
  data_stage.polls = 0;
  data_stage.stdout_bytes = 0;
  data_stage.stderr_bytes = 0;
  log_info(Log_Subsystem::CONTENT, "SVN child launched: pid=%, mode=%, capture_output=true, username_bytes=%, target=%.",
           data_stage.child.pid, label, username.size(), target);

  // An anonymous run still gets its input closed: a child that reads from it then sees the end of
  // the input instead of waiting.
  if (password.empty()) {
    if (!svn_close_input(&data_stage.child)) {
      checkout_reap(true);
      pre_flight_set_string(&data_stage.message, "Could not close SVN's input pipe. Retry the operation.");
      return false;
    }
    return true;
  }

  // The client here takes everything before the line feed as the password: a carriage return
  // in front of it would become part of the password and every login would fail.
  char buffer[SVN_PASSWORD_BUFFER_BYTES];
  sodium_memzero(buffer, sizeof buffer);
  std::memcpy(buffer, password.data(), password.size());
  buffer[password.size()] = '\n';
  // The longest accepted password has 512 bytes; with the line feed the payload is 513, which fits
  // the 514 bytes of the buffer.
  const s64 payload = static_cast<s64>(password.size()) + 1;
  s64 written = 0;
  s64 calls = 0;
  Child_Write last{};
  // A pipe may take fewer bytes than offered. With a payload of 9 and a first write of 4, the
  // second call offers the remaining 5 from offset 4.
  while (written < payload) {
    last = svn_write_input(&data_stage.child,
                           std::string_view(buffer + written, static_cast<size_t>(payload - written)));
    calls++;
    // A write of zero bytes counts as a failure too, otherwise the loop could spin without making
    // progress.
    if (!last.ok || last.written <= 0) break;
    written += last.written;
  }
  if (written < payload) {
    log_info(Log_Subsystem::CONTENT,
             "SVN: password write failed after % byte(s) of % across % call(s) (ok=%, last_bytes_written=%).", written,
             payload, calls, last.ok, last.written);
    // The child may hold part of the password by now, so it is ended rather than left waiting for
    // the rest.
    checkout_reap(true);
    pre_flight_set_string(&data_stage.message, "Could not send the password to SVN. Retry the operation.");
    sodium_memzero(buffer, sizeof buffer);
    checkout_discard_password();
    return false;
  }
  // The result is only kept here and judged after the wipe, so the buffer and the stored password
  // are cleared whether or not the close worked.
  const bool closed = svn_close_input(&data_stage.child);
  log_info(Log_Subsystem::CONTENT, "SVN: password written (% of % byte(s) across % call(s)); child stdin closed=%.",
           written, payload, calls, closed);
  // A plain memset on a buffer that is not read again may be optimized away; sodium_memzero is
  // not.
  sodium_memzero(buffer, sizeof buffer);
  checkout_discard_password();
  if (!closed) {
    checkout_reap(true);
    pre_flight_set_string(&data_stage.message, "Could not close SVN's password input pipe. Retry the operation.");
    return false;
  }
  return true;
}

Child_Write svn_write_input(Child_Process* child, std::string_view bytes) { return child_write_input(child, bytes); }

bool svn_close_input(Child_Process* child) { return child_close_input(child); }

// The address and the credentials are checked before the staging folder is touched, so a refused
// request leaves the folder as it was.
bool checkout_start() {
  pre_flight_free_string(&data_stage.message);
  pre_flight_free_string(&data_stage.latest_output);
  // svn:// and http:// would carry the data (and the password's exchange) unprotected.
  if (!data_repository_address_allowed(data_repository_address)) {
    pre_flight_set_string(&data_stage.message, DATA_REPOSITORY_INSECURE_MESSAGE);
    checkout_discard_password();
    return false;
  }
  if (!stage_data_validate_credentials()) return false;
  const std::string staging = svn_staging_path();
  const Staging_Preparation preparation = checkout_prepare_staging_path(staging);
  if (!preparation.ok) {
    checkout_discard_password();
    return false;
  }
  // The trimmed name goes to the client; the text in the input field stays as typed.
  const std::string user(svn_trim(data_stage.username));
  std::vector<std::string> arguments;
  if (preparation.resume) {
    // A resumed run is an update, because the staged working copy already records its repository
    // address. --set-depth infinity also fills in folders that were recorded with a smaller depth.
    // --non-interactive keeps the client from prompting, --no-auth-cache from storing the
    // credentials on disk, and "--" ends the options, so a path starting with a dash is not taken
    // for one.
    arguments = {svn_stage.executable, "update", "--non-interactive", "--no-auth-cache", "--ignore-externals",
                 "--username", user, "--password-from-stdin", "--set-depth", "infinity", "--", staging};
  } else {
    arguments = {svn_stage.executable, "checkout", "--non-interactive", "--no-auth-cache", "--ignore-externals",
                 "--username", user, "--password-from-stdin", "--", data_repository_address, staging};
  }
  const bool started =
      stage_data_process_start(arguments, Data_Operation::CHECKOUT, preparation.resume ? "checkout-resume" : "checkout",
                               staging, user, data_stage.password);
  if (started) {
    log_info(Log_Subsystem::CONTENT, "Development data checkout started: % -> %",
             preparation.resume ? std::string_view("resuming verified staged working copy")
                                : std::string_view(data_repository_address),
             staging);
  }
  return started;
}

// An anonymous check is the run without credentials; if it fails, the state asks for them. A check
// with credentials ends in CHECK_FAILED instead, so the user is not sent round in a circle.
bool working_copy_check_start(bool with_credentials) {
  pre_flight_free_string(&data_stage.message);
  pre_flight_free_string(&data_stage.latest_output);
  if (with_credentials && !stage_data_validate_credentials()) {
    data_stage.working_copy_state = Working_Copy_State::CHECK_FAILED;
    return false;
  }
  data_stage.working_copy_state = Working_Copy_State::CHECKING;
  // checkout_poll reads this when the child fails, to choose between CHECK_FAILED and
  // NEEDS_CREDENTIALS.
  data_stage.check_used_credentials = with_credentials;
  const std::string data = svn_data_directory();
  const std::string user = with_credentials ? std::string(svn_trim(data_stage.username)) : std::string();
  // --show-updates makes status ask the repository instead of looking at local changes alone, and
  // --xml gives the element names checkout_poll searches for.
  std::vector<std::string> arguments = {svn_stage.executable, "status", "--show-updates", "--xml",
                                        "--ignore-externals", "--non-interactive", "--no-auth-cache"};
  if (with_credentials) arguments.insert(arguments.end(), {"--username", user, "--password-from-stdin"});
  arguments.insert(arguments.end(), {"--", data});
  const bool started = stage_data_process_start(arguments, Data_Operation::CHECK, "status", data, user,
                                                with_credentials ? std::string_view(data_stage.password)
                                                                 : std::string_view());
  if (!started) {
    // This replaces the CHECKING set above, which would otherwise stay with no child to end it.
    data_stage.working_copy_state =
        with_credentials ? Working_Copy_State::CHECK_FAILED : Working_Copy_State::NEEDS_CREDENTIALS;
  }
  return started;
}

bool working_copy_update_start() {
  pre_flight_free_string(&data_stage.message);
  pre_flight_free_string(&data_stage.latest_output);
  if (!stage_data_validate_credentials()) {
    data_stage.working_copy_state = Working_Copy_State::UPDATE_FAILED;
    return false;
  }
  data_stage.working_copy_state = Working_Copy_State::UPDATING;
  const std::string data = svn_data_directory();
  const std::string user(svn_trim(data_stage.username));
  // With postpone a conflict is recorded in the working copy for later instead of being settled in
  // favour of one side, which also avoids a prompt nobody could answer.
  const std::vector<std::string> arguments = {
      svn_stage.executable, "update", "--non-interactive", "--no-auth-cache", "--ignore-externals", "--accept",
      "postpone",           "--username", user, "--password-from-stdin", "--", data};
  const bool started =
      stage_data_process_start(arguments, Data_Operation::UPDATE, "update", data, user, data_stage.password);
  if (!started) data_stage.working_copy_state = Working_Copy_State::UPDATE_FAILED;
  return started;
}

// One step of a run, meant to be called until it returns something other than 0. The exit status
// is asked for only after both pipes reached their end. A finished run clears running, so another
// call after that returns 2, even after a success.
s32 checkout_poll() {
  if (!data_stage.running) return 2;
  data_stage.polls++;
  const f64 now = seconds_since_init();
  if (now - data_stage.last_heartbeat_at >= SVN_HEARTBEAT_INTERVAL_S) {
    data_stage.last_heartbeat_at = now;
    checkout_heartbeat(now);
  }
  Child_Process& child = data_stage.child;
  // Reading comes before the exit status: a child blocks on a full pipe and would never exit, and
  // its last lines could be lost if it were closed first.
  if (!child.stdout_eof || !child.stderr_eof) {
    char out[SVN_READ_CHUNK_BYTES];
    char err[SVN_READ_CHUNK_BYTES];
    const bool stdout_was_eof = child.stdout_eof;
    const bool stderr_was_eof = child.stderr_eof;
    const Child_Read read = child_read_available(&child, out, err);
    if (!read.ok) return svn_runs_read_failure("Could not read SVN's result. Retry the operation.");
    data_stage.stdout_bytes += read.stdout_bytes;
    data_stage.stderr_bytes += read.stderr_bytes;
    const std::string_view out_chunk(out, static_cast<size_t>(read.stdout_bytes));
    const std::string_view err_chunk(err, static_cast<size_t>(read.stderr_bytes));
    // Only a check needs its complete output, for the search at the end. For the other operations
    // the bytes are counted and the latest text is kept for display.
    if (data_stage.operation == Data_Operation::CHECK) data_stage.output.append(out_chunk);
    if (read.stdout_bytes > 0 || read.stderr_bytes > 0) {
      log_info(Log_Subsystem::CONTENT,
               "SVN pipe activity: stdout_read=%, stderr_read=%, stdout_total=%, stderr_total=%.", read.stdout_bytes,
               read.stderr_bytes, data_stage.stdout_bytes, data_stage.stderr_bytes);
    }
    if (stdout_was_eof != child.stdout_eof || stderr_was_eof != child.stderr_eof) {
      log_info(Log_Subsystem::CONTENT, "SVN pipe EOF transition: stdout_eof=% -> %, stderr_eof=% -> %.",
               stdout_was_eof, child.stdout_eof, stderr_was_eof, child.stderr_eof);
    }
    checkout_set_latest_output(out_chunk, err_chunk);
    // The flags may have changed in the read above. When both pipes are now at their end, the exit
    // status is queried in this same poll.
    if (!child.stdout_eof || !child.stderr_eof) return 0;
  }

  const Child_Result result = child_query(&child);
  if (!result.ok) return svn_runs_read_failure("Could not obtain SVN's exit status. Retry the operation.");
  // A child can close its pipes a little before it exits; the following polls then skip the
  // reading and come straight here.
  if (result.type == Child_Result_Type::RUNNING) return 0;
  log_info(Log_Subsystem::CONTENT,
           "SVN child result after pipe drain: result_ok=%, result_type=%, exit_code=%, signal=%, stdout_bytes=%, "
           "stderr_bytes=%.",
           result.ok, child_result_type_name(result.type), result.exit_code, result.signal, data_stage.stdout_bytes,
           data_stage.stderr_bytes);
  // Taken before the reset, which sets it to NONE.
  const Data_Operation operation = data_stage.operation;
  svn_runs_reset_child();

  // A child ended by a signal counts as failed, whatever its exit code says.
  if (result.type == Child_Result_Type::EXITED && result.exit_code == 0) {
    switch (operation) {
      case Data_Operation::UPDATE:
        data_stage.working_copy_state = Working_Copy_State::UP_TO_DATE;
        log_info(Log_Subsystem::CONTENT, "SVN data working-copy update completed.");
        return 1;
      case Data_Operation::CHECK: {
        // The client writes this element only for entries with a newer version in the repository.
        // A file that was merely edited locally has just a wc-status element and still gives
        // UP_TO_DATE. Searching the collected text also finds a tag that was split between two
        // reads.
        const bool out_of_date = data_stage.output.find("<repos-status") != std::string::npos;
        data_stage.working_copy_state = out_of_date ? Working_Copy_State::OUT_OF_DATE : Working_Copy_State::UP_TO_DATE;
        pre_flight_free_string(&data_stage.latest_output);
        log_info(Log_Subsystem::CONTENT, "SVN data working-copy check complete: out_of_date=%.", out_of_date);
        pre_flight_free_string(&data_stage.output);
        return 1;
      }
      // A clean exit does not finish a checkout: the data still lies in the staging folder, and
      // the result of moving it into place becomes the result of the poll.
      case Data_Operation::CHECKOUT: return checkout_promote_staging();
      case Data_Operation::NONE: return 2;
    }
    return 2;
  }

  switch (operation) {
    case Data_Operation::UPDATE:
      data_stage.working_copy_state = Working_Copy_State::UPDATE_FAILED;
      // latest_output is kept on this path, as it is the text this message points to.
      pre_flight_set_string(&data_stage.message,
                            "SVN could not update the data working copy. Review the message below and retry.");
      break;
    case Data_Operation::CHECK:
      if (data_stage.check_used_credentials) {
        data_stage.working_copy_state = Working_Copy_State::CHECK_FAILED;
        pre_flight_set_string(
            &data_stage.message,
            "SVN could not contact the repository. Check your credentials and network connection, then retry.");
      } else {
        // The user is asked for credentials instead of being shown the anonymous failure.
        data_stage.working_copy_state = Working_Copy_State::NEEDS_CREDENTIALS;
        pre_flight_free_string(&data_stage.message);
        pre_flight_free_string(&data_stage.latest_output);
      }
      break;
    case Data_Operation::CHECKOUT:
      if (!data_stage.latest_output.empty()) {
        pre_flight_set_string(&data_stage.message, "SVN checkout failed. Review the message below and retry.");
        log_error(Log_Subsystem::CONTENT, "Development data checkout failed:\n%", data_stage.latest_output);
      } else {
        // The client printed nothing usable, so the message cannot refer to a text below it.
        pre_flight_set_string(&data_stage.message,
                              "SVN checkout failed. Check your credentials and network connection, then retry.");
      }
      break;
    case Data_Operation::NONE: break;
  }
  pre_flight_free_string(&data_stage.output);
  return 2;
}

// Only writes to the log; the queried result is not acted on, and checkout_poll makes its own
// query once the pipes are drained. It runs for checks and updates as well, not just checkouts.
void checkout_heartbeat(f64 now) {
  const Child_Result result = child_query(&data_stage.child);
  const Svn_Runs_Stage_Presence stage = svn_runs_stage_presence();
  log_info(Log_Subsystem::CONTENT,
           "SVN checkout heartbeat: elapsed_s=%, polls=%, child_query_ok=%, child_type=%, child_exit_code=%, "
           "stdout_bytes=%, stderr_bytes=%, stdout_eof=%, stderr_eof=%, stage_exists=%, stage_wc_exists=%.",
           svn_runs_one_decimal(now - data_stage.started_at), data_stage.polls, result.ok,
           child_result_type_name(result.type), result.exit_code, data_stage.stdout_bytes, data_stage.stderr_bytes,
           data_stage.child.stdout_eof, data_stage.child.stderr_eof, stage.exists, stage.wc_exists);
}

// Without a running child it succeeds at once. On false nothing was reset, so the call can be
// repeated. It leaves message, latest_output and working_copy_state alone, which is why callers
// set those themselves.
bool checkout_reap(bool kill_first) {
  if (!data_stage.running) return true;
  const Svn_Runs_Stage_Presence stage = svn_runs_stage_presence();
  log_info(Log_Subsystem::CONTENT,
           "SVN child teardown requested: kill_first=%, elapsed_s=%, polls=%, stdout_bytes=%, stderr_bytes=%, "
           "stdout_eof=%, stderr_eof=%, stage_exists=%, stage_wc_exists=%.",
           kill_first, svn_runs_one_decimal(seconds_since_init() - data_stage.started_at), data_stage.polls,
           data_stage.stdout_bytes, data_stage.stderr_bytes, data_stage.child.stdout_eof, data_stage.child.stderr_eof,
           stage.exists, stage.wc_exists);
  if (kill_first) {
    // The answer is logged but decides nothing, since the child may have ended by itself; the wait
    // below settles whether it is gone.
    const bool sent = child_kill(&data_stage.child);
    log_info(Log_Subsystem::CONTENT, "SVN child termination request returned %.", sent);
  }
  const Child_Result result = child_wait(&data_stage.child, SVN_REAP_TIMEOUT_MS);
  if (!result.ok || result.type == Child_Result_Type::RUNNING) {
    log_error(Log_Subsystem::CONTENT, "SVN child did not terminate cleanly during preflight teardown.");
    return false;
  }
  log_info(Log_Subsystem::CONTENT, "SVN child teardown complete: result_ok=%, result_type=%, exit_code=%, signal=%.",
           result.ok, child_result_type_name(result.type), result.exit_code, result.signal);
  svn_runs_reset_child();
  pre_flight_free_string(&data_stage.output);
  return true;
}

// Gets the chunks of a single poll, so the stored text is replaced rather than extended. Error
// output wins over standard output when both have text.
void checkout_set_latest_output(std::string_view out, std::string_view err) {
  const std::string_view out_trimmed = svn_trim(out);
  const std::string_view err_trimmed = svn_trim(err);
  if (!out_trimmed.empty()) log_info(Log_Subsystem::CONTENT, "SVN stdout: %", out_trimmed);
  if (!err_trimmed.empty()) log_info(Log_Subsystem::CONTENT, "SVN stderr: %", err_trimmed);
  std::string_view latest = err_trimmed.empty() ? out_trimmed : err_trimmed;
  // A chunk with nothing but white space keeps the text of an earlier poll on display.
  if (latest.empty()) return;
  if (static_cast<s64>(latest.size()) > SVN_LATEST_OUTPUT_MAX) {
    // The end is kept, as the newest lines are there: of 3000 bytes the first 952 are dropped.
    latest = latest.substr(latest.size() - static_cast<size_t>(SVN_LATEST_OUTPUT_MAX));
  }
  pre_flight_set_string(&data_stage.latest_output, latest);
}

void stage_data_deinit() {
  // Comes first because the next line may return early, and the password has to be gone in that
  // case too.
  stage_data_purge_password_now();
  // With the child still alive the state is kept, since the reset below would lose the handle
  // needed to end it.
  if (data_stage.running && !checkout_reap(true)) return;
  pre_flight_free_string(&data_stage.username);
  pre_flight_free_string(&data_stage.latest_output);
  pre_flight_free_string(&data_stage.message);
  pre_flight_free_string(&data_stage.output);
  // Clears the request flags, counters and states along with the strings freed above.
  data_stage = Data_Stage_State{};
}
