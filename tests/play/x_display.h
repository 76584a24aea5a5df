#pragma once
// Real input for a program on an X display, sent through the XTest extension as a person's
// pointer and keyboard would send it, and the display's picture read back as RGBA. Used by the
// play tests to drive the real client; main thread only.
#include <sys/types.h>

#include <string>
#include <vector>

#include "engine/base.h"

struct Rgba_Image {
  s32 width = 0;
  s32 height = 0;
  std::vector<u8> pixels;  // rows top to bottom, 4 bytes a pixel

  const u8* at(s32 x, s32 y) const { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  bool empty() const { return pixels.empty(); }
  // Writes a PNG, making its folders; false when it cannot be written.
  bool write_png(const std::string& path) const;
};

struct Screen_Rect {
  s32 x = 0;
  s32 y = 0;
  s32 width = 0;
  s32 height = 0;
};

class X_Display {
 public:
  // name: ":82"; empty takes DISPLAY.
  explicit X_Display(const std::string& name = "");
  ~X_Display();
  X_Display(const X_Display&) = delete;
  X_Display& operator=(const X_Display&) = delete;

  // Open and the XTest extension present.
  bool ok() const { return display_ != nullptr && xtest_; }
  s32 width() const;
  s32 height() const;

  void move(s32 x, s32 y);
  // Buttons as X numbers them: 1 left, 2 middle, 3 right.
  void button(u32 number, bool down);
  // A key by its keysym (XK_Escape, XK_Return, 'a').
  void key(unsigned long keysym, bool down);
  // One notch a step: positive away from the user (button 4), negative towards (button 5).
  void wheel(s32 steps);

  Rgba_Image capture();
  // The mapped top-level window of the process (its _NET_WM_PID), in root coordinates; false when
  // there is none yet.
  bool find_window(s32 pid, Screen_Rect* rect);

 private:
  void flush();

  struct _XDisplay* display_ = nullptr;
  bool xtest_ = false;
};

// The share (0..1) of the rectangle's pixels that `match` accepts.
template <typename Match>
f64 pixel_share(const Rgba_Image& image, Screen_Rect r, Match match) {
  s64 hits = 0, total = 0;
  for (s32 y = r.y < 0 ? 0 : r.y; y < r.y + r.height && y < image.height; y++) {
    for (s32 x = r.x < 0 ? 0 : r.x; x < r.x + r.width && x < image.width; x++) {
      total++;
      if (match(image.at(x, y))) hits++;
    }
  }
  return total ? f64(hits) / f64(total) : 0.0;
}

// The part of the picture inside the rectangle (clipped to it).
Rgba_Image crop(const Rgba_Image& image, Screen_Rect r);

// The share of the rectangle's pixels that differ between two pictures of one size by more than
// `tolerance` in any channel.
f64 changed_share(const Rgba_Image& a, const Rgba_Image& b, Screen_Rect r, s32 tolerance = 24);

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
