/*
 * Checks a staged working copy by running the svn client on it and moves it to the data path once
 * it proves complete. Preparation decides between a fresh start, a resume and a refusal before a
 * checkout; promotion repeats the identity checks afterwards, adds the test for local changes and
 * then renames. Each refusal leaves its reason in the data stage's message, and a failed client
 * run also leaves its output there. The client's path comes from svn_stage, so detection must have
 * found one first.
 */
#include "pre_flight/staged_checkout.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>

#include "engine/file_io.h"
#include "engine/format.h"
#include "engine/log/log.h"
#include "pre_flight/child_process.h"
#include "pre_flight/data_repository.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/svn_client.h"

namespace {

constexpr s32 SVN_INFO_TIMEOUT_MS = 5000;
constexpr s32 SVN_CLEANUP_TIMEOUT_MS = 10000;
constexpr s32 SVN_CLEAN_CHECK_TIMEOUT_MS = 10000;

// Anything at all under that name, a dangling link included: such a place is never written to.
bool staged_exists(const std::string& path) {
  // lstat examines the link itself; stat would follow it and report a dangling one as absent.
  struct stat info{};
  return lstat(path.c_str(), &info) == 0;
}

// The resolved path, or empty when it cannot be resolved.
std::string staged_realpath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then freed
  // here.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string result(resolved);
  free(resolved);
  return result;
}

}  // namespace

// The suffix is appended to the path text: "/game/data" becomes "/game/data.checkout-partial", a
// sibling in the same folder. This relies on the data path having no trailing "/", which would
// place the staging folder inside it.
std::string svn_staging_path() { return svn_data_directory() + ".checkout-partial"; }

Svn_Info_Value checkout_info_value(std::string_view item, const std::string& staging) {
  // The "--" ends the options, so the path after it cannot be taken for one.
  const std::array<std::string, 8> argv = {svn_stage.executable, "info",  "--show-item", std::string(item),
                                           "--no-newline",       "--non-interactive", "--",          staging};
  Child_Run run = child_run_capture(argv, SVN_INFO_TIMEOUT_MS);
  if (!run.succeeded()) {
    checkout_set_latest_output(run.out, run.err);
    data_stage.message = "The staged SVN working copy could not be inspected. Review the message below.";
    return {};
  }
  return {.ok = true, .value = std::string(svn_trim(run.out))};
}

// The order matters: address and root are proven before the cleanup runs, so svn never alters a
// working copy that belongs to something else. Pass cleanup as true only when resuming.
bool checkout_validate_staging(const std::string& staging, bool cleanup) {
  const Svn_Info_Value url = checkout_info_value("url", staging);
  if (!url.ok) return false;
  if (url.value != data_repository_address) {
    data_stage.message =
        tprint("The staged working copy belongs to a different URL:\n%\n\nExpected:\n%", url.value, data_repository_address);
    return false;
  }
  const Svn_Info_Value root = checkout_info_value("wc-root", staging);
  if (!root.ok) return false;
  // Both sides resolved: the client prints the root as it reached it, which may run through a link.
  const std::string full = staged_realpath(staging);
  const std::string resolved_root = staged_realpath(root.value);
  // An empty path means it could not be resolved; without the two tests, two failures would
  // compare as equal. A root of "/game" for a staging folder "/game/data.checkout-partial" is
  // refused, since the folder is then just a part of a larger working copy.
  if (full.empty() || resolved_root.empty() || !svn_paths_equal(resolved_root, full)) {
    data_stage.message = "The staged directory is not the root of its SVN working copy.";
    return false;
  }
  if (cleanup) {
    const std::array<std::string, 6> argv = {svn_stage.executable, "cleanup", "--quiet", "--non-interactive", "--",
                                             staging};
    Child_Run run = child_run_capture(argv, SVN_CLEANUP_TIMEOUT_MS);
    if (!run.succeeded()) {
      checkout_set_latest_output(run.out, run.err);
      data_stage.message = "The interrupted staged checkout could not be cleaned up. Review the message below.";
      return false;
    }
  }
  return true;
}

// svn status prints nothing for an unmodified working copy, so any text left after trimming means
// a change. With --no-ignore, files that match an ignore pattern are listed too and count as
// changes.
bool checkout_validate_staging_is_clean(const std::string& staging) {
  const std::array<std::string, 7> argv = {svn_stage.executable, "status", "--no-ignore", "--ignore-externals",
                                           "--non-interactive",  "--",     staging};
  Child_Run run = child_run_capture(argv, SVN_CLEAN_CHECK_TIMEOUT_MS);
  if (!run.succeeded()) {
    checkout_set_latest_output(run.out, run.err);
    data_stage.message = "The staged SVN working copy could not be checked for local changes.";
    return false;
  }
  const std::string_view listing = svn_trim(run.out);
  if (!listing.empty()) {
    checkout_set_latest_output(listing, {});
    data_stage.message =
        "The staged working copy contains local, switched, conflicted, ignored, or unversioned changes. Move or "
        "clean the staging directory before retrying.";
    return false;
  }
  return true;
}

// Three outcomes: a folder with ".svn" is validated and resumed, anything else under that name is
// refused, and a free name means a fresh checkout. The refused bytes are given with their length,
// 5, because the first is a NUL and would otherwise end the text at once.
Staging_Preparation checkout_prepare_staging_path(const std::string& staging) {
  // Refused although the child gets an argument array: the same bytes are refused in the
  // client's executable path, and a path that holds them is shown and logged in pieces.
  if (staging.find_first_of(std::string_view("\0\t\n\r\"", 5)) != std::string::npos) {
    data_stage.message = "The game path contains a tab or quote that this SVN launcher cannot pass safely.";
    return {};
  }
  // Tested before staged_exists, which is also true for a resumable folder and would refuse it.
  if (directory_exists(staging + "/.svn")) {
    // Cleanup is asked for because an interrupted svn run can leave the working copy locked.
    const bool valid = checkout_validate_staging(staging, true);
    return {.ok = valid, .resume = valid};
  }
  if (staged_exists(staging)) {
    data_stage.message = tprint(
        "The staging path already exists but is not a valid SVN working copy:\n%\n\nMove or remove it, then retry.",
        staging);
    return {};
  }
  return {.ok = true, .resume = false};
}

s32 checkout_promote_staging() {
  const std::string staging = svn_staging_path();
  if (!directory_exists(staging)) {
    data_stage.message = "SVN reported success but did not create the staged data directory.";
    return 2;
  }
  // A fresh checkout has not been validated yet, as preparation found nothing there. No cleanup is
  // needed after a run that reported success.
  if (!checkout_validate_staging(staging, false)) return 2;
  if (!checkout_validate_staging_is_clean(staging)) return 2;
  const std::string data = svn_data_directory();
  // This early test gives the clearer message; the rename flag below is what guarantees that
  // nothing is replaced.
  if (staged_exists(data)) {
    data_stage.message = "The data path appeared during checkout. Restart the game to use it.";
    return 2;
  }
  // Never replaces: a data folder made between the test above and here makes the rename fail.
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, data.c_str(), RENAME_NOREPLACE) != 0) {
    // A failed rename leaves the staging folder in place, so a later preparation can find it and
    // resume.
    data_stage.message = "Checkout succeeded, but the staged data directory could not be moved into place.";
    return 2;
  }
  log_info(Log_Subsystem::CONTENT, "Development data checkout complete: %", data);
  return 1;
}
