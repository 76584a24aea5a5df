// Immediate mode: sessions and ready-made batches become Immediate commands over slices of the
// frame's immediate vertices; wrong counts drop the batch with a line; calls outside a session
// go to the assertion handler and still complete.
#include "engine/graphics/encode/immediate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/render_target.h"
#include "support/assert_capture.h"
#include "support/log_capture.h"

namespace immediate_tests {

// Every test here works on engine-wide state: the open session, the frame's commands and vertices,
// the clip and the render target state. The fixture therefore resets all of it before and after
// each test. Log lines and assertion messages are captured, so a test can compare them as exact
// text or require that there were none.
class Immediate_Mode : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Assigning a fresh session discards leftover vertices, the current colour and the open flag,
  // and begin_frame empties the frame's commands and vertices. SetUp runs once per test, so the
  // table-driven tests call this for every row to keep counts and slice offsets starting from
  // zero.
  static void reset() {
    immediate_session = Immediate_Session{};
    begin_frame();
    render_clip = {};
    render_target_state = {};
  }
  std::vector<std::string> lines() const { return log_.texts(); }

  Captured_Log log_{NORMAL, false};
  Assert_Capture asserts_;
};

constexpr vec4 WHITE{1, 1, 1, 1};
constexpr vec4 AMBER{1, 0.5f, 0, 0.8f};
// An arbitrary address with no texture behind it. It may only be stored and compared; code under
// test that read through it would crash.
const Texture* const SOME_TEXTURE = reinterpret_cast<const Texture*>(0x1000);

// Exact float comparison is fine here because colours are copied through unchanged, never
// computed.
bool same(vec4 a, vec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

void expect_vertex(const MainVertex& v, vec2 position, vec4 colour, vec2 uv) {
  EXPECT_EQ(v.position.x, position.x);
  EXPECT_EQ(v.position.y, position.y);
  EXPECT_EQ(v.position.z, 0);
  EXPECT_TRUE(same(v.colour, colour));
  EXPECT_EQ(v.uv.x, uv.x);
  EXPECT_EQ(v.uv.y, uv.y);
}

// The quad at (10, 20) of size (30, 40) with uv (0.25, 0.5) to (0.75, 1), corner by corner:
// top-left, bottom-left, top-right, top-right, bottom-left, bottom-right.
void expect_quad(const MainVertex* v, vec4 colour) {
  // The third argument of im_quad is a size, so the far corner is (10 + 30, 20 + 40) = (40, 60),
  // while the uvs are given as two corners and used as they are. Both triangles share the edge
  // from bottom-left to top-right, which is why those two corners appear twice.
  const vec2 positions[6] = {{10, 20}, {10, 60}, {40, 20}, {40, 20}, {10, 60}, {40, 60}};
  const vec2 uvs[6] = {{0.25f, 0.5f}, {0.25f, 1}, {0.75f, 0.5f}, {0.75f, 0.5f}, {0.25f, 1}, {0.75f, 1}};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(testing::Message() << "vertex " << i);
    expect_vertex(v[i], positions[i], colour, uvs[i]);
  }
}

TEST_F(Immediate_Mode, ALinesSessionBecomesOneCommandOverItsVertices) {
  im_begin(IMMEDIATE_LINES, SOME_TEXTURE, COMMAND_SPACE_WORLD, {2, 7}, nullptr, 0);
  im_vertex({1, 2});  // white until a colour is set
  im_color(AMBER);
  im_vertex({3, 4});
  im_vertex({5, 6});
  im_vertex({7, 8});
  im_end();

  // ASSERT rather than EXPECT, because the lines below index the first command and must not run
  // when there is none.
  ASSERT_EQ(render_commands.size(), 1u);
  const RenderCommand& c = render_commands[0];
  EXPECT_EQ(c.kind, static_cast<u8>(RenderCommandKind::Immediate));
  EXPECT_EQ(c.order, (RenderOrder{2, 7}));
  EXPECT_EQ(c.immediate.first, 0);
  EXPECT_EQ(c.immediate.count, 4);
  EXPECT_EQ(c.immediate.texture, SOME_TEXTURE);
  EXPECT_EQ(c.immediate.primitive, IMMEDIATE_LINES);
  EXPECT_EQ(c.immediate.space, COMMAND_SPACE_WORLD);
  ASSERT_EQ(immediate_vertices.size(), 4u);
  expect_vertex(immediate_vertices[0], {1, 2}, WHITE, {0, 0});
  expect_vertex(immediate_vertices[1], {3, 4}, AMBER, {0, 0});
  expect_vertex(immediate_vertices[3], {7, 8}, AMBER, {0, 0});

  // im_end must close the session and empty its vertices, or they would leak into the next batch.
  EXPECT_FALSE(immediate_session.open);
  EXPECT_TRUE(immediate_session.vertices.empty());
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(asserts_.all().empty());
}

TEST_F(Immediate_Mode, AQuadInATrianglesSessionIsSixVerticesInQuadOrder) {
  im_begin(IMMEDIATE_TRIANGLES, nullptr, COMMAND_SPACE_SCREEN, {5, 0}, nullptr, 0);
  im_color(AMBER);
  im_quad({10, 20}, {30, 40}, {0.25f, 0.5f}, {0.75f, 1});
  im_end();
  ASSERT_EQ(render_commands.size(), 1u);
  EXPECT_EQ(render_commands[0].immediate.count, 6);
  EXPECT_EQ(render_commands[0].immediate.primitive, IMMEDIATE_TRIANGLES);
  EXPECT_EQ(render_commands[0].immediate.texture, nullptr);
  ASSERT_EQ(immediate_vertices.size(), 6u);
  expect_quad(immediate_vertices.data(), AMBER);
}

TEST_F(Immediate_Mode, CountsThatDoNotMakeWholePrimitivesDropTheBatchWithALine) {
  struct Case {
    const char* name;
    u8 primitive;
    int count;
    std::string line;
  };
  // The expected lines name im_push_vertices although the test only calls im_end: a session's
  // vertices go through the same count check as a ready-made batch. Eight triangle vertices leave
  // a remainder of 2, and the whole batch goes, not just the two extra vertices.
  const Case cases[] = {
      {"three line vertices", IMMEDIATE_LINES, 3,
       "[Error] [Renderer] im_push_vertices: LINES vertex count 3 is not a multiple of 2; dropping.\n"},
      {"one line vertex", IMMEDIATE_LINES, 1,
       "[Error] [Renderer] im_push_vertices: LINES vertex count 1 is not a multiple of 2; dropping.\n"},
      {"four triangle vertices", IMMEDIATE_TRIANGLES, 4,
       "[Error] [Renderer] im_push_vertices: TRIANGLES vertex count 4 is not a multiple of 3; dropping.\n"},
      {"eight triangle vertices", IMMEDIATE_TRIANGLES, 8,
       "[Error] [Renderer] im_push_vertices: TRIANGLES vertex count 8 is not a multiple of 3; dropping.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The check below compares the entire captured log, so the previous row's line has to go
    // first.
    log_.clear();
    // An earlier batch of the frame stays as it was.
    im_begin(IMMEDIATE_LINES, nullptr, COMMAND_SPACE_WORLD, {0, 0}, nullptr, 0);
    im_vertex({0, 0});
    im_vertex({1, 1});
    im_end();

    im_begin(c.primitive, nullptr, COMMAND_SPACE_WORLD, {0, 0}, nullptr, 0);
    for (int i = 0; i < c.count; i++) im_vertex({f32(i), 0});
    im_end();
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    ASSERT_EQ(render_commands.size(), 1u);
    EXPECT_EQ(render_commands[0].immediate.count, 2);
    // Still two vertices: the bad batch is rejected before anything is appended, so later slices
    // are not shifted.
    EXPECT_EQ(immediate_vertices.size(), 2u);
    EXPECT_EQ(immediate_vertices[1].position.x, 1);
  }
}

// Zero is a multiple of 3, so an empty session is not a count error; it must simply leave no
// zero-length command behind.
TEST_F(Immediate_Mode, AnEmptySessionPushesNothingAndLogsNothing) {
  im_begin(IMMEDIATE_TRIANGLES, nullptr, COMMAND_SPACE_WORLD, {1, 0}, nullptr, 0);
  im_end();
  EXPECT_TRUE(render_commands.empty());
  EXPECT_TRUE(immediate_vertices.empty());
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(asserts_.all().empty());
}

TEST_F(Immediate_Mode, ASecondSessionsSliceStartsWhereTheFirstEnds) {
  im_begin(IMMEDIATE_LINES, nullptr, COMMAND_SPACE_WORLD, {1, 0}, nullptr, 0);
  for (int i = 0; i < 4; i++) im_vertex({f32(i), 0});
  im_end();
  im_begin(IMMEDIATE_TRIANGLES, nullptr, COMMAND_SPACE_SCREEN, {5, 0}, nullptr, 0);
  im_quad({10, 20}, {30, 40}, {0.25f, 0.5f}, {0.75f, 1});
  im_end();

  ASSERT_EQ(render_commands.size(), 2u);
  // The first batch fills vertices 0 to 3, so the second starts at 4 and the frame holds 4 + 6 =
  // 10.
  EXPECT_EQ(render_commands[1].immediate.first, render_commands[0].immediate.count);
  EXPECT_EQ(render_commands[1].immediate.count, 6);
  ASSERT_EQ(immediate_vertices.size(), 10u);
  expect_quad(&immediate_vertices[4], WHITE);
}

TEST_F(Immediate_Mode, BeginningTwiceDropsTheUnfinishedSessionWithALine) {
  im_begin(IMMEDIATE_LINES, SOME_TEXTURE, COMMAND_SPACE_WORLD, {1, 0}, nullptr, 0);
  im_color(AMBER);
  im_vertex({1, 1});
  im_vertex({2, 2});
  im_begin(IMMEDIATE_TRIANGLES, nullptr, COMMAND_SPACE_SCREEN, {4, 3}, nullptr, 0);
  im_quad({10, 20}, {30, 40}, {0.25f, 0.5f}, {0.75f, 1});
  im_end();

  EXPECT_EQ(lines(), std::vector<std::string>{"[Error] [Renderer] im_begin called while a session was already open; "
                                              "dropping the unfinished session.\n"});
  ASSERT_EQ(render_commands.size(), 1u);
  const RenderCommand& c = render_commands[0];
  EXPECT_EQ(c.order, (RenderOrder{4, 3}));
  // A start of 0 shows that the two abandoned line vertices never reached the frame's vertices.
  EXPECT_EQ(c.immediate.first, 0);
  EXPECT_EQ(c.immediate.count, 6);
  EXPECT_EQ(c.immediate.primitive, IMMEDIATE_TRIANGLES);
  EXPECT_EQ(c.immediate.texture, nullptr);
  EXPECT_EQ(c.immediate.space, COMMAND_SPACE_SCREEN);
  ASSERT_EQ(immediate_vertices.size(), 6u);
  expect_quad(immediate_vertices.data(), WHITE);  // the colour went with the old session
}

TEST_F(Immediate_Mode, PushQuadReplacesTheYSortedMarkerBySpace) {
  struct Case {
    const char* name;
    u8 space;
    f32 y;
    RenderOrder order, want;
  };
  // The odd spaces 1 and 3 sort by y in layer 1, while 2 and 4 get the fixed {5, 0}. The -2.5 row
  // tells truncation from flooring, which would give -3. The last row shows that only the marker
  // is replaced.
  const Case cases[] = {
      {"world space: {1, trunc(y)}", 1, 37.9f, RENDER_ORDER_Y_SORTED, {1, 37}},
      {"world space below zero truncates toward zero", 1, -2.5f, RENDER_ORDER_Y_SORTED, {1, -2}},
      {"screen space: {5, 0}", 2, 37.9f, RENDER_ORDER_Y_SORTED, {5, 0}},
      {"space 4 counts as screen", 4, 37.9f, RENDER_ORDER_Y_SORTED, {5, 0}},
      {"space 3 counts as world", 3, 37.9f, RENDER_ORDER_Y_SORTED, {1, 37}},
      {"another order is kept", 2, 37.9f, {2, 9}, {2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The sort value comes from the quad's top edge: with y at 37.9 and a height of 40, using the
    // bottom edge would give 77 instead of 37.
    im_push_quad({10, c.y}, {30, 40}, {0, 0}, {1, 1}, AMBER, SOME_TEXTURE, c.space, c.order, nullptr, 0);
    ASSERT_EQ(render_commands.size(), 1u);
    EXPECT_EQ(render_commands[0].order, c.want);
    EXPECT_EQ(render_commands[0].immediate.primitive, IMMEDIATE_TRIANGLES);
    EXPECT_EQ(render_commands[0].immediate.space, c.space);
    EXPECT_EQ(render_commands[0].immediate.count, 6);
  }

  reset();
  im_push_quad({10, 20}, {30, 40}, {0.25f, 0.5f}, {0.75f, 1}, AMBER, nullptr, 2, {5, 0}, nullptr, 0);
  ASSERT_EQ(immediate_vertices.size(), 6u);
  expect_quad(immediate_vertices.data(), AMBER);
  EXPECT_FALSE(immediate_session.open);  // no session involved
}

TEST_F(Immediate_Mode, PushedBatchesTakeTheirOwnTargetOrTheCurrentOne) {
  RenderTarget current, own;
  render_target_state.current_target = &current;
  render_target_state.current_keep = 2;
  render_target_state.view_scale = 1.35f;
  render_clip = {1, 2, 3, 4, 1};
  const MainVertex vertices[2] = {};

  // With a null target the batch takes the current target together with its keep value, so the 0
  // passed here is ignored and 2 is expected.
  im_push_vertices({vertices, 2}, nullptr, IMMEDIATE_LINES, 1, RENDER_ORDER_Y_SORTED, nullptr, 0);
  // An explicit target brings its own keep value, so 0 is expected even though the current one is
  // 2.
  im_push_vertices({vertices, 2}, nullptr, IMMEDIATE_LINES, 1, {0, 0}, &own, 0);
  im_push_vertices({vertices, 0}, nullptr, IMMEDIATE_LINES, 1, {0, 0}, &own, 1);  // no vertices: nothing
  ASSERT_EQ(render_commands.size(), 2u);
  // Only im_push_quad resolves the y-sorted marker; im_push_vertices stores the order exactly as
  // given.
  EXPECT_EQ(render_commands[0].order, RENDER_ORDER_Y_SORTED);  // not replaced here
  EXPECT_EQ(render_commands[0].target, &current);
  EXPECT_EQ(render_commands[0].keep, 2);
  EXPECT_EQ(render_commands[1].target, &own);
  EXPECT_EQ(render_commands[1].keep, 0);
  EXPECT_EQ(render_commands[1].immediate.first, 2);
  // View scale and clip come from the current state in both cases, even when the batch names its
  // own target.
  for (const RenderCommand& c : render_commands) {
    EXPECT_EQ(c.view_scale, 1.35f);
    EXPECT_EQ(c.clip.height, 4);
  }
  EXPECT_EQ(render_commands[1].sequence, 1);

  // A session's target travels with the batch it pushes.
  im_begin(IMMEDIATE_LINES, nullptr, 1, {0, 0}, &own, 1);
  im_vertex({0, 0});
  im_vertex({1, 0});
  im_end();
  ASSERT_EQ(render_commands.size(), 3u);
  EXPECT_EQ(render_commands[2].target, &own);
  EXPECT_EQ(render_commands[2].keep, 1);
}

TEST_F(Immediate_Mode, ReserveGrowsToExactlyTheCountAskedForAndIgnoresZeroOrLess) {
  im_begin(IMMEDIATE_TRIANGLES, nullptr, 1, {0, 0}, nullptr, 0);
  im_vertex({0, 0});
  im_vertex({0, 0});
  im_vertex({0, 0});
  const size_t capacity = immediate_session.vertices.capacity();
  im_reserve(0);
  im_reserve(-5);
  EXPECT_EQ(immediate_session.vertices.capacity(), capacity);
  // The argument counts vertices to add to the three already held. If the capacity were 4, asking
  // for 1 would fit, and asking for 11 would need 3 + 11 = 14, which is the old capacity plus 10.
  im_reserve(s64(capacity) - 3);  // fits already
  EXPECT_EQ(immediate_session.vertices.capacity(), capacity);
  im_reserve(s64(capacity) - 3 + 10);
  EXPECT_EQ(immediate_session.vertices.capacity(), capacity + 10);
  EXPECT_EQ(immediate_session.vertices.size(), 3u);

  // The storage is kept for the next session.
  im_end();
  // im_end has to clear the vector without releasing or moving away its storage.
  EXPECT_EQ(immediate_session.vertices.capacity(), capacity + 10);
  EXPECT_TRUE(asserts_.all().empty());
}

TEST_F(Immediate_Mode, CallsOutsideASessionRaiseTheUsageAssertionAndComplete) {
  im_color(AMBER);
  im_vertex({1, 2});
  im_quad({10, 20}, {30, 40}, {0.25f, 0.5f}, {0.75f, 1});
  im_reserve(100);
  // One message per call, in call order; im_quad reports once, not once for each of its six
  // vertices.
  EXPECT_EQ(asserts_.all(), (std::vector<std::string>{
                                "im_color called outside an im_begin/im_end session.",
                                "im_vertex called outside an im_begin/im_end session.",
                                "im_quad called outside an im_begin/im_end session.",
                                "im_reserve called outside an im_begin/im_end session.",
                            }));
  // Each call still did its work.
  ASSERT_EQ(immediate_session.vertices.size(), 7u);
  expect_vertex(immediate_session.vertices[0], {1, 2}, AMBER, {0, 0});
  expect_quad(&immediate_session.vertices[1], AMBER);
  // Seven stray vertices plus the 100 asked for.
  EXPECT_GE(immediate_session.vertices.capacity(), 107u);

  // The next session starts empty.
  im_begin(IMMEDIATE_LINES, nullptr, 1, {0, 0}, nullptr, 0);
  EXPECT_TRUE(immediate_session.vertices.empty());
  im_end();
  EXPECT_TRUE(render_commands.empty());

  // The session above is already closed, so this unmatched end adds the fifth assertion and must
  // leave the session closed.
  im_end();
  EXPECT_EQ(asserts_.all().back(), "im_end called without a matching im_begin.");
  EXPECT_EQ(asserts_.all().size(), 5u);
  EXPECT_FALSE(immediate_session.open);
  EXPECT_TRUE(lines().empty());
}

}  // namespace immediate_tests
