// The price history tooltip on the UI toolkit with a fixed-advance text measure: the axis step
// rules, the chart's y range and ticks as built from the presented economy snapshot, the labels,
// and the arming by hovered table cells (the last hovered cell of a frame wins; a frame without
// a hover shows no tooltip).
#include "presentation/exchange/price_history.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/ui/ui_fixture.h"
#include "engine/ui/ui_table.h"
#include "targets/client/stores/presented_snapshots.h"

namespace price_history_test {
namespace {

using namespace ui_testing;

// Checks the price history tooltip by presenting a set of prices, running a UI frame and reading
// the resulting nodes back by id. Prices go in through the presented economy snapshot; the hovered
// item and a request flag go in through two globals, set either directly or by a hovered item
// cell. The tooltip call must come after both within a frame, because it reads the item and
// consumes the request. Those globals and the snapshot outlive a single test, so the fixture
// resets them on both sides of each one.
struct Point {
  const Type_Info* item;
  s64 day, price;
};

class Price_History_Test : public UI_Draw_Test {
 protected:
  void SetUp() override {
    UI_Draw_Test::SetUp();
    reset_state();
  }
  void TearDown() override {
    reset_state();
    UI_Draw_Test::TearDown();
  }
  // Puts back the state the UI fixture knows nothing about. A request left set would arm the
  // tooltip in the next test without any hover.
  static void reset_state() {
    economy_clear_presented_snapshot();
    price_history_hover_item = nullptr;
    price_history_hover_requested = false;
  }

  // The array built here is owned by this function and freed right after the apply. Tests read the
  // prices later, so they rely on the store not pointing into it.
  static void present(const std::vector<Point>& points) {
    EconomySnapshot snapshot{};
    for (const Point& p : points) array_add(snapshot.price_history, EconomicPricePoint{p.item, p.day, p.price});
    economy_apply_presented_snapshot(snapshot);
    array_free(snapshot.price_history);
  }
  // One frame in which a cell armed the tooltip for `item`, as the shell runs the tooltip.
  void tooltip_frame(const Type_Info* item) {
    frame([&] {
      // Item and request are both set before the call, as a hovered cell would leave them. A null
      // item is allowed and is used to check the "Unknown" label.
      price_history_hover_item = item;
      price_history_hover_requested = true;
      price_history_tooltip_ui();
    });
  }
  // A child's node id is its own id followed by its parent's, so "price-history-chart" is looked
  // up as "price-history-chart-price-history-tooltip". A node found this way may date from an
  // earlier frame.
  static Rect* tooltip_child(std::string_view id) { return node(std::string(id) + "-price-history-tooltip"); }
  // A missing label comes back as a readable placeholder, so a failed comparison names the id
  // instead of dereferencing null.
  static std::string label_of(std::string_view id) {
    const Rect* label = tooltip_child(id);
    return label ? std::string(label->text) : "<no label " + std::string(id) + ">";
  }
  // Finding the node is not enough, since nodes can outlast the frame that declared them; it
  // counts as shown only if the current frame touched it.
  static bool tooltip_shown() {
    const Rect* tooltip = node("price-history-tooltip");
    return tooltip && tooltip->last_frame == ui_frame_number;
  }
  static std::vector<std::pair<f32, std::string>> ticks(std::span<const PlotTick> list) {
    std::vector<std::pair<f32, std::string>> out;
    for (const PlotTick& t : list) out.emplace_back(t.at, std::string(t.label));
    return out;
  }
};

TEST(Price_Axis_Step, EverySpanTakesTheStepOfItsRowAtBothEnds) {
  // Pairs of span and expected step, listed at both ends of each row. Every bounded row ends at
  // four times its step: a span of 20 still takes 5 (four intervals), while 21 moves on to 10.
  // Negative spans behave like 0, and from 4001 up the step stays at 2500.
  const std::vector<std::pair<s64, s64>> price_rows = {
      {-50, 1},  {0, 1},      {4, 1},      {5, 2},       {8, 2},       {9, 5},       {20, 5},     {21, 10},
      {40, 10},  {41, 25},    {100, 25},   {101, 50},    {200, 50},    {201, 100},   {400, 100},  {401, 250},
      {1000, 250}, {1001, 500}, {2000, 500}, {2001, 1000}, {4000, 1000}, {4001, 2500}, {1'000'000, 2500}};
  for (const auto& [span, step] : price_rows) EXPECT_EQ(price_axis_step(span), step) << "price span " << span;

  // The money axis follows the same four-interval rule but never goes below a step of 10, where
  // the price axis starts at 1, and it continues up to 50000.
  const std::vector<std::pair<s64, s64>> money_rows = {
      {-50, 10},      {0, 10},         {40, 10},        {41, 25},       {100, 25},      {101, 50},
      {200, 50},      {201, 100},      {400, 100},      {401, 250},     {1000, 250},    {1001, 500},
      {2000, 500},    {2001, 1000},    {4000, 1000},    {4001, 2500},   {10000, 2500},  {10001, 5000},
      {20000, 5000},  {20001, 10000},  {40000, 10000},  {40001, 25000}, {100000, 25000}, {100001, 50000},
      {50'000'000, 50000}};
  for (const auto& [span, step] : money_rows) EXPECT_EQ(money_axis_step(span), step) << "money span " << span;
}

TEST_F(Price_History_Test, YRangeAndTicksFollowTheLowAndHighPrices) {
  struct Case {
    const char* name;
    std::vector<s64> prices;
    f32 y_min, y_max;
    std::vector<std::pair<f32, std::string>> y_ticks;
  };
  // The axis starts near the low price only if that is above half the high and the prices differ.
  // For 52 and 61 the span of 9 gives step 5, so the range widens to 50..65. For 10 and 95 the low
  // is under 47.5, so the axis starts at 0, and step 25 rounds the top up to 100.
  const std::vector<Case> cases = {
      {"narrow band far above zero starts at its low end", {40, 42, 44}, 40, 44,
       {{40, "40"}, {41, "41"}, {42, "42"}, {43, "43"}, {44, "44"}}},
      {"low not above half the high starts at zero", {10, 95}, 0, 100,
       {{0, "0"}, {25, "25"}, {50, "50"}, {75, "75"}, {100, "100"}}},
      {"equal prices keep zero and the high's step", {30, 30, 30, 30, 30}, 0, 30, {{0, "0"}, {10, "10"}, {20, "20"}, {30, "30"}}},
      {"all zero still spans one step", {0, 0}, 0, 1, {{0, "0"}, {1, "1"}}},
      {"band start rounds down to the band's step", {52, 61}, 50, 65,
       {{50, "50"}, {55, "55"}, {60, "60"}, {65, "65"}}},
      {"negative prices keep the axis at zero", {-8, -3}, 0, 1, {{0, "0"}, {1, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point> points;
    for (size_t i = 0; i < c.prices.size(); i++) points.push_back({&type_info_Berry, 10 + static_cast<s64>(i), c.prices[i]});
    present(points);
    tooltip_frame(&type_info_Berry);
    const Rect* chart = tooltip_child("price-history-chart");
    ASSERT_NE(chart, nullptr);
    // Exact float comparison is fine here: the bounds are small whole numbers, which f32 holds
    // exactly.
    EXPECT_EQ(chart->graph_spec.y_min, c.y_min);
    EXPECT_EQ(chart->graph_spec.y_max, c.y_max);
    EXPECT_EQ(ticks(chart->graph_spec.y_ticks), c.y_ticks);
  }
}

// A price as large as the wire carries must not turn into millions of ticks: the step widens
// until the ticks fit, and the range still covers the prices.
TEST_F(Price_History_Test, HugePricesKeepTheTickCountBounded) {
  // Close to the s64 maximum of about 9.22e18, so axis arithmetic has little room before it
  // overflows.
  const s64 huge = 9'000'000'000'000'000'000;
  // With the widest table step of 2500, a span of 5,000,000 would already need about 2000 ticks.
  // The last pair is a narrow band at the top, where neighbouring f32 values are about 5.5e11
  // apart, so both prices become the same float.
  for (const std::vector<s64>& prices : std::vector<std::vector<s64>>{{1, 5'000'000}, {1, huge}, {huge - 10, huge}}) {
    SCOPED_TRACE(prices.back());
    present({{&type_info_Berry, 1, prices[0]}, {&type_info_Berry, 2, prices[1]}});
    tooltip_frame(&type_info_Berry);
    const Rect* chart = tooltip_child("price-history-chart");
    ASSERT_NE(chart, nullptr);
    const Plot& plot = chart->graph_spec;
    EXPECT_LE(plot.y_ticks.size(), 65u);
    // Fatal, because front() and back() below need a non-empty list.
    ASSERT_GE(plot.y_ticks.size(), 2u);
    EXPECT_LE(plot.y_min, static_cast<f32>(prices[0]));
    EXPECT_GE(plot.y_max, static_cast<f32>(prices[1]));
    EXPECT_EQ(plot.y_ticks.front().at, plot.y_min);
    EXPECT_EQ(plot.y_ticks.back().at, plot.y_max);
  }
}

TEST_F(Price_History_Test, ChartShowsTheItemsPointsInStoredOrderWithTheLastMarkedAndTheLabels) {
  // Log points are mixed in between the Berry ones, so a chart that failed to filter by item would
  // show extra points and a low of 7 instead of 40.
  present({{&type_info_Berry, 3, 40},
           {&type_info_Log, 3, 7},
           {&type_info_Berry, 4, 44},
           {&type_info_Log, 4, 9},
           {&type_info_Berry, 5, 42}});
  // The style values are globals shared with whatever is declared next, so the tooltip has to
  // leave them as it found them.
  const f32 font = ui_style_font, margin = ui_style_margin, padding = ui_style_padding;
  const UILayout layout = ui_style_layout;
  tooltip_frame(&type_info_Berry);
  EXPECT_FALSE(price_history_hover_requested) << "the tooltip consumes the request";
  EXPECT_EQ(ui_style_font, font);
  EXPECT_EQ(ui_style_margin, margin);
  EXPECT_EQ(ui_style_padding, padding);
  EXPECT_EQ(ui_style_layout, layout);

  EXPECT_EQ(label_of("price-history-title"), "Berry \u2014 price by day");
  EXPECT_EQ(label_of("price-history-range"), "3 days settled; low 40 gp, high 44 gp");
  const Rect* chart = tooltip_child("price-history-chart");
  ASSERT_NE(chart, nullptr);
  const Plot& plot = chart->graph_spec;
  EXPECT_EQ(plot.x_min, 3);
  EXPECT_EQ(plot.x_max, 5);
  // Only the first and last day are labelled; day 4 gets no tick.
  EXPECT_EQ(ticks(plot.x_ticks), (std::vector<std::pair<f32, std::string>>{{3, "3"}, {5, "5"}}));
  ASSERT_EQ(plot.series.size(), 1u);
  std::vector<std::pair<f32, f32>> points;
  for (vec2 p : plot.series[0].points) points.emplace_back(p.x, p.y);
  EXPECT_EQ(points, (std::vector<std::pair<f32, f32>>{{3, 40}, {4, 44}, {5, 42}}));
  const vec4 colour = plot.series[0].colour;
  EXPECT_EQ((std::vector<f32>{colour.x, colour.y, colour.z, colour.w}), (std::vector<f32>{0.749f, 0.541f, 0.165f, 1.0f}));
  // Runs before the marker count is asserted, so an empty list yields -1, which matches no colour,
  // rather than reading past the end.
  EXPECT_EQ(plot.markers.empty() ? -1.0f : plot.markers[0].colour.x, colour.x);
  EXPECT_EQ(plot.series[0].line_width, 2.0f);
  ASSERT_EQ(plot.markers.size(), 1u);
  EXPECT_EQ((std::pair<f32, f32>{plot.markers[0].at.x, plot.markers[0].at.y}), (std::pair<f32, f32>{5, 42}));
  EXPECT_EQ(plot.markers[0].label, "42");
  EXPECT_TRUE(plot.legend.empty());

  // The chart draws after the declarations, from arrays the frame still holds: the two segments
  // of the series (each two pixel lines for width 2) and the marker in the series colour.
  const std::vector<RenderCommand> commands = draw();
  s64 series_lines = 0, marker_squares = 0;
  for (const RenderCommand& c : commands) {
    // The clip flag is what singles out the series' lines from any other line in the frame.
    if (c.kind == static_cast<u8>(RenderCommandKind::Line) && c.clip.enabled) series_lines++;
    if (c.kind == static_cast<u8>(RenderCommandKind::ColoredQuad) && c.colored_quad.colour.x == colour.x &&
        c.colored_quad.colour.y == colour.y)
      marker_squares++;
  }
  EXPECT_EQ(series_lines, 4) << ::testing::PrintToString(golden(commands));
  EXPECT_EQ(marker_squares, 1);
}

TEST_F(Price_History_Test, FewerThanTwoPointsShowTheEmptyLabel) {
  struct Case {
    const char* name;
    bool snapshot;
    std::vector<Point> points;
    const Type_Info* item;
    std::string label;
  };
  // The first case has two Log points but one Berry point, so the minimum of two must be counted
  // per item. The last has enough Berry points, yet a null item matches none of them.
  const std::vector<Case> cases = {
      {"one settled day", true, {{&type_info_Berry, 7, 12}, {&type_info_Log, 7, 3}, {&type_info_Log, 8, 4}},
       &type_info_Berry, "Berry: no settled prices yet"},
      {"no snapshot", false, {}, &type_info_Log, "Log: no settled prices yet"},
      {"no item", true, {{&type_info_Berry, 7, 12}, {&type_info_Berry, 8, 14}}, nullptr, "Unknown: no settled prices yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on every pass, otherwise the case without a snapshot would still see the prices of
    // the case before it.
    economy_clear_presented_snapshot();
    if (c.snapshot) present(c.points);
    tooltip_frame(c.item);
    EXPECT_TRUE(tooltip_shown());
    EXPECT_EQ(label_of("price-history-empty"), c.label);
    const Rect* chart = tooltip_child("price-history-chart");
    // A chart node left from an earlier frame is acceptable as long as this frame did not declare
    // it.
    EXPECT_TRUE(chart == nullptr || chart->last_frame != ui_frame_number) << "no chart without two points";
  }
}

TEST_F(Price_History_Test, SeriesForItemKeepsStoredOrderAndNeedsAValidSnapshot) {
  // SetUp cleared the snapshot, so this asks for a series while none is valid and expects an empty
  // array.
  Array<EconomicPricePoint> none = economy_price_series_for_item(&type_info_Berry, heap_allocator());
  EXPECT_EQ(none.count, 0);
  array_free(none);

  // The Berry days run 9, 2, 4, so any sorting by day would change the result.
  present({{&type_info_Berry, 9, 5}, {&type_info_Log, 9, 1}, {&type_info_Berry, 2, 8}, {&type_info_Berry, 4, 6}});
  Array<EconomicPricePoint> series = economy_price_series_for_item(&type_info_Berry, heap_allocator());
  std::vector<std::pair<s64, s64>> got;
  for (const EconomicPricePoint& p : series) got.emplace_back(p.game_day, p.price);
  EXPECT_EQ(got, (std::vector<std::pair<s64, s64>>{{9, 5}, {2, 8}, {4, 6}}));
  // The caller owns the returned array, so it must carry the allocator passed in for array_free to
  // give the memory back to the right place.
  EXPECT_EQ(series.allocator, heap_allocator());
  array_free(series);
}

// Two item cells in one table row; the tooltip runs after the table, as in the shell's UI pass.
TEST_F(Price_History_Test, TheLastHoveredCellOfAFrameArmsTheTooltipForThatFrameOnly) {
  present({{&type_info_Berry, 1, 10}, {&type_info_Berry, 2, 12}, {&type_info_Log, 1, 3}, {&type_info_Log, 2, 4}});
  const auto declare = [] {
    ui_begin("prices", {0, 0});
    ui_begin_table("price-table");
    ui_table_column("Item", 80, UITableAlignment::LEFT);
    ui_table_column("Also", 80, UITableAlignment::LEFT);
    ui_table_next_row();
    // The text before ### is what the cell shows and the text after it is its id, hence the lookup
    // of "berry-cell-price-table-prices" below.
    price_history_item_cell("Berry###berry-cell", &type_info_Berry);
    price_history_item_cell("Log###log-cell", &type_info_Log);
    ui_end_table();
    ui_end();
    price_history_tooltip_ui();
  };
  // This first frame gives the cells their positions, which the steps need in order to aim the
  // mouse.
  frame([&] { declare(); });
  EXPECT_FALSE(tooltip_shown()) << "nothing hovered";
  const Rect* berry = node("berry-cell-price-table-prices");
  const Rect* log = node("log-cell-price-table-prices");
  ASSERT_NE(berry, nullptr);
  ASSERT_NE(log, nullptr);

  struct Step {
    const char* name;
    const Rect* over;
    std::string title;  // empty: no tooltip
  };
  // Log is declared last but hovered first; moving back to Berry shows that the hovered cell
  // decides, not the declaration order. The final step shows that an earlier hover does not
  // linger.
  const std::vector<Step> steps = {
      {"over the log cell", log, "Log \u2014 price by day"},
      {"over the berry cell", berry, "Berry \u2014 price by day"},
      {"off the table", nullptr, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    test_world.mouse = step.over ? step.over->pos + step.over->size * 0.5f : vec2{700, 500};
    frame([&] { declare(); });
    EXPECT_FALSE(price_history_hover_requested);
    EXPECT_EQ(tooltip_shown(), !step.title.empty());
    if (!step.title.empty()) {
      EXPECT_EQ(label_of("price-history-title"), step.title);
    }
  }
}

// Two tables stacked on one spot of one surface (a root without layout) are hovered together:
// the cell drawn last wins.
TEST_F(Price_History_Test, OfTwoCellsHoveredInOneFrameTheOneDrawnLastWins) {
  present({{&type_info_Berry, 1, 10}, {&type_info_Berry, 2, 12}, {&type_info_Log, 1, 3}, {&type_info_Log, 2, 4}});
  const auto table = [](std::string_view name, const Type_Info* item) {
    ui_begin_table(name);
    ui_table_column("Item", 80, UITableAlignment::LEFT);
    ui_table_next_row();
    price_history_item_cell("Item###cell", item);
    ui_end_table();
  };
  // Both orders are tried, so the winner must follow from drawing order and not from which item it
  // is.
  for (const auto& [first, last] : std::vector<std::pair<const Type_Info*, const Type_Info*>>{
           {&type_info_Berry, &type_info_Log}, {&type_info_Log, &type_info_Berry}}) {
    SCOPED_TRACE(last->name);
    ui_reset();
    const auto declare = [&] {
      // The layout is switched off only while the root begins and restored before the tables, so
      // the root alone goes without one and both tables land on the same spot.
      const UILayout layout = ui_style_layout;
      ui_style_layout = UILayout::NONE;
      ui_begin("stack", {0, 0});
      ui_style_layout = layout;
      table("first", first);
      table("second", last);
      ui_end();
      price_history_tooltip_ui();
    };
    // Keeps the mouse off the cells until a frame has placed them.
    test_world.mouse = {-100, -100};
    frame(declare);
    const Rect* under = node("cell-first-stack");
    const Rect* over = node("cell-second-stack");
    ASSERT_NE(under, nullptr);
    ASSERT_NE(over, nullptr);
    // Without the overlap only one cell would be hovered and the test would prove nothing about
    // which one wins.
    ASSERT_EQ(under->pos, over->pos) << "the cells overlap";
    test_world.mouse = over->pos + over->size * 0.5f;
    frame(declare);
    // The tooltip clears the request but leaves the item set, so the winner can still be read
    // after the frame.
    EXPECT_EQ(price_history_hover_item, last);
    EXPECT_EQ(label_of("price-history-title"), std::string(last->name) + " \u2014 price by day");
  }
}

}  // namespace
}  // namespace price_history_test
