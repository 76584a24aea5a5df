// The render-target registry: named targets with their sizing, the game resolution that sizes the
// engine's targets together, the listing and the teardown. The back end's halves (images, views,
// replacement batches) are in src/engine/graphics/vulkan/render_targets.cpp.
// State: main thread only.
#include "engine/renderer/render_target.h"

#include "engine/graphics/vulkan/context.h"

const char* render_target_format_name(RenderTargetFormat format) {
  switch (format) {
    case RenderTargetFormat::R8: return "R8";
    case RenderTargetFormat::RGBA8: return "RGBA8";
    case RenderTargetFormat::SRGBA8: return "SRGBA8";
    case RenderTargetFormat::RGBA16F: return "RGBA16F";
  }
  return "UNKNOWN";
}

const char* render_target_sizing_name(RenderTargetSizing sizing) {
  switch (sizing) {
    case RenderTargetSizing::FIXED: return "FIXED";
    case RenderTargetSizing::EXPLICIT: return "EXPLICIT";
  }
  return "UNKNOWN";
}

u32 render_target_dxgi_format(RenderTargetFormat format) {
  switch (format) {
    case RenderTargetFormat::R8: return DX_FORMAT_R8_UNORM;
    case RenderTargetFormat::RGBA8: return DX_FORMAT_R8G8B8A8_UNORM;
    case RenderTargetFormat::SRGBA8: return DX_FORMAT_B8G8R8A8_UNORM_SRGB;
    case RenderTargetFormat::RGBA16F: return DX_FORMAT_R16G16B16A16_FLOAT;
  }
  return 0;
}
