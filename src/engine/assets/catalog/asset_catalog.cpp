/*
 * Loads the file-based assets in dependency order and routes a changed file, by its extension, to
 * the reload that owns it. Textures and sheets are called directly; the other kinds go through
 * asset_catalog_ports, whose entries are tested for null before each call.
 */
#include "engine/assets/catalog/asset_catalog.h"

#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

Asset_Catalog_Ports asset_catalog_ports;
QUORLS_REGISTER_PORT(Asset_Catalog_Ports, asset_catalog_ports);

void asset_catalog_load() {
  load_textures_from_directory("data/textures", true);
  load_texture_sheets();
  if (asset_catalog_ports.load_animations) asset_catalog_ports.load_animations();
  if (asset_catalog_ports.load_animation_sets) asset_catalog_ports.load_animation_sets();
}

namespace {

std::string_view file_extension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "data.v2/readme" has no extension, while
  // "a/b.sheet" gives "sheet".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// With an empty port the kind still counts as handled, but reloaded is false.
bool reload_through(bool (*reload)(std::string_view), std::string_view path) { return reload && reload(path); }

}  // namespace

Asset_Catalog_Reload asset_catalog_reload(std::string_view path) {
  std::string_view extension = file_extension(path);
  if (extension == "png" || extension == "jpg" || extension == "jpeg") return {true, reload_texture(path), "texture"};
  if (extension == "cdo") return {true, reload_through(asset_catalog_ports.reload_cdo_file, path), "CDO"};
  if (extension == "sheet") return {true, reload_texture_sheet(path), "texture sheet"};
  if (extension == "animation") return {true, reload_through(asset_catalog_ports.reload_animation, path), "animation"};
  if (extension == "animset") {
    return {true, reload_through(asset_catalog_ports.reload_animation_set, path), "animation set"};
  }
  return {};
}
