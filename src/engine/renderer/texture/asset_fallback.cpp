/*
 * Logs the first substitution for each pair of kind and id, and draws a panel summing up asset and
 * shader fallbacks. A report is hashed to a 64-bit key, and a set of keys behind one mutex decides
 * whether it is new; the size of that set is the asset count. The panel reads the shader records
 * without a lock, so it must run on the thread that records them.
 */
#include "engine/renderer/texture/asset_fallback.h"

#include <imgui.h>

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/log/log.h"
#include "engine/paths.h"

namespace {

struct Asset_Fallback_Log {
  std::mutex mutex;
  std::unordered_set<u64> logged;
};

Asset_Fallback_Log& fallback_log() {
  static Asset_Fallback_Log log;
  return log;
}

}  // namespace

u64 asset_fallback_log_key(std::string_view kind, std::string_view id) {
  u64 hash = 0xcbf29ce484222325ull;
  for (std::string_view part : {kind, id}) {
    for (char c : part) {
      // The cast keeps a byte above 0x7F from being sign-extended where char is signed, which
      // would flip the hash's upper bits as well.
      hash ^= static_cast<u8>(c);
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

void log_asset_fallback_once(std::string_view kind, std::string_view id, std::string_view fallback_id,
                             std::string_view detail) {
  Asset_Fallback_Log& log = fallback_log();
  u64 key = asset_fallback_log_key(kind, id);
  std::lock_guard<std::mutex> lock(log.mutex);
  // The set first: a miss drawn every frame then costs one probe, not a look at the disk.
  if (log.logged.count(key)) return;
  // Returns before the key is stored, so a miss seen without game data is not used up and can
  // still be logged once the data is available.
  if (!runtime_data_available()) return;
  log.logged.insert(key);
  if (detail.empty()) {
    log_warning(Log_Subsystem::RENDERER, "Missing % '%'; using fallback '%'.", kind, id, fallback_id);
  } else {
    log_warning(Log_Subsystem::RENDERER, "Missing % '%'; using fallback '%' (%).", kind, id, fallback_id, detail);
  }
}

s64 asset_fallback_count() {
  Asset_Fallback_Log& log = fallback_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return static_cast<s64>(log.logged.size());
}

void asset_fallback_reset() {
  Asset_Fallback_Log& log = fallback_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  // An asset that is still missing is logged again at its next lookup.
  log.logged.clear();
}

void render_asset_diagnostics_panel() {
  s64 assets = asset_fallback_count();
  s64 shaders = shader_fallback_count();
  if (assets == 0 && shaders == 0) {
    ImGui::TextDisabled("No asset or shader fallbacks recorded.");
    return;
  }
  ImGui::TextDisabled("Asset fallbacks: %lld", static_cast<long long>(assets));
  ImGui::TextDisabled("Shader fallbacks: %lld", static_cast<long long>(shaders));
  // Dear ImGui 1.86 has no titled separator: the title sits on its own line under the rule.
  ImGui::Separator();
  ImGui::TextDisabled("Fallback Colors");
  ImGui::TextDisabled("UI cyan | sprites pink | terrain green | fonts yellow");
  ImGui::TextDisabled("art orange | data blue | generic magenta");
  const std::vector<std::string>& records = shader_fallback_records();
  if (!records.empty()) {
    ImGui::Separator();
    ImGui::TextDisabled("Shaders");
    // The record goes in as an argument, not as the format, so a percent sign in a label is
    // printed as it stands.
    for (const std::string& record : records) ImGui::TextDisabled("%s", record.c_str());
  }
}
