/*
 * Keeps compiled SPIR-V on disk so that later runs can skip the compiler, in two file formats
 * behind one common header. A load works out the key it expects and takes the file only when
 * magic, version and key agree; anything else is a miss, and the caller compiles and then stores.
 * File shaders hold both stages in one file, and their key starts from a revision hashed over the
 * source tree. Single-stage artifacts hash their own source text instead, so they never need that
 * revision. The remembered revision and the outcome of creating the directory are shared by the
 * functions here, without a lock.
 */
#include "engine/renderer/shader_cache.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/file_io.h"
#include "engine/hash_table.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_compiler.h"

namespace {

constexpr std::string_view SHADER_CACHE_DIRECTORY = "cache/shaders";
constexpr std::string_view SHADER_SOURCE_EXTENSION = "hlsl";
constexpr std::string_view SHADER_PROFILE = "sm_6_0";
// Part of both headers: raising it turns the files written before into misses.
constexpr u32 SHADER_CACHE_FORMAT_VERSION = 1;
// Magic 4, version 4 and key 8 bytes fill the first 16. Two u64 fields at offsets 16 and 24
// complete the 32, and each format gives them its own meaning.
constexpr size_t SHADER_CACHE_HEADER_BYTES = 32;
// Kept as a switch so the rules below read as the format describes them; on for every run.
constexpr bool shader_caching_enabled = true;

// At most one of the two directory flags is ever set, and `revision` means something only while
// `revision_valid` is true.
struct Shader_Cache_State {
  bool directory_created = false;
  bool directory_failed = false;
  bool revision_valid = false;
  u64 revision = 0;
};
Shader_Cache_State cache_state;

// Hashes the bytes lowest first, so the result doesn't depend on the machine's byte order.
u64 cache_hash_u32(u64 hash, u32 value) {
  const u8 bytes[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
  return hash_fnv1a_64_continue(hash, bytes, sizeof bytes);
}

u64 cache_hash_u64(u64 hash, u64 value) {
  u8 bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = u8(value >> (8 * i));
  return hash_fnv1a_64_continue(hash, bytes, sizeof bytes);
}

u64 cache_hash_text(u64 hash, std::string_view text) { return hash_fnv1a_64_continue(hash, text.data(), text.size()); }

void cache_put_u32(std::string* out, u32 value) {
  for (int i = 0; i < 4; i++) out->push_back(char(u8(value >> (8 * i))));
}

void cache_put_u64(std::string* out, u64 value) {
  for (int i = 0; i < 8; i++) out->push_back(char(u8(value >> (8 * i))));
}

// The caller must have checked that the bytes from `at` on exist. The cast to u8 comes first
// because a signed char such as 0xFF would otherwise widen to 0xFFFFFFFF and spoil the higher
// bytes.
u32 cache_get_u32(std::string_view bytes, size_t at) {
  u32 value = 0;
  for (int i = 0; i < 4; i++) value |= u32(u8(bytes[at + i])) << (8 * i);
  return value;
}

u64 cache_get_u64(std::string_view bytes, size_t at) {
  u64 value = 0;
  for (int i = 0; i < 8; i++) value |= u64(u8(bytes[at + i])) << (8 * i);
  return value;
}

// Names become part of a file name, and a separator in one would point outside the flat cache
// directory.
bool name_has_path_characters(std::string_view name) { return name.find_first_of("/:\\") != std::string_view::npos; }

bool usable_for_combined_cache(std::string_view module_name) {
  return shader_caching_enabled && !module_name.empty() && !name_has_path_characters(module_name);
}

// Paths on this platform join with '/'.
std::string cache_file_path(std::string_view file_name) {
  return game_path(SHADER_CACHE_DIRECTORY) + "/" + std::string(file_name);
}

// The common header: magic, format version, key.
std::string cache_header(std::string_view magic, u64 key) {
  std::string out(magic);
  cache_put_u32(&out, SHADER_CACHE_FORMAT_VERSION);
  cache_put_u64(&out, key);
  return out;
}

// The size test must stay first: it makes the fixed-offset reads here, and those the loaders do
// afterwards, fall inside the buffer.
bool header_matches(std::string_view bytes, std::string_view magic, u64 key) {
  return bytes.size() >= SHADER_CACHE_HEADER_BYTES && bytes.substr(0, 4) == magic &&
         cache_get_u32(bytes, 4) == SHADER_CACHE_FORMAT_VERSION && cache_get_u64(bytes, 8) == key;
}

// Adds one source file's hash to the sum: its base name, then its bytes. Unreadable files and
// other extensions add nothing.
void shader_cache_accumulate_file(const std::filesystem::directory_entry& entry, u64* sum) {
  // For "water.hlsl" the hash runs over "water" and then the file's contents. The folder isn't
  // included, and the extension must match in lower case.
  std::string file_name = entry.path().filename().string();
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || std::string_view(file_name).substr(dot + 1) != SHADER_SOURCE_EXTENSION) return;
  std::string bytes;
  if (!read_entire_file_quietly(entry.path().string(), &bytes)) return;
  u64 hash = cache_hash_text(HASH_FNV1A_64_OFFSET_BASIS, std::string_view(file_name).substr(0, dot));
  *sum += cache_hash_text(hash, bytes);
}

}  // namespace

u64 shader_cache_current_revision() {
  if (cache_state.revision_valid) return cache_state.revision;
  namespace fs = std::filesystem;
  // A sum, because directory iteration has no fixed order and addition gives the same total in any
  // order. It stays 0 when there is no source directory.
  u64 sum = 0;
  std::error_code error;
  const fs::path sources = game_path(SHADER_SOURCE_DIRECTORY);
  if (fs::is_directory(sources, error)) {
    const auto options =
        fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(sources, options, error), end; !error && it != end; it.increment(error)) {
      // Kept apart from the loop's `error`, so that one entry whose type can't be read doesn't end
      // the walk.
      std::error_code type_error;
      if (!it->is_directory(type_error)) shader_cache_accumulate_file(*it, &sum);
    }
  }
  // The sum serves as the starting hash for the compile settings and compiler version, so a change
  // in any of them gives file shaders new keys.
  u64 revision = cache_hash_text(sum, SHADER_PROFILE);
  revision = cache_hash_u32(revision, 1);
  revision = cache_hash_u64(revision, 3);
  revision = cache_hash_text(revision, shader_compiler_version());
  cache_state.revision = revision;
  cache_state.revision_valid = true;
  return revision;
}

// The next key walks the source tree again. Without this, a source edited during the run would
// keep its old key and the cached code would still match.
void shader_cache_mark_revision_stale() { cache_state.revision_valid = false; }

u64 shader_cache_key(const Shader& shader) {
  u64 key = shader_cache_current_revision();
  key = cache_hash_text(key, shader.module_name);
  key = cache_hash_text(key, shader.vertex_entry);
  key = cache_hash_text(key, shader.fragment_entry);
  return cache_hash_u32(key, SHADER_TARGET_SPIRV);
}

// Module "water" gives "water.6.bin". The entry points and revision are only in the key, so a
// recompiled shader replaces its old file instead of adding another.
std::string shader_cache_file_path(const Shader& shader) {
  return cache_file_path(tprint("%.%.bin", shader.module_name, SHADER_TARGET_SPIRV));
}

// Both outcomes are remembered, so a failure is logged once and not tried again until the state is
// reset.
bool shader_cache_ensure_directory() {
  if (cache_state.directory_created) return true;
  if (cache_state.directory_failed) return false;
  const std::string directory = game_path(SHADER_CACHE_DIRECTORY);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // The return value of create_directories is no use here: it is also false when the directory
  // already exists.
  if (error || !std::filesystem::is_directory(directory, error)) {
    log_warning(Log_Subsystem::SHADER,
                "Could not create the shader cache directory at '%'; shader caching is disabled.", directory);
    cache_state.directory_failed = true;
    return false;
  }
  cache_state.directory_created = true;
  return true;
}

// On a miss the shader is left as it was. The file is read before the key is computed, so an
// absent file doesn't cause a walk of the source tree.
bool shader_cache_load(Shader* shader) {
  if (!usable_for_combined_cache(shader->module_name)) return false;
  std::string bytes;
  if (!read_entire_file_quietly(shader_cache_file_path(*shader), &bytes)) return false;
  if (!header_matches(bytes, "QRSC", shader_cache_key(*shader))) return false;
  const u64 vertex_size = cache_get_u64(bytes, 16);
  const u64 fragment_size = cache_get_u64(bytes, 24);
  if (vertex_size == 0 || fragment_size == 0) return false;
  const u64 body = bytes.size() - SHADER_CACHE_HEADER_BYTES;
  // Testing the vertex size first keeps the subtraction from wrapping, and the two stored sizes
  // are never added before they are accepted. With sizes 60 and 40 the body must be exactly 100
  // bytes; a file cut to 120 bytes has a body of 88, leaving 28 for the fragment stage, and is
  // refused.
  if (vertex_size > body || fragment_size != body - vertex_size) {
    log_warning(Log_Subsystem::SHADER, "Shader cache entry '%' is truncated (% bytes, expected %); recompiling.",
                shader->module_name, bytes.size(), SHADER_CACHE_HEADER_BYTES + vertex_size + fragment_size);
    return false;
  }
  const u8* code = reinterpret_cast<const u8*>(bytes.data()) + SHADER_CACHE_HEADER_BYTES;
  shader->vertex_code.assign(code, code + vertex_size);
  shader->fragment_code.assign(code + vertex_size, code + vertex_size + fragment_size);
  shader->compiled = true;
  shader->target = SHADER_TARGET_SPIRV;
  return true;
}

void shader_cache_store(const Shader& shader) {
  if (!usable_for_combined_cache(shader.module_name)) return;
  // Stored sizes are therefore never zero, which is why the loader treats a zero as a miss.
  if (shader.vertex_code.empty() || shader.fragment_code.empty()) return;
  if (!shader_cache_ensure_directory()) return;
  std::string file = cache_header("QRSC", shader_cache_key(shader));
  cache_put_u64(&file, shader.vertex_code.size());
  cache_put_u64(&file, shader.fragment_code.size());
  file.append(reinterpret_cast<const char*>(shader.vertex_code.data()), shader.vertex_code.size());
  file.append(reinterpret_cast<const char*>(shader.fragment_code.data()), shader.fragment_code.size());
  const std::string path = shader_cache_file_path(shader);
  // Failure only costs a compile next time: the shader already has its code in memory.
  if (!write_entire_file_replacing(path, file)) {
    log_warning(Log_Subsystem::SHADER, "Could not write the shader cache entry for '%' to '%'.", shader.module_name,
                path);
  }
}

// The length goes in first so that neighbouring texts can't run together: "ab","c" and "a","bc"
// give different input.
u64 shader_artifact_hash_string(u64 hash, std::string_view text) {
  return cache_hash_text(cache_hash_u64(hash, text.size()), text);
}

u64 shader_artifact_cache_key(std::string_view module_name, std::string_view source, std::string_view entry,
                              std::string_view options, u32 target, u32 stage) {
  u64 key = cache_hash_u32(HASH_FNV1A_64_OFFSET_BASIS, 1);
  key = cache_hash_u32(key, target);
  key = cache_hash_u32(key, stage);
  for (std::string_view text : {module_name, source, entry, options, shader_compiler_version()}) {
    key = shader_artifact_hash_string(key, text);
  }
  return key;
}

// An artifact "sky" for target 6 and stage 1 becomes "sky.6.1.artifact". An empty result tells
// load and store to leave the disk alone.
std::string shader_artifact_cache_path(std::string_view name, s32 target, s32 stage) {
  if (name_has_path_characters(name)) return {};
  return cache_file_path(tprint("%.%.%.artifact", name, target, stage));
}

bool shader_artifact_cache_load(std::string_view name, u64 key, u32 target, u32 stage, std::vector<u8>* payload) {
  // Cleared up front, so every failure below returns an empty payload.
  payload->clear();
  const std::string path = shader_artifact_cache_path(name, s32(target), s32(stage));
  if (!shader_caching_enabled || path.empty()) return false;
  std::string bytes;
  if (!read_entire_file_quietly(path, &bytes)) return false;
  if (!header_matches(bytes, "QRSA", key)) return false;
  const u64 size = cache_get_u64(bytes, 16);
  if (size == 0 || size != bytes.size() - SHADER_CACHE_HEADER_BYTES) return false;
  const std::string_view code = std::string_view(bytes).substr(SHADER_CACHE_HEADER_BYTES);
  // Catches contents that changed while the length stayed right.
  if (hash_fnv1a_64(code.data(), code.size()) != cache_get_u64(bytes, 24)) return false;
  payload->assign(code.begin(), code.end());
  return true;
}

void shader_artifact_cache_store(std::string_view name, u64 key, u32 target, u32 stage,
                                 const std::vector<u8>& payload) {
  const std::string path = shader_artifact_cache_path(name, s32(target), s32(stage));
  if (payload.empty() || !shader_caching_enabled || path.empty()) return;
  if (!shader_cache_ensure_directory()) return;
  std::string file = cache_header("QRSA", key);
  cache_put_u64(&file, payload.size());
  cache_put_u64(&file, hash_fnv1a_64(payload.data(), payload.size()));
  file.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!write_entire_file_replacing(path, file)) {
    log_warning(Log_Subsystem::SHADER, "Could not write generated shader cache entry '%' to '%'.", name, path);
  }
}

// Forgets only what is in memory; the files on disk stay.
void reset_shader_cache_for_testing() { cache_state = {}; }
