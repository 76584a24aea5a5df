/*
 * Builds a throwaway Subversion repository and serves it on the loopback address for as long as
 * the object lives. The constructor works in a fixed order: private HOME, repository, first
 * import, access files, server, then a wait until the port answers. A failed step stores its
 * reason and returns, leaving the success flag false, so a test must check that flag first. Later
 * commits and checkouts go through the file URL and need neither the server nor the password.
 */
#include "pre_flight/svn_repository_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "pre_flight/child_process.h"
#include "support/free_port.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

}  // namespace

// Needs at least the program's name. On failure the message holds the program, its first argument
// and both outputs, as in "/usr/bin/svn import failed: ...", and replaces any earlier one.
bool Svn_Repository_Fixture::run(std::initializer_list<std::string> arguments) {
  std::vector<std::string> argv(arguments);
  Child_Run result = child_run_capture(argv, 20000);
  if (!result.succeeded()) {
    error_ = tprint("% failed: %%", argv[0] + " " + (argv.size() > 1 ? argv[1] : ""), result.out, result.err);
    return false;
  }
  return true;
}

Svn_Repository_Fixture::Svn_Repository_Fixture(bool anonymous_read) {
  char pattern[] = "/tmp/quorls-svn-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "mkdtemp failed";
    return;
  }
  folder_ = pattern;
  if (const char* home = getenv("HOME")) {
    had_home_ = true;
    saved_home_ = home;
  }
  // Must precede the first svn command, which would otherwise use the user's own configuration
  // folder.
  setenv("HOME", (folder_ + "/home").c_str(), 1);
  std::filesystem::create_directories(folder_ + "/home");
  const std::string repository = folder_ + "/repositories/quorls";
  std::filesystem::create_directories(folder_ + "/repositories");
  if (!run({"/usr/bin/svnadmin", "create", repository})) return;
  const std::string tree = folder_ + "/tree";
  std::filesystem::create_directories(tree + "/textures");
  write_file(tree + "/recipes.json", "{}\n");
  write_file(tree + "/textures/readme.txt", "placeholder\n");
  file_url_ = "file://" + repository + "/run_tree/data";
  // The import also creates the missing parents, "run_tree" and "data", in the same revision.
  if (!run({"/usr/bin/svn", "import", "--non-interactive", "--no-auth-cache", "-m", "data", tree, file_url_})) return;
  // Written only now because "svnadmin create" makes the conf folder.
  write_file(repository + "/conf/svnserve.conf",
             tprint("[general]\nanon-access = %\nauth-access = write\npassword-db = passwd\nrealm = quorls\n",
                    anonymous_read ? "read" : "none"));
  write_file(repository + "/conf/passwd", tprint("[users]\n% = %\n", USER, PASSWORD));
  const u16 port = free_port_at(true, true);
  // In the foreground, as this process's child: it dies with the test even when the test crashes.
  std::vector<std::string> serve = {"/usr/bin/svnserve", "-d", "--foreground", "--listen-host", "127.0.0.1",
                                    "--listen-port", std::to_string(port), "-r", folder_ + "/repositories"};
  if (!child_start(&server_, serve)) {
    error_ = "svnserve could not be started";
    return;
  }
  child_close_input(&server_);
  bool listening = false;
  // Up to 500 tries with 10 ms pauses, roughly five seconds. Each try takes a new socket, since
  // one whose connect failed cannot be reused portably.
  for (s32 i = 0; i < 500 && !listening; i++) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!listening) {
    error_ = "svnserve did not start listening";
    return;
  }
  url_ = tprint("svn://127.0.0.1:%/quorls/run_tree/data", port);
  // Set last, so it is true only once the server has accepted a connection.
  ok_ = true;
}

Svn_Repository_Fixture::~Svn_Repository_Fixture() {
  if (server_.pid > 0) {
    // The server is stopped and waited for before its repository is deleted below.
    child_kill(&server_);
    child_wait(&server_, 5000);
    child_close(&server_);
  }
  if (had_home_) {
    setenv("HOME", saved_home_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Importing a single file makes one revision. The name must be new to the repository, as an import
// does not overwrite.
bool Svn_Repository_Fixture::commit_new_revision(const std::string& file_name) {
  const std::string source = folder_ + "/" + file_name;
  write_file(source, "new\n");
  return run({"/usr/bin/svn", "import", "--non-interactive", "--no-auth-cache", "-m", "more", source,
              file_url_ + "/" + file_name});
}

bool Svn_Repository_Fixture::checkout_directly(const std::string& target) {
  return run({"/usr/bin/svn", "checkout", "--non-interactive", "--no-auth-cache", file_url_, target});
}
