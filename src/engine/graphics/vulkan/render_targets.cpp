// The back end's half of render targets: targets with both views, their release, and the
// replacement batches that apply the registry's size changes while the GPU is idle.
// State: main thread only.
#include <charconv>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/renderer/render_target.h"

namespace {

// Gives lower-case digits without a prefix, so 255 becomes "ff". A u64 needs at most 16 hex
// digits, so the buffer cannot overflow. std::to_chars writes no terminator, so r.ptr marks the
// end.
std::string hex_text(u64 value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
  return std::string(buf, r.ptr);
}

bool descriptor_heaps_exist() { return dx_renderer.offscreen_rtv_heap && !dx.srv_heap.empty(); }

// A zero ptr means that the view was never installed. The handle has to be tested, because a slot
// number alone does not show whether the slot is held.
bool has_both_views(const RenderTarget& target) {
  return target.rtv_handle.ptr != 0 && target.srv_gpu_handle.ptr != 0;
}

// Complete and at the wanted size: nothing to replace.
bool current(const RenderTarget& target, RenderTargetSize wanted) {
  // A target that lacks its image or either view counts as out of date even at the right size, so
  // the next batch rebuilds it.
  return target.width > 0 && target.height > 0 && target.resource && target.rtv_handle.ptr != 0 &&
         target.width == wanted.width && target.height == wanted.height && target.srv_gpu_handle.ptr != 0;
}

}  // namespace

// Allocates nothing: the caller passes slots it already holds, new ones or those of the target
// being replaced. Only the shader view is written to a descriptor here; for the render-target view
// just the handle is worked out.
void dx_install_render_target_descriptors(RenderTarget* target, u32 rtv_slot, u32 srv_slot) {
  quorls_assert(target && target->resource, "dx_install_render_target_descriptors needs a target with its resource");
  if (!target || !target->resource) return;
  target->rtv_slot = rtv_slot;
  target->rtv_handle = dx_offscreen_rtv_cpu_handle(rtv_slot);
  target->srv_slot = srv_slot;
  target->srv_cpu_handle = dx_srv_cpu_handle(srv_slot);
  dx_write_srv(target->srv_cpu_handle, target->resource->view);
  target->srv_gpu_handle = dx_srv_gpu_handle(srv_slot);
}

// Failure shows as a null resource in the returned target, whose width, height and format are
// still filled in, so callers must test resource.
RenderTarget create_render_target(s32 width, s32 height, RenderTargetFormat format) {
  RenderTarget target = dx_create_render_target_resource(width, height, format);
  if (!target.resource) return target;
  if (!descriptor_heaps_exist()) {
    dx_release(target.resource);
    return target;
  }
  // Slots are taken only once the image and the heaps exist, so the early returns above have no
  // slot to give back.
  const u32 rtv_slot = dx_alloc_offscreen_rtv_slot();
  dx_install_render_target_descriptors(&target, rtv_slot, dx_alloc_srv_slot());
  log_info(Log_Subsystem::RENDERER, "D3D12: created render target %x% format=% resource=% rtv=0x% srv_slot=% srv_gpu=0x%.",
           width, height, render_target_format_name(format), static_cast<const void*>(target.resource),
           hex_text(target.rtv_handle.ptr), target.srv_slot, hex_text(target.srv_gpu_handle.ptr));
  return target;
}

// Does not wait, so the GPU must be done with the image before the call. With free_slots false the
// slots stay allocated and the caller must still know their numbers, since the target is reset.
void dx_release_render_target_now(RenderTarget* target, bool free_slots) {
  if (!target) return;
  dx_release(target->resource);
  if (free_slots) {
    if (target->srv_gpu_handle.ptr != 0) dx_free_srv_slot(target->srv_slot);
    if (target->rtv_handle.ptr != 0) dx_free_offscreen_rtv_slot(target->rtv_slot);
  }
  *target = RenderTarget{};
}

void destroy_render_target(RenderTarget* target) {
  if (!target) return;
  // Submitted command lists may still use the image, so the queue is drained before the release. A
  // target without an image skips the wait.
  if (target->resource && dx.queue) dx_flush_gpu();
  dx_release_render_target_now(target, true);
}

void destroy_render_target_device_lost(RenderTarget* target) {
  if (!target) return;
  // The device is gone: no wait would end, and the slot allocators go with the renderer core.
  dx_release(target->resource);
  *target = RenderTarget{};
}

// Only creates the replacement images; the registry's targets stay as they are until publishing.
// True with a count of 0 means nothing had to change, false that an image could not be made.
bool dx_build_managed_render_target_replacement_batch(RenderTargetReplacementBatch* batch) {
  if (!batch) return false;
  *batch = RenderTargetReplacementBatch{};
  for (s32 i = 0; i < managed_render_targets.count; i++) {
    ManagedRenderTarget& entry = managed_render_targets.entries[i];
    if (!entry.active || entry.desc.sizing != RenderTargetSizing::EXPLICIT) continue;
    const RenderTargetSize wanted = render_target_desc_size(entry.desc);
    if (current(entry.target, wanted)) continue;
    RenderTarget replacement = dx_create_render_target_resource(wanted.width, wanted.height, entry.desc.format);
    if (!replacement.resource) {
      // All or nothing: no target changes in a frame where one could not be made.
      dx_discard_render_target_replacement_batch(batch);
      return false;
    }
    // The batch owns the replacement image but only points at the registry's target, so entries
    // must not move or go away before the batch is published or discarded.
    batch->entries[batch->count++] = {&entry.target, replacement, has_both_views(entry.target)};
  }
  return true;
}

// Needs an idle GPU, because it rewrites descriptors in place and destroys the old images at once.
void dx_publish_render_target_replacement_batch(RenderTargetReplacementBatch* batch) {
  quorls_assert(batch != nullptr, "");
  if (!batch) return;
  quorls_assert(dx.retired_serial >= dx.submit_serial, "");
  for (s32 i = 0; i < batch->count; i++) {
    RenderTargetReplacement& entry = batch->entries[i];
    RenderTarget& target = *entry.target;
    if (entry.reuse_descriptors) {
      // The same slots, so passes that cached the handles keep working.
      dx_install_render_target_descriptors(&entry.replacement, target.rtv_slot, target.srv_slot);
      // The assignment below overwrites the target's only pointer to the old image, so it is kept
      // here for the release.
      Dx_Resource* old = target.resource;
      target = entry.replacement;
      dx_release(old);
    } else {
      // Without both views there is no full pair to reuse: whichever slot is held is freed and a
      // new pair is taken.
      dx_release_render_target_now(&target, true);
      const u32 rtv_slot = dx_alloc_offscreen_rtv_slot();
      dx_install_render_target_descriptors(&entry.replacement, rtv_slot, dx_alloc_srv_slot());
      target = entry.replacement;
    }
    entry = RenderTargetReplacement{};
  }
  *batch = RenderTargetReplacementBatch{};
}

// Replacements get their slots only on publishing, so the images are all there is to release.
void dx_discard_render_target_replacement_batch(RenderTargetReplacementBatch* batch) {
  if (!batch) return;
  for (s32 i = 0; i < batch->count; i++) dx_release(batch->entries[i].replacement.resource);
  *batch = RenderTargetReplacementBatch{};
}

Dx_Surface_Result dx_prepare_managed_render_targets() {
  RenderTargetReplacementBatch batch;
  if (!dx_build_managed_render_target_replacement_batch(&batch)) {
    return dx.device_lost ? Dx_Surface_Result::DEVICE_LOST : Dx_Surface_Result::SKIP;
  }
  // Returns before the drain, so a frame without size changes does not wait for the GPU.
  if (batch.count == 0) return Dx_Surface_Result::READY;
  if (!dx_flush_gpu()) {
    dx_discard_render_target_replacement_batch(&batch);
    return dx.device_lost ? Dx_Surface_Result::DEVICE_LOST : Dx_Surface_Result::FAILED;
  }
  dx_publish_render_target_replacement_batch(&batch);
  return Dx_Surface_Result::READY;
}
