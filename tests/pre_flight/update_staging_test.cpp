/*
 * Runs the update installer from download to staged files against an HTTP server inside the test
 * process. Archives are built with libarchive in a temporary game root, described in update_check
 * as an accepted manifest would, then fetched, verified, and unpacked by the installer's worker
 * thread. Results are read from update_installer, the log and the staging folder on disk. A test
 * must publish or announce an archive before it begins an install, and must poll until the worker
 * has ended before it reads the outcome. The final test needs no server and checks the names and
 * busy flags of the states.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pre_flight/update_check.h"
#include "pre_flight/update_install.h"
#include "support/game_root_fixture.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// One entry of a test archive. The mode applies to files only: the writer gives folders 0755 and
// links 0777 whatever is set here.
struct Staging_Test_Entry {
  enum Kind { FILE, FOLDER, SYMLINK } kind;
  std::string path;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
};

enum class Staging_Test_Format { TAR_GZ, ZIP };

// Writes an archive with libarchive's writer, as the release tooling would.
bool staging_test_write_archive(const std::string& path, Staging_Test_Format format,
                                const std::vector<Staging_Test_Entry>& entries) {
  archive* writer = archive_write_new();
  if (format == Staging_Test_Format::TAR_GZ) {
    // Restricted pax writes plain ustar headers and adds extended ones only where an entry needs
    // them.
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  } else {
    archive_write_set_format_zip(writer);
  }
  // From here on `ok` carries the first failure: the loop stops at it, but the writer is still
  // closed and freed.
  bool ok = archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
  for (const Staging_Test_Entry& e : entries) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.kind == Staging_Test_Entry::FILE) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
      // The size has to be known before the header is written, because the tar header stores it
      // ahead of the data.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    } else if (e.kind == Staging_Test_Entry::FOLDER) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.content.c_str());
    }
    ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    if (ok && e.kind == Staging_Test_Entry::FILE && !e.content.empty()) {
      // The call returns the number of bytes taken or a negative error, so this comparison catches
      // a short write as well as a failure.
      ok = archive_write_data(writer, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
    }
    // Writing the header does not take ownership of the entry, so it is freed here whether or not
    // the writes succeeded.
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the archive's end, so it can fail after every entry
  // succeeded, and that archive must not count as written.
  if (archive_write_close(writer) != ARCHIVE_OK) ok = false;
  archive_write_free(writer);
  return ok;
}

std::string staging_test_sha256_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 digest bytes and a terminating zero: 65 characters.
  // sodium_bin2hex writes lower-case digits, which the upper-case digest row relies on to be a
  // different string.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string staging_test_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> staging_test_names(const std::string& folder) {
  std::set<std::string> names;
  // With an error code given, a folder that cannot be opened yields an empty set instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

// The release a good archive holds: the executable stored without its execute bits, which the
// staging must give it.
std::vector<Staging_Test_Entry> staging_test_release() {
  return {{Staging_Test_Entry::FOLDER, "quorls", "", 0755},
          {Staging_Test_Entry::FOLDER, "quorls/bin", "", 0755},
          {Staging_Test_Entry::FILE, "quorls/bin/quorls", "new client", 0644},
          {Staging_Test_Entry::FILE, "quorls/bin/server", "new server", 0644}};
}

// Gives each test its own game root and server, and guarantees that no worker outlives them. The
// usual course is publish(), which writes and announces an archive, then run_install(), which
// begins and waits. Tests that have to act during a transfer use begin_slow_download() instead.
class Update_Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is after the first test
    // in the process; only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    served_ = root_.path("served");
    fs::create_directories(served_ + "/linux");
    update_check_reset();
    update_install_reset();
  }
  void TearDown() override {
    // A test that failed half-way must not leave the worker behind.
    update_install_cancel();
    // Cancel only asks the worker to stop. The wait comes before the resets and before the members
    // are destroyed, so the worker does not lose its server or folder while it runs. With no
    // worker running it returns at once.
    wait_for_end();
    update_install_reset();
    update_check_reset();
  }

  std::string archive_path(const std::string& name) const { return served_ + "/linux/" + name; }

  // Builds linux/<name> and announces it as an accepted manifest would.
  void publish(const std::string& name, Staging_Test_Format format, const std::vector<Staging_Test_Entry>& entries) {
    ASSERT_TRUE(staging_test_write_archive(archive_path(name), format, entries));
    announce(name);
  }
  // Measures the file on disk, so the archive must be completely written first. Tests that need a
  // wrong manifest call this and then overwrite single fields.
  void announce(const std::string& name) {
    update_check.have_manifest = true;
    update_check.archive = name;
    std::error_code error;
    update_check.archive_bytes = static_cast<s64>(fs::file_size(archive_path(name), error));
    update_check.sha256 = error ? std::string(64, '0') : staging_test_sha256_hex(archive_path(name));
    update_check.base_url = server_.base_url();
  }

  // Polls as the frame does until the worker has ended (bounded).
  bool wait_for_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (update_installer.running && std::chrono::steady_clock::now() < deadline) {
      update_install_poll();
      // Checked again after the poll, so a run that ended in that poll does not cost another
      // sleep.
      if (update_installer.running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !update_installer.running;
  }

  // Publishes a release whose download drips for seconds and begins it; returns once the first
  // bytes arrived (bounded).
  void begin_slow_download(const std::string& name) {
    ASSERT_TRUE(server_.ok());
    // Incompressible content keeps the archive large enough to drip for seconds.
    std::string noise(256 * 1024, '\0');
    // Random bytes do not compress, so gzip leaves about 256 KiB, which is 64 times the 4096 given
    // to drip below. Zeros would shrink to almost nothing and the download could end before a test
    // acts on it.
    randombytes_buf(noise.data(), noise.size());
    std::vector<Staging_Test_Entry> entries = staging_test_release();
    entries.push_back({Staging_Test_Entry::FILE, "quorls/bin/noise", noise});
    ASSERT_TRUE(staging_test_write_archive(archive_path(name), Staging_Test_Format::TAR_GZ, entries));
    // Set before the install begins so that the transfer is slow from its start. It applies to
    // this path alone; an archive published under another name is served normally.
    server_.drip("/linux/" + name, 4096, 20);
    announce(name);
    update_install_begin();
    ASSERT_TRUE(update_installer.running);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (update_installer.progress.downloaded.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Separates a transfer that is under way from a wait that ran out, so the callers know they
    // interrupt a running download.
    ASSERT_GT(update_installer.progress.downloaded.load(), 0);
  }

  // The state's name after a whole run, so a failure reads as a name.
  std::string_view run_install() {
    update_install_begin();
    // A non-fatal check, so the state's name is still returned and reported when the wait runs
    // out.
    EXPECT_TRUE(wait_for_end());
    return update_install_state_name(update_install_state());
  }

  // Declared before server_, whose initialiser calls root_.path(). Destruction runs in reverse, so
  // the server goes before the folder it serves from.
  Temporary_Game_Root root_;
  std::string served_;
  Http_Test_Server server_{root_.path("served")};
  Captured_Log log_;
};

TEST_F(Update_Staging, GoodArchivesStageWithTheMarkerAndARunnableExecutable) {
  ASSERT_TRUE(server_.ok());
  const struct {
    const char* name;
    Staging_Test_Format format;
  } rows[] = {{"quorls-0-2-0.tar.gz", Staging_Test_Format::TAR_GZ}, {"quorls-0-2-0.zip", Staging_Test_Format::ZIP}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both formats run in one fixture, so the installer and the log are put back for the second;
    // the count of exactly one staged line depends on that.
    update_install_reset();
    log_.clear();
    publish(row.name, row.format, staging_test_release());
    EXPECT_EQ(run_install(), "STAGED");
    EXPECT_EQ(update_installer.message, "");
    EXPECT_TRUE(update_installer.staged_this_run);
    EXPECT_TRUE(update_install_has_staged_update());
    const std::string staging = update_install_staging_root();
    EXPECT_EQ(staging, root_.path(".torvane-update-staging"));
    // The marker holds the archive's file name, extension included.
    EXPECT_EQ(staging_test_read(update_install_marker_path()), row.name);
    EXPECT_FALSE(fs::exists(staging + "/" + row.name));
    EXPECT_FALSE(fs::exists(staging + "/.write-probe"));
    EXPECT_EQ(staging_test_read(staging + "/quorls/bin/server"), "new server");
    struct stat info {};
    ASSERT_EQ(stat((staging + "/quorls/bin/quorls").c_str(), &info), 0);
    // The archive stores 0644; adding the three execute bits (0111) gives 0755. The mask keeps the
    // set-id and sticky bits in the comparison, so one of those appearing would fail too.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(update_installer.progress.downloaded.load(), update_check.archive_bytes);
    EXPECT_EQ(log_.count_containing(std::string("Update ") + row.name +
                                    " staged; it will be applied on restart."),
              1u);
  }
}

TEST_F(Update_Staging, VerificationFailuresDiscardTheDownloadWithTheirMessage) {
  ASSERT_TRUE(server_.ok());
  const std::string name = "quorls-0-2-0.tar.gz";
  publish(name, Staging_Test_Format::TAR_GZ, staging_test_release());
  // The true size and digest are kept here because the rows below overwrite them in update_check.
  const s64 bytes = update_check.archive_bytes;
  const std::string digest = update_check.sha256;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = digest;
  // Replaces one digit with a different one whatever it was, so the result is still 64 hex digits
  // and always wrong.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  const struct {
    const char* name;
    s64 bytes;
    std::string sha256;
    Update_Install_State state;
    std::string message;
  } rows[] = {
      {"size one byte over", bytes + 1, digest, Update_Install_State::FAILED,
       "The download is " + std::to_string(bytes) + " bytes but the manifest says " + std::to_string(bytes + 1) +
           "."},
      {"size one byte under", bytes - 1, digest, Update_Install_State::FAILED,
       "The download is " + std::to_string(bytes) + " bytes but the manifest says " + std::to_string(bytes - 1) +
           "."},
      {"digest in upper case", bytes, upper, Update_Install_State::STAGED, ""},
      {"wrong digest", bytes, wrong, Update_Install_State::FAILED,
       "The download did not match its checksum and was discarded."},
      {"digest one digit short", bytes, digest.substr(1), Update_Install_State::FAILED,
       "The download did not match its checksum and was discarded."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    update_install_reset();
    log_.clear();
    // The served file stays the same for all rows; only what the manifest claims about it changes.
    update_check.archive_bytes = row.bytes;
    update_check.sha256 = row.sha256;
    EXPECT_EQ(run_install(), update_install_state_name(row.state));
    EXPECT_EQ(update_installer.message, row.message);
    // Holds for the staged row too: the archive is removed after a good unpacking as well as after
    // a failed verification.
    EXPECT_FALSE(fs::exists(update_install_staging_root() + "/" + name));
    EXPECT_EQ(update_install_has_staged_update(), row.state == Update_Install_State::STAGED);
    const bool mismatch = row.message == "The download did not match its checksum and was discarded.";
    // The expected digest is logged as the manifest gave it, so the short row shows 63 digits,
    // while the actual one is the file's own in lower case.
    EXPECT_EQ(log_.count_containing("Update archive checksum mismatch.\n  expected " + row.sha256 +
                                    "\n  actual   " + digest),
              mismatch ? 1u : 0u);
  }
}

TEST_F(Update_Staging, ArchivesThatWouldWriteOutsideTheStagingFolderFailToExtract) {
  ASSERT_TRUE(server_.ok());
  // Several rows aim at this same path. From the staging folder "../escaped" leads to it, and a
  // link at quorls/out pointing to "../.." climbs out of quorls and then out of the staging
  // folder, ending in the game root as well.
  const std::string outside = root_.path("escaped");
  const struct {
    const char* name;
    std::vector<Staging_Test_Entry> extra;
  } rows[] = {
      {"a ../ entry", {{Staging_Test_Entry::FILE, "../escaped", "x"}}},
      {"an absolute entry", {{Staging_Test_Entry::FILE, outside, "x"}}},
      {"an absolute symlink and a file through it",
       {{Staging_Test_Entry::SYMLINK, "quorls/out", root_.root()},
        {Staging_Test_Entry::FILE, "quorls/out/escaped", "x"}}},
      {"a climbing symlink and a file through it",
       {{Staging_Test_Entry::SYMLINK, "quorls/out", "../.."}, {Staging_Test_Entry::FILE, "quorls/out/escaped", "x"}}},
      {"a symlink inside and a file through it",
       {{Staging_Test_Entry::SYMLINK, "quorls/out", "bin"}, {Staging_Test_Entry::FILE, "quorls/out/escaped", "x"}}},
  };
  // The complete content of the game root before an install. Comparing the whole set catches a
  // stray file under any name; the staging folder is the one addition allowed.
  const std::set<std::string> before = {"data", "logs", "served"};
  const Staging_Test_Format formats[] = {Staging_Test_Format::TAR_GZ, Staging_Test_Format::ZIP};
  for (const auto& row : rows) {
    for (Staging_Test_Format format : formats) {
      const std::string name = format == Staging_Test_Format::ZIP ? "quorls-0-2-0.zip" : "quorls-0-2-0.tar.gz";
      SCOPED_TRACE(std::string(row.name) + " in " + name);
      update_install_reset();
      std::vector<Staging_Test_Entry> entries = staging_test_release();
      // The extra entries follow a complete release, so the executable may already be unpacked
      // when they are reached. The install must still fail and must not count as staged.
      entries.insert(entries.end(), row.extra.begin(), row.extra.end());
      publish(name, format, entries);
      EXPECT_EQ(run_install(), "FAILED");
      EXPECT_EQ(update_installer.message, "The update archive could not be extracted.");
      EXPECT_FALSE(update_install_has_staged_update());
      // The archive stays for inspection; nothing lands beside the staging folder or above it.
      EXPECT_TRUE(fs::exists(update_install_staging_root() + "/" + name));
      std::set<std::string> expected = before;
      expected.insert(".torvane-update-staging");
      EXPECT_EQ(staging_test_names(root_.root()), expected);
      EXPECT_FALSE(fs::exists(fs::path(root_.root()).parent_path() / "escaped"));
      // Where the last row's file would land if the link to "bin" were followed. Even a link that
      // stays inside the staging folder may not be written through.
      EXPECT_FALSE(fs::exists(update_install_staging_root() + "/quorls/bin/escaped"));
      fs::remove(archive_path(name));
    }
  }
}

TEST_F(Update_Staging, BeginAndWorkerFailuresSayWhy) {
  ASSERT_TRUE(server_.ok());
  // No accepted manifest: refused at once, no worker.
  update_check.base_url = server_.base_url();
  update_install_begin();
  // Checked without waiting: a refusal happens inside begin, before a thread exists.
  EXPECT_FALSE(update_installer.running);
  EXPECT_EQ(update_install_state_name(update_install_state()), "FAILED");
  EXPECT_EQ(update_installer.message,
            "This release predates the update manifest, so it cannot be verified. Download it manually.");

  // Not on the server.
  publish("quorls-0-2-0.tar.gz", Staging_Test_Format::TAR_GZ, staging_test_release());
  // Only the name changes after publishing, so the manifest is otherwise valid and the missing
  // file is the one reason to fail.
  update_check.archive = "quorls-0-3-0.tar.gz";
  EXPECT_EQ(run_install(), "FAILED");
  // Both results are named because they differ here: the transfer itself succeeded as far as curl
  // is concerned, and the status is what reports the missing file.
  EXPECT_EQ(update_installer.message, "Download failed (HTTP 404, curl OK).");
  EXPECT_FALSE(fs::exists(update_install_staging_root() + "/quorls-0-3-0.tar.gz"));

  // A release whose "bin" is not under "quorls".
  publish("quorls-0-2-1.zip", Staging_Test_Format::ZIP,
          {{Staging_Test_Entry::FOLDER, "bin", ""}, {Staging_Test_Entry::FILE, "bin/quorls", "new client"}});
  // Begun without a reset in between, which also shows that an install can start from FAILED.
  EXPECT_EQ(run_install(), "FAILED");
  EXPECT_EQ(update_installer.message, "The update archive did not contain the expected files.");
  // Unlike an archive that fails to extract, one that unpacks to the wrong layout is not kept.
  EXPECT_FALSE(fs::exists(update_install_staging_root() + "/quorls-0-2-1.zip"));
  EXPECT_FALSE(update_install_has_staged_update());

  // The staging folder's name taken by a file: the write probe fails before any worker starts.
  fs::remove_all(update_install_staging_root());
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // install begins.
  std::ofstream(update_install_staging_root()) << "in the way";
  update_install_begin();
  EXPECT_FALSE(update_installer.running);
  EXPECT_EQ(update_install_state_name(update_install_state()), "FAILED");
  EXPECT_EQ(update_installer.message,
            root_.path("bin") +
                " is not writable. Run the installer as an administrator, or download the update manually.");
}

TEST_F(Update_Staging, CancelDuringTheDownloadReturnsToIdleAndTheInstallCanBeginAgain) {
  const std::string slow = "quorls-0-2-0.tar.gz";
  // A fatal assertion inside the helper returns from the helper alone; this wrapper ends the test
  // as well, since nothing below makes sense without a running download.
  ASSERT_NO_FATAL_FAILURE(begin_slow_download(slow));
  EXPECT_TRUE(update_install_busy());
  EXPECT_EQ(update_installer.progress.total.load(), update_check.archive_bytes);
  update_install_cancel();
  ASSERT_TRUE(wait_for_end());
  // IDLE with no message sets a cancelled download apart from a failed one.
  EXPECT_EQ(update_install_state_name(update_install_state()), "IDLE");
  EXPECT_EQ(update_installer.message, "");
  EXPECT_FALSE(update_installer.staged_this_run);
  EXPECT_FALSE(fs::exists(update_install_staging_root() + "/" + slow));

  // Begun again (an undripped release this time), it stages.
  publish("quorls-0-2-1.tar.gz", Staging_Test_Format::TAR_GZ, staging_test_release());
  // No reset comes before this run, so the cancel request from the first must not stop the second.
  EXPECT_EQ(run_install(), "STAGED");
  EXPECT_EQ(staging_test_read(update_install_marker_path()), "quorls-0-2-1.tar.gz");
}

// Quit during a slow download: the transfer is aborted and the worker joined at once; nothing of
// the archive is left.
TEST_F(Update_Staging, StoppingTheWorkersAtQuitEndsADownloadAtOnce) {
  const std::string slow = "quorls-0-2-0.tar.gz";
  ASSERT_NO_FATAL_FAILURE(begin_slow_download(slow));
  const auto t0 = std::chrono::steady_clock::now();
  update_workers_stop();
  // The bound is well below the ten seconds the other waits allow, so a stop that sat out a
  // stalled transfer would show.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Nothing polls between the stop and this check, so the stop itself has to join the worker and
  // lower the flag.
  EXPECT_FALSE(update_installer.running);
  EXPECT_FALSE(update_installer.worker.joinable());
  EXPECT_FALSE(fs::exists(update_install_staging_root() + "/" + slow));
  // Transfers are allowed again after the stop, so that later tests in the same process can
  // download.
  http_allow_transfers();
}

TEST(Update_Staging_State, NamesAndBusyPhases) {
  const struct {
    Update_Install_State state;
    const char* name;
    bool busy;
  } rows[] = {
      {Update_Install_State::IDLE, "IDLE", false},         {Update_Install_State::DOWNLOADING, "DOWNLOADING", true},
      {Update_Install_State::VERIFYING, "VERIFYING", true}, {Update_Install_State::UNPACKING, "UNPACKING", true},
      {Update_Install_State::STAGED, "STAGED", false},     {Update_Install_State::FAILED, "FAILED", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The state is set with no worker running, which shows that busy follows the state and not the
    // running flag.
    update_install_set_state(row.state);
    EXPECT_EQ(update_install_state_name(row.state), row.name);
    EXPECT_EQ(update_install_busy(), row.busy);
  }
  // This test has no fixture to clean up after it, and the last row would otherwise leave FAILED
  // behind for the next test.
  update_install_reset();
}

}  // namespace
