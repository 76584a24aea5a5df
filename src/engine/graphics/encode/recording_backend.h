#pragma once
// An encoder back end without a GPU, for the tests and the benchmark: it stores every call the
// encoder makes (or, for timing, only counts them) and copies the uploads into buffers of its
// own, as the mapped buffers would receive them. Its limits can be set small, so that the
// uniform ring's bound and the cascade staging's are reached cheaply.
// State: one process-wide recording; main thread only.
#include <vector>

#include "engine/graphics/encode/encode_common.h"

struct Recorded_Call {
  enum Kind : u8 { UPLOAD, BIND_ROOT, SWAPCHAIN_PASS, OFFSCREEN_PASS, TRANSITION, SCISSOR, STAGE_PAIR, DRAW };
  Kind kind = DRAW;
  // UPLOAD: the stream and its bytes.
  VertexSource stream = VertexSource::MAIN;
  u64 bytes = 0;
  // SWAPCHAIN_PASS: whether it cleared; OFFSCREEN_PASS: its target, keep flag and success
  // (a target without a resource fails, as on the GPU).
  bool clear = false;
  RenderTarget* target = nullptr;
  u8 keep = 0;
  bool ok = true;
  // TRANSITION: the target's state before and after.
  u32 state_before = 0, state_after = 0;
  // SCISSOR: the clip and the pass size.
  ClipRect clip;
  s32 width = 0, height = 0;
  // STAGE_PAIR: the two targets (`target`, `second`); `ok` as above.
  const RenderTarget* second = nullptr;
  // DRAW.
  VkPipeline pso = VK_NULL_HANDLE;
  std::vector<u8> uniforms;
  u64 texture = 0;
  u8 source = 0;
  s32 topology = 0;
  s32 first = 0;
  s32 count = 0;
};

struct Encoder_Recording {
  // Settings; reset_encoder_recording() restores these values.
  bool keep_calls = true;                                        // false: count only (the benchmark)
  u64 draw_budget = DX_UNIFORM_SLOTS;                            // draws accepted between two root binds
  u32 stage_pair_budget = (DX_STAGING_SLOTS_PER_FRAME + 1) / 2;  // pairs staged between two root binds
  bool capacity_ok = true;                                       // what ensure_vertex_capacity answers
  s32 window_width = 800, window_height = 600;

  // What happened.
  std::vector<Recorded_Call> calls;
  std::vector<u8> streams[4];           // the uploaded bytes, by VertexSource
  u64 draws = 0;                        // since the last root bind
  u32 staged_pairs = 0;                 // since the last root bind
  u64 draw_calls = 0;                   // in all
  u64 pass_begins = 0;                  // in all, swap chain and offscreen
  u64 staged_handle_base = 0xC0DE0000;  // staged pairs hand out this plus 2 × the pair number

  std::vector<const Recorded_Call*> of_kind(Recorded_Call::Kind kind) const;
};
extern Encoder_Recording encoder_recording;

// Empties the recording and restores its settings.
void reset_encoder_recording();
const Encoder_Backend& recording_encoder_backend();
