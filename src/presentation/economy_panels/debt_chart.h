#pragma once
// The debt chart of the borrow form: day by day over the horizon, what is still owed and what has
// been paid of principal and of interest, for the chosen daily payment and, for comparison, the
// minimum one; a note under it gives the clear day and the interest.
// State: none; every frame builds its points in the frame's temporary storage. Main thread only.
#include <string_view>

#include "engine/array.h"
#include "engine/base.h"
#include "engine/math.h"

// Appends the H + 1 points (day, gold) of a loan of principal P at R bps over H days paid I a
// day: the balance, and when given, the principal and the interest paid so far. Interest is
// charged on the principal part of the balance; the last day pays everything left.
void loan_schedule_curves(s64 principal, s32 rate_bps, s64 horizon_days, s64 installment, Array<vec2>& balance,
                          Array<vec2>* principal_paid, Array<vec2>* interest_paid);

// The chart's title, graph and note for the form's current values (loan_panel_state); nothing
// when the amount or the horizon is 0 or less.
void loan_debt_curve_ui(std::string_view prefix);
