#include "engine/renderer/texture/asset_fallback.h"

#include <mutex>
#include <unordered_set>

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
      hash ^= static_cast<u8>(c);
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

void log_asset_fallback_once(std::string_view kind, std::string_view id, std::string_view fallback_id,
                             std::string_view detail) {
  if (!runtime_data_available()) return;
  Asset_Fallback_Log& log = fallback_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (!log.logged.insert(asset_fallback_log_key(kind, id)).second) return;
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
