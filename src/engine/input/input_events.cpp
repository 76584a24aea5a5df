// The frame's input-event queue.
// State: main thread only.
#include "engine/input/input_events.h"

std::vector<InputEvent> input_events;
