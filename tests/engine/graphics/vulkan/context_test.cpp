// The context: the debug switches, the result check, device choice, the fence and teardown.
#include <stdlib.h>

#include "engine/graphics/graphics_fixture.h"
#include "support/log_capture.h"

namespace context_test {

// One row of the switch table. A null `value` stands for an unset variable and must stay apart
// from "", which is set: "" reads as off even with a true default, while an unset variable gives
// back the default.
struct Env_Case {
  const char* value;  // null: unset
  bool default_value;
  bool expected;
};

// In the first six rows the default is the opposite of the expected result, so a pass there proves
// that the value decided and not the default.
TEST(Dx_Env, SwitchValues) {
  const Env_Case cases[] = {
      {"1", false, true}, {"true", false, true}, {"TRUE", false, true}, {"0", true, false},
      {"yes", true, false}, {"", true, false}, {"True", false, false}, {nullptr, false, false},
      {nullptr, true, true},
  };
  for (const Env_Case& c : cases) {
    if (c.value) {
      setenv("QUORLS_TEST_SWITCH", c.value, 1);
    } else {
      // Removes what the row before put in the environment; without it the null rows would still
      // see "True".
      unsetenv("QUORLS_TEST_SWITCH");
    }
    EXPECT_EQ(dx_env_enabled("QUORLS_TEST_SWITCH", c.default_value), c.expected)
        << "value " << (c.value ? c.value : "(unset)") << ", default " << c.default_value;
  }
  // The environment belongs to the whole process, so the name is dropped before other tests run.
  unsetenv("QUORLS_TEST_SWITCH");
}

// The GPU switch counts only once the debug switch is on: in the first row it is "1" alone, and
// the result is 0 with no line logged. In the third row "yes" is no accepted value, so it ends in
// the same line as an unset switch.
TEST(Dx_Debug_Layer, SwitchesDecideTheLayerAndItsLine) {
  struct Case {
    const char* debug;
    const char* gpu;
    u32 flags;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, "1", 0, nullptr},
      {"1", "true", 1, "D3D12 debug layer enabled (GPU-based validation + synchronized queue validation)."},
      {"1", "yes", 1, "D3D12 debug layer enabled. Set QUORLS_D3D12_GPU_VALIDATION=1 for GPU-based validation."},
      {"1", nullptr, 1, "D3D12 debug layer enabled. Set QUORLS_D3D12_GPU_VALIDATION=1 for GPU-based validation."},
  };
  for (const Case& c : cases) {
    // Both arms are needed, since a null must undo the value set by an earlier row.
    c.debug ? setenv("QUORLS_D3D12_DEBUG", c.debug, 1) : unsetenv("QUORLS_D3D12_DEBUG");
    c.gpu ? setenv("QUORLS_D3D12_GPU_VALIDATION", c.gpu, 1) : unsetenv("QUORLS_D3D12_GPU_VALIDATION");
    Captured_Log log;
    EXPECT_EQ(dx_enable_debug_layer(), c.flags);
    if (c.line) {
      EXPECT_EQ(log.count_containing(c.line), 1u) << c.line;
    } else {
      EXPECT_EQ(log.count_containing("debug layer"), 0u);
    }
  }
  unsetenv("QUORLS_D3D12_DEBUG");
  unsetenv("QUORLS_D3D12_GPU_VALIDATION");
}

TEST(Dx_Names, AdapterNamesKeepAsciiAndMarkEachOtherUnit) {
  EXPECT_EQ(wide_to_string(nullptr), "");
  EXPECT_EQ(wide_to_string("llvmpipe (LLVM 15)"), "llvmpipe (LLVM 15)");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xa4fik"
  // would swallow the f.
  EXPECT_EQ(wide_to_string("Gr\xc3\xa4" "fik"), "Gr?fik");            // one unit
  EXPECT_EQ(wide_to_string("\xe2\x82\xac" "1"), "?1");                // one unit
  EXPECT_EQ(wide_to_string("\xf0\x9d\x84\x9e" "x"), "??x");            // a surrogate pair
}

// The sign decides: VK_SUBOPTIMAL_KHR is positive and passes. The log shows the result's bits as
// unsigned, so VK_ERROR_DEVICE_LOST, which is -4, reads 0xfffffffc.
TEST(Dx_Check, NegativeResultsFailAndOnlyDeviceLossIsSticky) {
  struct Case {
    VkResult result;
    bool ok;
    bool lost;
    const char* line;
  };
  const Case cases[] = {
      {VK_SUCCESS, true, false, nullptr},
      {VK_SUBOPTIMAL_KHR, true, false, nullptr},
      {VK_ERROR_OUT_OF_HOST_MEMORY, false, false, "D3D12: Probe failed (HRESULT 0xffffffff)."},
      {VK_ERROR_DEVICE_LOST, false, true, "D3D12: Probe failed (HRESULT 0xfffffffc)."},
  };
  for (const Case& c : cases) {
    // Each row starts from a blank context, so a loss recorded by one row can't show up in
    // another.
    dx = Dx_Context{};
    Captured_Log log;
    EXPECT_EQ(dx_check(c.result, "Probe"), c.ok);
    EXPECT_EQ(dx.device_lost, c.lost);
    if (c.line) {
      EXPECT_EQ(log.count_containing(c.line), 1u) << c.line;
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
  // The last row leaves the device marked lost; this clears it for the tests that follow.
  dx = Dx_Context{};
}

bool refuse_every_adapter(const VkPhysicalDeviceProperties&) { return false; }

// A plain TEST, because the filter has to be in place before graphics_init chooses a device, and
// the fixture brings the context up itself. The null instance shows that a failed init also undoes
// the steps it took before the choice.
TEST(Dx_Device, RefusingEveryAdapterFailsAndLeavesNothing) {
  unsetenv("QUORLS_D3D12_DEBUG");
  SDL_Window* window = open_test_window();
  ASSERT_NE(window, nullptr);
  dx_set_adapter_filter(refuse_every_adapter);
  Captured_Log log;
  EXPECT_FALSE(graphics_init(window));
  EXPECT_EQ(log.count_containing("D3D12: no suitable hardware adapter found."), 1u);
  EXPECT_FALSE(graphics_initialized);
  EXPECT_EQ(dx.instance, VK_NULL_HANDLE);
  EXPECT_EQ(dx.device, VK_NULL_HANDLE);
  // The filter outlives the failed init, so it is taken out before another test brings up a
  // device.
  dx_set_adapter_filter(nullptr);
  close_test_window(window);
}

// A missing info queue is logged but does not fail init. The logged 0xfffffffa is -6,
// VK_ERROR_LAYER_NOT_PRESENT.
TEST(Dx_Device, WithoutTheDebugSwitchThereIsNoInfoQueue) {
  unsetenv("QUORLS_D3D12_DEBUG");
  SDL_Window* window = open_test_window();
  ASSERT_NE(window, nullptr);
  Captured_Log log;
  ASSERT_TRUE(graphics_init(window));
  EXPECT_EQ(dx.info_queue, VK_NULL_HANDLE);
  EXPECT_EQ(log.count_containing("D3D12 info queue unavailable (HRESULT 0xfffffffa)."), 1u);
  EXPECT_EQ(log.count_containing("D3D12 adapter: "), 1u);
  EXPECT_EQ(log.count_containing("D3D12 graphics initialized."), 1u);
  graphics_deinit();
  close_test_window(window);
}

using Dx_Context_Test = Graphics_Test;

TEST_F(Dx_Context_Test, ComesUpOnTheCpuDeviceWithItsSlotsAndFencesLaidOut) {
  EXPECT_TRUE(graphics_initialized);
  // The slots below 42 are the staging regions of the three frame slots, 14 each, so general slots
  // start after them.
  EXPECT_EQ(dx.next_srv_slot, 42u);
  EXPECT_EQ(dx.imgui_srv_floor, 4096u);
  // Values start at 1 because 0 is kept for a signal that failed.
  EXPECT_EQ(dx.next_fence_value, 1u);
  EXPECT_TRUE(dx.swapchain_valid);
  EXPECT_EQ(dx.swapchain_width, 800);
  EXPECT_EQ(dx.swapchain_height, 600);
  EXPECT_GT(dx.timestamp_frequency, 0u);
  // A second init while up changes nothing.
  Dx_Counters before = dx_counters;
  EXPECT_TRUE(graphics_init(window_));
  EXPECT_EQ(dx_counters.signals, before.signals);
}

TEST_F(Dx_Context_Test, FenceWaitsAndSignals) {
  u64 waits = dx_counters.blocking_waits;
  u64 signals = dx_counters.signals;
  EXPECT_FALSE(dx_wait_for_fence(0, "Probe"));  // a failed signal's value
  EXPECT_EQ(dx_counters.blocking_waits, waits);

  u64 value = dx_signal_queue("Probe signal");
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(dx.next_fence_value, 2u);
  EXPECT_TRUE(dx_wait_for_fence(value, "Probe"));
  u64 after_first = dx_counters.blocking_waits;
  EXPECT_TRUE(dx_wait_for_fence(value, "Probe"));  // reached: no wait
  EXPECT_EQ(dx_counters.blocking_waits, after_first);

  // A failed frame signal uses its value up, records nothing and marks the device lost.
  Captured_Log log;
  dx_inject_check_result("CommandQueue.Signal(frame)", VK_ERROR_DEVICE_LOST);
  EXPECT_FALSE(dx_signal_frame(0, 0));
  EXPECT_EQ(dx.next_fence_value, 3u);
  EXPECT_EQ(dx.frame_fence_values[0], 0u);
  EXPECT_TRUE(dx.device_lost);
  EXPECT_EQ(log.count_containing("D3D12: CommandQueue.Signal(frame) failed (HRESULT 0xfffffffc)."), 1u);
  // The failed signal is counted as well: one success and one failure make two.
  EXPECT_EQ(dx_counters.signals, signals + 2);

  // The loss is sticky and teardown does not signal a shutdown flush on it.
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::DEVICE_LOST);
  EXPECT_TRUE(dx.device_lost);
  u64 before_teardown = dx_counters.signals;
  // Called here, ahead of the fixture's teardown, so that the signal counter can be compared right
  // after it.
  graphics_deinit();
  EXPECT_EQ(dx_counters.signals, before_teardown);
  EXPECT_FALSE(dx.device_lost);  // the record is zeroed
}

}  // namespace context_test
