#include "engine/renderer/texture/texture_fallback.h"

#include <array>
#include <mutex>

#include "engine/graphics/vulkan/context.h"
#include "engine/paths.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"

namespace {

struct Fallback_Category {
  std::string_view id;
  u32 color;  // red in the lowest byte
};

// In registration order: generic first.
constexpr std::array<Fallback_Category, 7> FALLBACK_CATEGORIES = {{
    {MISSING_TEXTURE, 0xFFFF00FFu},
    {MISSING_TEXTURE_UI, 0xFFFFFF00u},
    {MISSING_TEXTURE_SPRITE, 0xFF8000FFu},
    {MISSING_TEXTURE_TERRAIN, 0xFF00FF00u},
    {MISSING_TEXTURE_FONT, 0xFF00FFFFu},
    {MISSING_TEXTURE_ART, 0xFF0080FFu},
    {MISSING_TEXTURE_DATA, 0xFFFF8000u},
}};

struct Category_Words {
  std::array<std::string_view, 6> words;
  std::string_view id;
};

// Tested in this order; the first word found anywhere in the name decides. UI words come before
// terrain words, so "tiles_ui" is a UI picture.
constexpr std::array<Category_Words, 6> CATEGORY_WORDS = {{
    {{"font", "Vollkorn"}, MISSING_TEXTURE_FONT},
    {{"ui", "ruskel", "panel", "button", "cursor", "input"}, MISSING_TEXTURE_UI},
    {{"tile", "tiles", "terrain"}, MISSING_TEXTURE_TERRAIN},
    {{"entity", "entities", "main_sheet", "shadow", "bed_sheet", "berry_sheet"}, MISSING_TEXTURE_SPRITE},
    {{"art", "logo", "velmarune"}, MISSING_TEXTURE_ART},
    {{"voronoi", "data"}, MISSING_TEXTURE_DATA},
}};

}  // namespace

std::string_view fallback_texture_id_for_name(std::string_view name) {
  for (const Category_Words& category : CATEGORY_WORDS) {
    for (std::string_view word : category.words) {
      if (!word.empty() && name.find(word) != std::string_view::npos) return category.id;
    }
  }
  return MISSING_TEXTURE;
}

u32 fallback_texture_color_for_id(std::string_view fallback_id) {
  for (const Fallback_Category& category : FALLBACK_CATEGORIES) {
    if (category.id == fallback_id) return category.color;
  }
  return FALLBACK_CATEGORIES[0].color;
}

Texture make_solid_texture(std::string_view name, std::string_view path, u32 color, bool srgb) {
  Texture texture;
  texture.path = std::string(path);
  texture.name = std::string(name);
  texture.width = 1;
  texture.height = 1;
  texture.channels = 4;
  texture.srgb = srgb;
  u8 texel[4] = {u8(color), u8(color >> 8), u8(color >> 16), u8(color >> 24)};
  dx_upload_texture(1, 1, texel, &texture);
  return texture;
}

namespace {

// A 1 x 1 entry of one colour, uploaded and stored unless the name is taken already.
Texture* register_solid_texture(std::string_view name, std::string_view path, u32 color, bool srgb,
                                bool source_unavailable) {
  {
    std::shared_lock lock(asset_registries_lock());
    if (Texture* existing = find_texture_locked(name)) return existing;
  }
  Texture texture = make_solid_texture(name, path, color, srgb);
  texture.source_unavailable = source_unavailable;
  return register_texture(texture);
}

}  // namespace

Texture* init_fallback_texture_entry(std::string_view name, u32 color, bool srgb) {
  return register_solid_texture(name, name, color, srgb, false);
}

Texture* init_fallback_texture() {
  Texture* generic = nullptr;
  for (const Fallback_Category& category : FALLBACK_CATEGORIES) {
    Texture* entry = init_fallback_texture_entry(category.id, category.color, true);
    if (!generic) generic = entry;
  }
  return generic;
}

Texture* create_missing_texture_entry(std::string_view name, std::string_view path, bool srgb) {
  // The category comes from the path inside the game: the install folder's own name ("build"
  // holds "ui") must not colour every substitute.
  u32 color = fallback_texture_color_for_id(fallback_texture_id_for_name(path_relative_to_game_root(path)));
  return register_solid_texture(name, path, color, srgb, true);
}

Texture* get_texture_or_default(texture_id name) {
  if (Texture* texture = get(name)) return texture;
  log_asset_fallback_once("texture", name.text, fallback_texture_id_for_name(name.text));
  return create_missing_texture_entry(name.text, name.text, true);
}
