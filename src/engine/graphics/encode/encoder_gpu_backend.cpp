// The encoder's calls on the GPU: the current frame slot's mapped buffers and the back end's
// passes, transitions, scissor, descriptor staging and draws.
// State: main thread only, inside frame submission.
#include <SDL2/SDL.h>

#include <cstring>

#include "engine/graphics/encode/encode_common.h"

namespace gpu_backend {

Dx_Frame_Slot& current_slot() { return dx_renderer.frames[dx.frame_index]; }

bool ensure_vertex_capacity(u64 main_bytes, u64 terrain_bytes) {
  Dx_Frame_Slot& slot = current_slot();
  return dx_ensure_frame_vertex_capacity(&slot.main_vertices, main_bytes) &&
         dx_ensure_frame_terrain_capacity(&slot.terrain_vertices, terrain_bytes);
}

void upload(VertexSource source, const void* bytes, u64 size) {
  Dx_Frame_Slot& slot = current_slot();
  Dx_Upload_Buffer* buffer = nullptr;
  switch (source) {
    case VertexSource::MAIN: buffer = &slot.main_vertices; break;
    case VertexSource::TEXT: buffer = &slot.text_vertices; break;
    case VertexSource::GPU_TEXT: buffer = &slot.gpu_text_vertices; break;
    case VertexSource::TERRAIN: buffer = &slot.terrain_vertices; break;
  }
  if (buffer && buffer->cpu) std::memcpy(buffer->cpu, bytes, size);
}

// The drawable size, which differs from the window's size on high-density displays.
void window_pixel_size(s32* width, s32* height) {
  *width = 0;
  *height = 0;
  if (dx.window) SDL_GetWindowSizeInPixels(dx.window, width, height);
}

// Every draw binds the pipeline layout's sets itself, so only the frame's ring position and the
// cascade descriptor staging restart here.
void bind_root(Dx_Command_List) {
  uniform_offset = 0;
  rc_staged_count = 0;
}

const Encoder_Backend GPU_BACKEND = {
    ensure_vertex_capacity,      upload,
    window_pixel_size,           bind_root,
    dx_begin_swapchain_pass,     dx_begin_offscreen_pass,
    dx_transition_render_target, dx_set_scissor,
    dx_rc_stage_srv_pair,        rhi_draw_group,
};

}  // namespace gpu_backend

const Encoder_Backend& gpu_encoder_backend() { return gpu_backend::GPU_BACKEND; }
