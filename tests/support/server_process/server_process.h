#pragma once
// Runs the built server program in a game root of its own (a fresh folder with bin/server),
// with an environment the test gives, its output captured in a file; or a second server beside
// another in the same root; and a plain HTTP GET.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base.h"

// A built program other than the server (its path, and its name under the game root's bin/).
struct Program_Binary {
  std::string path;
  std::string name;
};

class Server_Process {
 public:
  // env: "NAME=value" entries; PATH is added, and the sanitizer options of the test's own
  // environment unless env sets them. The working directory is the game root.
  // prepare, when given, fills the fresh game root before the program starts.
  explicit Server_Process(std::vector<std::string> env, std::vector<std::string> args = {},
                          const std::function<void(const std::string& root)>& prepare = {});
  // The same for another program (the client).
  Server_Process(Program_Binary program, std::vector<std::string> env, std::vector<std::string> args = {},
                 const std::function<void(const std::string& root)>& prepare = {});
  // A second server in the game root (and working directory) of `beside`, with its output in a
  // file of its own; the root stays with `beside`.
  Server_Process(const Server_Process& beside, std::vector<std::string> env, std::vector<std::string> args = {});
  ~Server_Process();
  Server_Process(const Server_Process&) = delete;
  Server_Process& operator=(const Server_Process&) = delete;

  // -1 when it did not end within the time.
  int wait_exit(double seconds);
  bool running();
  void signal(int number);
  std::string output() const;
  const std::string& root() const { return root_; }
  pid_t pid() const { return pid_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  // Polls until the file exists; false when the process ended first or time ran out.
  bool wait_for_file(const std::string& relative, double seconds);
  // Polls the output for the text.
  bool wait_for_output(const std::string& text, double seconds);

 private:
  void start(std::vector<std::string> env, std::vector<std::string> args);

  Program_Binary program_{QUORLS_SERVER_BINARY, "server"};
  std::string root_;
  std::string output_;
  bool owns_root_ = true;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

struct Http_Reply {
  bool ok = false;
  std::string status_line;
  std::string headers;
  std::string body;
};
// One request to the metrics endpoint at host:port (a loopback address); not ok when nothing
// answered.
Http_Reply http_get(int port, const std::string& request_text, const std::string& host = "127.0.0.1");

// A port that was free a moment ago (tcp or udp).
int free_port(bool tcp);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The lines of a text (a digest file, a log), without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// The value after " name=" in a world digest line, up to the next space; empty when absent.
std::string digest_field(const std::string& line, const std::string& name);
// A server's environment: free game and metrics ports, the normal log level, the database, then
// `extra`.
std::vector<std::string> server_env(const std::string& database_url, std::vector<std::string> extra = {});
// The port a server environment names under `name` (QUORLS_SERVER_PORT, QUORLS_METRICS_PORT),
// 0 when it names none.
int env_port(const std::vector<std::string>& env, const std::string& name);
inline u16 server_game_port(const std::vector<std::string>& env) { return u16(env_port(env, "QUORLS_SERVER_PORT")); }
