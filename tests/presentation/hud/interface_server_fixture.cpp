// The interface's real-server fixture (see interface_server_fixture.h).
#include "presentation/hud/interface_server_fixture.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/animation/animation.h"
#include "engine/format.h"
#include "engine/input/input_events.h"
#include "engine/memory.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_fixture.h"
#include "game/block/block_footprint.h"
#include "game/block/block_kinds.h"
#include "game/block/block_storage.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/object/recipes.h"
#include "game/world/chunk.h"
#include "game/world/world_ports.h"
#include "generated/records_wire.h"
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
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/frame_loop.h"

namespace interface_server_testing {

namespace {

// These selections are process-wide variables, so one left over from a test would still be in
// force in the next. SetUp and TearDown both call this.
void reset_selection() {
  selected_tool = {};
  trade_run_item = nullptr;
  inspected_quorl_id = inspected_workshop_id = 0;
  inspected_workshop_tile = {};
  exchange_view_id = 0;
}

}  // namespace

Raw_Player::Raw_Player() { host_ = socket_host_create_client(1, 2, 0, 0); }

// The disconnect comes before the host is destroyed because the peer belongs to that host. A peer
// that never connected, or has already gone, is skipped.
Raw_Player::~Raw_Player() {
  if (!host_) return;
  if (peer_ && connected_) socket_peer_disconnect_now(peer_, 0);
  socket_host_destroy(host_);
}

// Starting a connection proves nothing yet: this returns true once service() has seen the CONNECT
// event. A missing host, a refused peer or a timeout gives false.
bool Raw_Player::connect(u16 port) {
  if (!host_) return false;
  peer_ = socket_host_connect(host_, Socket_Address{"127.0.0.1", port}, 2, 0);
  return peer_ && pump_until([this] { return connected_; }, real_server_client::STEP_SECONDS);
}

// Bytes are dropped without an error while the connection is down, so wait for connect() to
// succeed first. The flush sends them now instead of at the next service().
void Raw_Player::send_bytes(const Bytes& bytes) {
  if (peer_ && connected_) socket_peer_send(peer_, 0, bytes.data(), s64(bytes.size()), Socket_Delivery::RELIABLE);
  socket_host_flush(host_);
}

void Raw_Player::send_hello() {
  Packet packet;
  packet_write(packet, PACKET_TYPE::HELLO);
  packet_write(packet, HelloRequest{CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, CLIENT_VERSION_PATCH,
                                    CLIENT_BUILD_TYPE_DEVELOPMENT});
  send(packet);
}

void Raw_Player::send_login(std::string_view name, std::string_view password) {
  Packet packet;
  packet_write(packet, PACKET_TYPE::LOGIN_REQUEST);
  packet_write(packet, LoginRequest{string_view_of(name), string_view_of(password)});
  send(packet);
}

// The hello and the login go out back to back, without waiting for an answer to the hello. An id
// of 0 stands for failure, whether of the connection or of the login.
u64 Raw_Player::log_in(u16 port, std::string_view name, std::string_view password) {
  if (!connect(port)) return 0;
  send_hello();
  send_login(name, password);
  // The player's id is the last eight bytes of its PLAYER_LOGIN.
  u64 id = 0;
  pump_until([&] {
    // One type byte, two call id bytes and eight id bytes make 11, the shortest message that can
    // hold the id. The copy goes through memcpy because the id may sit at an unaligned offset, 3
    // in that shortest case.
    for (const Bytes& m : messages(RPC_SERVER_ID::PLAYER_LOGIN))
      if (m.size() >= 11) std::memcpy(&id, m.data() + m.size() - 8, 8);
    return id != 0;
  }, real_server_client::STEP_SECONDS);
  return id;
}

// Drains what has already arrived without blocking, at most 4096 events a call, so a steady stream
// cannot hold up the caller's frame.
void Raw_Player::service() {
  Socket_Event event;
  for (s64 i = 0; i < 4096 && host_ && socket_host_service(host_, &event, 0) > 0; i++) {
    if (event.type == Socket_Event_Type::CONNECT) connected_ = true;
    // peer_ keeps its old value after a disconnect; this flag is what stops send_bytes and the
    // destructor from using it.
    if (event.type == Socket_Event_Type::DISCONNECT) connected_ = false;
    if (event.type != Socket_Event_Type::RECEIVE) continue;
    // The bytes are copied because the packet is destroyed at the end of the pass. Replication
    // messages are kept here too, besides being applied.
    received_.emplace_back(event.packet.data, event.packet.data + event.packet.size);
    if (event.packet.size > 0 && event.packet.data[0] == u8(PACKET_TYPE::REPLICATION))
      apply_replication_message(replicated_, event.packet.data, s64(event.packet.size));
    socket_packet_destroy(&event.packet);
  }
}

// Tests the condition before each pass, so one that already holds returns true without touching
// the network. With a sleep of 1 ms a pass, FRAMES_MAX alone allows at least 200 seconds, so a
// shorter deadline is what normally ends the wait.
bool Raw_Player::pump_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (s64 i = 0; i < FRAMES_MAX && !done(); i++) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    service();
    timespec request = {0, 1000000};
    nanosleep(&request, nullptr);
  }
  return done();
}

// Reads the whole history and removes nothing, so a repeated call returns the earlier messages
// again. Messages under 3 bytes cannot hold the type and the call id and are passed over.
std::vector<Bytes> Raw_Player::messages(RPC_SERVER_ID id) const {
  std::vector<Bytes> out;
  for (const Bytes& m : received_) {
    u16 call = 0;
    if (m.size() < 3 || m[0] != u8(PACKET_TYPE::RPC_EVENT)) continue;
    std::memcpy(&call, m.data() + 1, 2);
    if (RPC_SERVER_ID(call) == id) out.push_back(m);
  }
  return out;
}

// The count runs from the start of the connection. To wait for a new call, take the count before
// the action and wait for it to grow.
s64 Raw_Player::calls(RPC_SERVER_ID id) const { return s64(messages(id).size()); }

void Interface_Server_Test::SetUp() {
  asset_fallback_reset();
  init_texture_manager();
  // The registries are emptied before the three registrations fill them, so entries from an
  // earlier test do not mix with these.
  reset_cdo_registries_for_testing();
  register_block_cdos();
  register_item_cdos();
  register_entity_cdos();
  init_task_manager(&task_manager);
  init_recipes();  // as the client's start-up reads them
  frame_clock.simulated = 0;
  camera = Camera{};
  // A density of 1 with equal framebuffer and game resolutions gives the 1:1 mapping that the
  // tests' window coordinates rely on.
  window_metrics.pixel_density = 1;
  window_metrics.framebuffer_width = WIDTH;
  window_metrics.framebuffer_height = HEIGHT;
  display_state.current.game_resolution = {WIDTH, HEIGHT};
  set_viewport_to_window();
  ui_reset();
  renderer_set_viewport(WIDTH, HEIGHT, 1, 1);
  reset_selection();
  ui_testing::test_world = {};
  Real_Server_Client_Test::SetUp();
}

// Chunk generation stops first, so that no job is still working on the chunk storage reset further
// down. The engine's stores are then released, and the process-wide settings go back to their
// saved values.
void Interface_Server_Test::TearDown() {
  stop_chunk_generation();
  Real_Server_Client_Test::TearDown();
  reset_tilemap_chunk_storage();
  reset_chunk_render_cache();
  client_chunk_render_port = {};
  world_ports() = World_Ports{};
  deinit_task_manager(&task_manager);
  reset_recipes();
  ui_reset();
  // The saved values were copied when the fixture object was constructed, which is before SetUp
  // and before log_in_with_interface replaced any port.
  ui_world_port() = port_;
  ui_text_port() = text_port_;
  reset_cdo_registries_for_testing();
  deinit_animations();  // the fallback animations the quorls' drawing made
  deinit_texture_sheets();
  deinit_texture_manager();
  asset_fallback_reset();
  client_hooks = hooks_;
  window_metrics = metrics_;
  display_state = display_;
  client_viewport = viewport_;
  frame_input = {};
  camera = Camera{};
  frame_clock.simulated = 0;
  reset_selection();
  input_events.clear();
  begin_frame();
  reset_temporary_storage();
}

void Interface_Server_Test::reset_client() {
  Real_Server_Client_Test::reset_client();
  reset_client_world_stores();
  reset_client_task_storage();
  reset_client_stockpiles();
  reset_client_players();
}

// The installation is handed to the base login as a callback. `extra` is captured by value, so the
// callback does not depend on the caller's object staying alive.
void Interface_Server_Test::log_in_with_interface(const std::string& name, const std::function<void()>& extra) {
  Real_Server_Client_Test::log_in(name, {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=" + name}, [extra] {
    install_world_view();
    install_screens();
    install_interaction();
    install_game_frame();
    install_hud();
    install_client_replication();
    install_client_chunk_jobs();
    init_tilemap();
    // Set after the installs, so these replacements stand whatever the installs put in the text
    // port; `extra` follows and can still override them.
    ui_text_port().measure_pixels = fixed_advance_measure;
    ui_text_port().draw_top_left = ui_testing::record_text_draw;
    if (extra) extra();
    // Generation starts last, when the ports and the tilemap are in place.
    start_chunk_generation();
  });
}

// The lambdas read test_world at each call, so a test moves the cursor by changing that object,
// with no new installation. TearDown puts the former port back.
void Interface_Server_Test::install_test_cursor() {
  UI_World_Port& world = ui_world_port();
  world.mouse = [] { return ui_testing::test_world.mouse; };
  world.mouse_delta = [] { return ui_testing::test_world.delta; };
  world.mouse_left_held = [] { return ui_testing::test_world.left; };
  world.mouse_right_held = [] { return ui_testing::test_world.right; };
}

// Needs install_test_cursor to have run, or the toolkit does not see this position. A node at
// (100, 40) sized 80 by 20 is clicked at (140, 50). The first frame lets the toolkit register the
// hover before the press; the last one, with the cursor off the window, clears it.
bool Interface_Server_Test::click_with_test_cursor(std::string_view id) {
  Rect* target = find(id);
  if (!target) return false;
  ui_testing::test_world.mouse = target->last_frame_pos + target->last_frame_size * 0.5f;
  frame();
  ui_testing::press(MOUSE_BUTTON::LEFT);
  ui_testing::release(MOUSE_BUTTON::LEFT);
  frame();
  ui_testing::test_world.mouse = {-100, -100};
  frame();
  return !HasFatalFailure();
}

// Ends the life of the previous frame's temporary strings, then takes in messages and finished
// jobs before preparing chunks, so the chunks see this frame's data. The render rectangle includes
// its max edge.
void Interface_Server_Test::pump_world() {
  reset_temporary_storage();
  network_messages();
  complete_chunk_jobs();
  const Chunk_Rect render = bounding_box_to_render();
  for (s64 y = render.min.y; y <= render.max.y; y++)
    for (s64 x = render.min.x; x <= render.max.x; x++) prepare_chunk(make_chunk_key(x, y), true);
  // Time advances by one fixed step a call, so time-based visibility depends on the number of
  // frames and not on the machine's speed.
  frame_clock.simulated += frame_clock.fixed_step;
  update_chunk_visibility(render, static_cast<f32>(frame_clock.simulated));
  evict_distant_chunks();
}

// Unlike Raw_Player's wait, this one also gives up as soon as the test has a fatal failure. The
// deadline is checked between frames, so a slow frame can overrun it.
bool Interface_Server_Test::until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (s64 i = 0; i < FRAMES_MAX; i++) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    frame();
    if (HasFatalFailure()) return false;
    // About a hundred frames a second, above a real client's rate: the waits are for the server's
    // ticks and walks, and a whole interface frame under the sanitizers at a faster pace only
    // spent processor time.
    timespec request = {0, 10000000};
    nanosleep(&request, nullptr);
  }
  return done();
}

Rect* Interface_Server_Test::find(std::string_view id) {
  for (auto& entry : ui_rects) {
    const std::string_view key = entry.key;
    // The table also holds nodes from earlier frames; one not declared in the current frame counts
    // as absent.
    if (entry.value->last_frame != ui_frame_number) continue;
    // The id "build" matches the keys "build" and "build-3" but not "builder". With several
    // matches, the first one met in the table is returned.
    if (key == id || (key.size() > id.size() && key.substr(0, id.size()) == id && key[id.size()] == '-'))
      return entry.value;
  }
  return nullptr;
}

std::string Interface_Server_Test::live_nodes() {
  std::string out;
  for (auto& entry : ui_rects)
    if (entry.value->last_frame == ui_frame_number) out += tprint("[%] ", entry.key);
  return out;
}

// Prepares nothing itself, so frames that call pump_world must run between checks. A chunk needs
// its own generation, the server's snapshot and its render data all finished.
bool Interface_Server_Test::view_ready() {
  const Chunk_Rect render = bounding_box_to_render();
  for (s64 y = render.min.y; y <= render.max.y; y++) {
    for (s64 x = render.min.x; x <= render.max.x; x++) {
      const chunk_key key = make_chunk_key(x, y);
      const Chunk* chunk = get_chunk(key);
      const ChunkRenderData* data = get_chunk_render_data(key);
      if (!chunk || chunk->generation_state != ChunkGenerationState::READY || !chunk->authoritative_snapshot_ready ||
          !data || data->generation_state != ChunkRenderGenerationState::READY) {
        return false;
      }
    }
  }
  return true;
}

// Chunks are 32 tiles wide and a block extends right and down from its position, so the chunks to
// the left and above are searched too. A block at x 31 with width 3 covers 31 to 33: tile 33 lies
// in chunk 1, the block in chunk 0.
bool Interface_Server_Test::occupied(vec2l tile) {
  bool found = false;
  for (s64 cy = (tile.y >> 5) - 1; cy <= (tile.y >> 5); cy++)
    for (s64 cx = (tile.x >> 5) - 1; cx <= (tile.x >> 5); cx++) {
      Chunk* chunk = get_chunk(make_chunk_key(cx, cy));
      if (!chunk) continue;
      for_each_stored_block(chunk->blocks, [&](Block& block) {
        // A size of 0 is treated as one tile, so such a block still covers its own position.
        const vec2l size = block_footprint_size(&block);
        found = found || (tile.x >= block.pos.x && tile.x < block.pos.x + std::max<s64>(size.x, 1) &&
                          tile.y >= block.pos.y && tile.y < block.pos.y + std::max<s64>(size.y, 1));
      });
    }
  return found;
}

// Searches row by row and returns the first fit; `out` is left untouched when there is none. If
// world and screen points coincided, x would start at tile 10 (320 / 32) and, for w = 3, end at
// 31, since 31 + 3 reaches 34 (1088 / 32).
bool Interface_Server_Test::free_grass(s64 w, s64 h, vec2l* out) {
  constexpr f32 tile_size = 32;
  const vec2 lo = screen_to_world({WIDTH * 0.25f, HEIGHT * 0.15f});
  const vec2 hi = screen_to_world({WIDTH * 0.85f, HEIGHT * 0.75f});
  for (s64 y = s64(lo.y / tile_size); y + h <= s64(hi.y / tile_size); y++) {
    for (s64 x = s64(lo.x / tile_size); x + w <= s64(hi.x / tile_size); x++) {
      bool ok = true;
      // Going from -1 to h and w inclusive adds the free ring: a 2 by 1 rectangle checks 4 by 3
      // tiles.
      for (s64 dy = -1; dy <= h && ok; dy++)
        for (s64 dx = -1; dx <= w && ok; dx++) {
          const world_tile tile = make_world_tile(x + dx, y + dy);
          const Chunk* chunk = get_chunk(world_tile_chunk(tile));
          // The chunk test comes first because the tile lookup needs a chunk; ground not yet
          // loaded therefore counts as not free.
          ok = chunk && get_tile_from_chunk(chunk, world_tile_to_chunk_tile(tile, 0)) == TILE_TYPE::GRASS &&
               !occupied(vec2l{x + dx, y + dy});
        }
      if (ok) {
        *out = {x, y};
        return true;
      }
    }
  }
  return false;
}

}  // namespace interface_server_testing
