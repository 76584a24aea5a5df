#pragma once
// The windows of what the player clicked in the world: the selected workshop's craft orders (add
// one of each of its recipes, cancel an order) and the selected quorl's information sheet. Each
// clears its selection when its object is gone or destroyed, or when the player closes it.
// State: main thread only, inside the HUD's frame.

// Declared while inspected_workshop_id is not 0.
void workshop_window_ui();
// Declared while inspected_quorl_id is not 0.
void quorl_window_ui();
