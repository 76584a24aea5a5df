/*
 * Keeps a text record and a running count of pipelines built on a fallback shader, in one log
 * created on first use. There is no lock, so recording, reading and clearing must share a thread.
 */
#include "engine/renderer/shader_fallback.h"

#include "engine/format.h"

namespace {

struct Shader_Fallback_Log {
  std::vector<std::string> records;
  s64 count = 0;
};

Shader_Fallback_Log& fallback_log() {
  static Shader_Fallback_Log log;
  return log;
}

}  // namespace

void record_shader_fallback(std::string_view label, std::string_view shader_name, bool compiled) {
  Shader_Fallback_Log& log = fallback_log();
  log.records.push_back(tprint("%: % fallback %", label, shader_name, compiled ? "compiled" : "failed"));
  log.count++;
}

void clear_shader_fallback_diagnostics() {
  Shader_Fallback_Log& log = fallback_log();
  // Swapping with an empty vector also releases the storage, which clear() would keep.
  std::vector<std::string>().swap(log.records);
  log.count = 0;
}

s64 shader_fallback_count() { return fallback_log().count; }

const std::vector<std::string>& shader_fallback_records() { return fallback_log().records; }
