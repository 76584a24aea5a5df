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

// Box test with the edges included, for a = the minimum corner and b = the maximum corner.
bool point_in_box(vec2 p, vec2 a, vec2 b);
// The live quorl nearest to the position within 16 px; of equal distances the last stored.
Quorl* get_quorl_at_world_pos(vec2 pos);

// Once per frame after the UI pass, while PLAYING: the frame's unconsumed presses and the held
// left button drive the tool's gesture; commits go out as game commands.
void update_selection_input();
// The cell under the cursor at the frame's terrain level; at level 0 with a building tool, the
// building's footprint.
void update_hover_square();

// The shell's start-up: the hover square one tile around the origin, the selection box empty.
void set_world_squares();
// The world reset: no tool chosen, and no gesture, box or inspected object left from the old
// world.
void clear_current_ui_action();
void clear_selection_state();
