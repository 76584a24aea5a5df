#pragma once
// A shader test world: a temporary game root (data/ exists, data/shaders does not until a source
// is written), the captured log, and a shader manager and cache as a fresh process has them.
// Compiling to SPIR-V needs no display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/renderer/shader.h"
#include "engine/renderer/shader_cache.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace shader_testing {

// Two entry points on the renderer's registers: the uniform block, a texture and a sampler.
inline const std::string TEXTURED_SOURCE = R"(cbuffer Uniforms : register(b0) { float4x4 transform; };
Texture2D colour_texture : register(t0);
SamplerState point_clamp : register(s0);
struct Vertex_Out { float4 position : SV_Position; float2 st : TEXCOORD0; };
Vertex_Out vertex_main(float3 position : POSITION, float2 st : DATA_TEX) {
  Vertex_Out o;
  o.position = mul(float4(position, 1), transform);
  o.st = st;
  return o;
}
float4 fragment_main(Vertex_Out i) : SV_Target { return colour_texture.Sample(point_clamp, i.st); }
)";

// The smallest pair of entry points.
inline const std::string PLAIN_SOURCE =
    R"(float4 vertex_main(float3 position : POSITION) : SV_Position { return float4(position, 1); }
float4 fragment_main() : SV_Target { return float4(1, 0, 0, 1); }
)";

class Shader_World : public ::testing::Test {
 protected:
  void SetUp() override { reset_shader_manager_for_testing(); }
  void TearDown() override { reset_shader_manager_for_testing(); }

  // Writes data/shaders/<relative> (folders made as needed).
  void write_source(const std::string& relative, const std::string& text) {
    std::filesystem::path path = root_.path("data/shaders/" + relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_bytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string cache_file(const std::string& file_name) { return root_.path("cache/shaders/" + file_name); }
  // A new process: the table, the session, the revision and the directory outcome forgotten.
  void restart() { reset_shader_manager_for_testing(); }

  Temporary_Game_Root root_;
  Captured_Log log_;
};

}  // namespace shader_testing
