#pragma once
// The chat the client has received: recent global and direct messages, the players the local
// player blocked and the unread counts, filled only by the server's chat calls; and the chat
// window's state that the unread rules read. The client never stores its own outgoing messages:
// they come back from the server like everyone else's.
// State: main thread only (the network pump writes, the UI pass of the same thread reads).
#include <string_view>

#include "engine/array.h"
#include "engine/base.h"
#include "engine/hash_table.h"
#include "generated/records.h"

// Live messages beyond these drop the oldest; a history snapshot is kept whole.
constexpr s64 CLIENT_CHAT_GLOBAL_CAPACITY = 100;
constexpr s64 CLIENT_CHAT_DIRECT_CAPACITY = 500;

constexpr s32 CHAT_TAB_GLOBAL = 0;
constexpr s32 CHAT_TAB_DIRECT = 1;

// The chat window's state, one instance. The window draws and edits it; the unread rules read
// chat_open, chat_tab and chat_direct_partner; the world reset clears it.
struct Chat_Window_State {
  bool chat_open = false;
  bool chat_focus_input = false;       // the next input drawn takes the keyboard focus
  std::string_view chat_status_text;   // constant text; empty means none
  bool chat_captures_input = false;    // the window is open this frame
  s32 chat_tab = CHAT_TAB_GLOBAL;
  u64 chat_direct_partner = 0;         // 0: no conversation selected
};
extern Chat_Window_State chat_window_state;

// Every message's text is the store's own allocation of exactly its length.
struct Client_Chat_Store {
  Array<ChatMessage> global_messages;  // oldest first
  Array<ChatMessage> direct_messages;  // every conversation, oldest first
  Hash_Table<u64, bool> blocked_players;
  Hash_Table<u64, s64> direct_unread_counts;  // by partner id
  s64 global_unread_count = 0;
};
extern Client_Chat_Store client_chat;

// A copy whose text is a new allocation of the same bytes (none for an empty text).
ChatMessage client_chat_copy_message(const ChatMessage& message);
// Releases every message's text, then the list's storage; the list is left empty.
void client_chat_release_messages(Array<ChatMessage>& messages);

// The server's chat calls. Each takes the arrays it is given and releases them; the texts of
// received messages are copied, never kept.
void client_apply_chat_history_snapshot(Array<ChatMessage> messages);  // CHAT_HISTORY_SNAPSHOT
void client_apply_chat_message(const ChatMessage& message);             // CHAT_MESSAGE
void client_apply_chat_block_snapshot(Array<u64> blocked_ids);          // CHAT_BLOCK_SNAPSHOT
void client_apply_chat_block_update(u64 blocked_id, bool blocked);      // CHAT_BLOCK_UPDATE

bool client_chat_is_blocked(u64 id);
// 0 when the partner has none.
s64 client_chat_direct_unread_count(u64 partner_id);

// Empties the whole store and resets the chat window's state (world reset).
void client_chat_clear();
