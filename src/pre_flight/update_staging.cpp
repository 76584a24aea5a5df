// The staging half of the update install: begin, poll and cancel on the frame thread, and the
// worker that downloads, verifies and unpacks the release into the staging folder.
// State: `update_installer`; the frame thread owns running, message and the thread object; the
// worker writes the state word and the progress record, and its pending message, which the frame
// thread reads only after the acquire-load of `done` saw the worker end.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/paths.h"
#include "pre_flight/update_check.h"
#include "pre_flight/update_install.h"

namespace {

constexpr std::string_view UPDATE_STAGING_FOLDER = ".torvane-update-staging";
// The top folder expected inside the archive. update_install_layout spells the same name as its
// own literal, so the two must change together.
constexpr std::string_view UPDATE_STAGED_TOP_FOLDER = "quorls";
// 64 * 1024 = 65536 bytes, the block size libarchive reads the archive file with.
constexpr size_t UPDATE_EXTRACT_BLOCK_BYTES = 64 * 1024;

bool staging_write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the result is taken flushes the buffer, so a write error that shows only at the
  // flush (a full disk) still turns the result false.
  out.close();
  return static_cast<bool>(out);
}

// Lets the manifest spell its digest in either case: "AB" equals "ab". Only A to Z are folded, and
// texts of different length never match.
bool staging_hex_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); i++) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Whether a symlink's target could lead out of the staging folder: an absolute target or one
// with a ".." part. Targets without either only ever name entries below the link's own folder,
// even through other links, so no chain of links can climb out.
bool staging_symlink_target_unsafe(std::string_view target) {
  if (target.empty() || target.front() == '/') return true;
  size_t start = 0;
  // Compares whole parts: "a/.." yields "a" and then "..", which is refused, while "a..b" is one
  // harmless part. The "<=" lets a target ending in "/" yield a last empty part, for which substr
  // at the very end is still valid.
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    if (target.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string_view update_install_state_name(Update_Install_State state) {
  switch (state) {
    case Update_Install_State::IDLE: return "IDLE";
    case Update_Install_State::DOWNLOADING: return "DOWNLOADING";
    case Update_Install_State::VERIFYING: return "VERIFYING";
    case Update_Install_State::UNPACKING: return "UNPACKING";
    case Update_Install_State::STAGED: return "STAGED";
    case Update_Install_State::FAILED: return "FAILED";
  }
  return "UNKNOWN";
}

Update_Install_State update_install_state() { return update_installer.state.load(); }
void update_install_set_state(Update_Install_State state) { update_installer.state.store(state); }

// Covers the states the worker passes through. The worker can leave them before
// update_install_poll has joined it, so this may be false while `running` is still true.
bool update_install_busy() {
  const Update_Install_State state = update_install_state();
  return state == Update_Install_State::DOWNLOADING || state == Update_Install_State::VERIFYING ||
         state == Update_Install_State::UNPACKING;
}

void update_install_clear_message() { update_installer.message.clear(); }

// For the frame thread, since it writes `message` directly. The worker reports through
// update_install_fail_from_worker instead.
void update_install_fail(std::string_view message) {
  update_installer.message = std::string(message);
  update_install_set_state(Update_Install_State::FAILED);
}

// The worker's text is copied to the heap: its temporary storage ends with the thread.
void update_install_fail_from_worker(std::string_view message) {
  // Kept apart from `message`, which belongs to the frame thread; update_install_poll moves it
  // over once the worker has been joined.
  update_installer.pending_message = std::string(message);
  update_install_set_state(Update_Install_State::FAILED);
}

std::string update_install_staging_root() { return game_path(UPDATE_STAGING_FOLDER); }

std::string update_install_marker_path() { return update_install_staging_root() + "/READY"; }

// The marker's existence alone decides; its content is not read. The link itself is examined
// rather than its target, and a lookup that fails counts as no staged update.
bool update_install_has_staged_update() {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(update_install_marker_path(), error));
}

// With `remove` the folder goes entirely; without it an empty one is left. Errors are swallowed,
// so callers learn nothing about a partial removal.
void update_install_clear_staging(const std::string& folder, bool remove) {
  namespace fs = std::filesystem;
  std::error_code error;
  // A missing folder is left missing even when `remove` is false, which is why the worker creates
  // it before calling this.
  if (!fs::exists(fs::symlink_status(folder, error))) return;
  fs::remove_all(folder, error);
  if (!remove) fs::create_directories(folder, error);
}

// Tests by really writing a small file, since permission bits alone do not show a read-only mount.
// The staging folder it creates stays behind.
bool update_install_install_root_is_writable() {
  namespace fs = std::filesystem;
  const std::string folder = update_install_staging_root();
  std::error_code error;
  fs::create_directories(folder, error);
  if (!fs::is_directory(folder, error)) return false;
  const std::string probe = tprint("%/.write-probe", folder);
  const bool written = staging_write_file(probe, "ok");
  fs::remove(probe, error);
  return written;
}

void update_install_begin() {
  Update_Installer& installer = update_installer;
  // Also guards the thread object: assigning a new thread over one that is still joinable would
  // terminate the process.
  if (installer.running) return;
  // Set only once a manifest's signature and fields were accepted. A version found through the
  // listing leaves it false, as there is no size or digest to check a download against.
  if (!update_check.have_manifest) {
    update_install_fail(
        "This release predates the update manifest, so it cannot be verified. Download it manually.");
    return;
  }
  update_install_clear_message();
  installer.pending_message.clear();
  if (!update_install_install_root_is_writable()) {
    update_install_fail(tprint(
        "% is not writable. Run the installer as an administrator, or download the update manually.",
        game_path("bin")));
    return;
  }
  // Reset before the thread exists. A cancel request left from an earlier run would otherwise
  // count against this one, and the total starts at the manifest's size.
  installer.progress.downloaded.store(0);
  installer.progress.total.store(update_check.archive_bytes);
  installer.progress.cancel_requested.store(0);
  update_install_set_state(Update_Install_State::DOWNLOADING);
  // Must come before the thread starts: stored afterwards, it could erase the worker's own true,
  // and update_install_poll would wait forever. Relaxed is enough because starting a thread
  // already orders earlier writes before its work.
  installer.done.store(false, std::memory_order_relaxed);
  bool started = true;
  try {
    installer.worker = std::thread([] {
      set_temporary_storage_size(TEMPORARY_STORAGE_WORKER_SIZE);
      update_install_worker();
      update_installer.done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) {
    // Replaces the DOWNLOADING set above; `running` is still false, so another attempt can begin.
    update_install_fail("Could not start the update thread.");
    return;
  }
  installer.running = true;
}

void update_workers_stop() {
  Update_Installer& installer = update_installer;
  const bool check_running = update_check.worker.joinable();
  const bool install_running = installer.worker.joinable();
  if (!check_running && !install_running) return;
  // Asked for before the joins, so that quitting does not wait for a long transfer to finish by
  // itself.
  http_request_stop_all();
  if (check_running) update_check.worker.join();
  if (install_running) {
    installer.worker.join();
    installer.running = false;
  }
}

void update_install_poll() {
  Update_Installer& installer = update_installer;
  if (!installer.running) return;
  if (!installer.done.load(std::memory_order_acquire)) return;
  // The worker has stored `done` as its last step, so this join returns almost at once and does
  // not hold up the frame.
  if (installer.worker.joinable()) installer.worker.join();
  installer.running = false;
  if (!installer.pending_message.empty()) {
    installer.message = std::move(installer.pending_message);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    installer.pending_message.clear();
  }
  // Reached once per run, because `running` was just cleared and the next poll returns at the top.
  if (update_install_state() == Update_Install_State::STAGED) {
    installer.staged_this_run = true;
    log_info(Log_Subsystem::NETWORK, "Update % staged; it will be applied on restart.", update_check.archive);
  }
}

// Only raises the flag. The worker ends by itself, and `running` stays true until
// update_install_poll sees that.
void update_install_cancel() {
  if (!update_installer.running) return;
  http_download_request_cancel(&update_installer.progress);
}

// Runs on the worker thread and takes the archive's name, size and digest from the finished update
// check. Each step returns on failure after setting the final state, and the marker is written
// last, so a run that stops early leaves nothing that counts as staged.
void update_install_worker() {
  namespace fs = std::filesystem;
  Update_Installer& installer = update_installer;
  const std::string staging = update_install_staging_root();
  std::error_code error;
  fs::create_directories(staging, error);
  if (!fs::is_directory(staging, error)) {
    update_install_fail_from_worker("Could not create the staging directory.");
    return;
  }
  // Also deletes an earlier READY marker, which would otherwise vouch for the half-written files
  // of this run.
  update_install_clear_staging(staging, false);

  // The name passed update_archive_name_allowed before it was stored, so it holds no "/" and the
  // path below stays inside the staging folder.
  const std::string archive_name = update_check.archive;
  const s64 manifest_bytes = update_check.archive_bytes;
  const std::string archive_path = staging + "/" + archive_name;
  const std::string url = update_check_platform_url() + archive_name;
  const Http_Download_Result download = http_download_to_file(url, archive_path, &installer.progress);
  if (!download.ok) {
    // A cancelled download also comes back as not ok; the flag tells it apart from a network
    // error, so it ends in IDLE without a message.
    if (http_download_cancel_requested(&installer.progress)) {
      update_install_set_state(Update_Install_State::IDLE);
      return;
    }
    update_install_fail_from_worker(tprint("Download failed (HTTP %, curl %).", download.response_code,
                                           http_curl_code_name(download.curl_code)));
    return;
  }

  update_install_set_state(Update_Install_State::VERIFYING);
  const std::uintmax_t size = fs::file_size(archive_path, error);
  const s64 actual_bytes = error ? 0 : static_cast<s64>(size);
  // The cheap test comes first: with 1000 bytes in the manifest and 400 on disk, the file is
  // dropped without being hashed.
  if (error || actual_bytes != manifest_bytes) {
    fs::remove(archive_path, error);
    update_install_fail_from_worker(
        tprint("The download is % bytes but the manifest says %.", actual_bytes, manifest_bytes));
    return;
  }
  const Sha256_Result hash = sha256_file(archive_path);
  if (!hash.ok) {
    fs::remove(archive_path, error);
    update_install_fail_from_worker("The download could not be hashed.");
    return;
  }
  const std::string actual_hex = sha256_to_hex(hash.digest);
  // The expected digest comes from the signed manifest, so a match ties the archive's bytes to
  // that signature.
  if (!staging_hex_equal_ignoring_case(actual_hex, update_check.sha256)) {
    fs::remove(archive_path, error);
    log_error(Log_Subsystem::NETWORK, "Update archive checksum mismatch.\n  expected %\n  actual   %",
              update_check.sha256, actual_hex);
    update_install_fail_from_worker("The download did not match its checksum and was discarded.");
    return;
  }

  update_install_set_state(Update_Install_State::UNPACKING);
  // A failed unpack may leave some files behind; without the marker they are not applied, and the
  // next run clears them.
  if (!update_install_extract(archive_path, staging)) {
    update_install_fail_from_worker("The update archive could not be extracted.");
    return;
  }
  fs::remove(archive_path, error);
  // update_install_swap_files takes its files from this folder, so an archive without it could
  // never be applied.
  if (!fs::is_directory(tprint("%/%/bin", staging, UPDATE_STAGED_TOP_FOLDER), error)) {
    update_install_fail_from_worker("The update archive did not contain the expected files.");
    return;
  }
  if (!staging_write_file(update_install_marker_path(), archive_name)) {
    update_install_fail_from_worker("Could not mark the update ready to install.");
    return;
  }
  update_install_set_state(Update_Install_State::STAGED);
}

// In-process extraction with libarchive: every entry lands under `destination` or the extraction
// fails. The destination's own path is resolved first, so a symlink above it (a linked home
// folder) is not mistaken for one inside the archive.
bool update_install_extract(const std::string& archive, const std::string& destination) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path root = fs::canonical(destination, error);
  if (error) return false;
  const std::string prefix = root.string() + "/";

  // The `struct` keyword is needed because the parameter named `archive` hides the library's type.
  struct archive* reader = archive_read_new();
  struct archive* writer = archive_write_disk_new();
  if (!reader || !writer) {
    if (reader) archive_read_free(reader);
    if (writer) archive_write_free(writer);
    return false;
  }
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  // Every path handed to the writer is absolute (the destination's), so the writer cannot refuse
  // absolute names itself: an entry's own absolute name is refused below instead.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);

  bool ok = archive_read_open_filename(reader, archive.c_str(), UPDATE_EXTRACT_BLOCK_BYTES) == ARCHIVE_OK;
  while (ok) {
    struct archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    // libarchive's codes get more negative with severity, so this lets warnings through and stops
    // on failed or fatal results.
    if (next < ARCHIVE_WARN) {
      ok = false;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || name[0] == '\0' || name[0] == '/') {
      ok = false;
      break;
    }
    // Copied first, because setting the path below replaces the entry's string that `name` points
    // into.
    const std::string entry_name = name;
    archive_entry_set_pathname(entry, (prefix + entry_name).c_str());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (hardlink[0] == '/') {
        ok = false;
        break;
      }
      // A hard link names its target from the archive's root, so it needs the same prefix as the
      // path. A symlink's target is relative to the link's own folder and is left as it is.
      archive_entry_set_hardlink(entry, (prefix + hardlink).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || staging_symlink_target_unsafe(target)) {
        ok = false;
        break;
      }
    }
    // The writer applies its ".." and symlink checks to the full path here, before any data is
    // written.
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
      ok = false;
      break;
    }
    // Read to the entry's end whatever size it announced: a streamed zip entry may announce none.
    for (;;) {
      const void* block = nullptr;
      size_t block_size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(reader, &block, &block_size, &offset);
      if (r == ARCHIVE_EOF) break;
      // The block's offset is passed on, so gaps in a sparse file keep their place.
      if (r < ARCHIVE_WARN || archive_write_data_block(writer, block, block_size, offset) < ARCHIVE_WARN) {
        ok = false;
        // Leaves only the inner loop; the false `ok` then skips the finish and ends the outer one.
        break;
      }
    }
    if (ok && archive_write_finish_entry(writer) < ARCHIVE_WARN) ok = false;
  }
  // Closing applies the postponed folder modes and times, so it can still fail and is checked
  // before the writer is freed.
  if (archive_write_close(writer) < ARCHIVE_WARN) ok = false;
  archive_write_free(writer);
  archive_read_free(reader);
  if (!ok) return false;

  // The executable must run whatever mode the archive recorded for it.
  const std::string executable = tprint("%/%/bin/quorls", root.string(), UPDATE_STAGED_TOP_FOLDER);
  struct stat info {};
  // lstat does not follow links, so chmod is applied only to a regular file. A missing executable
  // is not an error here.
  if (lstat(executable.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (chmod(executable.c_str(), 0755) != 0) return false;
  }
  return true;
}

void update_install_reset() {
  Update_Installer& installer = update_installer;
  // Joined before the fields are reset, as a live worker would still be writing them.
  if (installer.worker.joinable()) installer.worker.join();
  installer.state.store(Update_Install_State::IDLE);
  installer.running = false;
  installer.done.store(false);
  installer.progress.downloaded.store(0);
  installer.progress.total.store(0);
  installer.progress.cancel_requested.store(0);
  installer.message.clear();
  installer.pending_message.clear();
  installer.staged_this_run = false;
  installer.relaunch_requested = false;
}
