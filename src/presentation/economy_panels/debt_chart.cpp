// The borrow form's debt chart (see debt_chart.h).
#include "presentation/economy_panels/debt_chart.h"

#include <algorithm>

#include "engine/memory.h"
#include "engine/plot/plot.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/loan_arithmetic.h"
#include "presentation/exchange/panel_style.h"
#include "presentation/exchange/price_history.h"
#include "targets/client/stores/panel_states.h"

namespace {

// Turns the borrow form's amount, rate, horizon and daily payment into a line chart with a note
// under it. loan_debt_curve_ui reads loan_panel_state, has loan_schedule_curves fill the point
// arrays, then builds ticks, series, legend and marker around them and passes the plot to
// ui_graph. The lines come from loan_schedule_curves, but the marker and the note come from
// loan_simulate_schedule, so a change to the daily payment rule in one has to be matched in the
// other for the chart to agree with its text.
constexpr vec4 DEBT_CHART_MINIMUM_COLOUR{0.42f, 0.396f, 0.353f, 1.0f};
constexpr vec4 DEBT_CHART_INTEREST_COLOUR{0.565f, 0.522f, 0.914f, 1.0f};
constexpr vec4 DEBT_CHART_PRINCIPAL_COLOUR{0.098f, 0.62f, 0.439f, 1.0f};
constexpr vec4 DEBT_CHART_BALANCE_COLOUR{0.749f, 0.541f, 0.165f, 1.0f};
constexpr f32 DEBT_CHART_WIDTH = 372;
constexpr f32 DEBT_CHART_HEIGHT = 152;

// f32 holds whole numbers exactly up to 16,777,216; larger amounts may be rounded when plotted.
// The schedule arithmetic stays in s64 and isn't affected.
vec2 debt_chart_point(s64 day, s64 gold) { return vec2{static_cast<f32>(day), static_cast<f32>(gold)}; }

// Runs no constructors, so the caller must assign an element before it is read and pass on just
// the filled part, as the series and legend counts do.
template <typename T>
T* debt_chart_frame_array(s64 count) {
  return static_cast<T*>(temporary_alloc(sizeof(T) * static_cast<size_t>(count), alignof(T)));
}

// A view, not a copy: the array must be fully filled before this is taken, and must not grow while
// the plot uses it.
std::span<const vec2> debt_chart_points(const Array<vec2>& points) {
  return {points.data, static_cast<size_t>(points.count)};
}

// Reserves one point more than the days, for day 0. A horizon of 0 reserves nothing, which suits
// the minimum curve when it isn't drawn.
Array<vec2> debt_chart_curve(s64 horizon_days) {
  Array<vec2> points;
  points.allocator = temporary_allocator();
  if (horizon_days > 0) array_reserve_exact(points, horizon_days + 1);
  return points;
}

}  // namespace

void loan_schedule_curves(s64 principal, s32 rate_bps, s64 horizon_days, s64 installment, Array<vec2>& balance,
                          Array<vec2>* principal_paid, Array<vec2>* interest_paid) {
  // Day 0 is added before the horizon check, so a horizon of 0 or less still yields a single
  // starting point.
  array_add(balance, debt_chart_point(0, principal));
  if (principal_paid) array_add(*principal_paid, debt_chart_point(0, 0));
  if (interest_paid) array_add(*interest_paid, debt_chart_point(0, 0));
  if (horizon_days <= 0) return;

  s64 owed = principal, accrued = 0, interest_covered = 0, days_remaining = horizon_days;
  // The rate covers the whole horizon, so a day's share is rate / (horizon * 10000), and adding
  // half the divisor rounds to the nearest gold. For 1000 gold at 1000 bps over 10 days the
  // divisor is 100000 and day 1 costs (1000000 + 50000) / 100000 = 10 gold.
  const s64 divisor = horizon_days * 10000, half = divisor / 2;
  for (s64 day = 1; day <= horizon_days; day++) {
    // Once the debt is cleared the arithmetic stops but points are still added, so the lines run
    // flat to the horizon and keep the reserved length.
    if (owed > 0) {
      // Interest charged but not yet paid sits inside owed and must be taken out before the next
      // charge, or it would earn interest itself. In the example above with a payment of 5, day 1
      // ends at 1005 owed with 5 unpaid, and day 2 is charged on 1000 again.
      const s64 unpaid_interest = std::max(accrued - interest_covered, s64{0});
      // Interest runs on the principal part of the balance only.
      const s64 principal_part = owed - unpaid_interest;
      const s64 interest = principal_part > 0 ? (s64{rate_bps} * principal_part + half) / divisor : 0;
      owed += interest;
      accrued += interest;
      s64 payment = 0;
      // days_remaining is 1 on the last day, which forces the whole balance to be paid. Earlier, a
      // balance no larger than the installment is paid in full, so a payment can't exceed the
      // debt.
      if (owed > 0) payment = days_remaining >= 2 && installment < owed ? installment : owed;
      // A payment covers outstanding interest first and the rest reduces principal: of 200 paid
      // against 1010 owed with 10 interest, 10 goes to interest and 190 to principal.
      interest_covered += std::min(payment, std::max(accrued - interest_covered, s64{0}));
      owed = std::max(owed - payment, s64{0});
    }
    array_add(balance, debt_chart_point(day, owed));
    // Unpaid interest is added back because it raises owed without undoing any principal. With
    // 1000 borrowed, 1005 owed and 5 of it unpaid interest, principal paid is 1000 - 1005 + 5 = 0,
    // not -5.
    if (principal_paid)
      array_add(*principal_paid,
                debt_chart_point(day, principal - owed + std::max(accrued - interest_covered, s64{0})));
    if (interest_paid) array_add(*interest_paid, debt_chart_point(day, interest_covered));
    days_remaining--;
  }
}

void loan_debt_curve_ui(std::string_view prefix) {
  const LoanPanelState& state = loan_panel_state;
  const s64 principal = state.amount, horizon = state.horizon_days, installment = state.installment;
  const s32 rate = static_cast<s32>(state.rate_bps);
  if (principal <= 0 || horizon <= 0) return;

  const Loan_Schedule schedule = loan_simulate_schedule(principal, rate, horizon, installment);
  Array<vec2> balance = debt_chart_curve(horizon);
  Array<vec2> principal_paid = debt_chart_curve(horizon);
  Array<vec2> interest_paid = debt_chart_curve(horizon);
  loan_schedule_curves(principal, rate, horizon, installment, balance, &principal_paid, &interest_paid);
  const s64 minimum = loan_minimum_installment(principal, rate, horizon);
  // The comparison is drawn just for a payment above the minimum; at the minimum itself the two
  // lines would coincide. This flag also governs the legend entry and the choice of note.
  const bool with_minimum = minimum < installment;
  Array<vec2> at_minimum = debt_chart_curve(with_minimum ? horizon : 0);
  if (with_minimum) loan_schedule_curves(principal, rate, horizon, minimum, at_minimum, nullptr, nullptr);

  s64 step = money_axis_step(principal);
  // Keeps the modulo and the division below from dividing by zero.
  if (step <= 0) step = 1;
  // Rounds the top of the axis up to a whole step. With a principal of 1100 and a step of 250, the
  // remainder is 100 and the top is 1100 + 150 = 1250; a principal already on a step is left as it
  // is.
  const s64 remainder = principal % step;
  s64 top = remainder == 0 ? principal : principal + (step - remainder);
  if (top <= 0) top = step;

  // The extra one is the tick at 0: a top of 1250 with a step of 250 gives 6 ticks, 0 to 1250.
  const s64 y_tick_count = top / step + 1;
  PlotTick* y_ticks = debt_chart_frame_array<PlotTick>(y_tick_count);
  for (s64 i = 0; i < y_tick_count; i++)
    y_ticks[i] = PlotTick{static_cast<f32>(i * step), hud_text("%", i * step)};
  PlotTick* x_ticks = debt_chart_frame_array<PlotTick>(3);
  x_ticks[0] = PlotTick{0, "0"};
  // Position and label use the same whole-number half, so they agree for odd horizons too: 7 days
  // puts the tick "3" at 3, not at 3.5.
  x_ticks[1] = PlotTick{static_cast<f32>(horizon / 2), hud_text("%", horizon / 2)};
  x_ticks[2] = PlotTick{static_cast<f32>(horizon), hud_text("%", horizon)};

  // Sized for the three lines that are always present plus the optional minimum; a further series
  // needs a larger array here.
  PlotSeries* series = debt_chart_frame_array<PlotSeries>(4);
  s64 series_count = 0;
  if (with_minimum) series[series_count++] = PlotSeries{debt_chart_points(at_minimum), DEBT_CHART_MINIMUM_COLOUR, 1.0f};
  series[series_count++] = PlotSeries{debt_chart_points(interest_paid), DEBT_CHART_INTEREST_COLOUR, 2.0f};
  series[series_count++] = PlotSeries{debt_chart_points(principal_paid), DEBT_CHART_PRINCIPAL_COLOUR, 2.0f};
  series[series_count++] = PlotSeries{debt_chart_points(balance), DEBT_CHART_BALANCE_COLOUR, 2.0f};

  // The legend lists the balance first while the series end with it, so an entry is matched to its
  // line by colour and not by index.
  PlotLegendEntry* legend = debt_chart_frame_array<PlotLegendEntry>(4);
  s64 legend_count = 0;
  legend[legend_count++] = PlotLegendEntry{DEBT_CHART_BALANCE_COLOUR, "Balance"};
  legend[legend_count++] = PlotLegendEntry{DEBT_CHART_PRINCIPAL_COLOUR, "Principal paid"};
  legend[legend_count++] = PlotLegendEntry{DEBT_CHART_INTEREST_COLOUR, "Interest paid"};
  if (with_minimum) legend[legend_count++] = PlotLegendEntry{DEBT_CHART_MINIMUM_COLOUR, "At minimum"};

  // Sits on the day axis, at gold 0, where the balance line comes down on the clearing day.
  PlotMarker* marker = debt_chart_frame_array<PlotMarker>(1);
  *marker = PlotMarker{debt_chart_point(schedule.days_to_clear, 0), DEBT_CHART_BALANCE_COLOUR,
                       hud_text("day %", schedule.days_to_clear)};

  Plot plot;
  plot.series = {series, static_cast<size_t>(series_count)};
  plot.markers = {marker, 1};
  plot.legend = {legend, static_cast<size_t>(legend_count)};
  plot.x_min = 0;
  plot.x_max = static_cast<f32>(horizon);
  plot.y_min = 0;
  plot.y_max = static_cast<f32>(top);
  plot.x_ticks = {x_ticks, 3};
  plot.y_ticks = {y_ticks, static_cast<size_t>(y_tick_count)};
  plot.style = PlotStyle{{0.078f, 0.071f, 0.055f, 0.96f}, {0.165f, 0.145f, 0.11f, 1.0f}, {0.91f, 0.886f, 0.839f, 1.0f},
                         {0.604f, 0.573f, 0.529f, 1.0f}, 10, 6};

  ui_label(hud_text("What you owe and what you have paid, by day###%-loan-debt-chart-title", prefix), HUD_WHITE, 0,
           UITextAlignment::LEFT, false);
  ui_graph(hud_text("%-loan-debt-chart", prefix), plot, DEBT_CHART_WIDTH, DEBT_CHART_HEIGHT);

  if (with_minimum) {
    const Loan_Schedule at_minimum_schedule = loan_simulate_schedule(principal, rate, horizon, minimum);
    // The values fill the % marks in order, and the prefix comes last because it belongs to the
    // key after ###. Changing the wording must keep that order.
    ui_label(hud_text("Clears on day % for % gp interest. At the % gp/day minimum instead: day %, % gp "
                      "interest.###%-loan-debt-chart-note",
                      schedule.days_to_clear, schedule.total_interest, minimum, horizon,
                      at_minimum_schedule.total_interest, prefix),
             HUD_WHITE, 0, UITextAlignment::LEFT, false);
  } else {
    ui_label(hud_text("The smallest payment that clears by maturity: day %, % gp interest. Raise it to finish sooner "
                      "and pay less.###%-loan-debt-chart-note",
                      schedule.days_to_clear, schedule.total_interest, prefix),
             HUD_WHITE, 0, UITextAlignment::LEFT, false);
  }
}
