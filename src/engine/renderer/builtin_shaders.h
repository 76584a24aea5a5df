#pragma once
// The source text the client carries for each pipeline, compiled when the pipeline's shader from
// data/shaders is missing or failed to compile, so the renderer keeps drawing without shader
// files. Each text declares the vertex inputs of its pipeline's layout and, at the offsets the
// frame encoder writes them, the uniform members it reads; most draw a plain form of the
// pipeline's primitives (the fog text the whole cloud layer); the radiance-cascade texts are the
// lighting itself.
// State: none (constant texts).
#include <string_view>

enum class Builtin_Shader : unsigned char {
  TEXTURED_QUAD = 0,
  RENDER_TARGET_QUAD,
  PANEL,
  TEXT,
  FOG,
  CHUNK,
  LINE,
  RADIANCE_CASCADE,
  RADIANCE_RESOLVE,
};
constexpr int BUILTIN_SHADER_COUNT = 9;

// HLSL with the entry points vertex_main and fragment_main, matrices row-major (the compiler's
// prologue), registers b0, t0 and s0-s2.
std::string_view builtin_shader_source(Builtin_Shader which);
// "textured quad", "render-target quad", ...: for logs and test names.
std::string_view builtin_shader_name(Builtin_Shader which);
