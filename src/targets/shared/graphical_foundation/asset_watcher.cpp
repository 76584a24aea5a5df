/*
 * Reloads shaders and other assets while the program runs, whenever something under the data
 * directory changes. start_asset_watcher sets up one file-wide watcher with a callback, and
 * asset_watcher_poll processes its changes for as long as asset_watcher_running is set. The
 * callback drops pure removals, announces the file on screen, and sends .hlsl files to a shader
 * rebuild and the rest to the asset catalog. Failures are shown on screen as well as logged.
 * Stopping releases the watcher and clears the flag, after which polling does nothing.
 */
#include "targets/shared/graphical_foundation/asset_watcher.h"

#include <string>
#include <string_view>

#include "engine/assert.h"
#include "engine/assets/catalog/asset_catalog.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/shader.h"
#include "engine/startup.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_startup.h"

// start_asset_watcher calls through this pointer, so a function with the same signature can stand
// in for the real initialisation.
bool (*asset_watcher_file_watcher_init)(File_Watcher*, File_Change_Callback, void*,
                                        const File_Watcher_Settings&) = file_watcher_init;

namespace {

File_Watcher asset_file_watcher;

constexpr vec4 ANNOUNCEMENT_COLOUR = {0.8f, 0.8f, 0.8f, 1};
constexpr vec4 FAILURE_COLOUR = {1, 0.25f, 0.25f, 1};

// Rebuilt on a shader change, in this order.
constexpr const char* SHADER_PROGRAMS[] = {"textured_quad", "render_target_quad", "panel", "text",
                                           "fog",           "chunk",              "line"};

void show(std::string_view text, vec4 colour) { CLIENT_HOOK(push_screen_message, text, colour); }

struct Path_Parts {
  std::string_view directory, base_name, extension, file_name;
};

// Splits at the last slash and then at the last dot of the file name: "data/ui/panel.old.png"
// gives directory "data/ui", base name "panel.old" and extension "png". A missing slash or dot
// leaves the directory or extension empty. The parts are views into path, so they must not outlive
// it.
Path_Parts split_path(std::string_view path) {
  Path_Parts parts;
  const size_t slash = path.find_last_of('/');
  parts.directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  parts.file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = parts.file_name.find_last_of('.');
  parts.base_name = dot == std::string_view::npos ? parts.file_name : parts.file_name.substr(0, dot);
  parts.extension = dot == std::string_view::npos ? std::string_view() : parts.file_name.substr(dot + 1);
  return parts;
}

// Joins the names of the set bits in table order, so ADDED with MODIFIED reads "added|modified".
// Bits outside the table are ignored, and "none" is returned when nothing matched.
std::string event_names(u32 events) {
  struct Name {
    u32 bit;
    const char* name;
  };
  static constexpr Name NAMES[] = {{File_Event::ADDED, "added"},         {File_Event::MODIFIED, "modified"},
                                   {File_Event::MOVED_FROM, "moved_from"}, {File_Event::MOVED_TO, "moved_to"},
                                   {File_Event::ATTRIBUTES, "attributes"}, {File_Event::REMOVED, "removed"}};
  std::string text;
  for (const Name& n : NAMES) {
    if (!(events & n.bit)) continue;
    if (!text.empty()) text += '|';
    text += n.name;
  }
  return text.empty() ? std::string("none") : text;
}

void reload_shaders(std::string_view path) {
  // A Slang session keeps the modules it has loaded, so a fresh one is needed before the changed
  // source is compiled. Without it nothing is recompiled.
  if (!shader_manager_recreate_session()) {
    log_error(Log_Subsystem::SHADER,
              "Shader hot reload: failed to recreate the Slang session after '%' changed; keeping last-good shaders.",
              path);
    return;
  }
  bool all_compiled = true;
  // Every listed program is compiled whichever file changed, so an edit to a source shared by
  // several reaches them all; path only serves the messages.
  for (const char* program : SHADER_PROGRAMS) {
    Shader* shader = get_or_init_shader(program);
    std::string error;
    // A shader that could not be obtained counts as a failure too. Its error text is empty, so the
    // screen message falls back to "see log".
    if (shader && compile_shader(shader, &error)) continue;
    all_compiled = false;
    // When the error has no newline, find returns npos and substr keeps the whole text.
    const std::string_view first_line = std::string_view(error).substr(0, error.find('\n'));
    show(tprint("Shader '%' failed to compile: %", program, first_line.empty() ? "see log" : first_line),
         FAILURE_COLOUR);
    log_warning(Log_Subsystem::SHADER, "Shader hot reload: '%' failed to compile; keeping its last-good pipeline.",
                program);
  }
  // Runs even after a compile failure, so the programs that did compile still take effect. The
  // success line can therefore report all_compiled=false.
  if (renderer_reload_shader_pipelines()) {
    log_info(Log_Subsystem::SHADER, "Hot reloaded shaders from '%' (all_compiled=%).", path, all_compiled);
  } else {
    const std::string text = tprint("Shader hot reload: failed to rebuild pipelines after '%' changed.", path);
    show(text, FAILURE_COLOUR);
    log_error(Log_Subsystem::SHADER, "%", text);
  }
}

void reload_asset(std::string_view path, const Path_Parts& parts) {
  // There are three outcomes: an extension without a handler is noted only in the verbose log, a
  // reload is logged, and a failed reload is also shown on screen.
  const Asset_Catalog_Reload result = asset_catalog_reload(path);
  if (!result.handled) {
    log_verbose(Log_Subsystem::RENDERER, "Asset watcher: no reload handler for extension '%' ('%').", parts.extension,
                path);
  } else if (result.reloaded) {
    log_info(Log_Subsystem::RENDERER, "Hot reloaded % '%'.", result.kind, parts.base_name);
  } else {
    show(tprint("Hot reload failed for % '%'.", result.kind, parts.base_name), FAILURE_COLOUR);
    log_error(Log_Subsystem::RENDERER, "Hot reload failed for % '%'.", result.kind, path);
  }
}

}  // namespace

bool start_asset_watcher() {
  quorls_assert(runtime_assets_initialized, "start_asset_watcher: the runtime assets are not initialized.");
  quorls_assert(startup_phase.load() == Startup_Phase::INITIALIZING,
                "start_asset_watcher: only valid during INITIALIZING.");
  File_Watcher_Settings settings;
  settings.events = File_Event::ALL_EVENTS;
  settings.merge_seconds = 0.1;
  settings.recursive = true;
  settings.buffer_bytes = 8000;
  if (!asset_watcher_file_watcher_init(&asset_file_watcher, asset_file_watcher_callback, nullptr, settings)) {
    // Resets the watcher to its empty state after a failed start. The running flag is not set on
    // this path.
    asset_file_watcher = File_Watcher{};
    log_error(Log_Subsystem::CONTENT, "Could not initialize the development asset watcher.");
    return false;
  }
  asset_watcher_running = true;
  // Failing to add the directory only logs a warning and the start still returns true; false is
  // kept for a watcher that could not be initialised.
  if (!file_watcher_add_directory(&asset_file_watcher, game_path("data"))) {
    log_warning(Log_Subsystem::CONTENT, "Could not watch the data directory; asset hot reload is disabled.");
  }
  return true;
}

void asset_file_watcher_callback(const File_Change& change, void*) {
  const std::string_view path = change.full_path;
  log_verbose(Log_Subsystem::RENDERER, "Asset watcher event: % (events=%)", path, event_names(change.events));
  // A file moved away is gone from its path as much as a deleted one (editors that save by
  // renaming a temporary file leave exactly that behind).
  constexpr u32 GONE = File_Event::REMOVED | File_Event::MOVED_FROM;
  constexpr u32 PRESENT = File_Event::ADDED | File_Event::MODIFIED | File_Event::MOVED_TO;
  // Merged events can hold both kinds. REMOVED with ADDED means the file was replaced, so it is
  // reloaded; REMOVED alone leaves nothing to load. ATTRIBUTES alone is in neither set and goes on
  // to a reload.
  if ((change.events & GONE) && !(change.events & PRESENT)) {
    log_verbose(Log_Subsystem::RENDERER, "Asset watcher: ignoring pure removal of '%'.", path);
    return;
  }
  const Path_Parts parts = split_path(path);
  show(tprint("Asset changed: %", parts.file_name), ANNOUNCEMENT_COLOUR);
  if (parts.extension == "hlsl") {
    reload_shaders(path);
  } else {
    reload_asset(path, parts);
  }
}

void asset_watcher_poll() {
  if (!asset_watcher_running) return;
  file_watcher_process_changes(&asset_file_watcher);
}

void stop_asset_watcher() {
  // Released before the assignment overwrites it, because the release works on the state that the
  // reset discards.
  file_watcher_release(&asset_file_watcher);
  asset_file_watcher = File_Watcher{};
  asset_watcher_running = false;
}
