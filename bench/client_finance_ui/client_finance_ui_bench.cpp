// The Finance and Money Supply windows in one UI frame beside an empty toolkit frame, in the same
// run.
//
// The frame: ui_new_frame; the "Finance" window with its body over a presented economy snapshot
// of 12 prices, 12 wealth lines and 365 completed days, and the local player's 8 loans; the
// Money Supply window with an offer of 10..365 days, a 365-day horizon and a payment above the
// minimum, so the debt chart draws all four series (about 1,500 points); ui_end_frame and
// render_ui_roots into the frame's command list. Text is measured with a fixed advance (no GPU,
// no font): the figure is the panels' declaring, layout and drawing. The empty frame is
// ui_new_frame, ui_end_frame and render_ui_roots with nothing declared, on an emptied toolkit.
//
// Counters: panels_us and empty_us per frame, x_empty = panels_us / empty_us. Target: panels_us
// under 3000 (3 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/array.h"
#include "engine/memory.h"
#include "engine/quiet_log.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/strings.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_widgets.h"
#include "game/object/default_objects.h"
#include "presentation/economy_panels/finance_panel.h"
#include "presentation/economy_panels/loans_window.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"
#include "targets/client/stores/presented_snapshots.h"
#include "ui_core/paired_frames.h"

namespace {

constexpr u64 LOCAL_PLAYER = 7;
constexpr s64 DAYS = 365;

s64 texts_drawn = 0;
void count_text_draw(f32, std::string_view, vec2, vec4) { texts_drawn++; }

// A plain texture (never uploaded: panels need only its size) under a sheet of one cell.
void register_skin(sheet_cell_id skin) {
  Texture texture;
  texture.name = texture.path = std::string(skin.sheet_id.text) + "-texture";
  texture.width = texture.height = 64;
  texture.channels = 4;
  texture.uploaded = true;
  register_texture(texture);
  static std::vector<std::string> names;
  names.emplace_back(skin.cell_id.text);
  TextureCell cell;
  cell.name = string_view_of(names.back());
  cell.st0 = {0, 0};
  cell.st1 = {0.5f, 0.5f};
  cell.anchor = {0.5f, 1.0f};
  TextureSheet sheet;
  sheet.name = string_view_of(skin.sheet_id.text);
  sheet.texture = string_view_of(texture.name);
  sheet.cells = array_view(&cell, 1);
  register_texture_sheet(sheet);
}

struct Scene {
  Quiet_Log quiet;

  Scene() {
    ui_reset();
    ui_text_port().measure_pixels = fixed_advance_measure;
    ui_text_port().draw_top_left = count_text_draw;
    renderer_set_viewport(1920, 1080, 1, 1);
    register_item_cdos();
    asset_fallback_reset();
    init_texture_manager();
    for (sheet_cell_id skin : {UI_SKIN_WINDOW, UI_SKIN_PANEL_BORDER, UI_SKIN_PANEL}) register_skin(skin);
    client_session.localplayer_id = LOCAL_PLAYER;
    client_time = 1000;

    const Type_Info* kinds[] = {&type_info_Berry,   &type_info_Gold,  &type_info_ItemBed,     &type_info_ItemWheat,
                                &type_info_Log,     &type_info_Axe,   &type_info_IronOreItem, &type_info_Pickaxe,
                                &type_info_RawMeat, &type_info_Bread, &type_info_Flour,       &type_info_ItemCart};
    EconomySnapshot snapshot{};
    snapshot.game_day = DAYS;
    snapshot.status = ECONOMIC_PRICE_STATUS::FINAL;
    snapshot.nominal_gdp.valid = true;
    snapshot.nominal_gdp.nominal_value_added = 123456;
    snapshot.nominal_gdp.real_value_added = 120000;
    snapshot.world_wealth_valid = true;
    snapshot.world_wealth = 9876543;
    snapshot.gold_supply = 4567890;
    snapshot.player_wealth.valid = true;
    snapshot.player_wealth.gold = 1234;
    s64 i = 0;
    for (const Type_Info* kind : kinds) {
      EconomicItemPrice price{};
      price.item_type = kind;
      price.price = 10 + i;
      price.source = ECONOMIC_PRICE_SOURCE(i % 4);
      price.eligible_volume = 100 * i;
      price.quote_depth = i;
      price.confidence = ECONOMIC_CONFIDENCE(i % 2);
      price.status = ECONOMIC_PRICE_STATUS(i % 2);
      array_add(snapshot.prices, price);
      EconomicWealthLine line{};
      line.item_type = kind;
      line.quantity = 3 + i;
      line.unit_price = price.price;
      line.value = line.quantity * line.unit_price;
      line.price_source = price.source;
      array_add(snapshot.player_wealth.lines, line);
      i++;
    }
    for (s64 day = 1; day <= DAYS; day++) {
      EconomicDailySummary summary{};
      summary.game_day = day;
      summary.nominal_value_added = 1000 + day;
      summary.real_value_added = 900 + day;
      summary.world_wealth = 100000 + day * 17;
      summary.gold_supply = 50000 + day;
      summary.player_closing_wealth = 2000 + day;
      summary.valid = day % 7 != 0;
      summary.partial = day % 11 == 0;
      array_add(snapshot.history, summary);
    }
    economy_apply_presented_snapshot(snapshot);
    array_free(snapshot.prices);
    array_free(snapshot.player_wealth.lines);
    array_free(snapshot.history);
    presented_economy_received_at = client_time;

    for (u64 id = 1; id <= 8; id++) {
      PlayerLoan loan{};
      loan.id = player_loan_id{id};
      loan.owner_id = player_id{LOCAL_PLAYER};
      loan.principal = s64(100 * id);
      loan.outstanding = s64(90 * id);
      loan.rate_bps = s32(600 + id);
      loan.origination_day = s64(id);
      loan.horizon_days = 30;
      client_player_loans.set(id, loan);
    }

    loan_panel_state.offer_received = true;
    loan_panel_state.offer.min_horizon_days = 10;
    loan_panel_state.offer.max_horizon_days = DAYS;
    loan_panel_state.offer.planning_capacity = 3000;
    loan_panel_state.offer.revenue_per_day = 40;
    loan_panel_state.offer_requested_at = client_time;  // fresh: the frame sends nothing
    loan_panel_state.amount = 20000;
    loan_panel_state.horizon_days = DAYS;
    loan_panel_state.installment = 400;  // above the minimum: the "At minimum" series too
  }
  ~Scene() {
    economy_clear_presented_snapshot();
    client_call_results_clear();
    loan_panel_state = LoanPanelState{};
    client_session.localplayer_id = 0;
    ui_reset();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
  }
};

f64 frame_seconds(bool panels) {
  return ui_bench::toolkit_frame_seconds([panels] {
    if (!panels) return;
    ui_begin_window("Finance", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
    finance_panel_ui();
    ui_end_window();
    loan_money_supply_window_ui();
  });
}

void BM_ClientFinanceUi(benchmark::State& state) {
  Scene scene;
  f64 commands = 0, texts = 0;
  // The empty frames after the panels', on a toolkit with no nodes.
  const ui_bench::Paired_Frames figures = ui_bench::time_beside_baseline(
      state, [] { return frame_seconds(true); },
      [&] {
        commands = f64(render_commands.size());
        texts_drawn = 0;
        frame_seconds(true);
        texts = f64(texts_drawn);
        if (texts < 100) state.SkipWithError("the panels drew almost no text");
        ui_reset();
      },
      [] { return frame_seconds(false); });
  state.counters["panels_us"] = figures.measured_us;
  state.counters["empty_us"] = figures.baseline_us;
  state.counters["x_empty"] = figures.measured_us / figures.baseline_us;
  state.counters["commands"] = commands;
  state.counters["texts"] = texts;
}
BENCHMARK(BM_ClientFinanceUi)->Unit(benchmark::kMicrosecond);

}  // namespace
