#pragma once
// What the encoder's files share: the steps' timing and samples, all under the encoder's
// procedure name so that they read as one procedure in the metrics, and the batch build.
// State: main thread only.
#include <source_location>

#include "engine/graphics/encode/encode_common.h"
#include "engine/metrics.h"

inline constexpr std::string_view ENCODE_PROCEDURE = "dx_encode_frame_commands";

// A timed step of the encoder, to the end of the enclosing block.
#define encode_timed(label)                                    \
  Timed_Section QUORLS_TIMED_CONCAT(encode_timed_, __LINE__) { \
    std::source_location::current(), ENCODE_PROCEDURE, label   \
  }

// One plain sample (a count, a size or milliseconds) of the call site.
inline void encode_sample(f64 value, std::source_location at = std::source_location::current()) {
  metric_accumulate(at, ENCODE_PROCEDURE, value);
}

// The command's vertices and group, or nothing when the command is skipped.
void dx_build_batch(FrameBatch& batch, const RenderCommand& command);
