#pragma once
// The player's gestures in the world turned into game commands: the tool the HUD chose, what a
// click inspects, the box and square being dragged and the hover square the render pass draws.
// State: main thread only; zero at start, kept for the whole run.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/ui/ui_ports.h"
#include "generated/records.h"

extern UI_Selected_Tool selected_tool;   // written by the HUD only while its action is NONE
extern const Type_Info* trade_run_item;  // what a trade run sells (an item kind)
extern u64 inspected_quorl_id;           // 0: none
extern u64 inspected_workshop_id;        // 0: none
extern vec2l inspected_workshop_tile;
extern bool selecting;  // a drag gesture is under way
extern vec2 drag_start, drag_end;
extern vec2 selection_box_min, selection_box_max;  // world px
extern vec2l square_start_tile, square_end_tile;
extern vec2 hover_square_min, hover_square_max;  // world px

// The local player's record exists and its starting bundle was not issued yet.
bool starter_sequence_active();
