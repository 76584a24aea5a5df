// A UI test may use the support whose own includes the toolkit could make.
#include "engine/ui/ui_ports.h"
#include "support/fixed_text_measure.h"
