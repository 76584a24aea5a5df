// The update check against a real HTTP server on 127.0.0.1: the worker's requests, the manifest
// and listing paths, and what the frame thread's poll logs. Also built for ThreadSanitizer.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pre_flight/update_check.h"
#include "pre_flight/update_install.h"
#include "support/free_port.h"
#include "support/game_root_fixture.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

// A folder served as the update service, a key pair for its manifests, and the two settings
// pointing the check at both; every setting is restored afterwards.
class Update_Check_Server_Test : public ::testing::Test {
 protected:
  // The order matters: libsodium must be initialised before a key pair is made, and both settings
  // are saved before either is overwritten. Only the key is set here; each test sets the base
  // address itself, in most cases once its server has a port.
  void SetUp() override {
    // Gives 0 on the first call in the process and 1 on later ones, so both count as success. A
    // failure here stops the test before its body runs.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
    std::filesystem::create_directories(root_.path("service/linux"));
    save_env("QUORLS_UPDATE_BASE_URL");
    save_env("QUORLS_UPDATE_PUBLIC_KEY");
    // Two characters for each of the 32 key bytes plus the terminating NUL that sodium_bin2hex
    // writes: 65 in all.
    char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, public_key_, sizeof public_key_);
    setenv("QUORLS_UPDATE_PUBLIC_KEY", hex, 1);
    update_check_reset();
  }
  void TearDown() override {
    update_check_reset();
    // A variable that was unset goes back to unset, not to an empty string: for the base address
    // an empty value is a setting of its own, as EmptyBaseAddressCompletesWithoutUpdate shows.
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void save_env(const char* name) {
    // The value is copied into a string at once, because the pointer from getenv may stop being
    // valid after a later setenv of the same name.
    const char* value = std::getenv(name);
    saved_env_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  std::string service_folder() const { return root_.path("service"); }
  // Takes a path relative to the service folder, whose subfolder must already exist, as an
  // ofstream creates none. The temporary stream closes at the end of the statement, so the text is
  // on disk before a server is asked for it. Binary mode keeps the bytes identical to those that
  // were signed.
  void write_file(const std::string& relative, const std::string& text) const {
    std::ofstream(root_.path("service/" + relative), std::ios::binary) << text;
  }
  // Signs exactly the bytes written to the manifest, then puts the signature beside it as 128
  // hexadecimal characters and a line feed. Changing one without the other makes the check refuse
  // the manifest and turn to the listing.
  void write_signed_manifest(const std::string& body) const {
    write_file("linux/manifest.json", body);
    unsigned char signature[crypto_sign_BYTES];
    // The length output may be null because a detached signature has a fixed size,
    // crypto_sign_BYTES.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                         secret_key_);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    write_file("linux/manifest.json.sig", std::string(hex) + "\n");
  }
  // Polls as the frame does, until the check completes or the deadline passes.
  static bool run_check_to_completion() {
    update_check_start();
    // The limit turns a check that hangs into a failed assertion in the caller. It is a steady
    // clock, so a change of the system time can't cut the wait short or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!update_check.completed && std::chrono::steady_clock::now() < deadline) {
      update_check_poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return update_check.completed;
  }

  Temporary_Game_Root root_;
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  // Name and former value of each saved variable; nullopt marks one that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Builds a manifest body with a fixed size, digest and notes, which
// SignedManifestDecidesWithoutTheListing compares with the result. The size is a bare JSON number,
// while the other values are strings.
std::string update_server_manifest(const std::string& version, const std::string& archive) {
  return "{\"version\": \"" + version + "\", \"archive\": \"" + archive + "\", \"size\": 2048, \"sha256\": \"" +
         std::string(64, 'c') + "\", \"notes\": \"Notes.\"}\n";
}

// Compares the whole request text, not a prefix. "GET /linux/" therefore doesn't match "GET
// /linux/manifest.json", which lets tests tell a listing request from a manifest request.
bool update_server_requested(const Http_Test_Server& server, const std::string& request) {
  const std::vector<std::string> requests = server.requests();
  return std::find(requests.begin(), requests.end(), request) != requests.end();
}

TEST_F(Update_Check_Server_Test, SignedManifestDecidesWithoutTheListing) {
  struct Row {
    const char* version;
    const char* archive;
    bool has_update;
  };
  // The first row offers the running version, 0.1.14, which is a valid manifest but no update. The
  // second is newer and must be announced.
  const Row rows[] = {
      {"0.1.14", "quorls-0-1-14.tar.gz", false},
      {"0.2.0", "quorls-0-2-0.zip", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    // The fixture resets the state once per test, but this loop runs one check per row; a start
    // after a completed check would be ignored.
    update_check_reset();
    write_signed_manifest(update_server_manifest(row.version, row.archive));
    // A bait: the listing names a version above both rows, so a check that consulted it would
    // report 9.9.9 instead of the manifest's version.
    write_file("linux/index.html", "quorls-9-9-9.zip");
    Http_Test_Server server(service_folder());
    ASSERT_TRUE(server.ok());
    server.redirect("/linux/", "/linux/index.html");
    // Set only now because the address contains the port of the server just created. It ends in a
    // slash, which the check relies on when it appends "linux/".
    setenv("QUORLS_UPDATE_BASE_URL", server.base_url().c_str(), 1);
    Captured_Log log(NORMAL, false);
    ASSERT_TRUE(run_check_to_completion());
    EXPECT_TRUE(update_check.have_manifest);
    EXPECT_EQ(update_check.has_update, row.has_update);
    EXPECT_EQ(update_check.archive, row.archive);
    EXPECT_EQ(update_check.archive_bytes, 2048);
    EXPECT_EQ(update_check.sha256, std::string(64, 'c'));
    EXPECT_EQ(update_check.notes, "Notes.");
    EXPECT_TRUE(update_server_requested(server, "GET /linux/manifest.json"));
    EXPECT_TRUE(update_server_requested(server, "GET /linux/manifest.json.sig"));
    // With a valid signature the listing must not be requested at all, even when the manifest
    // holds no newer version.
    EXPECT_FALSE(update_server_requested(server, "GET /linux/"));
    EXPECT_EQ(log.count_containing("Update-check worker finished using the manifest."), 1u);
    EXPECT_EQ(log.count_containing("Update manifest response received: url=" + server.base_url() +
                                   "linux/manifest.json body_bytes="),
              1u);
    EXPECT_EQ(log.count_containing("Update check completed: have_manifest=true has_update=" +
                                   std::string(row.has_update ? "true" : "false") + " latest=" + row.version +
                                   " archive=" + row.archive + " archive_bytes=2048"),
              1u);
    EXPECT_EQ(log.count_containing("A newer Torvane is available"), row.has_update ? 1u : 0u);
  }
}

TEST_F(Update_Check_Server_Test, UnsignedManifestFallsBackToTheListingWhichAnnouncesOnly) {
  // Only the body is written, without a .sig file, so the signature request finds nothing and the
  // manifest's contents must not be used.
  write_file("linux/manifest.json", update_server_manifest("0.2.0", "quorls-0-2-0.tar.gz"));
  write_file("linux/index.html",
             "<html><a href=\"quorls-0-1-14.zip\">quorls-0-1-14.zip</a>"
             "<a href=\"quorls-0-2-0.tar.gz\">quorls-0-2-0.tar.gz</a></html>");
  Http_Test_Server server(service_folder());
  ASSERT_TRUE(server.ok());
  server.redirect("/linux/", "/linux/index.html");
  setenv("QUORLS_UPDATE_BASE_URL", server.base_url().c_str(), 1);
  Captured_Log log(NORMAL, false);
  ASSERT_TRUE(run_check_to_completion());
  EXPECT_TRUE(update_check.has_update);
  EXPECT_EQ(update_check.latest, (Release_Version{0, 2, 0}));
  // The listing yields just a version number. Archive name, digest and size come from a signed
  // manifest alone, so here they stay empty and the installer has nothing to work with.
  EXPECT_FALSE(update_check.have_manifest);
  EXPECT_TRUE(update_check.archive.empty());
  EXPECT_TRUE(update_check.sha256.empty());
  EXPECT_EQ(update_check.archive_bytes, 0);
  EXPECT_TRUE(update_server_requested(server, "GET /linux/manifest.json.sig"));
  EXPECT_TRUE(update_server_requested(server, "GET /linux/"));
  EXPECT_EQ(log.count_containing("The release manifest signature is missing or invalid; falling back to the listing."),
            1u);
  EXPECT_EQ(log.count_containing("Update listing parsed: latest=0.2.0 newer_than_running=true"), 1u);
  // Later frames keep polling: the completion and the newer-version lines stay single.
  for (s32 i = 0; i < 5; i++) update_check_poll();
  EXPECT_EQ(log.count_containing("Update check completed: have_manifest=false has_update=true latest=0.2.0 "
                                 "archive=<none> archive_bytes=0"),
            1u);
  EXPECT_EQ(log.count_containing("A newer Torvane is available: 0.2.0 (running 0.1.14). Download: " +
                                 server.base_url() + "linux/"),
            1u);
}

TEST_F(Update_Check_Server_Test, MissingManifestAndListingCompleteWithoutUpdate) {
  // The service folder holds no files and no redirect is set, so both the manifest and the listing
  // answer 404.
  Http_Test_Server server(service_folder());
  ASSERT_TRUE(server.ok());
  setenv("QUORLS_UPDATE_BASE_URL", server.base_url().c_str(), 1);
  Captured_Log log(NORMAL, false);
  ASSERT_TRUE(run_check_to_completion());
  EXPECT_FALSE(update_check.has_update);
  EXPECT_FALSE(update_check.have_manifest);
  // No manifest: its signature is not asked for.
  EXPECT_FALSE(update_server_requested(server, "GET /linux/manifest.json.sig"));
  // The code is OK because the transfer itself worked; the failure shows only in the HTTP status.
  // Contrast the unreachable service, which gives a curl error and a status of 0.
  EXPECT_EQ(log.count_containing("Release manifest unavailable: url=" + server.base_url() +
                                 "linux/manifest.json curl_code=OK response_code=404"),
            1u);
  EXPECT_EQ(log.count_containing("[Warning] [Network] Update listing request failed: url=" + server.base_url() +
                                 "linux/ curl_code=OK response_code=404"),
            1u);
  EXPECT_EQ(log.count_containing("[Error]"), 0u);
  EXPECT_EQ(log.count_containing("Update-check worker finished after directory-listing fallback."), 1u);
}

// Offline: nothing listens where the service should be. The start carries one Warning that
// names the cause, and nothing at Error level (an offline start is no fault of the program).
TEST_F(Update_Check_Server_Test, UnreachableServiceLogsOneWarningAndNoError) {
  // The slash at the end is written by hand, since the check joins the base address and "linux/"
  // without inserting one.
  const std::string base = "http://127.0.0.1:" + std::to_string(free_port_at(true, true)) + "/";
  setenv("QUORLS_UPDATE_BASE_URL", base.c_str(), 1);
  Captured_Log log(NORMAL, false);
  ASSERT_TRUE(run_check_to_completion());
  EXPECT_FALSE(update_check.has_update);
  EXPECT_FALSE(update_check.have_manifest);
  EXPECT_EQ(log.count_containing("[Error]"), 0u);
  // Two requests fail but one Warning is allowed in total, so the manifest failure must be logged
  // at a lower level and the listing failure carries the Warning.
  EXPECT_EQ(log.count_containing("[Warning]"), 1u);
  EXPECT_EQ(log.count_containing("[Warning] [Network] Update listing request failed: url=" + base +
                                 "linux/ curl_code=COULDNT_CONNECT response_code=0 body_bytes=0."),
            1u);
  EXPECT_EQ(log.count_containing("Update check completed: have_manifest=false has_update=false"), 1u);
}

TEST_F(Update_Check_Server_Test, EmptyBaseAddressCompletesWithoutUpdate) {
  // An empty value is set, not unset: an unset variable would select the default address. The
  // requests become the relative addresses seen in the log below.
  setenv("QUORLS_UPDATE_BASE_URL", "", 1);
  Captured_Log log(NORMAL, false);
  ASSERT_TRUE(run_check_to_completion());
  EXPECT_FALSE(update_check.has_update);
  EXPECT_FALSE(update_check.have_manifest);
  EXPECT_EQ(log.count_containing("Update manifest request: linux/manifest.json"), 1u);
  EXPECT_EQ(log.count_containing("Update listing request: linux/"), 1u);
  EXPECT_EQ(log.count_containing("Update check completed: have_manifest=false has_update=false"), 1u);
}

// Quit while the check still waits on a server that never answers: the transfers are aborted and
// the worker joined at once, not after the request's time-out.
TEST_F(Update_Check_Server_Test, StoppingTheWorkersAbortsAStalledRequest) {
  write_signed_manifest(R"({"version": "0.2.0"})");
  Http_Test_Server server(service_folder());
  ASSERT_TRUE(server.ok());
  server.stall("/linux/manifest.json");
  setenv("QUORLS_UPDATE_BASE_URL", server.base_url().c_str(), 1);
  Captured_Log log(NORMAL, false);
  // Started directly, as run_check_to_completion would wait out its whole limit on the stalled
  // request.
  update_check_start();
  const auto asked_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits until the server has seen the request, so the stop below meets a transfer in progress
  // and not a worker that has yet to begin.
  while (!update_server_requested(server, "GET /linux/manifest.json") && std::chrono::steady_clock::now() < asked_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(update_server_requested(server, "GET /linux/manifest.json"));
  const auto t0 = std::chrono::steady_clock::now();
  update_workers_stop();
  // A generous bound for a loaded machine or a ThreadSanitizer build; the point is that the stop
  // doesn't wait for the stalled server.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A worker that is no longer joinable has been joined, so no thread outlives the stop.
  EXPECT_FALSE(update_check.worker.joinable());
  EXPECT_GE(log.count_containing("curl_code=ABORTED_BY_CALLBACK"), 1u);
  // Lets transfers run again after the stop, so that later tests in the same process can make
  // requests.
  http_allow_transfers();
}

}  // namespace
