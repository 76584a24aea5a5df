#pragma once
// What every benchmark that draws needs first: the display named by DISPLAY, and the validation
// layer and the injected device loss off, under which its figures would mean nothing.
#include <stdlib.h>

#include <string>

// False, with `error` saying how to run it, when there is no display.
inline bool bench_display_ready(std::string* error) {
  if (!std::getenv("DISPLAY")) {
    *error = "No DISPLAY: start a virtual display (e.g. Xvfb :97 -screen 0 1920x1080x24) and run with DISPLAY=:97";
    return false;
  }
  unsetenv("QUORLS_D3D12_DEBUG");
  unsetenv("QUORLS_D3D12_GPU_VALIDATION");
  unsetenv("QUORLS_D3D12_DEVICE_LOSS_FRAME");
  return true;
}
