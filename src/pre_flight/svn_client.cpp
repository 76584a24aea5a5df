/*
 * Finds a Subversion client able to read a password from its standard input and decides whether
 * the stage needs one at all. Candidates from the fixed list and then PATH are filtered, resolved
 * and probed in order, and the result is kept in svn_stage, whose executable the staged checkout
 * later runs. Entering detects once; after that the window's button only sets a flag, and the next
 * tick that still needs a client detects again. A data folder outside any working copy passes the
 * stage without a client.
 */
#include "pre_flight/svn_client.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/file_io.h"
#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/preferences/preferences_folder.h"
#include "imgui.h"
#include "pre_flight/child_process.h"
#include "pre_flight/secure_text.h"

Svn_Stage_State svn_stage;
std::vector<std::string> svn_standard_candidates = {"/usr/bin/svn", "/usr/local/bin/svn"};

std::string_view svn_status_name(Svn_Status status) {
  switch (status) {
    case Svn_Status::NOT_FOUND: return "NOT_FOUND";
    case Svn_Status::UNSUPPORTED: return "UNSUPPORTED";
    case Svn_Status::BROKEN: return "BROKEN";
    case Svn_Status::AVAILABLE: return "AVAILABLE";
  }
  return "UNKNOWN";
}

// Unity build: the file's own helpers carry the svn_ prefix.
// `directory` and `name` joined by one "/" (a trailing "/" of the directory is not doubled).
static std::string svn_join(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  // Dropping the slash also makes "/" work: it becomes empty here, and joined with ".svn" gives
  // "/.svn". An empty directory would give the same result, so callers rule it out first.
  if (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += '/';
  joined += name;
  return joined;
}

// The bytes a candidate path must not hold (NUL, tab, line feed, carriage return, double quote).
static bool svn_has_refused_byte(std::string_view path) {
  for (char c : path) {
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == '"') return true;
  }
  return false;
}

// An unset variable and one set to nothing look the same to the caller.
std::string svn_environment_string(const char* name) {
  const char* value = getenv(name);
  return value ? std::string(value) : std::string();
}

bool svn_path_is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool svn_paths_equal(std::string_view a, std::string_view b) { return a == b; }

std::string svn_data_directory() { return data_path("data"); }

// For "/game/data" the walk tests "/game/data/.svn", "/game/.svn" and "/.svn", then returns false.
// Folders above count because Subversion keeps a single ".svn" at the root of a working copy,
// which may lie higher than the data folder.
bool svn_data_is_working_copy() {
  std::string dir = svn_data_directory();
  if (dir.empty()) return false;
  // Every round drops the last component; at "/" the parent is the folder itself and the walk ends.
  for (;;) {
    if (directory_exists(svn_join(dir, ".svn"))) return true;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    // Only a relative path gets here; its walk stops at its first component.
    if (slash == std::string::npos) return false;
    // The slash is kept so that the parent of "/game" is "/" and not an empty text; the loop above
    // strips it again in the next round.
    std::string parent = dir.substr(0, slash + 1);
    if (svn_paths_equal(parent, dir)) return false;
    dir = std::move(parent);
  }
}

// Appends the resolved path, or silently nothing when a test fails. The list therefore holds
// absolute paths of regular, executable files, each once, in the order they were offered.
void svn_add_candidate(std::vector<std::string>* list, std::string_view path) {
  if (path.empty()) return;
  if (!svn_path_is_absolute(path)) return;
  if (svn_has_refused_byte(path)) return;
  const std::string text(path);
  struct stat info {};
  // stat follows links, so a link to a program passes. The regular-file test is needed because a
  // folder can carry execute permission too and would pass the access test below.
  if (stat(text.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (access(text.c_str(), X_OK) != 0) return;
  char resolved[PATH_MAX];
  if (!realpath(text.c_str(), resolved) || resolved[0] == '\0') return;
  std::string full(resolved);
  // A link may lead to a name the filter above would have refused; that name is what would run.
  if (svn_has_refused_byte(full)) return;
  // Compared after resolving, so one program reached by two names is probed once: where "/bin"
  // links to "/usr/bin", a PATH entry "/bin" adds nothing new after "/usr/bin/svn".
  for (const std::string& entry : *list) {
    if (svn_paths_equal(entry, full)) return;
  }
  list->push_back(std::move(full));
}

// The order is the preference, since svn_detect takes the first usable candidate: the fixed places
// come before PATH.
std::vector<std::string> svn_collect_candidates() {
  std::vector<std::string> list;
  for (const std::string& candidate : svn_standard_candidates) svn_add_candidate(&list, candidate);
  const std::string path = svn_environment_string("PATH");
  size_t start = 0;
  // For "/a:/b" (5 bytes) the rounds cover 0 to 2 and 3 to 5, then start is 6 and the loop ends.
  // With "<=", an empty PATH or a trailing ":" gives one more round with an empty entry, which is
  // skipped.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view entry = std::string_view(path).substr(start, end - start);
    // Relative entries would make the search depend on the working directory: never searched.
    if (!entry.empty() && svn_path_is_absolute(entry)) svn_add_candidate(&list, svn_join(entry, "svn"));
    start = end + 1;
  }
  return list;
}

// Looks for the option itself in the client's help text instead of comparing version numbers. The
// caller waits for the child, up to 5000 ms.
Svn_Status svn_probe(const std::string& executable) {
  const std::string argv[] = {executable, "help", "checkout", "-v"};
  const Child_Run run = child_run_capture(argv, 5000);
  // Not started, killed at the time-out, a non-zero code or ended by a signal.
  if (!run.succeeded()) return Svn_Status::BROKEN;
  constexpr std::string_view OPTION = "--password-from-stdin";
  if (run.out.find(OPTION) != std::string::npos || run.err.find(OPTION) != std::string::npos) {
    return Svn_Status::AVAILABLE;
  }
  return Svn_Status::UNSUPPORTED;
}

// The first usable client ends the search, and later candidates are not run. Without one,
// UNSUPPORTED outranks BROKEN whatever the order: a broken client followed by an old one reports
// UNSUPPORTED, so the user is told to upgrade. No candidates at all gives the default, NOT_FOUND.
Svn_Detection svn_detect() {
  const std::vector<std::string> candidates = svn_collect_candidates();
  if (candidates.empty()) return {};
  bool any_unsupported = false;
  bool any_broken = false;
  for (const std::string& candidate : candidates) {
    const Svn_Status status = svn_probe(candidate);
    if (status == Svn_Status::AVAILABLE) {
      log_info(Log_Subsystem::CONTENT, "Preflight resolved SVN to '%'.", candidate);
      return {Svn_Status::AVAILABLE, candidate};
    }
    if (status == Svn_Status::UNSUPPORTED) any_unsupported = true;
    if (status == Svn_Status::BROKEN) any_broken = true;
  }
  if (any_unsupported) return {Svn_Status::UNSUPPORTED, {}};
  if (any_broken) return {Svn_Status::BROKEN, {}};
  return {};
}

void stage_svn_detect() {
  log_info(Log_Subsystem::CONTENT, "SVN detection started.");
  const Svn_Detection detection = svn_detect();
  // Replaced on every detection, also with an empty text, so a path found earlier does not outlive
  // a failed new search.
  pre_flight_set_string(&svn_stage.executable, detection.executable);
  svn_stage.status = detection.status;
  const std::string_view shown = svn_stage.executable.empty() ? std::string_view("<none>") : svn_stage.executable;
  log_info(Log_Subsystem::CONTENT, "SVN detection completed: status=% executable=%", svn_status_name(svn_stage.status),
           shown);
}

// A hand-installed data folder: no client is needed.
static bool svn_data_is_plain_folder(const std::string& data) {
  // The working-copy test looks at the folders above as well, so a data folder inside a
  // checked-out game tree does not count as hand-installed.
  return directory_exists(data) && !svn_data_is_working_copy();
}

void stage_svn_enter() {
  const std::string data = svn_data_directory();
  if (svn_data_is_plain_folder(data)) {
    log_info(Log_Subsystem::CONTENT,
             "SVN preflight skipped: data directory exists and is not an SVN working-copy root at %.", data);
    return;
  }
  if (svn_data_is_working_copy()) {
    log_info(Log_Subsystem::CONTENT, "SVN preflight will inspect the existing data working copy at %.", data);
  } else {
    log_info(Log_Subsystem::CONTENT, "SVN preflight requires checkout: data directory missing at %.", data);
  }
  stage_svn_detect();
}

Pre_Flight_Result stage_svn_tick() {
  // Looked up on disk again at each tick, so a data folder copied into place while the stage waits
  // lets it pass without a client.
  if (svn_data_is_plain_folder(svn_data_directory())) return Pre_Flight_Result::PASSED;
  if (pre_flight_state.exit_requested) return Pre_Flight_Result::EXIT;
  if (svn_stage.redetect_requested) {
    // Cleared before detecting, so one click leads to one detection.
    svn_stage.redetect_requested = false;
    stage_svn_detect();
  }
  return svn_stage.status == Svn_Status::AVAILABLE ? Pre_Flight_Result::PASSED : Pre_Flight_Result::PENDING;
}

void stage_svn_ui() {
  // Texts go through "%s": a path may hold a '%'.
  const std::string intro =
      svn_data_is_working_copy()
          ? tprint("% uses SVN to check the existing game-data working copy for updates:", CLIENT_PRODUCT_NAME)
          : tprint("% needs its game data before it can start. It will check out a local SVN working copy into:",
                   CLIENT_PRODUCT_NAME);
  ImGui::TextWrapped("%s", intro.c_str());
  ImGui::TextWrapped("%s", svn_data_directory().c_str());
  ImGui::Spacing();
  // Stays null for AVAILABLE, where there is no problem to explain and no text is drawn.
  const char* message = nullptr;
  switch (svn_stage.status) {
    case Svn_Status::NOT_FOUND:
      message =
          "The Subversion command-line client (svn) is not installed in a standard location or an absolute PATH "
          "entry. Install it, then check again.";
      break;
    case Svn_Status::UNSUPPORTED:
      message =
          "An SVN installation was found, but it is too old. SVN 1.10 or newer is required so the password can be "
          "passed through stdin instead of exposed in process arguments.";
      break;
    case Svn_Status::BROKEN:
      message = "SVN was found, but it did not respond correctly. Check the installation, then retry.";
      break;
    case Svn_Status::AVAILABLE: break;
  }
  if (message) ImGui::TextWrapped("%s", message);
  ImGui::Spacing();
  if (ImGui::Button("Check Again")) svn_stage.redetect_requested = true;
  ImGui::SameLine(0.0f, -1.0f);
  if (ImGui::Button("Exit##preflight-svn")) pre_flight_state.exit_requested = true;
}

void stage_svn_deinit() {
  pre_flight_free_string(&svn_stage.executable);
  // Back to the initial state, status NOT_FOUND and no pending request, so running this twice is
  // harmless.
  svn_stage = Svn_Stage_State{};
}
