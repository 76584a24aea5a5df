#pragma once
// Pipelines built on their fallback shader: the pipeline builder notes each one, and the asset
// diagnostics panel lists them beside the asset fallbacks.
// State: main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

// Notes a pipeline built with its fallback shader, and whether that shader compiled.
void record_shader_fallback(std::string_view label, std::string_view shader_name, bool compiled);
void clear_shader_fallback_diagnostics();
s64 shader_fallback_count();
// "<label>: <shader> fallback compiled|failed", in the order recorded.
const std::vector<std::string>& shader_fallback_records();
