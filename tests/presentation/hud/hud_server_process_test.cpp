// The player's interface end to end against the real server program on 127.0.0.1: the client
// logs in with its whole interface installed (world view, screens, interaction, game frame, HUD),
// and the test runs the frame loop's steps without a GPU: the network pump, the chunk jobs, the
// window's event pump with the input fold over mouse events pushed through SDL, the toolkit's UI
// pass with the HUD, the world gestures, and the world render pass into the command list.
// "Sow" from the HUD and one drag over grass send one order whose wheat comes back and is drawn;
// "Make" pressed twice in a finished mill's window brings two orders back into that window.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/input/input_events.h"
#include "engine/memory.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_fixture.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_scale.h"
#include "engine/ui/ui_widgets.h"
#include "game/block/block_footprint.h"
#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_storage.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/object/recipes.h"
#include "game/presentation/object_presentation.h"
#include "game/world/chunk.h"
#include "game/world/world_ports.h"
#include "generated/rpc_client_send.h"
#include "presentation/exchange/exchange_view.h"
#include "presentation/game_frame/game_frame.h"
#include "presentation/hud/hud.h"
#include "presentation/interaction/interaction.h"
#include "presentation/interaction/selection.h"
#include "presentation/screens/screens.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/world_view.h"
#include "support/log_capture.h"
#include "support/test_video.h"
#include "targets/client/network/client_network.h"
#include "presentation/hud/interface_server_fixture.h"
#include "targets/client/network/real_server_client.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_loop.h"
#include "targets/shared/graphical_foundation/window.h"

namespace hud_server_process_test {

using namespace interface_server_testing;

// A quorl hauls twelve logs and builds the mill: about 50 s here, slower under a sanitizer.
constexpr double BUILD_SECONDS = 180;
constexpr f32 TILE = 32;
constexpr const char* WHEAT_CELLS[3] = {"wheat_0", "wheat_1", "wheat_2"};


SDL_Event motion(vec2 p) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.x = s32(p.x);
  event.motion.y = s32(p.y);
  return event;
}
SDL_Event button(u32 type, vec2 p) {
  SDL_Event event{};
  event.type = type;
  event.button.button = SDL_BUTTON_LEFT;
  event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.button.clicks = 1;
  event.button.x = s32(p.x);
  event.button.y = s32(p.y);
  return event;
}

vec2 tile_centre(vec2l tile) { return {f32(tile.x) * TILE + TILE / 2, f32(tile.y) * TILE + TILE / 2}; }

class Hud_Server_Process : public Interface_Server_Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_video_up());
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    Interface_Server_Test::SetUp();
    register_wheat_sheet();
  }
  void TearDown() override {
    Interface_Server_Test::TearDown();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  // No GPU uploads textures here: the wheat's sheet is registered over a texture marked uploaded,
  // one column per growth cell, so the render pass queues the wheat's quads and their texture
  // rectangles tell the cell drawn. Every other sprite falls back to a texture never uploaded.
  void register_wheat_sheet() {
    // The sheet the client draws a wheat block from.
    Wheat wheat{};
    init_presentation(wheat);
    wheat_sheet_ = std::string(wheat.block.sprite.texture_sheet.view());
    ASSERT_FALSE(wheat_sheet_.empty());
    Texture texture;
    texture.name = "wheat_cells_texture";
    texture.path = "wheat_cells_texture";
    texture.width = 96;
    texture.height = 32;
    texture.channels = 4;
    texture.uploaded = true;
    ASSERT_NE(register_texture(texture), nullptr);
    TextureCell cells[3];
    for (s32 i = 0; i < 3; i++) {
      cells[i].name = string_view_of(WHEAT_CELLS[i]);
      cells[i].st0 = {f32(i) / 3, 0};
      cells[i].st1 = {f32(i + 1) / 3, 1};
      cells[i].anchor = {0.5f, 0.5f};
    }
    TextureSheet sheet;
    sheet.name = string_view_of(wheat_sheet_);
    sheet.texture = string_view_of("wheat_cells_texture");
    sheet.cells = array_view(cells, 3);
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
  }

  void log_in(const std::string& name) { log_in_with_interface(name); }

  // One frame as the client's loop runs it: the network, the chunks of the view, the window's
  // events folded, the UI pass with the HUD, the world gestures; then the frame's events dropped.
  void frame() override {
    pump_world();
    ASSERT_TRUE(process_input());
    ui_new_frame();
    game_ui();
    ui_end_frame();
    update_selection_input();
    input_events.clear();
  }
  // One frame over these window-system events.
  void frame_with(std::vector<SDL_Event> events) {
    for (SDL_Event& event : events) ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    frame();
  }

  // The cursor over the node's centre, pressed in one frame and released in the next; one more
  // frame declares what the click opened.
  bool click_node(std::string_view id) {
    Rect* target = find(id);
    if (!target) return false;
    const vec2 p = target->last_frame_pos + target->last_frame_size * 0.5f;
    frame_with({motion(p)});
    frame_with({button(SDL_MOUSEBUTTONDOWN, p)});
    frame_with({button(SDL_MOUSEBUTTONUP, p)});
    frame();
    return !HasFatalFailure();
  }
  // The window point of a world position (the game view is the window).
  static vec2 window_point(vec2 world) { return world_to_screen(world); }
  // A press on one tile, the cursor dragged to another, the release there.
  void drag(vec2l from, vec2l to) {
    const vec2 a = window_point(tile_centre(from)), b = window_point(tile_centre(to));
    frame_with({motion(a)});
    frame_with({button(SDL_MOUSEBUTTONDOWN, a)});
    frame_with({motion((a + b) * 0.5f)});
    frame_with({motion(b)});
    frame_with({button(SDL_MOUSEBUTTONUP, b)});
  }
  void click_tile(vec2l tile) {
    const vec2 p = window_point(tile_centre(tile));
    frame_with({motion(p)});
    frame_with({button(SDL_MOUSEBUTTONDOWN, p)});
    frame_with({button(SDL_MOUSEBUTTONUP, p)});
    frame();  // the UI pass shows what the release chose
  }

  // The blocks within four tiles, for a failure's message.
  static std::string blocks_near(vec2l tile) {
    std::string out;
    Chunk* chunk = get_chunk(world_tile_chunk(make_world_tile(tile.x, tile.y)));
    if (!chunk) return "no chunk";
    for_each_stored_block(chunk->blocks, [&](Block& block) {
      if (std::abs(block.pos.x - tile.x) <= 4 && std::abs(block.pos.y - tile.y) <= 4)
        out += tprint("% % %; ", block.block_type ? block.block_type->name : "?", block.pos, block.id);
    });
    return out;
  }
  // The view's tile kinds and occupied tiles on a coarse grid, for a failure's message.
  static std::string describe_view() {
    const vec2 lo = screen_to_world({WIDTH * 0.3f, HEIGHT * 0.3f});
    const vec2 hi = screen_to_world({WIDTH * 0.7f, HEIGHT * 0.7f});
    std::string out = tprint("camera % % zoom % world % .. %; tiles:", camera.pos.x, camera.pos.y, camera.zoom, lo, hi);
    for (s64 y = s64(lo.y / TILE); y <= s64(hi.y / TILE); y += 4) {
      out += "\n";
      for (s64 x = s64(lo.x / TILE); x <= s64(hi.x / TILE); x += 2) {
        const world_tile tile = make_world_tile(x, y);
        const Chunk* chunk = get_chunk(world_tile_chunk(tile));
        out += chunk ? char('0' + int(get_tile_from_chunk(chunk, world_tile_to_chunk_tile(tile, 0)))) : '?';
        out += chunk && !occupied(vec2l{x, y}) ? ' ' : '#';
      }
    }
    return out;
  }
  // Logs in, waits for the view, and plants the starting flag with the forced first tool.
  void start(const std::string& name, vec2l* flag) {
    log_in(name);
    if (HasFatalFailure()) return;
    camera.zoom = 1;
    ASSERT_TRUE(until(view_ready)) << server_->output();
    ASSERT_TRUE(starter_sequence_active()) << "a new player starts with the flag";
    ASSERT_TRUE(free_grass(1, 1, flag)) << describe_view();
    click_tile(*flag);
    const vec2l at = *flag;
    ASSERT_TRUE(until([at] { return !starter_sequence_active() && occupied(at); })) << server_->output();
    // The sequence's end takes the forced flag away: the HUD may choose the next tool.
    ASSERT_EQ(selected_tool.action, UI_ACTION::NONE);
  }

  // The world-space quads of this wheat cell the render pass queues centred on this tile.
  static s64 wheat_drawn_on(vec2l tile, s32 cell) {
    s64 n = 0;
    for (const RenderCommand& c : render_commands) {
      if (c.kind != u8(RenderCommandKind::TexturedQuad) || c.textured_quad.space != COMMAND_SPACE_WORLD) continue;
      const TexturedQuad_Payload& q = c.textured_quad;
      if (std::lround(q.uv0.x * 3) != cell || std::lround(q.uv1.x * 3) != cell + 1) continue;
      const vec2 centre = c.textured_quad.position + c.textured_quad.size * 0.5f;
      n += centre.x >= f32(tile.x) * TILE && centre.x < f32(tile.x + 1) * TILE && centre.y >= f32(tile.y) * TILE &&
           centre.y < f32(tile.y + 1) * TILE;
    }
    return n;
  }
  static void render_world() {
    begin_frame();
    game_render();
  }

  std::string wheat_sheet_;
};

std::string orders_text(const Captured_Log& log) {
  std::string out;
  for (const std::string& line : log.texts())
    if (line.find("[Order]") != std::string::npos || line.find("[Build]") != std::string::npos) out += line;
  return out;
}

s64 lines_with(const Captured_Log& log, std::string_view text) { return s64(log.count_containing(text)); }

TEST_F(Hud_Server_Process, SowFromTheHudAndOneDragPlantWheatThatIsDrawn) {
  vec2l flag{};
  start("sower", &flag);
  if (HasFatalFailure()) return;

  vec2l field{};
  ASSERT_TRUE(free_grass(3, 2, &field));
  const vec2l far{field.x + 2, field.y + 1};
  render_world();
  for (s64 y = field.y; y <= far.y; y++)
    for (s64 x = field.x; x <= far.x; x++) ASSERT_EQ(wheat_drawn_on({x, y}, 0), 0) << "the field is bare before sowing";

  ASSERT_TRUE(click_node("Orders"));
  ASSERT_TRUE(click_node("Sow"));
  ASSERT_EQ(selected_tool.action, UI_ACTION::SOW);
  const s64 orders_before = lines_with(log_, "[Order] SOW square");
  drag(field, far);
  if (HasFatalFailure()) return;
  EXPECT_EQ(lines_with(log_, "[Order] SOW square") - orders_before, 1) << "one drag, one order";
  EXPECT_EQ(selected_tool.action, UI_ACTION::NONE) << "the order ends the tool";

  // The server's wheat on every tile of the field, and on none around it.
  const auto wheat_tiles = [&] {
    s64 n = 0;
    for (s64 y = field.y - 1; y <= far.y + 1; y++)
      for (s64 x = field.x - 1; x <= far.x + 1; x++) {
        Chunk* chunk = get_chunk(world_tile_chunk(make_world_tile(x, y)));
        if (!chunk) continue;
        for_each_stored_block(chunk->blocks, [&](Block& block) {
          n += block.pos == vec2l{x, y} && block.block_type == &type_info_Wheat;
        });
      }
    return n;
  };
  ASSERT_TRUE(until([&] { return wheat_tiles() == 6; }))
      << "wheat on " << wheat_tiles() << " tiles of " << tprint("% .. %", field, far) << "\n"
      << blocks_near(field) << "\n" << orders_text(log_) << server_->output();
  // A second order would have found the tiles taken: what arrived is the one.
  until([] { return false; }, 0.2);
  EXPECT_EQ(wheat_tiles(), 6);

  render_world();
  for (s64 y = field.y; y <= far.y; y++)
    for (s64 x = field.x; x <= far.x; x++)
      EXPECT_EQ(wheat_drawn_on({x, y}, 0), 1) << "young wheat drawn on " << x << "," << y;
  EXPECT_EQ(wheat_drawn_on({field.x - 1, field.y}, 0), 0);
}

TEST_F(Hud_Server_Process, MakeTwiceAtAMillBringsTwoOrdersIntoItsWindow) {
  vec2l flag{};
  start("miller", &flag);
  if (HasFatalFailure()) return;
  const u64 owner = client_session.localplayer_id;
  ASSERT_NE(owner, 0u);

  // The mill from the HUD's Construction menu, and the twelve logs it takes beside it.
  vec2l site{};
  ASSERT_TRUE(free_grass(3, 2, &site));
  ASSERT_TRUE(click_node("Construction"));
  ASSERT_TRUE(click_node("Mill"));
  ASSERT_EQ(selected_tool.workshop_type, WORKSHOP_TYPE::MILL);
  click_tile(site);
  if (HasFatalFailure()) return;
  send_rpc_debug_spawn_items(client_session.server_peer, owner, ITEM_TYPE::LOG, 12, vec2l{site.x, site.y + 2});
  const auto mill = [&]() -> const Workshop* {
    const Workshop* w = get_workshop_from_pos(site);
    return w && w->type == WORKSHOP_TYPE::MILL && !has_flag(w->block.state, BLOCK_STATE::BUILDING) ? w : nullptr;
  };
  ASSERT_TRUE(until([&] { return mill() != nullptr; }, BUILD_SECONDS))
      << "the mill was not finished\n" << server_->output();

  // A click on the finished mill opens its window; "Make Flour" twice.
  click_tile(site);
  if (HasFatalFailure()) return;
  ASSERT_EQ(inspected_workshop_id, mill()->block.id) << "the click inspects the mill";
  const auto cancel_labels = [] {
    s64 n = 0;
    for (auto& entry : ui_rects) {
      const std::string_view text = entry.value->text;
      n += text.rfind("Cancel Flour x1", 0) == 0;
    }
    return n;
  };
  ASSERT_EQ(cancel_labels(), 0);
  ASSERT_TRUE(click_node("Make Flour")) << live_nodes();
  ASSERT_TRUE(click_node("Make Flour"));
  ASSERT_TRUE(until([&] { return cancel_labels() == 2; })) << cancel_labels() << " orders shown\n" << server_->output();
  EXPECT_EQ(mill()->orders.count, 2) << "the server's record holds both";
  until([] { return false; }, 0.2);
  EXPECT_EQ(cancel_labels(), 2) << "no third order";
}

}  // namespace hud_server_process_test
