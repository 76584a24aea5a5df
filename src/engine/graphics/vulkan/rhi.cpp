// Draw submission and render passes: binding the back buffer or an offscreen target as a pass
// (dynamic rendering), state transitions of targets, viewport and scissor, and one draw group
// with its uniform block in the frame slot's ring.
#include <algorithm>
#include <cstring>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/renderer/colourspace.h"

u64 uniform_offset = 0;

namespace {

VkPrimitiveTopology vk_topology(s32 topology) {
  return topology == DX_TOPOLOGY_LINE_LIST ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

void begin_rendering(Dx_Command_List list, VkImageView view, s32 width, s32 height, bool clear, vec4 clear_colour) {
  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = view;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.clearValue.color = {{clear_colour.x, clear_colour.y, clear_colour.z, clear_colour.w}};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {static_cast<u32>(width), static_cast<u32>(height)}};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &colour;
  vkCmdBeginRendering(list, &info);
  dx.pass_open = true;
  if (clear) dx_counters.clears++;
}

}  // namespace

void dx_end_pass(Dx_Command_List list) {
  if (!dx.pass_open) return;
  vkCmdEndRendering(list);
  dx.pass_open = false;
}

bool rhi_draw_group(Dx_Command_List list, VkPipeline pso, const void* uniforms, u64 uniform_size, Dx_Gpu_Handle texture,
                    u8 source, s32 topology, s32 first, s32 count) {
  if (uniform_offset + DX_UNIFORM_SLOT_SIZE > DX_UNIFORM_SLOT_SIZE * DX_UNIFORM_SLOTS) return false;
  Dx_Frame_Slot& frame = dx_renderer.frames[dx.frame_index];
  u64 offset = uniform_offset;
  if (frame.uniforms.cpu && uniforms) {
    std::memcpy(frame.uniforms.cpu + offset, uniforms, std::min(uniform_size, DX_UNIFORM_SLOT_SIZE));
  }
  uniform_offset += DX_UNIFORM_SLOT_SIZE;
  if (pso) vkCmdBindPipeline(list, VK_PIPELINE_BIND_POINT_GRAPHICS, pso);
  u32 dynamic_offset = static_cast<u32>(offset);
  vkCmdBindDescriptorSets(list, VK_PIPELINE_BIND_POINT_GRAPHICS, dx.root_signature, 0, 1,
                          &dx.root_constants_sets[dx.frame_index], 1, &dynamic_offset);
  // A handle outside the heap names no slot; the group then reads what was bound before.
  if (VkDescriptorSet set = dx_srv_set(texture)) {
    vkCmdBindDescriptorSets(list, VK_PIPELINE_BIND_POINT_GRAPHICS, dx.root_signature, 1, 1, &set, 0, nullptr);
  }
  const Dx_Upload_Buffer* stream = nullptr;
  switch (static_cast<VertexSource>(source)) {
    case VertexSource::MAIN: stream = &frame.main_vertices; break;
    case VertexSource::TEXT: stream = &frame.text_vertices; break;
    case VertexSource::GPU_TEXT: stream = &frame.gpu_text_vertices; break;
    case VertexSource::TERRAIN:
      quorls_assert(first % 6 == 0, "Terrain draw group vertex_start % is not a multiple of 6.", first);
      stream = &frame.terrain_vertices;
      break;
  }
  if (stream && stream->resource) {
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(list, 0, 1, &stream->resource->buffer, &zero);
  }
  vkCmdSetPrimitiveTopology(list, vk_topology(topology));
  vkCmdDraw(list, static_cast<u32>(count), 1, static_cast<u32>(first), 0);
  return true;
}

void dx_begin_swapchain_pass(Dx_Command_List list, VkImage back_buffer, u32 index, bool clear) {
  dx_end_pass(list);
  // The first pass of a frame takes the buffer from presentation; what it held is cleared anyway.
  if (clear) dx_image_barrier(list, back_buffer, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  vec4 colour = srgb_to_linear(vec4{71.0f / 255.0f, 171.0f / 255.0f, 169.0f / 255.0f, 1.0f});
  begin_rendering(list, dx.rtv_heap[index], dx.swapchain_width, dx.swapchain_height, clear, colour);
  dx_set_viewport(list, dx.swapchain_width, dx.swapchain_height);
}

bool dx_begin_offscreen_pass(Dx_Command_List list, RenderTarget* target, u8 keep) {
  if (!target || !target->resource) return false;
  dx_transition_render_target(list, target, DX_STATE_RENDER_TARGET);
  dx_end_pass(list);
  begin_rendering(list, target->resource->view, target->width, target->height, keep == 0, vec4{0, 0, 0, 0});
  dx_set_viewport(list, target->width, target->height);
  return true;
}

void dx_transition_render_target(Dx_Command_List list, RenderTarget* target, u32 new_state) {
  // A new image is recorded in the render-target state but has no layout yet: its first
  // transition is made even to that state.
  if (!target || !target->resource || (target->state == new_state && target->resource->initialized)) return;
  dx_transition(list, target->resource, target->state, new_state);
  target->state = new_state;
}

void dx_set_viewport(Dx_Command_List list, s32 width, s32 height) {
  // Flipped (negative height), so that clip space has y up as the shaders are written for.
  VkViewport viewport{0.0f, static_cast<f32>(height), static_cast<f32>(width), -static_cast<f32>(height), 0.0f, 1.0f};
  vkCmdSetViewport(list, 0, 1, &viewport);
}

Dx_Scissor dx_scissor_rect(const ClipRect& clip, s32 width, s32 height) {
  if (!clip.enabled) return {0, 0, width, height};
  f32 left = std::max(clip.x, 0.0f);
  f32 top = std::max(clip.y, 0.0f);
  f32 right = std::max(std::min(clip.x + clip.width, static_cast<f32>(width)), left);
  f32 bottom = std::max(std::min(clip.y + clip.height, static_cast<f32>(height)), top);
  return {static_cast<s32>(left), static_cast<s32>(top), static_cast<s32>(right), static_cast<s32>(bottom)};
}

void dx_set_scissor(Dx_Command_List list, const ClipRect& clip, s32 width, s32 height) {
  Dx_Scissor r = dx_scissor_rect(clip, width, height);
  VkRect2D rect{{r.left, r.top}, {static_cast<u32>(r.right - r.left), static_cast<u32>(r.bottom - r.top)}};
  vkCmdSetScissor(list, 0, 1, &rect);
}
