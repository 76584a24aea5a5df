/*
 * Runs a server program as a child process in a folder, and gives tests the helpers to wait for
 * it, talk to it over HTTP and read what it wrote. The constructors that make a folder place the
 * binary there, let the test add files, then fork; the child sends both its output streams to one
 * file, which the parent polls by reading it whole. The child's end is noticed in running(), which
 * stores the exit code, and the waits, signal() and the destructor go through it. A server started
 * beside another shares that one's folder and leaves it in place.
 */
#include "support/server_process/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/free_port.h"

namespace fs = std::filesystem;

namespace {

// The process id keeps test programs running at the same time apart, and the counter the servers
// within one: run_4242_0, then run_4242_1. For a binary at /b/bin/server the folders go under
// /b/server-test-roots. The run folder itself is not created here.
std::string unique_root() {
  static std::atomic<int> counter{0};
  fs::path base = fs::path(QUORLS_SERVER_BINARY).parent_path().parent_path() / "server-test-roots";
  fs::create_directories(base);
  return (base / ("run_" + std::to_string(getpid()) + "_" + std::to_string(counter++))).string();
}

// A hard link is instant; another file system gets a copy.
void place_binary(const std::string& root, const Program_Binary& program) {
  fs::create_directories(fs::path(root) / "bin");
  fs::path target = fs::path(root) / "bin" / program.name;
  std::error_code error;
  fs::create_hard_link(program.path, target, error);
  if (error) fs::copy_file(program.path, target);
}

// The steady clock keeps a change of the system time from stretching or cutting a wait.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Server_Process::Server_Process(std::vector<std::string> env, std::vector<std::string> args,
                               const std::function<void(const std::string& root)>& prepare)
    : root_(unique_root()), output_(root_ + "/output.txt") {
  // Process ids come round again, so an earlier run may have left a folder of this name; an old
  // binary in it would make both the link and the copy fail.
  fs::remove_all(root_);
  place_binary(root_, program_);
  if (prepare) prepare(root_);
  start(std::move(env), std::move(args));
}

Server_Process::Server_Process(Program_Binary program, std::vector<std::string> env, std::vector<std::string> args,
                               const std::function<void(const std::string& root)>& prepare)
    : program_(std::move(program)), root_(unique_root()), output_(root_ + "/output.txt") {
  fs::remove_all(root_);
  place_binary(root_, program_);
  if (prepare) prepare(root_);
  start(std::move(env), std::move(args));
}

// Needs its own output file, since opening the shared one for writing would empty it. The owner
// deletes the folder when destroyed, so it should outlive this object.
Server_Process::Server_Process(const Server_Process& beside, std::vector<std::string> env,
                               std::vector<std::string> args)
    : program_(beside.program_), root_(beside.root_), owns_root_(false) {
  static std::atomic<int> counter{0};
  output_ = root_ + "/output_beside_" + std::to_string(counter++) + ".txt";
  start(std::move(env), std::move(args));
}

// The child inherits no environment: it gets the given entries, a fixed PATH and the sanitizer
// options, which are passed on unless the test set its own.
void Server_Process::start(std::vector<std::string> env, std::vector<std::string> args) {
  env.push_back("PATH=/usr/bin:/bin");
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    std::string prefix = std::string(keep) + "=";
    bool given = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    if (const char* value = std::getenv(keep); value && !given) env.push_back(prefix + value);
  }
  std::string binary = root_ + "/bin/" + program_.name;
  // argv and envp point into binary, args and env, so none of these strings may change or move
  // from here to the execve.
  std::vector<char*> argv{binary.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Read before the fork: if the parent dies before prctl takes effect, no death signal will come,
  // but getppid() then differs and the child quits.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test binary that crashes or is killed must not leave its servers running.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (chdir(root_.c_str()) != 0) _exit(127);
    FILE* out = std::fopen(output_.c_str(), "w");
    if (!out) _exit(127);
    // Both descriptors share one file offset, so the two streams follow each other in the file
    // instead of overwriting.
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and unflushed buffers copied
    // from the test program.
    _exit(127);
  }
}

Server_Process::~Server_Process() {
  if (running()) {
    kill(pid_, SIGKILL);
    // Waits for the process to be gone before its folder is removed.
    wait_exit(10);
  }
  if (!owns_root_) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// An exit code of -1 means no end seen yet. A child can be collected by waitpid just once, so the
// result is kept and later calls stop at the first line. Death by a signal is stored as 128 plus
// its number: SIGKILL, 9, gives 137.
bool Server_Process::running() {
  if (pid_ <= 0 || exit_code_ != -1) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Server_Process::wait_exit(double seconds) {
  double end = now_seconds() + seconds;
  while (running()) {
    if (now_seconds() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void Server_Process::signal(int number) {
  if (running()) kill(pid_, number);
}

std::string Server_Process::output() const { return read_file(output_); }

bool Server_Process::wait_for_file(const std::string& relative, double seconds) {
  double end = now_seconds() + seconds;
  while (!file_exists(path(relative))) {
    // Looks once more, because the server may have made the file and exited since the loop's own
    // check.
    if (!running() || now_seconds() > end) return file_exists(path(relative));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Server_Process::wait_for_output(const std::string& text, double seconds) {
  double end = now_seconds() + seconds;
  while (output().find(text) == std::string::npos) {
    if (!running() || now_seconds() > end) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sends the text unchanged, so the caller writes the whole request with its closing blank line.
// The host must be a numeric IPv4 address; names are not resolved. On failure the reply comes back
// without ok being set here.
Http_Reply http_get(int port, const std::string& request_text, const std::string& host) {
  Http_Reply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    close(fd);
    return reply;
  }
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_text.size())) {
    close(fd);
    return reply;
  }
  std::string all;
  char buffer[4096];
  // Reads until the other side closes. The 5 second limit applies to each recv, so a connection
  // left open ends the loop after that much silence, and what arrived is still parsed.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t line_end = all.find("\r\n");
  size_t head_end = all.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return reply;
  reply.ok = true;
  reply.status_line = all.substr(0, line_end);
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi", line_end is 15 and head_end 21: the headers are the 4
  // characters from 17, the body starts at 25.
  reply.headers = all.substr(line_end + 2, head_end - line_end - 2);
  reply.body = all.substr(head_end + 4);
  return reply;
}

int free_port(bool tcp) { return free_port_at(tcp, false); }

// A file that cannot be opened reads as empty text, so output() can be polled before the child has
// created its file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The leading space keeps "id" from matching inside "grid=". In "x tick=12 hash=ab", "tick" is
// found at 1, its value starts at 7 and ends before the space at 9. For the last field no space
// follows and substr stops at the end of the line.
std::string digest_field(const std::string& line, const std::string& name) {
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// The first match wins, and 0 means the name is absent; a value that is not a number makes stoi
// throw.
int env_port(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env)
    if (entry.rfind(name + "=", 0) == 0) return std::stoi(entry.substr(name.size() + 1));
  return 0;
}

std::vector<std::string> server_env(const std::string& database_url, std::vector<std::string> extra) {
  std::vector<std::string> e = {"QUORLS_SERVER_PORT=" + std::to_string(free_port(false)),
                                "QUORLS_METRICS_PORT=" + std::to_string(free_port(true)), "QUORLS_LOG_LEVEL=normal",
                                "QUORLS_DATABASE_URL=" + database_url,
                                // Tests log many players in from 127.0.0.1; the tests of the
                                // new-account limit set their own.
                                "QUORLS_NEW_ACCOUNTS_PER_ADDRESS=100000"};
  // An extra entry replaces a default of the same name: the environment keeps the first one.
  for (const std::string& entry : extra) {
    // The name keeps its "=", so an entry for QUORLS_LOG would not replace QUORLS_LOG_LEVEL.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(e.begin(), e.end(), [&](const std::string& d) { return d.rfind(name, 0) == 0; });
    if (same != e.end()) *same = entry;
    else e.push_back(entry);
  }
  return e;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}
