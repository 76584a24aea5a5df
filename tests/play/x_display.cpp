/*
 * Drives an X display from outside the program under test: pointer and key events go in through
 * the XTest extension, and the root window's pixels come back as tightly packed RGBA rows. One
 * connection, opened in the constructor and closed in the destructor, serves input, capture and
 * the search for a process's window. Virtual_Display runs an Xvfb process whose name_ can open
 * such a connection. Failures show as an empty image, false or an empty name; crop and
 * changed_share work on captured images alone.
 */
#include "play/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stb_image_write.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

bool Rgba_Image::write_png(const std::string& path) const {
  if (empty()) return false;
  std::error_code ignored;
  // A failure here is ignored because the PNG write below then fails too and reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4) != 0;
}

X_Display::X_Display(const std::string& name) {
  // With a null name Xlib takes the display from the DISPLAY environment variable.
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display_) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
}

X_Display::~X_Display() {
  if (display_) XCloseDisplay(display_);
}

s32 X_Display::width() const { return display_ ? DisplayWidth(display_, DefaultScreen(display_)) : 0; }
s32 X_Display::height() const { return display_ ? DisplayHeight(display_, DefaultScreen(display_)) : 0; }

void X_Display::flush() {
  // Synced, so the server has queued the event for the client before the test goes on.
  XSync(display_, False);
}

void X_Display::move(s32 x, s32 y) {
  if (!ok()) return;
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  flush();
}

void X_Display::button(u32 number, bool down) {
  if (!ok()) return;
  XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
  flush();
}

void X_Display::key(unsigned long keysym, bool down) {
  if (!ok()) return;
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  // Zero means no key of the current keyboard map carries this keysym. Modifiers are not pressed
  // here, so a shifted symbol needs its Shift sent separately.
  if (code == 0) return;
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  flush();
}

void X_Display::wheel(s32 steps) {
  // X reports the wheel as buttons: 4 is up, 5 is down. Steps of -3 become three press and release
  // pairs of button 5, and 0 sends nothing.
  const u32 number = steps > 0 ? 4 : 5;
  for (s32 i = 0; i < std::abs(steps); i++) {
    button(number, true);
    button(number, false);
  }
}

Rgba_Image X_Display::capture() {
  Rgba_Image image;
  if (!display_) return image;
  const Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, root, &attributes)) return image;
  XImage* x = XGetImage(display_, root, 0, 0, u32(attributes.width), u32(attributes.height), AllPlanes, ZPixmap);
  if (!x) return image;
  image.width = attributes.width;
  image.height = attributes.height;
  image.pixels.resize(size_t(image.width) * size_t(image.height) * 4);
  // A 24-bit TrueColor visual: XGetPixel masks each channel out, whatever the byte order.
  const auto shift_of = [](unsigned long mask) {
    // Counts the zero bits below the mask: 0xff0000 gives 16, so pixel 0x336699 yields red 0x33.
    s32 shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      shift++;
    }
    return shift;
  };
  const s32 rs = shift_of(x->red_mask), gs = shift_of(x->green_mask), bs = shift_of(x->blue_mask);
  u8* out = image.pixels.data();
  for (s32 y = 0; y < image.height; y++) {
    for (s32 col = 0; col < image.width; col++, out += 4) {
      const unsigned long p = XGetPixel(x, col, y);
      out[0] = u8((p & x->red_mask) >> rs);
      out[1] = u8((p & x->green_mask) >> gs);
      out[2] = u8((p & x->blue_mask) >> bs);
      out[3] = 255;
    }
  }
  XDestroyImage(x);
  return image;
}

bool X_Display::find_window(s32 pid, Screen_Rect* rect) {
  if (!display_) return false;
  // True asks for an existing atom only: None means no client has ever named this property, so no
  // window can carry it.
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
  if (pid_atom == None) return false;
  Window root = DefaultRootWindow(display_), parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; i++) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success)
      continue;
    // Xlib hands back format 32 items as C longs, even where a long has 64 bits, hence the read
    // through unsigned long.
    const bool same = data && format == 32 && items == 1 && s32(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    XWindowAttributes attributes{};
    if (!same || !XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    Window ignored = 0;
    int x = 0, y = 0;
    // The position in the attributes is relative to the parent and counts the border; this gives
    // the inner corner in root coordinates, matching capture.
    XTranslateCoordinates(display_, children[i], root, 0, 0, &x, &y, &ignored);
    *rect = Screen_Rect{x, y, attributes.width, attributes.height};
    found = true;
  }
  if (children) XFree(children);
  return found;
}

Rgba_Image crop(const Rgba_Image& image, Screen_Rect r) {
  Rgba_Image out;
  // Clipped to the image: x -10 with width 30 keeps columns 0 to 19, and the result's origin is
  // the clipped corner.
  const s32 x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const s32 x1 = std::min(r.x + r.width, image.width), y1 = std::min(r.y + r.height, image.height);
  if (x1 <= x0 || y1 <= y0) return out;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
  for (s32 y = y0; y < y1; y++) {
    std::copy(image.at(x0, y), image.at(x0, y) + size_t(out.width) * 4, &out.pixels[size_t(y - y0) * size_t(out.width) * 4]);
  }
  return out;
}

// A pixel counts once however many channels differ: at tolerance 10 a difference of 10 is
// unchanged, 11 is changed. Images of different sizes count as wholly changed, a rectangle outside
// the image as unchanged.
f64 changed_share(const Rgba_Image& a, const Rgba_Image& b, Screen_Rect r, s32 tolerance) {
  if (a.width != b.width || a.height != b.height) return 1.0;
  s64 changed = 0, total = 0;
  for (s32 y = std::max(r.y, 0); y < r.y + r.height && y < a.height; y++) {
    for (s32 x = std::max(r.x, 0); x < r.x + r.width && x < a.width; x++) {
      total++;
      const u8* p = a.at(x, y);
      const u8* q = b.at(x, y);
      for (s32 c = 0; c < 3; c++) {
        if (std::abs(s32(p[c]) - s32(q[c])) > tolerance) {
          changed++;
          break;
        }
      }
    }
  }
  return total ? f64(changed) / f64(total) : 0.0;
}

Virtual_Display::Virtual_Display() {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Xvfb is to die with the test process. The parent check covers a parent that ended before
    // prctl took effect, when no signal would come.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-dpi", "96", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, an Xvfb that exits early gives end of file on the read,
  // instead of a wait for the full 20 seconds.
  close(fds[1]);
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so only the newline completes it: "99\n" becomes ":99".
  // Without one name_ is left unset.
  while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, size_t(n));
  }
  close(fds[0]);
  if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
}

Virtual_Display::~Virtual_Display() {
  // A failed fork leaves -1, and kill with -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Zero means still running after some two seconds. If the loop already reaped the child, this
  // returns -1 and the kill is skipped.
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}
