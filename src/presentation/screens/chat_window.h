#pragma once
// The chat window at the bottom right of the game screen: closed, a feed of the six newest
// lines; open, the Global and Direct tabs over the client's chat store. Its state is the chat
// store's Chat_Window_State. Sent text is never shown here until the server echoes it back.
// State: main thread only, inside the UI pass.
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

// The whole window for this frame, its anchor lifted by bottom_offset (scaled pixels). While
// closed, the first Enter no widget took opens it on the Global tab and is consumed.
void chat_overlay_ui(f32 bottom_offset);
// The open window: the tab bar with the unread counts, the selected tab, the status line.
void chat_ui();
void chat_ui_global();
void chat_ui_direct();
// The closed window: the six messages with the highest ids of both lists, oldest first.
void chat_ui_collapsed_feed();
// One chat line as a white wrapped label whose node id is `id_prefix` + "-" + the message id.
void chat_ui_message_label(const ChatMessage& message, std::string_view id_prefix);
// Text safe to put before a label's "###": when it holds "###", every '#' becomes U+FF03 (the
// copy lives in the UI frame's text storage); otherwise the text itself.
std::string_view chat_ui_visible_text(std::string_view text);
// The input `input_id` (declared under the current parent) holds only spaces, tabs and line
// breaks, or nothing.
bool chat_ui_input_is_empty(std::string_view input_id);
// Validate the trimmed text of the tab's input and send it; on success the input is emptied and
// true returned, otherwise the status line explains and the text stays. Called where the input
// was declared (its parent open).
bool chat_ui_send_global();
bool chat_ui_send_direct(u64 recipient_id);
// Closes the window: not open, no focus request, no status line, and the focused text input
// loses the keyboard.
void chat_ui_close();
