#pragma once
// An offscreen render target as the graphics back end draws into and samples it: its image, its
// recorded resource state and its two descriptor slots.
// State: main thread only.
#include "engine/base.h"
#include "engine/renderer/texture.h"

enum class RenderTargetFormat : u8 { R8 = 0, RGBA8 = 1, SRGBA8 = 2, RGBA16F = 3 };

struct RenderTarget {
  s32 width = 0;
  s32 height = 0;
  RenderTargetFormat format = RenderTargetFormat::RGBA8;
  Dx_Resource* resource = nullptr;
  u32 state = 0;  // the resource state last recorded for it (DX_STATE_*)
  Dx_Cpu_Handle rtv_handle;
  u32 rtv_slot = 0;
  Dx_Cpu_Handle srv_cpu_handle;
  Dx_Gpu_Handle srv_gpu_handle;
  u32 srv_slot = 0;
};
