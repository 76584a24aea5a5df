// The borrow form's debt chart: the day-by-day curves of a loan's servicing (interest on the
// principal part only, the last day paying everything), and the chart the graph widget keeps for
// the form's values: series, legend, marker, axes, style and the note.
#include "presentation/economy_panels/debt_chart.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/ui/ui_fixture.h"
#include "game/domain/loan_arithmetic.h"
#include "targets/client/stores/panel_states.h"

namespace debt_chart_test {
namespace {

using namespace ui_testing;

using Points = std::vector<std::pair<f32, f32>>;

// Copies the points into pairs, which compare with == and which gtest can print. The result owns
// its data, so the source array may be freed afterwards.
Points points_of(std::span<const vec2> points) {
  Points out;
  for (vec2 p : points) out.emplace_back(p.x, p.y);
  return out;
}

// Day i paired with f(i) for i = 0..H.
template <typename F>
Points by_day(s64 horizon, F f) {
  Points out;
  // The end is included, so a horizon of 10 gives 11 points, day 0 being the state before any
  // payment.
  for (s64 i = 0; i <= horizon; i++) out.emplace_back(static_cast<f32>(i), static_cast<f32>(f(i)));
  return out;
}

struct Curves {
  Points balance, principal_paid, interest_paid;
};

// The rate is in basis points for the whole horizon, not per year or per day: 10000 at 1000 over
// 10 days earns 1000 in all, 100 a day.
Curves curves(s64 principal, s32 rate, s64 horizon, s64 installment) {
  Array<vec2> balance, principal_paid, interest_paid;
  loan_schedule_curves(principal, rate, horizon, installment, balance, &principal_paid, &interest_paid);
  // The points must be copied out before the arrays are freed below, since the spans only refer to
  // the arrays' memory.
  Curves out{points_of({balance.data, size_t(balance.count)}),
             points_of({principal_paid.data, size_t(principal_paid.count)}),
             points_of({interest_paid.data, size_t(interest_paid.count)})};
  array_free(balance);
  array_free(principal_paid);
  array_free(interest_paid);
  return out;
}

// Spreads a colour into a vector so that a failed comparison prints all four components. The
// comparison is exact, with no tolerance.
std::vector<f32> rgba(vec4 c) { return {c.x, c.y, c.z, c.w}; }

// At rate 0, ten payments of 10 clear exactly 100 on the last day, so nothing is left over for a
// larger final payment.
TEST(Loan_Schedule_Curves, WithoutInterestTheBalanceFallsByThePaymentToZero) {
  const Curves c = curves(100, 0, 10, 10);
  EXPECT_EQ(c.balance, by_day(10, [](s64 i) { return 100 - 10 * i; }));
  EXPECT_EQ(c.principal_paid, by_day(10, [](s64 i) { return 10 * i; }));
  EXPECT_EQ(c.interest_paid, by_day(10, [](s64) { return 0; }));
}

TEST(Loan_Schedule_Curves, TheLastDayPaysEverythingAndAPaymentNeverExceedsTheBalance) {
  // 1 gp a day for 5 days: the fifth day pays the 96 left.
  EXPECT_EQ(curves(100, 0, 5, 1).balance, (Points{{0, 100}, {1, 99}, {2, 98}, {3, 97}, {4, 96}, {5, 0}}));
  // 500 gp a day on 100 gp: paid off on day 1, then flat.
  const Curves big = curves(100, 0, 4, 500);
  // The payment is capped at what is owed: 500 against 100 pays 100, and principal paid stays at
  // 100 instead of growing by 500 a day. The curve still runs to the horizon with flat points.
  EXPECT_EQ(big.balance, (Points{{0, 100}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  EXPECT_EQ(big.principal_paid, (Points{{0, 0}, {1, 100}, {2, 100}, {3, 100}, {4, 100}}));
  // Nothing paid until the last day: all of it then, interest and principal.
  const Curves none = curves(10000, 1000, 10, 0);
  // Ten days at 100 each make 1000 of interest, so the last day pays 11000: 1000 counts as
  // interest and 10000 as principal.
  EXPECT_EQ(none.balance.back(), (std::pair<f32, f32>{10, 0}));
  EXPECT_EQ(none.interest_paid.back(), (std::pair<f32, f32>{10, 1000}));
  EXPECT_EQ(none.principal_paid.back(), (std::pair<f32, f32>{10, 10000}));
}

// 10000 gp at 1000 bps over 10 days: 100 a day on the principal. Unpaid interest earns none:
// charged on the whole 10100 the second day would be 101.
TEST(Loan_Schedule_Curves, InterestRunsOnThePrincipalPartAndIsPaidFirst) {
  const Curves unpaid = curves(10000, 1000, 10, 0);
  // The balance includes accrued interest that is still unpaid, so it rises above the principal,
  // by an even 100 a day.
  EXPECT_EQ(Points(unpaid.balance.begin(), unpaid.balance.begin() + 4),
            (Points{{0, 10000}, {1, 10100}, {2, 10200}, {3, 10300}}));
  EXPECT_EQ(Points(unpaid.principal_paid.begin(), unpaid.principal_paid.begin() + 3),
            (Points{{0, 0}, {1, 0}, {2, 0}}));

  // 110 a day on 1000 gp at 1000 bps: day 1 accrues 10, pays it and 100 of principal; day 2
  // accrues 9 on the 900 left.
  const Curves paying = curves(1000, 1000, 10, 110);
  // Day 1: 1000 + 10 - 110 = 900. Day 2: 900 + 9 - 110 = 799. Interest paid is then 10 + 9 = 19
  // and principal paid 100 + 101 = 201, which together make the two payments of 110.
  EXPECT_EQ(Points(paying.balance.begin(), paying.balance.begin() + 3), (Points{{0, 1000}, {1, 900}, {2, 799}}));
  EXPECT_EQ(Points(paying.interest_paid.begin(), paying.interest_paid.begin() + 3), (Points{{0, 0}, {1, 10}, {2, 19}}));
  EXPECT_EQ(Points(paying.principal_paid.begin(), paying.principal_paid.begin() + 3),
            (Points{{0, 0}, {1, 100}, {2, 201}}));
  EXPECT_EQ(paying.balance.size(), 11u);
}

TEST(Loan_Schedule_Curves, AHorizonOfZeroGivesTheStartingPointOnlyAndOptionalArraysStayOptional) {
  Array<vec2> balance;
  // With a horizon of 0 there is no day to spread the interest over, so the call must return just
  // the starting point. Both optional outputs are null here.
  loan_schedule_curves(250, 700, 0, 10, balance, nullptr, nullptr);
  EXPECT_EQ(points_of({balance.data, size_t(balance.count)}), (Points{{0, 250}}));
  array_free(balance);
  Array<vec2> interest;
  // The optional outputs are independent: principal is left out while interest is asked for. The
  // loan is paid off on day 2, yet both arrays hold four points, for days 0 to 3.
  loan_schedule_curves(100, 0, 3, 50, balance, nullptr, &interest);
  EXPECT_EQ(balance.count, 4);
  EXPECT_EQ(interest.count, 4);
  array_free(balance);
  array_free(interest);
}

// Draws the chart through the real form state. loan_panel_state is a global shared with other
// tests, so it is reset both before and after each one.
class Debt_Chart_Test : public UI_Draw_Test {
 protected:
  void SetUp() override {
    UI_Draw_Test::SetUp();
    loan_panel_state = LoanPanelState{};
  }
  void TearDown() override {
    loan_panel_state = LoanPanelState{};
    UI_Draw_Test::TearDown();
  }
  // The form's values, then one frame of the chart inside a root.
  void chart(s64 principal, s64 rate, s64 horizon, s64 installment) {
    // loan_debt_curve_ui takes only an id prefix and reads the loan from the panel state, so the
    // values must be set before the frame is drawn.
    loan_panel_state.amount = principal;
    loan_panel_state.rate_bps = rate;
    loan_panel_state.horizon_days = horizon;
    loan_panel_state.installment = installment;
    frame([] {
      ui_begin("chart-root", {0, 0});
      loan_debt_curve_ui("t");
      ui_end();
    });
  }
  // Node ids carry the name of the root they are drawn in, hence the suffix. A node left from an
  // earlier frame is reported as null, so a chart that is no longer drawn counts as absent.
  static const Rect* part(std::string_view id) {
    const Rect* rect = node(std::string(id) + "-chart-root");
    return rect && rect->last_frame == ui_frame_number ? rect : nullptr;
  }
  // Points into the graph node itself and is null when no chart was drawn. Fetch it again after
  // each chart() call, since the spec belongs to the frame just drawn.
  static const Plot* plot() {
    const Rect* graph = part("t-loan-debt-chart");
    return graph ? &graph->graph_spec : nullptr;
  }
  // A missing node gives a text that names the id, so a failed comparison shows which part was not
  // drawn.
  static std::string text(std::string_view id) {
    const Rect* rect = part(id);
    return rect ? std::string(rect->text) : "<no node " + std::string(id) + ">";
  }
  static std::vector<std::pair<f32, std::string>> ticks(std::span<const PlotTick> list) {
    std::vector<std::pair<f32, std::string>> out;
    for (const PlotTick& t : list) out.emplace_back(t.at, std::string(t.label));
    return out;
  }
};

// Expected colours, written as literals and compared exactly, so changing a colour in the chart
// fails these tests until it is changed here too.
const vec4 BALANCE{0.749f, 0.541f, 0.165f, 1.0f};
const vec4 PRINCIPAL{0.098f, 0.62f, 0.439f, 1.0f};
const vec4 INTEREST{0.565f, 0.522f, 0.914f, 1.0f};
const vec4 MINIMUM{0.42f, 0.396f, 0.353f, 1.0f};

TEST_F(Debt_Chart_Test, AtTheMinimumPaymentTheChartHasThreeSeriesAndTheSmallestPaymentNote) {
  // Checks the premise: 100 over 10 days without interest needs 10 a day. If the minimum were
  // lower, the payment of 10 would be above it and the chart would gain a fourth series.
  ASSERT_EQ(loan_minimum_installment(100, 0, 10), 10);
  chart(100, 0, 10, 10);
  EXPECT_EQ(text("t-loan-debt-chart-title"), "What you owe and what you have paid, by day");
  const Plot* p = plot();
  ASSERT_NE(p, nullptr);
  const Rect* graph = part("t-loan-debt-chart");
  // The node's size includes margin and padding on both sides, so twice their sum is taken off to
  // get the plot's own area.
  const f32 spacing = 2 * (graph->margin + graph->padding);
  EXPECT_EQ(graph->size.x - spacing, 372);
  EXPECT_EQ(graph->size.y - spacing, 152);

  ASSERT_EQ(p->series.size(), 3u) << "no \"At minimum\" series";
  // The series run interest, principal, balance, the reverse of the legend order checked below, so
  // an index into one list does not fit the other.
  EXPECT_EQ(rgba(p->series[0].colour), rgba(INTEREST));
  EXPECT_EQ(rgba(p->series[1].colour), rgba(PRINCIPAL));
  EXPECT_EQ(rgba(p->series[2].colour), rgba(BALANCE));
  for (const PlotSeries& s : p->series) EXPECT_EQ(s.line_width, 2.0f);
  EXPECT_EQ(points_of(p->series[0].points), by_day(10, [](s64) { return 0; }));
  EXPECT_EQ(points_of(p->series[1].points), by_day(10, [](s64 i) { return 10 * i; }));
  EXPECT_EQ(points_of(p->series[2].points), by_day(10, [](s64 i) { return 100 - 10 * i; }));

  std::vector<std::string> legend;
  for (const PlotLegendEntry& e : p->legend) legend.emplace_back(e.label);
  EXPECT_EQ(legend, (std::vector<std::string>{"Balance", "Principal paid", "Interest paid"}));
  ASSERT_EQ(p->legend.size(), 3u);
  EXPECT_EQ(rgba(p->legend[0].colour), rgba(BALANCE));
  EXPECT_EQ(rgba(p->legend[1].colour), rgba(PRINCIPAL));
  EXPECT_EQ(rgba(p->legend[2].colour), rgba(INTEREST));

  ASSERT_EQ(p->markers.size(), 1u);
  // The marker sits on the day the loan is cleared, where the balance curve reaches 0.
  EXPECT_EQ((std::pair<f32, f32>{p->markers[0].at.x, p->markers[0].at.y}), (std::pair<f32, f32>{10, 0}));
  EXPECT_EQ(p->markers[0].label, "day 10");
  EXPECT_EQ(rgba(p->markers[0].colour), rgba(BALANCE));

  EXPECT_EQ(p->x_min, 0);
  EXPECT_EQ(p->x_max, 10);
  EXPECT_EQ(p->y_min, 0);
  EXPECT_EQ(p->y_max, 100);
  // The x axis has three ticks: the start, the middle and the horizon.
  EXPECT_EQ(ticks(p->x_ticks), (std::vector<std::pair<f32, std::string>>{{0, "0"}, {5, "5"}, {10, "10"}}));
  EXPECT_EQ(ticks(p->y_ticks),
            (std::vector<std::pair<f32, std::string>>{{0, "0"}, {25, "25"}, {50, "50"}, {75, "75"}, {100, "100"}}));
  EXPECT_EQ(rgba(p->style.surface), (std::vector<f32>{0.078f, 0.071f, 0.055f, 0.96f}));
  EXPECT_EQ(rgba(p->style.grid), (std::vector<f32>{0.165f, 0.145f, 0.11f, 1.0f}));
  EXPECT_EQ(rgba(p->style.text), (std::vector<f32>{0.91f, 0.886f, 0.839f, 1.0f}));
  EXPECT_EQ(rgba(p->style.muted), (std::vector<f32>{0.604f, 0.573f, 0.529f, 1.0f}));
  EXPECT_EQ(p->style.font_pt, 10);
  EXPECT_EQ(p->style.label_gap, 6);

  EXPECT_EQ(text("t-loan-debt-chart-note"),
            "The smallest payment that clears by maturity: day 10, 0 gp interest. Raise it to finish sooner and pay "
            "less.");

  // The plot draws after the declarations from arrays the frame still holds.
  s64 clipped_lines = 0;
  // Only line commands with clipping enabled are counted, so lines drawn without a clip cannot
  // satisfy the check.
  for (const RenderCommand& c : draw())
    if (c.kind == static_cast<u8>(RenderCommandKind::Line) && c.clip.enabled) clipped_lines++;
  EXPECT_GT(clipped_lines, 0);
}

TEST_F(Debt_Chart_Test, APaymentAboveTheMinimumAddsTheAtMinimumCurveFirstAndComparesInTheNote) {
  const s64 rate = 600;
  const s64 minimum = loan_minimum_installment(1000, rate, 20);
  // Twice the minimum gives a payment above it that also clears before day 20, so the two curves
  // and the two halves of the note differ.
  const s64 pay = minimum * 2;
  chart(1000, rate, 20, pay);
  const Plot* p = plot();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->series.size(), 4u);
  // The extra curve goes in at index 0 and moves the others up by one, so the balance is now at
  // index 3. In the legend the same curve comes last.
  EXPECT_EQ(rgba(p->series[0].colour), rgba(MINIMUM));
  EXPECT_EQ(p->series[0].line_width, 1.0f);
  EXPECT_EQ(rgba(p->series[3].colour), rgba(BALANCE));
  Array<vec2> at_minimum;
  // The expected curve is computed anew with the same loan and only the payment lowered to the
  // minimum.
  loan_schedule_curves(1000, rate, 20, minimum, at_minimum, nullptr, nullptr);
  EXPECT_EQ(points_of(p->series[0].points), points_of({at_minimum.data, size_t(at_minimum.count)}));
  array_free(at_minimum);
  ASSERT_EQ(p->legend.size(), 4u);
  EXPECT_EQ(p->legend[3].label, "At minimum");
  EXPECT_EQ(rgba(p->legend[3].colour), rgba(MINIMUM));

  const Loan_Schedule chosen = loan_simulate_schedule(1000, rate, 20, pay);
  const Loan_Schedule slowest = loan_simulate_schedule(1000, rate, 20, minimum);
  // Guards the comparison: if the chosen payment also took all 20 days, the marker and the note
  // could not show which schedule they were taken from.
  ASSERT_LT(chosen.days_to_clear, 20);
  EXPECT_EQ(p->markers[0].label, tprint("day %", chosen.days_to_clear));
  EXPECT_EQ(text("t-loan-debt-chart-note"),
            tprint("Clears on day % for % gp interest. At the % gp/day minimum instead: day 20, % gp interest.",
                   chosen.days_to_clear, chosen.total_interest, minimum, slowest.total_interest));
}

// The y axis: the money step for P, the top P rounded up to it, ticks every step up to the top.
TEST_F(Debt_Chart_Test, TheYAxisStepsByThePrincipal) {
  struct Case {
    s64 principal, step, top;
  };
  // The step grows with the principal so that at most four steps fit in each case. 40 takes four
  // steps of 10, but 41 moves to steps of 25 and a top of 50. 100001 moves to 50000 and rounds up
  // to 150000.
  const Case cases[] = {{1, 10, 10},           {40, 10, 40},          {41, 25, 50},
                        {100000, 25000, 100000}, {100001, 50000, 150000}, {999, 250, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.principal);
    chart(c.principal, 0, 10, loan_minimum_installment(c.principal, 0, 10));
    const Plot* p = plot();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->y_max, static_cast<f32>(c.top));
    // One more tick than there are steps, because 0 has a tick too: a top of 50 in steps of 25
    // gives 0, 25 and 50.
    ASSERT_EQ(p->y_ticks.size(), static_cast<size_t>(c.top / c.step + 1));
    for (size_t i = 0; i < p->y_ticks.size(); i++) {
      EXPECT_EQ(p->y_ticks[i].at, static_cast<f32>(s64(i) * c.step));
      EXPECT_EQ(p->y_ticks[i].label, tprint("%", s64(i) * c.step));
    }
  }
}

TEST_F(Debt_Chart_Test, NoPrincipalOrNoHorizonDrawsNothing) {
  struct Case {
    s64 principal, horizon;
  };
  // Each case has one value that is zero or negative while the other is valid, so each condition
  // is tested alone. The title and the note must be gone as well as the graph.
  for (const Case& c : {Case{0, 10}, Case{-5, 10}, Case{100, 0}, Case{100, -1}}) {
    SCOPED_TRACE(testing::Message() << c.principal << " over " << c.horizon);
    chart(c.principal, 500, c.horizon, 10);
    EXPECT_EQ(part("t-loan-debt-chart-title"), nullptr);
    EXPECT_EQ(part("t-loan-debt-chart"), nullptr);
    EXPECT_EQ(part("t-loan-debt-chart-note"), nullptr);
  }
  chart(100, 500, 7, 20);
  EXPECT_NE(part("t-loan-debt-chart"), nullptr) << "the same fixture does show a chart";
  // An odd horizon has its middle tick rounded down to a whole day: 7 / 2 gives 3.
  EXPECT_EQ(ticks(plot()->x_ticks), (std::vector<std::pair<f32, std::string>>{{0, "0"}, {3, "3"}, {7, "7"}}));
}

}  // namespace
}  // namespace debt_chart_test
