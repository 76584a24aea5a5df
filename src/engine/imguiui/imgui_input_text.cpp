/*
 * Lets Dear ImGui edit a std::string through a temporary buffer that lives for one widget call.
 * Each wrapper copies the string into the buffer, runs the library's widget on it, then writes the
 * text back if its bytes differ and releases the buffer. One Text_Callback_User_Data on the
 * wrapper's stack carries the buffer, its size and the caller's callback through these steps.
 * During the widget call the resize callback may replace the buffer, so later steps ask `buffer()`
 * for the current address.
 */
#include "engine/imguiui/imgui_input_text.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "engine/assert.h"
#include "engine/log/log.h"

namespace {

// Serves the library's resize requests itself and forwards any other event to the caller's
// callback, whose result it returns.
int input_text_resize_callback(ImGuiInputTextCallbackData* callback_data) {
  auto* data = static_cast<Text_Callback_User_Data*>(callback_data->UserData);
  if (callback_data->EventFlag != ImGuiInputTextFlags_CallbackResize) {
    if (!data->callback) return 0;
    // The caller's callback expects its own pointer in UserData, so the wrapper's record is
    // swapped out for the call and put back after it.
    callback_data->UserData = data->user_data;
    int result = data->callback(callback_data);
    callback_data->UserData = data;
    return result;
  }
  if (callback_data->Buf != data->buffer()) {
    log_error(Log_Subsystem::UI, "the InputText buffers don't match at the callback!");
  }
  s64 requested = callback_data->BufSize;
  // BufSize counts the terminator: "abc" starts with capacity 4, and typing a fourth letter
  // requests 5.
  if (requested > 0 && requested != data->capacity) {
    if (data->secure) {
      // A fresh block instead of a realloc, which could free the old bytes before they are
      // scrubbed.
      char* grown = static_cast<char*>(data->allocator.alloc(size_t(requested), 1));
      std::memset(grown, 0, size_t(requested));
      std::memcpy(grown, data->secure_buffer, size_t(std::min(data->capacity, requested)));
      text_input_scrub_bytes(data->secure_buffer, data->capacity);
      data->allocator.free(data->secure_buffer, size_t(data->capacity));
      data->secure_buffer = grown;
    } else {
      data->plain_buffer.resize(size_t(requested));
    }
    data->capacity = requested;
  }
  // Either branch may have moved the storage; without the new address the library would go on
  // writing into freed memory.
  callback_data->Buf = data->buffer();
  return 0;
}

}  // namespace

void text_input_scrub_bytes(void* bytes, s64 count) {
  if (!bytes || count < 1) return;
  sodium_memzero(bytes, size_t(count));
}

Text_Callback_User_Data text_callback_userdata_init(std::string* text, ImGuiInputTextCallback callback,
                                                    void* user_data, bool secure) {
  Text_Callback_User_Data data;
  data.text = text;
  data.callback = callback;
  data.user_data = user_data;
  data.secure = secure;
  data.allocator = current_allocator();
  size_t count = text->size();
  // The field shows text only up to the first zero: "ab\0cd" has count 5, copied_length 2 and
  // capacity 6.
  data.copied_length = static_cast<s64>(strnlen(text->data(), count));
  data.capacity = static_cast<s64>(count) + 1;
  if (secure) {
    data.secure_buffer = static_cast<char*>(data.allocator.alloc(count + 1, 1));
    std::memset(data.secure_buffer, 0, count + 1);
    std::memcpy(data.secure_buffer, text->data(), size_t(data.copied_length));
  } else {
    data.plain_buffer.assign(count + 1, '\0');
    std::memcpy(data.plain_buffer.data(), text->data(), size_t(data.copied_length));
  }
  return data;
}

// Must run exactly once after each init, whatever the widget returned, as it frees the working
// buffer.
void text_callback_userdata_finish(Text_Callback_User_Data* data) {
  char* buffer = data->buffer();
  const char* end = static_cast<const char*>(std::memchr(buffer, 0, size_t(data->capacity)));
  quorls_assert(end != nullptr, "ImGui InputText returned a buffer without a zero terminator.");
  // If execution continues past the assert without a terminator, the last byte is given up for
  // one.
  s64 length = end ? end - buffer : data->capacity - 1;
  if (!end) buffer[length] = '\0';

  std::string* text = data->text;
  // Compared with the copied length, not the string's size, so an unedited "ab\0cd" keeps its
  // tail. The length test comes first and keeps memcmp inside the string.
  bool changed = length != data->copied_length || std::memcmp(buffer, text->data(), size_t(length)) != 0;
  bool taken_over = false;
  if (changed) {
    if (data->secure) {
      // The old text goes first, scrubbed over all its storage, so no copy of it stays behind.
      text_input_scrub_bytes(text->data(), static_cast<s64>(text->capacity()));
      std::string().swap(*text);
      if (length > 0) text->assign(buffer, size_t(length));
    } else {
      // Cuts off the terminator and spare bytes, so the string's size is the text's length once it
      // takes the storage.
      data->plain_buffer.resize(size_t(length));
      *text = std::move(data->plain_buffer);
      taken_over = true;
    }
  }
  if (!taken_over) {
    if (data->secure) {
      text_input_scrub_bytes(data->secure_buffer, data->capacity);
      data->allocator.free(data->secure_buffer, size_t(data->capacity));
    } else {
      std::string().swap(data->plain_buffer);
    }
  }
  data->secure_buffer = nullptr;
  data->capacity = 0;
}

bool InputText(const char* label, std::string* text, ImGuiInputTextFlags flags, ImGuiInputTextCallback callback,
               void* user_data, bool secure) {
  quorls_assert((flags & ImGuiInputTextFlags_CallbackResize) == 0,
                "InputText: the caller's flags must not hold CallbackResize.");
  Text_Callback_User_Data data = text_callback_userdata_init(text, callback, user_data, secure);
  // `result` doesn't decide the write-back: with the Enter flag it stays false during typing, yet
  // finish still stores the changed bytes.
  bool result = ImGui::InputText(label, data.buffer(), size_t(data.capacity), flags | ImGuiInputTextFlags_CallbackResize,
                                 input_text_resize_callback, &data);
  text_callback_userdata_finish(&data);
  return result;
}

bool InputTextWithHint(const char* label, const char* hint, std::string* text, ImGuiInputTextFlags flags,
                       ImGuiInputTextCallback callback, void* user_data, bool secure) {
  quorls_assert((flags & ImGuiInputTextFlags_CallbackResize) == 0,
                "InputTextWithHint: the caller's flags must not hold CallbackResize.");
  Text_Callback_User_Data data = text_callback_userdata_init(text, callback, user_data, secure);
  bool result = ImGui::InputTextWithHint(label, hint, data.buffer(), size_t(data.capacity),
                                         flags | ImGuiInputTextFlags_CallbackResize, input_text_resize_callback, &data);
  text_callback_userdata_finish(&data);
  return result;
}
