// .animation and .animset files: the start-up loads, the reload of one file, the saves.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "engine/animation/animation.h"
#include "engine/file_io.h"
#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

// JSON has no NaN: a component read as NaN was written null and keeps its default; then 0..1.
void clamp_anchor(vec2* anchor) {
  const Animation defaults{};
  if (std::isnan(anchor->x)) anchor->x = defaults.anchor.x;
  if (std::isnan(anchor->y)) anchor->y = defaults.anchor.y;
  anchor->x = std::clamp(anchor->x, 0.0f, 1.0f);
  anchor->y = std::clamp(anchor->y, 0.0f, 1.0f);
}

// What the reader gave a parse: every string and array in exact-size heap storage.
void free_text(String* text) {
  heap_allocator().free(text->data, size_t(text->count));
  *text = String{};
}

void free_parsed(Animation* animation) {
  for (String& frame : animation->sprites) free_text(&frame);
  array_free(animation->sprites);
  free_text(&animation->name);
  free_text(&animation->texture_sheet);
}

void free_parsed(AnimationSet* set) {
  for (AnimationSetEntry& entry : set->entries) {
    free_text(&entry.key);
    free_text(&entry.animation);
  }
  array_free(set->entries);
  free_text(&set->name);
}

template <typename Record>
bool parse_file(std::string_view path, Record* record) {
  Json_Read_Options options;
  options.allocator = heap_allocator();
  options.source = path;
  // A path relative to the game root, as the watcher and the editors may give it, or absolute.
  return json_read_file(game_path(path), record, type_of<Record>(), options);
}

bool refuse_animation_file(std::string_view path, std::string_view reason) {
  log_asset_fallback_once("animation file", path, MISSING_ANIMATION, reason);
  return false;
}

bool refuse_animation_set_file(std::string_view path, std::string_view reason) {
  log_asset_fallback_once("animation set file", path, MISSING_ANIMATION_SET, reason);
  return false;
}

// Every regular file directly in `directory` (links followed), in name order: when two files
// share a "name", the same one wins on every machine.
std::vector<std::filesystem::directory_entry> files_in(const std::filesystem::path& directory) {
  std::vector<std::filesystem::directory_entry> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::error_code kind_error;
    if (entry.is_regular_file(kind_error)) files.push_back(entry);
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return files;
}

template <typename Record>
bool write_record(std::string_view directory, std::string_view name, std::string_view extension,
                  const Record* record) {
  std::string text;
  json_write_value(text, record, type_of<Record>());
  text += '\n';
  return write_entire_file_replacing(game_path(tprint("%/%.%", directory, name, extension)), text);
}

bool refuse_unsafe_name(std::string_view what, std::string_view name) {
  if (animation_id_valid(name)) return false;
  // The name becomes the file's name: it must stay a plain name inside the asset folder.
  log_warning(Log_Subsystem::RENDERER, "% '%' was not saved: its name cannot be a file name.", what, name);
  return true;
}

}  // namespace

bool animation_id_valid(std::string_view id) { return texture_sheet_id_valid(id); }

bool reload_animation(std::string_view path) {
  Animation parsed{};
  if (!parse_file(path, &parsed)) return refuse_animation_file(path, "parse failed");
  // An empty name registers under the empty key (it is never written back: saves refuse it); any
  // other name must be able to name the file a save writes.
  const std::string_view name = parsed.name.view();
  if (!name.empty() && !animation_id_valid(name)) {
    free_parsed(&parsed);
    return refuse_animation_file(path, "invalid name");
  }
  clamp_anchor(&parsed.anchor);
  // Refusals here are logged on every attempt: the frame or the sheet may be mended meanwhile.
  const bool frames_ok = validate_animation_frames(&parsed, true);
  if (frames_ok) set({name}, parsed);
  free_parsed(&parsed);
  return frames_ok;
}

bool reload_animation_set(std::string_view path) {
  AnimationSet parsed{};
  if (!parse_file(path, &parsed)) return refuse_animation_set_file(path, "parse failed or missing name");
  std::string_view reason;
  if (parsed.name.count == 0) {
    reason = "parse failed or missing name";
  } else if (!animation_id_valid(parsed.name.view())) {
    reason = "invalid name";
  } else {
    for (const AnimationSetEntry& entry : parsed.entries) {
      if (entry.key.count == 0 || entry.animation.count == 0) {
        reason = "entry has an empty key or animation";
        break;
      }
    }
  }
  if (reason.empty()) set_animation_set({parsed.name.view()}, parsed);
  free_parsed(&parsed);
  if (!reason.empty()) return refuse_animation_set_file(path, reason);
  return true;
}

void load_animation(const std::filesystem::directory_entry& file) { reload_animation(file.path().string()); }

void load_animation_set(const std::filesystem::directory_entry& file) { reload_animation_set(file.path().string()); }

void load_animations() {
  init_fallback_animation();
  const std::filesystem::path directory = game_path(ANIMATION_DIRECTORY);
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    log_asset_fallback_once("animation directory", ANIMATION_DIRECTORY, MISSING_ANIMATION);
    return;
  }
  for (const auto& file : files_in(directory)) load_animation(file);
}

void load_animation_sets() {
  init_fallback_animation_set();
  const std::filesystem::path directory = game_path(ANIMATION_SET_DIRECTORY);
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    std::filesystem::create_directory(directory, error);
    return;
  }
  for (const auto& file : files_in(directory)) load_animation_set(file);
}

bool save_animation(Animation* animation) {
  if (!animation) return false;
  if (refuse_unsafe_name("Animation", animation->name.view())) return false;
  if (!validate_animation_frames(animation, true)) return false;
  clamp_anchor(&animation->anchor);
  return write_record(ANIMATION_DIRECTORY, animation->name.view(), "animation", animation);
}

bool save_animation_set(AnimationSet* set) {
  if (!set) return false;
  if (refuse_unsafe_name("Animation set", set->name.view())) return false;
  const std::filesystem::path directory = game_path(ANIMATION_SET_DIRECTORY);
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) std::filesystem::create_directory(directory, error);
  return write_record(ANIMATION_SET_DIRECTORY, set->name.view(), "animset", set);
}
