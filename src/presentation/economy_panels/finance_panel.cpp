// The Finance window's body (see finance_panel.h).
#include "presentation/economy_panels/finance_panel.h"


#include "engine/array.h"
#include "engine/memory.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_widgets.h"
#include "presentation/exchange/panel_style.h"
#include "presentation/exchange/price_history.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/presented_snapshots.h"

namespace {

// Draws the presented economy snapshot as one scrolling column: overview, prices, the player's
// wealth, loans and completed days. finance_panel_ui first gives the frame its own copy of the row
// arrays in temporary storage, then passes that copy to the section functions, which format values
// and compute no economics of their own. Validity flags in the snapshot decide whether a section
// shows figures or an "unavailable" text. The loans section is drawn in between from a different
// store, and row keys end in the row index to keep cells distinct.
std::string_view finance_item_name(const Type_Info* kind) { return kind ? kind->name : "Unknown"; }

// Anything other than FINAL reads as provisional, so a new status would show that way until it
// gets its own text.
std::string_view finance_status_name(ECONOMIC_PRICE_STATUS status) {
  return status == ECONOMIC_PRICE_STATUS::FINAL ? "final" : "provisional";
}

void finance_overview(const EconomySnapshot& snapshot) {
  // The last % before the key is the stale suffix, worked out from when the snapshot was received
  // and the current client time. It follows the bracket directly, so any space has to come from
  // the suffix itself.
  ui_heading(hud_text("Overview — day % (%)%###finance-overview", snapshot.game_day,
                      finance_status_name(snapshot.status),
                      hud_stale_suffix(presented_economy_received_at, client_time)),
             HUD_WHITE, 0, UITextAlignment::LEFT, false);
  // One flag covers both GDP figures, so they are shown or marked unavailable together.
  if (snapshot.nominal_gdp.valid) {
    ui_label(hud_text("Nominal GDP: % Gold###finance-nominal", snapshot.nominal_gdp.nominal_value_added), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
    ui_label(hud_text("Real GDP: % Gold###finance-real", snapshot.nominal_gdp.real_value_added), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
  } else {
    ui_label("Nominal GDP: unavailable###finance-nominal-unavailable", HUD_WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("Real GDP: unavailable###finance-real-unavailable", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  }
  // Separate from the GDP flag: either pair can be missing while the other is shown. When this one
  // is false a single line stands for both values, and no gold supply line is drawn.
  if (snapshot.world_wealth_valid) {
    ui_label(hud_text("Aggregate wealth: % Gold###finance-world-wealth", snapshot.world_wealth), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
    ui_label(hud_text("Gold supply: %###finance-gold-supply", snapshot.gold_supply), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
  } else {
    ui_label("Aggregate wealth: unavailable###finance-world-unavailable", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  }
}

void finance_prices_table(const Array<EconomicItemPrice>& prices) {
  ui_begin_table("finance-prices-table");
  // The cells below are written in the order of these columns, so a column added or moved here
  // needs its cell added or moved in the row loop too.
  ui_table_column("Item", 92, UITableAlignment::LEFT);
  ui_table_column("Price", 62, UITableAlignment::RIGHT);
  ui_table_column("Source", 82, UITableAlignment::LEFT);
  ui_table_column("Confidence", 86, UITableAlignment::LEFT);
  ui_table_column("Volume", 64, UITableAlignment::RIGHT);
  ui_table_column("Depth", 58, UITableAlignment::RIGHT);
  ui_table_column("Status", 78, UITableAlignment::LEFT);
  for (s64 i = 0; i < prices.count; i++) {
    const EconomicItemPrice& price = prices[i];
    // Confidence has two displays: QUALIFIED in green, and any other value as a grey "low".
    const bool qualified = price.confidence == ECONOMIC_CONFIDENCE::QUALIFIED;
    const bool is_final = price.status == ECONOMIC_PRICE_STATUS::FINAL;
    ui_table_next_row();
    // The item type is passed along with the text, since the cell also serves the price history
    // tooltip. A null type is drawn as "Unknown" and handed on as null.
    price_history_item_cell(hud_text("%###finance-price-item-%", finance_item_name(price.item_type), i),
                            price.item_type);
    ui_table_cell(hud_text("%###finance-price-value-%", price.price, i), HUD_WHITE);
    ui_table_cell(hud_text("%###finance-price-source-%", economic_price_source_name(price.source), i), HUD_WHITE);
    ui_table_cell(hud_text("%###finance-price-confidence-%", qualified ? "qualified" : "low", i),
                  qualified ? HUD_GREEN : HUD_GREY);
    ui_table_cell(hud_text("%###finance-price-volume-%", price.eligible_volume, i), HUD_WHITE);
    ui_table_cell(hud_text("%###finance-price-depth-%", price.quote_depth, i), HUD_WHITE);
    // Uses the same status wording as the overview heading but judges the item's own status, so
    // provisional rows can appear beside final ones.
    ui_table_cell(hud_text("%###finance-price-status-%", finance_status_name(price.status), i),
                  is_final ? HUD_GREEN : HUD_AMBER);
  }
  ui_end_table();
}

void finance_wealth_table(const EconomicWealthSnapshot& wealth, const Array<EconomicWealthLine>& lines) {
  ui_begin_table("finance-wealth-table");
  ui_table_column("Item", 108, UITableAlignment::LEFT);
  ui_table_column("Quantity", 72, UITableAlignment::RIGHT);
  ui_table_column("Unit price", 78, UITableAlignment::RIGHT);
  ui_table_column("Source", 82, UITableAlignment::LEFT);
  ui_table_column("Value", 82, UITableAlignment::RIGHT);
  // Gold is the unit of account: one gold is worth one gold.
  ui_table_next_row();
  ui_table_cell("Gold###finance-wealth-gold-item", HUD_WHITE);
  ui_table_cell(hud_text("%###finance-wealth-gold-quantity", wealth.gold), HUD_WHITE);
  ui_table_cell("1###finance-wealth-gold-price", HUD_WHITE);
  ui_table_cell("base###finance-wealth-gold-source", HUD_WHITE);
  ui_table_cell(hud_text("%###finance-wealth-gold-value", wealth.gold), HUD_WHITE);
  for (s64 i = 0; i < lines.count; i++) {
    const EconomicWealthLine& line = lines[i];
    ui_table_next_row();
    price_history_item_cell(hud_text("%###finance-wealth-item-%", finance_item_name(line.item_type), i),
                            line.item_type);
    ui_table_cell(hud_text("%###finance-wealth-quantity-%", line.quantity, i), HUD_WHITE);
    ui_table_cell(hud_text("%###finance-wealth-unit-%", line.unit_price, i), HUD_WHITE);
    ui_table_cell(hud_text("%###finance-wealth-source-%", economic_price_source_name(line.price_source), i), HUD_WHITE);
    // The value is taken from the snapshot, not multiplied out here, so this table doesn't check
    // it against quantity and unit price.
    ui_table_cell(hud_text("%###finance-wealth-value-%", line.value, i), HUD_WHITE);
  }
  ui_end_table();
}

void finance_history_table(const Array<EconomicDailySummary>& history) {
  ui_begin_table("finance-history-table");
  ui_table_column("Day", 48, UITableAlignment::RIGHT);
  ui_table_column("Nominal GDP", 86, UITableAlignment::RIGHT);
  ui_table_column("Real GDP", 78, UITableAlignment::RIGHT);
  ui_table_column("World wealth", 96, UITableAlignment::RIGHT);
  ui_table_column("Gold supply", 82, UITableAlignment::RIGHT);
  ui_table_column("My close", 78, UITableAlignment::RIGHT);
  ui_table_column("Coverage", 72, UITableAlignment::LEFT);
  // Rows keep the order the snapshot gives them; nothing is sorted here.
  for (s64 i = 0; i < history.count; i++) {
    const EconomicDailySummary& day = history[i];
    // An invalid day still prints its five figures, in grey, so the day isn't missing from the
    // list. The day number stays white.
    const vec4 value = day.valid ? HUD_WHITE : HUD_GREY;
    ui_table_next_row();
    ui_table_cell(hud_text("%###finance-history-day-%", day.game_day, i), HUD_WHITE);
    ui_table_cell(hud_text("%###finance-history-nominal-%", day.nominal_value_added, i), value);
    ui_table_cell(hud_text("%###finance-history-real-%", day.real_value_added, i), value);
    ui_table_cell(hud_text("%###finance-history-world-%", day.world_wealth, i), value);
    ui_table_cell(hud_text("%###finance-history-gold-%", day.gold_supply, i), value);
    ui_table_cell(hud_text("%###finance-history-own-%", day.player_closing_wealth, i), value);
    // Coverage depends on partial alone, so a greyed, invalid day can still read "full".
    ui_table_cell(hud_text("%###finance-history-coverage-%", day.partial ? "partial" : "full", i),
                  day.partial ? HUD_AMBER : HUD_GREEN);
  }
  ui_end_table();
}

// The key passed in starts with ###, which leaves no visible text and makes the label a gap.
// Callers give a different key for each gap.
void finance_spacer(std::string_view key) { ui_label(key, HUD_WHITE, 0, UITextAlignment::LEFT, false); }

}  // namespace

std::string_view economic_price_source_name(ECONOMIC_PRICE_SOURCE source) {
  // There is no default, so a compiler that checks enum switches can point out a new source
  // without a name. Values outside the enum drop to the return below.
  switch (source) {
    case ECONOMIC_PRICE_SOURCE::BASE: return "base";
    case ECONOMIC_PRICE_SOURCE::CARRIED: return "carried";
    case ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT: return "midpoint";
    case ECONOMIC_PRICE_SOURCE::MARKET_VWAP: return "VWAP";
  }
  return "unknown";
}

void finance_panel_ui() {
  // Layout and font are shared settings, set before the container opens and not restored on
  // return. They also apply to the loans section called further down.
  ui_style_layout = UILayout::TTB;
  ui_style_font = 12;
  ui_begin_container("finance-scroll", SCROLL, 620);
  // The container is already open, so this early exit has to close it itself. Loans stay hidden as
  // well until a snapshot has arrived, though they come from another store.
  if (!presented_economy_valid) {
    ui_label("Loading world accounts...###finance-loading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_container();
    return;
  }

  // The frame's own copies of the arrays, so that nothing replacing the presented snapshot during
  // the frame can pull the rows from under the tables.
  EconomySnapshot snapshot = presented_economy_snapshot;
  // Resets the arrays that came with the assignment, so that the copies below start from empty
  // targets instead of writing into what the presented snapshot handed over. price_history is left
  // empty, so code drawing from this copy must not expect it.
  snapshot.prices = {};
  snapshot.player_wealth.lines = {};
  snapshot.history = {};
  snapshot.price_history = {};  // the tooltip reads the presented one itself
  // Temporary storage needs no freeing here, but the copies must not be kept beyond the frame.
  copy_array_into(snapshot.prices, presented_economy_snapshot.prices, temporary_allocator());
  copy_array_into(snapshot.player_wealth.lines, presented_economy_snapshot.player_wealth.lines, temporary_allocator());
  copy_array_into(snapshot.history, presented_economy_snapshot.history, temporary_allocator());

  finance_overview(snapshot);
  finance_spacer("###finance-overview-space");

  ui_heading("Prices###finance-prices-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  finance_prices_table(snapshot.prices);
  finance_spacer("###finance-wealth-space");

  ui_heading("My Wealth###finance-wealth-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  // Guards the whole section: without a valid wealth record the table, the total and the previous
  // close are all replaced by one line, even though the previous close is a field of the snapshot
  // itself.
  if (snapshot.player_wealth.valid) {
    finance_wealth_table(snapshot.player_wealth, snapshot.player_wealth.lines);
    ui_label(hud_text("Current total: % Gold###finance-own-total", snapshot.player_wealth.total), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
    ui_label(hud_text("Previous close: % Gold###finance-own-previous", snapshot.previous_closing_wealth), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
  } else {
    ui_label("My wealth: unavailable###finance-own-unavailable", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  }
  finance_spacer("###finance-before-loans-space");

  // Reads the client's loan store, not the frame's snapshot, so it can reflect a newer state than
  // the tables around it.
  loan_finance_section_ui();
  finance_spacer("###finance-history-space");

  ui_heading("History — completed days###finance-history-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  // An empty history gets a sentence instead of a table with nothing but headings. The prices
  // table has no such check and would show its headings alone.
  if (snapshot.history.count == 0) {
    ui_label("No completed accounting days yet.###finance-history-empty", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  } else {
    finance_history_table(snapshot.history);
  }
  ui_end_container();
}
