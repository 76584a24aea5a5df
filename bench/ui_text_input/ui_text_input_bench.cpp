// One UI frame with a focused single-line text input beside one with a label of the same text,
// in the same run.
//
// The input holds 4,096 characters on one line with the caret at the end (its size, caret area,
// scroll and drawing all depend on that line's measures); the label shows the same text. Both frames are declared, laid out (ui_end_frame) and drawn into the
// frame's command list (render_ui_roots); no encoding, no GPU work. Text is measured with the
// client's font (ui_core/ui_bench_context.h). Skipped without DISPLAY.
//
// BM_UiTextInput_Frame: the text unchanged from frame to frame (its measures are kept).
// BM_UiTextInput_Typing: one character typed into the input per frame, so its text is new each
// frame; the label shows the same growing text.
//
// Counters: input_us and label_us per frame, x_label = input_us / label_us (target: at most 3),
// and the input's length at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "engine/input/input_events.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_text_input.h"
#include "engine/ui/ui_widgets.h"
#include "ui_core/ui_bench_context.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s32 CHARACTERS = 4096;
constexpr f32 FIELD_WIDTH = 600;

f64 seconds_since(Clock::time_point start) { return std::chrono::duration<f64>(Clock::now() - start).count(); }

struct Text_Input_Bench {
  ui_bench::Context renderer{"quorls-ui-text-input-", "quorls ui text input bench", 1280, 720,
                             {UI_SKIN_PANEL_BORDER}};
  std::string text;

  Text_Input_Bench() {
    // Words of varied length, as a long chat line would have.
    const char* words[] = {"market ", "logs ", "at ", "river ", "gold ", "each ", "sold ", "three "};
    for (s32 i = 0; static_cast<s32>(text.size()) < CHARACTERS; i++) text += words[i % 8];
    text.resize(CHARACTERS);
  }

  static void declare_input(bool focus) {
    ui_begin("form", {20, 20});
    ui_text_input("line", false, false, FIELD_WIDTH, FIELD_WIDTH, focus);
    ui_end();
  }
  static void end_and_draw() {
    ui_end_frame();
    input_events.clear();
    begin_frame();
    render_ui_roots();
  }
  void input_frame(bool focus = false) {
    ui_new_frame();
    declare_input(focus);
    end_and_draw();
  }
  void label_frame(std::string_view shown) {
    ui_new_frame();
    ui_begin("form", {20, 20});
    ui_label(shown, {1, 1, 1, 1}, 0, UITextAlignment::LEFT, false);
    ui_end();
    end_and_draw();
  }
  void type(char c) {
    InputEvent event;
    event.kind = INPUT_EVENT_KIND::TEXT;
    event.codepoint = static_cast<u8>(c);
    input_events.push_back(event);
  }

  // A fresh toolkit with the input focused and filled: the caret ends after the last character.
  void fill() {
    ui_reset();
    input_frame(true);
    for (char c : text) type(c);
    input_frame();
    input_frame();
  }
  std::string value() {
    ui_new_frame();
    declare_input(false);  // declared: its node lives on
    ui_begin("form", {20, 20});
    std::string out(ui_text_input_value("line"));
    ui_end();
    end_and_draw();
    return out;
  }
};

Text_Input_Bench& bench() {
  static Text_Input_Bench instance;
  return instance;
}

void report(benchmark::State& state, f64 input_seconds, f64 label_seconds, size_t length) {
  if (!ui_bench::first_error.empty()) state.SkipWithError(("an error was logged: " + ui_bench::first_error).c_str());
  const f64 n = f64(state.iterations());
  state.counters["input_us"] = input_seconds / n * 1e6;
  state.counters["label_us"] = label_seconds / n * 1e6;
  state.counters["x_label"] = input_seconds / label_seconds;
  state.counters["length"] = f64(length);
  state.SetLabel("target x_label <= 3");
}

// The label's frames run after the input's, as many of them: a label frame does not declare the
// input, which would free its node.
void BM_UiTextInput_Frame(benchmark::State& state) {
  Text_Input_Bench& b = bench();
  if (!b.renderer.error.empty()) {
    state.SkipWithError(b.renderer.error.c_str());
    return;
  }
  b.fill();
  if (b.value() != b.text) {
    state.SkipWithError("the input does not hold the typed text");
    return;
  }
  for (s32 i = 0; i < 3; i++) b.input_frame();
  f64 input_seconds = 0, label_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    b.input_frame();
    input_seconds += seconds_since(start);
  }
  const size_t length = b.value().size();
  for (s32 i = 0; i < 3; i++) b.label_frame(b.text);
  const Clock::time_point start = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); i++) b.label_frame(b.text);
  label_seconds = seconds_since(start);
  report(state, input_seconds, label_seconds, length);
}
BENCHMARK(BM_UiTextInput_Frame)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_UiTextInput_Typing(benchmark::State& state) {
  Text_Input_Bench& b = bench();
  if (!b.renderer.error.empty()) {
    state.SkipWithError(b.renderer.error.c_str());
    return;
  }
  b.fill();
  f64 input_seconds = 0, label_seconds = 0;
  for (auto _ : state) {
    b.type('x');
    const Clock::time_point start = Clock::now();
    b.input_frame();
    input_seconds += seconds_since(start);
  }
  const size_t length = b.value().size();
  if (length != b.text.size() + size_t(state.iterations())) {
    state.SkipWithError("the typed characters did not all reach the input");
    return;
  }
  // The label shows the same sequence of texts, one character longer each frame.
  std::string shown = b.text;
  for (benchmark::IterationCount i = 0; i < state.iterations(); i++) {
    shown += 'x';
    const Clock::time_point start = Clock::now();
    b.label_frame(shown);
    label_seconds += seconds_since(start);
  }
  report(state, input_seconds, label_seconds, length);
}
BENCHMARK(BM_UiTextInput_Typing)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
