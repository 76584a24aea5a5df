// The drawing primitives: what each appends, the y-sorted marker of solid quads, the outlines'
// edges, the panels' clamps over registered sheets, the render-target state every command
// records, and sRGB to linear colour.
#include "engine/renderer/frame/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "engine/renderer/colourspace.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"

namespace primitives_tests {

using texture_sheet_testing::cell_of;
using texture_sheet_testing::Sheet_Builder;
using texture_sheet_testing::Texture_Sheet_World;

// The command list, the clip and the target state are globals, and an append copies the last two
// into the command, so values left behind by one test would show up in the commands of the next.
void reset_frame() {
  begin_frame();
  render_clip = {};
  render_target_state = {};
}

// The reset runs on both sides of a test. The one in TearDown also drops pointers to RenderTarget
// objects that lived on the test body's stack and are gone by then.
class Drawing_Primitives : public ::testing::Test {
 protected:
  void SetUp() override { reset_frame(); }
  void TearDown() override { reset_frame(); }
};

constexpr vec4 TEAL{0.1f, 0.6f, 0.5f, 0.75f};

// The comparison is exact, with no tolerance. It works because the expected values are either the
// inputs themselves or sums of small whole numbers, which f32 holds exactly.
bool same(vec2 a, vec2 b) { return a.x == b.x && a.y == b.y; }
bool same(vec4 a, vec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

struct Segment {
  vec2 from, to;
};
// The lines of the command list, in order; every command must be a line of this colour, space
// and order.
std::vector<Segment> lines_of(vec4 colour, u8 space, RenderOrder order) {
  // The checks in the loop are EXPECTs because an ASSERT needs a function returning void. A
  // command that fails them is still added to the result, so a wrong kind is reported first and
  // may then cause a segment mismatch as well.
  std::vector<Segment> out;
  for (const RenderCommand& c : render_commands) {
    EXPECT_EQ(c.kind, static_cast<u8>(RenderCommandKind::Line));
    EXPECT_TRUE(same(c.line.colour, colour));
    EXPECT_EQ(c.line.space, space);
    EXPECT_EQ(c.order, order);
    out.push_back({c.line.from, c.line.to});
  }
  return out;
}
void expect_segments(const std::vector<Segment>& got, const std::vector<Segment>& want) {
  // A size mismatch has to stop here, since the loop indexes want by got's length. The ASSERT
  // leaves only this helper; the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_TRUE(same(got[i].from, want[i].from) && same(got[i].to, want[i].to))
        << "line " << i << ": (" << got[i].from.x << ", " << got[i].from.y << ") to (" << got[i].to.x << ", "
        << got[i].to.y << ")";
  }
}
// The edges as undirected segments in a fixed order, to compare outlines whatever their winding.
std::vector<std::array<f32, 4>> edge_set(const std::vector<Segment>& segments) {
  // Each edge is written in both directions and the lexicographically smaller one is kept: (40,
  // 60) to (10, 60) becomes {10, 60, 40, 60}. Sorting then removes the drawing order. Duplicates
  // stay, so an edge drawn twice in place of another still makes the sets differ.
  std::vector<std::array<f32, 4>> edges;
  for (const Segment& s : segments) {
    std::array<f32, 4> a{s.from.x, s.from.y, s.to.x, s.to.y}, b{s.to.x, s.to.y, s.from.x, s.from.y};
    edges.push_back(std::min(a, b));
  }
  std::sort(edges.begin(), edges.end());
  return edges;
}

// The marker is recognised by layer and depth together, {1, 2147483647}. Only then does the quad's
// y, cut to a whole number, become the depth: y 37.9 gives {1, 37}. The last two cases each match
// one half of the marker and must come through unchanged.
TEST_F(Drawing_Primitives, RenderQuadReplacesTheYSortedMarkerByItsTruncatedY) {
  struct Case {
    const char* name;
    f32 y;
    RenderOrder order, want;
  };
  const Case cases[] = {
      {"marker at y 37.9", 37.9f, RENDER_ORDER_Y_SORTED, {1, 37}},
      {"marker at y -2.5 truncates toward zero", -2.5f, RENDER_ORDER_Y_SORTED, {1, -2}},
      {"marker at y 0", 0, RENDER_ORDER_Y_SORTED, {1, 0}},
      {"another order is kept", 37.9f, {5, 0}, {5, 0}},
      {"layer 1 at a depth other than the marker's is kept", 37.9f, {1, 2147483646}, {1, 2147483646}},
      {"the marker's depth on another layer is kept", 37.9f, {2, 2147483647}, {2, 2147483647}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the list for each case keeps the expected size at 1 and makes index 0 this case's
    // quad.
    begin_frame();
    render_quad({12, c.y}, {30, 40}, TEAL, c.order);
    ASSERT_EQ(render_commands.size(), 1u);
    const RenderCommand& command = render_commands[0];
    EXPECT_EQ(command.order, c.want);
    EXPECT_EQ(command.kind, static_cast<u8>(RenderCommandKind::ColoredQuad));
    EXPECT_TRUE(same(command.colored_quad.position, {12, c.y}));
    EXPECT_TRUE(same(command.colored_quad.size, {30, 40}));
    EXPECT_TRUE(same(command.colored_quad.colour, TEAL));
  }
}

// Unlike a quad, a line gets no depth from its position. With the marker it keeps the largest
// depth there is, so it sorts behind the smaller depths of layer 1.
TEST_F(Drawing_Primitives, RenderLineKeepsItsOrderEvenTheMarker) {
  render_line({1, 2}, {3, 4}, TEAL, COMMAND_SPACE_SCREEN, RENDER_ORDER_Y_SORTED);
  render_line({5, 6}, {7, 8}, TEAL, COMMAND_SPACE_WORLD, {0, -3});
  ASSERT_EQ(render_commands.size(), 2u);
  EXPECT_EQ(render_commands[0].order, RENDER_ORDER_Y_SORTED);
  EXPECT_EQ(render_commands[0].line.space, COMMAND_SPACE_SCREEN);
  EXPECT_EQ(render_commands[1].order, (RenderOrder{0, -3}));
  EXPECT_EQ(render_commands[1].line.space, COMMAND_SPACE_WORLD);
  for (const RenderCommand& c : render_commands) {
    EXPECT_EQ(c.kind, static_cast<u8>(RenderCommandKind::Line));
    EXPECT_TRUE(same(c.line.colour, TEAL));
  }
  EXPECT_TRUE(same(render_commands[1].line.from, {5, 6}) && same(render_commands[1].line.to, {7, 8}));
}

// The second argument is a size, not a corner: the far corner is (10 + 30, 20 + 40) = (40, 60).
// Each line starts where the one before ended, and the last returns to the start. Colour and order
// are not parameters here; the lines come out white at {3, 0}.
TEST_F(Drawing_Primitives, RenderRectangleAppendsFourWhiteLinesInOrder) {
  render_rectangle({10, 20}, {30, 40}, COMMAND_SPACE_SCREEN);
  expect_segments(lines_of({1, 1, 1, 1}, COMMAND_SPACE_SCREEN, {3, 0}),
                  {{{10, 20}, {40, 20}}, {{40, 20}, {40, 60}}, {{40, 60}, {10, 60}}, {{10, 60}, {10, 20}}});
}

TEST_F(Drawing_Primitives, RenderSquareDrawsTheSameFourEdgesForEitherCornerOrder) {
  Square square{{10, 20}, {40, 60}, TEAL};
  render_square(&square);
  // The segments are copied out because begin_frame empties the list below, and they serve as the
  // reference for the other corner orders.
  const std::vector<Segment> given = lines_of(TEAL, COMMAND_SPACE_WORLD, {3, 0});
  expect_segments(given, {{{10, 20}, {40, 20}}, {{40, 20}, {40, 60}}, {{40, 60}, {10, 60}}, {{10, 60}, {10, 20}}});

  const Square others[] = {
      {{40, 60}, {10, 20}, TEAL},  // swapped
      {{10, 60}, {40, 20}, TEAL},  // the other diagonal
      {{40, 20}, {10, 60}, TEAL},
  };
  // Starting from another corner may change the direction and sequence of the lines, so the
  // comparison goes through edge_set instead of expect_segments.
  for (const Square& other : others) {
    SCOPED_TRACE(testing::Message() << "corner_a (" << other.corner_a.x << ", " << other.corner_a.y << ")");
    begin_frame();
    render_square(&other);
    EXPECT_EQ(edge_set(lines_of(TEAL, COMMAND_SPACE_WORLD, {3, 0})), edge_set(given));
  }

  // The four lines of the last square have to go first, or the check for an empty list after the
  // null square would fail because of them.
  begin_frame();
  render_square(nullptr);
  EXPECT_TRUE(render_commands.empty());
}

TEST_F(Drawing_Primitives, RenderChunkKeepsTheCallersQuadsAndSkipsAnEmptyView) {
  // The view counts quads, while the array holds vertices, six for each quad: 18 entries for a
  // count of 3.
  vertex_p2_size2_rot1_st2 entries[18] = {};
  // The pointer is valid here, so the count of 0 alone is what makes the call append nothing.
  render_chunk({0, entries}, {"terrain_atlas"}, COMMAND_SPACE_WORLD, {0, 0});
  EXPECT_TRUE(render_commands.empty());

  render_chunk({3, entries}, {"terrain_atlas"}, COMMAND_SPACE_WORLD, RENDER_ORDER_Y_SORTED);
  ASSERT_EQ(render_commands.size(), 1u);
  // The command holds the caller's pointer, so the vertex array must stay alive and unchanged
  // until the command has been drawn. With quads given directly, the callback and its arguments
  // stay empty and alpha is 1.
  const RenderCommand& c = render_commands[0];
  EXPECT_EQ(c.kind, static_cast<u8>(RenderCommandKind::Chunk));
  EXPECT_EQ(c.order, RENDER_ORDER_Y_SORTED);  // passed through
  EXPECT_EQ(c.chunk.quads.count, 3);
  EXPECT_EQ(c.chunk.quads.entries, entries);  // by reference, not copied
  EXPECT_EQ(c.chunk.quads_callback, nullptr);
  EXPECT_EQ(c.chunk.quads_arg0, 0u);
  EXPECT_EQ(c.chunk.quads_arg1, 0u);
  EXPECT_EQ(c.chunk.quads_arg2, 0);
  EXPECT_EQ(c.chunk.alpha, 1.0f);
  EXPECT_EQ(c.chunk.sheet_id.text, "terrain_atlas");
  EXPECT_EQ(c.chunk.space, COMMAND_SPACE_WORLD);
}

TEST_F(Drawing_Primitives, EveryCommandRecordsTheRenderTargetStateAndClip) {
  RenderTarget game_view, elsewhere;
  // The current target is first set to something else, with another keep value and scale. Setting
  // the default must replace all three, so the commands below record game_view, keep 1 and scale 1
  // instead of elsewhere, 0 and 1.35.
  render_target_state.current_target = &elsewhere;
  render_target_state.current_keep = 0;
  render_target_state.view_scale = 1.35f;
  set_default_render_target(&game_view, 1);
  EXPECT_EQ(render_target_state.default_target, &game_view);
  EXPECT_EQ(render_target_state.default_keep, 1);
  render_clip = {5, 6, 70, 80, 1};

  vertex_p2_size2_rot1_st2 entries[6] = {};
  Square square{{0, 0}, {8, 8}, TEAL};
  render_quad({0, 0}, {4, 4}, TEAL, {0, 0});
  render_line({0, 0}, {1, 1}, TEAL, COMMAND_SPACE_SCREEN, {0, 0});
  render_rectangle({0, 0}, {4, 4}, COMMAND_SPACE_SCREEN);
  render_square(&square);
  render_chunk({1, entries}, {"terrain_atlas"}, COMMAND_SPACE_WORLD, {0, 0});
  // One quad, one line, four lines for the rectangle, four for the square and one chunk make 11.
  // The loop therefore also covers the lines that the outlines append.
  ASSERT_EQ(render_commands.size(), 11u);
  for (const RenderCommand& c : render_commands) {
    SCOPED_TRACE(render_command_kind_name(c.kind));
    EXPECT_EQ(c.target, &game_view);
    EXPECT_EQ(c.keep, 1);
    EXPECT_EQ(c.view_scale, 1.0f);
    EXPECT_EQ(c.clip.width, 70);
    EXPECT_EQ(c.clip.enabled, 1);
  }

  // No target means the swap chain.
  set_default_render_target(nullptr, 1);
  // The eleven earlier commands are still in the list, so back() picks out the one appended after
  // the target changed.
  render_quad({0, 0}, {4, 4}, TEAL, {0, 0});
  EXPECT_EQ(render_commands.back().target, nullptr);
  EXPECT_EQ(render_commands.back().keep, 1);
}

TEST(Srgb_To_Linear, ChannelsFollowTheTwoSegmentsUnclamped) {
  struct Case {
    f32 srgb, linear;
  };
  const Case cases[] = {
      {0, 0},
      {0.04045f, 0.04045f / 12.92f},  // the last value on the straight segment
      {0.5f, 0.21404114f},
      {1, 1},
      {2, 4.9538457f},  // above 1 is not clamped
      {-0.5f, -0.5f / 12.92f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(srgb_to_linear(c.srgb), c.linear) << c.srgb;

  // Each channel has a different value, so a swapped channel or a converted alpha would show.
  const vec4 colour = srgb_to_linear(vec4{0.04045f, 1, 0.5f, 0.3f});
  EXPECT_FLOAT_EQ(colour.x, 0.04045f / 12.92f);
  EXPECT_FLOAT_EQ(colour.y, 1);
  EXPECT_FLOAT_EQ(colour.z, 0.21404114f);
  EXPECT_EQ(colour.w, 0.3f);  // alpha passes unchanged
}

// Panels over sheets registered in code: a 64 × 32 texture cut into cells of known texel sizes.
class Drawing_Panels : public Texture_Sheet_World {
 protected:
  // The base fixture is set up first and torn down last, so the registrations below fall within
  // its lifetime. The texture is registered before the sheet that names it.
  void SetUp() override {
    Texture_Sheet_World::SetUp();
    reset_frame();
    register_plain_texture("panel_atlas", 64, 32);
    Sheet_Builder frames("frames", "panel_atlas");
    // A cell's texel size is the distance between its two corners times the texture size. For the
    // flipped cell that is |0.5 - 0.75| * 64 = 16 by 0.25 * 32 = 8, so the sign of the difference
    // must not matter.
    frames.cell(cell_of("frame", {0, 0}, {0.5f, 1}))          // 32 × 32 texels
        .cell(cell_of("flipped", {0.75f, 0}, {0.5f, 0.25f}))  // 16 × 8, st1 left of st0
        .cell(cell_of("odd", {0, 0}, {7.0f / 64, 1}))         // 7 × 32
        .registered();
  }
  void TearDown() override {
    reset_frame();
    Texture_Sheet_World::TearDown();
  }
};

TEST_F(Drawing_Panels, InsetAndEdgeSizeClampToHalfTheCellAndThePanel) {
  struct Case {
    const char* name;
    const char* cell;
    vec2 size;
    s32 inset, edge;
    s32 want_inset, want_edge;
  };
  // The two limits are independent. The inset stops at half the cell's smaller side: 16 × 8 texels
  // allow 4, and 7 × 32 allow 3. The edge size stops at half the panel's smaller side: 61 gives
  // 30, 9 gives 4 and 1 gives 0. Both have 0 as their lower bound.
  const Case cases[] = {
      {"both within their halves", "frame", {100, 60}, 5, 12, 5, 12},
      {"inset above half the cell", "frame", {100, 60}, 40, 12, 16, 12},
      {"inset of exactly half the cell", "frame", {100, 60}, 16, 12, 16, 12},
      {"a cell whose st1 lies left of st0", "flipped", {100, 60}, 9, 12, 4, 12},
      {"half of an odd cell side truncates", "odd", {100, 60}, 9, 12, 3, 12},
      {"edge above half the panel, truncated", "frame", {100, 61}, 5, 100, 5, 30},
      {"the panel's smaller side decides", "frame", {9, 200}, 5, 100, 5, 4},
      {"negative inset and edge size record 0", "frame", {100, 60}, -3, -7, 0, 0},
      {"a panel side below 2 leaves no edge", "frame", {1, 50}, 5, 4, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    render_panel({7, 9}, c.size, {{"frames"}, {c.cell}}, c.inset, c.edge, 0.4f);
    ASSERT_EQ(render_commands.size(), 1u);
    const RenderCommand& command = render_commands[0];
    EXPECT_EQ(command.kind, static_cast<u8>(RenderCommandKind::Panel));
    EXPECT_EQ(command.order, (RenderOrder{5, 0}));
    EXPECT_TRUE(same(command.panel.position, {7, 9}));
    EXPECT_TRUE(same(command.panel.size, c.size));
    EXPECT_TRUE(same(command.panel.tint, {1, 1, 1, 0.4f}));
    EXPECT_EQ(command.panel.sheet_id.text, "frames");
    EXPECT_EQ(command.panel.cell_id.text, c.cell);
    EXPECT_EQ(command.panel.ninepatchtextureinset, c.want_inset);
    EXPECT_EQ(command.panel.ninepatchedgesize, c.want_edge);
  }
}

TEST_F(Drawing_Panels, ZeroOrNegativeSidesAppendNothing) {
  // One side at or below zero is enough to drop the panel. Sheet and cell are valid here, so the
  // size is the only reason for the empty list.
  const vec2 sizes[] = {{0, 10}, {10, 0}, {-1, 10}, {10, -5}, {0, 0}};
  for (vec2 size : sizes) render_panel({0, 0}, size, {{"frames"}, {"frame"}}, 4, 4, 1);
  EXPECT_TRUE(render_commands.empty());
}

// A cell lookup can come back empty when the fallback sheet it lands on has no stand-in cell.
TEST_F(Drawing_Panels, ACellTheLookupCannotResolveAppendsNothing) {
  Sheet_Builder bare_fallback(MISSING_SHEET, "panel_atlas");
  bare_fallback.cell(cell_of("something_else", {0, 0}, {1, 1})).registered();
  Sheet_Builder rock("rock", "panel_atlas");
  rock.cell(cell_of("whole", {0, 0}, {1, 1})).registered();
  // This confirms the setup before the panel is drawn: if the lookup did find a cell, the check
  // below would no longer exercise the unresolved case.
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default({"rock"}, {"absent"});
  ASSERT_EQ(found.cell, nullptr) << "the fixture must make the lookup yield no cell";

  render_panel({0, 0}, {50, 50}, {{"rock"}, {"absent"}}, 4, 4, 1);
  EXPECT_TRUE(render_commands.empty());
  // The same call with a cell that exists does append, which shows that the sheet itself is usable
  // and the unknown cell was what stopped the first panel.
  render_panel({0, 0}, {50, 50}, {{"rock"}, {"whole"}}, 4, 4, 1);
  EXPECT_EQ(render_commands.size(), 1u);
}

// Sheets that are not registered resolve to a stand-in sheet on its category's 1 × 1 fallback
// texture, which is drawn: its single texel allows no inset.
TEST_F(Drawing_Panels, AnUnregisteredSheetDrawsOverItsOneTexelFallback) {
  render_panel({0, 0}, {50, 50}, {{"no_such_sheet"}, {"frame"}}, 6, 6, 1);
  ASSERT_EQ(render_commands.size(), 1u);
  EXPECT_EQ(render_commands[0].panel.sheet_id.text, "no_such_sheet");
  EXPECT_EQ(render_commands[0].panel.ninepatchtextureinset, 0);
  EXPECT_EQ(render_commands[0].panel.ninepatchedgesize, 6);
}

}  // namespace primitives_tests
