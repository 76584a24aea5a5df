#pragma once
// The HLSL compiler's fixed settings, in one place for every run-time compile of the client (the
// renderer's shaders and the graphics core's own). No state; safe from any thread.
#include <shaderc/shaderc.h>

#include <string_view>

// New options (the caller releases them): HLSL for Vulkan 1.3, optimised for performance, and
// the root signature's registers: b0 -> set 0 binding 0, s0..s2 -> set 0 bindings 1..3, t0 and t1
// -> set 1 bindings 0 and 1. Null when the library cannot make them.
shaderc_compile_options_t create_hlsl_compile_options();

// The compiler's identity (shaderc, glslang and SPIR-V tools versions): the cache keys are
// continued over it, so a compiler update invalidates every cached entry.
std::string_view shader_compiler_version();
