// State: main thread only.
#include "targets/server/readiness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/log/log.h"
#include "engine/paths.h"

namespace {

// Set once this process has opened the file for writing (a failed write may leave a part of it):
// a server refused at start-up in the same folder must leave the running server's file alone.
bool readiness_written_here = false;

const char* env(std::string_view name) { return std::getenv(std::string(name).c_str()); }

bool write_whole_file(const std::string& path, const std::string& content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  readiness_written_here = true;
  bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  bool closed = std::fclose(file) == 0;
  return written && closed;
}

}  // namespace

std::string server_ready_file_path() {
  const char* configured = env(SERVER_READY_FILE_ENV);
  // Beside the node's other files: a relative name is under the game root.
  if (configured && !*configured) return {};
  return game_path(configured ? configured : "server.ready");
}

bool server_publish_readiness() {
  std::string path = server_ready_file_path();
  if (path.empty()) return true;
  const char* invocation = env(SERVER_INVOCATION_ID_ENV);
  std::string content = std::string(invocation ? invocation : "ready") + "\n";
  if (!write_whole_file(path, content)) {
    log_error(Log_Subsystem::NONE, "Could not publish server readiness marker %.", path);
    return false;
  }
  log_info(Log_Subsystem::NONE, "Server readiness published path=%.", path);
  return true;
}

void server_clear_readiness() {
  if (!readiness_written_here) return;
  readiness_written_here = false;
  std::string path = server_ready_file_path();
  if (path.empty()) return;
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    log_warning(Log_Subsystem::NONE, "Could not remove server readiness marker %.", path);
  }
}
