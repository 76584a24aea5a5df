/*
 * Builds the shaderc options used to compile HLSL to SPIR-V, and the version text that identifies
 * the compiler. Each options call makes a new object, while the version text is shared by all
 * callers.
 */
#include "engine/renderer/shader_compiler.h"

#include <glslang/build_info.h>
#include <spirv-tools/libspirv.h>

#include <string>

#include "engine/format.h"

shaderc_compile_options_t create_hlsl_compile_options() {
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  if (!options) return nullptr;
  shaderc_compile_options_set_source_language(options, shaderc_source_language_hlsl);
  shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  shaderc_compile_options_set_optimization_level(options, shaderc_optimization_level_performance);
  shaderc_compile_options_set_hlsl_io_mapping(options, true);
  shaderc_compile_options_set_auto_map_locations(options, true);
  // The pipeline layout's sets: the uniform block and the samplers in set 0, a draw's textures in set 1.
  const char* const registers[][3] = {{"b0", "0", "0"}, {"s0", "0", "1"}, {"s1", "0", "2"},
                                      {"s2", "0", "3"}, {"t0", "1", "0"}, {"t1", "1", "1"}};
  // Register, set and binding are passed as text, and each mapping holds for all shader stages:
  // {"s1", "0", "2"} puts s1 at set 0, binding 2.
  for (const auto& r : registers) shaderc_compile_options_set_hlsl_register_set_and_binding(options, r[0], r[1], r[2]);
  return options;
}

std::string_view shader_compiler_version() {
  // Formatted on the first call only; being static, it keeps the returned view valid for the rest
  // of the run.
  static const std::string version =
      tprint("shaderc %; glslang %.%.%%; %", QUORLS_SHADERC_VERSION, GLSLANG_VERSION_MAJOR, GLSLANG_VERSION_MINOR,
             GLSLANG_VERSION_PATCH, GLSLANG_VERSION_FLAVOR, spvSoftwareVersionDetailsString());
  return version;
}
