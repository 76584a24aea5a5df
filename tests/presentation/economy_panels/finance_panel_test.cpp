// The Finance window body on the UI toolkit with a fixed-advance text measure: the loading line,
// the overview's heading and its lines or their "unavailable" ones, the three tables with their
// columns, cell texts and colours, the price-source names, and the order of the sections with
// the loans section between its spacers.
#include "presentation/economy_panels/finance_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/array.h"
#include "engine/ui/ui_fixture.h"
#include "presentation/exchange/panel_style.h"
#include "presentation/exchange/price_history.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/presented_snapshots.h"

namespace finance_panel_test {
namespace {

using namespace ui_testing;

// Turns a colour into a vector, which gtest can compare component by component and print in full
// when a check fails.
std::vector<f32> rgba(vec4 c) { return {c.x, c.y, c.z, c.w}; }

// The three escaped bytes are the UTF-8 em dash; the space after them ends the last hex escape
// before the word begins.
const std::string STALE = " \xE2\x80\x94 stale";

// The arrays a snapshot points at, kept alive while it is presented.
struct Snapshot_Parts {
  // present() makes array views of these vectors' storage, so the vectors must not grow or go away
  // while a frame may still read the snapshot. Passing a temporary {} works because its views have
  // length zero and leave nothing to read.
  std::vector<EconomicItemPrice> prices;
  std::vector<EconomicWealthLine> lines;
  std::vector<EconomicDailySummary> history;
};

// A snapshot in which each gated part is valid and the amounts all differ, so a line that reads
// the wrong field shows the wrong number. Tests take a copy and switch off single parts.
EconomySnapshot base_snapshot() {
  EconomySnapshot snapshot{};
  snapshot.game_day = 12;
  snapshot.status = ECONOMIC_PRICE_STATUS::FINAL;
  // This one flag decides both GDP lines: when it is false, the nominal and the real line both
  // turn into their unavailable form.
  snapshot.nominal_gdp.valid = true;
  snapshot.nominal_gdp.nominal_value_added = 900;
  snapshot.nominal_gdp.real_value_added = 850;
  // Gates the aggregate wealth and the gold supply together, although the gold supply is a field
  // of its own.
  snapshot.world_wealth_valid = true;
  snapshot.world_wealth = 40000;
  snapshot.gold_supply = 12345;
  // Shown as the previous close under the wealth table, and only while player_wealth is valid.
  snapshot.previous_closing_wealth = 777;
  snapshot.player_wealth.valid = true;
  snapshot.player_wealth.gold = 250;
  snapshot.player_wealth.total = 310;
  return snapshot;
}

// Volume and depth are derived from the price so that the three numbers of a row differ: a price
// of 14 gives volume 42 and depth 15, a price of 5 gives 15 and 6.
EconomicItemPrice price_of(const Type_Info* item, s64 price, ECONOMIC_PRICE_SOURCE source,
                           ECONOMIC_CONFIDENCE confidence, ECONOMIC_PRICE_STATUS status) {
  EconomicItemPrice p{};
  p.item_type = item;
  p.price = price;
  p.source = source;
  p.eligible_volume = price * 3;
  p.quote_depth = price + 1;
  p.confidence = confidence;
  p.status = status;
  return p;
}

// Each amount is a different function of the day, so swapped columns are caught: day 4 gives
// nominal 40, real 39, wealth 400, gold 28 and own close 8. valid and partial are set
// independently because the table colours different cells by them.
EconomicDailySummary day_of(s64 day, bool valid, bool partial) {
  EconomicDailySummary d{};
  d.game_day = day;
  d.nominal_value_added = day * 10;
  d.real_value_added = day * 10 - 1;
  d.world_wealth = day * 100;
  d.gold_supply = day * 7;
  d.player_closing_wealth = day * 2;
  d.valid = valid;
  d.partial = partial;
  return d;
}

// A table's declared column: header, minimum width (scale 1) and alignment.
struct Column {
  std::string header;
  f32 width;
  UITableAlignment alignment;
  // Compares header, width and alignment together. Exact float equality is enough here because the
  // widths are whole numbers passed through at scale 1.
  bool operator==(const Column&) const = default;
};
// gtest finds this by argument-dependent lookup and uses it in failure messages; without it a
// Column would be printed as raw bytes. The alignment is cast because a scoped enum has no stream
// operator.
void PrintTo(const Column& c, std::ostream* os) { *os << c.header << "/" << c.width << "/" << int(c.alignment); }

// Drives the panel through global client state: present() stores a snapshot, panel_frame() draws
// it, and the static helpers then read the resulting node tree. A changed global shows in the tree
// only after another panel_frame().
class Finance_Panel : public UI_Test {
 protected:
  // The snapshot, loans, session, clock and hover request are globals that outlive a test, so each
  // is put back here. Otherwise a later test could start with a snapshot already presented or with
  // a clock that makes it look old.
  void TearDown() override {
    economy_clear_presented_snapshot();
    presented_economy_received_at = -1;
    client_player_loans.reset();
    client_session.localplayer_id = 0;
    client_time = 0;
    price_history_hover_item = nullptr;
    price_history_hover_requested = false;
    UI_Test::TearDown();
  }

  // Presents the snapshot with the parts' arrays, received at `received_at`, as the handler does.
  static void present(EconomySnapshot snapshot, const Snapshot_Parts& parts, f64 received_at = 0) {
    // The snapshot was taken by value, so pointing its views at the parts leaves the caller's copy
    // unchanged.
    snapshot.prices = array_view(parts.prices.data(), s64(parts.prices.size()));
    snapshot.player_wealth.lines = array_view(parts.lines.data(), s64(parts.lines.size()));
    snapshot.history = array_view(parts.history.data(), s64(parts.history.size()));
    // The clock is set before the snapshot is applied because the time of receipt comes from it. A
    // test that wants an aged snapshot moves client_time forward after this call.
    client_time = received_at;
    economy_apply_presented_snapshot(snapshot);
  }

  // Draws one whole frame with the panel inside a root of its own. Nodes found in an earlier frame
  // should be looked up again after it.
  void panel_frame() {
    frame([] {
      ui_begin("finance-test-root", {0, 0});
      finance_panel_ui();
      ui_end();
    });
  }
  // A line of the scroll container by its exact id ("finance-overview" is also the start of
  // "finance-overview-space"), else any node whose key starts with the id.
  static Rect* find(std::string_view id) {
    // A child's key is its id, a dash and its parent's key, so building the full key gives an
    // exact match. A prefix search alone could return the spacer for the heading.
    if (const Rect* scroll = find_node("finance-scroll"))
      if (Rect* line = node(tprint("%-%", id, scroll->key))) return line;
    // Table cells are not direct children of the scroll container, so they are found by prefix
    // here.
    return find_node(id);
  }
  // A missing node yields a marker text with its id, so a comparison fails with a readable message
  // instead of dereferencing null.
  static std::string text_of(std::string_view id) {
    const Rect* found = find(id);
    return found ? std::string(found->text) : "<missing " + std::string(id) + ">";
  }
  // The ids of the nodes right under the scroll container, in order, with their texts (a table
  // shows none).
  static std::vector<std::string> scroll_children() {
    // Stays empty when the scroll container was not drawn, which makes comparisons with an
    // expected list fail.
    std::vector<std::string> out;
    const Rect* scroll = find("finance-scroll");
    if (!scroll) return out;
    // Cutting this common ending off a child's key gives back the id that the panel used for it.
    const std::string suffix = "-" + scroll->key;
    for (const Rect* child = scroll->first; child; child = child->next) {
      std::string id = child->key.substr(0, child->key.size() - suffix.size());
      // A node whose text is empty or merely its own id counts as having no text. Spacers and
      // tables therefore appear as a bare id, while lines appear as the id, a space and the text.
      out.push_back(child->text.empty() || child->text == id ? id : id + " " + std::string(child->text));
    }
    return out;
  }
  // Joins the table's three parallel column vectors by index. A missing table gives an empty list,
  // so the comparison fails without a crash.
  static std::vector<Column> columns_of(std::string_view table_id) {
    std::vector<Column> out;
    const Rect* table = find(table_id);
    if (!table) return out;
    for (size_t c = 0; c < table->column_names.size(); c++)
      out.push_back({table->column_names[c], table->column_min_sizes[c], table->column_alignments[c]});
    return out;
  }
};

// Goes through absent, present and cleared in turn, because the panel must choose its content anew
// in each frame and keep nothing from the previous one.
TEST_F(Finance_Panel, ShowsOnlyTheLoadingLineWithoutAPresentedSnapshot) {
  panel_frame();
  // Comparing the whole child list also proves that no heading, table or loans section is drawn
  // beside the loading line.
  EXPECT_EQ(scroll_children(), (std::vector<std::string>{"finance-loading Loading world accounts..."}));

  present(base_snapshot(), {});
  panel_frame();
  EXPECT_EQ(find("finance-loading"), nullptr);
  EXPECT_NE(find("finance-overview"), nullptr);

  // Cleared at a login or logout: back to the loading line until the next snapshot.
  economy_clear_presented_snapshot();
  panel_frame();
  EXPECT_EQ(scroll_children(), (std::vector<std::string>{"finance-loading Loading world accounts..."}));
}

// The two validity flags are tried in all four combinations, which shows that the GDP lines and
// the wealth lines are decided independently of each other.
TEST_F(Finance_Panel, OverviewShowsEachValidPartOrItsUnavailableLines) {
  struct Case {
    const char* name;
    bool gdp_valid, wealth_valid;
    std::vector<std::string> lines;  // between the heading and the overview spacer
  };
  // With valid wealth there are four lines, without it three: the gold supply has no unavailable
  // line and simply drops out.
  const Case cases[] = {
      {"both valid", true, true,
       {"finance-nominal Nominal GDP: 900 Gold", "finance-real Real GDP: 850 Gold",
        "finance-world-wealth Aggregate wealth: 40000 Gold", "finance-gold-supply Gold supply: 12345"}},
      {"GDP invalid, wealth valid", false, true,
       {"finance-nominal-unavailable Nominal GDP: unavailable", "finance-real-unavailable Real GDP: unavailable",
        "finance-world-wealth Aggregate wealth: 40000 Gold", "finance-gold-supply Gold supply: 12345"}},
      {"wealth invalid hides the gold supply", true, false,
       {"finance-nominal Nominal GDP: 900 Gold", "finance-real Real GDP: 850 Gold",
        "finance-world-unavailable Aggregate wealth: unavailable"}},
      {"neither valid", false, false,
       {"finance-nominal-unavailable Nominal GDP: unavailable", "finance-real-unavailable Real GDP: unavailable",
        "finance-world-unavailable Aggregate wealth: unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so flags switched off by an earlier case do not carry
    // over.
    EconomySnapshot snapshot = base_snapshot();
    snapshot.nominal_gdp.valid = c.gdp_valid;
    snapshot.world_wealth_valid = c.wealth_valid;
    present(snapshot, {});
    panel_frame();
    std::vector<std::string> expected = {"finance-overview Overview — day 12 (final)"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // The spacer closes the expected list, so an extra line at the end of the overview would be
    // noticed.
    expected.push_back("finance-overview-space");
    const std::vector<std::string> children = scroll_children();
    // Must hold before the next check, which forms an iterator expected.size() entries into the
    // children.
    ASSERT_GE(children.size(), expected.size());
    // Only the start of the list is compared, since the prices, wealth, loans and history sections
    // follow the spacer.
    EXPECT_EQ(std::vector<std::string>(children.begin(), children.begin() + std::ptrdiff_t(expected.size())), expected);
  }
}

TEST_F(Finance_Panel, SectionsFollowInOrderWithTheLoansBetweenTheirSpacers) {
  Snapshot_Parts parts;
  // One completed day makes the history section draw its table; with none it draws a single line
  // of text.
  parts.history = {day_of(3, true, false)};
  present(base_snapshot(), parts);
  panel_frame();
  const std::vector<std::string> children = scroll_children();
  // Skips the overview, which has six entries here: the heading, two GDP lines, two wealth lines
  // and the spacer.
  const std::vector<std::string> after_overview(children.begin() + 6, children.end());
  EXPECT_EQ(after_overview, (std::vector<std::string>{
                                "finance-prices-heading Prices",
                                "finance-prices-table",
                                "finance-wealth-space",
                                "finance-wealth-heading My Wealth",
                                "finance-wealth-table",
                                "finance-own-total Current total: 310 Gold",
                                "finance-own-previous Previous close: 777 Gold",
                                "finance-before-loans-space",
                                "finance-loan-heading Loans",
                                "finance-loan-empty No loans yet.",
                                "finance-history-space",
                                "finance-history-heading History — completed days",
                                "finance-history-table",
                            }));
  // The heading is drawn at 16 and ordinary lines at 12, so a heading that failed to restore the
  // font would enlarge the lines after it.
  EXPECT_EQ(find("finance-overview")->font, 16.0f);
  EXPECT_EQ(find("finance-own-total")->font, 12.0f) << "the heading gives its font back";

  // Without a valid own wealth: one line instead of the table and its two totals; no history yet.
  EconomySnapshot snapshot = base_snapshot();
  // Only the player's own wealth is switched off; the overview keeps its six entries because the
  // world figures are still valid.
  snapshot.player_wealth.valid = false;
  present(snapshot, {});
  panel_frame();
  const std::vector<std::string> invalid = scroll_children();
  // Nine entries are skipped: the six of the overview, then the prices heading, the prices table
  // and the spacer before the wealth section. The table counts even though there are no prices.
  const std::vector<std::string> tail(invalid.begin() + 9, invalid.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "finance-wealth-heading My Wealth",
                      "finance-own-unavailable My wealth: unavailable",
                      "finance-before-loans-space",
                      "finance-loan-heading Loans",
                      "finance-loan-empty No loans yet.",
                      "finance-history-space",
                      "finance-history-heading History — completed days",
                      "finance-history-empty No completed accounting days yet.",
                  }));
  EXPECT_EQ(find("finance-wealth-table"), nullptr);
}

// Status and age belong to the snapshot as a whole, so they are shown once. The cases differ only
// in status and in the time between receipt and drawing.
TEST_F(Finance_Panel, OnlyTheOverviewHeadingCarriesStatusAndStaleness) {
  struct Case {
    ECONOMIC_PRICE_STATUS status;
    f64 received_at, now;
    std::string heading;
  };
  // An age of exactly 10 (100 to 110) is not yet stale, while 10.5 is. The status value 9 matches
  // no named status and must read as provisional, never as final.
  const Case cases[] = {
      {ECONOMIC_PRICE_STATUS::FINAL, 100, 110, "Overview — day 12 (final)"},
      {ECONOMIC_PRICE_STATUS::PROVISIONAL, 100, 100, "Overview — day 12 (provisional)"},
      {static_cast<ECONOMIC_PRICE_STATUS>(9), 100, 100, "Overview — day 12 (provisional)"},
      {ECONOMIC_PRICE_STATUS::FINAL, 100, 110.5, "Overview — day 12 (final)" + STALE},
  };
  Snapshot_Parts parts;
  parts.history = {day_of(1, true, false)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    EconomySnapshot snapshot = base_snapshot();
    snapshot.status = c.status;
    present(snapshot, parts, c.received_at);
    // Has to come after present(), which sets the clock to the time of receipt; in the other order
    // the snapshot would have age zero.
    client_time = c.now;
    panel_frame();
    EXPECT_EQ(text_of("finance-overview"), c.heading);
    // These exact comparisons fail if any other heading picks up the status or the stale suffix.
    EXPECT_EQ(text_of("finance-prices-heading"), "Prices");
    EXPECT_EQ(text_of("finance-wealth-heading"), "My Wealth");
    EXPECT_EQ(text_of("finance-loan-heading"), "Loans");
    EXPECT_EQ(text_of("finance-history-heading"), "History — completed days");
  }
}

// Covers known values, a null item type and enum values outside the named ones, as the table must
// give each of them a text.
TEST_F(Finance_Panel, PricesTableNamesSourcesConfidenceAndStatusInStoredOrder) {
  Snapshot_Parts parts;
  // The rows are in no alphabetical order and the second has no item type, so a table that sorted
  // or skipped entries would not match.
  parts.prices = {
      price_of(&type_info_Log, 14, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, ECONOMIC_CONFIDENCE::QUALIFIED,
               ECONOMIC_PRICE_STATUS::FINAL),
      price_of(nullptr, 5, ECONOMIC_PRICE_SOURCE::BASE, ECONOMIC_CONFIDENCE::LOW, ECONOMIC_PRICE_STATUS::PROVISIONAL),
      price_of(&type_info_Berry, 2, static_cast<ECONOMIC_PRICE_SOURCE>(7), static_cast<ECONOMIC_CONFIDENCE>(5),
               static_cast<ECONOMIC_PRICE_STATUS>(4)),
  };
  present(base_snapshot(), parts);
  panel_frame();

  using A = UITableAlignment;
  EXPECT_EQ(columns_of("finance-prices-table"),
            (std::vector<Column>{{"Item", 92, A::LEFT},
                                 {"Price", 62, A::RIGHT},
                                 {"Source", 82, A::LEFT},
                                 {"Confidence", 86, A::LEFT},
                                 {"Volume", 64, A::RIGHT},
                                 {"Depth", 58, A::RIGHT},
                                 {"Status", 78, A::LEFT}}));
  struct Row {
    const char *item, *price, *source, *confidence;
    vec4 confidence_colour;
    const char *volume, *depth, *status;
    vec4 status_colour;
  };
  // Out-of-range values fall to the cautious side: source 7 reads unknown, confidence 5 reads low
  // in grey, and status 4 reads provisional in amber.
  const Row rows[] = {
      {"Log", "14", "VWAP", "qualified", HUD_GREEN, "42", "15", "final", HUD_GREEN},
      {"Unknown", "5", "base", "low", HUD_GREY, "15", "6", "provisional", HUD_AMBER},
      {"Berry", "2", "unknown", "low", HUD_GREY, "6", "3", "provisional", HUD_AMBER},
  };
  // Cell ids end in the row's index in the stored array, so finding the right texts under each
  // index also checks the order.
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& row = rows[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(text_of(tprint("finance-price-item-%", i)), row.item);
    EXPECT_EQ(text_of(tprint("finance-price-value-%", i)), row.price);
    EXPECT_EQ(text_of(tprint("finance-price-source-%", i)), row.source);
    EXPECT_EQ(text_of(tprint("finance-price-confidence-%", i)), row.confidence);
    EXPECT_EQ(text_of(tprint("finance-price-volume-%", i)), row.volume);
    EXPECT_EQ(text_of(tprint("finance-price-depth-%", i)), row.depth);
    EXPECT_EQ(text_of(tprint("finance-price-status-%", i)), row.status);
    EXPECT_EQ(rgba(find(tprint("finance-price-confidence-%", i))->colour), rgba(row.confidence_colour));
    EXPECT_EQ(rgba(find(tprint("finance-price-status-%", i))->colour), rgba(row.status_colour));
    // The item cell is left out of this colour check; confidence and status have colours of their
    // own and are compared above.
    for (std::string_view white : {"value", "source", "volume", "depth"})
      EXPECT_EQ(rgba(find(tprint("finance-price-%-%", white, i))->colour), rgba(HUD_WHITE)) << white;
  }
  // Rows are numbered from 0, so index 3 would be a fourth row.
  EXPECT_EQ(find("finance-price-item-3"), nullptr);

  // An item cell offers that row's item's price history when hovered.
  const Rect* berry = find("finance-price-item-2");
  // The centre of the cell is its position plus half its size, both taken from the frame just laid
  // out. That is why a frame must have been drawn before the mouse is placed, and another one
  // after it to notice the hover.
  test_world.mouse = berry->last_frame_pos + berry->last_frame_size * 0.5f;
  panel_frame();
  EXPECT_TRUE(price_history_hover_requested);
  // Berry is the third row, so a panel that always offered the first row's item would fail here.
  EXPECT_EQ(price_history_hover_item, &type_info_Berry);

  // No prices: the headers alone.
  present(base_snapshot(), {});
  panel_frame();
  ASSERT_NE(find("finance-prices-table"), nullptr);
  EXPECT_EQ(columns_of("finance-prices-table").size(), 7u);
  // Headers are column data on the table node and not children, so a table without rows has no
  // first child.
  EXPECT_EQ(find("finance-prices-table")->first, nullptr);
}

// Gold is not among the snapshot's lines; the panel makes its row from player_wealth.gold, while
// the given lines follow in stored order.
TEST_F(Finance_Panel, WealthTableStartsWithGoldAtOneBaseThenTheLines) {
  Snapshot_Parts parts;
  // The fields are item, quantity, unit price, value and source: 4 logs at 14 are worth 56. The
  // last source, 200, is outside the named values.
  parts.lines = {{&type_info_Log, 4, 14, 56, ECONOMIC_PRICE_SOURCE::CARRIED},
                 {nullptr, 2, 5, 10, ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT},
                 {&type_info_Berry, 9, 1, 9, static_cast<ECONOMIC_PRICE_SOURCE>(200)}};
  present(base_snapshot(), parts);
  panel_frame();

  using A = UITableAlignment;
  EXPECT_EQ(columns_of("finance-wealth-table"), (std::vector<Column>{{"Item", 108, A::LEFT},
                                                                      {"Quantity", 72, A::RIGHT},
                                                                      {"Unit price", 78, A::RIGHT},
                                                                      {"Source", 82, A::LEFT},
                                                                      {"Value", 82, A::RIGHT}}));
  // The gold row has ids without an index, and its unit price cell is called price where the
  // numbered rows use unit.
  const std::vector<std::string> ids = {"finance-wealth-gold-item", "finance-wealth-gold-quantity",
                                        "finance-wealth-gold-price", "finance-wealth-gold-source",
                                        "finance-wealth-gold-value"};
  std::vector<std::string> gold;
  for (const std::string& id : ids) {
    gold.push_back(text_of(id));
    EXPECT_EQ(rgba(find(id)->colour), rgba(HUD_WHITE)) << id;
  }
  // With a unit price of 1, quantity and value are the same 250.
  EXPECT_EQ(gold, (std::vector<std::string>{"Gold", "250", "1", "base", "250"}));

  const std::vector<std::vector<std::string>> lines = {{"Log", "4", "14", "carried", "56"},
                                                       {"Unknown", "2", "5", "midpoint", "10"},
                                                       {"Berry", "9", "1", "unknown", "9"}};
  // Index 0 is the first given line and not gold, because the gold row does not take part in the
  // numbering.
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(i);
    std::vector<std::string> row;
    for (std::string_view column : {"item", "quantity", "unit", "source", "value"})
      row.push_back(text_of(tprint("finance-wealth-%-%", column, i)));
    EXPECT_EQ(row, lines[i]);
    // As in the prices table, the item cell's colour is not checked here.
    for (std::string_view column : {"quantity", "unit", "source", "value"})
      EXPECT_EQ(rgba(find(tprint("finance-wealth-%-%", column, i))->colour), rgba(HUD_WHITE)) << column;
  }
  EXPECT_EQ(find("finance-wealth-item-3"), nullptr);
}

// Two flags act on different cells: valid sets the colour of the amounts, partial sets the text
// and colour of the coverage.
TEST_F(Finance_Panel, HistoryGreysAnInvalidDaysNumbersButNotItsDayAndColoursCoverage) {
  Snapshot_Parts parts;
  // Day 6 is valid and partial at once, which tells the two rules apart; days 4 and 5 alone would
  // also pass if one flag drove both colours.
  parts.history = {day_of(4, true, false), day_of(5, false, true), day_of(6, true, true)};
  present(base_snapshot(), parts);
  panel_frame();

  const UITableAlignment R = UITableAlignment::RIGHT;
  EXPECT_EQ(columns_of("finance-history-table"), (std::vector<Column>{{"Day", 48, R},
                                                                       {"Nominal GDP", 86, R},
                                                                       {"Real GDP", 78, R},
                                                                       {"World wealth", 96, R},
                                                                       {"Gold supply", 82, R},
                                                                       {"My close", 78, R},
                                                                       {"Coverage", 72, UITableAlignment::LEFT}}));
  struct Row {
    std::vector<std::string> numbers;  // day, nominal, real, world, gold, own
    vec4 value_colour;
    const char* coverage;
    vec4 coverage_colour;
  };
  // The amounts of the invalid day 5 are still printed, only in grey.
  const Row rows[] = {
      {{"4", "40", "39", "400", "28", "8"}, HUD_WHITE, "full", HUD_GREEN},
      {{"5", "50", "49", "500", "35", "10"}, HUD_GREY, "partial", HUD_AMBER},
      {{"6", "60", "59", "600", "42", "12"}, HUD_WHITE, "partial", HUD_AMBER},
  };
  const char* const value_columns[] = {"nominal", "real", "world", "gold", "own"};
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(i);
    // The day cell is read on its own because it stays white even on an invalid day; the loop then
    // appends the amounts in column order to match numbers.
    std::vector<std::string> numbers = {text_of(tprint("finance-history-day-%", i))};
    for (const char* column : value_columns) {
      const std::string id = tprint("finance-history-%-%", column, i);
      numbers.push_back(text_of(id));
      EXPECT_EQ(rgba(find(id)->colour), rgba(rows[i].value_colour)) << column;
    }
    EXPECT_EQ(numbers, rows[i].numbers);
    EXPECT_EQ(rgba(find(tprint("finance-history-day-%", i))->colour), rgba(HUD_WHITE));
    EXPECT_EQ(text_of(tprint("finance-history-coverage-%", i)), rows[i].coverage);
    EXPECT_EQ(rgba(find(tprint("finance-history-coverage-%", i))->colour), rgba(rows[i].coverage_colour));
  }
}

// Calls the naming function directly. The values 4 and 255 match none of the named sources, so
// both must reach the fallback text.
TEST(Economic_Price_Source_Name, NamesTheFourSourcesAndAnythingElseUnknown) {
  EXPECT_EQ(economic_price_source_name(ECONOMIC_PRICE_SOURCE::BASE), "base");
  EXPECT_EQ(economic_price_source_name(ECONOMIC_PRICE_SOURCE::CARRIED), "carried");
  EXPECT_EQ(economic_price_source_name(ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT), "midpoint");
  EXPECT_EQ(economic_price_source_name(ECONOMIC_PRICE_SOURCE::MARKET_VWAP), "VWAP");
  EXPECT_EQ(economic_price_source_name(static_cast<ECONOMIC_PRICE_SOURCE>(4)), "unknown");
  EXPECT_EQ(economic_price_source_name(static_cast<ECONOMIC_PRICE_SOURCE>(255)), "unknown");
}

}  // namespace
}  // namespace finance_panel_test
