// The borrow form's debt chart (see debt_chart.h).
#include "presentation/economy_panels/debt_chart.h"
