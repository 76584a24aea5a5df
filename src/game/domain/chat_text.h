#pragma once
// What a chat message may hold and the texts a chat result is shown with; both programs use them
// (the server checks, the client explains). Pure functions, safe from any thread.
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

constexpr s64 CHAT_MESSAGE_MAX_BYTES = 512;

// 1 to 512 bytes of well-formed UTF-8, no control byte (below 32, or 127) and not only spaces.
bool chat_text_valid(std::string_view text);
std::string_view chat_result_message(CHAT_RESULT result);
