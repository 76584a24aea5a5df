// The HUD on the UI toolkit with a fixed-advance text measure: the tool menus write the tool only
// from no tool, the refreshed windows ask a stand-in server for their data on opening, every 5 s
// and at once after a reopen, the staleness suffix, the game-time box, the resource column, and
// the selection windows: craft orders made and cancelled, the quorl sheet, and selections of
// things that are gone cleared without a word.
#include "presentation/hud/hud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/format.h"
#include "engine/ui/ui_fixture.h"
#include "engine/array.h"
#include "engine/memory.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_buttons.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/domain/world_clock.h"
#include "game/object/recipes.h"
#include "game/world/chunk.h"
#include "game/world/world_ports.h"
#include "generated/rpc_client_send.h"
#include "presentation/exchange/exchange_view.h"
#include "presentation/interaction/selection.h"
#include "presentation/music_player/music_player.h"
#include "presentation/world_view/day_night.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/network/fake_game_server.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replication.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/presented_snapshots.h"

namespace hud_test {

using namespace ui_testing;

constexpr vec2l MILL_POS{3, 4};
constexpr u64 MILL_ID = 901;
constexpr u64 QUORL_ID = 77;

// The toolkit on the CPU with the HUD's client-wide state at its start; put back afterwards.
struct Hud_Toolkit {
  void set_up() {
    start_test_toolkit(1280, 720);
    selected_tool = {};
    trade_run_item = nullptr;
    inspected_quorl_id = inspected_workshop_id = 0;
    inspected_workshop_tile = {};
    exchange_view_id = 0;
    exchange_view_pos = {};
    hud_panel_requests = HudPanelRequests{};
    client_world_clock = ClientWorldClock{};
    reset_recipes();
  }
  void tear_down() {
    deinit_texture_sheets();  // the icons' sheets, made as fallbacks on first use
    asset_fallback_reset();
    reset_recipes();
    stop_test_toolkit();
    selected_tool = {};
    inspected_quorl_id = inspected_workshop_id = 0;
    exchange_view_id = 0;
    hud_panel_requests = HudPanelRequests{};
    client_world_clock = ClientWorldClock{};
  }

  // One HUD frame; the mouse stays where it was and the queued messages are dropped after.
  void frame() {
    ui_new_frame();
    game_ui();
    ui_end_frame();
    input_events.clear();
  }
  static Rect* find(std::string_view id) { return find_node(id); }
  bool click(std::string_view id) { return click_node(id, [this] { frame(); }); }
  // The labels of the live buttons and labels under a node, as the frame declared them.
  static std::vector<std::string> texts_under(std::string_view id) {
    std::vector<std::string> out;
    const Rect* parent = find(id);
    if (!parent) return out;
    for (const Rect* child = parent->first; child; child = child->next) out.emplace_back(child->text);
    return out;
  }
};

// --- without a server: the tool menus, the game-time box, the resource column ---

class Hud : public ::testing::Test {
 protected:
  void SetUp() override {
    toolkit_.set_up();
    client_time = 0;
  }
  void TearDown() override {
    toolkit_.tear_down();
    client_time = 0;
  }
  Hud_Toolkit toolkit_;
};

// Each row: the tool set before, the menu and button clicked, the tool after.
TEST_F(Hud, ToolButtonsChooseOnlyFromNoTool) {
  struct Case {
    const char* name;
    UI_Selected_Tool before;
    const char* menu;
    const char* button;
    UI_Selected_Tool after;
    const Type_Info* trade_item_after = nullptr;
  };
  const UI_Selected_Tool mill{UI_ACTION::NONE, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL};
  const Case cases[] = {
      {"sow from none", {}, "Orders", "Sow", {UI_ACTION::SOW}},
      {"a click while sowing changes nothing", {UI_ACTION::SOW}, "Orders", "Woodcut", {UI_ACTION::SOW}},
      {"a wall while building a bed changes nothing",
       {UI_ACTION::BUILD, BLOCK_TYPE::BED},
       "Construction",
       "Wall",
       {UI_ACTION::BUILD, BLOCK_TYPE::BED}},
      {"mill sets block and workshop",
       {},
       "Construction",
       "Mill",
       {UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL}},
      {"a bed after a cleared mill keeps the workshop kind",
       mill,
       "Construction",
       "Bed",
       {UI_ACTION::BUILD, BLOCK_TYPE::BED, WORKSHOP_TYPE::MILL}},
      {"a cart keeps the block kind", mill, "Construction", "Cart",
       {UI_ACTION::PLACECART, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL}},
      {"stockpile", {}, "Storage", "Stockpile", {UI_ACTION::STOCKPILE}},
      {"sell flour", {}, "Sell", "sell-Flour", {UI_ACTION::TRADERUN}, &type_info_Flour},
      {"sell while hunting changes nothing", {UI_ACTION::HUNT}, "Sell", "sell-Log", {UI_ACTION::HUNT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit_.set_up();
    selected_tool = c.before;
    toolkit_.frame();
    ASSERT_TRUE(toolkit_.click(c.menu));
    ASSERT_TRUE(toolkit_.click(c.button)) << "the open menu shows the button";
    EXPECT_EQ(selected_tool.action, c.after.action);
    EXPECT_EQ(selected_tool.block_type, c.after.block_type);
    EXPECT_EQ(selected_tool.workshop_type, c.after.workshop_type);
    EXPECT_EQ(trade_run_item, c.trade_item_after);
  }
}

TEST_F(Hud, ToolAfterItIsClearedIsChosenByTheSamePress) {
  selected_tool = {UI_ACTION::REAP};
  toolkit_.frame();
  ASSERT_TRUE(toolkit_.click("Orders"));
  ASSERT_TRUE(toolkit_.click("Gather"));
  EXPECT_EQ(selected_tool.action, UI_ACTION::REAP);
  selected_tool.action = UI_ACTION::NONE;  // the world's gesture ended the tool
  ASSERT_TRUE(toolkit_.click("Gather"));
  EXPECT_EQ(selected_tool.action, UI_ACTION::GATHER);
}

// The Trade window holds the trade panel: the loading line until a summary is presented.
TEST_F(Hud, TradeWindowHoldsTheTradePanel) {
  trade_summary_clear_presented_snapshot();
  toolkit_.frame();
  EXPECT_EQ(Hud_Toolkit::find("trade-loading"), nullptr);
  ASSERT_TRUE(toolkit_.click("Trade-bottom-left"));
  const Rect* loading = Hud_Toolkit::find("trade-loading");
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->text, "Loading trades...");
}

TEST_F(Hud, StaleSuffixAndRefreshRule) {
  struct Stale {
    f64 received_at, now;
    bool stale;
  };
  for (const Stale& s : {Stale{-1, 0, true}, Stale{-0.5, 100, true}, Stale{0, 10, false}, Stale{0, 10.001, true},
                         Stale{5, 14, false}}) {
    EXPECT_EQ(hud_stale_suffix(s.received_at, s.now), s.stale ? " \xE2\x80\x94 stale" : "")
        << s.received_at << " at " << s.now;
  }
  struct Refresh {
    bool was_open;
    f64 request_time, now;
    bool due;
  };
  for (const Refresh& r : {Refresh{false, 1, 2, true}, Refresh{true, -1, 2, true}, Refresh{true, 1, 5.99, false},
                           Refresh{true, 1, 6, true}, Refresh{true, 0, 0, false}}) {
    EXPECT_EQ(hud_refresh_due(r.was_open, r.request_time, r.now), r.due)
        << r.was_open << " " << r.request_time << " " << r.now;
  }
}

// The clock's initial value holds until a snapshot arrives; then it runs at 60 game seconds per
// second times the rate from the snapshot's arrival, never backwards.
TEST_F(Hud, GameTimeBoxCarriesTheServerClockForward) {
  client_time = 500;
  toolkit_.frame();
  const Rect* value = Hud_Toolkit::find("game-time-hud-value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->text, world_clock_format_date_time(21600));

  client_world_clock_apply_snapshot(client_world_clock, 86400 + 3600, 2.0, 500);
  client_time = 530;  // 30 s at rate 2: one game hour on
  toolkit_.frame();
  EXPECT_EQ(hud_shown_game_seconds(), 86400 + 7200);
  EXPECT_EQ(Hud_Toolkit::find("game-time-hud-value")->text, world_clock_format_date_time(86400 + 7200));
  client_time = 400;
  EXPECT_EQ(hud_shown_game_seconds(), 86400 + 3600);
}

// The hint shows only while the local player's record exists and its starting bundle is not
// issued; it is gone from the first frame after the bundle.
TEST_F(Hud, StarterHintFollowsTheLocalPlayersBundle) {
  const auto hint = [] { return Hud_Toolkit::find("starter-sequence") != nullptr; };
  toolkit_.frame();
  EXPECT_FALSE(hint()) << "no local player";
  client_session.localplayer_id = 7;
  toolkit_.frame();
  EXPECT_FALSE(hint()) << "its record not loaded";
  Player* player = authoritative_players.set(7, make_default_player(7));
  player->starting_bundle_issued = false;
  toolkit_.frame();
  EXPECT_TRUE(hint());
  EXPECT_EQ(Hud_Toolkit::find("starter-sequence")->text,
            "Choose your starting place - click a tile to plant your flag.");
  player->starting_bundle_issued = true;
  toolkit_.frame();
  EXPECT_FALSE(hint());
  deinit_authoritative_players();
  client_session.localplayer_id = 0;
}

Sprite hint_test_minimap;
const Sprite* hint_test_minimap_sprite() { return &hint_test_minimap; }

// The first-flag hint keeps apart from the top-right corner (music player, and the minimap at its
// real 320 pixels), the clock, the tool bar and the middle of the screen, where screen messages
// stand, at the common screen sizes: under the clock the hint, wider than the room the corner
// leaves at 1280 pixels, lay over the music player, and below the corner it reached the middle.
TEST_F(Hud, StarterHintKeepsClearOfTheMusicPlayerAndMinimap) {
  hint_test_minimap.size = {320, 320};
  hint_test_minimap.texture_sheet = string_view_of("icons");
  hint_test_minimap.texture_cell = string_view_of("coin");
  top_right_hud_port().minimap_sprite = hint_test_minimap_sprite;
  audio_state.content_loaded = true;
  client_session.localplayer_id = 7;
  authoritative_players.set(7, make_default_player(7))->starting_bundle_issued = false;
  const auto apart = [](const Rect* a, const Rect* b) {
    return a->pos.x + a->size.x <= b->pos.x || b->pos.x + b->size.x <= a->pos.x || a->pos.y + a->size.y <= b->pos.y ||
           b->pos.y + b->size.y <= a->pos.y;
  };
  const auto text = [](const Rect* r) { return tprint("%,% %x%", r->pos.x, r->pos.y, r->size.x, r->size.y); };
  for (vec2 screen : {vec2{1280, 720}, vec2{1920, 1080}}) {
    SCOPED_TRACE(tprint("%x%", screen.x, screen.y));
    set_scale(1, 1, s32(screen.x), s32(screen.y));
    toolkit_.frame();
    toolkit_.frame();
    const Rect* hint = Hud_Toolkit::find("starter-sequence");
    const Rect* music = Hud_Toolkit::find("music-player-controls");
    const Rect* minimap = Hud_Toolkit::find("top-right-minimap");
    const Rect* clock = Hud_Toolkit::find("game-time-hud");
    const Rect* orders = Hud_Toolkit::find("Orders");
    ASSERT_TRUE(hint && music && minimap && clock && orders);
    EXPECT_TRUE(apart(hint, music)) << text(hint) << " | " << text(music);
    EXPECT_TRUE(apart(hint, minimap)) << text(hint) << " | " << text(minimap);
    EXPECT_TRUE(apart(hint, clock)) << text(hint) << " | " << text(clock);
    EXPECT_TRUE(apart(hint, orders)) << text(hint) << " | " << text(orders);
    EXPECT_GT(hint->pos.y, screen.y * 0.5f + 30) << text(hint);
    // On the screen, and centred on it.
    EXPECT_GE(hint->pos.x, 0) << text(hint);
    EXPECT_LE(hint->pos.x + hint->size.x, screen.x) << text(hint);
    EXPECT_LE(hint->pos.y + hint->size.y, screen.y) << text(hint);
    EXPECT_NEAR(hint->pos.x + hint->size.x * 0.5f, screen.x * 0.5f, 1.0f) << text(hint);
  }
  deinit_authoritative_players();
  client_session.localplayer_id = 0;
  audio_state = Audio_State{};
  top_right_hud_port() = {};
}

// --- the selection windows and the exchange lookup, over the client's stores ---

class Hud_Selection : public Hud {
 protected:
  void SetUp() override {
    Hud::SetUp();
    init_tilemap();
    install_client_world_ports();
    chunk_ = init_chunk(make_chunk_key(0, 0));
    Recipe flour{};
    flour.primary_output = &type_info_Flour;
    flour.workshop_type = WORKSHOP_TYPE::MILL;
    Recipe bread{};
    bread.primary_output = &type_info_Bread;
    bread.workshop_type = WORKSHOP_TYPE::BAKERY;
    array_add(recipes, flour);
    array_add(recipes, bread);
  }
  void TearDown() override {
    if (Workshop* mill = get_workshop_from_chunk_raw(MILL_POS, MILL_ID)) array_free(mill->orders);
    for (Quorl& quorl : client_entity_storage_array<Quorl>()) quorl.name = {};  // the test's own text
    reset_client_world_stores();
    reset_tilemap_chunk_storage();
    world_ports() = World_Ports{};  // the replication's chunk hook, when a test installed it
    client_session_port = Client_Session_Port{};
    Hud::TearDown();
  }
  Workshop* add_mill(BLOCK_STATE state = BLOCK_STATE::NONE) {
    Workshop mill{};
    mill.block.id = MILL_ID;
    mill.block.pos = MILL_POS;
    mill.block.state = state;
    mill.type = WORKSHOP_TYPE::MILL;
    EXPECT_TRUE(insert_block_into_world_storage(chunk_, mill));
    inspected_workshop_id = MILL_ID;
    inspected_workshop_tile = MILL_POS;
    return get_workshop_from_chunk_raw(MILL_POS, MILL_ID);
  }
  Quorl* add_quorl(f32 hunger, ENTITY_STATE state = ENTITY_STATE::NONE) {
    Quorl quorl;
    quorl.entity.id = entity_id{QUORL_ID};
    quorl.entity.health = 80;
    quorl.entity.lifecycle_state = state;
    quorl.name = string_view_of("Ada");
    quorl.speed = 32.5f;
    quorl.hunger = hunger;
    quorl.abilities = {3, 4, 5, 6, 7, 8, 9};
    EXPECT_TRUE(entity_storage_add(client_entity_storage, quorl));
    inspected_quorl_id = QUORL_ID;
    return find_client_entity_of_kind<Quorl>(QUORL_ID);
  }
  // The texts of the window's widgets in order.
  static std::vector<std::string> window(std::string_view id) { return Hud_Toolkit::texts_under(id); }

  Chunk* chunk_ = nullptr;
  Captured_Log log_{VERBOSE};
};

TEST_F(Hud_Selection, WorkshopWindowShowsOrdersThenItsKindsRecipes) {
  Workshop* mill = add_mill();
  toolkit_.frame();
  EXPECT_EQ(window("Workshop"), (std::vector<std::string>{"Make Flour", "Close"})) << "no orders, mill recipes only";

  CraftOrder order{};
  order.id = 5;
  order.type = CRAFT_ORDER_TYPE::MANY;
  order.item_type = &type_info_Flour;
  order.amount = 3;
  array_add(mill->orders, order);
  order.id = 6;
  order.amount = 1;
  array_add(mill->orders, order);
  order.id = 7;  // the same kind and amount again: its own button
  array_add(mill->orders, order);
  toolkit_.frame();
  EXPECT_EQ(window("Workshop"), (std::vector<std::string>{"Cancel Flour x3", "Cancel Flour x1", "Cancel Flour x1",
                                                           "Make Flour", "Close"}));

  mill->type = WORKSHOP_TYPE::WOODWORK;  // a kind without recipes
  toolkit_.frame();
  EXPECT_EQ(window("Workshop"),
            (std::vector<std::string>{"Cancel Flour x3", "Cancel Flour x1", "Cancel Flour x1", "Close"}));

  ASSERT_TRUE(toolkit_.click("Close"));
  EXPECT_EQ(inspected_workshop_id, 0u);
  EXPECT_EQ(Hud_Toolkit::find("Workshop"), nullptr);
}

// Hunger is truncated toward zero and shown, like health, out of 100.
TEST_F(Hud_Selection, QuorlSheetLabels) {
  struct Case {
    f32 hunger;
    const char* shown;
  };
  for (const Case& c : {Case{99.9f, "Hunger: 99/100"}, Case{-0.5f, "Hunger: 0/100"}, Case{100, "Hunger: 100/100"},
                        Case{0.2f, "Hunger: 0/100"}}) {
    SCOPED_TRACE(c.hunger);
    for (Quorl& quorl : client_entity_storage_array<Quorl>()) quorl.name = {};
    reset_client_world_stores();
    add_quorl(c.hunger);
    toolkit_.frame();
    const std::vector<std::string> sheet = window("quorl-info-window-77");
    ASSERT_EQ(sheet.size(), 13u);
    EXPECT_EQ(sheet[1], c.shown);
  }
  const Rect* title = Hud_Toolkit::find("quorl-info-window-77");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Ada - Quorl");
  EXPECT_EQ(window("quorl-info-window-77"),
            (std::vector<std::string>{"Health: 80/100", "Hunger: 0/100", "Speed: 32.5", "", "Abilities:",
                                      "  Attack: 3", "  Defence: 4", "  Crafting: 5", "  Building: 6",
                                      "  Woodcutting: 7", "  Mining: 8", "  Agility: 9", "Close"}));
  ASSERT_TRUE(toolkit_.click("quorl-info-close-77"));
  EXPECT_EQ(inspected_quorl_id, 0u);
}

// Each row: what is selected and how it is gone (or not); whether the selection survives one
// HUD frame. Nothing is logged either way.
TEST_F(Hud_Selection, SelectionsOfThingsGoneClearSilently) {
  enum What { WORKSHOP, QUORL, EXCHANGE };
  struct Case {
    const char* name;
    What what;
    bool present;
    bool destroyed;
    bool kept;
  };
  const Case cases[] = {
      {"workshop standing", WORKSHOP, true, false, true},
      {"workshop destroyed", WORKSHOP, true, true, false},
      {"workshop absent", WORKSHOP, false, false, false},
      {"quorl standing", QUORL, true, false, true},
      {"quorl destroyed", QUORL, true, true, false},
      {"quorl absent", QUORL, false, false, false},
      {"exchange standing", EXCHANGE, true, false, true},
      {"exchange destroyed", EXCHANGE, true, true, false},
      {"exchange absent", EXCHANGE, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    u64* id = nullptr;
    switch (c.what) {
      case WORKSHOP:
        if (c.present) add_mill(c.destroyed ? BLOCK_STATE::DESTROYED : BLOCK_STATE::NONE);
        inspected_workshop_id = MILL_ID;
        inspected_workshop_tile = MILL_POS;
        id = &inspected_workshop_id;
        break;
      case QUORL:
        if (c.present) add_quorl(50, c.destroyed ? ENTITY_STATE::DESTROYED : ENTITY_STATE::NONE);
        inspected_quorl_id = QUORL_ID;
        id = &inspected_quorl_id;
        break;
      case EXCHANGE: {
        if (c.present) {
          Exchange exchange{};
          exchange.block.id = 55;
          exchange.block.pos = {6, 6};
          exchange.block.state = c.destroyed ? BLOCK_STATE::DESTROYED : BLOCK_STATE::NONE;
          ASSERT_TRUE(insert_block_into_world_storage(chunk_, exchange));
        }
        exchange_view_id = 55;
        exchange_view_pos = {6, 6};
        id = &exchange_view_id;
        break;
      }
    }
    const size_t lines_before = log_.texts().size();
    toolkit_.frame();
    EXPECT_EQ(*id != 0, c.kept);
    EXPECT_EQ(log_.texts().size(), lines_before);
  }
}

// A workshop still being built and a frozen quorl are shown; a destroyed quorl's selection stays
// cleared when a quorl of that id comes back.
TEST_F(Hud_Selection, BuildingWorkshopAndFrozenQuorlAreShown) {
  add_mill(BLOCK_STATE::BUILDING);
  Quorl* quorl = add_quorl(10, ENTITY_STATE::FROZEN);
  toolkit_.frame();
  EXPECT_NE(Hud_Toolkit::find("Workshop"), nullptr);
  EXPECT_NE(Hud_Toolkit::find("quorl-info-window-77"), nullptr);
  quorl->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
  toolkit_.frame();
  EXPECT_EQ(inspected_quorl_id, 0u);
  quorl->entity.lifecycle_state = ENTITY_STATE::NONE;
  toolkit_.frame();
  EXPECT_EQ(inspected_quorl_id, 0u);
  EXPECT_EQ(Hud_Toolkit::find("quorl-info-window-77"), nullptr);
}

// Stacks on the ground, on creatures and in workshops count whoever owns them; an exchange's do
// not; kinds at 0 are left out; the column keeps the HUD's kind order, not the stacks'.
TEST_F(Hud_Selection, ResourceColumnCountsPhysicalStacksInKindOrder) {
  install_client_replication();
  add_quorl(50);
  add_mill();
  inspected_workshop_id = inspected_quorl_id = 0;
  Exchange exchange{};
  exchange.block.id = 55;
  exchange.block.pos = {6, 6};
  ASSERT_TRUE(insert_block_into_world_storage(chunk_, exchange));
  struct Stack {
    u64 id;
    const Type_Info* kind;
    s64 count;
    ItemOwner owner;
  };
  const Stack stacks[] = {
      {31, &type_info_Log, 7, {OWNER_KIND::SIMULATION_UNIT, 0}},
      {32, &type_info_Berry, 2, {OWNER_KIND::SIMULATION_UNIT, 0}},
      {33, &type_info_Berry, 3, {OWNER_KIND::ENTITY, QUORL_ID}},
      {34, &type_info_Flour, 4, {OWNER_KIND::WORKSHOP, MILL_ID}},
      {35, &type_info_Gold, 50, {OWNER_KIND::EXCHANGE, 55}},
      {36, &type_info_Log, 5, {OWNER_KIND::EXCHANGE, 55}},
  };
  for (const Stack& s : stacks) {
    ItemStack stack;
    stack.id = s.id;
    stack.item_type = s.kind;
    stack.count = s.count;
    ItemSlot slot;
    slot.owner = s.owner;
    slot.pos = world_tile{s.owner.kind == OWNER_KIND::EXCHANGE ? vec2l{6, 6} : MILL_POS};
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    ASSERT_TRUE(materialize_item(stack, slot)) << s.id;
  }
  toolkit_.frame();
  EXPECT_EQ(Hud_Toolkit::texts_under("left-resources"), (std::vector<std::string>{"Berry 5", "Log 7", "Flour 4"}));
  if (Exchange* stored = get_exchange_from_chunk_raw({6, 6}, 55)) array_free(stored->item_slots.slots);
  if (Workshop* mill = get_workshop_from_chunk_raw(MILL_POS, MILL_ID)) array_free(mill->item_slots.slots);
}

// --- against a stand-in server: what the refreshed windows and the workshop window send ---

class Hud_Sends : public client_network_testing::Client_Session_Test {
 protected:
  void SetUp() override {
    Client_Session_Test::SetUp();
    if (HasFatalFailure()) return;
    toolkit_.set_up();
    server_ = &add_server();
    ASSERT_TRUE(start_client({server_->address()}));
    ASSERT_TRUE(log_in(*server_));
    server_->take_messages();
    client_time = 100;
  }
  void TearDown() override {
    toolkit_.tear_down();
    Client_Session_Test::TearDown();
  }
  // The remote calls the server received since the last look, waited for until there are `count`.
  std::vector<std::string> sent_calls(size_t count) {
    const auto calls = [&] {
      std::vector<std::string> out;
      for (const std::string& m : server_->messages())
        if (!m.empty() && u8(m[0]) == u8(PACKET_TYPE::RPC)) out.push_back(m);
      return out;
    };
    pump_until([&] { return calls().size() >= count; }, 2000);
    pump_for(15);
    std::vector<std::string> out = calls();
    server_->take_messages();
    return out;
  }
  static std::vector<std::string> times(const std::string& bytes, size_t n) { return std::vector<std::string>(n, bytes); }
  static std::vector<std::string> times(const Packet& packet, size_t n) {
    return times(client_network_testing::bytes_of(packet), n);
  }

  Hud_Toolkit toolkit_;
  client_network_testing::Fake_Game_Server* server_ = nullptr;
};

// Each refreshed window: asked in the frame it opens, not again within 5 s, again once 5 s have
// passed, and at once when closed and reopened; a frame without the HUD (the game menu) closes it
// and nothing is asked until it is opened again.
TEST_F(Hud_Sends, RefreshedWindowsAskOnOpeningEveryFiveSecondsAndOnReopening) {
  struct Case {
    const char* toggle;
    std::string request;  // the bytes: a packet's own lie in the frame's temporary storage
  };
  using client_network_testing::bytes_of;
  const Case cases[] = {{"Trade", bytes_of(pack_rpc_get_player_trades())},
                        {"Finance", bytes_of(pack_rpc_get_economy_snapshot())},
                        {"Administration", bytes_of(pack_rpc_get_player_timetable())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toggle);
    toolkit_.set_up();
    client_time = 100;
    // The toggle's full key: the Trade and Finance windows' ids are their toggles' labels.
    const std::string toggle = std::string(c.toggle) + "-bottom-left";
    toolkit_.frame();
    ASSERT_TRUE(toolkit_.click(toggle));
    EXPECT_EQ(sent_calls(1), times(c.request, 1)) << "on opening";
    client_time += 4.9;
    toolkit_.frame();
    EXPECT_TRUE(sent_calls(0).empty()) << "within 5 s";
    client_time += 0.1;
    toolkit_.frame();
    toolkit_.frame();
    EXPECT_EQ(sent_calls(1), times(c.request, 1)) << "5 s after the last";
    client_time += 1;
    ASSERT_TRUE(toolkit_.click(toggle));
    ASSERT_TRUE(toolkit_.click(toggle));
    EXPECT_EQ(sent_calls(1), times(c.request, 1)) << "closed and reopened within 5 s";

    ui_new_frame();  // the game menu's frame: the HUD is not declared
    ui_end_frame();
    toolkit_.frame();
    toolkit_.frame();
    EXPECT_TRUE(sent_calls(0).empty()) << "back from the game menu with every window closed";
    ASSERT_TRUE(toolkit_.click(toggle));
    EXPECT_EQ(sent_calls(1), times(c.request, 1)) << "opened again";
    toolkit_.tear_down();
  }
}

TEST_F(Hud_Sends, MakeTwiceSendsTwoOrdersOfOneAndCancelNamesTheOrder) {
  init_tilemap();
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  Workshop mill{};
  mill.block.id = MILL_ID;
  mill.block.pos = MILL_POS;
  mill.type = WORKSHOP_TYPE::MILL;
  ASSERT_TRUE(insert_block_into_world_storage(chunk, mill));
  Recipe flour{};
  flour.primary_output = &type_info_Flour;
  flour.workshop_type = WORKSHOP_TYPE::MILL;
  array_add(recipes, flour);
  inspected_workshop_id = MILL_ID;
  inspected_workshop_tile = MILL_POS;

  toolkit_.frame();
  ASSERT_TRUE(toolkit_.click("Make Flour"));
  ASSERT_TRUE(toolkit_.click("Make Flour"));
  EXPECT_EQ(sent_calls(2), times(pack_rpc_craft_order(MILL_ID, MILL_POS, CRAFT_ORDER_TYPE::MANY, ITEM_TYPE::FLOUR, 1), 2));

  // The server's two orders replicated: each has its own Cancel, which names its order.
  Workshop* stored = get_workshop_from_chunk_raw(MILL_POS, MILL_ID);
  ASSERT_NE(stored, nullptr);
  for (u64 id : {21, 22}) {
    CraftOrder order{};
    order.id = id;
    order.type = CRAFT_ORDER_TYPE::MANY;
    order.item_type = &type_info_Flour;
    order.amount = 1;
    array_add(stored->orders, order);
  }
  toolkit_.frame();
  EXPECT_EQ(Hud_Toolkit::texts_under("Workshop"),
            (std::vector<std::string>{"Cancel Flour x1", "Cancel Flour x1", "Make Flour", "Close"}));
  ASSERT_TRUE(toolkit_.click("cancel-order-22"));
  EXPECT_EQ(sent_calls(1), times(pack_rpc_remove_craft_order(MILL_ID, MILL_POS, 22), 1));
  array_free(stored->orders);
}

// The open exchange's window is drawn each frame; once the block is destroyed the view ends in
// the next frame without a desubscription (the server dropped the subscription with the block).
TEST_F(Hud_Sends, TheOpenExchangeIsDrawnUntilItIsDestroyedAndThenEndsSilently) {
  init_tilemap();
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  Exchange exchange{};
  exchange.block.id = 55;
  exchange.block.pos = {6, 6};
  ASSERT_TRUE(insert_block_into_world_storage(chunk, exchange));
  Exchange* stored = get_exchange_from_chunk_raw({6, 6}, 55);
  open_exchange_view(stored);
  EXPECT_EQ(sent_calls(4).size(), 4u);
  toolkit_.frame();
  EXPECT_NE(Hud_Toolkit::find("exchange-overlay"), nullptr);

  stored->block.state = BLOCK_STATE::DESTROYED;
  toolkit_.frame();
  EXPECT_EQ(exchange_view_id, 0u);
  toolkit_.frame();
  EXPECT_EQ(Hud_Toolkit::find("exchange-overlay"), nullptr);
  EXPECT_TRUE(sent_calls(0).empty());
}

}  // namespace hud_test
