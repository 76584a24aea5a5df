// The shader manager on the HLSL compiler. Each step of the toolchain the client was designed
// around has its counterpart here: the "global session" is the compiler, the "session" its
// options (with an include callback on data/shaders as the search path) and the source texts it
// has read; loading a module reads data/shaders/<module>.hlsl and compiles it for both stages at
// once, since this compiler builds a stage in one call (so composing and linking have no step of
// their own); an entry point is found when the stage's SPIR-V declares it; the code of an entry
// point is that SPIR-V, and a step's diagnostics are the compiler's messages.
// State: the shader table, the compiler and the session; main thread only.
#include "engine/renderer/shader.h"

#include <shaderc/shaderc.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/file_io.h"
#include "engine/hash_table.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/shader_cache.h"
#include "engine/renderer/shader_compiler.h"

namespace {

// Before every file and built-in source: matrices are stored row by row, and the line numbers of
// the compiler's messages stay those of the source.
constexpr std::string_view SHADER_SOURCE_PROLOGUE = "#pragma pack_matrix(row_major)\n#line 1\n";
// The result an entry-point lookup reports for an entry the module does not define: the generic
// failure code of COM-style results, 0x80004005, as a signed 32-bit number.
constexpr s32 SHADER_ENTRY_POINT_NOT_FOUND = -2147467259;
constexpr std::string_view SESSION_MISSING = "Slang session is not initialized.";
constexpr std::string_view VERTEX_ENTRY_MISSING = "Slang failed to find vertex entry point '%' in '%' (result: %)";
constexpr std::string_view FRAGMENT_ENTRY_MISSING = "Slang failed to find fragment entry point '%' in '%' (result: %)";

struct Shader_Manager {
  shaderc_compiler_t compiler = nullptr;        // the global session, kept until deinit
  shaderc_compile_options_t options = nullptr;  // the session; null when there is none
  // Files the session has read, by their path below data/shaders: a changed file is read again
  // only after the session is re-created.
  Hash_Table<std::string, std::string> sources;
  u32 target = 0;
  u32 sessions_created = 0;
  Hash_Table<std::string, Shader*> table;
  std::vector<std::unique_ptr<Shader>> owned;  // the records get_or_init_shader made
};

Shader_Manager& manager() {
  static Shader_Manager instance;
  return instance;
}

// The session's copy of a file below data/shaders, read on first use; null when unreadable.
const std::string* session_source(const std::string& relative_path) {
  Shader_Manager& m = manager();
  if (const std::string* text = m.sources.find(relative_path)) return text;
  std::string text;
  if (!read_entire_file_quietly(game_path(SHADER_SOURCE_DIRECTORY) + "/" + relative_path, &text)) return nullptr;
  return m.sources.set(relative_path, std::move(text));
}

struct Include_Result {
  shaderc_include_result result{};
  std::string name;
  std::string content;
};

// Includes resolve below data/shaders; an empty source name tells the compiler the include
// failed, with the content as its message.
shaderc_include_result* resolve_include(void*, const char* requested, int, const char*, size_t) {
  auto* include = new Include_Result;
  if (const std::string* text = session_source(requested)) {
    include->name = requested;
    include->content = *text;
  } else {
    include->content = tprint("could not read '%' in %", requested, SHADER_SOURCE_DIRECTORY);
  }
  include->result.source_name = include->name.data();
  include->result.source_name_length = include->name.size();
  include->result.content = include->content.data();
  include->result.content_length = include->content.size();
  include->result.user_data = include;
  return &include->result;
}

void release_include(void*, shaderc_include_result* result) { delete static_cast<Include_Result*>(result->user_data); }

// True when the SPIR-V module holds an OpEntryPoint instruction.
bool spirv_declares_entry_point(const u8* bytes, size_t size) {
  constexpr u32 OP_ENTRY_POINT = 15;
  constexpr size_t HEADER_WORDS = 5;
  auto word = [&](size_t i) {
    u32 w = 0;
    for (int b = 0; b < 4; b++) w |= u32(bytes[i * 4 + b]) << (8 * b);
    return w;
  };
  const size_t words = size / 4;
  for (size_t i = HEADER_WORDS; i < words;) {
    const u32 instruction = word(i);
    if ((instruction & 0xFFFF) == OP_ENTRY_POINT) return true;
    const u32 count = instruction >> 16;
    if (count == 0) return false;
    i += count;
  }
  return false;
}

struct Stage_Output {
  bool compiled = false;   // the compiler succeeded
  bool has_entry = false;  // and its SPIR-V declares the entry point
  std::vector<u8> code;    // filled only with the entry point
  std::string messages;
};

Stage_Output compile_stage(std::string_view source, shaderc_shader_kind kind, const std::string& input_name,
                           const std::string& entry) {
  Shader_Manager& m = manager();
  std::string text(SHADER_SOURCE_PROLOGUE);
  text += source;
  Stage_Output out;
  shaderc_compilation_result_t result = shaderc_compile_into_spv(m.compiler, text.data(), text.size(), kind,
                                                                 input_name.c_str(), entry.c_str(), m.options);
  if (!result) return out;
  out.messages = shaderc_result_get_error_message(result);
  if (shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success) {
    out.compiled = true;
    const u8* bytes = reinterpret_cast<const u8*>(shaderc_result_get_bytes(result));
    const size_t size = shaderc_result_get_length(result);
    out.has_entry = spirv_declares_entry_point(bytes, size);
    if (out.has_entry) out.code.assign(bytes, bytes + size);
  } else if (shaderc_result_get_num_errors(result) == 0) {
    // The source is sound but the stage could not be linked: the compiler reports a missing
    // entry point as a warning only (with some options it then fails, with others it succeeds
    // with a module that declares no entry point, handled above).
    out.compiled = true;
  }
  shaderc_result_release(result);
  return out;
}

std::optional<std::string> as_diagnostics(std::string messages) {
  if (messages.empty()) return std::nullopt;
  return messages;
}

// The texts of the two two-stage paths.
struct Two_Stage_Texts {
  std::string_view load_label;
  std::string_view load_failure;
  std::string_view vertex_code_failure;
  std::string_view fragment_code_failure;
};
constexpr Two_Stage_Texts FILE_TEXTS = {"loadModule", "Slang failed to load module: %",
                                        "Failed to get vertex source from Slang: %",
                                        "Failed to get fragment source from Slang: %"};
constexpr Two_Stage_Texts SOURCE_TEXTS = {"loadModuleFromSourceString",
                                          "Slang failed to compile from embedded source: %",
                                          "Failed to get vertex source: %", "Failed to get fragment source: %"};

// A failed step: its no-diagnostics line when it had none, then its failure line. The error
// text is the step's diagnostics, or else that line.
void fail_step(std::string_view label, std::string_view failure, std::string_view module_name, bool had_diagnostics,
               const std::string& diagnostics, std::string* error) {
  if (!had_diagnostics)
    log_info(Log_Subsystem::SHADER, "[Slang] % '%': no diagnostics from compiler", label, module_name);
  const std::string message = tprint(failure, module_name);
  log_error(Log_Subsystem::SHADER, "%", message);
  if (error) *error = had_diagnostics ? diagnostics : message;
}

void fail_entry_point(std::string_view format, std::string_view entry, std::string_view module_name,
                      std::string* error) {
  const std::string message = tprint(format, entry, module_name, SHADER_ENTRY_POINT_NOT_FOUND);
  log_error(Log_Subsystem::SHADER, "%", message);
  if (error) *error = message;
}

// Loads the module from `source` (both stages), finds both entry points and takes their code.
bool compile_two_stages(Shader* shader, std::string_view source, const std::string& input_name,
                        const Two_Stage_Texts& texts, std::string* error) {
  const std::string_view module_name = shader->module_name;
  Stage_Output vertex = compile_stage(source, shaderc_vertex_shader, input_name, shader->vertex_entry);
  Stage_Output fragment = compile_stage(source, shaderc_fragment_shader, input_name, shader->fragment_entry);
  // A fault outside the entry points reads the same from both stages: report it once.
  std::string messages = vertex.messages;
  if (fragment.messages != vertex.messages) messages += fragment.messages;
  std::string diagnostics;
  bool had = log_shader_diagnostics(texts.load_label, module_name, as_diagnostics(messages), &diagnostics);
  if (!vertex.compiled || !fragment.compiled) {
    fail_step(texts.load_label, texts.load_failure, module_name, had, diagnostics, error);
    return false;
  }
  if (!vertex.has_entry) {
    fail_entry_point(VERTEX_ENTRY_MISSING, shader->vertex_entry, module_name, error);
    return false;
  }
  if (!fragment.has_entry) {
    fail_entry_point(FRAGMENT_ENTRY_MISSING, shader->fragment_entry, module_name, error);
    return false;
  }
  had = log_shader_diagnostics("getEntryPointCode(vertex)", module_name, std::nullopt, &diagnostics);
  if (vertex.code.empty()) {
    fail_step("getEntryPointCode(vertex)", texts.vertex_code_failure, module_name, had, diagnostics, error);
    release_shader_outputs(shader);
    return false;
  }
  shader->vertex_code = std::move(vertex.code);
  had = log_shader_diagnostics("getEntryPointCode(fragment)", module_name, std::nullopt, &diagnostics);
  if (fragment.code.empty()) {
    fail_step("getEntryPointCode(fragment)", texts.fragment_code_failure, module_name, had, diagnostics, error);
    release_shader_outputs(shader);
    return false;
  }
  shader->fragment_code = std::move(fragment.code);
  shader->compiled = true;
  shader->target = manager().target;
  return true;
}

bool session_or_log() {
  if (shader_manager_ensure_session()) return true;
  log_error(Log_Subsystem::SHADER, "%", SESSION_MISSING);
  return false;
}

}  // namespace

bool log_shader_diagnostics(std::string_view label, std::string_view module_name,
                            const std::optional<std::string>& diagnostics, std::string* text) {
  text->clear();
  if (!diagnostics) return false;
  if (diagnostics->empty()) {
    log_info(Log_Subsystem::SHADER, "[Slang] % '%': (empty diagnostics)", label, module_name);
    return true;
  }
  log_info(Log_Subsystem::SHADER, "[Slang] % '%':\n%", label, module_name, *diagnostics);
  *text = *diagnostics;
  return true;
}

void init_shader_manager() { manager().target = SHADER_TARGET_SPIRV; }

bool create_shader_slang_session() {
  Shader_Manager& m = manager();
  m.target = SHADER_TARGET_SPIRV;
  if (m.options) return true;
  m.options = create_hlsl_compile_options();
  if (!m.options) {
    log_error(Log_Subsystem::SHADER, "Failed to create Slang session.");
    return false;
  }
  shaderc_compile_options_set_include_callbacks(m.options, resolve_include, release_include, nullptr);
  m.sessions_created++;
  return true;
}

bool shader_manager_ensure_session() {
  Shader_Manager& m = manager();
  if (m.options) return true;
  if (!m.compiler) {
    m.compiler = shaderc_compiler_initialize();
    if (!m.compiler) {
      log_error(Log_Subsystem::SHADER, "Failed to create Slang global session.");
      return false;
    }
  }
  return create_shader_slang_session();
}

namespace {
void release_session() {
  Shader_Manager& m = manager();
  if (m.options) shaderc_compile_options_release(m.options);
  m.options = nullptr;
  m.sources.clear();
}
}  // namespace

bool shader_manager_recreate_session() {
  release_session();
  shader_cache_mark_revision_stale();
  return shader_manager_ensure_session();
}

void deinit_shader_manager() {
  Shader_Manager& m = manager();
  for (auto& entry : m.table) release_shader_outputs(entry.value);
  release_session();
  if (m.compiler) shaderc_compiler_release(m.compiler);
  m.compiler = nullptr;
}

bool compile_shader(Shader* shader, std::string* error) {
  if (error) error->clear();
  release_shader_outputs(shader);
  if (shader_cache_load(shader)) return true;
  if (!session_or_log()) {
    if (error) *error = SESSION_MISSING;
    return false;
  }
  const std::string file_name = shader->module_name + ".hlsl";
  const std::string* text = session_source(file_name);
  if (!text) {
    std::string none;
    const bool had = log_shader_diagnostics(FILE_TEXTS.load_label, shader->module_name, std::nullopt, &none);
    fail_step(FILE_TEXTS.load_label, FILE_TEXTS.load_failure, shader->module_name, had, none, error);
    return false;
  }
  // A copy: includes read during the compile may move the session's texts.
  const std::string source = *text;
  if (!compile_two_stages(shader, source, file_name, FILE_TEXTS, error)) return false;
  shader_cache_store(*shader);
  return true;
}

bool compile_shader_from_source(Shader* shader, std::string_view source) {
  if (!session_or_log()) return false;
  release_shader_outputs(shader);
  return compile_two_stages(shader, source, shader->module_name, SOURCE_TEXTS, nullptr);
}

std::vector<u8> compile_single_stage_shader(std::string_view module_name, std::string_view source,
                                            std::string_view entry, u32 stage) {
  const std::string options = tprint("api=%;profile=%;optimization=%", 0, "sm_6_0", 3);
  const u64 key = shader_artifact_cache_key(module_name, source, entry, options, SHADER_TARGET_SPIRV, stage);
  std::vector<u8> code;
  if (shader_artifact_cache_load(module_name, key, SHADER_TARGET_SPIRV, stage, &code)) return code;
  if (!session_or_log()) return {};
  // HLSL names no stage for this compiler: the caller's stage number chooses it.
  Stage_Output out;
  const bool known_stage = stage == SHADER_STAGE_VERTEX || stage == SHADER_STAGE_FRAGMENT;
  if (known_stage) {
    const shaderc_shader_kind kind = stage == SHADER_STAGE_VERTEX ? shaderc_vertex_shader : shaderc_fragment_shader;
    out = compile_stage(source, kind, std::string(module_name), std::string(entry));
    std::string diagnostics;
    log_shader_diagnostics("loadModuleFromSourceString", module_name, as_diagnostics(out.messages), &diagnostics);
    if (!out.compiled) {
      log_error(Log_Subsystem::SHADER, "Slang failed to compile from source: %", module_name);
      return {};
    }
  }
  if (!out.has_entry) {
    log_error(Log_Subsystem::SHADER, "Slang: entry point '%' not found in '%'.", entry, module_name);
    return {};
  }
  if (out.code.empty()) {
    log_error(Log_Subsystem::SHADER, "Slang failed to get code for entry '%' in '%'.", entry, module_name);
    return {};
  }
  shader_artifact_cache_store(module_name, key, SHADER_TARGET_SPIRV, stage, out.code);
  return out.code;
}

bool init_fallback_shader(Shader* shader, std::string_view module_name, std::string_view source) {
  shader->module_name = module_name;
  shader->vertex_entry = "vertex_main";
  shader->fragment_entry = "fragment_main";
  return compile_shader_from_source(shader, source);
}

bool init_shader(Shader* shader, std::string_view path, std::string_view name, std::string_view vertex_entry,
                 std::string_view fragment_entry) {
  shader->path = path;
  shader->name = name;
  shader->module_name = name;
  shader->vertex_entry = vertex_entry;
  shader->fragment_entry = fragment_entry;
  std::string error;
  if (!compile_shader(shader, &error)) return false;
  manager().table.set(shader->name, shader);
  return true;
}

Shader* get_shader(std::string_view name) {
  Shader** found = manager().table.find(std::string(name));
  return found ? *found : nullptr;
}

Shader* get_or_init_shader(std::string_view name) {
  if (Shader* shader = get_shader(name)) return shader;
  if (!shader_sources_available()) return nullptr;
  auto shader = std::make_unique<Shader>();
  if (!init_shader(shader.get(), SHADER_SOURCE_DIRECTORY, name, "vertex_main", "fragment_main")) return nullptr;
  return manager().owned.emplace_back(std::move(shader)).get();
}

void set_shader_table_alias(std::string_view key, Shader* shader) { manager().table.set(std::string(key), shader); }

bool shader_sources_available() {
  std::error_code error;
  return std::filesystem::is_directory(game_path(SHADER_SOURCE_DIRECTORY), error);
}

void release_shader_outputs(Shader* shader) {
  shader->vertex_code = {};
  shader->fragment_code = {};
  shader->compiled = false;
}

u32 shader_manager_sessions_created() { return manager().sessions_created; }

void reset_shader_manager_for_testing() {
  deinit_shader_manager();
  Shader_Manager& m = manager();
  m.table.clear();
  m.owned.clear();
  m.target = 0;
  m.sessions_created = 0;
  reset_shader_cache_for_testing();
}
