// The log console (see console.h).
#include "presentation/developer_tools/console.h"

#include <cstring>
#include <thread>

#include "engine/memory.h"
#include "engine/thread_safe_ring.h"
#include "engine/timing.h"
#include "imgui.h"
#include "targets/shared/graphical_foundation/client_shell.h"

// Stores the newest log lines and draws them with section filters. A line logged on the main
// thread goes from console_route_log_line straight into log_console; one from another thread waits
// in pending_lines until console_frame_start appends it. Both routes end in console_push_line,
// which evicts the oldest line at capacity. The text is a heap copy that travels with its record,
// and whoever drops the record frees it through console_free_line. init_log_console has to come
// first, as it records the main thread and sets up the ring.
Console log_console;

namespace {

// Lines logged off the main thread, their texts already on the heap; the frame is filled in when
// they are stored.
Thread_Safe_Ring<ConsoleLine, CONSOLE_CAPACITY> pending_lines;
// Until init_log_console runs, this equals no running thread's id.
std::thread::id console_main_thread;

// Runs on the logging thread, so it leaves frame at 0 for the main thread to fill in.
ConsoleLine make_console_line(std::string_view text, Log_Info info, u32 destinations) {
  ConsoleLine line;
  line.time = seconds_since_init();
  // A result of 0 marks the line as unsectioned, which the filters treat separately.
  line.section = info.user_flags & LOG_SUBSYSTEM_MASK;
  line.destinations = destinations;
  line.flags = info.common_flags;
  // The heap is needed because the record outlives the caller's text and console_free_line
  // releases it there.
  line.text = string_copy(string_view_of(text), heap_allocator());
  return line;
}

}  // namespace

void init_console(Console& console) {
  if (!console.lines.allocator.allocate) console.lines.allocator = heap_allocator();
  // The check lets a repeated call keep the storage and lines already there.
  if (console.lines.allocated < CONSOLE_CAPACITY) array_reserve_exact(console.lines, CONSOLE_CAPACITY);
  console.auto_scroll = true;
  console.scroll_to_bottom = false;
  console.section_mask = 0xFFFF;
  console.show_unsectioned = true;
}

void console_add_log_line(Console& console, std::string_view text, Log_Info info, u32 destinations) {
  ConsoleLine line = make_console_line(text, info, destinations);
  line.frame = frame_number;
  console_push_line(console, line);
}

void console_push_line(Console& console, ConsoleLine line) {
  if (console.lines.count >= CONSOLE_CAPACITY) {
    console_free_line(console.lines[0]);
    // With 512 lines, slot 0 is freed, the other 511 move down one and the add below restores 512.
    // The ranges overlap, hence memmove; the text pointers move along with their records.
    std::memmove(static_cast<void*>(console.lines.data), console.lines.data + 1,
                 size_t(console.lines.count - 1) * sizeof(ConsoleLine));
    console.lines.count--;
  }
  // A console that was never initialised still keeps its storage off the frame arena.
  if (!console.lines.allocator.allocate) console.lines.allocator = heap_allocator();
  array_add(console.lines, line);
  // Set even with auto-scroll off, so ticking the box later still jumps to the newest line.
  console.scroll_to_bottom = true;
}

void console_free_line(ConsoleLine& line) {
  heap_allocator().free(line.text.data, size_t(line.text.count));
  // Clearing the record leaves no pointer to the freed text behind.
  line = ConsoleLine{};
}

void console_clear(Console& console) {
  // The texts go first, while the records that point to them can still be read.
  for (ConsoleLine& line : console.lines) console_free_line(line);
  array_free(console.lines);
}

void render_console_panel(Console& console, std::string_view title, f32 child_height) {
  ImGui::TextUnformatted(tprint("%: % / %", title, console.lines.count, CONSOLE_CAPACITY).c_str());
  ImGui::SameLine();
  if (ImGui::Button("Clear")) console_clear(console);
  ImGui::SameLine();
  ImGui::Checkbox("Auto-scroll", &console.auto_scroll);
  ImGui::Separator();
  console_render_filters(console);
  ImGui::Separator();

  ImGui::BeginChild("ConsoleScrolling", ImVec2(0, child_height), true, ImGuiWindowFlags_HorizontalScrollbar);
  for (const ConsoleLine& line : console.lines) {
    // One shared bit is enough: section 0b0110 shows under mask 0b0100. Section 0 could never pass
    // that test, so it has its own switch.
    const bool visible = line.section == 0 ? console.show_unsectioned : (line.section & console.section_mask) != 0;
    if (!visible) continue;
    const std::string_view text = line.text.view();
    // Passing both ends prints the text as it is, percent signs included.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  // Scrolling once per arrival lets the user scroll back in between. It must follow the last line,
  // since it targets the current cursor position.
  if (console.auto_scroll && console.scroll_to_bottom) {
    ImGui::SetScrollHereY(1.0f);
    console.scroll_to_bottom = false;
  }
  ImGui::EndChild();
}

void console_render_filters(Console& console) {
  if (ImGui::Button("All")) {
    console.section_mask = 0xFFFF;
    console.show_unsectioned = true;
  }
  ImGui::SameLine();
  if (ImGui::Button("None")) {
    console.section_mask = 0;
    console.show_unsectioned = false;
  }

  struct Filter_Box {
    const char* label;
    u32 bit;
  };
  static constexpr Filter_Box FIRST_ROW[] = {
      {"Font", Log_Subsystem::FONT},       {"Renderer", Log_Subsystem::RENDERER}, {"Shader", Log_Subsystem::SHADER},
      {"Network", Log_Subsystem::NETWORK}, {"UI", Log_Subsystem::UI},             {"Content", Log_Subsystem::CONTENT},
  };
  static constexpr Filter_Box SECOND_ROW[] = {
      {"Database", Log_Subsystem::DATABASE}, {"Tasks", Log_Subsystem::TASKS}, {"Perf", Log_Subsystem::PERF},
      {"Items", Log_Subsystem::ITEMS},       {"Build", Log_Subsystem::BUILD}, {"Test", Log_Subsystem::TEST},
      {"Pathfinding", Log_Subsystem::PATHFINDING},
  };
  // The audio and Economy sections have no box: only "All" and "None" change them.
  for (const Filter_Box& box : FIRST_ROW) {
    // The address test finds the row's first box, so the loop has to iterate by reference.
    if (&box != FIRST_ROW) ImGui::SameLine();
    console_filter_checkbox(console, box.label, box.bit);
  }
  for (const Filter_Box& box : SECOND_ROW) {
    if (&box != SECOND_ROW) ImGui::SameLine();
    console_filter_checkbox(console, box.label, box.bit);
  }
  ImGui::Checkbox("No subsystem", &console.show_unsectioned);
}

void console_filter_checkbox(Console& console, std::string_view label, u32 section_bit) {
  bool checked = (console.section_mask & section_bit) != 0;
  // Dear ImGui needs a terminated label, which a string_view doesn't promise.
  if (ImGui::Checkbox(temporary_copy(label).data(), &checked)) {
    if (checked) console.section_mask |= section_bit;
    else console.section_mask &= ~section_bit;
  }
}

void init_log_console() {
  console_main_thread = std::this_thread::get_id();
  // A second call must not reset a ring that may hold queued lines.
  if (!pending_lines.initialized) thread_safe_ring_init(pending_lines);
  init_console(log_console);
}

void console_route_log_line(std::string_view text, Log_Info info, u32 destinations) {
  if (std::this_thread::get_id() == console_main_thread) {
    console_add_log_line(log_console, text, info, destinations);
    return;
  }
  // The console is not locked: another thread's line waits for the main thread. When the queue
  // is full its oldest line goes, as the console itself would evict it on the hand-over.
  ConsoleLine line = make_console_line(text, info, destinations);
  // Taken after the text is copied, so the heap work for the new line stays outside the lock.
  std::lock_guard lock(pending_lines.mutex);
  ConsoleLine dropped;
  if (pending_lines.count == pending_lines.capacity && thread_safe_ring_try_pop_locked(pending_lines, dropped)) {
    console_free_line(dropped);
  }
  thread_safe_ring_try_push_locked(pending_lines, line);
}

void console_frame_start() {
  std::lock_guard lock(pending_lines.mutex);
  ConsoleLine line;
  while (thread_safe_ring_try_pop_locked(pending_lines, line)) {
    // This is the hand-over's frame, while time still tells when the line was logged. A queued
    // line can therefore sit below a main-thread line with a later time.
    line.frame = frame_number;
    console_push_line(log_console, line);
  }
}
