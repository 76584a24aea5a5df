#pragma once
// The one entry through which the client loads its file-based pictures at start-up, in the order
// they name one another (textures, the sheets that cut them, the animations that name cells, the
// sets that name animations), and through which the asset watcher hands over a changed file.
// Default objects and animations belong to parts of the client above this layer: they fill the
// ports below at start-up; an empty port leaves its step out.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/ports/port_tables.h"

struct Asset_Catalog_Ports {
  void (*load_animations)() = nullptr;
  void (*load_animation_sets)() = nullptr;
  bool (*reload_cdo_file)(std::string_view path) = nullptr;
  bool (*reload_animation)(std::string_view path) = nullptr;
  bool (*reload_animation_set)(std::string_view path) = nullptr;
};
QUORLS_PORT_SLOTS(Asset_Catalog_Ports, load_animations, load_animation_sets, reload_cdo_file, reload_animation,
                  reload_animation_set);
extern Asset_Catalog_Ports asset_catalog_ports;

// Textures under "data/textures" (sRGB), texture sheets, animations, animation sets. Each step
// handles and logs its own failures.
void asset_catalog_load();

struct Asset_Catalog_Reload {
  bool handled = false;   // the extension names a kind of asset the catalog reloads
  bool reloaded = false;  // the owning reload succeeded
  std::string_view kind;  // "texture", "CDO", "texture sheet", "animation", "animation set"; empty
};
// Routes a changed file to its reload by the extension, compared exactly ("JPG" is not "jpg").
Asset_Catalog_Reload asset_catalog_reload(std::string_view path);
