// The pre-flight's secret handling: the password scrub, the pending purge run once at the frame's
// end with the input-event list released, and Dear ImGui's zero-filling allocator over a captured
// recording allocator (every block zeroed at release, unmarked blocks left alone, oversized
// requests refused before they reach it).
#include "pre_flight/secure_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "engine/imguiui/imgui_input_text.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/pre_flight.h"
#include "support/headless_imgui.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_loop.h"
#include "targets/shared/graphical_foundation/secure_allocator.h"

namespace secure_text_test {

// The allocator the secure one is installed over: malloc, counting, and checking at each release
// that the whole block it handed out is zero. Static, so a capture of it never dangles.
struct Recorder {
  s64 allocated = 0;
  s64 released = 0;
  s64 released_dirty = 0;
  size_t last_request = 0;
  void* last_block = nullptr;
};
Recorder recorder;
std::map<void*, size_t> recorder_sizes;

void* recorder_alloc(size_t size, void* user_data) {
  EXPECT_EQ(user_data, &recorder);
  recorder.allocated++;
  recorder.last_request = size;
  void* block = std::malloc(size);
  recorder.last_block = block;
  recorder_sizes[block] = size;
  return block;
}

void recorder_free(void* block, void* user_data) {
  EXPECT_EQ(user_data, &recorder);
  if (!block) return;
  recorder.released++;
  auto found = recorder_sizes.find(block);
  if (found == recorder_sizes.end()) {
    ADD_FAILURE() << "a block the recorder never handed out was released through it";
  } else {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < found->second; i++) {
      if (bytes[i] != 0) {
        recorder.released_dirty++;
        break;
      }
    }
    recorder_sizes.erase(found);
  }
  std::free(block);
}

// Installs the secure allocator over the recorder for the test's life; puts back what was there.
class Secure_Allocator_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
    ImGui::GetAllocatorFunctions(&saved_alloc_, &saved_free_, &saved_data_);
    recorder = {};
    ImGui::SetAllocatorFunctions(recorder_alloc, recorder_free, &recorder);
    pre_flight_install_secure_allocator();
  }
  void TearDown() override {
    // The recorder stays captured (it lives as long as the process), so a later install that
    // finds the secure callbacks current keeps a valid allocator under them.
    if (saved_alloc_ != pre_flight_secure_alloc) ImGui::SetAllocatorFunctions(saved_alloc_, saved_free_, saved_data_);
  }
  ImGuiMemAllocFunc saved_alloc_ = nullptr;
  ImGuiMemFreeFunc saved_free_ = nullptr;
  void* saved_data_ = nullptr;
};

TEST_F(Secure_Allocator_Test, BlocksCarryTheHeaderAndAreZeroedThroughTheCapturedAllocator) {
  ImGuiMemAllocFunc alloc = nullptr;
  ImGuiMemFreeFunc release = nullptr;
  void* data = &recorder;
  ImGui::GetAllocatorFunctions(&alloc, &release, &data);
  EXPECT_EQ(alloc, pre_flight_secure_alloc);
  EXPECT_EQ(release, pre_flight_secure_free);
  EXPECT_EQ(data, nullptr);

  void* block = ImGui::MemAlloc(40);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(recorder.allocated, 1);
  EXPECT_EQ(recorder.last_request, 40u + 16u);
  EXPECT_EQ(static_cast<unsigned char*>(block) - 16, recorder.last_block);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
  u64 header[2];
  std::memcpy(header, static_cast<unsigned char*>(block) - 16, sizeof header);
  EXPECT_EQ(header[0], 40u);
  EXPECT_EQ(header[1], SECURE_BLOCK_MARKER);
  std::memset(block, 'p', 40);
  ImGui::MemFree(block);
  EXPECT_EQ(recorder.released, 1);
  EXPECT_EQ(recorder.released_dirty, 0) << "the block, header included, is zero when it goes back";

  ImGui::MemFree(nullptr);
  EXPECT_EQ(recorder.released, 1);

  // Installing again while the callbacks are current keeps the recorder captured: no loop.
  pre_flight_install_secure_allocator();
  void* again = ImGui::MemAlloc(8);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(recorder.allocated, 2);
  ImGui::MemFree(again);
  EXPECT_EQ(recorder.released, 2);
}

TEST_F(Secure_Allocator_Test, UnmarkedBlocksAreLeftAloneAndOversizedRequestsRefused) {
  // A block from elsewhere: readable bytes before it, but no marker.
  unsigned char foreign[64];
  std::memset(foreign, 0xAB, sizeof foreign);
  pre_flight_secure_free(foreign + 16, nullptr);
  EXPECT_EQ(recorder.released, 0);
  for (unsigned char byte : foreign) ASSERT_EQ(byte, 0xAB) << "an unmarked block is not touched";
  secure_allocator_free(foreign + 16, nullptr);
  for (unsigned char byte : foreign) ASSERT_EQ(byte, 0xAB);

  for (size_t size : {size_t{0x7FFFFFFFFFFFFFF0ull}, size_t{0x7FFFFFFFFFFFFFFFull}, SIZE_MAX - 15, SIZE_MAX}) {
    EXPECT_EQ(pre_flight_secure_alloc(size, nullptr), nullptr) << size;
    EXPECT_EQ(secure_allocator_alloc(size, nullptr), nullptr) << size;
  }
  EXPECT_EQ(recorder.allocated, 0) << "refused before the captured allocator is asked";

  // The UI toolkit's own users of the engine functions keep working over the heap.
  void* block = secure_allocator_alloc(24, nullptr);
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 24);
  secure_allocator_free(block, nullptr);
}

// A password typed into the secure field of a whole context's life: every block the library
// frees comes back to the captured allocator zeroed.
TEST_F(Secure_Allocator_Test, EveryBlockOfAContextIsZeroedAtRelease) {
  create_headless_imgui_context();
  std::string password = "hunter2 and more";
  for (int frame = 0; frame < 4; frame++) {
    if (frame > 0) ImGui::GetIO().AddInputCharacter('z');
    ImGui::NewFrame();
    ImGui::Begin("Credentials");
    if (frame == 0) ImGui::SetKeyboardFocusHere();
    InputText("password", &password, ImGuiInputTextFlags_Password, nullptr, nullptr, true);
    ImGui::End();
    ImGui::Render();
  }
  ImGui::DestroyContext();
  EXPECT_GT(recorder.allocated, 10);
  EXPECT_EQ(recorder.released, recorder.allocated);
  EXPECT_EQ(recorder.released_dirty, 0);
  EXPECT_EQ(password.find("zzz"), password.size() - 3) << "the field took the typed text";
}

class Secure_Text_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    data_stage.password_purge_pending = false;
    pre_flight_scrub_string(&data_stage.password);
    std::vector<InputEvent>().swap(input_events);
    frame_input = {};
  }
  void TearDown() override {
    SetUp();
    client_hooks = {};
  }
  // Three typed characters in the frame's list, with room to spare.
  static void type_three() {
    input_events.reserve(16);
    for (u32 c : {u32{'a'}, u32{'b'}, u32{'c'}}) {
      InputEvent event;
      event.kind = INPUT_EVENT_KIND::TEXT;
      event.codepoint = c;
      input_events.push_back(event);
    }
    frame_input.last_char = 'c';
  }
};

TEST_F(Secure_Text_Test, ScrubEmptiesEveryKindOfString) {
  struct Row {
    const char* name;
    std::string text;
  };
  std::string cleared(100, 's');
  cleared.clear();
  Row rows[] = {{"empty", {}}, {"short", "pw"}, {"long", std::string(300, 'q')}, {"cleared, storage kept", cleared}};
  for (Row& row : rows) {
    pre_flight_scrub_string(&row.text);
    EXPECT_TRUE(row.text.empty()) << row.name;
    pre_flight_scrub_string(&row.text);  // already scrubbed: nothing to do
    EXPECT_TRUE(row.text.empty()) << row.name;
  }

  std::string target = "old";
  pre_flight_set_string(&target, "a longer replacement text for the target");
  EXPECT_EQ(target, "a longer replacement text for the target");
  pre_flight_set_string(&target, "");
  EXPECT_TRUE(target.empty());
  pre_flight_set_string(&target, "user");
  pre_flight_free_string(&target);
  EXPECT_TRUE(target.empty());
}

// A discard wipes the password at once and the input events at the frame's end, once; the next
// key press allocates a fresh list.
TEST_F(Secure_Text_Test, DiscardPurgesTheInputEventsAtTheFramesEndOnce) {
  install_pre_flight();
  data_stage.password = "correct horse battery staple";
  type_three();
  checkout_discard_password();
  EXPECT_TRUE(data_stage.password.empty());
  EXPECT_TRUE(data_stage.password_purge_pending);
  EXPECT_EQ(input_events.size(), 3u) << "the frame's events stay until its end";

  finish_frame();
  EXPECT_FALSE(data_stage.password_purge_pending);
  EXPECT_EQ(input_events.capacity(), 0u) << "no storage is kept";
  EXPECT_EQ(input_events.data(), nullptr);
  EXPECT_EQ(frame_input.last_char, 0u);

  // Nothing pending now: a later frame's events are left to the shell.
  type_three();
  stage_data_frame_boundary();
  EXPECT_EQ(input_events.size(), 3u);
  EXPECT_EQ(frame_input.last_char, u32{'c'});
}

TEST_F(Secure_Text_Test, PurgeNowWipesAtOnceAndTheNextEventAllocatesAgain) {
  data_stage.password = "pw";
  data_stage.password_purge_pending = true;
  type_three();
  stage_data_purge_password_now();
  EXPECT_TRUE(data_stage.password.empty());
  EXPECT_FALSE(data_stage.password_purge_pending);
  EXPECT_EQ(input_events.capacity(), 0u);
  EXPECT_EQ(frame_input.last_char, 0u);

  // An empty list and an empty password: nothing to do, nothing breaks.
  stage_data_purge_password_now();
  EXPECT_EQ(input_events.capacity(), 0u);
  input_events.push_back(InputEvent{});
  EXPECT_GE(input_events.capacity(), 1u);
}

}  // namespace secure_text_test
