/*
 * Tells what a screenshot of the game shows by the colours of its pixels, and drives a client
 * process through its window and its log. A question about a rectangle goes pixel by pixel through
 * a small cache, which finds the picture's light once and then matches each new colour to the lit
 * or unlit palette. On the client side the log is the clock: frame numbers read from it pace the
 * input and the waits. The client's settings must be on disk before its process starts, and its
 * process must go before its folder does. The palette and the cache are static and have no lock,
 * so classification belongs on one thread.
 */
#include "play/play_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/audio_content/audio_content.h"

namespace fs = std::filesystem;

// Steady time has no fixed origin, so only differences between two calls mean anything; a change
// of the wall clock does not move a deadline.
f64 now_seconds() {
  using namespace std::chrono;
  return duration<f64>(steady_clock::now().time_since_epoch()).count();
}

namespace {

f64 srgb_to_linear(u8 c) {
  const f64 v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The inverse curve. The clamp matters because a light may multiply by slightly more than 1, and
// rounding to the nearest level brings an unlit colour back to the byte it came from.
u8 linear_to_srgb(f64 v) {
  v = std::clamp(v, 0.0, 1.0);
  const f64 s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return u8(std::lround(s * 255));
}

struct Linear_Colour {
  Pixel_Class pixel_class;
  f64 rgb[3];
};

// The palette in linear light, with the shaded ground.
const std::vector<Linear_Colour>& linear_palette() {
  // Built at the first call and shared afterwards. The order follows ART_PALETTE, with a shaded
  // twin right behind its ground colour, and palette_class settles equal distances by that order.
  static const std::vector<Linear_Colour> palette = [] {
    std::vector<Linear_Colour> out;
    const f64 shadow[3] = {srgb_to_linear(TREE_SHADOW.r), srgb_to_linear(TREE_SHADOW.g), srgb_to_linear(TREE_SHADOW.b)};
    for (const Palette_Colour& colour : ART_PALETTE) {
      Linear_Colour c{colour.pixel_class,
                      {srgb_to_linear(colour.rgb.r), srgb_to_linear(colour.rgb.g), srgb_to_linear(colour.rgb.b)}};
      out.push_back(c);
      if (colour.pixel_class != Pixel_Class::TERRAIN) continue;
      // The ground under a tree's shade, blended as the renderer blends (in linear light).
      Linear_Colour shaded{Pixel_Class::SHADE, {}};
      // With an opacity of 70/255 this is about 27% shadow and 73% ground in each channel.
      for (int i = 0; i < 3; i++) shaded.rgb[i] = TREE_SHADOW_ALPHA * shadow[i] + (1 - TREE_SHADOW_ALPHA) * c.rgb[i];
      out.push_back(shaded);
    }
    return out;
  }();
  return palette;
}

// Packs red, green and blue as 0xRRGGBB and leaves alpha out: {60, 118, 56} becomes 0x3C7638.
// find_world_light takes the channels apart again with the same shifts.
u32 key(const u8* p) { return (u32(p[0]) << 16) | (u32(p[1]) << 8) | u32(p[2]); }

// The nearest palette colour, lit or as it is (the HUD's), within the tolerance.
Pixel_Class palette_class(const u8* p, const World_Light& light) {
  static const Rgb REFUSAL = {linear_to_srgb(REFUSAL_TEXT_LINEAR[0]), linear_to_srgb(REFUSAL_TEXT_LINEAR[1]),
                              linear_to_srgb(REFUSAL_TEXT_LINEAR[2])};
  // Starting one past the tolerance lets the plain "less than" below do both jobs: a distance of 6
  // is accepted, 7 leaves the class at OTHER.
  s32 best = PALETTE_TOLERANCE + 1;
  Pixel_Class found = Pixel_Class::OTHER;
  const auto consider = [&](Pixel_Class c, s32 r, s32 g, s32 b) {
    // The distance is the largest difference in a single channel, not a sum: {66, 118, 50} is 6
    // away from {60, 118, 56}, still within the tolerance.
    const s32 d = std::max({std::abs(p[0] - r), std::abs(p[1] - g), std::abs(p[2] - b)});
    // On a tie the earlier candidate stays, so palette order counts, the unlit form goes before
    // the lit one, and REFUSAL, asked last, must be strictly nearer to win.
    if (d < best) {
      best = d;
      found = c;
    }
  };
  for (const Linear_Colour& c : linear_palette()) {
    consider(c.pixel_class, linear_to_srgb(c.rgb[0]), linear_to_srgb(c.rgb[1]), linear_to_srgb(c.rgb[2]));
    consider(c.pixel_class, linear_to_srgb(c.rgb[0] * light.multiply[0]),
             linear_to_srgb(c.rgb[1] * light.multiply[1]), linear_to_srgb(c.rgb[2] * light.multiply[2]));
  }
  // Screen messages are drawn over the world, not in it.
  consider(Pixel_Class::REFUSAL, REFUSAL.r, REFUSAL.g, REFUSAL.b);
  return found;
}

// A picture's colours and how many pixels carry each, the commonest first.
std::vector<std::pair<u32, s64>> colour_counts(const Rgba_Image& image) {
  std::unordered_map<u32, s64> counts;
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) counts[key(&image.pixels[i])]++;
  std::vector<std::pair<u32, s64>> out(counts.begin(), counts.end());
  // Colours with equal counts come in no particular order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// A cheap fingerprint, since the cache is looked up for every pixel classified through a picture.
// It folds in the size and some five hundred pixels spread over the picture.
u64 sparse_checksum(const Rgba_Image& image) {
  u64 sum = u64(image.width) * 1000003u + u64(image.height);
  // The step is in bytes and a multiple of 4, so each sample starts at a pixel's red. For 960 x
  // 540 it is 1018 pixels, or 4072 bytes; a tiny picture falls back to 4 and has every pixel read.
  const size_t step = std::max<size_t>(4, (image.pixels.size() / 4 / 509) * 4);
  for (size_t i = 0; i + 3 < image.pixels.size(); i += step) sum = (sum * 1099511628211ull) ^ key(&image.pixels[i]);
  return sum;
}

// The two pointers are only compared, never followed, so an entry may outlive its picture. The
// checksum tells apart a new picture that landed at the same addresses.
struct Light_Cache_Entry {
  const Rgba_Image* image = nullptr;
  const u8* data = nullptr;
  u64 checksum = 0;
  World_Light light;
  std::unordered_map<u32, Pixel_Class> classes;
};

// The pictures asked of last, with their light and the classes of their colours so far.
Light_Cache_Entry& cache_entry(const Rgba_Image& image) {
  // The vector keeps its four entries and never grows, so a returned reference stays valid, but a
  // later miss may refill the entry behind it.
  static std::vector<Light_Cache_Entry> cache(4);
  static size_t next = 0;
  const u64 checksum = sparse_checksum(image);
  for (Light_Cache_Entry& e : cache)
    if (e.image == &image && e.data == image.pixels.data() && e.checksum == checksum) return e;
  // Slots are refilled in turn, so the fifth new picture replaces the first. The known classes are
  // dropped with the old light, because they hold for that light alone.
  Light_Cache_Entry& e = cache[next++ % cache.size()];
  e = Light_Cache_Entry{&image, image.pixels.data(), checksum, find_world_light(image), {}};
  return e;
}

// The share of pixels that `match` accepts, taken over the part of the rectangle inside the
// picture. A rectangle from x = -16 with width 32 is counted and divided as 16 columns; one wholly
// outside gives 0 rather than a division by zero.
template <typename Match>
f64 classified_share(const Rgba_Image& image, Screen_Rect r, Match match) {
  const s32 x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const s32 x1 = std::min(r.x + r.width, image.width), y1 = std::min(r.y + r.height, image.height);
  if (x1 <= x0 || y1 <= y0) return 0;
  s64 n = 0;
  for (s32 y = y0; y < y1; y++)
    for (s32 x = x0; x < x1; x++) n += match(classify_pixel(image, x, y)) ? 1 : 0;
  return f64(n) / (f64(x1 - x0) * f64(y1 - y0));
}

}  // namespace

World_Light find_world_light(const Rgba_Image& image) {
  const std::vector<std::pair<u32, s64>> counts = colour_counts(image);
  // Scoring stops at the 256 commonest colours, which bounds the work for each candidate light.
  const size_t common = std::min<size_t>(counts.size(), 256);
  // Each of the commonest colours taken for each ground colour gives a multiply; the one that
  // carries the most of the common pixels onto the palette wins (daylight, none, among them).
  std::vector<World_Light> candidates{World_Light{}};
  // Six colours against the fourteen ground entries give at most 84 candidates besides daylight.
  for (size_t i = 0; i < std::min<size_t>(common, 6); i++) {
    const u8 rgb[3] = {u8(counts[i].first >> 16), u8(counts[i].first >> 8), u8(counts[i].first)};
    for (const Palette_Colour& ground : ART_PALETTE) {
      if (ground.pixel_class != Pixel_Class::TERRAIN) continue;
      const u8 from[3] = {ground.rgb.r, ground.rgb.g, ground.rgb.b};
      World_Light light;
      bool plausible = true;
      for (int c = 0; c < 3; c++) {
        // The light is the ratio of seen to painted colour in linear light: a ground green of 118
        // seen as 90 gives about 0.56. The floor keeps a zero channel from dividing by zero.
        light.multiply[c] = srgb_to_linear(rgb[c]) / std::max(srgb_to_linear(from[c]), 1e-6);
        // All three channels must pass. The upper bound sits just above 1, so a ratio that
        // rounding pushed slightly over still counts.
        plausible = plausible && light.multiply[c] > 0.2 && light.multiply[c] < 1.02;
      }
      if (plausible) candidates.push_back(light);
    }
  }
  World_Light best;
  // Starting below zero means the first candidate, daylight, is taken even when nothing matches or
  // the picture is empty. Later ones must match strictly more pixels, so a tie stays with
  // daylight.
  s64 best_matched = -1;
  for (const World_Light& light : candidates) {
    s64 matched = 0;
    for (size_t i = 0; i < common; i++) {
      const u8 rgb[3] = {u8(counts[i].first >> 16), u8(counts[i].first >> 8), u8(counts[i].first)};
      if (palette_class(rgb, light) != Pixel_Class::OTHER) matched += counts[i].second;
    }
    if (matched > best_matched) {
      best_matched = matched;
      best = light;
    }
  }
  return best;
}

// The palette goes first because the ranges are wide: the foam colour {206, 232, 240} also lies in
// the CLOUD range but must count as TERRAIN. Between the ranges order decides too: {250, 250, 250}
// fits both and is WHITE.
Pixel_Class classify_pixel(const u8* p, const World_Light& light) {
  const Pixel_Class c = palette_class(p, light);
  if (c != Pixel_Class::OTHER) return c;
  for (const Pixel_Class_Range& range : PIXEL_CLASS_RANGES) {
    if (p[0] >= range.low[0] && p[0] <= range.high[0] && p[1] >= range.low[1] && p[1] <= range.high[1] &&
        p[2] >= range.low[2] && p[2] <= range.high[2])
      return range.pixel_class;
  }
  return Pixel_Class::OTHER;
}

Pixel_Class classify_pixel(const Rgba_Image& image, s32 x, s32 y) {
  Light_Cache_Entry& e = cache_entry(image);
  const u8* p = image.at(x, y);
  // A colour is classified at its first appearance in the picture and looked up after that; OTHER
  // is just a placeholder until the next line sets the real class.
  const auto [at, fresh] = e.classes.try_emplace(key(p), Pixel_Class::OTHER);
  if (fresh) at->second = classify_pixel(p, e.light);
  return at->second;
}

f64 class_share(const Rgba_Image& image, Screen_Rect r, Pixel_Class c) {
  return classified_share(image, r, [c](Pixel_Class p) { return p == c; });
}

// The lambda's copy of the list does not copy its values. They belong to the caller and last until
// this call returns, which is as long as the lambda is used.
f64 classes_share(const Rgba_Image& image, Screen_Rect r, std::initializer_list<Pixel_Class> classes) {
  return classified_share(image, r, [classes](Pixel_Class p) {
    return std::find(classes.begin(), classes.end(), p) != classes.end();
  });
}

// Rounds down instead of toward zero, so points left of or above the centre get negative tiles: x
// = 479 gives -1/32 and tile -1, where integer division would give 0.
Tile tile_at(s32 x, s32 y) {
  return {s64(std::floor(f64(x - WINDOW_WIDTH / 2) / TILE_PIXELS)),
          s64(std::floor(f64(y - WINDOW_HEIGHT / 2) / TILE_PIXELS))};
}

// The corners may come in any order. Tiles {1, 0} and {-1, 0} give x from 448 to 544, which is 96
// pixels or three tiles.
Screen_Rect tiles_rect(Tile a, Tile b) {
  const Screen_Rect low = tile_rect({std::min(a.x, b.x), std::min(a.y, b.y)});
  const Screen_Rect high = tile_rect({std::max(a.x, b.x), std::max(a.y, b.y)});
  return {low.x, low.y, high.x + high.width - low.x, high.y + high.height - low.y};
}

// --- game data ---------------------------------------------------------------------------------

std::string repository_data_folder() {
  const char* source = std::getenv("QUORLS_TEST_SOURCE_DIR");
  return source ? std::string(source) + "/data" : std::string();
}

// `wanted` is asked about the top-level entries only; an accepted folder is copied with everything
// in it. Without a source folder this returns quietly and copies nothing, while a failure during
// the copying throws.
void copy_repository_data(const std::string& root, const std::function<bool(const fs::path&)>& wanted) {
  const std::string from = repository_data_folder();
  std::error_code error;
  if (from.empty() || !fs::is_directory(from, error)) return;
  const fs::path to = fs::path(root) / "data";
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    if (!wanted(entry.path())) continue;
    // Copies, not links: the programs write into their data folder (missing default files), and
    // the repository must stay as it is.
    fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// --- virtual display ---------------------------------------------------------------------------

// --- screenshots -------------------------------------------------------------------------------

Screenshot_Folder::Screenshot_Folder(const std::string& scenario)
    : folder_(std::string(QUORLS_PLAY_SCREENSHOTS) + "/" + scenario) {
  // Pictures of an earlier run are cleared so that they do not mix with the new numbering. A
  // second Screenshot_Folder for the same scenario would therefore delete the first one's
  // pictures.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  fs::create_directories(folder_, ignored);
}

// The number counts calls, starting at 01, so clients that share the folder object share one
// sequence in the order their pictures were taken.
std::string Screenshot_Folder::next(const std::string& name) {
  char number[8];
  std::snprintf(number, sizeof number, "%02d", ++count_);
  return folder_ + "/" + number + "-" + name + ".png";
}

// --- client ------------------------------------------------------------------------------------

Play_Client::Play_Client(const std::string& login, const std::string& display, u16 server_port,
                         Screenshot_Folder* shots)
    : x_(display), shots_(shots) {
  // The preferences folder of this client alone, with the window size the play tests draw at: a
  // quarter of the display keeps the software rasteriser's work per frame small.
  char folder[] = "/tmp/quorls-play-XXXXXX";
  // mkdtemp fills in the X's in place and returns null on failure; the fallback is then /tmp
  // itself, which the destructor must not delete.
  preferences_ = mkdtemp(folder) ? folder : "/tmp";
  const fs::path settings = fs::path(preferences_) / "Quorls" / "Torvane" / "settings.json";
  fs::create_directories(settings.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the client starts.
  std::ofstream(settings) << "{\n\t\"mode\": \"WINDOWED\",\n\t\"windowed_size\": {\"width\": " << WINDOW_WIDTH
                          << ", \"height\": " << WINDOW_HEIGHT << "},\n\t\"game_resolution\": {\"width\": "
                          << WINDOW_WIDTH << ", \"height\": " << WINDOW_HEIGHT << "}\n}\n";
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const char* threads = std::getenv("LP_NUM_THREADS");
  // SDL's disk driver writes the sound to a file, here /dev/null, so the client plays its audio
  // without a sound device.
  std::vector<std::string> env = {"DISPLAY=" + display,
                                  "HOME=" + preferences_,
                                  "XDG_DATA_HOME=" + preferences_,
                                  std::string("XDG_RUNTIME_DIR=") + (runtime_dir ? runtime_dir : "/tmp"),
                                  std::string("LP_NUM_THREADS=") + (threads ? threads : "1"),
                                  "SDL_AUDIODRIVER=disk",
                                  "SDL_DISKAUDIOFILE=/dev/null",
                                  "QUORLS_LOCAL_SERVER_PORT=" + std::to_string(server_port),
                                  // The scenarios read what the client was sent from its
                                  // per-object lines.
                                  "QUORLS_LOG_LEVEL=verbose"};
  process_ = std::make_unique<Server_Process>(
      Program_Binary{QUORLS_CLIENT_BINARY, "quorls"}, env, std::vector<std::string>{"--login", login},
      [](const std::string& root) {
        // The repository's art and whatever else its data folder holds. Its music stays out: the
        // tests' one-second tones in banks of the same names cost less to decode. The UI font is
        // Debian's.
        copy_repository_data(root, [](const fs::path& entry) {
          return entry.filename() != "music" && entry.filename() != "banks";
        });
        const fs::path font = fs::path(root) / "data/fonts/Vollkorn/static/Vollkorn-Regular.ttf";
        fs::create_directories(font.parent_path());
        fs::create_symlink("/usr/share/fonts/truetype/vollkorn/Vollkorn-Regular.ttf", font);
        write_music_content(root);
      });
}

Play_Client::~Play_Client() {
  // The process object goes first, so the folder is not removed while the client still uses it.
  process_.reset();
  std::error_code ignored;
  // The prefix test lets only a folder made by mkdtemp be removed; the /tmp fallback does not
  // match it.
  if (preferences_.rfind("/tmp/quorls-play-", 0) == 0) fs::remove_all(preferences_, ignored);
}

// Reopens the file and reads on from the byte count kept in log_read_. The text only ever grows,
// so offsets into it stay good across calls, but the reference shows the new text after the next
// call.
const std::string& Play_Client::log() {
  std::ifstream in(process_->path("output.txt"), std::ios::binary);
  in.seekg(std::streamoff(log_read_));
  std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  log_read_ += more.size();
  log_ += more;
  return log_;
}

s64 Play_Client::frame() {
  // The network pump numbers every frame it runs.
  static const std::string MARK = "client.network frame=";
  const std::string& text = log();
  const size_t at = text.rfind(MARK);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + MARK.size(), nullptr, 10);
}

bool Play_Client::wait_frames(s64 count, f64 seconds) {
  const f64 end = now_seconds() + seconds;
  // A count below 1 still waits for one new frame. From frame 41, a count of 2 waits for 43;
  // before the first frame the start is -1, so a count of 1 is met by the first number logged from
  // 0 up.
  const s64 target = frame() + std::max<s64>(count, 1);
  while (frame() < target) {
    if (!process_->running() || now_seconds() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The first look covers the whole log, so text written before the call counts and returns at once.
bool Play_Client::wait_log(const std::string& text, f64 seconds) {
  const f64 end = now_seconds() + seconds;
  // Each look reads on from where the last one stopped (the log grows by every packet).
  size_t from = 0;
  while (true) {
    const std::string& all = log();
    if (all.find(text, from) != std::string::npos) return true;
    // Steps back by the length of the text, so one that was only partly written at the last look
    // is still found: for 5 characters and a log of 100 the next search starts at 95.
    from = all.size() > text.size() ? all.size() - text.size() : 0;
    if (!process_->running() || now_seconds() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The window's place is looked up until it is found and then kept, so later input and pictures
// assume that it stays there.
bool Play_Client::window_found() {
  if (window_known_) return true;
  window_known_ = x_.find_window(process_->pid(), &window_);
  // A move asked for before the window showed happens now.
  if (window_known_ && pending_move_) x_.move(window_.x + pending_move_->first, window_.y + pending_move_->second);
  return window_known_;
}

// Cuts the window out of a picture of the whole display; an empty picture means that the window
// has not shown yet, which shoot_until checks for.
Rgba_Image Play_Client::capture_window() {
  if (!window_found()) return {};
  return crop(x_.capture(), window_);
}

// Needs the Screenshot_Folder given to the constructor. The path is stored in saved_ as it is
// handed to the writer, so saved_path() names this picture afterwards.
Rgba_Image Play_Client::shot(const std::string& name) {
  Rgba_Image image = capture_window();
  image.write_png(saved_ = shots_->next(name));
  return image;
}

void Play_Client::move(s32 x, s32 y) {
  // Recorded before the window is looked for, so window_found() can carry it out whenever the
  // window first shows, in this call or a later one.
  pending_move_ = std::pair<s32, s32>{x, y};
  if (window_found()) x_.move(window_.x + x, window_.y + y);
}

// Buttons act wherever the pointer is, so a move has to come first.
void Play_Client::press(u32 button) { x_.button(button, true); }
void Play_Client::release(u32 button) { x_.button(button, false); }

// The move gets a frame of its own before the press, and the last wait gives the game a frame to
// act on the release before the caller looks. Each wait may take 30 seconds; false means that one
// ran out or the client ended.
bool Play_Client::click(s32 x, s32 y) {
  move(x, y);
  if (!wait_frames(1, 30)) return false;
  press();
  if (!wait_frames(1, 30)) return false;
  release();
  return wait_frames(1, 30);
}

// Paced like click: the key stays down until a new frame is logged, so the press and the release
// do not fall into the same frame.
bool Play_Client::tap_key(unsigned long keysym) {
  x_.key(keysym, true);
  if (!wait_frames(1, 30)) return false;
  x_.key(keysym, false);
  return wait_frames(1, 30);
}
