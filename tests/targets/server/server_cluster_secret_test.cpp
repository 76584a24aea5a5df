// The cluster secret's sources (a file or the environment) and the bind address option: what is
// accepted, what is refused, and that the secret is held exactly as decoded.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "targets/server/cluster_secret.h"
#include "targets/server/command_line.h"

namespace server_cluster_secret_test {

// 40 bytes: 0x00, 0x07, 0x0e, ...
std::string secret_hex(size_t bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes; ++i) {
    // Two hex digits and the terminating NUL that snprintf writes fill these three chars exactly.
    char pair[3];
    // The mask wraps the pattern at one byte, so each value stays two digits: i = 36 gives 252,
    // "fc", and i = 37 gives 259, which wraps to 3, "03". The test's check of the held bytes
    // repeats this formula, so the two must change together.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>((i * 7) & 0xff));
    hex += pair;
  }
  return hex;
}

// What the test puts at the secret's path. NONE makes nothing and passes an empty path, which
// leaves the environment as the only source.
enum class File_Kind { NONE, REGULAR, PIPE, FOLDER };

struct Secret_Case {
  const char* name;
  File_Kind file;
  std::string content;  // the file's, or the environment's when there is no file
  mode_t mode;
  bool ok;
  const char* problem;  // part of the file problem; "" for none
  // Refused rows hold 0 here and are checked too: after a failed load nothing may be held, not
  // even the secret an earlier row loaded.
  size_t bytes;         // decoded size when ok
};

TEST(Server_Cluster_Secret, FileOrEnvironmentHoldsHexOfAtLeast32Bytes) {
  // sodium_init gives 0 on the first call, 1 when the library is already set up and -1 on failure,
  // so both 0 and 1 are fine.
  ASSERT_GE(sodium_init(), 0);
  // The process id keeps test processes running at the same time out of each other's folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quorls_cluster_secret_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Each refused text fails for one reason. 31 bytes plus "zz" is 64 digits, long enough but not
  // hex; 32 bytes plus "a" is 65 digits; two 16-byte halves would be enough without the blank
  // between them. Bad content leaves the problem text empty; only a wrong mode or kind of file
  // fills it.
  const Secret_Case cases[] = {
      {"environment", File_Kind::NONE, secret_hex(32), 0, true, "", 32},
      {"environment upper case with blanks", File_Kind::NONE, "  " + secret_hex(40) + "\n", 0, true, "", 40},
      {"environment too short", File_Kind::NONE, secret_hex(31), 0, false, "", 0},
      {"environment not hex", File_Kind::NONE, secret_hex(31) + "zz", 0, false, "", 0},
      {"environment odd digits", File_Kind::NONE, secret_hex(32) + "a", 0, false, "", 0},
      {"environment unset", File_Kind::NONE, "", 0, false, "", 0},
      {"file with a line end", File_Kind::REGULAR, "\t" + secret_hex(48) + "\r\n", 0600, true, "", 48},
      {"file too short", File_Kind::REGULAR, secret_hex(16), 0600, false, "", 0},
      {"file with a blank inside", File_Kind::REGULAR, secret_hex(16) + " " + secret_hex(16), 0600, false, "", 0},
      {"file others may read", File_Kind::REGULAR, secret_hex(32), 0644, false, "accessible by group or others", 0},
      {"file too long", File_Kind::REGULAR, secret_hex(CLUSTER_SECRET_MAX_BYTES + 200), 0600, false, "", 0},
      {"pipe", File_Kind::PIPE, "", 0600, false, "is not a regular file", 0},
      {"folder", File_Kind::FOLDER, "", 0700, false, "is not a regular file", 0},
  };
  for (const Secret_Case& c : cases) {
    // Every row uses the same path, so the last row's file, pipe or folder has to go first;
    // mkfifo, for one, fails when the name is taken.
    std::filesystem::path path = dir / "secret";
    std::filesystem::remove_all(path);
    if (c.file == File_Kind::REGULAR) {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fwrite(c.content.data(), 1, c.content.size(), f);
      std::fclose(f);
      // The umask can trim the mode fopen creates a file with, so the row's exact mode is set
      // afterwards.
      chmod(path.c_str(), c.mode);
    } else if (c.file == File_Kind::PIPE) {
      // Nobody opens the other end, so a plain blocking open for reading would hang here; the
      // loader has to refuse the pipe without waiting for a writer.
      ASSERT_EQ(mkfifo(path.c_str(), c.mode), 0);
    } else if (c.file == File_Kind::FOLDER) {
      std::filesystem::create_directory(path);
    }
    // With a file, the environment's (valid) text is ignored: the file decides.
    std::string env = c.file == File_Kind::NONE ? c.content : secret_hex(32);
    // False only for the "environment unset" row, which hands the loader a null pointer instead of
    // an empty text.
    bool env_set = c.file != File_Kind::NONE || !c.content.empty();
    Server_Cluster_Secret_Load load = server_load_cluster_secret(c.file == File_Kind::NONE ? "" : path.string(),
                                                                 env_set ? env.c_str() : nullptr);
    EXPECT_EQ(load.ok, c.ok) << c.name;
    // An empty expected text is found in any string, so for those rows the next check is the one
    // that demands an empty problem.
    EXPECT_NE(load.problem.find(c.problem), std::string::npos) << c.name << ": " << load.problem;
    EXPECT_EQ(load.problem.empty(), std::string(c.problem).empty()) << c.name;
    std::span<const u8> held = server_cluster_secret();
    EXPECT_EQ(held.size(), c.bytes) << c.name;
    for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(held[i], static_cast<u8>((i * 7) & 0xff)) << c.name;
    // The problem names the file, never what it holds.
    if (!c.content.empty()) {
      // Matters for the 0644 row, whose problem text is not empty: it may not contain
      // "00070e151c232a31", the first 16 digits. Empty content is skipped because an empty text
      // would always be found.
      EXPECT_EQ(load.problem.find(c.content.substr(0, 16)), std::string::npos) << c.name;
    }
  }
  server_cluster_secret_release();
  EXPECT_TRUE(server_cluster_secret().empty());
  std::filesystem::remove_all(dir);
}

struct Bind_Case {
  const char* name;
  const char* env;
  std::vector<const char*> args;
  const char* error;
  const char* bind_host;
};

TEST(Server_Bind_Host, OnlyIpv4LiteralsAndTheOptionOverTheEnvironment) {
  // An error names the source of the bad text, the option or the variable. 256 is one above the
  // largest octet, and a single trailing blank is enough to refuse an address.
  const Bind_Case cases[] = {
      {"default is every address", "", {}, "", ""},
      {"environment", "127.0.0.2", {}, "", "127.0.0.2"},
      {"option over environment", "127.0.0.2", {"--bind-host", "127.0.0.3"}, "", "127.0.0.3"},
      {"a name", "", {"--bind-host", "localhost"}, "--bind-host must be an IPv4 address such as 127.0.0.1.", ""},
      {"IPv6", "", {"--bind-host", "::1"}, "--bind-host must be an IPv4 address such as 127.0.0.1.", ""},
      {"octet out of range", "10.0.0.256", {}, "QUORLS_BIND_HOST must be an IPv4 address such as 127.0.0.1.", ""},
      {"trailing blank", "", {"--bind-host", "127.0.0.1 "}, "--bind-host must be an IPv4 address such as 127.0.0.1.",
       ""},
  };
  for (const Bind_Case& c : cases) {
    Server_Environment_Texts env;
    // The parser requires a database URL, so one is set to keep that error from hiding the one
    // under test.
    env.database_url = "postgresql:///quorls";
    env.bind_host = c.env;
    std::vector<const char*> argv{"/srv/bin/server", "--cluster-secret-file", "cluster.secret"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), env);
    EXPECT_EQ(result.command_line.error, c.error) << c.name;
    // Refused rows are done once their error matches; their bind_host is only a filler.
    if (!result.command_line.ok) continue;
    EXPECT_EQ(result.config.bind_host, c.bind_host) << c.name;
    EXPECT_EQ(result.config.cluster_secret_file, "cluster.secret") << c.name;
  }
}

}  // namespace server_cluster_secret_test
