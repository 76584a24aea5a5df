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
  // Pipelines built on their fallback shader, in the order built (main thread).
  std::vector<std::string> shader_records;
  s64 shader_fallback_count = 0;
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
  log.logged.clear();
}

void record_shader_fallback(std::string_view label, std::string_view shader_name, bool compiled) {
  Asset_Fallback_Log& log = fallback_log();
  log.shader_records.push_back(tprint("%: % fallback %", label, shader_name, compiled ? "compiled" : "failed"));
  log.shader_fallback_count++;
}

void clear_shader_fallback_diagnostics() {
  Asset_Fallback_Log& log = fallback_log();
  std::vector<std::string>().swap(log.shader_records);
  log.shader_fallback_count = 0;
}

s64 shader_fallback_count() { return fallback_log().shader_fallback_count; }

void render_asset_diagnostics_panel() {
  Asset_Fallback_Log& log = fallback_log();
  s64 assets = asset_fallback_count();
  if (assets == 0 && log.shader_fallback_count == 0) {
    ImGui::TextDisabled("No asset or shader fallbacks recorded.");
    return;
  }
  ImGui::TextDisabled("Asset fallbacks: %lld", static_cast<long long>(assets));
  ImGui::TextDisabled("Shader fallbacks: %lld", static_cast<long long>(log.shader_fallback_count));
  // Dear ImGui 1.86 has no titled separator: the title sits on its own line under the rule.
  ImGui::Separator();
  ImGui::TextDisabled("Fallback Colors");
  ImGui::TextDisabled("UI cyan | sprites pink | terrain green | fonts yellow");
  ImGui::TextDisabled("art orange | data blue | generic magenta");
  if (!log.shader_records.empty()) {
    ImGui::Separator();
    ImGui::TextDisabled("Shaders");
    for (const std::string& record : log.shader_records) ImGui::TextDisabled("%s", record.c_str());
  }
}
