#pragma once
// A render target with every part the validity test asks for, for tests without a GPU: its
// resource pointer is never followed, and its views are the handle given and the two after it.
#include "engine/graphics/vulkan/context.h"
#include "engine/renderer/render_target.h"

inline RenderTarget stand_in_render_target(s32 width, s32 height, RenderTargetFormat format = RenderTargetFormat::RGBA8,
                                           u64 handle = 0x1000) {
  static u8 resource_stand_in;
  RenderTarget t;
  t.width = width;
  t.height = height;
  t.format = format;
  t.resource = reinterpret_cast<Dx_Resource*>(&resource_stand_in);
  t.state = DX_STATE_PIXEL_SHADER_RESOURCE;
  t.rtv_handle.ptr = handle;
  t.srv_cpu_handle.ptr = handle + 1;
  t.srv_gpu_handle.ptr = handle + 2;
  return t;
}
