// The built server against a database that fails under it: a killed backend, a restarted
// PostgreSQL, a backend that stops answering, and a host that never answers at start-up. The
// cases that disturb PostgreSQL itself run on a cluster of their own, so other tests never see it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process/server_process.h"
#include "support/database_fixture.h"

namespace database_fault_test {
namespace {

namespace fs = std::filesystem;

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
// The time a stopped server may take to quit.
constexpr double QUIT_SECONDS = 5;
// The store's own lease: another node may take the world once it ran out, so a stalled node
// must have stopped trusting its lease before then. Its local trust ends 8 s after the last
// renewal began; the two seconds between absorb a late frame on a loaded machine.
constexpr double STORE_LEASE_SECONDS = 10;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

size_t count_lines_containing(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
  return count;
}

// One statement on a fresh connection (PostgreSQL may have restarted since the last one); the
// first column of the first row, or "" on any failure.
std::string sql_on(const std::string& url, const std::string& statement) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string value;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, statement.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(conn);
  return value;
}

// A PostgreSQL cluster for this suite alone (scripts/pg-cluster), in the build tree.
class Private_Cluster {
 public:
  bool start() {
    const char* source = std::getenv("QUORLS_TEST_SOURCE_DIR");
    if (!source) return false;
    script_ = std::string(source) + "/scripts/pg-cluster";
    dir_ = (fs::path(QUORLS_SERVER_BINARY).parent_path().parent_path() / "server-test-roots" /
            ("pg_faults_" + std::to_string(getpid())))
               .string();
    admin_url_ = run_command(script_ + " start " + dir_ + " 2>&1");
    return admin_url_.rfind("postgresql://", 0) == 0;
  }
  bool restart() {
    run_command(script_ + " stop " + dir_ + " 2>&1");
    return run_command(script_ + " start " + dir_ + " 2>&1") == admin_url_;
  }
  void stop() {
    if (dir_.empty()) return;
    run_command(script_ + " stop " + dir_ + " 2>&1");
    std::string data = run_command("cat " + dir_ + "/location 2>/dev/null");
    std::error_code ignored;
    if (data.rfind("/tmp/quorls-pg.", 0) == 0) fs::remove_all(fs::path(data).parent_path(), ignored);
    fs::remove_all(dir_, ignored);
  }
  // The URL, or what the script printed when it failed.
  const std::string& admin_url() const { return admin_url_; }

 private:
  std::string script_;
  std::string dir_;
  std::string admin_url_;
};

Private_Cluster cluster;
bool cluster_started = false;

// Whatever a case does to a backend, it is running again when the case ends.
struct Resume_On_Exit {
  int pid = 0;
  ~Resume_On_Exit() {
    if (pid > 0) kill(pid, SIGCONT);
  }
};

class Database_Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_started = cluster.start(); }
  static void TearDownTestSuite() { cluster.stop(); }

  void SetUp() override {
    if (!std::getenv("QUORLS_TEST_SOURCE_DIR")) GTEST_SKIP() << "QUORLS_TEST_SOURCE_DIR is not set";
    ASSERT_TRUE(cluster_started) << cluster.admin_url();
    name_ = "faults_" + std::to_string(getpid()) + "_" + std::to_string(counter_++);
    PGconn* admin = PQconnectdb(cluster.admin_url().c_str());
    ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
    PQclear(PQexec(admin, ("CREATE DATABASE " + name_).c_str()));
    PQfinish(admin);
    url_ = database_url_with_name(cluster.admin_url(), name_);
  }
  void TearDown() override {
    if (!name_.empty()) sql_on(cluster.admin_url(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  std::vector<std::string> env() {
    return {"QUORLS_SERVER_PORT=" + std::to_string(free_port(false)), "QUORLS_METRICS_PORT=0",
            "QUORLS_LOG_LEVEL=normal", "QUORLS_DATABASE_URL=" + url_};
  }
  // The server's main connection: its first, made before the chunk workers connect theirs.
  int main_backend_pid() {
    std::string pid = sql_on(cluster.admin_url(),
                             "SELECT pid FROM pg_stat_activity WHERE datname = '" + name_ +
                                 "' AND backend_type = 'client backend' ORDER BY backend_start LIMIT 1");
    return pid.empty() ? 0 : std::stoi(pid);
  }

  std::string name_;
  std::string url_;
  static inline int counter_ = 0;
};

struct Lost_Connection_Case {
  const char* name;
  std::function<void(Database_Faults&, int backend)> fault;
};

// A lost connection fails every frame's pipeline flush until the next renewal fails and the
// node stops: a handful of lines, each repeat counted instead of written.
TEST_F(Database_Faults, ALostConnectionStopsTheNodeAtItsNextRenewalAndSaysSoOnce) {
  const Lost_Connection_Case cases[] = {
      {"backend terminated",
       [](Database_Faults&, int backend) {
         EXPECT_EQ(sql_on(cluster.admin_url(), "SELECT pg_terminate_backend(" + std::to_string(backend) + ")::text"),
                   "true");
       }},
      {"PostgreSQL restarted", [](Database_Faults&, int) { EXPECT_TRUE(cluster.restart()); }},
  };
  for (const Lost_Connection_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server_Process server(env());
    ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
    int backend = main_backend_pid();
    ASSERT_GT(backend, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double faulted = now_seconds();
    c.fault(*this, backend);
    EXPECT_EQ(server.wait_exit(2 + QUIT_SECONDS + 5), 1) << server.output();
    EXPECT_LT(now_seconds() - faulted, 2 + QUIT_SECONDS + 5);
    std::string out = server.output();
    // The renewal step says why it stopped: the renewal itself, or the ownership read that
    // follows a renewal.
    EXPECT_TRUE(out.find("Game node lease renewal failed") != std::string::npos ||
                out.find("SimulationUnit reconciliation failed") != std::string::npos)
        << out;
    // Per message at most one line a second until the renewal, then the count of the rest.
    size_t flush_lines = count_lines_containing(out, "db pipeline flush failed");
    size_t input_lines = count_lines_containing(out, "db pipeline input failed");
    EXPECT_LE(flush_lines, 4u) << out;
    EXPECT_LE(input_lines, 4u) << out;
    // Usually a frame's flush, or the result of a batch it sent, meets the loss first and the
    // repeats are counted; a store read between frames may meet it instead, and then the
    // pipeline cannot restart after that read and stays stopped until the node stops.
    const bool batch_met_loss = out.find("expected sync, got") != std::string::npos;
    if (flush_lines + input_lines > 0 || batch_met_loss) {
      EXPECT_NE(out.find("repeats"), std::string::npos) << "the repeats are counted\n" << out;
    } else {
      EXPECT_NE(out.find("Could not enable nonblocking libpq mode"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("Simulation paused after ambiguous"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(server.path("server.ready")));
    sql_on(cluster.admin_url(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    sql_on(cluster.admin_url(), "CREATE DATABASE " + name_);
  }
}

TEST_F(Database_Faults, ABackendThatStopsAnsweringFailsClosedWithinTheTrustWindow) {
  Server_Process server(env());
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  // Past the first renewal, so the stall is met by the frame loop's own deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Resume_On_Exit backend{main_backend_pid()};
  ASSERT_GT(backend.pid, 0);
  ASSERT_EQ(kill(backend.pid, SIGSTOP), 0);
  double stopped = now_seconds();
  // The last renewal began at most one renewal period before the stop; the trust it gave ends
  // 8 s after it began, before the database's own 10 s lease.
  EXPECT_TRUE(server.wait_for_output("Game node lease renewal stalled: PostgreSQL stopped answering", STORE_LEASE_SECONDS))
      << server.output();
  double noticed = now_seconds() - stopped;
  EXPECT_LT(noticed, STORE_LEASE_SECONDS);
  EXPECT_EQ(server.wait_exit(QUIT_SECONDS + 5), 1) << server.output();
  std::string out = server.output();
  EXPECT_NE(out.find("Database connection stalled: PostgreSQL sent no reply for"), std::string::npos) << out;
  // The node stopped on the stall itself, not on a tick that found its trust gone.
  EXPECT_EQ(out.find("Simulation paused because the game node lease could not be renewed."), std::string::npos) << out;
  EXPECT_FALSE(file_exists(server.path("server.ready")));
}

// A database host that takes the connection and never answers: a stop signal during start-up
// ends the process at once instead of after the connect timeout.
TEST(Database_Start_Faults, AStopSignalEndsAStartThatWaitsOnASilentHost) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string url = "postgresql://quorls@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                    "/quorls?connect_timeout=60&sslmode=disable";
  Server_Process server({"QUORLS_SERVER_PORT=" + std::to_string(free_port(false)), "QUORLS_METRICS_PORT=0",
                         "QUORLS_LOG_LEVEL=normal", "QUORLS_DATABASE_URL=" + url});
  ASSERT_TRUE(server.wait_for_output("Database connection starting.", START_SECONDS)) << server.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server.running()) << server.output();
  double signalled = now_seconds();
  server.signal(SIGTERM);
  int code = server.wait_exit(5);
  double took = now_seconds() - signalled;
  close(listener);
  EXPECT_NE(code, -1) << server.output();
  EXPECT_LT(took, 1.0) << server.output();
  std::string out = server.output();
  EXPECT_NE(out.find("Connection to database abandoned: the server is stopping."), std::string::npos) << out;
  EXPECT_NE(out.find("Server main loop stopping after signal 15."), std::string::npos) << out;
}

}  // namespace
}  // namespace database_fault_test
