// The built-in sources: each compiles, and each declares its uniform members at the byte
// offsets the frame encoder writes them to (read from the compiled code's offset decorations).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/renderer/builtin_shaders.h"
#include "engine/renderer/shader.h"
#include "support/game_root_fixture.h"

namespace builtin_shaders_test {

// The byte offsets of the uniform block's members in declaration order, from the compiled code's
// Offset decorations (the only structure that carries them here; names do not survive the
// optimiser). Empty when the code has no uniform block.
std::vector<u32> uniform_offsets(const std::vector<u8>& code) {
  std::vector<u32> words(code.size() / 4);
  std::memcpy(words.data(), code.data(), words.size() * 4);
  constexpr u32 OP_MEMBER_DECORATE = 72, DECORATION_OFFSET = 35;
  std::map<u32, std::map<u32, u32>> structs;  // type id → member → offset
  for (size_t at = 5; at < words.size();) {
    u32 opcode = words[at] & 0xFFFF, count = words[at] >> 16;
    if (count == 0) break;
    if (opcode == OP_MEMBER_DECORATE && words[at + 3] == DECORATION_OFFSET) {
      structs[words[at + 1]][words[at + 2]] = words[at + 4];
    }
    at += count;
  }
  EXPECT_LE(structs.size(), 1u) << "more than one block with offsets";
  std::vector<u32> out;
  if (structs.empty()) return out;
  for (const auto& [member, offset] : structs.begin()->second) out.push_back(offset);
  return out;
}

struct Member {
  const char* name;
  u32 offset;
  friend bool operator==(const Member&, const Member&) = default;
};

struct Builtin_Case {
  Builtin_Shader which;
  std::vector<Member> members;  // in declaration order; empty: no uniform block
};

TEST(Builtin_Shaders, EachCompilesAndPlacesItsUniformsWhereTheEncoderWritesThem) {
  Temporary_Game_Root root;  // no data/shaders: nothing but the texts themselves
  const std::vector<Member> matrices = {{"model", 0}, {"view", 64}, {"proj", 128}};
  auto with = [&](std::vector<Member> extra) {
    extra.insert(extra.begin(), matrices.begin(), matrices.end());
    return extra;
  };
  const Builtin_Case cases[] = {
      {Builtin_Shader::TEXTURED_QUAD, with({{"day_phase", 192}, {"day_night_mix", 196}, {"_pad0", 200}})},
      {Builtin_Shader::RENDER_TARGET_QUAD, with({{"day_phase", 192}, {"day_night_mix", 196}, {"_pad0", 200}})},
      {Builtin_Shader::PANEL, with({{"texturewidth", 192},
                                    {"textureheight", 196},
                                    {"ninepatchtextureinset", 200},
                                    {"ninepatchedgesize", 204},
                                    {"size", 208},
                                    {"_pad1", 216}})},
      {Builtin_Shader::TEXT, with({{"colour", 192}})},
      // The fog block as the encoder writes it: 320 bytes, colours last.
      {Builtin_Shader::FOG,
       {{"view", 0},          {"proj", 64},           {"time", 128},         {"scale", 132},
        {"coverage", 136},    {"opacity", 140},       {"edge_softness", 144}, {"chunk_reveal_inset", 148},
        {"light_strength", 152}, {"drift_speed", 156}, {"inv_chunk_size", 160}, {"inv_zoom", 164},
        {"perspective", 168}, {"reveal_border", 172}, {"cloud_depth", 176},  {"camera_height", 180},
        {"_reserved0", 184},  {"_reserved1", 192},    {"camera", 208},       {"_reserved2", 216},
        {"noise_extent", 224}, {"mouse", 232},        {"window_origin", 240}, {"window_size", 248},
        {"reveal_mask", 256}, {"lightcol", 272},      {"bgcol", 288},        {"volcol", 304}}},
      {Builtin_Shader::CHUNK,
       with({{"day_phase", 192}, {"day_night_mix", 196}, {"fade_alpha", 200}, {"_pad0", 204}})},
      {Builtin_Shader::LINE, matrices},
      // The cascade and resolve blocks (144 and 112 bytes) as the encoder writes them.
      {Builtin_Shader::RADIANCE_CASCADE,
       {{"proj", 0},           {"target_size", 64},      {"probe_count", 72},   {"interval_start", 80},
        {"interval_length", 84}, {"direction_count", 88}, {"field_texel", 92},  {"probe_spacing", 96},
        {"is_top", 100},        {"march_steps", 104},     {"_pad0", 108},       {"probe_offset", 112},
        {"upper_probe_offset", 120}, {"field_margin", 128}, {"_reserved", 136}}},
      {Builtin_Shader::RADIANCE_RESOLVE,
       {{"proj", 0},          {"half_scene_size", 64}, {"scene_size", 72}, {"probe_spacing", 80},
        {"gain", 84},         {"probe_offset", 88},    {"sky", 96},        {"_pad0", 108}}},
  };
  for (const Builtin_Case& c : cases) {
    const std::string name(builtin_shader_name(c.which));
    Shader shader;
    ASSERT_TRUE(init_fallback_shader(&shader, "_fallback_" + name, builtin_shader_source(c.which))) << name;
    EXPECT_TRUE(shader.compiled) << name;
    std::vector<u32> expected;
    for (const Member& m : c.members) expected.push_back(m.offset);
    // Each stage that reads the block declares all of it.
    for (const std::vector<u8>* code : {&shader.vertex_code, &shader.fragment_code}) {
      std::vector<u32> offsets = uniform_offsets(*code);
      if (!offsets.empty() || code == &shader.vertex_code) {
        EXPECT_EQ(offsets, expected) << name;
      }
    }
    release_shader_outputs(&shader);
  }
}

}  // namespace builtin_shaders_test
