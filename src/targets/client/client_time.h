#pragma once
// The client's running time in seconds: the sum of the frame durations, each capped at 0.25 s,
// advanced by the frame loop at frame start. Panels stamp their requests and receipts with it.
// State: main thread only.
#include "engine/base.h"

extern f64 client_time;
