// The frame's command list: the header an append records, the sort by layer, depth and append
// order, the frame state's clamps, the snapped camera and the Dear ImGui colour helpers.
#include "engine/renderer/frame/render_commands.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/renderer/render_target.h"

namespace render_commands_tests {

class Render_Command_List : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Commands, clip, target state and frame state are all globals. Clearing them after a test also
  // removes pointers to targets that were locals of its body.
  static void reset() {
    begin_frame();
    render_clip = {};
    render_target_state = {};
    render_frame_state = {};
  }
};
using Render_Frame_State = Render_Command_List;

// A command told apart after sorting by its tag (the quad's x).
void append_tagged(RenderOrder order, s32 tag) {
  // The tag travels through an f32, which holds whole numbers exactly up to 16777216, so even the
  // 70000 tags used below come back unchanged.
  RenderCommand command;
  command.order = order;
  command.kind = static_cast<u8>(RenderCommandKind::ColoredQuad);
  command.colored_quad.position = {f32(tag), 0};
  append_render_command(command);
}

// This reads the list as it stands: append order before renderer_sort_commands, draw order after
// it.
std::vector<s32> drawn_tags() {
  std::vector<s32> tags;
  for (const RenderCommand& c : render_commands) tags.push_back(s32(c.colored_quad.position.x));
  return tags;
}

// Only the low 16 bits of the layer take part in the sort, so 65537 counts as 1. In that case the
// layers compare as 1, 1, 2, 0, 1, which draws the indices 3, 0, 1, 4, 2. Depth is compared as a
// signed number, so INT_MIN comes first within its layer without spilling into the layer below.
TEST_F(Render_Command_List, SortDrawsByLayerThenDepthThenAppendOrder) {
  struct Case {
    const char* name;
    std::vector<RenderOrder> appended;
    std::vector<s32> drawn;  // append indices in draw order
  };
  const Case cases[] = {
      {"equal orders keep append order", {{2, 7}, {2, 7}, {2, 7}}, {0, 1, 2}},
      {"a later command with a smaller layer draws first", {{3, 0}, {1, 0}}, {1, 0}},
      {"depth -5 before depth 0", {{2, 0}, {2, -5}}, {1, 0}},
      {"the layer outranks the depth", {{1, -100}, {0, 100}}, {1, 0}},
      {"layer 65537 sorts as layer 1", {{1, 0}, {65537, 0}, {2, 0}, {0, 0}, {1, 0}}, {3, 0, 1, 4, 2}},
      {"layer 65536 sorts as layer 0", {{1, 0}, {65536, 0}, {0, 0}}, {1, 2, 0}},
      {"extreme depths stay inside their layer",
       {{1, INT_MIN}, {0, INT_MAX}, {1, INT_MAX}, {0, INT_MIN}},
       {3, 1, 0, 2}},
      {"y-sorted depths, equal ones in append order", {{1, 37}, {1, -2}, {1, 37}, {1, 0}}, {1, 3, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting a frame also restarts the sequence at 0, which is what lets the loop below compare
    // each command's sequence with its tag.
    begin_frame();
    for (size_t i = 0; i < c.appended.size(); i++) append_tagged(c.appended[i], s32(i));
    renderer_sort_commands();
    ASSERT_EQ(drawn_tags(), c.drawn);
    // Whole records move: each keeps the order and sequence it was appended with.
    for (const RenderCommand& command : render_commands) {
      const s32 tag = s32(command.colored_quad.position.x);
      EXPECT_EQ(command.sequence, tag);
      // The order is stored as given: layer 65537 still reads 65537 after the sort, although it
      // was ranked as 1.
      EXPECT_EQ(command.order, c.appended[size_t(tag)]);
    }
  }
}

TEST_F(Render_Command_List, EmptyAndSingleCommandListsAreLeftAlone) {
  renderer_sort_commands();
  EXPECT_TRUE(render_commands.empty());

  append_tagged({9, -9}, 42);
  // The copy is taken before the sort and compared byte by byte afterwards, so a change to a field
  // that the test doesn't name would show as well.
  RenderCommand before = render_commands[0];
  renderer_sort_commands();
  ASSERT_EQ(render_commands.size(), 1u);
  EXPECT_EQ(std::memcmp(static_cast<const void*>(&render_commands[0]), static_cast<const void*>(&before),
                        sizeof(RenderCommand)),
            0);
}

// Past 65536 commands the record's u16 sequence wraps; equal orders must still draw in append
// order (a wrapped command would otherwise draw under what was appended before it).
TEST_F(Render_Command_List, SeventyThousandCommandsKeepAppendOrderPastTheSequenceWrap) {
  // 70000 is 4464 more than a u16 can number, so tags 65536 to 69999 carry the sequences 0 to 4463
  // a second time. A sort that broke ties by sequence would place tag 65536 next to tag 0.
  constexpr s32 N = 70000;
  for (s32 i = 0; i < N; i++) append_tagged({4, 0}, i);
  // These two checks establish that the wrap really happens at this point; without it the
  // comparison after the sort would prove nothing about wrapping.
  ASSERT_EQ(render_commands[65535].sequence, 65535);
  ASSERT_EQ(render_commands[65536].sequence, 0);
  renderer_sort_commands();
  std::vector<s32> expected(N);
  for (s32 i = 0; i < N; i++) expected[size_t(i)] = i;
  EXPECT_EQ(drawn_tags(), expected);
  EXPECT_EQ(render_commands[N - 1].sequence, u16((N - 1) % 65536));

  // Two interleaved orders: the smaller layer's half first, each half in append order.
  begin_frame();
  // Odd tags go to layer 1 and even ones to layer 2, so the result is 1, 3, up to 69999, then 0,
  // 2, up to 69998. Here the wrap falls inside both halves while commands also have to move
  // between them.
  for (s32 i = 0; i < N; i++) append_tagged(i % 2 ? RenderOrder{1, 0} : RenderOrder{2, 0}, i);
  renderer_sort_commands();
  expected.clear();
  for (s32 i = 1; i < N; i += 2) expected.push_back(i);
  for (s32 i = 0; i < N; i += 2) expected.push_back(i);
  EXPECT_EQ(drawn_tags(), expected);
}

TEST_F(Render_Command_List, AppendRecordsTheCurrentClipTargetKeepAndViewScale) {
  // Both a default and a current target are set, with different keep values, so the result shows
  // which one is recorded: the current one, with its keep of 2.
  RenderTarget current, fallback;
  render_clip = {4, 8, 120, 60, 1};
  render_target_state.default_target = &fallback;
  render_target_state.default_keep = 0;
  render_target_state.current_target = &current;
  render_target_state.current_keep = 2;
  render_target_state.view_scale = 1.35f;

  RenderCommand command;
  command.order = {3, -4};
  command.kind = static_cast<u8>(RenderCommandKind::Line);
  command.line = {{1, 2}, {3, 4}, {0.5f, 0.25f, 1, 1}, COMMAND_SPACE_WORLD};
  // Whatever the producer left in the header is replaced.
  command.sequence = 999;
  command.clip = {1, 1, 1, 1, 0};
  command.target = &fallback;
  command.keep = 7;
  command.view_scale = 9;
  // The counter starts two short of the wrap, so the three appends get 65534, 65535 and 0.
  render_command_sequence = 65534;
  append_render_command(command);
  append_render_command(command);
  append_render_command(command);

  ASSERT_EQ(render_commands.size(), 3u);
  const u16 sequences[] = {65534, 65535, 0};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const RenderCommand& c = render_commands[i];
    EXPECT_EQ(c.sequence, sequences[i]);
    EXPECT_EQ(c.order, (RenderOrder{3, -4}));
    EXPECT_EQ(c.kind, static_cast<u8>(RenderCommandKind::Line));
    EXPECT_EQ(c.clip.x, 4);
    EXPECT_EQ(c.clip.y, 8);
    EXPECT_EQ(c.clip.width, 120);
    EXPECT_EQ(c.clip.height, 60);
    EXPECT_EQ(c.clip.enabled, 1);
    EXPECT_EQ(c.target, &current);
    EXPECT_EQ(c.keep, 2);
    EXPECT_EQ(c.view_scale, 1.35f);
    EXPECT_EQ(c.line.to.y, 4);
    EXPECT_EQ(c.line.space, COMMAND_SPACE_WORLD);
  }
  // The counter holds the number that the next command will get, one past the last one used.
  EXPECT_EQ(render_command_sequence, 1);
}

// Each list and counter is first given something other than its empty value, so one that
// begin_frame leaves alone fails its check.
TEST_F(Render_Command_List, BeginFrameEmptiesTheFramesLists) {
  append_tagged({1, 0}, 0);
  fog_pass_table.emplace_back();
  immediate_vertices.resize(6);
  render_command_sequence = 17;
  frame_draw_stats.terrain_chunks = 3;
  frame_draw_stats.blocks = 5;
  begin_frame();
  EXPECT_TRUE(render_commands.empty());
  EXPECT_TRUE(fog_pass_table.empty());
  EXPECT_TRUE(immediate_vertices.empty());
  EXPECT_EQ(render_command_sequence, 0);
  EXPECT_EQ(frame_draw_stats.terrain_chunks, 0u);
  EXPECT_EQ(frame_draw_stats.blocks, 0u);
}

TEST(Render_Command_Kind_Names, NamesOneToTwelveAndNoneForTheRest) {
  struct Case {
    u8 kind;
    std::string name;
  };
  // Kind 10 lies inside the numbered range and still gives "None", just like the values outside
  // it, so that name alone does not tell whether a kind is out of range.
  const Case cases[] = {
      {1, "Fog"},       {2, "TexturedQuad"}, {3, "RenderTargetQuad"}, {4, "Panel"},
      {5, "ColoredQuad"}, {6, "Line"},        {7, "Text"},             {8, "Chunk"},
      {9, "GpuText"},   {10, "None"},        {11, "RadianceCascade"}, {12, "RadianceResolve"},
      {0, "None"},      {13, "None"},        {255, "None"},
  };
  // The cast makes a failure print the kind as a number; a u8 would be streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(render_command_kind_name(c.kind), c.name) << int(c.kind);
}

// Sizes below 1 become 1, and scales of zero or less become 1, as does a zoom of 0. Small positive
// values are not raised: a zoom of 0.25 is stored as it is.
TEST_F(Render_Frame_State, SetFrameStateClampsSizesScalesAndZoom) {
  struct Case {
    const char* name;
    s32 width, height;
    f32 display_scale, ui_scale, zoom;
    s32 want_width, want_height;
    f32 want_display_scale, want_ui_scale, want_zoom;
  };
  const Case cases[] = {
      {"width 0 and height -3 store 1 and 1", 0, -3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"1 stays 1, 2 stays 2", 1, 2, 1, 1, 1, 1, 2, 1, 1, 1},
      {"a window size is kept", 1920, 1080, 1, 1, 1, 1920, 1080, 1, 1, 1},
      {"display scale -1 stores 1", 800, 600, -1, 1, 1, 800, 600, 1, 1, 1},
      {"scales of 0 store 1", 800, 600, 0, 0, 1, 800, 600, 1, 1, 1},
      {"ui scale -2 stores 1", 800, 600, 1.25f, -2, 1, 800, 600, 1.25f, 1, 1},
      {"zoom 0 stores 1", 800, 600, 1, 1, 0, 800, 600, 1, 1, 1},
      {"other zooms are kept", 800, 600, 2, 1.5f, 0.25f, 800, 600, 2, 1.5f, 0.25f},
  };
  // The window is just the address of a local int. That works because the pointer is only stored
  // and compared; passing it to an SDL function would not be valid.
  int window_stand_in = 0;
  SDL_Window* window = reinterpret_cast<SDL_Window*>(&window_stand_in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_set_frame_state(window, c.width, c.height, c.display_scale, c.ui_scale, {12.5f, -3}, {100, -50, 7},
                             c.zoom, 3.75, 0.625f, 4242);
    const RenderFrameState& s = render_frame_state;
    EXPECT_EQ(s.width, c.want_width);
    EXPECT_EQ(s.height, c.want_height);
    EXPECT_EQ(s.display_scale, c.want_display_scale);
    EXPECT_EQ(s.ui_scale, c.want_ui_scale);
    EXPECT_EQ(s.zoom, c.want_zoom);
    EXPECT_EQ(s.window, window);
    EXPECT_TRUE(s.mouse_world == (vec2{12.5f, -3}));
    EXPECT_TRUE(s.camera_position.x == 100 && s.camera_position.y == -50 && s.camera_position.z == 7);
    EXPECT_EQ(s.time, 3.75);
    EXPECT_EQ(s.day_phase, 0.625f);
    EXPECT_EQ(s.frame_number, 4242u);
  }
}

TEST_F(Render_Frame_State, SetViewportClampsItsFourFieldsAndLeavesTheRest) {
  // The state is filled with values that differ from the clamped results and from the defaults, so
  // a field that the viewport call wrongly resets can be told from one it leaves alone.
  renderer_set_frame_state(nullptr, 800, 600, 2, 1.5f, {1, 2}, {3, 4, 5}, 4, 9.5, 0.5f, 77);
  renderer_set_viewport(0, 720, -1, 0);
  const RenderFrameState& s = render_frame_state;
  EXPECT_EQ(s.width, 1);
  EXPECT_EQ(s.height, 720);
  EXPECT_EQ(s.display_scale, 1);
  EXPECT_EQ(s.ui_scale, 1);
  EXPECT_TRUE(s.mouse_world == (vec2{1, 2}));
  EXPECT_TRUE(s.camera_position.x == 3 && s.camera_position.y == 4 && s.camera_position.z == 5);
  EXPECT_EQ(s.zoom, 4);
  EXPECT_EQ(s.time, 9.5);
  EXPECT_EQ(s.day_phase, 0.5f);
  EXPECT_EQ(s.frame_number, 77u);
}

// Each of x and y is multiplied by the zoom, rounded and divided by the zoom again: 10.3 * 2 =
// 20.6 rounds to 21 and gives 10.5. At zoom 0.5 the steps are two world units wide, so 5.1 becomes
// 2.55, then 3, then 6. The negative halves matter: adding 0.5 and taking the floor would turn
// -3.5 into -3 instead of -4. The z value isn't rounded.
TEST_F(Render_Frame_State, SnappedCameraRoundsToWholeScreenPixelsHalfAwayFromZero) {
  struct Case {
    const char* name;
    f32 zoom;
    f32 x, y;
    f32 want_x, want_y;
  };
  const Case cases[] = {
      {"zoom 2: 20.6 screen pixels round to 21", 2, 10.3f, -10.3f, 10.5f, -10.5f},
      {"zoom 2: 20.4 screen pixels round to 20", 2, 10.2f, -10.2f, 10.0f, -10.0f},
      {"a half pixel rounds away from zero", 2, 0.25f, -0.25f, 0.5f, -0.5f},
      {"zoom 1 halves", 1, 3.5f, -3.5f, 4, -4},
      {"zoom 0.5: every second world pixel", 0.5f, 5.1f, -4.9f, 6, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_set_frame_state(nullptr, 800, 600, 1, 1, {0, 0}, {c.x, c.y, 7.25f}, c.zoom, 0, 0, 0);
    const vec3 snapped = renderer_snapped_camera_position();
    EXPECT_FLOAT_EQ(snapped.x, c.want_x);
    EXPECT_FLOAT_EQ(snapped.y, c.want_y);
    EXPECT_EQ(snapped.z, 7.25f);
  }
}

TEST_F(Render_Frame_State, SnappedCameraMatrixLooksDownMinusZFromTheSnappedCamera) {
  renderer_set_frame_state(nullptr, 800, 600, 1, 1, {0, 0}, {10.3f, -10.3f, 7}, 2, 0, 0, 0);
  const mat4 m = renderer_snapped_camera_matrix_y_up();
  // The matrix is indexed as row, then column, with the translation in the last column. It is the
  // negated snapped position: (10.5, -10.5, 7) gives (-10.5, 10.5, -7), so the camera itself lands
  // on the origin. The rest is the identity, with no rotation and no zoom.
  const f32 want[4][4] = {{1, 0, 0, -10.5f}, {0, 1, 0, 10.5f}, {0, 0, 1, -7}, {0, 0, 0, 1}};
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(m.m[r][c], want[r][c]) << r << "," << c;
  }
}

// A byte is scaled to 0..1, linearised and scaled back. For 10 that is 10 / 255 / 12.92 * 255,
// about 0.77, which rounds to 1; for 1 it is about 0.08, which rounds to 0.
TEST(Imgui_Srgb_Colours, ChannelsAreLinearisedAndRoundedToNearest) {
  struct Case {
    u8 srgb, linear;
  };
  // 10 and 1 take the straight segment; 100 lands at 32.497 and must not round up.
  const Case cases[] = {{0, 0},    {1, 0},     {10, 1},    {50, 8},    {100, 32},
                        {128, 55}, {200, 147}, {254, 253}, {255, 255}};
  for (const Case& c : cases) EXPECT_EQ(imgui_srgb_u8_to_target(c.srgb), c.linear) << int(c.srgb);
}

// The bytes from the highest down are alpha, blue, green, red. In the first case alpha 77 is 0x4D,
// blue 128 linearises to 55 or 0x37, green stays 0 and red stays 0xFF. The last case shows the
// difference for one value: 128 remains 0x80 as alpha but becomes 0x37 in the colour channels.
TEST(Imgui_Srgb_Colours, PackedColourHoldsRedInTheLowestByteAndAlphaUnchanged) {
  EXPECT_EQ(imgui_col32_srgb(255, 0, 128, 77), 0x4D3700FFu);
  EXPECT_EQ(imgui_col32_srgb(0, 255, 0, 0), 0x0000FF00u);
  EXPECT_EQ(imgui_col32_srgb(128, 128, 128, 128), 0x80373737u);
}

}  // namespace render_commands_tests
