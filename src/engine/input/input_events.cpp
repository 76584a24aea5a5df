// The frame's input-event queue.
// State: main thread only.
#include "engine/input/input_events.h"

std::vector<Input_Event> input_events;
