#pragma once
// Offscreen render targets: the record the graphics back end draws into and samples (its image,
// its recorded resource state and its two descriptor slots), and the registry of up to 32 named
// targets the engine keeps (the game view, the fog, the radiance cascades) with their sizing and
// the game resolution that sizes them together.
// State: main thread only.
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "engine/renderer/texture.h"

enum class RenderTargetFormat : u8 { R8 = 0, RGBA8 = 1, SRGBA8 = 2, RGBA16F = 3 };
// FIXED keeps the size given at creation; EXPLICIT takes the sizes asked for with
// request_managed_render_target_size, applied before the next frame.
enum class RenderTargetSizing : u8 { FIXED = 0, EXPLICIT = 1 };

const char* render_target_format_name(RenderTargetFormat format);
const char* render_target_sizing_name(RenderTargetSizing sizing);
// The DX_FORMAT_* of a format's image and views (SRGBA8 is blue-green-red-alpha, sRGB); 0 for a
// value outside the enumeration.
u32 render_target_dxgi_format(RenderTargetFormat format);

struct RenderTarget {
  s32 width = 0;
  s32 height = 0;
  RenderTargetFormat format = RenderTargetFormat::RGBA8;
  Dx_Resource* resource = nullptr;  // null when creation failed
  u32 state = 0;                    // the resource state last recorded for it (DX_STATE_*)
  Dx_Cpu_Handle rtv_handle;         // 0 while no render-target view is installed
  u32 rtv_slot = 0;                 // in the offscreen RTV heap
  Dx_Cpu_Handle srv_cpu_handle;
  Dx_Gpu_Handle srv_gpu_handle;  // 0 while no shader-visible view is installed
  u32 srv_slot = 0;
  u32 dxgi_format = 0;  // render_target_dxgi_format(format)
};

// Exists, has both sides ≥ 1, its resource, its render-target view and its shader-visible view.
// Passes, the clear pass and the listing skip targets that are not valid.
bool render_target_valid(const RenderTarget* target);

struct RenderTargetSize {
  s32 width = 0;
  s32 height = 0;
  friend bool operator==(RenderTargetSize, RenderTargetSize) = default;
};

// What a caller asks the registry for. Sizes below 1 count as 1.
struct RenderTargetDesc {
  std::string_view name;  // in a registry entry: the registry's own copy
  RenderTargetFormat format = RenderTargetFormat::RGBA8;
  RenderTargetSizing sizing = RenderTargetSizing::FIXED;
  s32 width = 0;
  s32 height = 0;
};

// One registry entry. `desc` holds the wanted size; `target` stays at this address for the
// registry's life, and a replacement writes the new record into it.
struct ManagedRenderTarget {
  RenderTargetDesc desc;
  RenderTarget target;
  bool active = false;
  std::string name_copy;  // what desc.name views
};

constexpr s32 MANAGED_RENDER_TARGET_CAPACITY = 32;
// Entries are used in request order and never reused until the whole registry is torn down.
struct ManagedRenderTargets {
  ManagedRenderTarget entries[MANAGED_RENDER_TARGET_CAPACITY];
  s32 count = 0;
};
extern ManagedRenderTargets managed_render_targets;

// The engine's handles into the registry, set by create_engine_render_targets; null otherwise.
extern RenderTarget* game_view_render_target;
extern RenderTarget* fog_render_target;

// Registers a target and creates it (sizes raised to 1). Null only when the registry is full; a
// target whose creation failed stays registered without a resource (an EXPLICIT one is created
// again before each frame until it succeeds).
RenderTarget* request_render_target(const RenderTargetDesc& desc);
// The active entry by name, or by its target; null when none.
ManagedRenderTarget* find_managed_render_target(std::string_view name);
ManagedRenderTarget* managed_render_target_entry(const RenderTarget* target);
// Stores a new wanted size for an EXPLICIT target (sizes raised to 1); the target keeps its
// resource and size until the next frame's preparation. False for none, an unregistered or a
// FIXED target.
bool request_managed_render_target_size(RenderTarget* target, s32 width, s32 height);
// The wanted size of a description, each side at least 1.
RenderTargetSize render_target_desc_size(const RenderTargetDesc& desc);
// How many game-resolution pixels along a side one texel of the coarse screen-wide targets covers:
// the fog of war's and the radiance cascades'. A GPU keeps 2 for both. A CPU device shades every
// texel on the processor, where the cascades' ray marching alone takes seconds a frame at full
// detail: it draws both coarser. Chosen by the device class when the graphics context picks its
// device, before the targets are made.
struct Render_Target_Detail {
  s32 fog_texel_pixels = 2;
  s32 cascade_texel_pixels = 2;
};
extern Render_Target_Detail render_target_detail;
Render_Target_Detail render_target_detail_for_device(bool cpu_device);

// The fog's size for a game resolution: 1 / fog_texel_pixels of it (half on a GPU), each side at
// least 1.
RenderTargetSize fog_render_target_size(s32 width, s32 height);

// Asks for the game view at the size, the fog at fog_render_target_size and the radiance-cascade
// targets for it; true only when all were accepted. False without a request when the size is not
// positive or a game target is missing or not EXPLICIT.
bool renderer_request_game_resolution(s32 width, s32 height);
// The game resolution the game-view target is (or will next frame be) sized to; 0 × 0 without it.
RenderTargetSize renderer_game_resolution();
// The renderer's set-up: the fog, the game view and the radiance-cascade targets for the game
// resolution, then the listing. Nothing when a side is not positive.
void create_engine_render_targets(s32 width, s32 height);
// The renderer's teardown: every managed target released (after device loss without waiting for
// the GPU and without freeing descriptor slots), the registry emptied, the handles cleared and
// the default render target back to the swap chain.
void destroy_managed_render_targets(bool device_lost);
// "Managed render targets: % of %." and one line per entry.
void log_managed_render_targets();

// An unmanaged target with both views; `resource` null on failure (also without the heaps).
RenderTarget create_render_target(s32 width, s32 height, RenderTargetFormat format);
// Waits for the GPU when the target has a resource, then releases it and frees its slots.
void destroy_render_target(RenderTarget* target);
// After device loss: releases the resource without waiting and leaves the slots alone.
void destroy_render_target_device_lost(RenderTarget* target);

// The back end's halves (src/engine/graphics/vulkan). The record with its image but no views;
// `resource` null when a side is not positive, without a device, or when creation failed.
RenderTarget dx_create_render_target_resource(s32 width, s32 height, RenderTargetFormat format);
// Installs both views of an existing target at the given slots (asserts the resource).
void dx_install_render_target_descriptors(RenderTarget* target, u32 rtv_slot, u32 srv_slot);
// Releases at once (the caller knows the GPU is done with it), optionally freeing the slots it
// holds, and zeroes the record.
void dx_release_render_target_now(RenderTarget* target, bool free_slots);

// What the registry needs from the drawing layer above it; the client installs these at
// start-up (install_render_target_ports). An empty port means the program has no radiance
// cascades (nothing to create, and they accept any size) or nothing to reset.
struct Render_Target_Ports {
  void (*create_radiance_cascade_render_targets)(s32 width, s32 height) = nullptr;
  bool (*radiance_cascade_render_targets_accept_explicit_size)() = nullptr;
  bool (*resize_radiance_cascade_render_targets)(s32 width, s32 height) = nullptr;
  void (*clear_radiance_cascade_handles)() = nullptr;
  // Points the frame's default and current render target back at the swap chain.
  void (*reset_default_render_target)() = nullptr;
};
QUORLS_PORT_SLOTS(Render_Target_Ports, create_radiance_cascade_render_targets,
                  radiance_cascade_render_targets_accept_explicit_size, resize_radiance_cascade_render_targets,
                  clear_radiance_cascade_handles, reset_default_render_target);
extern Render_Target_Ports render_target_ports;
