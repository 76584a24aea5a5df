// The server's long-term identity as a client sees it: one key file gives every start the same
// public key, which a client that pins it accepts and a client pinning another key refuses;
// key files the server must not trust stop the start before anything else is opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/socket/socket.h"
#include "support/server_process/server_process.h"
#include "support/database_fixture.h"

namespace server_identity_test {
namespace {

namespace fs = std::filesystem;

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr const char* KEY_LINE = "Server identity public key ";
const std::string SEED_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

enum class Pinned_Outcome { CONNECTED, REFUSED, NO_ANSWER };

// A client that pins `key` connects to the server's game port.
Pinned_Outcome connect_pinned(u16 port, const u8 key[32]) {
  Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
  if (!client) return Pinned_Outcome::NO_ANSWER;
  socket_host_pin_server_key(client, key);
  Pinned_Outcome outcome = Pinned_Outcome::NO_ANSWER;
  Socket_Peer* peer = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
  for (int pass = 0; peer && pass < 2500 && outcome == Pinned_Outcome::NO_ANSWER; pass++) {
    Socket_Event event;
    if (socket_host_service(client, &event, 2) <= 0) continue;
    if (event.type == Socket_Event_Type::CONNECT) outcome = Pinned_Outcome::CONNECTED;
    if (event.type == Socket_Event_Type::DISCONNECT) outcome = Pinned_Outcome::REFUSED;
    if (event.type == Socket_Event_Type::RECEIVE) socket_packet_destroy(&event.packet);
  }
  if (outcome == Pinned_Outcome::CONNECTED) socket_peer_disconnect_now(peer, 0);
  socket_host_destroy(client);
  return outcome;
}

// The key the server logged at start-up, as bytes; empty when there is no such line.
std::string logged_key_hex(const std::string& output) {
  size_t at = output.find(KEY_LINE);
  if (at == std::string::npos) return "";
  return output.substr(at + std::string(KEY_LINE).size(), 64);
}

class Server_Identity : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    ASSERT_TRUE(socket_initialize());
  }
  void TearDown() override {
    socket_shutdown();
    Database_Test::TearDown();
  }
  std::vector<std::string> env(u16 port, std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"QUORLS_SERVER_PORT=" + std::to_string(port), "QUORLS_METRICS_PORT=0",
                                  "QUORLS_LOG_LEVEL=normal", "QUORLS_DATABASE_URL=" + database_url()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
};

TEST_F(Server_Identity, OneKeyFileGivesEveryStartTheSameIdentityAndOnlyItsPinIsAccepted) {
  u8 other_key[32];
  Socket_Identity other;
  ASSERT_TRUE(socket_identity_from_seed_hex(std::string(64, '7'), &other));
  std::memcpy(other_key, other.public_key, 32);

  u16 first_port = static_cast<u16>(free_port(false));
  Server_Process first(env(first_port));
  ASSERT_TRUE(first.wait_for_file("server.ready", START_SECONDS)) << first.output();
  // The default file, created on this first start, for the owner alone.
  std::string key_file = first.path("server_identity.key");
  struct stat info {};
  ASSERT_EQ(stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string seed = read_file(key_file);
  ASSERT_EQ(seed.size(), 65u);
  Socket_Identity from_file;
  ASSERT_TRUE(socket_identity_from_seed_hex(seed.substr(0, 64), &from_file));
  std::string key_hex = socket_public_key_hex(from_file.public_key);
  EXPECT_EQ(logged_key_hex(first.output()), key_hex) << first.output();
  EXPECT_NE(first.output().find("Server identity key created at " + key_file + "."), std::string::npos);

  EXPECT_EQ(connect_pinned(first_port, from_file.public_key), Pinned_Outcome::CONNECTED);
  EXPECT_EQ(connect_pinned(first_port, other_key), Pinned_Outcome::REFUSED);
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(30), 0) << first.output();

  // A second start (as another node of the cluster would) given the same file by configuration.
  u16 second_port = static_cast<u16>(free_port(false));
  Server_Process second(env(second_port, {"QUORLS_IDENTITY_KEY_FILE=" + key_file}));
  ASSERT_TRUE(second.wait_for_file("server.ready", START_SECONDS)) << second.output();
  EXPECT_EQ(logged_key_hex(second.output()), key_hex) << second.output();
  EXPECT_EQ(second.output().find("Server identity key created"), std::string::npos);
  EXPECT_EQ(connect_pinned(second_port, from_file.public_key), Pinned_Outcome::CONNECTED);
  EXPECT_EQ(connect_pinned(second_port, other_key), Pinned_Outcome::REFUSED);
  EXPECT_EQ(read_file(key_file), seed) << "the file is read, never rewritten";
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(30), 0) << second.output();
}

struct Refused_Key_Case {
  const char* name;
  std::string content;  // empty: no file is made
  mode_t mode;
  char node;  // what stands at the path: 'f' a file (when content is given), 'd' a directory, 'p' a pipe
  std::string error;
};

TEST(Server_Identity_Refusals, AKeyFileTheServerMustNotTrustStopsTheStart) {
  const std::string unreachable = "QUORLS_DATABASE_URL=postgresql://quorls@/quorls?host=/nonexistent-quorls-dir";
  fs::path dir = fs::path(QUORLS_SERVER_BINARY).parent_path().parent_path() / "server-test-roots" /
                 ("identity_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Refused_Key_Case cases[] = {
      {"configured_file_missing", "", 0600, 'f', "does not exist; a configured key file is never created"},
      {"readable_by_others", SEED_HEX + "\n", 0644, 'f', "is accessible by group or others (mode 0644)"},
      {"writable_by_group", SEED_HEX + "\n", 0620, 'f', "is accessible by group or others (mode 0620)"},
      {"not_a_seed", "not a key\n", 0600, 'f', "does not hold a 64-digit hexadecimal key seed"},
      {"short_seed", SEED_HEX.substr(0, 62) + "\n", 0600, 'f', "does not hold a 64-digit hexadecimal key seed"},
      {"a_directory", "", 0700, 'd', "is not a regular file"},
      {"a_pipe_nobody_writes", "", 0600, 'p', "is not a regular file"},
  };
  for (const Refused_Key_Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path key = dir / c.name;
    if (c.node == 'd') fs::create_directories(key);
    if (c.node == 'p') {
      ASSERT_EQ(mkfifo(key.c_str(), c.mode), 0);
    }
    if (!c.content.empty()) {
      std::ofstream(key) << c.content;
      chmod(key.c_str(), c.mode);
    }
    Server_Process server({"QUORLS_SERVER_PORT=" + std::to_string(free_port(false)), "QUORLS_METRICS_PORT=0",
                           "QUORLS_LOG_LEVEL=normal", unreachable},
                          {"--identity-key-file", key.string()});
    EXPECT_EQ(server.wait_exit(START_SECONDS), 1);
    std::string out = server.output();
    EXPECT_NE(out.find("Server identity key file " + key.string() + " " + c.error), std::string::npos) << out;
    EXPECT_EQ(out.find(KEY_LINE), std::string::npos) << out;
    EXPECT_EQ(out.find("Database connection starting."), std::string::npos) << "the start stopped first\n" << out;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace server_identity_test
