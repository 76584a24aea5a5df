#pragma once
// The log console: the newest 512 log lines routed to the console, shown in the Diagnostics
// window with section filters.
// State: main thread only, except console_route_log_line, which any thread may call: lines from
// other threads wait on a locked ring until console_frame_start hands them over.
#include <string_view>

#include "engine/array.h"
#include "engine/base.h"
#include "engine/log/log.h"
#include "engine/strings.h"

constexpr s64 CONSOLE_CAPACITY = 512;

// One stored line; the console owns its text.
struct ConsoleLine {
  f64 time = 0;           // seconds since program start when the line arrived
  u64 frame = 0;          // the client's frame counter when it was stored
  u32 section = 0;        // the line's section bits
  u32 destinations = 0;   // the destination bits the logger resolved
  u32 flags = 0;          // the line's Log_Flags
  String text;            // the logger's formatted line, heap-owned (nothing for an empty one)
};

struct Console {
  Array<ConsoleLine> lines;  // oldest first, at most CONSOLE_CAPACITY
  bool auto_scroll = true;
  bool scroll_to_bottom = false;  // a line arrived since the view last went to the bottom
  u32 section_mask = 0xFFFF;      // sections whose lines are shown
  bool show_unsectioned = true;   // show lines without a section
};

// The client's one console, fed by the logger's console sink.
extern Console log_console;

// Sets the initial values and reserves room for CONSOLE_CAPACITY lines.
void init_console(Console& console);
// Stores a copy of the line with its flags, the time and the frame counter.
void console_add_log_line(Console& console, std::string_view text, Log_Info info, u32 destinations);
// Appends, evicting the oldest line when the console is full.
void console_push_line(Console& console, ConsoleLine line);
// Frees the line's text and clears the record.
void console_free_line(ConsoleLine& line);
// Frees every line and the array's storage.
void console_clear(Console& console);

// Draws the panel into the current Dear ImGui window; a child height of 0 fills the rest of it.
void render_console_panel(Console& console, std::string_view title, f32 child_height);
void console_render_filters(Console& console);
void console_filter_checkbox(Console& console, std::string_view label, u32 section_bit);

// The shell's slots for log_console. init_log_console also takes the calling thread as the main
// thread. console_route_log_line stores a main-thread line at once and queues any other; the
// queue keeps the newest CONSOLE_CAPACITY lines, as many as the console could show anyway.
void init_log_console();
void console_route_log_line(std::string_view text, Log_Info info, u32 destinations);
// Appends the queued lines to log_console, oldest first (main thread, at frame start).
void console_frame_start();
