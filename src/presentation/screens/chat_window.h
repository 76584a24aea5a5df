#pragma once
// The chat window at the bottom right of the game screen: closed, a feed of the six newest
// lines; open, the Global and Direct tabs over the client's chat store. Its state is the chat
// store's Chat_Window_State.
// State: main thread only, inside the UI pass.
#include "engine/base.h"

// The whole window for this frame, its anchor lifted by bottom_offset (scaled pixels).
void chat_overlay_ui(f32 bottom_offset);
// Closes the window: not open, no focus request, no status line, and the focused text input
// loses the keyboard.
void chat_ui_close();
