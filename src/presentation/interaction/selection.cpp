// Selection and commits (see selection.h).
#include "presentation/interaction/selection.h"

#include <algorithm>
#include <cmath>

#include "engine/input/input_events.h"
#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/domain/players.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "presentation/exchange/exchange_view.h"
#include "presentation/world_view/terrain_lod.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/shared/graphical_foundation/client_shell.h"

// Turns the frame's mouse state and the chosen tool into inspection, quorl selection and game
// commands. update_selection_input looks at selected_tool and runs either that tool's drag steps
// (start, update, end) or its one-press commit; the selecting flag carries an unfinished drag from
// frame to frame. The square steps keep the selection box current, and the tree, ore and hunt
// orders test their targets against that same box, so it must be recomputed before the commit.
// Orders leave through submit, while inspection and quorl selection change client state directly.
UI_Selected_Tool selected_tool;
const Type_Info* trade_run_item = nullptr;
u64 inspected_quorl_id = 0;
u64 inspected_workshop_id = 0;
// Written together with a nonzero inspected_workshop_id. A later click resets only the id, so this
// tile has a meaning only while the id is nonzero.
vec2l inspected_workshop_tile{};
// Raised by the start steps and lowered by the end steps, by a right click with the wall tool and
// by the world reset. While it is up, another press does not restart the gesture.
bool selecting = false;
vec2 drag_start{}, drag_end{};
vec2 selection_box_min{}, selection_box_max{};
vec2l square_start_tile{}, square_end_tile{};
vec2 hover_square_min{}, hover_square_max{};

namespace {

constexpr f32 TILE = 32.0f;

// The starter sequence forced the flag tool in an earlier frame.
bool starter_flag_forced = false;
// Within 16 px of the cursor, compared squared.
constexpr f32 QUORL_PICK_DISTANCE_SQUARED = 256.0f;

// Used for log text only. The table is indexed by the enum's value, so its order has to follow
// UI_ACTION; a value past the end gives "UNKNOWN" instead of reading outside the table.
const char* action_name(UI_ACTION action) {
  static const char* const names[] = {"NONE", "BUILD", "PLACECART", "TRADERUN", "CUTTREE", "MINEORE",
                                      "HUNT", "STOCKPILE", "SOW",       "REAP",     "GATHER"};
  const u8 index = u8(action);
  return index < std::size(names) ? names[index] : "UNKNOWN";
}

bool destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }
bool destroyed(const Block& block) { return has_flag(block.state, BLOCK_STATE::DESTROYED); }
bool building(const Block& block) { return has_flag(block.state, BLOCK_STATE::BUILDING); }

vec2 mouse_world() { return frame_input.mouse_in_world; }

vec2l tile_of(vec2 position) {
  const world_tile tile = world_to_tile(position, 0);
  return vec2l{tile.x, tile.y};
}
vec2l cursor_tile() { return tile_of(mouse_world()); }
vec2 tile_corner(vec2l tile) { return vec2{f32(tile.x) * TILE, f32(tile.y) * TILE}; }
vec2 tile_centre(vec2l tile) { return vec2{f32(tile.x) * TILE + 16.0f, f32(tile.y) * TILE + 16.0f}; }

vec2l square_min_tile() {
  return vec2l{std::min(square_start_tile.x, square_end_tile.x), std::min(square_start_tile.y, square_end_tile.y)};
}
vec2l square_max_tile() {
  return vec2l{std::max(square_start_tile.x, square_end_tile.x), std::max(square_start_tile.y, square_end_tile.y)};
}
// The far corner gets one extra tile because tile_corner returns a tile's low corner. Start tile
// (3,5) and end tile (1,6) give the lowest tile (1,5) and the highest (3,6), so the box runs from
// (32,160) to (128,224). Even a single-tile square is therefore 32 px wide.
void recompute_square_box() {
  selection_box_min = tile_corner(square_min_tile());
  const vec2 max_corner = tile_corner(square_max_tile());
  selection_box_max = vec2{max_corner.x + TILE, max_corner.y + TILE};
}

// The result of the submission is discarded, so no caller here learns whether a command was
// accepted.
void submit(const GameCommand& command) { (void)submit_game_command(&command); }

// --- free box and click -------------------------------------------------------------------------

void start_selecting() {
  if (Player* player = get_localplayer()) {
    for (s64 i = 0; i < player->selected_quorls.count; i++) {
      // The flag on each quorl and the player's id list describe the same selection and are
      // cleared together. An id whose quorl can no longer be found is passed over.
      if (Quorl* quorl = get_quorl(u64(player->selected_quorls.data[i]))) quorl->selected = false;
    }
    player->selected_quorls.count = 0;
  }
  drag_start = mouse_world();
  selection_box_min = drag_start;
  selection_box_max = drag_start;
  selecting = true;
}

// Decides between box and click by comparing the two drag points exactly: any movement in world
// position makes it a box, which selects quorls and leaves the inspected object alone; no movement
// makes it a click, which inspects and selects nothing.
void end_selecting() {
  drag_end = mouse_world();
  if (drag_end.x != drag_start.x || drag_end.y != drag_start.y) {
    // The drag can run in any direction, so the corners are sorted before point_in_box, which
    // needs the minimum corner first. A drag from (90,20) to (40,70) becomes (40,20) to (90,70).
    const vec2 lo{std::min(drag_start.x, drag_end.x), std::min(drag_start.y, drag_end.y)};
    const vec2 hi{std::max(drag_start.x, drag_end.x), std::max(drag_start.y, drag_end.y)};
    if (Player* player = get_localplayer()) {
      for (Quorl& quorl : client_entity_storage_array<Quorl>()) {
        if (destroyed(quorl.entity) || !point_in_box(quorl.entity.p, lo, hi)) continue;
        array_add(player->selected_quorls, quorl.entity.id);
        quorl.selected = true;
      }
    }
    selected_tool.action = UI_ACTION::NONE;
  } else {
    const vec2l tile = tile_of(drag_end);
    Workshop* workshop = nullptr;
    Exchange* exchange = nullptr;
    // The order of the tests is the priority: a quorl standing on a workshop is inspected before
    // the workshop. A building still under construction fails its branch, so the click ends up in
    // the last one and clears the inspection.
    if (Quorl* quorl = get_quorl_at_world_pos(drag_end)) {
      inspected_quorl_id = u64(quorl->entity.id);
      inspected_workshop_id = 0;
      close_exchange_view();
    } else if ((workshop = get_workshop_from_pos(tile)) && !building(workshop->block)) {
      inspected_quorl_id = 0;
      inspected_workshop_id = workshop->block.id;
      inspected_workshop_tile = workshop->block.pos;
      close_exchange_view();
    } else if ((exchange = get_exchange_from_pos(tile)) && !building(exchange->block)) {
      inspected_quorl_id = 0;
      inspected_workshop_id = 0;
      open_exchange_view(exchange);
    } else {
      inspected_quorl_id = 0;
      inspected_workshop_id = 0;
      close_exchange_view();
    }
  }
  selecting = false;
}

// --- squares ------------------------------------------------------------------------------------

void start_square_selecting() {
  square_start_tile = square_end_tile = cursor_tile();
  recompute_square_box();
  selecting = true;
}

void square_selecting() {
  square_end_tile = cursor_tile();
  recompute_square_box();
}

// Testing the centre keeps neighbours out although the box includes its edges. With a box from
// x=32 to x=64, tile 1 has its centre at 48 and is in, while tile 2 has its centre at 80 and is
// out.
bool tile_centre_in_box(vec2l pos) { return point_in_box(tile_centre(pos), selection_box_min, selection_box_max); }

// Chunk storage order, then block storage order within the kind's array of each chunk.
template <typename Kind, typename Accept, typename Each>
void each_loaded_block(Bucket_Array<Kind, BLOCK_STORAGE_BUCKET_SIZE> BlockStorage::*array, Accept accept, Each each) {
  // The member pointer chooses which kind's array is walked. The walk covers the whole chunk
  // storage, not just the chunks under the square, so the narrowing is entirely the accept test's
  // job.
  for (Chunk& chunk : tilemap.chunk_storage) {
    for (Kind& block : chunk.blocks.*array) {
      if (accept(block.block)) each(block.block);
    }
  }
}

// Sends one command for each animal of this kind that has no owner, is neither destroyed nor
// frozen, has at least 1 health and stands in the square. The animal's exact position is tested,
// not the centre of its tile.
template <typename Kind>
void hunt_targets() {
  for (Kind& animal : client_entity_storage_array<Kind>()) {
    const Entity& e = animal.entity;
    if (u64(e.owner_id) != 0 || destroyed(e) || has_flag(e.lifecycle_state, ENTITY_STATE::FROZEN) || e.health < 1)
      continue;
    if (!point_in_box(e.p, selection_box_min, selection_box_max)) continue;
    log_info(Log_Subsystem::NONE, "[Order] HUNT: entity id=% type=% in square at p=%", u64(e.id), e.entity_type->name,
             vec2(e.p));
    submit(make_hunt_target_command(u64(e.id)));
  }
}

// Two kinds of order go out from here. Trees, ore and animals are looked up on the client and get
// one command per target, so an empty square sends nothing; stockpile, sow, reap and gather send a
// single command with the corner tiles, whatever lies between them.
void commit_square() {
  const vec2l min = square_min_tile();
  const vec2l max = square_max_tile();
  switch (selected_tool.action) {
    case UI_ACTION::CUTTREE:
      log_info(Log_Subsystem::NONE, "[Order] CUTTREE square: % -> %", min, max);
      each_loaded_block(&BlockStorage::_tree, [](const Block& b) { return tile_centre_in_box(b.pos); },
                              [](const Block& b) {
                                log_info(Log_Subsystem::NONE, "[Order] CUTTREE: tree id=% in square at pos=%", b.id,
                                         b.pos);
                                submit(make_cut_tree_target_command(b.pos, b.id));
                              });
      break;
    case UI_ACTION::MINEORE:
      log_info(Log_Subsystem::NONE, "[Order] MINEORE square: % -> %", min, max);
      // Ore that is destroyed or has no health left is filtered out here, so no order is sent for
      // it.
      each_loaded_block(
          &BlockStorage::_ironore, [](const Block& b) { return !destroyed(b) && b.health > 0 && tile_centre_in_box(b.pos); },
          [](const Block& b) {
            log_info(Log_Subsystem::NONE, "[Order] MINEORE: ore id=% in square at pos=%", b.id, b.pos);
            submit(make_mine_ore_target_command(b.pos, b.id));
          });
      break;
    case UI_ACTION::HUNT:
      log_info(Log_Subsystem::NONE, "[Order] HUNT square: % -> %", min, max);
      hunt_targets<Cow>();
      hunt_targets<Pig>();
      break;
    case UI_ACTION::STOCKPILE:
      log_info(Log_Subsystem::NONE, "[Order] STOCKPILE square: % -> %", min, max);
      submit(make_create_stockpile_command(min, max));
      break;
    case UI_ACTION::SOW:
      log_info(Log_Subsystem::NONE, "[Order] SOW square: % -> %", min, max);
      submit(make_sow_wheat_area_command(min, max));
      break;
    case UI_ACTION::REAP:
      log_info(Log_Subsystem::NONE, "[Order] REAP square: % -> %", min, max);
      submit(make_reap_wheat_area_command(min, max));
      break;
    case UI_ACTION::GATHER:
      log_info(Log_Subsystem::NONE, "[Order] GATHER square: % -> %", min, max);
      submit(make_gather_berry_area_command(min, max));
      break;
    default:
      break;
  }
}

// The tool is put down on both paths. Without a local player the square is dropped with a warning
// and no command goes out.
void end_square_selecting() {
  if (!get_localplayer()) {
    log_warning(Log_Subsystem::NETWORK,
                "Ending square order without local player: action=% localplayer_id=% players_loaded=%",
                action_name(selected_tool.action), client_session.localplayer_id, authoritative_players.count());
  } else {
    // In the release frame square_selecting does not run, so the cursor's last move has to be
    // taken in here. The box follows at once because commit_square tests against it.
    square_end_tile = cursor_tile();
    recompute_square_box();
    commit_square();
  }
  selected_tool.action = UI_ACTION::NONE;
  selecting = false;
}

// --- wall line ----------------------------------------------------------------------------------

struct Wall_Line {
  vec2l low;   // the lower end tile
  vec2l high;  // the higher end tile
  s64 tiles;
};

// Horizontal when |dx| >= |dy|: along the start tile's row (or column) to the cursor's column
// (or row).
Wall_Line wall_line(vec2 from, vec2 to) {
  // The axis is chosen from the pixel distances, the ends from the tiles. From tile (5,2) to tile
  // (2,3), with the larger distance along x, the line stays in row 2: low (2,2), high (5,2), 5 - 2
  // + 1 = 4 tiles. The end tile's row is ignored.
  const vec2l start = tile_of(from);
  const vec2l end = tile_of(to);
  const bool horizontal = std::fabs(to.x - from.x) >= std::fabs(to.y - from.y);
  Wall_Line line;
  if (horizontal) {
    line.low = vec2l{std::min(start.x, end.x), start.y};
    line.high = vec2l{std::max(start.x, end.x), start.y};
    line.tiles = line.high.x - line.low.x + 1;
  } else {
    line.low = vec2l{start.x, std::min(start.y, end.y)};
    line.high = vec2l{start.x, std::max(start.y, end.y)};
    line.tiles = line.high.y - line.low.y + 1;
  }
  return line;
}

void box_over(const Wall_Line& line) {
  selection_box_min = tile_corner(line.low);
  const vec2 high = tile_corner(line.high);
  selection_box_max = vec2{high.x + TILE, high.y + TILE};
}

// The box covers the start tile from the first moment, with low and high both set to it and a
// count of 1.
void start_line_building() {
  drag_start = mouse_world();
  const vec2l start = tile_of(drag_start);
  box_over(Wall_Line{start, start, 1});
  selecting = true;
}

void line_building() { box_over(wall_line(drag_start, mouse_world())); }

// Recomputes the line from the release position and sends one wall command per tile, from the low
// end to the high end. Unlike the other commits it leaves the tool selected, so the next press
// starts another line; a right click puts the tool down.
void end_line_building() {
  drag_end = mouse_world();
  const Wall_Line line = wall_line(drag_start, drag_end);
  log_info(Log_Subsystem::NONE, "[Build] wall line: % -> % (% tiles)", line.low, line.high, line.tiles);
  // A line of one tile has equal ends and takes the vertical step, which does no harm because the
  // loop then runs only for i = 0.
  const vec2l step = line.high.x != line.low.x ? vec2l{1, 0} : vec2l{0, 1};
  for (s64 i = 0; i < line.tiles; i++) {
    const vec2l tile{line.low.x + step.x * i, line.low.y + step.y * i};
    submit(make_place_block_command(tile, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE));
  }
  selecting = false;
}

// --- point commits ------------------------------------------------------------------------------

void commit_point_build() {
  const vec2l tile = cursor_tile();
  const Type_Info* kind = block_index_to_type(selected_tool.block_type);
  log_info(Log_Subsystem::NONE, "[Build] point build: % at tile=%", kind ? kind->name : "", tile);
  submit(make_place_block_command(tile, selected_tool.block_type, selected_tool.workshop_type));
  selected_tool.action = UI_ACTION::NONE;
}

void commit_point_cart() {
  const vec2l tile = cursor_tile();
  log_info(Log_Subsystem::NONE, "[Build] point build: CART at tile=%", tile);
  submit(make_deploy_cart_command(tile));
  selected_tool.action = UI_ACTION::NONE;
}

// The local player's parked, unhitched cart nearest to the point; the first of equals.
Cart* nearest_free_cart(vec2 point) {
  const Player* player = get_localplayer();
  if (!player) return nullptr;
  Cart* best = nullptr;
  f32 best_distance = 0;
  for (Cart& cart : client_entity_storage_array<Cart>()) {
    const Entity& e = cart.entity;
    if (destroyed(e) || u64(e.owner_id) != u64(player->id) || cart.state != CART_STATE::PARKED ||
        u64(cart.hitched_quorl_id) != 0)
      continue;
    const f32 distance = std::hypot(e.p.x - point.x, e.p.y - point.y);
    if (!best || distance < best_distance) {
      best = &cart;
      best_distance = distance;
    }
  }
  return best;
}

// Needs a finished exchange under the cursor and a free cart; if either is missing, only a log
// line is written. The tool is put down in all three cases, so another try means choosing it
// again.
void commit_point_trade_run() {
  const vec2l tile = cursor_tile();
  Exchange* exchange = get_exchange_from_pos(tile);
  if (!exchange || building(exchange->block)) {
    log_info(Log_Subsystem::NONE, "[Trade] no finished exchange at tile=%; trade run not sent", tile);
  } else if (Cart* cart = nearest_free_cart(tile_centre(tile))) {
    log_info(Log_Subsystem::NONE, "[Trade] trade run: cart=% -> exchange=% at tile=% selling %", u64(cart->entity.id),
             exchange->block.id, tile, trade_run_item ? trade_run_item->name : "");
    submit(make_send_trade_run_command(u64(cart->entity.id), exchange->block.pos, exchange->block.id, trade_run_item));
  } else {
    log_info(Log_Subsystem::NONE, "[Trade] no parked cart available; trade run to tile=% not sent", tile);
  }
  selected_tool.action = UI_ACTION::NONE;
}

}  // namespace

bool starter_sequence_active() {
  const Player* player = get_localplayer();
  return player && !player->starting_bundle_issued;
}

// Walks the four edges and rejects the point once it lies strictly outside one of them, judged by
// a cross product. For the box (0,0) to (32,32) and the point (40,16), the third edge compares 0 >
// (0 - 32) * (40 - 32) = -256, which is true, so the point is out. At (32,16) it compares 0 > 0,
// so an edge point stays in.
bool point_in_box(vec2 p, vec2 a, vec2 b) {
  const vec2 corners[5] = {a, {a.x, b.y}, b, {b.x, a.y}, a};
  for (s32 i = 0; i < 4; i++) {
    const vec2 v = corners[i];
    const vec2 w = corners[i + 1];
    if ((w.x - v.x) * (p.y - v.y) > (w.y - v.y) * (p.x - v.x)) return false;
  }
  return true;
}

Quorl* get_quorl_at_world_pos(vec2 pos) {
  Quorl* best = nullptr;
  // The starting value doubles as the pick radius. Because the comparison is <=, a quorl at
  // exactly 16 px still counts: 16 * 16 = 256.
  f32 best_distance = QUORL_PICK_DISTANCE_SQUARED;
  for (Quorl& quorl : client_entity_storage_array<Quorl>()) {
    if (destroyed(quorl.entity)) continue;
    const f32 dx = quorl.entity.p.x - pos.x;
    const f32 dy = quorl.entity.p.y - pos.y;
    const f32 distance = dx * dx + dy * dy;
    if (distance <= best_distance) {
      best = &quorl;
      best_distance = distance;
    }
  }
  return best;
}

void update_selection_input() {
  if (game_state != GAME_STATE::PLAYING) return;
  if (starter_sequence_active()) {
    // Written every frame while the sequence lasts, so any other tool choice is overwritten before
    // the presses are handled.
    selected_tool = UI_Selected_Tool{UI_ACTION::BUILD, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE};
    starter_flag_forced = true;
  } else if (starter_flag_forced) {
    // The forced flag ends with the sequence: left in hand it would place a second flag, which the
    // server refuses, and keep the HUD from choosing any tool until then.
    starter_flag_forced = false;
    if (selected_tool.action == UI_ACTION::BUILD && selected_tool.block_type == BLOCK_TYPE::FLAG)
      selected_tool.action = UI_ACTION::NONE;
  }
  // Presses are gathered first and acted on once, so several left presses in one frame count as
  // one. Events already consumed do not count.
  bool left_press = false;
  bool right_press = false;
  for (const InputEvent& event : input_events) {
    if (event.consumed || event.kind != INPUT_EVENT_KIND::BUTTON_DOWN) continue;
    if (event.button == MOUSE_BUTTON::LEFT) left_press = true;
    if (event.button == MOUSE_BUTTON::RIGHT) right_press = true;
  }
  const bool wall_tool = selected_tool.action == UI_ACTION::BUILD && selected_tool.block_type == BLOCK_TYPE::WALL;
  // Abandons the line without sending anything. The return also keeps a left press of the same
  // frame from starting a free selection with the tool just cleared.
  if (wall_tool && right_press) {
    selected_tool.action = UI_ACTION::NONE;
    selecting = false;
    return;
  }
  const bool held = frame_input.mouse_left;
  switch (selected_tool.action) {
    case UI_ACTION::NONE:
      // If the button goes down and up within one frame, held is already false, so the gesture
      // starts and ends in this same pass and counts as a click. The square and wall tools behave
      // alike and commit a single tile.
      if (left_press && !selecting) start_selecting();
      if (selecting) {
        // Only the second corner follows the mouse, so during a drag to the left or up
        // selection_box_max can be below selection_box_min. end_selecting sorts its own corners
        // from the drag points.
        if (held) selection_box_max = mouse_world();
        else end_selecting();
      }
      break;
    case UI_ACTION::BUILD:
      if (wall_tool) {
        if (left_press && !selecting) start_line_building();
        if (selecting) {
          if (held) line_building();
          else end_line_building();
        }
      } else if (left_press) {
        commit_point_build();
      }
      break;
    case UI_ACTION::PLACECART:
      if (left_press) commit_point_cart();
      break;
    case UI_ACTION::TRADERUN:
      if (left_press) commit_point_trade_run();
      break;
    case UI_ACTION::CUTTREE:
    case UI_ACTION::MINEORE:
    case UI_ACTION::HUNT:
    case UI_ACTION::STOCKPILE:
    case UI_ACTION::SOW:
    case UI_ACTION::REAP:
    case UI_ACTION::GATHER:
      if (left_press && !selecting) start_square_selecting();
      if (selecting) {
        if (held) square_selecting();
        else end_square_selecting();
      }
      break;
    default:
      break;
  }
}

void update_hover_square() {
  const s64 lod = std::clamp<s64>(tilemap.resolved_terrain_lod, 0, LOD_COUNT - 1);
  const f32 size = lod_tile_world_size(lod);
  const vec2 mouse = mouse_world();
  // Flooring, not truncating, keeps cells aligned below zero: with a cell size of 32, x = -5 gives
  // floor(-0.16) * 32 = -32, not 0.
  hover_square_min = vec2{std::floor(mouse.x / size) * size, std::floor(mouse.y / size) * size};
  s64 fx = 1, fy = 1;
  if (selected_tool.action == UI_ACTION::BUILD && lod == 0 && selected_tool.block_type != BLOCK_TYPE::NONE) {
    if (const Block* defaults = block_cdo(block_index_to_type(selected_tool.block_type))) {
      // A footprint of zero counts as one cell, so the hover square never collapses. The footprint
      // extends from the cursor's cell towards larger x and y.
      fx = std::max<s64>(defaults->footprint.x, 1);
      fy = std::max<s64>(defaults->footprint.y, 1);
    }
  }
  hover_square_max = vec2{hover_square_min.x + f32(fx) * size, hover_square_min.y + f32(fy) * size};
}

void set_world_squares() {
  hover_square_min = vec2{-16, -16};
  hover_square_max = vec2{16, 16};
  selection_box_min = selection_box_max = vec2{0, 0};
}

void clear_current_ui_action() { selected_tool.action = UI_ACTION::NONE; }

// Leaves selected_tool and the hover square as they are; clear_current_ui_action is the separate
// step that puts the tool down.
void clear_selection_state() {
  selecting = false;
  drag_start = drag_end = vec2{0, 0};
  selection_box_min = selection_box_max = vec2{0, 0};
  square_start_tile = square_end_tile = vec2l{0, 0};
  inspected_quorl_id = 0;
  inspected_workshop_id = 0;
  inspected_workshop_tile = vec2l{0, 0};
}
