#pragma once
// The two coordinate records every subsystem shares: vec2 (world pixels, two f32) and vec2l
// (tiles or chunks, two s64). Plain data, so records holding them travel as raw bytes.
#include "engine/base.h"

struct vec2 {
  f32 x = 0;
  f32 y = 0;
  bool operator==(const vec2&) const = default;
};

struct vec2l {
  s64 x = 0;
  s64 y = 0;
  bool operator==(const vec2l&) const = default;
};
