// Render commands to vertices: corner order, uv, rotation, full-target and fog quads, lines,
// chunk terrain copies and immediate slices.
#include <gtest/gtest.h>

#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "engine/graphics/encode/encode_common.h"

namespace vertices_tests {

// Four different components, so a swapped or dropped channel changes the bytes that expect_main
// compares.
constexpr vec4 COLOUR = {0.1f, 0.2f, 0.3f, 0.4f};

// Fits only vertices made with COLOUR. Positions may differ by a few units in the last place
// because they can be sums, while uv and colour have to be passed through exactly.
void expect_main(const MainVertex& v, vec2 position, vec2 uv, const std::string& what) {
  EXPECT_FLOAT_EQ(v.position.x, position.x) << what;
  EXPECT_FLOAT_EQ(v.position.y, position.y) << what;
  EXPECT_EQ(v.position.z, 0.0f) << what;
  EXPECT_EQ(v.uv.x, uv.x) << what;
  EXPECT_EQ(v.uv.y, uv.y) << what;
  EXPECT_EQ(std::memcmp(&v.colour, &COLOUR, sizeof(vec4)), 0) << what;
}

TEST(Quad_Vertices, SixCornersTopLeftBottomLeftTopRightTwiceBottomLeftBottomRight) {
  struct Case {
    const char* name;
    vec2 uv0, uv1;
    vec2 uv[6];
  };
  const Case cases[] = {
      {"whole texture", {0, 0}, {1, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"part of the texture",
       {0.25f, 0.5f},
       {0.75f, 1},
       {{0.25f, 0.5f}, {0.25f, 1}, {0.75f, 0.5f}, {0.75f, 0.5f}, {0.25f, 1}, {0.75f, 1}}},
  };
  // Position (10, 20) plus size (30, 40) puts the far corner at (40, 60). The two triangles share
  // the diagonal from bottom-left to top-right, so these two corners appear twice.
  const vec2 positions[6] = {{10, 20}, {10, 60}, {40, 20}, {40, 20}, {10, 60}, {40, 60}};
  for (const Case& c : cases) {
    std::vector<MainVertex> out;
    renderer_make_quad_vertices(out, {10, 20}, {30, 40}, c.uv0, c.uv1, COLOUR, 0);
    ASSERT_EQ(out.size(), 6u) << c.name;
    for (int i = 0; i < 6; i++) {
      expect_main(out[i], positions[i], c.uv[i], std::string(c.name) + " vertex " + std::to_string(i));
    }
  }
}

// The centre is (25, 40). With y pointing down, a quarter turn takes an offset (x, y) to (−y, x):
// top-left (−15, −20) becomes (20, −15), which lands on (45, 25).
TEST(Quad_Vertices, RotationTurnsTheCornersClockwiseAboutTheCentreWithTheirUv) {
  struct Case {
    const char* name;
    f32 rotation;
    vec2 corners[4];  // top-left, bottom-left, top-right, bottom-right after the turn
  };
  const f32 pi = std::numbers::pi_v<f32>;
  const Case cases[] = {
      {"quarter turn", pi / 2, {{45, 25}, {5, 25}, {45, 55}, {5, 55}}},
      {"half turn", pi, {{40, 60}, {40, 20}, {10, 60}, {10, 20}}},
      {"quarter turn back", -pi / 2, {{5, 55}, {45, 55}, {5, 25}, {45, 25}}},
  };
  // Maps the six emitted vertices to the four corners listed in each case.
  const int corner_of_vertex[6] = {0, 1, 2, 2, 1, 3};
  const vec2 corner_uv[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (const Case& c : cases) {
    std::vector<MainVertex> out;
    renderer_make_quad_vertices(out, {10, 20}, {30, 40}, {0, 0}, {1, 1}, COLOUR, c.rotation);
    ASSERT_EQ(out.size(), 6u) << c.name;
    for (int i = 0; i < 6; i++) {
      const int corner = corner_of_vertex[i];
      const std::string what = std::string(c.name) + " vertex " + std::to_string(i);
      // A tolerance is needed because the sine and cosine of an f32 pi are not exactly 0 or ±1.
      EXPECT_NEAR(out[i].position.x, c.corners[corner].x, 1e-4) << what;
      EXPECT_NEAR(out[i].position.y, c.corners[corner].y, 1e-4) << what;
      EXPECT_EQ(out[i].position.z, 0.0f) << what;
      // The uv stays with its corner, so the picture turns together with the quad.
      EXPECT_EQ(out[i].uv.x, corner_uv[corner].x) << what;
      EXPECT_EQ(out[i].uv.y, corner_uv[corner].y) << what;
    }
  }
}

TEST(Text_Quad_Vertices, FullscreenCoversTheTargetAndFogIsOneConstantUv) {
  std::vector<TextBgVertex> out;
  renderer_make_fullscreen_quad_vertices(out, 640, 360);
  const vec2 positions[6] = {{0, 0}, {0, 360}, {640, 0}, {640, 0}, {0, 360}, {640, 360}};
  const vec2 uv[6] = {{0, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 1}};
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(out[i].position, positions[i]) << "fullscreen vertex " << i;
    EXPECT_EQ(out[i].uv, uv[i]) << "fullscreen vertex " << i;
  }

  FogPassRecord fog{};
  fog.chunk_area_x = -256;
  fog.chunk_area_y = 128;
  fog.chunk_area_width = 768;
  fog.chunk_area_height = 512;
  // The same vector is passed on purpose: its size must grow from 6 to 12, so clearing it first
  // would fail.
  renderer_make_fog_vertices(out, fog);  // appended after the fullscreen quad
  // The far corner is −256 + 768 = 512 and 128 + 512 = 640.
  const vec2 fog_positions[6] = {{-256, 128}, {-256, 640}, {512, 128}, {512, 128}, {-256, 640}, {512, 640}};
  ASSERT_EQ(out.size(), 12u);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(out[6 + i].position, fog_positions[i]) << "fog vertex " << i;
    EXPECT_EQ(out[6 + i].uv, v2(1, 0)) << "fog vertex " << i;
  }
}

TEST(Line_Vertices, FromThenToWithTheColourAndNoTexture) {
  Line_Payload line{};
  line.from = {3, 4};
  line.to = {-7, 11};
  line.colour = COLOUR;
  std::vector<MainVertex> out;
  renderer_make_line_vertices(out, line);
  ASSERT_EQ(out.size(), 2u);
  // The order matters here: the first vertex is the start of the line.
  expect_main(out[0], {3, 4}, {0, 0}, "from");
  expect_main(out[1], {-7, 11}, {0, 0}, "to");
}

TEST(Chunk_Vertices, SixEntriesPerQuadCopiedUnchanged) {
  // Four quads' worth of entries, one quad more than the largest case asks for, so copying the
  // whole array instead of the count would be noticed.
  std::vector<vertex_p2_size2_rot1_st2> entries(24);
  for (size_t i = 0; i < entries.size(); i++) {
    const f32 f = f32(i);
    entries[i] = {{f, f + 0.5f}, {32, 16}, f * 0.01f, {f / 64, 1 - f / 64}};
  }
  struct Case {
    const char* name;
    s64 count;
    size_t appended;
  };
  // The count is in quads, so 3 means 18 entries. A negative count must append nothing rather than
  // turn into a huge unsigned size.
  const Case cases[] = {{"three quads", 3, 18}, {"no quads", 0, 0}, {"negative count", -2, 0}};
  for (const Case& c : cases) {
    std::vector<vertex_p2_size2_rot1_st2> out(1);  // something already in the stream
    // A marker from outside the first 18 entries; it has to stay in front of the appended ones.
    out[0] = entries[23];
    renderer_append_chunk_quads(out, {c.count, entries.data()});
    ASSERT_EQ(out.size(), 1 + c.appended) << c.name;
    EXPECT_EQ(std::memcmp(&out[0], &entries[23], sizeof(out[0])), 0) << c.name;
    // With nothing appended there is no out[1] to take the address of.
    if (c.appended) {
      EXPECT_EQ(std::memcmp(&out[1], entries.data(), c.appended * sizeof(out[0])), 0) << c.name;
    }
  }
}

TEST(Immediate_Vertices, ASliceInsideTheArrayIsCopiedAnythingElseIsDropped) {
  struct Case {
    const char* name;
    size_t length;
    s64 first, count;
    bool copied;
  };
  // A slice is valid only if it ends within the array: 10 + 6 = 16 fits a length of 16 but not 15.
  // In the last case, adding first and count would overflow s64, so the range can't be tested by a
  // plain sum.
  const Case cases[] = {
      {"ends one past the array", 15, 10, 6, false},
      {"ends on the last vertex", 16, 10, 6, true},
      {"the whole array", 16, 0, 16, true},
      {"empty slice", 16, 4, 0, false},
      {"negative count", 16, 4, -1, false},
      {"negative first", 16, -1, 2, false},
      {"starts past the array", 16, 17, 1, false},
      {"first and count overflow together", 16, 8, INT64_MAX, false},
  };
  for (const Case& c : cases) {
    std::vector<MainVertex> immediate(c.length);
    // x holds the vertex's index, so a copied vertex tells where it came from.
    for (size_t i = 0; i < c.length; i++) immediate[i] = {{f32(i), -f32(i), 0}, COLOUR, {f32(i) / 16, 0.5f}};
    std::vector<MainVertex> out;
    renderer_make_immediate_vertices(out, immediate, c.first, c.count);
    if (!c.copied) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), size_t(c.count)) << c.name;
    EXPECT_EQ(std::memcmp(out.data(), &immediate[size_t(c.first)], out.size() * sizeof(MainVertex)), 0) << c.name;
    // For the slice from 10 with 6 vertices the last one must be number 15.
    EXPECT_EQ(out.back().position.x, f32(c.first + c.count - 1)) << c.name;
  }
}

}  // namespace vertices_tests
