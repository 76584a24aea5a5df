// State: see signals.h.
#include "targets/server/signals.h"

#include <csignal>

#include "engine/log/log.h"
#include "targets/server/runtime_state.h"

// Turns POSIX signals into requests that ordinary code carries out later. A stop signal records
// its number and clears the running flag, while SIGUSR1 and SIGUSR2 leave a level request that
// server_apply_requested_log_level takes and applies outside the handler, where logging is
// allowed. The assertion guards this split: an atomic built on a lock could deadlock when a
// handler interrupts the thread that holds it.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<s32>::is_always_lock_free,
              "signal handlers may only store lock-free atomics");

namespace {

// Empty mask, no flags: an interrupted system call is not restarted.
bool install_handler(s32 signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

void server_signal_handler(int signal_number) {
  // Stored before running is cleared, so code that sees the loop end can already read which signal
  // ended it.
  shutdown_signal.store(signal_number);
  running.store(false);
}

void server_log_level_signal_handler(int signal_number) {
  if (signal_number == SIGUSR1) server_log_level_signal_request.store(SERVER_LOG_LEVEL_REQUEST_VERBOSE);
  if (signal_number == SIGUSR2) server_log_level_signal_request.store(SERVER_LOG_LEVEL_REQUEST_NORMAL);
}

void install_server_signal_handler(s32 signal_number) {
  if (!install_handler(signal_number, server_signal_handler))
    log_warning(Log_Subsystem::NONE, "Failed to install signal handler for signal %.", signal_number);
}

void install_server_log_level_signal_handler(s32 signal_number) {
  if (!install_handler(signal_number, server_log_level_signal_handler))
    log_warning(Log_Subsystem::NONE, "Failed to install log-level signal handler for signal %.", signal_number);
}

void install_server_signal_handlers() {
  for (s32 number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) install_server_signal_handler(number);
  for (s32 number : {SIGUSR1, SIGUSR2}) install_server_log_level_signal_handler(number);
}

void server_apply_requested_log_level() {
  // Reading and clearing in one step keeps a signal that lands in between from being lost.
  // Requests do not queue: SIGUSR1 then SIGUSR2 before this call leaves only NORMAL.
  s32 request = server_log_level_signal_request.exchange(0);
  if (request == 0) return;
  Project_Log_Level level = request == SERVER_LOG_LEVEL_REQUEST_VERBOSE ? VERBOSE : NORMAL;
  project_logger_set_level(level);
  apply_project_log_level_to_context(level);
  log_info(Log_Subsystem::NONE, "Server log level changed level=% source=signal.", project_log_level_name(level));
}
