#pragma once
// Compiled shader code kept on disk between runs, under cache/shaders in the game root. Two kinds
// of entry, all integers little-endian, every hash FNV-1a 64:
// - "<module>.6.bin" (QRSC): the vertex and fragment SPIR-V of one file shader, keyed by the
//   revision of all shader sources, the shader's names and the target;
//     0 "QRSC" | 4 u32 version 1 | 8 u64 key | 16 u64 vertex size | 24 u64 fragment size | 32 code
// - "<name>.6.<stage>.artifact" (QRSA): one entry point compiled from a source string, keyed by
//   that source, its names and options, with a hash of its payload;
//     0 "QRSA" | 4 u32 version 1 | 8 u64 key | 16 u64 payload size | 24 u64 payload hash | 32 code
// Both keys are continued over the compiler's identity, so a compiler update misses every entry.
// An entry that does not match is ignored (the shader is compiled again and overwrites it).
// State: the source revision and the directory outcome; main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

struct Shader;

// The revision of every .hlsl file below data/shaders: the wrapping sum of one hash per file
// (base name, then bytes), continued over "sm_6_0", u32 1, u64 3 and the compiler's identity.
// Computed once and kept until marked stale.
u64 shader_cache_current_revision();
// The next revision is computed afresh (a hot reload re-created the session).
void shader_cache_mark_revision_stale();

// The revision continued over the module name, the vertex entry and the fragment entry (no
// lengths) and the u32 target.
u64 shader_cache_key(const Shader& shader);
// "<cache dir>/<module>.6.bin".
std::string shader_cache_file_path(const Shader& shader);
// Creates the cache directory on first use; a failure is logged once, and every later store of
// the run is skipped while loads are still tried.
bool shader_cache_ensure_directory();
// On a hit the shader holds both code arrays, compiled, target SPIR-V. A length mismatch logs
// the truncation line; every other unusable entry is skipped silently.
bool shader_cache_load(Shader* shader);
// Writes the compiled shader's entry over any earlier one.
void shader_cache_store(const Shader& shader);

// `hash` continued over the string's length (u64) and bytes.
u64 shader_artifact_hash_string(u64 hash, std::string_view text);
// From the offset basis over u32 1, the target and the stage, then each string with its length:
// module name, source, entry name, options text, the compiler's identity.
u64 shader_artifact_cache_key(std::string_view module_name, std::string_view source, std::string_view entry,
                              std::string_view options, u32 target, u32 stage);
// "<cache dir>/<name>.<target>.<stage>.artifact", or empty for a name holding '/', ':' or '\'.
std::string shader_artifact_cache_path(std::string_view name, s32 target, s32 stage);
// The payload of a matching artifact; false (nothing logged) for any unusable one.
bool shader_artifact_cache_load(std::string_view name, u64 key, u32 target, u32 stage, std::vector<u8>* payload);
void shader_artifact_cache_store(std::string_view name, u64 key, u32 target, u32 stage, const std::vector<u8>& payload);

// Forgets the revision and the directory outcome.
void reset_shader_cache_for_testing();
