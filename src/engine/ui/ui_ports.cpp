// The toolkit's ports and their defaults.
// State: main thread only.
#include "engine/ui/ui_ports.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/hash_table.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/ui/ui_node.h"

UI_World_Port& ui_world_port() {
  static UI_World_Port port;
  return port;
}
QUORLS_REGISTER_PORT(UI_World_Port, ui_world_port());

UI_Text_Port& ui_text_port() {
  static UI_Text_Port port;
  return port;
}
QUORLS_REGISTER_PORT(UI_Text_Port, ui_text_port());

vec2 ui_port_mouse() { return ui_world_port().mouse ? ui_world_port().mouse() : vec2{0, 0}; }
vec2 ui_port_mouse_delta() { return ui_world_port().mouse_delta ? ui_world_port().mouse_delta() : vec2{0, 0}; }
bool ui_port_mouse_left_held() { return ui_world_port().mouse_left_held && ui_world_port().mouse_left_held(); }
bool ui_port_mouse_right_held() { return ui_world_port().mouse_right_held && ui_world_port().mouse_right_held(); }
vec2 ui_port_screen_to_world(vec2 canvas_position) {
  return ui_world_port().screen_to_world ? ui_world_port().screen_to_world(canvas_position) : canvas_position;
}
UI_Selected_Tool ui_port_selected_tool() {
  return ui_world_port().selected_tool ? ui_world_port().selected_tool() : UI_Selected_Tool{};
}
bool ui_debug_frames_on() { return ui_world_port().debug_frames && ui_world_port().debug_frames(); }

namespace {

using Measure = GpuTextMetrics (*)(std::string_view text, f32 pixel_size);

// Measuring shapes the text, which costs far more than everything else a label does; a panel
// shows the same texts frame after frame. A text's sizes are kept while it is measured at least
// once every CACHE_KEEP_FRAMES frames; the measurer and whether GPU text is up are part of what
// a size depends on, so a change of either empties the cache.
constexpr u64 CACHE_KEEP_FRAMES = 60;

struct Measured_Key {
  std::string_view text;
  f32 pixel_size = 0;
  bool operator==(const Measured_Key&) const = default;
};
struct Measured_Key_Hash {
  u64 operator()(const Measured_Key& key) const {
    u32 bits;
    std::memcpy(&bits, &key.pixel_size, sizeof bits);
    return UI_Text_Hash{}(key.text) ^ hash_mix_u64(bits);
  }
};
// One cache line a slot: the key, the text's own copy (the key's bytes), the use, the result.
struct Measured_Text {
  std::unique_ptr<char[]> bytes;
  u32 last_frame = 0;
  f32 width = 0, ascent = 0, descent = 0, line_gap = 0, line_height = 0;
};

// The metrics of an empty text at one pixel size, within one frame and generation.
struct Line_Metrics {
  GpuTextMetrics metrics{};
  f32 pixel_size = -1;
  u64 generation = 0, frame = 0;
};

struct Text_Measure_Cache {
  Hash_Table<Measured_Key, Measured_Text, Measured_Key_Hash> texts;
  Line_Metrics line;
  Measure measured_by = nullptr;
  bool gpu_text_ready = false;
  u64 generation = 1;
  u64 swept_frame = 0;
};

// At namespace scope: it outlives whatever function-local object resets the toolkit at exit.
Text_Measure_Cache measure_cache;
Text_Measure_Cache& text_measure_cache() { return measure_cache; }

void sweep_text_measure_cache(Text_Measure_Cache& cache) {
  if (ui_frame_number < cache.swept_frame + CACHE_KEEP_FRAMES) return;
  cache.swept_frame = ui_frame_number;
  for (auto& entry : cache.texts) {
    if (entry.value.last_frame + CACHE_KEEP_FRAMES >= ui_frame_number) continue;
    const Measured_Key key = entry.key;
    cache.texts.remove(key);
  }
}

Measure current_measure() {
  return ui_text_port().measure_pixels ? ui_text_port().measure_pixels : gpu_text_measure_pixels;
}

}  // namespace

u64 ui_text_measure_generation() {
  Text_Measure_Cache& cache = text_measure_cache();
  const Measure measure = current_measure();
  const bool ready = dx_gpu_text_ready();
  if (cache.measured_by != measure || cache.gpu_text_ready != ready) {
    cache.texts.reset();
    cache.measured_by = measure;
    cache.gpu_text_ready = ready;
    cache.generation++;
  }
  return cache.generation;
}

GpuTextMetrics ui_measure_text_pixels(std::string_view text, f32 pixel_size) {
  const Measure measure = current_measure();
  Text_Measure_Cache& cache = text_measure_cache();
  const u64 generation = ui_text_measure_generation();
  // An empty text is a line's metrics alone: nothing to shape, but layout and drawing ask for
  // a line's height once a widget. The last one is kept for the rest of the frame.
  if (text.empty()) {
    Line_Metrics& line = cache.line;
    if (line.pixel_size != pixel_size || line.generation != generation || line.frame != ui_frame_number) {
      line.metrics = measure(text, pixel_size);
      line.pixel_size = pixel_size;
      line.generation = generation;
      line.frame = ui_frame_number;
    }
    return line.metrics;
  }
  sweep_text_measure_cache(cache);
  if (Measured_Text* kept = cache.texts.find({text, pixel_size})) {
    kept->last_frame = u32(ui_frame_number);
    return {kept->width, kept->ascent, kept->descent, kept->line_gap, kept->line_height};
  }
  const GpuTextMetrics m = measure(text, pixel_size);
  Measured_Text added;
  added.bytes = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), added.bytes.get());
  added.last_frame = u32(ui_frame_number);
  added.width = m.width;
  added.ascent = m.ascent;
  added.descent = m.descent;
  added.line_gap = m.line_gap;
  added.line_height = m.line_height;
  const Measured_Key key{std::string_view(added.bytes.get(), text.size()), pixel_size};
  cache.texts.set(key, std::move(added));
  return m;
}

void ui_forget_text_measures() {
  Text_Measure_Cache& cache = text_measure_cache();
  cache.texts.reset();
  cache.line = {};
  cache.measured_by = nullptr;
  cache.generation++;
  cache.swept_frame = 0;
}

void ui_draw_text_top_left(f32 points, std::string_view text, vec2 position, vec4 colour) {
  if (ui_text_port().draw_top_left) {
    ui_text_port().draw_top_left(points, text, position, colour);
    return;
  }
  if (text.empty()) return;
  // As render_gpu_text_top_left without a shadow: the baseline one ascent below the corner. The
  // ascent depends on the pixel size and the font alone; labels in a frame mostly share one.
  static f32 ascent_pixel_size = -1, ascent = 0;
  static u64 ascent_generation = 0;
  const f32 pixel_size = gpu_text_pixel_size(points, COMMAND_SPACE_SCREEN);
  const u64 generation = ui_text_measure_generation();
  if (pixel_size != ascent_pixel_size || generation != ascent_generation) {
    ascent = gpu_text_measure_pixels("", pixel_size).ascent;
    ascent_pixel_size = pixel_size;
    ascent_generation = generation;
  }
  render_gpu_text_command(pixel_size, text, {position.x, position.y + ascent}, colour, COMMAND_SPACE_SCREEN,
                          RENDER_ORDER_Y_SORTED);
}
