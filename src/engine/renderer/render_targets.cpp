// The render-target registry: named targets with their sizing, the game resolution that sizes the
// engine's targets together, the listing and the teardown. The back end's halves (images, views,
// replacement batches) are in src/engine/graphics/vulkan/render_targets.cpp.
// State: main thread only.
#include "engine/renderer/render_target.h"

#include <algorithm>

#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"

// Keeps the named render targets in a fixed array and hands out pointers to the records inside it.
// A request fills the next entry and creates its image at once; a later size change is only
// written to the entry's description, so description and record can differ until the next frame's
// preparation. The engine-level functions build on this: they create the fog, the game view and,
// through ports, the radiance cascades, resize them together, and clear the shared handles at
// teardown.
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

ManagedRenderTargets managed_render_targets;
RenderTarget* game_view_render_target = nullptr;
RenderTarget* fog_render_target = nullptr;
Render_Target_Ports render_target_ports;
QUORLS_REGISTER_PORT(Render_Target_Ports, render_target_ports);

// A non-null handle is not enough to draw with, because an entry whose creation failed keeps its
// address but has no resource. The null test comes first so that the later terms can read the
// record.
bool render_target_valid(const RenderTarget* target) {
  return target && target->width >= 1 && target->height >= 1 && target->resource && target->rtv_handle.ptr != 0 &&
         target->srv_gpu_handle.ptr != 0;
}

// Each side is raised on its own: 0 by 720 becomes 1 by 720.
RenderTargetSize render_target_desc_size(const RenderTargetDesc& desc) {
  return {desc.width < 1 ? 1 : desc.width, desc.height < 1 ? 1 : desc.height};
}

Render_Target_Detail render_target_detail;

// The defaults serve a GPU. The pair for a CPU device is in field order, fog then cascades: at
// 1280 by 720 the fog becomes 320 by 180, and rc_cascade_size gives 160 by 90.
Render_Target_Detail render_target_detail_for_device(bool cpu_device) {
  if (!cpu_device) return {};
  return {4, 8};
}

RenderTargetSize fog_render_target_size(s32 width, s32 height) {
  // Keeps the divisor at 1 or more, so a detail of zero cannot divide by zero. The division rounds
  // down: 1919 at a detail of 2 gives 959, and a side of 1 would give 0 without the outer max.
  const s32 f = std::max(1, render_target_detail.fog_texel_pixels);
  return {std::max(1, width / f), std::max(1, height / f)};
}

RenderTarget* request_render_target(const RenderTargetDesc& desc) {
  ManagedRenderTargets& registry = managed_render_targets;
  if (registry.count >= MANAGED_RENDER_TARGET_CAPACITY) {
    log_error(Log_Subsystem::RENDERER, "Render target registry full (%); cannot create '%'.",
              MANAGED_RENDER_TARGET_CAPACITY, desc.name);
    return nullptr;
  }
  // The entry is taken before creation and is not given back if creation fails. Since the array
  // never moves, the returned pointer stays good while other targets are added.
  ManagedRenderTarget& entry = registry.entries[registry.count++];
  entry.name_copy.assign(desc.name);
  entry.desc = desc;
  // The copied description still views the caller's text, which may be temporary, as with the
  // names radiance_targets.cpp plans in a local array. Pointing it at the entry's own string keeps
  // the name readable after the caller returns.
  entry.desc.name = entry.name_copy;
  entry.active = true;
  const RenderTargetSize size = render_target_desc_size(desc);
  entry.target = create_render_target(size.width, size.height, desc.format);
  return &entry.target;
}

// Scans in request order, so if two entries share a name the earlier one is returned.
ManagedRenderTarget* find_managed_render_target(std::string_view name) {
  for (s32 i = 0; i < managed_render_targets.count; i++) {
    ManagedRenderTarget& entry = managed_render_targets.entries[i];
    if (entry.active && entry.desc.name == name) return &entry;
  }
  return nullptr;
}

ManagedRenderTarget* managed_render_target_entry(const RenderTarget* target) {
  if (!target) return nullptr;
  for (s32 i = 0; i < managed_render_targets.count; i++) {
    ManagedRenderTarget& entry = managed_render_targets.entries[i];
    // Compares addresses, not contents: a copy of a record is not recognised, only the pointer
    // request_render_target returned.
    if (entry.active && &entry.target == target) return &entry;
  }
  return nullptr;
}

bool request_managed_render_target_size(RenderTarget* target, s32 width, s32 height) {
  if (!target) return false;
  width = width < 1 ? 1 : width;
  height = height < 1 ? 1 : height;
  ManagedRenderTarget* entry = managed_render_target_entry(target);
  if (!entry) {
    log_error(Log_Subsystem::RENDERER, "request_managed_render_target_size called on an unregistered target (%x%).",
              width, height);
    return false;
  }
  if (entry->desc.sizing == RenderTargetSizing::FIXED) {
    log_error(Log_Subsystem::RENDERER, "Render target '%' is % sizing; refusing an explicit resize to %x%.",
              entry->desc.name, render_target_sizing_name(entry->desc.sizing), width, height);
    return false;
  }
  // Applied before the next frame, together with every other change since the last one.
  entry->desc.width = width;
  entry->desc.height = height;
  return true;
}

namespace {

// A null handle has no entry, so a target that was never made counts as not explicitly sized.
bool explicitly_sized(const RenderTarget* target) {
  const ManagedRenderTarget* entry = managed_render_target_entry(target);
  return entry && entry->desc.sizing == RenderTargetSizing::EXPLICIT;
}

}  // namespace

bool renderer_request_game_resolution(s32 width, s32 height) {
  if (width <= 0 || height <= 0) return false;
  // An empty port counts as agreement. All the checks run before the first request, so a refusal
  // here leaves every wanted size as it was.
  const bool radiance = !render_target_ports.radiance_cascade_render_targets_accept_explicit_size ||
                        render_target_ports.radiance_cascade_render_targets_accept_explicit_size();
  if (!explicitly_sized(fog_render_target) || !explicitly_sized(game_view_render_target) || !radiance) {
    log_error(Log_Subsystem::RENDERER,
              "Cannot apply game resolution %x%: one or more game render targets are unavailable or not explicitly "
              "sized.",
              width, height);
    return false;
  }
  const RenderTargetSize fog = fog_render_target_size(width, height);
  // Each result is stored before they are combined, so one refused request does not stop the
  // others from being made.
  const bool fog_ok = request_managed_render_target_size(fog_render_target, fog.width, fog.height);
  const bool game_view_ok = request_managed_render_target_size(game_view_render_target, width, height);
  const bool radiance_ok = !render_target_ports.resize_radiance_cascade_render_targets ||
                           render_target_ports.resize_radiance_cascade_render_targets(width, height);
  return fog_ok && game_view_ok && radiance_ok;
}

// Reads the wanted size from the description, not the record, so a new resolution shows here as
// soon as it has been requested.
RenderTargetSize renderer_game_resolution() {
  const ManagedRenderTarget* entry = managed_render_target_entry(game_view_render_target);
  if (!entry) return {};
  return render_target_desc_size(entry->desc);
}

// Starting from an empty registry, the fog takes entry 0, the game view entry 1 and the nine
// cascade targets the next ones, 11 of 32 in all.
void create_engine_render_targets(s32 width, s32 height) {
  if (width <= 0 || height <= 0) return;
  const RenderTargetSize fog = fog_render_target_size(width, height);
  fog_render_target =
      request_render_target({"fog", RenderTargetFormat::SRGBA8, RenderTargetSizing::EXPLICIT, fog.width, fog.height});
  game_view_render_target =
      request_render_target({"game_view", RenderTargetFormat::SRGBA8, RenderTargetSizing::EXPLICIT, width, height});
  if (render_target_ports.create_radiance_cascade_render_targets) {
    render_target_ports.create_radiance_cascade_render_targets(width, height);
  }
  log_managed_render_targets();
}

void destroy_managed_render_targets(bool device_lost) {
  ManagedRenderTargets& registry = managed_render_targets;
  for (s32 i = 0; i < registry.count; i++) {
    ManagedRenderTarget& entry = registry.entries[i];
    if (entry.active) {
      if (device_lost) {
        destroy_render_target_device_lost(&entry.target);
      } else {
        destroy_render_target(&entry.target);
      }
    }
    // Resetting the entry drops its name and active flag as well, so lookups cannot find it
    // afterwards.
    entry = ManagedRenderTarget{};
  }
  registry.count = 0;
  // The array itself lives on, so a handle left set would point at a blank record that a later
  // request may fill with a different target.
  fog_render_target = nullptr;
  game_view_render_target = nullptr;
  if (render_target_ports.clear_radiance_cascade_handles) render_target_ports.clear_radiance_cascade_handles();
  if (render_target_ports.reset_default_render_target) render_target_ports.reset_default_render_target();
}

void log_managed_render_targets() {
  const ManagedRenderTargets& registry = managed_render_targets;
  log_info(Log_Subsystem::RENDERER, "Managed render targets: % of %.", registry.count, MANAGED_RENDER_TARGET_CAPACITY);
  for (s32 i = 0; i < registry.count; i++) {
    const ManagedRenderTarget& entry = registry.entries[i];
    // Prints the record's size, which can still be the old one just after a resize request.
    log_info(Log_Subsystem::RENDERER, "  [%] '%' % %x% valid=%", i, entry.desc.name,
             render_target_format_name(entry.desc.format), entry.target.width, entry.target.height,
             render_target_valid(&entry.target));
  }
}
