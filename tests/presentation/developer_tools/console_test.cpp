// The log console: its store of the newest lines, the panel's header, buttons and filters as
// Dear ImGui draws them without a window, and the lines the logger hands it from any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/log.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "networking/packet_diagnostics.h"
#include "presentation/developer_tools/console.h"
#include "presentation/developer_tools/developer_tools.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace console_test {

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) count++;
  return count;
}

void add_line(Console& console, const std::string& text, u32 user_flags = 0) {
  console_add_log_line(console, text, Log_Info{0, user_flags}, LOG_TO_CONSOLE);
}

class Console_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    context = create_headless_imgui_context(ImVec2(1600, 900));
    init_console(console);
  }
  void TearDown() override {
    console_clear(console);
    ImGui::DestroyContext(context);
  }

  // One frame of the panel in a fixed window; `before` runs inside the window first. Returns the
  // text the frame drew.
  template <typename F>
  std::string frame(F before) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1500, 400));
    ImGui::Begin("Diagnostics");
    before();
    ImGui::LogToBuffer();
    render_console_panel(console, "Log messages", 200);
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    return text;
  }
  std::string frame() {
    return frame([] {});
  }
  // Presses the button or toggles the check box `label` as Dear ImGui's remote activation does.
  std::string click(const char* label) {
    frame([&] { ImGui::ActivateItem(ImGui::GetID(label)); });
    return frame();
  }
  ImGuiWindow* scrolling_region() {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string(window->Name).find("ConsoleScrolling") != std::string::npos) return window;
    }
    return nullptr;
  }

  ImGuiContext* context = nullptr;
  Console console;
};

// The 513th line evicts the oldest; after 600 the lines 89..600 are left in order and the header
// counts 512 of 512. Each line keeps its own copy of the text and the flags it arrived with.
TEST_F(Console_Test, KeepsTheNewest512LinesInOrder) {
  for (int i = 1; i <= 600; i++) add_line(console, "line " + std::to_string(i) + "\n");
  ASSERT_EQ(console.lines.count, 512);
  for (s64 i = 0; i < console.lines.count; i++) {
    ASSERT_EQ(console.lines[i].text.view(), "line " + std::to_string(89 + i) + "\n") << i;
  }
  const std::string text = frame();
  EXPECT_NE(text.find("Log messages: 512 / 512"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "line 88\n"), 0u);
  EXPECT_EQ(occurrences(text, "line 600\n"), 1u);

  std::string source = "[Info] [Network] packet\n";
  console_add_log_line(console, source, Log_Info{Log_Flags::VERY_VERBOSE_ONLY, LOG_TO_CONSOLE | Log_Subsystem::NETWORK},
                       LOG_TO_CONSOLE);
  source[1] = 'X';
  const ConsoleLine& last = console.lines[console.lines.count - 1];
  EXPECT_EQ(last.text.view(), "[Info] [Network] packet\n");
  EXPECT_EQ(last.section, Log_Subsystem::NETWORK);
  EXPECT_EQ(last.destinations, LOG_TO_CONSOLE);
  EXPECT_EQ(last.flags, Log_Flags::VERY_VERBOSE_ONLY);
  EXPECT_EQ(last.frame, frame_number);
  EXPECT_EQ(console.lines[0].text.view(), "line 90\n");
}

// "Clear" empties the console and releases its storage; the next line counts 1. An empty text is
// stored and counted without an allocation.
TEST_F(Console_Test, ClearEmptiesAndEmptyTextsAreKept) {
  for (int i = 0; i < 5; i++) add_line(console, "before clear\n");
  click("Clear");
  std::string text = frame();
  EXPECT_EQ(console.lines.count, 0);
  EXPECT_EQ(console.lines.data, nullptr);
  EXPECT_NE(text.find("Log messages: 0 / 512"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "before clear"), 0u);

  add_line(console, "after clear\n");
  text = frame();
  EXPECT_NE(text.find("Log messages: 1 / 512"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "after clear"), 1u);

  add_line(console, "");
  ASSERT_EQ(console.lines.count, 2);
  EXPECT_EQ(console.lines[1].text.data, nullptr);
  EXPECT_EQ(console.lines[1].text.count, 0);
  text = frame();
  EXPECT_NE(text.find("Log messages: 2 / 512"), std::string::npos) << text;
}

// Which lines the filters show: one line per section kind, the clicks from the initial state,
// and the lines left visible. Hidden lines stay stored and counted.
TEST_F(Console_Test, FiltersShowLinesBySection) {
  add_line(console, "unsectioned\n", 0);
  add_line(console, "network-ui\n", Log_Subsystem::NETWORK | Log_Subsystem::UI);
  add_line(console, "font\n", Log_Subsystem::FONT);
  add_line(console, "audio\n", Log_Subsystem::AUDIO);
  add_line(console, "economy\n", Log_Subsystem::ECONOMY);
  const std::vector<std::string> all = {"unsectioned", "network-ui", "font", "audio", "economy"};
  struct Case {
    const char* name;
    std::vector<const char*> clicks;
    std::vector<std::string> visible;
    u32 mask;
  };
  const Case cases[] = {
      {"initially everything", {}, all, 0xFFFF},
      {"without No subsystem", {"No subsystem"}, {"network-ui", "font", "audio", "economy"}, 0xFFFF},
      {"None hides all", {"None"}, {}, 0},
      {"Network alone", {"None", "Network"}, {"network-ui"}, Log_Subsystem::NETWORK},
      {"UI alone", {"None", "UI"}, {"network-ui"}, Log_Subsystem::UI},
      {"No subsystem alone", {"None", "No subsystem"}, {"unsectioned"}, 0},
      {"Font unchecked", {"Font"}, {"unsectioned", "network-ui", "audio", "economy"}, 0xFFFF & ~Log_Subsystem::FONT},
      {"All after None", {"None", "All"}, all, 0xFFFF},
  };
  for (const Case& c : cases) {
    init_console(console);
    std::string text = frame();
    for (const char* label : c.clicks) text = click(label);
    EXPECT_EQ(console.section_mask, c.mask) << c.name;
    EXPECT_NE(text.find("Log messages: 5 / 512"), std::string::npos) << c.name << ": " << text;
    for (const std::string& line : all) {
      const bool expected = std::find(c.visible.begin(), c.visible.end(), line) != c.visible.end();
      EXPECT_EQ(occurrences(text, line + "\n"), expected ? 1u : 0u) << c.name << ": " << line;
    }
  }
}

// With "Auto-scroll" off new lines leave the view where it is; switching it on goes to the newest
// line at the next draw.
TEST_F(Console_Test, AutoScrollFollowsTheNewestLine) {
  click("Auto-scroll");
  ASSERT_FALSE(console.auto_scroll);
  for (int i = 0; i < 60; i++) add_line(console, "scroll " + std::to_string(i) + "\n");
  for (int i = 0; i < 3; i++) frame();
  ImGuiWindow* region = scrolling_region();
  ASSERT_NE(region, nullptr);
  ASSERT_GT(region->ScrollMax.y, 0);
  EXPECT_EQ(region->Scroll.y, 0);
  EXPECT_TRUE(console.scroll_to_bottom);

  click("Auto-scroll");
  ASSERT_TRUE(console.auto_scroll);
  frame();
  EXPECT_FALSE(console.scroll_to_bottom);
  EXPECT_EQ(region->Scroll.y, region->ScrollMax.y);
}

// The shell's slots as the developer tools fill them, fed by the logger's console sink.
class Console_Routing_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    install_developer_tools();
    client_hooks.init_console();
    log_console_sink = [](std::string_view line, Log_Info info, u32 destinations) {
      client_hooks.console_add_log_line(line, info, destinations);
    };
  }
  void TearDown() override {
    console_clear(log_console);
    client_hooks = saved_hooks;
  }

  Client_Hooks saved_hooks = client_hooks;
  Captured_Log log{VERY_VERBOSE};
};

// Only lines whose destinations name the console arrive, whatever their level; the packet
// diagnostic is one of them.
TEST_F(Console_Routing_Test, OnlyLinesRoutedToTheConsoleArrive) {
  log_info(Log_Subsystem::NETWORK, "plain info");
  log_error(Log_Subsystem::NETWORK, "plain error");
  log_message(Log_Flags::ERROR, LOG_TO_TERMINAL | LOG_TO_FILE, "error to the terminal and file");
  log_very_verbose(Log_Subsystem::NETWORK, "very verbose to the default places");
  EXPECT_EQ(log_console.lines.count, 0);

  const u8 packet[3] = {1, 2, 3};
  log_packet_diagnostic("IN", 2, packet, 3);
  log_message(Log_Flags::WARNING, LOG_TO_CONSOLE, "warning to the console");
  ASSERT_EQ(log_console.lines.count, 2);
  const ConsoleLine& diagnostic = log_console.lines[0];
  EXPECT_NE(diagnostic.text.view().find("IN channel=2 bytes=3"), std::string_view::npos) << diagnostic.text.view();
  EXPECT_EQ(diagnostic.section, Log_Subsystem::NETWORK);
  EXPECT_EQ(diagnostic.destinations, LOG_TO_CONSOLE);
  EXPECT_EQ(diagnostic.flags, Log_Flags::VERY_VERBOSE_ONLY);
  EXPECT_EQ(log_console.lines[1].text.view(), "[Warning] warning to the console\n");
  EXPECT_EQ(log_console.lines[1].section, 0u);
}

// A line logged on another thread waits for the next frame start, which stores it on the main
// thread; a flood from that thread leaves the newest 512 lines, as if stored one by one.
TEST_F(Console_Routing_Test, OtherThreadsLinesArriveAtFrameStart) {
  std::thread worker([] { log_message(Log_Flags::WARNING, LOG_TO_CONSOLE | Log_Subsystem::UI, "from the worker"); });
  worker.join();
  EXPECT_EQ(log_console.lines.count, 0);
  client_hooks.console_frame_start();
  ASSERT_EQ(log_console.lines.count, 1);
  EXPECT_EQ(log_console.lines[0].text.view(), "[Warning] [UI] from the worker\n");
  EXPECT_EQ(log_console.lines[0].section, Log_Subsystem::UI);
  EXPECT_EQ(log_console.lines[0].frame, frame_number);
  client_hooks.console_frame_start();
  EXPECT_EQ(log_console.lines.count, 1);

  console_clear(log_console);
  std::thread flood([] {
    for (int i = 1; i <= 600; i++) log_message(Log_Flags::WARNING, LOG_TO_CONSOLE, "flood %", i);
  });
  flood.join();
  EXPECT_EQ(log_console.lines.count, 0);
  client_hooks.console_frame_start();
  ASSERT_EQ(log_console.lines.count, 512);
  EXPECT_EQ(log_console.lines[0].text.view(), "[Warning] flood 89\n");
  EXPECT_EQ(log_console.lines[511].text.view(), "[Warning] flood 600\n");
}

}  // namespace console_test
