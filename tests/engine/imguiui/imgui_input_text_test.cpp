// The text fields over the program's strings, driven through Dear ImGui frames without a window.
// This file replaces the global allocation functions so it can see whether the string's old
// storage was zeroed when it was freed (compiled apart from the other test files).
#include "support/headless_imgui.h"
#include "engine/imguiui/imgui_input_text.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/memory.h"

namespace {
// One block whose release is watched: whether it was freed, and whether it was all zero then.
const void* watched_block = nullptr;
size_t watched_bytes = 0;
bool watched_freed = false;
bool watched_zero = false;

void note_release(void* p) {
  if (!p || p != watched_block) return;
  watched_freed = true;
  watched_zero = true;
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < watched_bytes; i++) watched_zero = watched_zero && bytes[i] == 0;
  watched_block = nullptr;
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  note_release(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  note_release(p);
  std::free(p);
}
// Every other form too: memory from one form may reach the delete above (a library built with
// the no-throw form frees with the plain delete), so all of them must come from malloc.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace imgui_input_text_test {

void watch(const std::string& text) {
  watched_block = text.data();
  watched_bytes = text.capacity() + 1;
  watched_freed = false;
  watched_zero = false;
}

// Working buffers of secure fields: each must be zero when it is freed.
struct Working_Buffers {
  std::set<const void*> live;
  s64 released = 0;
  s64 released_dirty = 0;
};
Working_Buffers buffers;

void* buffers_allocate(void*, size_t size, size_t) {
  void* p = std::malloc(size);
  buffers.live.insert(p);
  return p;
}
void buffers_release(void*, void* memory, size_t size) {
  buffers.released++;
  const unsigned char* bytes = static_cast<const unsigned char*>(memory);
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] != 0) {
      buffers.released_dirty++;
      break;
    }
  }
  buffers.live.erase(memory);
  std::free(memory);
}

// The last working buffer the library showed the caller's callback.
const char* last_buffer = nullptr;
int last_length = -1;
int remember_buffer(ImGuiInputTextCallbackData* data) {
  last_buffer = data->Buf;
  last_length = data->BufTextLen;
  return 0;
}

class Text_Field_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    create_headless_imgui_context();
    buffers = {};
    last_buffer = nullptr;
    last_length = -1;
  }
  void TearDown() override {
    watched_block = nullptr;
    ImGui::DestroyContext();
  }

  // One frame with the field; `focus` puts the keyboard on it, `typed` arrives before it.
  bool frame(std::string* text, bool secure, bool focus, const char* typed = "") {
    for (const char* c = typed; *c; c++) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(*c));
    ImGui::NewFrame();
    ImGui::Begin("Field");
    if (focus) ImGui::SetKeyboardFocusHere();
    bool result = InputText("text", text, ImGuiInputTextFlags_CallbackAlways, remember_buffer, nullptr, secure);
    ImGui::End();
    ImGui::Render();
    return result;
  }
};

TEST_F(Text_Field_Test, ASecureFieldZeroesTheOldStringAndEveryWorkingBufferBeforeFreeingThem) {
  std::string password = "correct horse battery staple";
  watch(password);
  {
    Push_Allocator with(Allocator{buffers_allocate, nullptr, buffers_release, nullptr});
    frame(&password, true, true);
    frame(&password, true, false);
    // Each character grows the working buffer: the grown copies are freed as well.
    for (const char* typed : {"a", "bcd", "efghijklmnopqrstuvwxyz0123456789"}) frame(&password, true, false, typed);
    frame(&password, true, false);
  }
  EXPECT_EQ(password, "abcdefghijklmnopqrstuvwxyz0123456789") << "focus selects the text, typing replaces it";
  EXPECT_TRUE(watched_freed) << "the old string's storage was not released";
  EXPECT_TRUE(watched_zero) << "the old string was freed with its text in it";
  EXPECT_GT(buffers.released, 6) << "no working buffer was replaced";
  EXPECT_EQ(buffers.released_dirty, 0);
  // Every working buffer went back to its allocator, so the stored text is a copy of its own (a
  // freed buffer's address may well be handed out again for that copy).
  EXPECT_TRUE(buffers.live.empty()) << "a working buffer was not freed, or the string took it over";
}

// The library edits the working buffer in place; here the test plays its part.
TEST(Text_Field_Buffer, WithoutSecureAChangedTextTakesOverTheWorkingBuffer) {
  std::string name = "a quorl with a long name";
  const char* before = name.data();
  Text_Callback_User_Data unchanged = text_callback_userdata_init(&name, nullptr, nullptr, false);
  text_callback_userdata_finish(&unchanged);
  EXPECT_EQ(name.data(), before) << "an unchanged text must leave the string alone";
  EXPECT_EQ(name, "a quorl with a long name");

  Text_Callback_User_Data edited = text_callback_userdata_init(&name, nullptr, nullptr, false);
  char* buffer = edited.buffer();
  ASSERT_NE(static_cast<const void*>(buffer), static_cast<const void*>(name.data()));
  buffer[2] = 'Q';
  buffer[7] = '\0';
  text_callback_userdata_finish(&edited);
  EXPECT_EQ(name, "a Quorl");
  EXPECT_EQ(static_cast<const void*>(name.data()), static_cast<const void*>(buffer))
      << "the string should own the buffer the field edited";
}

TEST(Text_Field_Buffer, ASecureFieldStoresAFreshCopyAndScrubsTheOldString) {
  std::string password = "correct horse battery staple";
  watch(password);
  buffers = {};
  Push_Allocator with(Allocator{buffers_allocate, nullptr, buffers_release, nullptr});
  Text_Callback_User_Data edited = text_callback_userdata_init(&password, nullptr, nullptr, true);
  char* buffer = edited.buffer();
  buffer[7] = '\0';
  text_callback_userdata_finish(&edited);
  EXPECT_EQ(password, "correct");
  EXPECT_TRUE(watched_freed && watched_zero) << "the old string was freed with its text in it";
  EXPECT_NE(static_cast<const void*>(password.data()), static_cast<const void*>(buffer));
  EXPECT_EQ(buffers.released, 1);
  EXPECT_EQ(buffers.released_dirty, 0);
}

TEST_F(Text_Field_Test, ATypedTextReplacesTheFieldsTextThroughTheLibrary) {
  std::string name = "quorl";
  frame(&name, false, true);
  frame(&name, false, false);
  EXPECT_EQ(name, "quorl");
  frame(&name, false, false, "a much longer name for a quorl");
  EXPECT_EQ(name, "a much longer name for a quorl") << "focus selects the text, typing replaces it";
}

TEST_F(Text_Field_Test, AnEmbeddedZeroEndsTheText) {
  std::string text("abc\0def", 7);
  frame(&text, false, true);
  frame(&text, false, false);
  EXPECT_EQ(last_length, 3) << "the field shows the bytes before the zero";
  ASSERT_NE(last_buffer, nullptr);
  EXPECT_EQ(std::string(last_buffer, 3), "abc");
  EXPECT_EQ(text.size(), 7u) << "an unedited field leaves the string as it was";
  frame(&text, false, false, "Z");
  EXPECT_EQ(text, "Z");
}

}  // namespace imgui_input_text_test
