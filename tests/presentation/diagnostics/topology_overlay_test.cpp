// The topology overlay read off the frame's render command list, no GPU: the unit squares with
// their corners, colours by node, and the labels' size threshold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "presentation/diagnostics/topology_overlay.h"
#include "presentation/world_view/camera.h"
#include "targets/client/network/client_network.h"

namespace topology_overlay_test {
namespace {

constexpr vec4 RED{1.0f, 0.18f, 0.18f, 1.0f};
constexpr vec4 NODE_COLOURS[4] = {
    {0.2f, 0.75f, 1.0f, 1.0f}, {0.35f, 0.9f, 0.45f, 1.0f}, {1.0f, 0.7f, 0.2f, 1.0f}, {0.82f, 0.42f, 1.0f, 1.0f}};

TopologyDebugUnit unit_of(u64 id, s64 min_x, s64 min_y, s64 size, std::string_view node, bool ready = true) {
  TopologyDebugUnit unit{};
  unit.id = id;
  unit.ready = ready;
  unit.min_chunk = {min_x, min_y};
  unit.size = size;
  unit.owner_node_id_count = u8(node.size());
  std::memcpy(unit.owner_node_id, node.data(), node.size());
  return unit;
}

void expect_colour(vec4 actual, vec4 expected) {
  EXPECT_FLOAT_EQ(actual.x, expected.x);
  EXPECT_FLOAT_EQ(actual.y, expected.y);
  EXPECT_FLOAT_EQ(actual.z, expected.z);
  EXPECT_FLOAT_EQ(actual.w, expected.w);
}

class Topology_Overlay : public Gpu_Text_Font_Test {
 protected:
  void SetUp() override {
    Gpu_Text_Font_Test::SetUp();
    saved_camera_ = camera;
    saved_units_ = client_session.topology_debug_units;
    render_frame_state.display_scale = 1;
    init_camera();
    begin_frame();
  }
  void TearDown() override {
    begin_frame();
    camera = saved_camera_;
    client_session.topology_debug_units = saved_units_;
    Gpu_Text_Font_Test::TearDown();
  }

  // The overlay of `units` at `zoom`: the frame's commands, of one kind or all.
  std::vector<RenderCommand> draw(std::vector<TopologyDebugUnit> units, f32 zoom) {
    client_session.topology_debug_units = std::move(units);
    camera.zoom = zoom;
    begin_frame();
    topology_debug_render();
    return render_commands;
  }
  static std::vector<RenderCommand> of_kind(const std::vector<RenderCommand>& commands, RenderCommandKind kind) {
    std::vector<RenderCommand> out;
    for (const RenderCommand& c : commands)
      if (c.kind == u8(kind)) out.push_back(c);
    return out;
  }

  Camera saved_camera_;
  std::vector<TopologyDebugUnit> saved_units_;
};

// A unit at chunk (-1, -1) of side 2 is outlined from world (-1024, -1024) to (1024, 1024): four
// world-space lines at layer 3, clockwise from the top-left corner, in the node's colour.
TEST_F(Topology_Overlay, OutlinesTheUnitsChunksInWorldPixels) {
  const std::vector<RenderCommand> commands = draw({unit_of(9, -1, -1, 2, "node-4")}, 1.0f);
  const std::vector<RenderCommand> lines = of_kind(commands, RenderCommandKind::Line);
  ASSERT_EQ(lines.size(), 4u);
  const vec2 corners[5] = {{-1024, -1024}, {1024, -1024}, {1024, 1024}, {-1024, 1024}, {-1024, -1024}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(tprint("line %", i));
    EXPECT_EQ(lines[i].order.layer, 3u);
    EXPECT_EQ(lines[i].line.space, COMMAND_SPACE_WORLD);
    EXPECT_FLOAT_EQ(lines[i].line.from.x, corners[i].x);
    EXPECT_FLOAT_EQ(lines[i].line.from.y, corners[i].y);
    EXPECT_FLOAT_EQ(lines[i].line.to.x, corners[i + 1].x);
    EXPECT_FLOAT_EQ(lines[i].line.to.y, corners[i + 1].y);
    expect_colour(lines[i].line.colour, NODE_COLOURS[0]);
  }
}

// The label needs a side of 110 game-view pixels: 1024 world pixels are 102.4 at zoom 0.1 and
// 128 at zoom 0.125. It reads node, unit and size, top-left 5 pixels inside the square.
TEST_F(Topology_Overlay, LabelsOnlySquaresAtLeast110PixelsOnScreen) {
  struct Row {
    const char* name;
    s64 size;
    f32 zoom;
    bool labelled;
  };
  const Row rows[] = {{"size 1 at zoom 0.1", 1, 0.1f, false},
                      {"size 1 at zoom 0.125", 1, 0.125f, true},
                      {"size 2 at zoom 0.1", 2, 0.1f, true},
                      {"size 1 at zoom 0.105", 1, 0.105f, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<RenderCommand> commands = draw({unit_of(42, 3, -2, row.size, "node-2")}, row.zoom);
    EXPECT_EQ(of_kind(commands, RenderCommandKind::Line).size(), 4u);
    const std::vector<RenderCommand> texts = of_kind(commands, RenderCommandKind::GpuText);
    ASSERT_EQ(texts.size(), row.labelled ? 1u : 0u);
    if (!row.labelled) continue;
    const GpuText_Payload& label = texts[0].gpu_text;
    EXPECT_EQ(label.text, tprint("node-2 u42 %x%", row.size, row.size));
    EXPECT_EQ(label.space, COMMAND_SPACE_WORLD);
    EXPECT_EQ(texts[0].order.layer, 3u);
    expect_colour(label.colour, NODE_COLOURS[2]);
    EXPECT_FLOAT_EQ(label.pixel_size, 24.0f) << "18 points at scale 1";
    EXPECT_FLOAT_EQ(label.position.x, 3 * 1024 + 5);
    // The command holds the baseline: one ascent below the top-left corner.
    EXPECT_GT(label.position.y, -2 * 1024 + 5);
    EXPECT_LT(label.position.y, -2 * 1024 + 5 + 24);
  }
}

// Units take the colour of their node's FNV-1a hash modulo 4; an empty node id is colour 1 and
// labelled "unassigned"; a unit that is not ready is red whatever its node.
TEST_F(Topology_Overlay, ColoursUnitsByNodeAndReadiness) {
  struct Row {
    const char* node;
    bool ready;
    vec4 colour;
    const char* label;
  };
  const Row rows[] = {
      {"node-4", true, NODE_COLOURS[0], "node-4 u1 1x1"},   {"node-3", true, NODE_COLOURS[1], "node-3 u2 1x1"},
      {"node-2", true, NODE_COLOURS[2], "node-2 u3 1x1"},   {"node-1", true, NODE_COLOURS[3], "node-1 u4 1x1"},
      {"", true, NODE_COLOURS[1], "unassigned u5 1x1"},     {"node-4", false, RED, "node-4 u6 1x1"},
      {"", false, RED, "unassigned u7 1x1"},                {"node-1", true, NODE_COLOURS[3], "node-1 u8 1x1"},
  };
  std::vector<TopologyDebugUnit> units;
  for (size_t i = 0; i < std::size(rows); i++) units.push_back(unit_of(i + 1, s64(i) * 2, 0, 1, rows[i].node, rows[i].ready));
  const std::vector<RenderCommand> commands = draw(units, 1.0f);
  const std::vector<RenderCommand> lines = of_kind(commands, RenderCommandKind::Line);
  const std::vector<RenderCommand> texts = of_kind(commands, RenderCommandKind::GpuText);
  ASSERT_EQ(lines.size(), 4 * std::size(rows));
  ASSERT_EQ(texts.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(tprint("unit % of node '%' ready %", i + 1, rows[i].node, rows[i].ready));
    for (size_t k = 0; k < 4; k++) expect_colour(lines[4 * i + k].line.colour, rows[i].colour);
    EXPECT_EQ(texts[i].gpu_text.text, rows[i].label);
    expect_colour(texts[i].gpu_text.colour, rows[i].colour);
  }
}

TEST_F(Topology_Overlay, AnEmptyListDrawsNothing) {
  EXPECT_TRUE(draw({}, 1.0f).empty());
}

}  // namespace
}  // namespace topology_overlay_test
