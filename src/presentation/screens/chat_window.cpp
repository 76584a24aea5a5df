// The chat window (see chat_window.h).
#include "presentation/screens/chat_window.h"

#include "engine/ui/ui_text_input.h"
#include "targets/client/calls/client_chat.h"

void chat_overlay_ui(f32 bottom_offset) { (void)bottom_offset; }

void chat_ui_close() {
  chat_window_state.chat_open = false;
  chat_window_state.chat_focus_input = false;
  chat_window_state.chat_status_text = {};
}
