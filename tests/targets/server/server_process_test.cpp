// The built server program, run as an operator runs it: exit codes and messages, readiness,
// the metrics page, stop signals and the game-node lease, against the test's own database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "prometheus_text_parser.h"
#include "support/server_process/server_process.h"
#include "support/database_fixture.h"

namespace {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly

// The order of the entries is a contract: tests overwrite them by index, 0 for the game port, 1
// for the metrics port and 2 for the log level. Further variables are appended behind these three,
// so a new entry belongs at the end. Every call asks free_port again, so a test that needs the
// ports later must keep the vector it passed to the server.
std::vector<std::string> ports_env() {
  return {"QUORLS_SERVER_PORT=" + std::to_string(free_port(false)),
          "QUORLS_METRICS_PORT=" + std::to_string(free_port(true)), "QUORLS_LOG_LEVEL=normal"};
}

// Reads the metrics port back from the environment the server was given, so the scrape goes to the
// port in that vector. The rfind at position 0 is a prefix test, and 20 is the length of
// "QUORLS_METRICS_PORT=". For "QUORLS_METRICS_PORT=9100" the result is 9100; the first matching
// entry wins, and 0 means there was none.
int metrics_port_of(const std::vector<std::string>& env) {
  for (const std::string& e : env)
    if (e.rfind("QUORLS_METRICS_PORT=", 0) == 0) return std::stoi(e.substr(20));
  return 0;
}

// One row of the table for starts that end before the server is ready. The environment and
// arguments are handed to Server_Process as they stand, without ports_env, so a row that needs a
// database URL or a port has to bring it itself.
struct Exit_Case {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> texts;  // each must appear in the output
};

class Server_Exit : public ::testing::TestWithParam<Exit_Case> {};

TEST_P(Server_Exit, ExitsWithTheCodeAndMessage) {
  const Exit_Case& c = GetParam();
  Server_Process server(c.env, c.args);
  // The wait must come first, because the output is complete for the checks below once the process
  // has ended. A wrong code stops the test here and prints the output, which usually names the
  // real cause.
  ASSERT_EQ(server.wait_exit(START_SECONDS), c.exit_code) << server.output();
  std::string output = server.output();
  // The texts may appear in any order and anywhere in the output; the ordered search is in the
  // start-fault test further down.
  for (const std::string& text : c.texts) EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  // Holds for exit code 0 as well: a run that prints the help must not announce itself as ready.
  EXPECT_FALSE(file_exists(server.path("server.ready")));
}

// The host parameter is a directory path, which libpq takes as the place of a Unix socket. As the
// directory does not exist, a connection attempt fails without any network or running database.
// The URL still counts as given, so a row that uses it gets past the "database URL is required"
// error, and its password is the marker the secrets test looks for.
const std::string UNREACHABLE = "QUORLS_DATABASE_URL=postgresql://quorls:s3cret-pw@/quorls?host=/nonexistent-quorls-dir";

// Exit code 2 stands for a bad command line or missing setting, and 1 for a start refused for
// another reason. Some rows carry two errors at once to fix the order of the checks: with an empty
// QUORLS_LOG_LEVEL and "--port 0" the expected code is 1, so the log level is judged before the
// port.
INSTANTIATE_TEST_SUITE_P(
    Cases, Server_Exit,
    ::testing::Values(
        Exit_Case{"no_database_url_prints_usage_and_exits_2", {}, {}, 2,
                  {"A database URL is required. Set QUORLS_DATABASE_URL or pass --database-url.",
                   "Usage: server [options]", "--metrics-port <1-65535>"}},
        Exit_Case{"port_zero_exits_2", {UNREACHABLE}, {"--port", "0"}, 2,
                  {"--port must be an integer from 1 through 65535."}},
        Exit_Case{"capitalised_log_level_exits_1", {"QUORLS_LOG_LEVEL=Verbose"}, {}, 1,
                  {"Invalid QUORLS_LOG_LEVEL value; expected normal, verbose, or very-verbose."}},
        Exit_Case{"empty_log_level_exits_1_before_the_command_line", {"QUORLS_LOG_LEVEL="}, {"--port", "0"}, 1,
                  {"Invalid QUORLS_LOG_LEVEL value"}},
        Exit_Case{"node_id_without_advertise_exits_2", {UNREACHABLE}, {"--node-id", "a"}, 2,
                  {"Node advertise endpoint is required when node discovery is configured."}},
        Exit_Case{"bind_host_name_exits_2", {UNREACHABLE}, {"--bind-host", "localhost"}, 2,
                  {"--bind-host must be an IPv4 address such as 127.0.0.1."}},
        // The transport holds at most 4087 peers: more is a usage error, not a failed start.
        Exit_Case{"max_clients_over_the_transport_limit_exits_2", {UNREACHABLE}, {"--max-clients", "4088"}, 2,
                  {"--max-clients must be an integer from 1 through 4087.", "--max-clients <1-4087>"}},
        Exit_Case{"a_game_root_that_is_no_folder_exits_1", {UNREACHABLE}, {"--game-root", "no-such-folder"}, 1,
                  {"The game root ", "/no-such-folder is not a folder."}},
        Exit_Case{"help_exits_0", {}, {"--help"}, 0, {"Command-line values override environment values."}},
        // The wiring is checked before the server binds or connects to anything.
        Exit_Case{"an_empty_port_slot_exits_1",
                  {UNREACHABLE, "QUORLS_TEST_EMPTY_PORT_SLOTS=Session_Login_Port.login,Replication_Send_Port.update_task"},
                  {},
                  1,
                  {"Port Session_Login_Port slot login is not installed.",
                   "Port Replication_Send_Port slot update_task is not installed."}}),
    [](const ::testing::TestParamInfo<Exit_Case>& info) { return std::string(info.param.name); });

// Runs a start that fails while connecting, at the most talkative log level, and searches both the
// terminal output and the log files for the password.
TEST(Server_Secrets, APasswordInTheDatabaseUrlIsNeverPrinted) {
  std::vector<std::string> env = ports_env();
  env.push_back(UNREACHABLE);
  // Replaces the "normal" entry of ports_env in place, so the variable is in the environment once
  // and not twice with two values.
  env[2] = "QUORLS_LOG_LEVEL=very-verbose";
  Server_Process server(env);
  // The code is 1 and not 2, since the URL itself is accepted and the failure comes from using it.
  ASSERT_EQ(server.wait_exit(START_SECONDS), 1) << server.output();
  std::string everything = server.output();
  for (const auto& entry : std::filesystem::directory_iterator(server.path("logs")))
    everything += read_file(entry.path().string());
  // Guards the check below: without proof that the connection was tried and reported, a missing
  // password would show nothing.
  EXPECT_NE(everything.find("Connection to database failed"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("s3cret-pw"), std::string::npos) << everything;
}

// A node that advertises itself refuses to start without a usable secret, and neither that
// refusal nor the help ever shows the secret's digits.
TEST(Server_Secrets, TheClusterSecretIsRequiredForClusterModeAndNeverPrinted) {
  // The ten repeats of "5ec7e7" make 60 hex digits, two per byte, hence 30 bytes and two short of
  // the required 32. The repeating pattern also makes any leaked piece easy to find.
  const std::string short_secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e7";  // 30 bytes
  std::vector<std::string> env = ports_env();
  env.push_back(UNREACHABLE);
  env.push_back("QUORLS_CLUSTER_SECRET=" + short_secret);
  env[2] = "QUORLS_LOG_LEVEL=very-verbose";
  Server_Process refused(env, {"--node-id", "a", "--node-advertise", "127.0.0.1:3791"});
  // An unreachable database ends in code 1 too, so the code alone does not show why the start
  // failed; the search for the cluster message below does.
  ASSERT_EQ(refused.wait_exit(START_SECONDS), 1) << refused.output();
  std::string everything = refused.output();
  for (const auto& entry : std::filesystem::directory_iterator(refused.path("logs")))
    everything += read_file(entry.path().string());
  EXPECT_NE(everything.find("Cluster mode requires a cluster secret of at least 32 bytes (QUORLS_CLUSTER_SECRET or "
                            "--cluster-secret-file)."),
            std::string::npos)
      << everything;
  // Searches for the first ten digits and not the whole secret, so a shortened or cut-off print is
  // caught too.
  EXPECT_EQ(everything.find("5ec7e75ec7"), std::string::npos) << everything;
  // Uses the same environment, short secret included, so the help has to be printed although a
  // cluster start with it would be refused.
  Server_Process help(env, {"--help"});
  ASSERT_EQ(help.wait_exit(START_SECONDS), 0) << help.output();
  EXPECT_NE(help.output().find("--cluster-secret-file <path>"), std::string::npos) << help.output();
  EXPECT_EQ(help.output().find("5ec7e75ec7"), std::string::npos) << help.output();
}

// Fixture for runs against a real database. Database_Test supplies the database and the sql
// helper, with which a test can look at the rows the server process writes from outside it.
class Server_Run : public Database_Test {
 protected:
  // Each call picks new ports. The database URL is appended last, which leaves the indexes of
  // ports_env valid.
  std::vector<std::string> env() {
    std::vector<std::string> e = ports_env();
    e.push_back("QUORLS_DATABASE_URL=" + database_url());
    return e;
  }
  // Gives two words: whether the lease has run out, then whether the node is marked ready. A live
  // node reads "false true", a cleanly stopped one "true false". clock_timestamp() is the actual
  // time of the check, and the casts to text give "true" and "false" in place of PostgreSQL's
  // short "t" and "f".
  std::string lease_row() {
    return sql("SELECT (lease_expires_at <= clock_timestamp())::text || ' ' || simulation_ready::text "
               "FROM game_nodes WHERE node_id = 'single-node'");
  }
};

// Bound to 127.0.0.2, the node serves its metrics there and nowhere else.
TEST_F(Server_Run, AHealthyStartServesMetricsAndStopsCleanlyOnSigterm) {
  std::vector<std::string> e = env();
  e.push_back("QUORLS_BIND_HOST=127.0.0.2");
  Server_Process server(e);
  // The readiness file is the signal that requests may begin; a scrape sent before it could meet a
  // server that is still starting.
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  EXPECT_EQ(read_file(server.path("server.ready")), "ready\n");

  // The same port is tried on the other loopback address. A server bound to all addresses would
  // answer here, so the refused request is what proves the narrow bind.
  EXPECT_FALSE(http_get(metrics_port_of(e), "GET /metrics HTTP/1.1\r\n\r\n", "127.0.0.1").ok)
      << "the metrics endpoint answers beside its bind host";
  Http_Reply metrics =
      http_get(metrics_port_of(e), "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", "127.0.0.2");
  ASSERT_TRUE(metrics.ok);
  EXPECT_EQ(metrics.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(metrics.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  // The header is compared with the size of the body actually received, which catches both a wrong
  // length and a body cut short.
  EXPECT_NE(metrics.headers.find("Content-Length: " + std::to_string(metrics.body.size())), std::string::npos);
  Prometheus_Page page = parse_prometheus_text(metrics.body);
  // Checked before the single samples, because a page that does not parse would make the values
  // below meaningless.
  EXPECT_EQ(page.error, "") << metrics.body;
  EXPECT_EQ(page.samples["torvane_server_ready"], "1") << metrics.body;
  EXPECT_EQ(page.samples["torvane_server_game_node_lease_active"], "1");
  EXPECT_EQ(page.samples["torvane_server_info{node_id=\"single-node\"}"], "1");
  EXPECT_EQ(page.samples["torvane_network_packets_total{role=\"nodes\",direction=\"sent\"}"], "0");

  Http_Reply second = http_get(metrics_port_of(e), "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(parse_prometheus_text(second.body).samples["torvane_prometheus_scrapes_total"], "1")
      << "the scrape that builds a page is not counted in it";
  Http_Reply missing = http_get(metrics_port_of(e), "GET /x HTTP/1.1\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.body, "not found\n");

  // Fetched while the server still holds the lease, so the finished output can be searched for it
  // after the stop.
  std::string token = sql("SELECT lease_token::text FROM game_nodes WHERE node_id = 'single-node'");
  // Besides proving that a token was issued, this keeps the later search meaningful, as a lone "0"
  // would turn up in almost any output.
  EXPECT_NE(token, "0");
  server.signal(SIGTERM);
  // A stop by signal is a normal end, so the code is 0. The allowance is 30 seconds because the
  // server flushes its state and disconnects from the database before it exits.
  ASSERT_EQ(server.wait_exit(30), 0) << server.output();
  std::string output = server.output();
  for (const char* text : {"Server main loop stopping after signal 15.", "Shutdown: flushing dirty persistent state.",
                           "Shutdown: database disconnected after persistence drain."}) {
    EXPECT_NE(output.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(output.find(token), std::string::npos) << "the lease token is a credential and is never logged";
  EXPECT_FALSE(file_exists(server.path("server.ready")));
  // The stopped server has given its lease up: it is already expired and no longer marked ready,
  // so a successor need not wait for it to run out.
  EXPECT_EQ(lease_row(), "true false");
}

// A node's files go to the folder it is started in, or to the one --game-root names, never to the
// folder above its binary: here the binary lies in install/bin (reached through a link, as an
// installed release often is) while the node runs in the game root's top folder.
TEST_F(Server_Run, ANodeKeepsItsFilesInItsWorkingDirectoryOrTheFolderItIsGiven) {
  namespace fs = std::filesystem;
  // Handed to Server_Process to rearrange the folder. The install folder must exist before the
  // rename, and the rename must come before the link, since the link takes the name "bin" that the
  // rename frees. The link's target is relative and therefore resolves from the root that contains
  // it. The node-b folder is made for both rows, as --game-root refuses a path that is no folder.
  const auto move_binary_to_install = [](const std::string& root) {
    fs::create_directories(root + "/node-b");
    fs::create_directories(root + "/install");
    fs::rename(root + "/bin", root + "/install/bin");
    fs::create_directory_symlink("install/bin", root + "/bin");
  };
  // The folder is put directly in front of file names, so it is either empty or ends in a slash:
  // "node-b/" + "logs" gives "node-b/logs", while "" leaves the working directory.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string folder;  // under the working directory, where the node's files must be
  } rows[] = {
      {"the working directory", {}, ""},
      {"a relative --game-root", {"--game-root", "node-b"}, "node-b/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Server_Process server(env(), row.args, move_binary_to_install);
    ASSERT_TRUE(server.wait_for_file(row.folder + "server.ready", START_SECONDS)) << server.output();
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(30), 0) << server.output();
    // Counts the files whose names start with "server_". One start must leave exactly one, so a
    // second log opened in the same folder fails the test as surely as a missing one.
    s64 logs = 0;
    for (const auto& entry : fs::directory_iterator(server.path(row.folder + "logs")))
      logs += entry.path().filename().string().rfind("server_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(logs, 1);
    EXPECT_TRUE(fs::is_directory(server.path(row.folder + "data")));
    // A fresh root gets the economy file written, not an error.
    EXPECT_TRUE(fs::is_regular_file(server.path(row.folder + "data/economy.json")));
    EXPECT_EQ(server.output().find("Invalid or missing"), std::string::npos) << server.output();
    // These three paths are where the files would land if the server followed the link and took
    // the folder above its real binary as its root.
    EXPECT_FALSE(fs::exists(server.path("install/logs")));
    EXPECT_FALSE(fs::exists(server.path("install/data")));
    EXPECT_FALSE(fs::exists(server.path("install/server.ready")));
  }
}

TEST_F(Server_Run, ASecondServerInTheSameFolderIsRefusedAndLeavesTheFirstAsItWas) {
  Server_Process first(env());
  ASSERT_TRUE(first.wait_for_file("server.ready", START_SECONDS)) << first.output();
  // The counter is read before and after the second start. An unchanged value proves that the
  // refusal came before any ids were reserved for the second server.
  const std::string counter_query = "SELECT next_counter::text FROM game_id_counters WHERE node_id = 'single-node'";
  std::string counter = sql(counter_query);
  ASSERT_FALSE(counter.empty());

  // Built from the first process to share its folder. env() is called again for fresh ports, so
  // the start fails on the lease and not on a port that is in use.
  Server_Process second(first, env());  // its own ports, the same node id and folder
  EXPECT_EQ(second.wait_exit(START_SECONDS), 1) << second.output();
  std::string out = second.output();
  EXPECT_NE(out.find("Failed to acquire game node lease: node ID is live or its SimulationUnit "
                     "allocation cannot be reset"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Persistent ID allocator ready"), std::string::npos) << out;
  EXPECT_EQ(sql(counter_query), counter) << "a refused start leases no id range";

  // The first server has to survive untouched in three places: its process, its readiness file and
  // its row in the database. A refused server that ran the usual cleanup on its way out would
  // break the last two.
  EXPECT_TRUE(first.running());
  EXPECT_EQ(read_file(first.path("server.ready")), "ready\n") << "the refused server left the file alone";
  EXPECT_EQ(lease_row(), "false true") << "the first still holds its lease and is ready";
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(30), 0);
  EXPECT_FALSE(file_exists(first.path("server.ready")));
}

TEST_F(Server_Run, ALeaseTakenByAnotherTokenStopsTheServerWithExitCode1) {
  Server_Process server(env());
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  // In PostgreSQL # is bitwise exclusive or, so this flips the lowest bit: 6 becomes 7 and 7
  // becomes 6. The stored token is therefore sure to differ from the one the server holds,
  // whatever its value.
  sql("UPDATE game_nodes SET lease_token = lease_token # 1 WHERE node_id = 'single-node'");
  auto changed = std::chrono::steady_clock::now();
  // The wait allows far more than the 3 seconds demanded below, so a slow stop is reported with
  // its exit code and measured time and not as a process that never ended.
  int code = server.wait_exit(30);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
  ASSERT_EQ(code, 1) << server.output();
  EXPECT_LT(seconds, 3.0);
  EXPECT_NE(server.output().find("Game node lease renewal failed: game node lease is no longer owned by this process"),
            std::string::npos)
      << server.output();
  EXPECT_FALSE(file_exists(server.path("server.ready")));
}

// A socket that holds a port (any address) until the test ends.
struct Held_Port {
  int fd = -1;
  int port = 0;
  // The address is zeroed, so its port is 0 and the kernel picks a free one; getsockname then
  // tells which. The steps are joined so that the first failure leaves port at 0, the value the
  // test checks for. A TCP socket must also listen, while for UDP the bind alone occupies the
  // port.
  explicit Held_Port(bool tcp) {
    fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (tcp && listen(fd, 1) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Held_Port() { close(fd); }
};

// Each value selects one preparation in the switch of the start-fault test; the texts expected for
// it stand in the table after that test.
enum class Start_Fault { UNREACHABLE_DATABASE, WRONG_PASSWORD, MISSING_DATABASE, GAME_PORT_IN_USE, METRICS_PORT_IN_USE };

struct Start_Fault_Case {
  const char* name;
  Start_Fault fault;
  bool binds_game_port;            // "Listening for clients on UDP port" is logged before the failure
  std::vector<std::string> texts;  // in this order, after "Hello, server" and before the shutdown line
};

// GoogleTest finds this by argument type and uses it to describe the parameter, so a failure shows
// the case's name in place of the raw bytes of the struct.
void PrintTo(const Start_Fault_Case& c, std::ostream* out) { *out << c.name; }

// Takes the parameter through WithParamInterface because Server_Run already brings in the
// GoogleTest base class; TestWithParam would add it a second time.
class Server_Start_Fault : public Server_Run, public ::testing::WithParamInterface<Start_Fault_Case> {
 protected:
  // A role that must give its password: one pg_hba line ahead of the cluster's trust lines.
  // False when this cluster's configuration cannot be changed from here.
  bool password_role(const std::string& role) {
    std::string hba_file = sql("SHOW hba_file");
    std::string hba = read_file(hba_file);
    std::string line = "local all " + role + " scram-sha-256\n";
    // The line is added once, so a later run on the same cluster does not stack copies. It goes in
    // front of the old contents because PostgreSQL applies the first pg_hba line that matches, and
    // a trust line above it would let the role in without a password.
    if (hba.find(line) == std::string::npos) {
      std::ofstream out(hba_file, std::ios::binary | std::ios::trunc);
      out << line << hba;
      if (!out.flush()) return false;
    }
    // Roles belong to the whole cluster and outlive a single test database, so the role may exist
    // from an earlier run; CREATE ROLE has no IF NOT EXISTS form, hence the block.
    sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + role + "') THEN CREATE ROLE " + role +
        " LOGIN PASSWORD 'right-password'; END IF; END $$");
    sql("SELECT pg_reload_conf()");
    // The postmaster rereads the file shortly after the signal.
    for (int attempt = 0; attempt < 100; attempt++) {
      // Probes with a wrong password on purpose. Under the old trust lines it would be let in, so
      // the refusal is the sign that the new line is in force. The settings appended at the end
      // override earlier ones of the same name. A hundred tries with 20 ms between them give the
      // reload at least two seconds.
      PGconn* probe = PQconnectdb((database_url() + " user=" + role + " password=wrong-password").c_str());
      bool refused = std::string(PQerrorMessage(probe)).find("password authentication failed") != std::string::npos;
      PQfinish(probe);
      if (refused) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Every failed start: exit code 1 after quit, the reason in order between the first and the last
// line, no readiness file, and the terminal's lines (standard output and standard error in one
// file) the same as the log file's.
TEST_P(Server_Start_Fault, ExitsWith1AfterQuitAndSaysWhy) {
  const Start_Fault_Case& c = GetParam();
  std::vector<std::string> e = ports_env();
  int game_port = std::stoi(e[0].substr(e[0].find('=') + 1));
  // Declared before the server, so it is destroyed after it: the port stays occupied for the whole
  // life of the process under test.
  std::unique_ptr<Held_Port> held;
  std::string url = database_url();
  switch (c.fault) {
    case Start_Fault::UNREACHABLE_DATABASE:
      url = "host=/nonexistent-quorls-dir dbname=quorls";
      // Port 0 turns the metrics page off, and this case therefore also expects the line
      // "Prometheus metrics endpoint disabled."
      e[1] = "QUORLS_METRICS_PORT=0";
      break;
    case Start_Fault::WRONG_PASSWORD:
      // Skips and does not fail when the cluster's configuration is out of reach, as that says
      // nothing about the server.
      if (!password_role("quorls_password_probe")) GTEST_SKIP() << "the cluster's pg_hba.conf cannot be changed";
      url += " user=quorls_password_probe password=wrong-password";
      break;
    case Start_Fault::MISSING_DATABASE:
      url = database_url_with_name(url, database_name() + "_missing");
      break;
    case Start_Fault::GAME_PORT_IN_USE:
      // The game port is UDP and the metrics port TCP, so the held socket must be of the matching
      // kind; a TCP socket would not block a UDP port of the same number.
      held = std::make_unique<Held_Port>(false);
      game_port = held->port;
      e[0] = "QUORLS_SERVER_PORT=" + std::to_string(game_port);
      break;
    case Start_Fault::METRICS_PORT_IN_USE:
      held = std::make_unique<Held_Port>(true);
      e[1] = "QUORLS_METRICS_PORT=" + std::to_string(held->port);
      break;
  }
  if (held) {
    // Port 0 here means the socket could not be set up. The test stops, since the server would
    // then start without the conflict it is meant to meet.
    ASSERT_NE(held->port, 0);
  }
  e.push_back("QUORLS_DATABASE_URL=" + url);
  Server_Process server(e);
  ASSERT_EQ(server.wait_exit(START_SECONDS), 1) << server.output();

  std::string output = server.output();
  std::vector<std::string> texts = {"Hello, server"};
  if (c.binds_game_port) texts.push_back("Listening for clients on UDP port " + std::to_string(game_port) + ".");
  texts.insert(texts.end(), c.texts.begin(), c.texts.end());
  texts.push_back("Shutdown: database disconnected after persistence drain.");
  // Each search starts behind the previous match, so the texts must come in order and cannot share
  // characters. If "Hello, server", 13 characters long, is found at 20, the next search starts at
  // 33. Other lines may stand between two matches.
  size_t at = 0;
  for (const std::string& expected : texts) {
    size_t found = output.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "lacks, in order: " << expected << "\n" << output;
    at = found + expected.size();
  }
  if (!c.binds_game_port) {
    // The ordered list can only demand lines; that the game port was never announced needs this
    // search of its own.
    EXPECT_EQ(output.find("Listening for clients"), std::string::npos) << output;
  }
  EXPECT_FALSE(file_exists(server.path("server.ready")));

  // Standard output is flushed line by line, so what the terminal got (errors go to standard
  // error) is the log file's lines in the file's order, none torn or held back.
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(server.path("logs"))) {
    std::istringstream file(read_file(entry.path().string()));
    for (std::string line; std::getline(file, line);)
      if (line.rfind("=== ", 0) != 0) logged += line + "\n";
  }
  EXPECT_EQ(output, logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Server_Start_Fault,
    ::testing::Values(
        Start_Fault_Case{"unreachable_database",
                         Start_Fault::UNREACHABLE_DATABASE,
                         true,
                         {"Prometheus metrics endpoint disabled.",
                          "Connection to database failed: connection to server on socket "
                          "\"/nonexistent-quorls-dir/.s.PGSQL.5432\" failed: No such file or directory"}},
        Start_Fault_Case{"wrong_password",
                         Start_Fault::WRONG_PASSWORD,
                         true,
                         {"Connection to database failed: ",
                          "password authentication failed for user \"quorls_password_probe\""}},
        Start_Fault_Case{"missing_database",
                         Start_Fault::MISSING_DATABASE,
                         true,
                         {"Connection to database failed: ", "_missing\" does not exist"}},
        Start_Fault_Case{"game_port_in_use",
                         Start_Fault::GAME_PORT_IN_USE,
                         false,
                         {"Could not create the server host on UDP port ", ": Address already in use."}},
        Start_Fault_Case{"metrics_port_in_use",
                         Start_Fault::METRICS_PORT_IN_USE,
                         true,
                         {"Could not listen for Prometheus metrics on TCP port ", ": Address already in use."}}),
    [](const ::testing::TestParamInfo<Start_Fault_Case>& info) { return std::string(info.param.name); });

// Returns the samples of one scrape by their full name, labels included. Looking up an absent name
// with [] gives an empty string, which is why callers test for empty before they convert to a
// number.
std::map<std::string, std::string> scrape(int metrics_port) {
  Http_Reply reply = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
  return parse_prometheus_text(reply.body).samples;
}

// Follows a first start on an empty database from three sides: the order of the log lines, the
// metrics page and the rows left in the tables, which must all describe the same single unit.
TEST_F(Server_Run, AnEmptyStoreBecomesAOneNodeWorldThatTicks) {
  std::vector<std::string> e = env();
  Server_Process server(e);
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  std::string out = server.output();
  size_t lease = out.find("Game node lease acquired node=single-node token=");
  size_t ready = out.find("SimulationUnit ready id=");
  size_t admitted = out.find("Game node admitted at exact simulation boundary tick=");
  ASSERT_NE(lease, std::string::npos) << out;
  ASSERT_NE(ready, std::string::npos) << out;
  ASSERT_NE(admitted, std::string::npos) << out;
  EXPECT_LT(lease, ready);
  EXPECT_LT(ready, admitted);
  EXPECT_NE(out.find("awaiting a SimulationUnit leaf.", lease), std::string::npos);
  // Read as a half-open square, the bounds from (-1, -1) up to but not including (1, 1) hold 2 by
  // 2 cells. That agrees with the 4 chunks on the metrics page and the 4 navigation summaries in
  // the database.
  EXPECT_NE(out.find("epoch=2 bounds=[(-1, -1), (1, 1)).", ready), std::string::npos) << out;

  auto first = scrape(metrics_port_of(e));
  EXPECT_EQ(first["torvane_server_simulation_units"], "1");
  EXPECT_EQ(first["torvane_server_chunks"], "4");
  EXPECT_EQ(first["torvane_server_database_live"], "1");
  EXPECT_EQ(first["torvane_server_ready"], "1");
  // Compares later scrapes with the first and ends at the first increase. The limit of 200 tries
  // with 25 ms between them gives the tick at least five seconds. Both values are checked for
  // empty first, because stoull throws on an empty string.
  bool rising = false;
  for (int attempt = 0; attempt < 200 && !rising; attempt++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto later = scrape(metrics_port_of(e));
    rising = !later["torvane_server_simulation_tick"].empty() && !first["torvane_server_simulation_tick"].empty() &&
             std::stoull(later["torvane_server_simulation_tick"]) > std::stoull(first["torvane_server_simulation_tick"]);
  }
  EXPECT_TRUE(rising) << "the simulation tick does not advance";
  // The ticks just seen were timed: the histogram is well formed and holds them.
  Http_Reply page = http_get(metrics_port_of(e), "GET /metrics HTTP/1.1\r\n\r\n");
  Prometheus_Page timed = parse_prometheus_text(page.body);
  EXPECT_EQ(timed.error, "") << page.body;
  std::string ticks_timed = timed.samples["torvane_server_tick_seconds_count"];
  ASSERT_FALSE(ticks_timed.empty()) << page.body;
  EXPECT_GT(std::stoull(ticks_timed), 0u);
  EXPECT_GT(std::stod(timed.samples["torvane_server_tick_seconds_sum"]), 0.0);

  // The text joins three facts: one unit, lowest authority epoch 2, and all units ready. The epoch
  // is the same 2 that the ready line in the log reports.
  EXPECT_EQ(sql("SELECT count(*) || ' ' || min(authority_epoch) || ' ' || bool_and(ready) FROM simulation_units"),
            "1 2 true");
  EXPECT_EQ(sql("SELECT topology_revision FROM world_topology"), "2");
  EXPECT_EQ(sql("SELECT count(*) FROM chunk_navigation_summaries"), "4");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30), 0) << server.output();
}

// Polls until the page counts at least the given number of frames, or returns false after 500
// tries, which is ten seconds of pauses alone. A scrape that fails or lacks the sample counts as a
// try and not as an error.
bool wait_for_frames(int metrics_port, int frames) {
  for (int attempt = 0; attempt < 500; attempt++) {
    Http_Reply reply = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
    auto samples = parse_prometheus_text(reply.body).samples;
    if (reply.ok && !samples["torvane_server_frames_total"].empty() && std::stoll(samples["torvane_server_frames_total"]) >= frames)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Server_Run, ASavedDefaultObjectFileIsReloadedAndARemovedOneIsIgnored) {
  Server_Process server(env());
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  std::string bed = read_file(server.path("data/CDO/Bed.cdo"));
  ASSERT_FALSE(bed.empty());
  // Writes the unchanged contents back twice in quick succession. Each temporary stream closes at
  // the end of its statement, so these are two complete saves, and a reload must follow although
  // the data is the same.
  for (int save = 0; save < 2; save++) std::ofstream(server.path("data/CDO/Bed.cdo"), std::ios::binary) << bed;
  EXPECT_TRUE(server.wait_for_output("Hot reloaded CDO 'Bed'.", 10)) << server.output();
  // The removal comes before the write of Nothing.cdo, and the test then waits for the message
  // about Nothing. By that time a reaction to the missing Wall file has had its chance to show in
  // the output.
  std::filesystem::remove(server.path("data/CDO/Wall.cdo"));
  std::ofstream(server.path("data/CDO/Nothing.cdo")) << "{}";
  // Differs from the watched name in the case of its ending alone. With valid contents, a reload
  // would succeed and show up as a second 'Bed' line in the count below.
  std::ofstream(server.path("data/CDO/Bed.CDO")) << bed;
  EXPECT_TRUE(server.wait_for_output("Failed to hot reload CDO 'Nothing' from '", 10)) << server.output();
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait_exit(30), 0);
  std::string output = server.output();
  size_t first = output.find("Hot reloaded CDO 'Bed'.");
  EXPECT_EQ(output.find("Hot reloaded CDO 'Bed'.", first + 1), std::string::npos) << "two quick saves make one reload, and Bed.CDO none";
  EXPECT_EQ(output.find("CDO 'Wall'"), std::string::npos) << "a removed file is not reloaded";
}

TEST_F(Server_Run, UserSignalsSwitchTheLogLevelAtTheNextFrame) {
  Server_Process server(env());
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  // The server starts at "normal" from ports_env, so this is a real change to verbose. Each
  // message is awaited before the next signal is sent, which keeps the two switches apart.
  server.signal(SIGUSR1);
  EXPECT_TRUE(server.wait_for_output("Server log level changed level=verbose source=signal.", 10)) << server.output();
  server.signal(SIGUSR2);
  EXPECT_TRUE(server.wait_for_output("Server log level changed level=normal source=signal.", 10)) << server.output();
  EXPECT_TRUE(server.running()) << "a log-level signal does not stop the server";
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(30), 0);
  // Signal 2 is SIGINT, so the line also proves that the stop came from the last signal and not
  // from one of the user signals.
  EXPECT_NE(server.output().find("Server main loop stopping after signal 2."), std::string::npos);
}

// The environment entries are added behind the usual ones. In the row without a file, content is
// not looked at.
struct Readiness_Case {
  const char* name;
  std::vector<std::string> env;
  const char* file;  // relative to the game root; null: nothing is written
  const char* content;
};

class Server_Readiness : public Server_Run, public ::testing::WithParamInterface<Readiness_Case> {};

TEST_P(Server_Readiness, WritesTheFileItIsAskedFor) {
  const Readiness_Case& c = GetParam();
  std::vector<std::string> e = env();
  e.insert(e.end(), c.env.begin(), c.env.end());
  Server_Process server(e);
  // Readiness is decided in the first frame after admission; a page that counts a later frame
  // comes after it.
  ASSERT_TRUE(server.wait_for_output("Game node admitted at exact simulation boundary", START_SECONDS))
      << server.output();
  // Takes the count after admission was logged and then waits for two more frames, for example 42
  // after 40, so at least one full frame lies between and the decision about the file has been
  // made.
  std::string frames = scrape(metrics_port_of(e))["torvane_server_frames_total"];
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(wait_for_frames(metrics_port_of(e), std::stoi(frames) + 2)) << server.output();
  if (c.file) {
    EXPECT_EQ(read_file(server.path(c.file)), c.content);
  }
  // Applies to the row that turns the file off: there the default name must not appear either. For
  // the other rows the condition is false from the start.
  EXPECT_FALSE(file_exists(server.path("server.ready")) && !c.file);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30), 0);
  if (c.file) {
    // The file must go away under whatever name it was written, or a stopped server would still
    // look ready.
    EXPECT_FALSE(file_exists(server.path(c.file)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Server_Readiness,
    ::testing::Values(Readiness_Case{"invocation_id_is_the_content", {"INVOCATION_ID=abc123"}, "server.ready", "abc123\n"},
                      Readiness_Case{"empty_invocation_id_leaves_the_newline", {"INVOCATION_ID="}, "server.ready", "\n"},
                      Readiness_Case{"ready_file_variable_names_the_path", {"QUORLS_READY_FILE=up.txt"}, "up.txt", "ready\n"},
                      Readiness_Case{"empty_ready_file_variable_disables_it", {"QUORLS_READY_FILE="}, nullptr, ""}),
    [](const ::testing::TestParamInfo<Readiness_Case>& info) { return std::string(info.param.name); });

// A server that cannot announce itself must not go on running unannounced. It gets as far as using
// the database here, so the last check wants the ordinary shutdown with its disconnect, not an
// abrupt exit.
TEST_F(Server_Run, AReadinessFileThatCannotBeWrittenExitsWith1) {
  std::vector<std::string> e = env();
  e.push_back("QUORLS_READY_FILE=no-such-folder/server.ready");
  Server_Process server(e);
  EXPECT_EQ(server.wait_exit(START_SECONDS), 1) << server.output();
  // A relative name is under the game root, and the line names the whole path.
  const std::string marker = server.path("no-such-folder/server.ready");
  EXPECT_NE(server.output().find("Could not publish server readiness marker " + marker + "."), std::string::npos)
      << server.output();
  EXPECT_NE(server.output().find("Shutdown: database disconnected after persistence drain."), std::string::npos);
}

}  // namespace
