// The client's chat store (see client_chat.h). Main thread only.
#include "targets/client/calls/client_chat.h"

#include <cstring>

#include "engine/memory.h"
#include "targets/client/network/client_network.h"

Chat_Window_State chat_window_state;
Client_Chat_Store client_chat;

namespace {

// The lists live for the whole run: their storage comes from the heap whatever allocator is
// current when a call arrives (the pump reads calls with frame storage current).
void append_copy(Array<ChatMessage>& list, const ChatMessage& message) {
  if (!list.allocator.allocate) list.allocator = heap_allocator();
  array_add(list, client_chat_copy_message(message));
}

void release_text(ChatMessage& message) {
  heap_allocator().free(message.text.data, size_t(message.text.count));
  message.text = String{};
}

// Each arrival removes at most one message, so a longer list (a history snapshot) keeps its
// length instead of being cut to the cap, and never grows past it either.
void drop_oldest_when_over(Array<ChatMessage>& list, s64 capacity) {
  if (list.count <= capacity) return;
  release_text(list[0]);
  std::memmove(static_cast<void*>(list.data), list.data + 1, size_t(list.count - 1) * sizeof(ChatMessage));
  list.count--;
}

bool window_shows_global() {
  return chat_window_state.chat_open && chat_window_state.chat_tab == CHAT_TAB_GLOBAL;
}

bool window_shows_conversation(u64 partner_id) {
  return chat_window_state.chat_open && chat_window_state.chat_tab == CHAT_TAB_DIRECT &&
         chat_window_state.chat_direct_partner == partner_id;
}

}  // namespace

ChatMessage client_chat_copy_message(const ChatMessage& message) {
  ChatMessage copy = message;
  copy.text = string_copy(message.text, heap_allocator());
  return copy;
}

void client_chat_release_messages(Array<ChatMessage>& messages) {
  for (ChatMessage& message : messages) release_text(message);
  array_free(messages);
  messages = Array<ChatMessage>{};
}

void client_apply_chat_message(const ChatMessage& message) {
  switch (message.channel) {
    case CHAT_CHANNEL::GLOBAL:
      append_copy(client_chat.global_messages, message);
      drop_oldest_when_over(client_chat.global_messages, CLIENT_CHAT_GLOBAL_CAPACITY);
      break;
    case CHAT_CHANNEL::DIRECT:
      append_copy(client_chat.direct_messages, message);
      drop_oldest_when_over(client_chat.direct_messages, CLIENT_CHAT_DIRECT_CAPACITY);
      break;
    default:
      return;
  }

  // The local player's own messages count as read.
  u64 sender_id = static_cast<u64>(message.sender_id);
  if (sender_id == client_session.localplayer_id) return;
  if (message.channel == CHAT_CHANNEL::GLOBAL) {
    if (!window_shows_global()) client_chat.global_unread_count++;
  } else if (!window_shows_conversation(sender_id)) {
    client_chat.direct_unread_counts.set(sender_id, client_chat_direct_unread_count(sender_id) + 1);
  }
}

void client_apply_chat_history_snapshot(Array<ChatMessage> messages) {
  client_chat_release_messages(client_chat.global_messages);
  for (const ChatMessage& message : messages) append_copy(client_chat.global_messages, message);
  client_chat.global_unread_count = 0;
  // The received texts live in the caller's frame storage; only the array is ours to release.
  array_free(messages);
}

void client_apply_chat_block_snapshot(Array<u64> blocked_ids) {
  client_chat.blocked_players.reset();
  for (u64 id : blocked_ids) client_chat.blocked_players.set(id, true);
  array_free(blocked_ids);
}

void client_apply_chat_block_update(u64 blocked_id, bool blocked) {
  if (!blocked) {
    // Messages removed by the block do not come back.
    client_chat.blocked_players.remove(blocked_id);
    return;
  }
  client_chat.blocked_players.set(blocked_id, true);
  // Only the global list: the direct conversation stays readable.
  Array<ChatMessage>& list = client_chat.global_messages;
  s64 kept = 0;
  for (s64 i = 0; i < list.count; i++) {
    if (static_cast<u64>(list[i].sender_id) == blocked_id) {
      release_text(list[i]);
    } else {
      list[kept++] = list[i];
    }
  }
  list.count = kept;
}

bool client_chat_is_blocked(u64 id) { return client_chat.blocked_players.contains(id); }

s64 client_chat_direct_unread_count(u64 partner_id) {
  const s64* count = client_chat.direct_unread_counts.find(partner_id);
  return count ? *count : 0;
}

void client_chat_clear() {
  client_chat_release_messages(client_chat.global_messages);
  client_chat_release_messages(client_chat.direct_messages);
  client_chat.blocked_players.reset();
  client_chat.direct_unread_counts.reset();
  client_chat.global_unread_count = 0;
  chat_window_state = Chat_Window_State{};
}
