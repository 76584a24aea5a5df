// The HUD (see hud.h).
#include "presentation/hud/hud.h"

#include <string>

#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "game/block/block_getters.h"
#include "game/domain/world_clock.h"
#include "game/object/default_objects.h"
#include "presentation/economy_panels/administration_panel.h"
#include "presentation/economy_panels/contracts_panel.h"
#include "presentation/economy_panels/finance_panel.h"
#include "presentation/economy_panels/loans_window.h"
#include "presentation/exchange/exchange_view.h"
#include "presentation/exchange/price_history.h"
#include "presentation/exchange/trade_panel.h"
#include "presentation/hud/selection_overlays.h"
#include "presentation/interaction/selection.h"
#include "presentation/music_player/music_player.h"
#include "presentation/screens/chat_window.h"
#include "presentation/world_view/day_night.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/presented_snapshots.h"
#include "targets/client/stores/timetable_editor.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

bool hud_refresh_due(bool was_open, f64 request_time, f64 now) {
  return !(was_open && request_time >= 0 && now - request_time < HUD_REFRESH_SECONDS);
}

f64 hud_shown_game_seconds() { return client_world_clock_authoritative_elapsed(client_world_clock, client_time); }

namespace {

struct Tool_Button {
  std::string_view label;
  sheet_cell_id icon;
  UI_ACTION action;
  BLOCK_TYPE block = BLOCK_TYPE::NONE;               // BUILD only
  WORKSHOP_TYPE workshop = WORKSHOP_TYPE::NONE;      // the workshop buttons only
};

constexpr Tool_Button ORDER_TOOLS[] = {
    {"Woodcut", {{"tiles"}, {"wood_cut_0"}}, UI_ACTION::CUTTREE},
    {"Mine", {{"entities"}, {"tree_0"}}, UI_ACTION::MINEORE},
    {"Hunt", {{"berry_sheet"}, {"0"}}, UI_ACTION::HUNT},
    {"Sow", {{"tiles"}, {"sow_0"}}, UI_ACTION::SOW},
    {"Reap", {{"tiles"}, {"reap_0"}}, UI_ACTION::REAP},
    {"Gather", {{"tiles"}, {"gather_0"}}, UI_ACTION::GATHER},
};
constexpr Tool_Button CONSTRUCTION_TOOLS[] = {
    {"Bed", {{"tiles"}, {"bed_0"}}, UI_ACTION::BUILD, BLOCK_TYPE::BED},
    {"Cart", {{"entities"}, {"cart_0"}}, UI_ACTION::PLACECART},
    {"Wall", {{"wooden_wall"}, {"isolated"}}, UI_ACTION::BUILD, BLOCK_TYPE::WALL},
    {"Workshop", {{"tiles"}, {"workshop_0"}}, UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::WOODWORK},
    {"Mill", {{"tiles"}, {"workshop_0"}}, UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL},
    {"Bakery", {{"tiles"}, {"workshop_0"}}, UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::BAKERY},
    {"Exchange", {{"tiles"}, {"exchange_0"}}, UI_ACTION::BUILD, BLOCK_TYPE::EXCHANGE},
};
constexpr Tool_Button STORAGE_TOOLS[] = {
    {"Stockpile", {{"tiles"}, {"stockpile_0"}}, UI_ACTION::STOCKPILE},
};

const Type_Info* const SELL_KINDS[] = {&type_info_Berry,       &type_info_ItemBed, &type_info_ItemWheat,
                                       &type_info_Log,         &type_info_IronOreItem, &type_info_RawMeat,
                                       &type_info_Bread,       &type_info_Flour};
const Type_Info* const RESOURCE_KINDS[] = {&type_info_Berry,   &type_info_Gold,        &type_info_ItemBed,
                                           &type_info_ItemWheat, &type_info_Log,       &type_info_Axe,
                                           &type_info_IronOreItem, &type_info_Pickaxe, &type_info_RawMeat,
                                           &type_info_Bread,   &type_info_Flour,       &type_info_ItemCart};

bool tool_button(std::string_view name, sheet_cell_id icon) {
  ui_style_font = 14;
  return ui_button(name, icon, true, true, HUD_WHITE, false, false, false);
}

// A tool is chosen only from no tool: while one is in use, the world's own gestures end it.
bool tool_choice_allowed() { return selected_tool.action == UI_ACTION::NONE; }

void tool_menu(std::string_view name, std::span<const Tool_Button> tools) {
  if (ui_begin_dropdown(name)) {
    for (const Tool_Button& tool : tools) {
      if (!tool_button(tool.label, tool.icon) || !tool_choice_allowed()) continue;
      selected_tool.action = tool.action;
      if (tool.action == UI_ACTION::BUILD) selected_tool.block_type = tool.block;
      if (tool.workshop != WORKSHOP_TYPE::NONE) selected_tool.workshop_type = tool.workshop;
    }
  }
  ui_end_dropdown();
}

void sell_menu() {
  if (ui_begin_dropdown("Sell")) {
    for (const Type_Info* kind : SELL_KINDS) {
      if (!tool_button(hud_text("%###sell-%", kind->name, kind->name), {}) || !tool_choice_allowed()) continue;
      selected_tool.action = UI_ACTION::TRADERUN;
      trade_run_item = kind;
    }
  }
  ui_end_dropdown();
}

// The refresh rule at the top of a refreshed window's body.
void refresh(bool was_open, f64& request_time, void (*request)()) {
  if (!hud_refresh_due(was_open, request_time, client_time)) return;
  request();  // sent whether or not the connection can carry it
  request_time = client_time;
}

void politics_window_body() {
  ui_style_layout = UILayout::TTB;
  ui_style_font = 12;
  ui_begin_container("politics-contracts-scroll", SCROLL, 420);
  politics_contracts_ui();
  ui_end_container();
}

// One toggle of the bar and, while it is on, its window: the refresh rule first when the window
// asks for data (`request`, with its was-open flag and request time), then the body. The toggles
// after it keep the bar's look. Returns whether the toggle is on.
bool panel_toggle(std::string_view label, std::string_view window, UILayout layout, void (*body)(),
                  void (*request)() = nullptr, bool* was_open = nullptr, f64* request_time = nullptr) {
  const bool on = ui_begin_toggle(label);
  if (on) {
    ui_begin_window(window, layout, UIWindowSizing::CONTENT, {0, 0});
    if (request) refresh(*was_open, *request_time, request);
    const UI_Style bar = ui_style();
    body();
    ui_set_style(bar);
    ui_end_window();
  }
  ui_end_toggle();
  if (was_open) *was_open = on;
  return on;
}

void panel_toggles() {
  HudPanelRequests& r = hud_panel_requests;
  panel_toggle("Trade", "Trade", ui_style_layout, trade_panel_ui, request_player_trades_for_ui,
               &r.trade_panel_was_open, &r.trade_request_time);
  panel_toggle("Politics", "Politics", ui_style_layout, politics_window_body);
  panel_toggle("Finance", "Finance", ui_style_layout, finance_panel_ui, request_economy_snapshot_for_ui,
               &r.finance_panel_was_open, &r.economy_request_time);
  panel_toggle("Administration", "Administration###administration-portrait", UILayout::TTB, administration_panel_ui,
               request_player_timetable_for_ui, &r.administration_panel_was_open, &r.timetable_request_time);
  // The money supply window declares itself.
  if (ui_begin_toggle("Money Supply")) loan_money_supply_window_ui();
  ui_end_toggle();
}

void bottom_left_bar() {
  ui_style_font = 14;
  ui_style_margin = 0;
  ui_style_nine_patch_inset = 12;
  ui_style_padding = 1;
  ui_style_anchor = UIAnchor::BOTTOM_LEFT;
  ui_style_layout = UILayout::LTR;
  ui_begin("bottom-left", {0, 0});

  ui_style_anchor = UIAnchor::NONE;
  ui_style_layout = UILayout::BTT;  // the menus open upwards
  tool_menu("Orders", ORDER_TOOLS);
  tool_menu("Construction", CONSTRUCTION_TOOLS);
  tool_menu("Storage", STORAGE_TOOLS);
  sell_menu();

  ui_style_layout = UILayout::LTR;
  panel_toggles();

  const vec2 bar = ui_end();
  chat_overlay_ui(bar.y);
}

// The clock's and the first-flag hint's one-line boxes: centred text on a panel.
void hud_box_style(UIAnchor anchor) {
  ui_style_anchor = anchor;
  ui_style_layout = UILayout::TTB;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::FIT;
  ui_style_offaxis_layout = UIOffAxisLayout::MIDDLE;
  ui_style_colours = UIColourScheme{};
  ui_style_margin = 1;
  ui_style_nine_patch_inset = 12;
  ui_style_padding = 5;
  ui_style_font = 20;
}

void game_time_box() {
  const f64 seconds = hud_shown_game_seconds();
  hud_box_style(UIAnchor::TOP_CENTER);
  ui_begin("game-time-hud", {0, 0});
  ui_button(hud_text("%###game-time-hud-value", world_clock_format_date_time(seconds)), {}, true, false, HUD_WHITE,
            false, false, false);
  ui_end();
}

// The first-flag hint, centred across the screen halfway between its middle and its bottom: the
// top-right corner (music player and minimap) reaches the middle of short screens, and the screen
// messages (a refused flag's among them) stand in the middle.
void starter_hint() {
  if (!starter_sequence_active()) return;
  hud_box_style(UIAnchor::CENTER);
  ui_begin("starter-hint", {0, ui_viewport_size().y * 0.25f});
  ui_button("Choose your starting place - click a tile to plant your flag.###starter-sequence",
            {{"tiles"}, {"stockpile_0"}}, true, false, HUD_WHITE, false, false, false);
  ui_end();
}

void resource_column() {
  ui_style_anchor = UIAnchor::NONE;
  ui_style_layout = UILayout::TTB;
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_style_margin = 2;
  ui_style_nine_patch_inset = 12;
  ui_style_padding = 4;
  ui_style_font = 14;
  ui_begin("left-resources", {0, 0});
  for (const Type_Info* kind : RESOURCE_KINDS) {
    // On the client every stack in the item store counts, whoever owns it; exchanges' do not.
    const s64 amount = item_amount_all_owners_for_target(kind, ITEM_LOCATION::PHYSICAL, ITEM_RESERVATION::ANY);
    if (amount <= 0) continue;
    const Item* cdo = item_cdo(kind);
    if (!cdo) continue;
    const sheet_cell_id icon{{cdo->sprite.texture_sheet.view()}, {cdo->sprite.texture_cell.view()}};
    ui_button(hud_text("% %", kind->name, amount), icon, true, false, HUD_WHITE, false, false, false);
  }
  ui_end();
}

// A block that is gone or destroyed just ends the view, without the view's own closing steps:
// the server has dropped the subscription with the block.
void selected_exchange() {
  Exchange* exchange = get_exchange_from_chunk(exchange_view_pos, exchange_view_id);
  if (!exchange) {
    exchange_view_id = 0;
    return;
  }
  ui_exchange(exchange);
}

}  // namespace

void game_ui() {
  gameplay_top_right_ui();
  bottom_left_bar();
  game_time_box();
  starter_hint();
  resource_column();
  if (inspected_workshop_id != 0) workshop_window_ui();
  if (exchange_view_id != 0) selected_exchange();
  if (inspected_quorl_id != 0) quorl_window_ui();
}

void install_hud() {
  client_hooks.game_ui = game_ui;
  install_price_history_tooltip();
}
