#pragma once
// The texture record the texture manager owns and the graphics back end fills: its texel shape
// and, in `_`, the GPU resource and its shader-visible descriptor slot.
// State: main thread only.
#include <string>

#include "engine/base.h"

struct Dx_Resource;

// A descriptor handle: an address in the back end's descriptor heap (heap start + slot × size).
struct Dx_Cpu_Handle {
  u64 ptr = 0;
  friend bool operator==(Dx_Cpu_Handle, Dx_Cpu_Handle) = default;
};
struct Dx_Gpu_Handle {
  u64 ptr = 0;
  friend bool operator==(Dx_Gpu_Handle, Dx_Gpu_Handle) = default;
};

struct TexturePlatform {
  Dx_Resource* resource = nullptr;
  Dx_Cpu_Handle cpu_handle;
  Dx_Gpu_Handle gpu_handle;  // 0 when no descriptor slot is held
  u32 heap_index = 0;
};

struct Texture;
using Texture_Regenerate = bool (*)(Texture* texture);

struct Texture {
  std::string path;  // where the pixels came from; a substitute's requested name or path
  std::string name;  // the registry key
  u32 index = 0;     // textures registered before this one
  s32 width = 0;
  s32 height = 0;
  s32 channels = 0;  // 1: one 8-bit channel; anything else: RGBA8
  s32 depth = 0;
  bool srgb = false;
  bool uploaded = false;
  bool source_unavailable = false;  // holds its category's colour until its file reads well
  Texture_Regenerate regenerate = nullptr;
  TexturePlatform _;
};
