#pragma once
// The HUD's texts: formatted with tprint's "%" rule into the UI frame's text storage, through one
// reused scratch string, so that a steady HUD allocates nothing per frame.
// State: main thread only.
#include <string>
#include <string_view>

#include "engine/format.h"
#include "engine/ui/ui_node.h"

std::string& hud_text_scratch();

template <typename... Args>
std::string_view hud_text(std::string_view fmt, const Args&... args) {
  std::string& scratch = hud_text_scratch();
  scratch.clear();
  tprint_append(scratch, fmt, args...);
  return ui_frame_text(scratch);
}
