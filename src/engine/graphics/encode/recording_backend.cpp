// The encoder's calls stored instead of recorded on a GPU.
#include "engine/graphics/encode/recording_backend.h"

#include <cstring>

// Implements the encoder's back-end table without a GPU. While keep_calls is set, accepted calls
// are appended to encoder_recording in the order they arrive; the counters and the copied upload
// streams are kept either way. Offscreen passes and transitions also change the target's own
// state, so later transitions compare against it. bind_root restarts the draw and staging budgets,
// so it has to come before a frame's draws.
Encoder_Recording encoder_recording;

namespace recording_backend {

Encoder_Recording& rec() { return encoder_recording; }

void store(Recorded_Call&& call) {
  if (rec().keep_calls) rec().calls.push_back(std::move(call));
}

// The sizes are ignored; setting capacity_ok to false makes the encoder see a failed allocation.
bool ensure_vertex_capacity(u64, u64) { return rec().capacity_ok; }

void upload(VertexSource source, const void* bytes, u64 size) {
  std::vector<u8>& stream = rec().streams[static_cast<u8>(source)];
  // Grows like the mapped buffers and keeps its storage, so a steady frame allocates nothing.
  if (stream.size() < size) stream.resize(size);
  // A shorter upload leaves the old tail in place: after 300 bytes and then 120, the last 180 are
  // stale. Only the recorded byte count tells how much is current.
  std::memcpy(stream.data(), bytes, size);
  Recorded_Call call;
  call.kind = Recorded_Call::UPLOAD;
  call.stream = source;
  call.bytes = size;
  store(std::move(call));
}

void window_pixel_size(s32* width, s32* height) {
  *width = rec().window_width;
  *height = rec().window_height;
}

void bind_root(Dx_Command_List) {
  // Only the counts since the last bind restart; draw_calls and pass_begins run on across frames.
  rec().draws = 0;
  rec().staged_pairs = 0;
  Recorded_Call call;
  call.kind = Recorded_Call::BIND_ROOT;
  store(std::move(call));
}

void begin_swapchain_pass(Dx_Command_List, VkImage, u32, bool clear) {
  rec().pass_begins++;
  Recorded_Call call;
  call.kind = Recorded_Call::SWAPCHAIN_PASS;
  call.clear = clear;
  store(std::move(call));
}

bool begin_offscreen_pass(Dx_Command_List, RenderTarget* target, u8 keep) {
  Recorded_Call call;
  call.kind = Recorded_Call::OFFSCREEN_PASS;
  call.target = target;
  call.keep = keep;
  // A failed pass is still stored, with ok false, but neither changes the target's state nor
  // counts as a begun pass.
  call.ok = target && target->resource;
  call.clear = call.ok && keep == 0;
  if (call.ok) {
    target->state = DX_STATE_RENDER_TARGET;
    rec().pass_begins++;
  }
  const bool ok = call.ok;
  store(std::move(call));
  return ok;
}

void transition_render_target(Dx_Command_List, RenderTarget* target, u32 state) {
  // A target already in the wanted state records nothing, so each stored transition is a real
  // change.
  if (!target || !target->resource || target->state == state) return;
  Recorded_Call call;
  call.kind = Recorded_Call::TRANSITION;
  call.target = target;
  call.state_before = target->state;
  call.state_after = state;
  target->state = state;
  store(std::move(call));
}

void set_scissor(Dx_Command_List, const ClipRect& clip, s32 width, s32 height) {
  Recorded_Call call;
  call.kind = Recorded_Call::SCISSOR;
  call.clip = clip;
  call.width = width;
  call.height = height;
  store(std::move(call));
}

Dx_Staged_Pair stage_srv_pair(const RenderTarget* first, const RenderTarget* second) {
  Dx_Staged_Pair pair;
  pair.ok = first && first->resource && rec().staged_pairs < rec().stage_pair_budget;
  // Each pair takes two handle values, so the third pair gets the base plus 4. A refused pair uses
  // up no budget.
  if (pair.ok) pair.handle.ptr = rec().staged_handle_base + 2 * rec().staged_pairs++;
  Recorded_Call call;
  call.kind = Recorded_Call::STAGE_PAIR;
  call.target = const_cast<RenderTarget*>(first);
  call.second = second;
  call.ok = pair.ok;
  store(std::move(call));
  return pair;
}

bool draw_group(Dx_Command_List, VkPipeline pso, const void* uniforms, u64 uniform_size, Dx_Gpu_Handle texture,
                u8 source, s32 topology, s32 first, s32 count) {
  // A draw over budget leaves no trace: it is neither counted nor stored.
  if (rec().draws >= rec().draw_budget) return false;
  rec().draws++;
  rec().draw_calls++;
  // Returning here spares the count-only mode the copy of the uniforms.
  if (!rec().keep_calls) return true;
  Recorded_Call call;
  call.kind = Recorded_Call::DRAW;
  call.pso = pso;
  const auto* bytes = static_cast<const u8*>(uniforms);
  call.uniforms.assign(bytes, bytes + uniform_size);
  call.texture = texture.ptr;
  call.source = source;
  call.topology = topology;
  call.first = first;
  call.count = count;
  store(std::move(call));
  return true;
}

const Encoder_Backend RECORDING_BACKEND = {
    ensure_vertex_capacity,   upload,      window_pixel_size, bind_root,  begin_swapchain_pass, begin_offscreen_pass,
    transition_render_target, set_scissor, stage_srv_pair,    draw_group,
};

}  // namespace recording_backend

// The pointers refer into calls, so recording another call or resetting may leave them dangling.
std::vector<const Recorded_Call*> Encoder_Recording::of_kind(Recorded_Call::Kind kind) const {
  std::vector<const Recorded_Call*> out;
  for (const Recorded_Call& call : calls) {
    if (call.kind == kind) out.push_back(&call);
  }
  return out;
}

void reset_encoder_recording() { encoder_recording = Encoder_Recording{}; }

const Encoder_Backend& recording_encoder_backend() { return recording_backend::RECORDING_BACKEND; }
