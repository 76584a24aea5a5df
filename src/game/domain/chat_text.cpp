// Chat texts. Pure functions, safe from any thread.
#include "game/domain/chat_text.h"

#include "engine/utf8.h"

bool chat_text_valid(std::string_view text) {
  if (text.empty() || s64(text.size()) > CHAT_MESSAGE_MAX_BYTES) return false;
  bool visible = false;
  for (char c : text) {
    const u8 byte = u8(c);
    if (byte < 32 || byte == 127) return false;
    if (byte != ' ') visible = true;
  }
  // Every client renders what passes, so a broken sequence never leaves the server.
  return visible && utf8_valid(text);
}

std::string_view chat_result_message(CHAT_RESULT result) {
  switch (result) {
    case CHAT_RESULT::NONE: return "";
    case CHAT_RESULT::OK: return "Sent.";
    case CHAT_RESULT::INVALID_TEXT: return "Message must be 1-512 bytes and contain no control characters.";
    case CHAT_RESULT::INVALID_RECIPIENT: return "Choose another player.";
    case CHAT_RESULT::DELIVERY_UNAVAILABLE: return "That message could not be delivered.";
    case CHAT_RESULT::RATE_LIMITED: return "You're sending messages too quickly.";
    case CHAT_RESULT::PERSISTENCE_FAILED: return "The block setting could not be saved.";
  }
  return "Chat action failed.";
}
