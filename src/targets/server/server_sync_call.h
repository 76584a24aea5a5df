#pragma once
// A synchronous store call on the main connection: inside a barrier when the pipelined writer
// is active, resuming it afterwards. State: main thread only.
#include <string>
#include <string_view>

#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/runtime_state.h"

constexpr std::string_view SERVER_PIPELINE_RESUME_ERROR = "could not resume database pipeline";

// False when the barrier could not begin (`call` did not run, `error` untouched) or the writer
// could not be resumed afterwards (`error` = SERVER_PIPELINE_RESUME_ERROR).
template <typename Call>
bool server_sync_call(std::string_view label, std::string& error, Call call) {
  bool was_active = server_database.async_active;
  if (was_active && !db_sync_barrier_begin(server_database, label)) return false;
  call();
  if (was_active && !db_async_start(server_database)) {
    error = SERVER_PIPELINE_RESUME_ERROR;
    return false;
  }
  return true;
}
