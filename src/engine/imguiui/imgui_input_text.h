#pragma once
// Dear ImGui text fields over the program's own strings. The field edits a working copy that
// grows through the library's resize callback; when asked (`secure`, a password), every buffer
// that held the text, the replaced string included, is zeroed before it is freed.
// State: none beyond one call; main thread (the library context is global).
#include <imgui.h>

#include <string>

#include "engine/base.h"
#include "engine/memory.h"

struct Text_Callback_User_Data {
  std::string* text = nullptr;
  // The working buffer, zero-terminated, `capacity` bytes: a secure field's comes from
  // `allocator`; any other field's is `plain_buffer`, which the string can take over whole.
  char* secure_buffer = nullptr;
  std::string plain_buffer;
  s64 capacity = 0;
  s64 copied_length = 0;  // the bytes of the string before its first zero
  Allocator allocator{};
  ImGuiInputTextCallback callback = nullptr;
  void* user_data = nullptr;
  bool secure = false;

  char* buffer() { return secure ? secure_buffer : plain_buffer.data(); }
};

Text_Callback_User_Data text_callback_userdata_init(std::string* text, ImGuiInputTextCallback callback,
                                                    void* user_data, bool secure);
// Stores a changed text into the string and releases the working buffer.
void text_callback_userdata_finish(Text_Callback_User_Data* data);
// Zeroes the bytes in a way the compiler keeps; nothing for null or a count below 1.
void text_input_scrub_bytes(void* bytes, s64 count);

// The library's own result (the text changed, or Enter with the matching flag). The caller's
// flags must not hold ImGuiInputTextFlags_CallbackResize: the wrapper uses it itself.
bool InputText(const char* label, std::string* text, ImGuiInputTextFlags flags = 0,
               ImGuiInputTextCallback callback = nullptr, void* user_data = nullptr, bool secure = false);
bool InputTextWithHint(const char* label, const char* hint, std::string* text, ImGuiInputTextFlags flags = 0,
                       ImGuiInputTextCallback callback = nullptr, void* user_data = nullptr, bool secure = false);
