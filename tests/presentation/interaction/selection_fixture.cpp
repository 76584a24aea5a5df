/*
 * Sets up a client in PLAYING with one local player for tests of the selection step, and puts
 * creatures, carts and blocks straight into the client's stores. A test adds what it needs, then
 * runs the selection step one frame at a time with a chosen mouse position, button state and event
 * list. The selection state is global, so it is reset both before and after a test. Chunks have to
 * be loaded before blocks are added, since a block is stored in the chunk of its tile.
 */
#include "selection_fixture.h"

#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/entity/entity_storage.h"
#include "game/world/chunk.h"
#include "presentation/exchange/exchange_view.h"
#include "presentation/interaction/selection.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace selection_testing {

namespace {
void reset_selection_globals() {
  selected_tool = UI_Selected_Tool{};
  trade_run_item = nullptr;
  inspected_quorl_id = inspected_workshop_id = 0;
  inspected_workshop_tile = {};
  selecting = false;
  drag_start = drag_end = selection_box_min = selection_box_max = {};
  square_start_tile = square_end_tile = {};
  hover_square_min = hover_square_max = {};
  exchange_view_id = 0;
  exchange_view_pos = {};
  frame_input = VirtualInput{};
  input_events.clear();
}
}  // namespace

void Selection_Test::SetUp() {
  Client_Calls_Test::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so the failure has to be
  // checked here before going on.
  if (HasFatalFailure()) return;
  reset_selection_globals();
  ASSERT_EQ(client_session.localplayer_id, LOCAL_PLAYER);
  Player player = make_default_player(LOCAL_PLAYER);
  player.starting_bundle_issued = true;
  authoritative_players.set(LOCAL_PLAYER, player);
  game_state = GAME_STATE::PLAYING;
}

// GoogleTest runs this even when SetUp stopped early. The base fixture is torn down last, the
// reverse of SetUp.
void Selection_Test::TearDown() {
  reset_selection_globals();
  reset_client_world_stores();
  deinit_authoritative_players();
  Client_Calls_Test::TearDown();
}

// Skips the input fold: held is taken as given and not worked out from the events, so a press and
// release within one frame is both events with held false.
void Selection_Test::frame(vec2 mouse_world, bool held, std::vector<InputEvent> events) {
  input_events = std::move(events);
  frame_input.mouse_in_world = mouse_world;
  frame_input.mouse_left = held;
  update_selection_input();
  input_events.clear();
}

InputEvent Selection_Test::button_down(MOUSE_BUTTON button, bool consumed) {
  InputEvent event;
  event.kind = INPUT_EVENT_KIND::BUTTON_DOWN;
  event.button = button;
  event.consumed = consumed;
  return event;
}

Player& Selection_Test::local_player() { return *get_player(LOCAL_PLAYER); }

// Nine chunks, (-1, -1) to (1, 1), so tiles on both sides of the origin have one. They are marked
// READY directly, without generating terrain.
void Selection_Test::load_chunks() {
  for (s64 y = -1; y <= 1; y++)
    for (s64 x = -1; x <= 1; x++) init_chunk(make_chunk_key(x, y))->generation_state = ChunkGenerationState::READY;
}

template <typename Kind>
Kind* Selection_Test::add_creature(u64 id, vec2 p, u64 owner, s32 health, ENTITY_STATE state) {
  Kind creature{};
  creature.entity.id = entity_id{id};
  creature.entity.owner_id = player_id{owner};
  creature.entity.p = world_pos{p};
  creature.entity.health = health;
  creature.entity.lifecycle_state = state;
  EXPECT_TRUE(entity_storage_add(client_entity_storage, creature));
  // Looked up again so that the caller gets the stored creature, not the local one filled in
  // above.
  return find_client_entity_of_kind<Kind>(id);
}
// The template's body is visible only in this file, so a test that needs another kind needs an
// instantiation here to link.
template Cow* Selection_Test::add_creature<Cow>(u64, vec2, u64, s32, ENTITY_STATE);
template Pig* Selection_Test::add_creature<Pig>(u64, vec2, u64, s32, ENTITY_STATE);
template Quorl* Selection_Test::add_creature<Quorl>(u64, vec2, u64, s32, ENTITY_STATE);

Quorl* Selection_Test::add_quorl(u64 id, vec2 p, u64 owner) { return add_creature<Quorl>(id, p, owner); }

// Writes only the cart's side of the hitch; the quorl with that id is neither created nor changed.
Cart* Selection_Test::add_cart(u64 id, vec2 p, u64 owner, CART_STATE state, u64 hitched) {
  Cart* cart = add_creature<Cart>(id, p, owner);
  cart->state = state;
  cart->hitched_quorl_id = entity_id{hitched};
  return cart;
}
template Cart* Selection_Test::add_creature<Cart>(u64, vec2, u64, s32, ENTITY_STATE);

template <typename Kind>
Kind* Selection_Test::add_block(u64 id, vec2l tile, BLOCK_STATE state, s32 health) {
  Kind block{};
  block.block.id = id;
  block.block.pos = tile;
  block.block.state = state;
  block.block.health = health;
  Chunk* chunk = get_chunk(make_world_tile(tile.x, tile.y));
  EXPECT_NE(chunk, nullptr);
  EXPECT_TRUE(insert_block_into_world_storage(chunk, block));
  return find_block_in_storage_by_id_typed<Kind>(chunk->blocks, id);
}
template Workshop* Selection_Test::add_block<Workshop>(u64, vec2l, BLOCK_STATE, s32);
template Exchange* Selection_Test::add_block<Exchange>(u64, vec2l, BLOCK_STATE, s32);
template Tree* Selection_Test::add_block<Tree>(u64, vec2l, BLOCK_STATE, s32);
template IronOre* Selection_Test::add_block<IronOre>(u64, vec2l, BLOCK_STATE, s32);

}  // namespace selection_testing
