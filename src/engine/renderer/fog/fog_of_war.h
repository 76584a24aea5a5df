#pragma once
// Fog of war: a drifting layer of volumetric cloud over the world, opened above the chunks the
// client has presented. The settings record with its 3D noise texture, its set-up and release,
// and the frame's fog pass: one Fog command into the "fog" render target (half resolution) and
// one quad that lays that target over the game view.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"
#include "engine/renderer/texture.h"

struct FogOfWar {
  f32 scale = 0.045f;
  f32 coverage = 0.28f;
  f32 opacity = 0.94f;
  f32 edge_softness = 0.34f;
  f32 chunk_reveal_inset = 128.0f;
  f32 light_strength = 0.32f;
  f32 drift_speed = 0.012f;
  f32 perspective = 1.0f;
  f32 cloud_depth = 0.44f;
  f32 camera_height = 0.98f;
  vec4 lightcol = {0, 0, 0, 0};  // linear; set by fog_of_war_init
  vec4 bgcol = {0, 0, 0, 0};
  vec4 volcol = {0, 0, 0, 0};
  Texture noise;  // 128³, one channel
};
// The client's one instance.
extern FogOfWar fog_of_war;

constexpr s32 FOG_NOISE_SIZE = 128;
constexpr s32 FOG_REVEAL_MASK_BITS = 128;

// A rectangle of chunks, corners inclusive.
struct Fog_Chunk_Window {
  s64 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// What the fog reads from the world view and the tuning variables, which sit above this layer.
// An empty port reads as nothing: tile and chunk bounds of zero, no chunk presented, no cloud
// noise (so no noise texture and no fog pass) and no tuning folder.
struct Fog_Of_War_Ports {
  // The smallest and largest tile the camera sees at a detail level (floored).
  void (*camera_bounding_tiles)(s64 detail_level, vec2l* min_tile, vec2l* max_tile) = nullptr;
  // The fixed window of chunks around the camera that the client loads.
  Fog_Chunk_Window (*camera_chunk_window)() = nullptr;
  // Loaded, ready, inside the window and faded in.
  bool (*chunk_is_visually_presented)(vec2l chunk, Fog_Chunk_Window window) = nullptr;
  // The cloud-noise volume: FOG_NOISE_SIZE³ one-byte texels, x fastest, then y, then z.
  const u8* (*cloud_noise_volume)() = nullptr;
  // Registers the settings' ten scalars as the tuning folder of this name (read from the
  // variables file before fog_of_war_init, edited and saved by the debug panel).
  void (*add_tuning_folder)(std::string_view name, FogOfWar* settings) = nullptr;
};
QUORLS_PORT_SLOTS(Fog_Of_War_Ports, camera_bounding_tiles, camera_chunk_window, chunk_is_visually_presented,
                  cloud_noise_volume, add_tuning_folder);
extern Fog_Of_War_Ports fog_of_war_ports;

// The settings as the "FogOfWar" tuning folder.
void register_fog_of_war_variables(FogOfWar* fog);
// The linear light, background and volume colours (replacing whatever the tuning file set) and
// the noise texture from the cloud-noise volume; a failed upload leaves it not uploaded, and the
// fog is then never drawn.
void fog_of_war_init(FogOfWar* fog);
// Rebuilds the noise texture in place from the cloud-noise volume; true when it is uploaded.
// Every noise texture carries it as its `regenerate` procedure.
bool regenerate_fog_noise(Texture* texture);
// Queues the frame's fog pass: with `reveal`, the presented chunks of the camera's window are
// cut out of the cloud. Nothing without uploaded noise or a valid "fog" render target.
void render_fog_of_war(const FogOfWar* fog, bool reveal);
// Releases the noise texture.
void fog_of_war_deinit(FogOfWar* fog);
