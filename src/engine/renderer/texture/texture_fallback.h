#pragma once
// What a missing texture looks like: the name is sorted into one of seven categories by the
// words it contains, and each category has a fixed 1 x 1 texture of its own colour, so a
// developer sees at a glance what kind of asset is missing.
// State: the texture registry's (texture_manager.h); main thread, except the two pure
// functions, which are safe from any thread.
#include <string_view>

#include "engine/base.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/texture.h"

inline constexpr std::string_view MISSING_TEXTURE = "__missing_texture";
inline constexpr std::string_view MISSING_TEXTURE_UI = "__missing_texture_ui";
inline constexpr std::string_view MISSING_TEXTURE_SPRITE = "__missing_texture_sprite";
inline constexpr std::string_view MISSING_TEXTURE_TERRAIN = "__missing_texture_terrain";
inline constexpr std::string_view MISSING_TEXTURE_FONT = "__missing_texture_font";
inline constexpr std::string_view MISSING_TEXTURE_ART = "__missing_texture_art";
inline constexpr std::string_view MISSING_TEXTURE_DATA = "__missing_texture_data";

// The category fallback id of a bare id, a file path or a directory (matched as a whole, case
// sensitive; the first word of the category table found decides).
std::string_view fallback_texture_id_for_name(std::string_view name);
// The colour of one of the seven fallback ids (red in the lowest byte); magenta for any other.
u32 fallback_texture_color_for_id(std::string_view fallback_id);

// A 1 x 1 texture of `color`, uploaded, not registered.
Texture make_solid_texture(std::string_view name, std::string_view path, u32 color, bool srgb);
// Registers the seven category textures (generic first) and returns the generic one.
Texture* init_fallback_texture();
// The entry under `name`, or a new 1 x 1 texture of `color`.
Texture* init_fallback_texture_entry(std::string_view name, u32 color, bool srgb);
// The entry under `name`, or a new 1 x 1 entry in the colour of the path's category, marked
// source_unavailable, that a good reload of the real file replaces.
Texture* create_missing_texture_entry(std::string_view name, std::string_view path, bool srgb);
// The registered entry; on a miss the substitute above, logged once. Never null.
Texture* get_texture_or_default(texture_id name);
