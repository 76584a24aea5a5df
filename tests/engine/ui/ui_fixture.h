#pragma once
// The UI toolkit on the CPU: an 800 × 600 canvas at scale 1, a mouse the test moves, button and
// wheel messages it queues, and text measured with a fixed advance: at 12 points and scale 1 a
// byte is 8 pixels wide and a line 16 high. Text draws land in the command list as GpuText
// commands whose position is the text's top-left and whose size is in points, so golden lists
// show them with the clip in force. The skins are registered over plain textures, so panels
// appear in the lists too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/input/input_events.h"
#include "engine/memory.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_scale.h"
#include "engine/ui/ui_widgets.h"
#include "support/assert_capture.h"
#include "support/fixed_text_measure.h"

namespace ui_testing {

// What the world view would answer.
struct Test_World {
  vec2 mouse{-100, -100};  // off the canvas: nothing hovered
  vec2 delta{0, 0};
  bool left = false, right = false;
  UI_Selected_Tool tool;
  bool debug = false;
};
inline Test_World test_world;

inline void record_text_draw(f32 points, std::string_view text, vec2 position, vec4 colour) {
  if (text.empty()) return;
  RenderCommand command;
  command.order = {5, 0};
  command.kind = static_cast<u8>(RenderCommandKind::GpuText);
  command.gpu_text = {text, position, points, colour, COMMAND_SPACE_SCREEN};
  append_render_command(command);
}

inline void install_test_ports() {
  UI_World_Port& world = ui_world_port();
  world.mouse = [] { return test_world.mouse; };
  world.mouse_delta = [] { return test_world.delta; };
  world.mouse_left_held = [] { return test_world.left; };
  world.mouse_right_held = [] { return test_world.right; };
  world.screen_to_world = [](vec2 p) { return p; };
  world.selected_tool = [] { return test_world.tool; };
  world.debug_frames = [] { return test_world.debug; };
  ui_text_port().measure_pixels = fixed_advance_measure;
  ui_text_port().draw_top_left = record_text_draw;
}

inline void set_scale(f32 display_scale, f32 ui_scale, s32 width = 800, s32 height = 600) {
  renderer_set_viewport(width, height, display_scale, ui_scale);
}

// The toolkit on the CPU for one test: no nodes, the test's ports, a canvas of this size, an empty
// command list and input queue; and back to nothing afterwards.
inline void start_test_toolkit(s32 width = 800, s32 height = 600) {
  ui_reset();
  test_world = {};
  install_test_ports();
  set_scale(1, 1, width, height);
  begin_frame();
  input_events.clear();
}
inline void stop_test_toolkit() {
  ui_reset();
  ui_world_port() = {};
  ui_text_port() = {};
  begin_frame();
  input_events.clear();
  set_scale(1, 1, 1, 1);
}

inline Rect* node(std::string_view key) {
  Rect** found = ui_rects.find(key);
  return found ? *found : nullptr;
}

// Messages as the shell queues them for the frame.
inline void queue(INPUT_EVENT_KIND kind, MOUSE_BUTTON button = MOUSE_BUTTON::LEFT, f32 wheel = 0) {
  InputEvent event;
  event.kind = kind;
  event.button = button;
  event.wheel = wheel;
  input_events.push_back(event);
}
inline void press(MOUSE_BUTTON button) { queue(INPUT_EVENT_KIND::BUTTON_DOWN, button); }
inline void release(MOUSE_BUTTON button) { queue(INPUT_EVENT_KIND::BUTTON_UP, button); }
inline void wheel(f32 amount) { queue(INPUT_EVENT_KIND::MOUSE_WHEEL, MOUSE_BUTTON::LEFT, amount); }
// The node whose key is the id, alone or under a parent (the first found), or null.
inline Rect* find_node(std::string_view id) {
  if (Rect* exact = node(id)) return exact;
  for (auto& entry : ui_rects) {
    const std::string_view key = entry.key;
    if (key.size() > id.size() && key.substr(0, id.size()) == id && key[id.size()] == '-') return entry.value;
  }
  return nullptr;
}
// The cursor over the node's last-frame rectangle, pressed and released in one frame, then a frame
// with the cursor away; false when the node is not there.
inline bool click_node(std::string_view id, const std::function<void()>& frame) {
  Rect* target = find_node(id);
  if (!target) return false;
  test_world.mouse = target->last_frame_pos + target->last_frame_size * 0.5f;
  press(MOUSE_BUTTON::LEFT);
  release(MOUSE_BUTTON::LEFT);
  frame();
  test_world.mouse = {-100, -100};
  frame();
  return true;
}
inline void key(GAME_KEY k, bool shift = false) {
  InputEvent event;
  event.kind = INPUT_EVENT_KIND::KEY_DOWN;
  event.key = k;
  event.shift = shift;
  input_events.push_back(event);
}
// One text event per byte: the tests type ASCII.
inline void type(std::string_view text) {
  for (char c : text) {
    InputEvent event;
    event.kind = INPUT_EVENT_KIND::TEXT;
    event.codepoint = static_cast<u8>(c);
    input_events.push_back(event);
  }
}

constexpr vec4 WHITE{1, 1, 1, 1};

class UI_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    start_test_toolkit();
    render_clip = {};
    render_target_state = {};
  }
  void TearDown() override {
    stop_test_toolkit();
    render_clip = {};
  }

  // One UI frame as the shell runs it: the previous frame's texts released, the new frame, the
  // declarations, the end of the frame, then this frame's messages dropped. The nodes' texts
  // stay readable until the next frame.
  void frame(const std::function<void()>& declare) {
    ui_new_frame();
    declare();
    ui_end_frame();
    input_events.clear();
  }
  // The frame's commands from drawing every root, window and tooltip.
  std::vector<RenderCommand> draw() {
    begin_frame();
    render_ui_roots();
    return render_commands;
  }
};

// With the texture manager and the three skins registered over plain textures (never uploaded:
// a panel needs only the texture's size), in a game root with a data folder, the log captured.
class UI_Draw_Test : public UI_Test {
 protected:
  void SetUp() override {
    UI_Test::SetUp();
    asset_fallback_reset();
    init_texture_manager();
    Texture texture;
    texture.name = texture.path = "skin_texture";
    texture.width = texture.height = 48;
    texture.channels = 4;
    register_texture(texture);
    sheets_.reserve(6);
    for (std::string_view sheet : {"panel-border-000", "panel-transparent-center-000", "panel-000"}) {
      sheets_.emplace_back(sheet, "skin_texture");
      sheets_.back().cell(texture_sheet_testing::cell_of("0", {0, 0}, {1, 1}));
      sheets_.back().registered();
    }
  }
  void TearDown() override {
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    UI_Test::TearDown();
  }

  // An uploaded texture with the sheets the icons and the mouse sprite use: "icons" (cell
  // "coin"), "wooden_wall" ("isolated") and "tiles" (every cell of the tools but the wall's),
  // each cell anchored at its bottom centre.
  void register_sprite_sheets() {
    Texture texture;
    texture.name = texture.path = "sprite_texture";
    texture.width = texture.height = 64;
    texture.channels = 4;
    texture.uploaded = true;
    register_texture(texture);
    sheets_.reserve(sheets_.size() + 3);
    sheets_.emplace_back("icons", "sprite_texture");
    sheets_.back().cell(texture_sheet_testing::cell_of("coin", {0, 0}, {0.5f, 0.5f})).registered();
    sheets_.emplace_back("wooden_wall", "sprite_texture");
    sheets_.back().cell(texture_sheet_testing::cell_of("isolated", {0, 0}, {0.5f, 0.5f})).registered();
    sheets_.emplace_back("tiles", "sprite_texture");
    for (std::string_view cell : {"itembed_0", "exchange_0", "workshop_0", "stockpile_0", "tree_0", "berry_0", "sow_0",
                                  "reap_0", "gather_0"}) {
      sheets_.back().cell(texture_sheet_testing::cell_of(cell, {0, 0}, {0.5f, 0.5f}));
    }
    sheets_.back().registered();
  }

  std::vector<texture_sheet_testing::Sheet_Builder> sheets_;
  Temporary_Game_Root root_;
  Captured_Log log_{NORMAL, false};
};

inline std::string vec(vec2 v) { return tprint("%,%", v.x, v.y); }

// Golden command lists: one line per command: its kind and payload, its order when not {5, 0}, its clip when enabled.
inline std::string describe(const RenderCommand& c) {
  std::string out;
  switch (static_cast<RenderCommandKind>(c.kind)) {
    case RenderCommandKind::ColoredQuad:
      out = tprint("quad % %x% [%,%,%,%]", vec(c.colored_quad.position), c.colored_quad.size.x, c.colored_quad.size.y,
                   c.colored_quad.colour.x, c.colored_quad.colour.y, c.colored_quad.colour.z, c.colored_quad.colour.w);
      break;
    case RenderCommandKind::Panel:
      out = tprint("panel % % %x% inset % edge %", c.panel.sheet_id.text, vec(c.panel.position), c.panel.size.x,
                   c.panel.size.y, c.panel.ninepatchtextureinset, c.panel.ninepatchedgesize);
      break;
    case RenderCommandKind::GpuText:
      out = tprint("text '%' % %pt", c.gpu_text.text, vec(c.gpu_text.position), c.gpu_text.pixel_size);
      break;
    case RenderCommandKind::Line: out = tprint("line %-%", vec(c.line.from), vec(c.line.to)); break;
    case RenderCommandKind::TexturedQuad:
      out = tprint("sprite % %x%", vec(c.textured_quad.position), c.textured_quad.size.x, c.textured_quad.size.y);
      break;
    default: out = tprint("kind %", c.kind); break;
  }
  if (!(c.order == RenderOrder{5, 0})) out += tprint(" @%,%", c.order.layer, c.order.depth);
  if (c.clip.enabled) out += tprint(" clip % %x%", vec({c.clip.x, c.clip.y}), c.clip.width, c.clip.height);
  return out;
}

inline std::vector<std::string> golden(const std::vector<RenderCommand>& commands) {
  std::vector<std::string> out;
  for (const RenderCommand& c : commands) out.push_back(describe(c));
  return out;
}

}  // namespace ui_testing
