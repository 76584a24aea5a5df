// The price history tooltip and the axis step rules (see price_history.h).
#include "presentation/exchange/price_history.h"

#include <limits>
#include <string>

#include "engine/format.h"
#include "engine/plot/plot.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_widgets.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/stores/presented_snapshots.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

// Shows an item's price by day as a small line chart while its table cell is hovered. The cell
// only stores the item and a request flag in these two variables; the tooltip function later takes
// the flag down, gathers the item's points, finds their lowest and highest price and hands all of
// it to the chart. The chart derives its vertical axis from those two prices. Its arrays and texts
// lie in temporary storage, because the plot is drawn after the function has returned.
const Type_Info* price_history_hover_item = nullptr;
bool price_history_hover_requested = false;

namespace {

// A price from the wire can be as large as an s64 holds; past this many tick intervals the step
// is widened tenfold until it fits, so a wild price cannot make the tooltip build millions of
// ticks.
constexpr s64 PRICE_HISTORY_MAX_TICK_INTERVALS = 64;
constexpr s64 PRICE_HISTORY_S64_MAX = std::numeric_limits<s64>::max();

// Needs b to be zero or more, since a negative b would overflow the subtraction. The callers pass
// a step or the part of a step still missing.
s64 price_history_saturating_add(s64 a, s64 b) { return a > PRICE_HISTORY_S64_MAX - b ? PRICE_HISTORY_S64_MAX : a + b; }

// Floor modulo: in [0, step) for any sign of `value`.
s64 price_history_remainder(s64 value, s64 step) {
  // In C++ the remainder takes the sign of the dividend: -7 % 5 is -2, which the next line turns
  // into 3.
  const s64 r = value % step;
  return r < 0 ? r + step : r;
}

// With a step of 25, 101 has remainder 1 and becomes 125, while 125 stays as it is. Near the top
// of the range the result stops at the largest s64 and is then no longer a multiple of the step.
s64 price_history_round_up(s64 value, s64 step) {
  const s64 r = price_history_remainder(value, step);
  return r == 0 ? value : price_history_saturating_add(value, step - r);
}

struct Price_History_Y_Axis {
  s64 min = 0, max = 0, step = 1;
};

// Chooses the ends and the tick step together. Prices from 10 to 100 start at 0 with step 25 and
// end at 100. Prices from 980 to 1000 count as a narrow band: the step comes from the difference
// of 20 and is 5, so the axis runs from 980 to 1000.
Price_History_Y_Axis price_history_y_axis(s64 low, s64 high) {
  Price_History_Y_Axis axis;
  axis.step = price_axis_step(high);
  // A narrow band far above zero starts at its low end, so the differences stay visible.
  const bool from_low = low > high / 2 && high - low > 0;
  if (from_low) axis.step = price_axis_step(high - low);
  // Both ends are worked out again after the step has grown, since they are rounded to it.
  for (;;) {
    axis.min = from_low ? low - price_history_remainder(low, axis.step) : 0;
    axis.max = price_history_round_up(high, axis.step);
    // Keeps the axis from having no height: when all prices are 0, both ends would be 0, and the
    // top becomes 1.
    if (axis.max <= axis.min) axis.max = price_history_saturating_add(axis.min, axis.step);
    // A high of 1000000 starts with step 2500, which makes 400 intervals; one widening to 25000
    // leaves 40, and the axis is accepted.
    if ((axis.max - axis.min) / axis.step <= PRICE_HISTORY_MAX_TICK_INTERVALS) return axis;
    // Beyond this the multiplication by ten would overflow, so the axis is returned as it stands.
    if (axis.step > PRICE_HISTORY_S64_MAX / 10) return axis;
    axis.step *= 10;
  }
}

// Hands out raw storage in which nothing is constructed, so the caller must assign every element
// before the plot reads it. It is not freed by hand.
template <typename T>
T* price_history_frame_array(s64 count) {
  return static_cast<T*>(temporary_alloc(sizeof(T) * static_cast<size_t>(count), alignof(T)));
}

std::string_view price_history_number(s64 value) { return ui_frame_text(tprint("%", value)); }

// Builds the chart in the frame's storage (it must live until the UI is drawn) and declares it.
void price_history_chart(const Array<EconomicPricePoint>& series, s64 low, s64 high) {
  const Price_History_Y_Axis y = price_history_y_axis(low, high);
  // One more tick than intervals, because both ends get one: 980 to 1000 by 5 gives 5 ticks. The
  // division drops an incomplete last interval, which occurs when the top was capped.
  const s64 y_tick_count = (y.max - y.min) / y.step + 1;
  PlotTick* y_ticks = price_history_frame_array<PlotTick>(y_tick_count);
  for (s64 i = 0; i < y_tick_count; i++) {
    const s64 value = y.min + i * y.step;
    y_ticks[i] = PlotTick{static_cast<f32>(value), price_history_number(value)};
  }

  // The series must not be empty; the tooltip calls this with two points or more. The horizontal
  // range runs from the first to the last stored point, so it relies on the points being in day
  // order.
  const EconomicPricePoint& first = series[0];
  const EconomicPricePoint& last = series[series.count - 1];
  PlotTick* x_ticks = price_history_frame_array<PlotTick>(2);
  x_ticks[0] = PlotTick{static_cast<f32>(first.game_day), price_history_number(first.game_day)};
  x_ticks[1] = PlotTick{static_cast<f32>(last.game_day), price_history_number(last.game_day)};

  vec2* points = price_history_frame_array<vec2>(series.count);
  for (s64 i = 0; i < series.count; i++)
    points[i] = vec2{static_cast<f32>(series[i].game_day), static_cast<f32>(series[i].price)};
  PlotSeries* line = price_history_frame_array<PlotSeries>(1);
  *line = PlotSeries{{points, static_cast<size_t>(series.count)}, PRICE_HISTORY_SERIES_COLOUR, 2.0f};
  PlotMarker* marker = price_history_frame_array<PlotMarker>(1);
  *marker = PlotMarker{vec2{static_cast<f32>(last.game_day), static_cast<f32>(last.price)}, PRICE_HISTORY_SERIES_COLOUR,
                       price_history_number(last.price)};

  Plot plot;
  plot.series = {line, 1};
  plot.markers = {marker, 1};
  plot.x_min = static_cast<f32>(first.game_day);
  plot.x_max = static_cast<f32>(last.game_day);
  plot.y_min = static_cast<f32>(y.min);
  plot.y_max = static_cast<f32>(y.max);
  plot.x_ticks = {x_ticks, 2};
  plot.y_ticks = {y_ticks, static_cast<size_t>(y_tick_count)};
  ui_graph("price-history-chart", plot, 260, 110);
}

}  // namespace

void price_history_item_cell(std::string_view label, const Type_Info* item) {
  // The style values are global, so they are kept here and put back after the label; otherwise the
  // following cells would inherit the zeros.
  const f32 margin = ui_style_margin, padding = ui_style_padding;
  ui_style_margin = ui_style_padding = 0;
  ui_table_begin_widget_cell();
  const bool hovered = ui_label_hovered(label, HUD_WHITE, 0, UITextAlignment::LEFT, false);
  ui_table_end_widget_cell();
  ui_style_margin = margin;
  ui_style_padding = padding;
  if (hovered) {
    price_history_hover_item = item;
    price_history_hover_requested = true;
  }
}

Array<EconomicPricePoint> economy_price_series_for_item(const Type_Info* item, Allocator allocator) {
  Array<EconomicPricePoint> series;
  // Set before the early return, so that even an empty result carries the caller's allocator when
  // it is freed.
  series.allocator = allocator;
  if (!presented_economy_valid) return series;
  for (const EconomicPricePoint& point : presented_economy_snapshot.price_history)
    if (point.item_type == item) array_add(series, point);
  return series;
}

void price_history_tooltip_ui() {
  if (!price_history_hover_requested) return;
  // Disarmed before drawing, so the next frame shows a tooltip only if a cell asks again.
  price_history_hover_requested = false;
  const Type_Info* item = price_history_hover_item;
  Array<EconomicPricePoint> series = economy_price_series_for_item(item, temporary_allocator());

  const UI_Style saved = ui_style();
  ui_style_layout = UILayout::TTB;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::FIT;
  ui_style_font = 12;
  ui_style_margin = 1;
  ui_style_nine_patch_inset = 8;
  ui_style_padding = 4;

  ui_begin_tooltip("price-history-tooltip");
  const std::string_view name = item ? std::string_view{item->name} : std::string_view{"Unknown"};
  // A line needs two points, so an item with a single settled day gets the text instead of a
  // chart.
  if (series.count < 2) {
    ui_label(tprint("%: no settled prices yet###price-history-empty", name), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
  } else {
    // Starting from the first price instead of 0 lets low end at the true minimum.
    s64 low = series[0].price, high = series[0].price;
    for (const EconomicPricePoint& point : series) {
      if (point.price < low) low = point.price;
      if (point.price > high) high = point.price;
    }
    ui_label(tprint("% \u2014 price by day###price-history-title", name), HUD_WHITE, 0,
             UITextAlignment::LEFT, false);
    price_history_chart(series, low, high);
    ui_label(tprint("% days settled; low % gp, high % gp###price-history-range", series.count, low, high),
             HUD_WHITE, 0, UITextAlignment::LEFT, false);
  }
  ui_end_tooltip();

  ui_set_style(saved);
  array_free(series);
}

// Up to a span of 4000 the step fits at most four times: 1000 gives 250, 1001 gives 500. Above
// that it stays at 2500, and price_history_y_axis does the widening.
s64 price_axis_step(s64 span) {
  if (span < 5) return 1;
  if (span <= 8) return 2;
  if (span <= 20) return 5;
  if (span <= 40) return 10;
  if (span <= 100) return 25;
  if (span <= 200) return 50;
  if (span <= 400) return 100;
  if (span <= 1000) return 250;
  if (span <= 2000) return 500;
  if (span <= 4000) return 1000;
  return 2500;
}

// Never goes below 10 and stops growing at 50000, with no widening afterwards: a span of 1000000
// gives 20 steps.
s64 money_axis_step(s64 span) {
  if (span <= 40) return 10;
  if (span <= 100) return 25;
  if (span <= 200) return 50;
  if (span <= 400) return 100;
  if (span <= 1000) return 250;
  if (span <= 2000) return 500;
  if (span <= 4000) return 1000;
  if (span <= 10000) return 2500;
  if (span <= 20000) return 5000;
  if (span <= 40000) return 10000;
  if (span <= 100000) return 25000;
  return 50000;
}

void install_price_history_tooltip() { client_hooks.price_history_tooltip_ui = price_history_tooltip_ui; }
