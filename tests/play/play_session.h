#pragma once
// The pieces of a play test: the real server on a fresh database, real clients on virtual
// displays driven through XTest, their pictures classified by colour and saved as PNG files, and
// their logs followed for frames and lines.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "play/x_display.h"
#include "support/server_process/server_process.h"

// What a pixel of the game's picture shows, told by its colour. The game's art is drawn from
// one small palette (scripts/make-art), and a picture is drawn texel for texel at the first zoom,
// so most pixels carry a palette colour exactly; the world's are darkened by the day-night tint.
enum class Pixel_Class : u8 {
  TERRAIN,   // grass, water and the shore between them
  TREE,      // leaves of trees and bushes
  SHADE,     // the ground under the shade a tree casts
  WOOD,      // wood and stone: trunks, the flag's pole, logs, tools and their icons
  QUORL,     // the quorl's fur
  FLAG,      // the flag's red cloth and gold finial (the quorl's scarf shares the red)
  OUTLINE,   // the dark outline round every sprite and panel frame
  PANEL,     // the HUD's dark skins and their gold trim
  WHITE,     // text and tooltips
  REFUSAL,   // a refusal's screen message: the HUD red
  CLOUD,     // the fog's cloud: its light colour, the sky blue behind it and what lies between
  OTHER
};

struct Rgb {
  u8 r, g, b;
};
struct Palette_Colour {
  Pixel_Class pixel_class;
  Rgb rgb;  // sRGB
};

// The art's palette (scripts/make-art), each colour with what it shows in the play scenarios.
// A colour shared by several pictures goes with the one the scenarios look for.
inline constexpr Palette_Colour ART_PALETTE[] = {
    // GRASS, the flowers sprinkled on it, WATER, FOAM and the shore's SAND.
    {Pixel_Class::TERRAIN, {60, 118, 56}},   {Pixel_Class::TERRAIN, {72, 134, 62}},
    {Pixel_Class::TERRAIN, {86, 150, 70}},   {Pixel_Class::TERRAIN, {112, 170, 84}},
    {Pixel_Class::TERRAIN, {220, 206, 112}}, {Pixel_Class::TERRAIN, {208, 214, 196}},
    {Pixel_Class::TERRAIN, {190, 120, 170}}, {Pixel_Class::TERRAIN, {30, 70, 120}},
    {Pixel_Class::TERRAIN, {40, 92, 146}},   {Pixel_Class::TERRAIN, {60, 120, 172}},
    {Pixel_Class::TERRAIN, {126, 178, 210}}, {Pixel_Class::TERRAIN, {206, 232, 240}},
    {Pixel_Class::TERRAIN, {196, 176, 120}}, {Pixel_Class::TERRAIN, {220, 204, 150}},
    // LEAF, and the berries of bushes.
    {Pixel_Class::TREE, {28, 66, 42}},       {Pixel_Class::TREE, {42, 98, 50}},
    {Pixel_Class::TREE, {66, 134, 60}},      {Pixel_Class::TREE, {108, 170, 76}},
    {Pixel_Class::TREE, {136, 40, 110}},     {Pixel_Class::TREE, {200, 80, 150}},
    {Pixel_Class::TREE, {240, 160, 200}},
    // WOOD and STONE.
    {Pixel_Class::WOOD, {74, 47, 33}},       {Pixel_Class::WOOD, {112, 72, 44}},
    {Pixel_Class::WOOD, {150, 100, 60}},     {Pixel_Class::WOOD, {186, 136, 84}},
    {Pixel_Class::WOOD, {70, 72, 84}},       {Pixel_Class::WOOD, {104, 108, 120}},
    {Pixel_Class::WOOD, {142, 146, 156}},    {Pixel_Class::WOOD, {184, 188, 196}},
    // FUR.
    {Pixel_Class::QUORL, {120, 74, 46}},     {Pixel_Class::QUORL, {178, 118, 70}},
    {Pixel_Class::QUORL, {222, 166, 104}},   {Pixel_Class::QUORL, {246, 214, 160}},
    // RED (the flag's cloth) and GOLD (its finial).
    {Pixel_Class::FLAG, {172, 46, 52}},      {Pixel_Class::FLAG, {220, 84, 70}},
    {Pixel_Class::FLAG, {248, 212, 90}},
    // OUT.
    {Pixel_Class::OUTLINE, {34, 28, 38}},
    // The HUD skins: PANEL, PANEL_PRESSED, PANEL_LINE and TRIM.
    {Pixel_Class::PANEL, {24, 26, 36}},      {Pixel_Class::PANEL, {40, 44, 60}},
    {Pixel_Class::PANEL, {58, 62, 84}},      {Pixel_Class::PANEL, {96, 72, 40}},
    {Pixel_Class::PANEL, {164, 128, 66}},    {Pixel_Class::PANEL, {214, 178, 104}},
};

// A tree's picture carries its shade (SHADE): SHADOW at this opacity over the ground it stands on.
inline constexpr Rgb TREE_SHADOW = {12, 10, 20};
inline constexpr f64 TREE_SHADOW_ALPHA = 70.0 / 255.0;
// The HUD red of refusals, in linear RGB as the client holds it (text alpha 1).
inline constexpr f64 REFUSAL_TEXT_LINEAR[3] = {0.98, 0.48, 0.42};
// How far a pixel may stray from a palette colour, per channel: the rounding of the light's
// multiply and of the sRGB conversions, and the light's change across the screen (a CPU device
// draws the lighting coarse, so a sprite may stand in light a few levels off the ground's).
inline constexpr s32 PALETTE_TOLERANCE = 6;

// Pixels of no palette colour: text, and the fog's cloud (its light colour and the sky blue
// behind it, and what lies between). Tested in order after the palette.
struct Pixel_Class_Range {
  Pixel_Class pixel_class;
  u8 low[3];  // red, green, blue, inclusive
  u8 high[3];
};
inline constexpr Pixel_Class_Range PIXEL_CLASS_RANGES[] = {
    {Pixel_Class::WHITE, {248, 248, 248}, {255, 255, 255}},
    {Pixel_Class::CLOUD, {110, 180, 195}, {255, 255, 255}},
};

// The world is drawn lit: every colour of it multiplied, channel by channel in linear light, by
// the light of the hour (dim and warm at dawn, when the worlds start, none by eight). The HUD is
// not. A picture's light is found from the picture itself: the multiply that carries the most of
// its common colours onto the ground's palette colours.
struct World_Light {
  f64 multiply[3] = {1, 1, 1};
};
World_Light find_world_light(const Rgba_Image& image);
// The class of a pixel of a picture in that light.
Pixel_Class classify_pixel(const u8* rgba, const World_Light& light);

// The class of a pixel of the picture (the last pictures' lights are kept: a test asks of one
// picture many times).
Pixel_Class classify_pixel(const Rgba_Image& image, s32 x, s32 y);
// The share (0..1) of the rectangle's pixels of that class.
f64 class_share(const Rgba_Image& image, Screen_Rect r, Pixel_Class c);
// The share of the rectangle's pixels of any of the classes.
f64 classes_share(const Rgba_Image& image, Screen_Rect r, std::initializer_list<Pixel_Class> classes);

// The repository's data folder ("<source>/data", the source folder from QUORLS_TEST_SOURCE_DIR);
// empty when the tests were not told where the source is.
std::string repository_data_folder();
// Copies the entries of the repository's data folder that `wanted` accepts (given each entry's
// path) into the game root's data folder.
void copy_repository_data(const std::string& root, const std::function<bool(const std::filesystem::path&)>& wanted);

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
