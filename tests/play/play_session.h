#pragma once
// The pieces of a play test: the real server on a fresh database, real clients on virtual
// displays driven through XTest, their pictures classified by colour and saved as PNG files, and
// their logs followed for frames and lines.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "play/x_display.h"
#include "support/server_process/server_process.h"

// What a pixel of the game's picture shows, told by its colour. While the game data is missing
// every picture is a flat substitute colour; when the data brings real art, this table is what
// changes.
enum class Pixel_Class : u8 { TERRAIN, BLOCK, UNIT, PANEL, WHITE, CLOUD, OTHER };

struct Pixel_Class_Range {
  Pixel_Class pixel_class;
  u8 low[3];   // red, green, blue, inclusive
  u8 high[3];
};

// Tested in order, the first match wins. The world's colours are darkened by the day-night tint
// (about 0.7 at dawn), so each range reaches down that far.
inline constexpr Pixel_Class_Range PIXEL_CLASSES[] = {
    // The terrain substitute, green; a flag's picture comes from the terrain sheet too.
    {Pixel_Class::TERRAIN, {0, 130, 0}, {80, 255, 80}},
    // The generic substitute, magenta: trees, animals, any block without its own picture.
    {Pixel_Class::BLOCK, {130, 0, 130}, {255, 70, 255}},
    // The sprite substitute, red with some blue: quorls.
    {Pixel_Class::UNIT, {130, 0, 50}, {255, 70, 129}},
    // The UI substitute, cyan: every HUD panel and button.
    {Pixel_Class::PANEL, {0, 200, 200}, {70, 255, 255}},
    // Text and tooltips.
    {Pixel_Class::WHITE, {248, 248, 248}, {255, 255, 255}},
    // The fog's cloud: its light colour and the sky blue behind it, and what lies between.
    {Pixel_Class::CLOUD, {110, 180, 195}, {255, 255, 255}},
};

Pixel_Class classify_pixel(const u8* rgba);
// The share (0..1) of the rectangle's pixels of that class.
f64 class_share(const Rgba_Image& image, Screen_Rect r, Pixel_Class c);

// The client's window: 960 x 540 logical pixels (its settings file says so), the world's origin at
// its centre at the start, one tile 32 pixels at the first zoom.
inline constexpr s32 WINDOW_WIDTH = 960;
inline constexpr s32 WINDOW_HEIGHT = 540;
inline constexpr s32 TILE_PIXELS = 32;

struct Tile {
  s64 x = 0;
  s64 y = 0;
  bool operator==(const Tile&) const = default;
};
// Window coordinates of a tile's top-left corner and centre, and the tile under a point, while
// the camera is where a new player's starts.
inline Screen_Rect tile_rect(Tile t) {
  return {s32(WINDOW_WIDTH / 2 + t.x * TILE_PIXELS), s32(WINDOW_HEIGHT / 2 + t.y * TILE_PIXELS), TILE_PIXELS,
          TILE_PIXELS};
}
Tile tile_at(s32 x, s32 y);
// Tiles a..b inclusive, as a window rectangle.
Screen_Rect tiles_rect(Tile a, Tile b);

// A virtual display of the test's own (Xvfb picks a free number itself).
class Virtual_Display {
 public:
  Virtual_Display();
  ~Virtual_Display();
  Virtual_Display(const Virtual_Display&) = delete;
  Virtual_Display& operator=(const Virtual_Display&) = delete;
  // ":N"; empty when Xvfb did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Where a scenario's pictures go: <build>/tests/play-screenshots/<scenario>/NN-name.png.
class Screenshot_Folder {
 public:
  explicit Screenshot_Folder(const std::string& scenario);
  // The next numbered path for the name.
  std::string next(const std::string& name);

 private:
  std::string folder_;
  s32 count_ = 0;
};

// The real client program, logged in as one player, on a display.
class Play_Client {
 public:
  Play_Client(const std::string& login, const std::string& display, u16 server_port, Screenshot_Folder* shots);
  ~Play_Client();

  Server_Process& process() { return *process_; }
  // The whole log so far (read on from where the last call stopped).
  const std::string& log();
  bool log_has(const std::string& text) { return log().find(text) != std::string::npos; }
  // The last frame the client numbered in its log, -1 before the first.
  s64 frame();
  // Waits until `count` more frames have run; false when the time ran out or the client ended.
  bool wait_frames(s64 count, f64 seconds);
  // Polls the log for the text.
  bool wait_log(const std::string& text, f64 seconds);

  // The window's picture, saved under the name; the path of the saved file in `saved_path`.
  Rgba_Image shot(const std::string& name);
  const std::string& saved_path() const { return saved_; }
  // Takes pictures (one every frame or so) until `done` accepts one; the last one taken, saved
  // under the name, or an empty picture when the time ran out (the last one is saved all the same).
  template <typename Done>
  Rgba_Image shoot_until(const std::string& name, f64 seconds, Done done);

  // Input in window coordinates, as a person's pointer and keyboard send it. A move before the
  // window shows is made when it shows.
  void move(s32 x, s32 y);
  void press(u32 button = 1);
  void release(u32 button = 1);
  // Press and release at the point, a frame apart, so the game sees the press in a frame of its own.
  bool click(s32 x, s32 y);
  bool tap_key(unsigned long keysym);

  bool window_found();

 private:
  Rgba_Image capture_window();

  std::unique_ptr<Server_Process> process_;
  std::string preferences_;
  X_Display x_;
  Screenshot_Folder* shots_ = nullptr;
  Screen_Rect window_{};
  bool window_known_ = false;
  std::optional<std::pair<s32, s32>> pending_move_;
  std::string log_;
  size_t log_read_ = 0;
  std::string saved_;
};

f64 now_seconds();

template <typename Done>
Rgba_Image Play_Client::shoot_until(const std::string& name, f64 seconds, Done done) {
  const f64 end = now_seconds() + seconds;
  Rgba_Image last;
  while (true) {
    last = capture_window();
    if (!last.empty() && done(last)) break;
    if (now_seconds() > end || !process_->running()) {
      last.write_png(saved_ = shots_->next(name));
      return {};
    }
    // The next picture after the client drew at least one more frame.
    wait_frames(1, end - now_seconds());
  }
  last.write_png(saved_ = shots_->next(name));
  return last;
}
