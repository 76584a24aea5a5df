// The context: instance and device, the debug layer and its message store, the result check,
// the timeline fence with its signals and waits, GPU timestamps, creation and teardown.
#include "engine/graphics/vulkan/context.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/assert.h"
#include "engine/log/log.h"

// Brings up the one Vulkan context in dx, tears it down, and supplies the wait and signal calls
// that pace frames. graphics_init runs dx_init_context, whose steps build on each other and stop
// at the first failure; graphics_deinit then releases whatever was made, relying on null handles
// for the rest. Vulkan results mostly pass through dx_check, which logs failures and notes a lost
// device in dx.device_lost. GPU progress is one rising timeline value: dx_signal_queue hands out
// the next number, frame slots and back buffers remember theirs, and dx_wait_for_fence waits for
// it. Validation messages arrive through a callback into a locked store that is logged on request.
Dx_Context dx;
bool graphics_initialized = false;
f32 gpu_frame_ms = 0;
bool frame_presented = false;
bool renderer_initialized = false;
// Kept outside dx, so the reset at the end of dx_deinit_context leaves the counts running.
Dx_Counters dx_counters;

namespace {

constexpr const char* VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation";

// What the debug switches asked for, decided before the instance exists.
bool debug_layer_active = false;
bool gpu_validation_active = false;
Dx_Adapter_Filter adapter_filter = nullptr;
// An empty label means no injection is armed; dx_take_injected_result clears it once the result
// has been handed out.
std::string injected_label;
VkResult injected_result = VK_SUCCESS;
u32 injected_skip = 0;

// Guards the message store and the error count, because Vulkan runs the callback on whichever
// thread made the call that triggered it.
std::mutex info_queue_lock;
std::vector<Dx_Validation_Message> info_queue_messages;
// Runs for the life of the process: clearing or logging the stored messages does not lower it.
u64 validation_errors = 0;

const char* severity_name(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) return "ERROR";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return "WARNING";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) return "INFO";
  return "MESSAGE";
}

// The type is a set of bits and may hold several, so the order of the tests decides: validation
// together with performance gives "VALIDATION".
const char* type_name(VkDebugUtilsMessageTypeFlagsEXT type) {
  if (type & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) return "VALIDATION";
  if (type & VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT) return "PERFORMANCE";
  return "GENERAL";
}

// Copies the texts into strings, because the callback data is valid only during the call. Null
// texts become empty strings.
VKAPI_ATTR VkBool32 VKAPI_CALL store_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT type,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  std::lock_guard<std::mutex> guard(info_queue_lock);
  Dx_Validation_Message m;
  m.severity = severity_name(severity);
  m.type = type_name(type);
  m.id_name = data && data->pMessageIdName ? data->pMessageIdName : "";
  m.description = data && data->pMessage ? data->pMessage : "";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) validation_errors++;
  info_queue_messages.push_back(std::move(m));
  // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would abort it.
  return VK_FALSE;
}

// Asks twice, first for the count and then for the entries. A list that grows in between gives
// VK_INCOMPLETE, which counts as not installed.
bool validation_layer_installed() {
  u32 count = 0;
  if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(count);
  if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
  for (const VkLayerProperties& l : layers) {
    if (std::strcmp(l.layerName, VALIDATION_LAYER) == 0) return true;
  }
  return false;
}

struct Adapter_Choice {
  VkPhysicalDevice device = VK_NULL_HANDLE;
  u32 queue_family = 0;
};

// A device the renderer can run on: Vulkan 1.3 with timeline semaphores, dynamic rendering and
// synchronisation2, the swap-chain extension and a graphics queue.
bool adapter_usable(VkPhysicalDevice device, u32* queue_family) {
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(device, &properties);
  // The version is tested before the feature query, since the 1.3 feature structure below may only
  // be chained for a device that knows it.
  if (properties.apiVersion < VK_API_VERSION_1_3) return false;
  if (adapter_filter && !adapter_filter(properties)) return false;
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
  // The structures are chained features to f12 to f13, so one query fills all three.
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12};
  vkGetPhysicalDeviceFeatures2(device, &features);
  if (!f12.timelineSemaphore || !f13.dynamicRendering || !f13.synchronization2) return false;
  u32 count = 0;
  vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
  bool swapchain = false;
  for (const VkExtensionProperties& e : extensions) {
    if (std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0) swapchain = true;
  }
  if (!swapchain) return false;
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
  // Takes the first family with graphics support. The output is written only on success, so a
  // refused device leaves the caller's value alone.
  for (u32 i = 0; i < count; i++) {
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      *queue_family = i;
      return true;
    }
  }
  return false;
}

// Hardware first; a CPU device only when nothing else offers what the renderer needs, so that a
// machine with only a software driver still gets a device.
Adapter_Choice choose_adapter() {
  u32 count = 0;
  if (vkEnumeratePhysicalDevices(dx.instance, &count, nullptr) != VK_SUCCESS || count == 0) return {};
  std::vector<VkPhysicalDevice> devices(count);
  if (vkEnumeratePhysicalDevices(dx.instance, &count, devices.data()) != VK_SUCCESS) return {};
  // Pass 0 skips CPU devices and pass 1 takes only those. With a CPU driver listed first and a
  // usable GPU second, pass 0 steps over the first and returns the second. Within a pass the order
  // of enumeration decides.
  for (int pass = 0; pass < 2; pass++) {
    for (VkPhysicalDevice device : devices) {
      VkPhysicalDeviceProperties properties;
      vkGetPhysicalDeviceProperties(device, &properties);
      bool cpu = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
      if (cpu != (pass == 1)) continue;
      u32 family = 0;
      if (adapter_usable(device, &family)) return {device, family};
    }
  }
  // The default choice has a null device, which dx_create_device takes as "nothing suitable".
  return {};
}

// Waits on the timeline for `value` without a time limit; the Vulkan result of the wait.
VkResult wait_timeline(u64 value) {
  VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  info.semaphoreCount = 1;
  info.pSemaphores = &dx.fence;
  info.pValues = &value;
  // Counted on entry, so a wait that fails counts too. Values already reached never get here,
  // because dx_wait_for_fence returns before calling.
  dx_counters.blocking_waits++;
  return vkWaitSemaphores(dx.device, &info, UINT64_MAX);
}

// The fence's completed value; false when the device no longer answers.
bool completed_value(u64* value) {
  VkResult r = vkGetSemaphoreCounterValue(dx.device, dx.fence, value);
  // UINT64_MAX is what a D3D12 fence reports after device removal; it is refused here so that it
  // cannot pass for a value beyond every wait.
  return r == VK_SUCCESS && *value != UINT64_MAX;
}

}  // namespace

// Read while dx_create_device chooses an adapter, so it has to be set before graphics_init to have
// an effect.
void dx_set_adapter_filter(Dx_Adapter_Filter filter) { adapter_filter = filter; }

// The cast to u32 gives negative codes their two's complement form: VK_ERROR_DEVICE_LOST is -4 and
// prints as fffffffc. Eight digits are the most it can need, well within the buffer.
std::string dx_hresult_text(VkResult hr) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<u32>(hr), 16);
  return std::string(buf, r.ptr);
}

// Holds one injection at a time; arming another replaces the label, result and skip count of the
// first.
void dx_inject_check_result(std::string_view what, VkResult result, u32 skip) {
  injected_label = what;
  injected_result = result;
  injected_skip = skip;
}

bool dx_take_injected_result(std::string_view what, VkResult* result) {
  if (injected_label.empty() || what != injected_label) return false;
  // Only checks with the matching label count down. With a skip of 2 the first two matching checks
  // keep their own results (2 to 1, 1 to 0) and the third receives the injected one.
  if (injected_skip > 0) {
    injected_skip--;
    return false;
  }
  *result = injected_result;
  injected_label.clear();
  return true;
}

// Vulkan errors are negative, so positive status codes such as VK_INCOMPLETE or VK_SUBOPTIMAL_KHR
// pass as success. An armed injection replaces the result before it is judged and therefore takes
// the same path as a real failure.
bool dx_check(VkResult hr, std::string_view what) {
  dx_take_injected_result(what, &hr);
  if (hr >= 0) return true;
  log_error(Log_Subsystem::RENDERER, "D3D12: % failed (HRESULT 0x%).", what, dx_hresult_text(hr));
  if (hr == VK_ERROR_DEVICE_LOST) dx.device_lost = true;
  return false;
}

// The default applies only when the variable is unset. A set value counts as on only if it is
// exactly 1, true or TRUE; "True" or "yes" turns the switch off even where the default is on.
bool dx_env_enabled(const char* name, bool default_value) {
  const char* value = std::getenv(name);
  if (!value) return default_value;
  std::string_view v(value);
  return v == "1" || v == "true" || v == "TRUE";
}

// Must run before the instance is created, since layers and validation features are fixed at that
// moment. Both flags are cleared first, so a context made again follows the current environment. A
// missing layer only warns and start-up goes on without it; the result is 1 when the layer will be
// used.
u32 dx_enable_debug_layer() {
  debug_layer_active = false;
  gpu_validation_active = false;
  if (!dx_env_enabled("QUORLS_D3D12_DEBUG", false)) return 0;
  if (!validation_layer_installed()) {
    log_warning(Log_Subsystem::RENDERER,
                "D3D12 debug layer unavailable (HRESULT 0x%). Install Windows Graphics Tools for richer validation "
                "messages.",
                dx_hresult_text(VK_ERROR_LAYER_NOT_PRESENT));
    return 0;
  }
  debug_layer_active = true;
  if (dx_env_enabled("QUORLS_D3D12_GPU_VALIDATION", false)) {
    gpu_validation_active = true;
    log_info(Log_Subsystem::RENDERER,
             "D3D12 debug layer enabled (GPU-based validation + synchronized queue validation).");
  } else {
    log_info(Log_Subsystem::RENDERER, "D3D12 debug layer enabled. Set QUORLS_D3D12_GPU_VALIDATION=1 for GPU-based validation.");
  }
  return 1;
}

std::string wide_to_string(const char* utf8_name) {
  std::string out;
  if (!utf8_name) return out;
  // One character per UTF-16 unit: ASCII kept, everything else "?", a character outside the
  // basic plane (a surrogate pair) "??".
  const auto* p = reinterpret_cast<const unsigned char*>(utf8_name);
  while (*p) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      p++;
      continue;
    }
    // The lead byte tells the length of the sequence. A stray continuation byte (0x80 to 0xBF)
    // counts as a sequence of one and becomes a single "?".
    int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The terminating zero is no continuation byte, so a sequence cut short at the end of the
    // string stops there and is never read past.
    int taken = 1;
    while (taken < length && (p[taken] & 0xC0) == 0x80) taken++;
    out.append(length == 4 && taken == 4 ? "??" : "?");
    p += taken;
  }
  return out;
}

// Needs dx.window, which SDL is asked about for the surface extensions. A failure after the
// instance exists leaves it in dx for dx_deinit_context to destroy.
bool dx_create_device() {
  u32 flags = dx_enable_debug_layer();
  unsigned sdl_count = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(dx.window, &sdl_count, nullptr)) sdl_count = 0;
  std::vector<const char*> extensions(sdl_count);
  // If the names cannot be fetched the list is emptied, so that Vulkan is not handed null pointers
  // as extension names.
  if (sdl_count && !SDL_Vulkan_GetInstanceExtensions(dx.window, &sdl_count, extensions.data())) extensions.clear();
  // The messenger made later in dx_init_info_queue comes from this extension, which can only be
  // enabled here.
  if (flags) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "quorls";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<u32>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const char* layers[] = {VALIDATION_LAYER};
  VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT,
                                            VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  if (debug_layer_active) {
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layers;
    if (gpu_validation_active) {
      features.enabledValidationFeatureCount = 2;
      features.pEnabledValidationFeatures = enables;
      // The structure and the array it points to must outlive vkCreateInstance, which is why they
      // are declared outside the block.
      info.pNext = &features;
    }
  }
  if (!dx_check(vkCreateInstance(&info, nullptr, &dx.instance), "CreateDXGIFactory2")) {
    // Set back to null after a failure, so teardown does not try to destroy it.
    dx.instance = VK_NULL_HANDLE;
    return false;
  }

  Adapter_Choice choice = choose_adapter();
  if (!choice.device) {
    log_error(Log_Subsystem::RENDERER, "D3D12: no suitable hardware adapter found.");
    return false;
  }
  dx.adapter = choice.device;
  dx.queue_family = choice.queue_family;
  {
    VkPhysicalDeviceProperties chosen;
    vkGetPhysicalDeviceProperties(dx.adapter, &chosen);
    // Settled before any render target is made, because the detail level depends on whether the
    // processor shades the pixels.
    dx.cpu_device = chosen.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    render_target_detail = render_target_detail_for_device(dx.cpu_device);
  }
  vkGetPhysicalDeviceMemoryProperties(dx.adapter, &dx.memory_properties);

  f32 priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = dx.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  // adapter_usable only checks that these features exist; they must also be enabled here before
  // use. A feature added to one list belongs in the other as well.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  f13.synchronization2 = VK_TRUE;
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
  f12.timelineSemaphore = VK_TRUE;
  const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f12};
  device.queueCreateInfoCount = 1;
  device.pQueueCreateInfos = &queue;
  device.enabledExtensionCount = 1;
  device.ppEnabledExtensionNames = device_extensions;
  if (!dx_check(vkCreateDevice(dx.adapter, &device, nullptr, &dx.device), "D3D12CreateDevice")) {
    dx.device = VK_NULL_HANDLE;
    return false;
  }
  dx_init_info_queue();
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(dx.adapter, &properties);
  log_info(Log_Subsystem::RENDERER, "D3D12 adapter: %", wide_to_string(properties.deviceName));
  return true;
}

// Has no result because validation is optional: any failure leaves dx.info_queue null, and
// dx_clear_info_queue and dx_log_info_queue then do nothing.
void dx_init_info_queue() {
  if (!debug_layer_active) {
    log_warning(Log_Subsystem::RENDERER, "D3D12 info queue unavailable (HRESULT 0x%).", dx_hresult_text(VK_ERROR_LAYER_NOT_PRESENT));
    return;
  }
  // An extension function, so its address is asked of the instance; when there is none, the preset
  // result below is what gets logged.
  auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(dx.instance, "vkCreateDebugUtilsMessengerEXT"));
  VkResult r = VK_ERROR_EXTENSION_NOT_PRESENT;
  if (create) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Only errors and warnings are subscribed to, so informational and verbose messages never
    // reach the store.
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = store_validation_message;
    r = create(dx.instance, &info, nullptr, &dx.info_queue);
  }
  if (r != VK_SUCCESS) {
    dx.info_queue = VK_NULL_HANDLE;
    log_warning(Log_Subsystem::RENDERER, "D3D12 info queue unavailable (HRESULT 0x%).", dx_hresult_text(r));
    return;
  }
  dx_clear_info_queue();
  log_info(Log_Subsystem::RENDERER, "D3D12 info queue enabled.");
}

void dx_clear_info_queue() {
  if (!dx.info_queue) return;
  std::lock_guard<std::mutex> guard(info_queue_lock);
  info_queue_messages.clear();
}

const std::vector<Dx_Validation_Message>& dx_info_queue_messages() { return info_queue_messages; }

u64 dx_validation_error_count() {
  std::lock_guard<std::mutex> guard(info_queue_lock);
  return validation_errors;
}

// Prints and empties the store, so each message is logged once.
void dx_log_info_queue(std::string_view after) {
  if (!dx.info_queue) return;
  std::vector<Dx_Validation_Message> messages;
  {
    std::lock_guard<std::mutex> guard(info_queue_lock);
    // Swapping under the lock keeps it short: the callback is not held up by the logging below,
    // and messages arriving meanwhile go into the emptied store.
    messages.swap(info_queue_messages);
  }
  if (messages.empty()) return;
  log_info(Log_Subsystem::RENDERER, "D3D12 info queue after %: % stored message(s).", after, messages.size());
  for (const Dx_Validation_Message& m : messages) {
    log_info(Log_Subsystem::RENDERER, "D3D12 validation [%][%][%] %", m.severity, m.type, m.id_name, m.description);
  }
}

bool dx_create_command_queue() {
  // Index 0 is the only queue dx_create_device asked for in this family.
  vkGetDeviceQueue(dx.device, dx.queue_family, 0, &dx.queue);
  return dx.queue != VK_NULL_HANDLE;
}

// Returns at the first failure and leaves what was made in dx, where dx_deinit_context finds it by
// its non-null handles.
bool dx_create_frame_resources() {
  for (u32 slot = 0; slot < DX_FRAME_COUNT; slot++) {
    // Each frame slot has its own pool, so one slot's commands can be recycled while the GPU still
    // runs another's. Without the reset flag its command buffer can only be reset through the
    // whole pool.
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.queueFamilyIndex = dx.queue_family;
    if (!dx_check(vkCreateCommandPool(dx.device, &pool, nullptr, &dx.command_allocators[slot]), "CreateCommandAllocator"))
      return false;
    VkCommandBufferAllocateInfo list{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    list.commandPool = dx.command_allocators[slot];
    list.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    list.commandBufferCount = 1;
    if (!dx_check(vkAllocateCommandBuffers(dx.device, &list, &dx.command_lists[slot]), "CreateCommandList")) return false;
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!dx_check(vkCreateSemaphore(dx.device, &semaphore, nullptr, &dx.acquire_semaphores[slot]),
                  "CreateSemaphore(frame)"))
      return false;
  }
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // This flag allows the upload command buffer to be reset by itself, including implicitly when
  // recording begins again.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = dx.queue_family;
  if (!dx_check(vkCreateCommandPool(dx.device, &pool, nullptr, &dx.upload_allocator), "CreateCommandAllocator(upload)"))
    return false;
  VkCommandBufferAllocateInfo list{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  list.commandPool = dx.upload_allocator;
  list.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  list.commandBufferCount = 1;
  return dx_check(vkAllocateCommandBuffers(dx.device, &list, &dx.upload_command_list), "CreateCommandList(upload)");
}

bool dx_create_fence() {
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  type.initialValue = 0;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  if (!dx_check(vkCreateSemaphore(dx.device, &info, nullptr, &dx.fence), "CreateFence")) {
    dx.fence = VK_NULL_HANDLE;
    return false;
  }
  for (u32 i = 0; i < DX_FRAME_COUNT; i++) {
    dx.frame_fence_values[i] = 0;
    dx.back_buffer_fence_values[i] = 0;
  }
  // Zero is reserved: in the tables above it means nothing to wait for, and as a result of
  // dx_signal_queue it means failure. A timeline signal must also exceed the current value, so
  // numbering starts at 1.
  dx.next_fence_value = 1;
  dx.submit_serial = 0;
  dx.retired_serial = 0;
  return true;
}

// Submits a batch with no commands that only raises the timeline. Returns the value to wait for,
// or 0 when the submission failed.
u64 dx_signal_queue(std::string_view what) {
  // The value is used up even when the signal fails, so a later signal never repeats it.
  u64 value = dx.next_fence_value++;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = dx.fence;
  signal.value = value;
  // Covers all stages, so the value is reached only after everything submitted earlier to this
  // queue has finished.
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.signalSemaphoreInfoCount = 1;
  submit.pSignalSemaphoreInfos = &signal;
  dx_counters.signals++;
  if (!dx_check(vkQueueSubmit2(dx.queue, 1, &submit, VK_NULL_HANDLE), what)) return 0;
  return value;
}

// True only once the timeline has reached the value. A value that was never signalled would block
// without end, so pass only what dx_signal_queue returned.
bool dx_wait_for_fence(u64 value, std::string_view what) {
  if (value == 0) return false;  // a failed signal
  u64 completed = 0;
  if (!completed_value(&completed)) {
    dx.device_lost = true;
    return false;
  }
  // Work already finished returns here without a blocking wait, which also keeps it out of the
  // blocking_waits count.
  if (completed >= value) return true;
  VkResult r = wait_timeline(value);
  if (r != VK_SUCCESS) {
    log_error(Log_Subsystem::RENDERER, "D3D12: % wait failed (WaitForSingleObject=%).", what, static_cast<s32>(r));
    dx.device_lost = true;
    return false;
  }
  // Read again after the wait, because a wait that returns success does not by itself show that
  // the device still answers.
  if (!completed_value(&completed)) {
    dx.device_lost = true;
    return false;
  }
  return completed >= value;
}

// Call before reusing a slot's command pool and buffers. The timestamps are read only after the
// wait, when the GPU has finished the frame that wrote them.
bool dx_wait_for_frame(u8 slot) {
  if (dx.frame_fence_values[slot] != 0 &&
      !dx_wait_for_fence(dx.frame_fence_values[slot], "Fence.SetEventOnCompletion(frame)")) {
    return false;
  }
  if (dx.timestamp_frequency != 0 && dx.timestamp_data) {
    // Each slot owns two neighbouring entries, begin and end: slot 2 uses 4 and 5, the last of the
    // six.
    u64 begin = dx.timestamp_data[2 * slot];
    u64 end = dx.timestamp_data[2 * slot + 1];
    // Zeroed or unordered pairs are ignored and the previous time stays. At a frequency of
    // 1,000,000,000 a difference of 8,000,000 ticks gives 8 ms.
    if (end > begin) {
      gpu_frame_ms = static_cast<f32>(static_cast<f64>(end - begin) / static_cast<f64>(dx.timestamp_frequency) * 1000.0);
    }
  }
  return true;
}

// Separate from the slot wait because the swap chain chooses the image: it may differ from the
// slot's number and have last been drawn by another slot's frame.
bool dx_wait_for_back_buffer(u32 index) {
  if (dx.back_buffer_fence_values[index] == 0) return true;
  return dx_wait_for_fence(dx.back_buffer_fence_values[index], "Fence.SetEventOnCompletion(back buffer)");
}

// Call after the frame's commands have been submitted, so that the value covers them. One value
// marks both the slot and the back buffer as busy.
bool dx_signal_frame(u8 slot, u32 back_buffer_index) {
  u64 value = dx_signal_queue("CommandQueue.Signal(frame)");
  if (value == 0) {
    // Without a value nobody could tell when this frame ends, so the failure is treated as a lost
    // device whatever its cause.
    dx.device_lost = true;
    return false;
  }
  dx.frame_fence_values[slot] = value;
  dx.back_buffer_fence_values[back_buffer_index] = value;
  return true;
}

// GPU timing is optional, so failures do not stop start-up. A timestamp_frequency of 0 is the off
// switch that dx_wait_for_frame tests.
void dx_create_timestamp_resources() {
  u32 count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(dx.adapter, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(dx.adapter, &count, families.data());
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(dx.adapter, &properties);
  if (dx.queue_family >= count || families[dx.queue_family].timestampValidBits == 0 ||
      properties.limits.timestampPeriod <= 0) {
    dx.timestamp_frequency = 0;
    log_info(Log_Subsystem::RENDERER, "D3D12: GetTimestampFrequency failed; GPU timing disabled.");
    return;
  }
  // The period is in nanoseconds per tick, turned here into ticks per second and rounded: a period
  // of 40 gives 25,000,000.
  dx.timestamp_frequency = static_cast<u64>(1e9 / static_cast<f64>(properties.limits.timestampPeriod) + 0.5);
  VkQueryPoolCreateInfo pool{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  pool.queryType = VK_QUERY_TYPE_TIMESTAMP;
  pool.queryCount = DX_TIMESTAMP_QUERIES;
  if (!dx_check(vkCreateQueryPool(dx.device, &pool, nullptr, &dx.timestamp_query_heap), "CreateQueryHeap(timestamp)")) {
    dx.timestamp_query_heap = VK_NULL_HANDLE;
    dx.timestamp_frequency = 0;
    return;
  }
  Dx_Mapped_Buffer readback =
      dx_create_readback_buffer(DX_TIMESTAMP_QUERIES * sizeof(u64), "CreateCommittedResource(timestamp readback)");
  if (!readback.resource) {
    dx.timestamp_frequency = 0;
    return;
  }
  dx.timestamp_readback = readback.resource;
  dx.timestamp_data = static_cast<u64*>(readback.cpu);
  // Until the GPU has written a pair, begin and end are both 0 and dx_wait_for_frame skips them.
  std::memset(dx.timestamp_data, 0, DX_TIMESTAMP_QUERIES * sizeof(u64));
}

void dx_limit_cpu_rasteriser_threads() {
  if (std::getenv("LP_NUM_THREADS")) return;
  const u32 cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and the comparison keeps the
  // subtraction from wrapping. So 0, 1 or 2 cores give 1 thread, 4 give 2, and 16 give 14, cut to
  // 6.
  const u32 threads = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 6u);
  setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 0);
}

// The order matters: the thread limit precedes the instance, the window is stored before SDL is
// asked about it, and everything else needs the device. Cleaning up after a failure is left to the
// caller.
bool dx_init_context(SDL_Window* window) {
  dx.window = window;
  dx_limit_cpu_rasteriser_threads();
  if (!dx_create_device()) return false;
  if (!dx_create_command_queue()) return false;
  if (!dx_create_srv_heap()) return false;
  if (!dx_create_swapchain(window)) return false;
  if (!dx_create_frame_resources()) return false;
  if (!dx_create_fence()) return false;
  dx_create_timestamp_resources();
  return true;
}

// Works on a context built only in part, since handles are tested before they are destroyed. With
// a lost device the final signal and wait are skipped.
void dx_deinit_context(bool device_lost) {
  if (dx.device && dx.queue && dx.fence && !device_lost) {
    u64 value = dx_signal_queue("CommandQueue.Signal(shutdown flush)");
    if (value != 0 && dx_wait_for_fence(value, "Fence.SetEventOnCompletion(shutdown flush)")) {
      // The flush covered every earlier submission, so all serials handed out so far count as
      // finished; the serial is never moved backwards.
      if (dx.retired_serial < dx.submit_serial) dx.retired_serial = dx.submit_serial;
    }
  }
  // Vulkan forbids destroying what the GPU may still use; on a lost device this returns at once.
  if (dx.device) vkDeviceWaitIdle(dx.device);
  for (PendingUpload& p : dx.pending_uploads) dx_release(p.upload_buffer);
  dx_release(dx_frame_capture.buffer);
  dx_frame_capture = Dx_Frame_Capture{};
  dx.pending_uploads.clear();
  if (dx.device) {
    dx_release(dx.timestamp_readback);
    if (dx.timestamp_query_heap) vkDestroyQueryPool(dx.device, dx.timestamp_query_heap, nullptr);
    if (dx.fence) vkDestroySemaphore(dx.device, dx.fence, nullptr);
    for (u32 slot = 0; slot < DX_FRAME_COUNT; slot++) {
      // Destroying a pool also frees its command buffers, so command_lists needs no step of its
      // own.
      if (dx.command_allocators[slot]) vkDestroyCommandPool(dx.device, dx.command_allocators[slot], nullptr);
      if (dx.acquire_semaphores[slot]) vkDestroySemaphore(dx.device, dx.acquire_semaphores[slot], nullptr);
    }
    if (dx.upload_allocator) vkDestroyCommandPool(dx.device, dx.upload_allocator, nullptr);
    dx_cleanup_back_buffers();
    for (VkSemaphore& s : dx.present_semaphores) {
      if (s) vkDestroySemaphore(dx.device, s, nullptr);
      s = VK_NULL_HANDLE;
    }
    if (dx.swapchain) vkDestroySwapchainKHR(dx.device, dx.swapchain, nullptr);
    // The descriptor sets in srv_heap are freed together with their pool.
    if (dx.srv_pool) vkDestroyDescriptorPool(dx.device, dx.srv_pool, nullptr);
    if (dx.root_signature) vkDestroyPipelineLayout(dx.device, dx.root_signature, nullptr);
    if (dx.slot_layout) vkDestroyDescriptorSetLayout(dx.device, dx.slot_layout, nullptr);
    if (dx.root_constants_layout) vkDestroyDescriptorSetLayout(dx.device, dx.root_constants_layout, nullptr);
    for (VkSampler s : dx.static_samplers) {
      if (s) vkDestroySampler(dx.device, s, nullptr);
    }
    // Everything made from the device must be gone by now, which is why this comes last in the
    // block.
    vkDestroyDevice(dx.device, nullptr);
  }
  if (dx.instance) {
    // The surface belongs to the instance and must outlive the swap chain built on it, so it goes
    // between the two.
    if (dx.surface) vkDestroySurfaceKHR(dx.instance, dx.surface, nullptr);
    if (dx.info_queue) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(dx.instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy) destroy(dx.instance, dx.info_queue, nullptr);
    }
    vkDestroyInstance(dx.instance, nullptr);
  }
  // Sets every handle back to null, so a second teardown finds nothing to destroy and a new start
  // begins from defaults.
  dx = Dx_Context{};
}

// A repeated call succeeds without doing anything, and its window is ignored. A failed start is
// torn down at once, so it can be tried again.
bool graphics_init(SDL_Window* window) {
  if (graphics_initialized) return true;
  if (!dx_init_context(window)) {
    graphics_deinit();
    return false;
  }
  graphics_initialized = true;
  log_info(Log_Subsystem::RENDERER, "D3D12 graphics initialized.");
  return true;
}

void graphics_deinit() {
  quorls_assert(!renderer_initialized, "renderer_deinit must run before graphics_deinit");
  // The flag is passed by value, so the reset of dx inside the call does not affect it.
  dx_deinit_context(dx.device_lost);
  render_target_detail = {};
  graphics_initialized = false;
}

void graphics_wait_idle() {
  // Before start-up and after teardown the queue is null and there is nothing to drain.
  if (dx.queue) dx_flush_gpu();
}
