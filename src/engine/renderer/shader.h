#pragma once
// The renderer's shaders, compiled at run time from HLSL to SPIR-V: file shaders from
// data/shaders/<name>.hlsl (two entry points, vertex_main and fragment_main) behind an on-disk
// cache, the pipelines' built-in sources (never cached), and single-stage shaders from source
// behind an artifact cache. The compiler and its options (the "session") are created only on
// the first cache miss, so a warm start creates none. Log lines keep the words of the shader
// toolchain the client was designed around ("Slang", "[Slang]").
// State: the shader table and the session; main thread only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

// Where the shader sources are, below the game root.
constexpr std::string_view SHADER_SOURCE_DIRECTORY = "data/shaders";
// The compile target recorded in shaders, cache keys and cache file names: SPIR-V.
constexpr u32 SHADER_TARGET_SPIRV = 6;
// Stage numbers of the single-stage path (cache keys and file names).
constexpr u32 SHADER_STAGE_VERTEX = 1;
constexpr u32 SHADER_STAGE_FRAGMENT = 5;

struct Shader {
  std::string path;         // "data/shaders" for file shaders; empty for a fallback
  std::string name;         // the key in the shader table; empty for a fallback
  std::string module_name;  // the file's base name, or "_fallback_<pipeline>"
  std::string vertex_entry;
  std::string fragment_entry;
  std::vector<u8> vertex_code;  // SPIR-V
  std::vector<u8> fragment_code;
  bool compiled = false;  // both code arrays filled
  u32 target = 0;
};

// The session: true at once when it exists, else creates it ("Failed to create Slang session.").
bool create_shader_slang_session();
bool shader_manager_ensure_session();
// Drops the session (and what it read), marks the cache's source revision stale, creates it anew.
bool shader_manager_recreate_session();
// Frees every table shader's code (records stay) and drops the session.
void deinit_shader_manager();
// The renderer set-up's shader-manager step: the target becomes SPIR-V; no session is created.
void init_shader_manager();

// A file shader: the cache first, then data/shaders/<module_name>.hlsl. On failure `error` holds
// the diagnostics of the failing step, or its message.
bool compile_shader(Shader* shader, std::string* error);
// Two stages from a source text under the shader's module name; never cached.
bool compile_shader_from_source(Shader* shader, std::string_view source);
// One entry point from a source text, behind the artifact cache; empty on failure.
std::vector<u8> compile_single_stage_shader(std::string_view module_name, std::string_view source,
                                            std::string_view entry, u32 stage);
// Module "_fallback_..." with the two standard entry points, compiled from `source`.
bool init_fallback_shader(Shader* shader, std::string_view module_name, std::string_view source);
// Fills the record, compiles it and, on success, stores it in the table under `name`.
bool init_shader(Shader* shader, std::string_view path, std::string_view name, std::string_view vertex_entry,
                 std::string_view fragment_entry);
Shader* get_shader(std::string_view name);
// The table's shader, or (with shader sources present) a new one compiled from its file and
// stored; null when there are no sources or the compile failed (the next request compiles again).
Shader* get_or_init_shader(std::string_view name);
// Stores `shader` under another key too (a pipeline named differently from its shader).
void set_shader_table_alias(std::string_view key, Shader* shader);
// True when data/shaders under the game root is a directory.
bool shader_sources_available();
void release_shader_outputs(Shader* shader);

// A step's compiler messages, logged with the step's label and the module name; nullopt when the
// step produced none. Returns whether there were diagnostics and puts their text in `text`.
bool log_shader_diagnostics(std::string_view label, std::string_view module_name,
                            const std::optional<std::string>& diagnostics, std::string* text);
// How many sessions this process has created: a warm start adds none.
u32 shader_manager_sessions_created();
// Empties the table (freeing the records it made), drops the session and the compiler and
// forgets the cache's revision and directory outcome.
void reset_shader_manager_for_testing();
