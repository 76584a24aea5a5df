#pragma once
// Which exchange's window is open: its block id and tile (0: none), opened by a world click and
// closed by the window, the HUD or another click.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

extern u64 exchange_view_id;
extern vec2l exchange_view_pos;

// Opens the window on an exchange block (the same one again: nothing).
void open_exchange_view(Exchange* exchange);
// Closes the window if one is open.
void close_exchange_view();
