/*
 * Gives each graphics test a real window and Vulkan device, lets it draw and read pixels back, and
 * turns validation errors into test failures. SetUp opens the window, initialises graphics and
 * notes the error count; TearDown takes everything down and compares the count. In between, a test
 * brings up the renderer core, with pipelines if it needs them. Offscreen drawing and read-back
 * record into one shared command list, so each begin_commands must be closed by finish before the
 * next one starts.
 */
#include "engine/graphics/graphics_fixture.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>

#include "engine/graphics/vulkan/pipelines.h"

// Returns null after recording a failure, so the caller has to check the result. The window
// belongs to the caller, who hands it to close_test_window.
SDL_Window* open_test_window(s32 width, s32 height) {
  if (!std::getenv("DISPLAY")) {
    ADD_FAILURE() << "No DISPLAY: the graphics tests run under the virtual display scripts/test starts.";
    return nullptr;
  }
  // Video is brought up once per process: opening the display again and again for every test
  // of a process now and then finds it refusing.
  static bool video_up = false;
  if (!video_up) {
    // The Vulkan loader unloads the driver and the validation layer with each instance; what they
    // keep for the process would then be reported by the leak checker from unmapped code, which
    // no suppression can name. Held loaded, their allocations keep their library's name.
    for (const char* library : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
      // The handle is dropped on purpose, since nothing is to be closed again. A library that
      // can't be loaded is passed over silently.
      dlopen(library, RTLD_NOW | RTLD_NODELETE);
    }
    // The hint has to be set before video is initialised, because that is when SDL picks its
    // driver.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      ADD_FAILURE() << "SDL video: " << SDL_GetError();
      return nullptr;
    }
    // Set only after success, so a failed start is tried again by the next test.
    video_up = true;
  }
  SDL_Window* window = SDL_CreateWindow("quorls test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                        SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
  if (!window) ADD_FAILURE() << "SDL window: " << SDL_GetError();
  return window;
}

void close_test_window(SDL_Window* window) {
  if (window) SDL_DestroyWindow(window);
}

void Graphics_Test::SetUp() {
  // The environment and the globals below are set before graphics_init, so that neither the
  // caller's shell nor an earlier test in the process decides how the device comes up.
  setenv("QUORLS_D3D12_DEBUG", "1", 1);
  unsetenv("QUORLS_D3D12_GPU_VALIDATION");
  unsetenv("QUORLS_D3D12_DEVICE_LOSS_FRAME");
  device_loss_frame = -2;
  device_loss_injected = false;
  dx_frame_number = 0;
  dx_counters = {};
  window_ = open_test_window();
  // A fatal failure here skips the test body, but TearDown still runs and must cope with a
  // half-finished setup.
  ASSERT_NE(window_, nullptr);
  ASSERT_TRUE(graphics_init(window_));
  // The tests draw at a GPU's detail whatever the device: the CPU driver they run on would pick
  // its coarser one (which has tests of its own).
  render_target_detail = {};
  ASSERT_NE(dx.info_queue, VK_NULL_HANDLE) << "the validation layer is not on";
  // The count runs on across tests, so only the difference from this point is charged to this one.
  validation_errors_at_start_ = dx_validation_error_count();
}

void Graphics_Test::TearDown() {
  if (graphics_initialized) {
    // The GPU may still be using the target and the renderer's resources; they can be released
    // only once it is idle.
    graphics_wait_idle();
    dx_release(offscreen_target_.resource);
    dx_destroy_renderer_core();
    renderer_initialized = false;
    graphics_deinit();
    // The store outlives the context, so teardown's own reports are counted too.
    u64 errors = dx_validation_error_count() - validation_errors_at_start_;
    std::vector<Dx_Validation_Message> messages = dx_info_queue_messages();
    for (const Dx_Validation_Message& m : messages) {
      if (m.severity == "ERROR") ADD_FAILURE() << "validation: [" << m.id_name << "] " << m.description;
    }
    EXPECT_EQ(errors, 0u) << "the validation layer reported errors";
  }
  // Outside the check above, so hooks set by a test are cleared even if graphics never came up.
  // The window goes last, after the context that was initialised with it.
  dx_set_imgui_renderer(nullptr);
  dx_set_adapter_filter(nullptr);
  close_test_window(window_);
  window_ = nullptr;
}

void Graphics_Test::bring_up_renderer_core() {
  ASSERT_TRUE(dx_create_white_texture());
  ASSERT_TRUE(dx_create_frames());
  ASSERT_TRUE(dx_create_offscreen_rtv_heap());
  // Reached only if each step succeeded, because ASSERT returns from the function at the first
  // failure.
  renderer_initialized = true;
}

void Graphics_Test::resize_test_window(s32 width, s32 height) {
  SDL_SetWindowSize(window_, width, height);
  int w = 0, h = 0;
  // The window system applies a new size in its own time, so this polls up to 200 times with 10 ms
  // pauses, about two seconds, before the asserts decide.
  for (int i = 0; i < 200 && (w != width || h != height); i++) {
    SDL_PumpEvents();
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    if (w != width || h != height) SDL_Delay(10);
  }
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
}

void Graphics_Test::bring_up_renderer_with_pipelines() {
  bring_up_renderer_core();
  // ASSERT leaves only the function it stands in, so a failure in the core has to be asked for
  // here.
  if (HasFatalFailure()) return;
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  ASSERT_TRUE(dx_flush_gpu());
  ASSERT_TRUE(dx_create_root_signature());
  ASSERT_TRUE(dx_create_pipelines());
}

// Resetting discards what the list held and is allowed only when the GPU has finished with it,
// which the flush in finish provides. Any pass noted as open went with the old recording, so the
// flag is cleared.
Dx_Command_List Graphics_Test::begin_commands() {
  Dx_Command_List list = dx.upload_command_list;
  EXPECT_EQ(vkResetCommandBuffer(list, 0), VK_SUCCESS);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  EXPECT_EQ(vkBeginCommandBuffer(list, &begin), VK_SUCCESS);
  dx.pass_open = false;
  return list;
}

void Graphics_Test::finish(Dx_Command_List list) {
  // A command buffer can't be ended while a rendering pass is still open in it.
  dx_end_pass(list);
  ASSERT_EQ(vkEndCommandBuffer(list), VK_SUCCESS);
  VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  command.commandBuffer = list;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &command;
  ASSERT_EQ(vkQueueSubmit2(dx.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
  // The submit goes straight to the queue without a fence, so the serial is advanced by hand,
  // after the submit succeeded and before the flush.
  dx.submit_serial++;
  ASSERT_TRUE(dx_flush_gpu());
}

// state is the image's current state, and the image is returned to it afterwards. texel_bytes must
// match the format: 4 × 4 texels of 4 bytes give 64 bytes. Without a buffer the result is empty.
std::vector<u8> Graphics_Test::read_back(Dx_Resource* image, u32 state, u32 texel_bytes) {
  u64 bytes = u64{image->width} * image->height * image->depth * texel_bytes;
  Dx_Mapped_Buffer buffer = dx_create_readback_buffer(bytes, "CreateCommittedResource(test readback)");
  EXPECT_NE(buffer.resource, nullptr);
  if (!buffer.resource) return {};
  Dx_Command_List list = begin_commands();
  dx_transition(list, image, state, DX_STATE_COPY_SOURCE);
  // Row length and image height stay 0, which in Vulkan means tightly packed, so the bytes need no
  // unpadding.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {image->width, image->height, image->depth};
  vkCmdCopyImageToBuffer(list, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.resource->buffer, 1, &region);
  dx_transition(list, image, DX_STATE_COPY_SOURCE, state);
  // Waiting for the GPU does not by itself make its writes visible to the CPU; a barrier has to be
  // recorded as well.
  dx_make_copies_visible_to_host(list);
  finish(list);
  const auto* p = static_cast<const u8*>(buffer.cpu);
  // Copied out before the release, which ends the use of the mapped memory.
  std::vector<u8> out(p, p + bytes);
  dx_release(buffer.resource);
  return out;
}

std::vector<u8> Graphics_Test::capture_frame(s32* width, s32* height) {
  // The capture has to be requested before the frame ends and can be read only after it was
  // submitted.
  dx_request_frame_capture();
  EXPECT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  std::vector<u8> pixels;
  EXPECT_TRUE(dx_read_frame_capture(&pixels, width, height));
  return pixels;
}

// first counts vertices, each of nine floats: position, colour, uv. So first = 6 starts at float
// 54. It writes into the current frame's mapped buffer, which must have room for six vertices from
// there.
void write_main_quad(u32 first, f32 x0, f32 y0, f32 x1, f32 y1, const f32 colour[4]) {
  const f32 corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x1, y1, 1, 1},
                             {x0, y0, 0, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
  auto* out = reinterpret_cast<f32*>(dx_renderer.frames[dx.frame_index].main_vertices.cpu) + first * 9;
  for (const auto& c : corners) {
    const f32 v[9] = {c[0], c[1], 0, colour[0], colour[1], colour[2], colour[3], c[2], c[3]};
    std::memcpy(out, v, sizeof v);
    out += 9;
  }
}

void Graphics_Test::make_offscreen_target(s32 width, s32 height, RenderTargetFormat format) {
  // Only one target exists at a time, so the previous one is gone after this call.
  dx_release(offscreen_target_.resource);
  offscreen_target_ = dx_create_render_target_resource(width, height, format);
  ASSERT_NE(offscreen_target_.resource, nullptr);
}

std::vector<u8> Graphics_Test::draw_offscreen(VkPipeline pso, const void* uniforms, u64 size, u8 source, s32 count,
                                              u32 texel_bytes, bool clear_to_ones) {
  RenderTarget& target = offscreen_target_;
  Dx_Command_List list = begin_commands();
  EXPECT_TRUE(dx_begin_offscreen_pass(list, &target, 0));
  // vkCmdClearAttachments works only inside an open pass, so the clear stands between the pass's
  // start and the draw.
  if (clear_to_ones) {
    VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {{{1, 1, 1, 1}}}};
    VkClearRect rect{{{0, 0}, {static_cast<u32>(target.width), static_cast<u32>(target.height)}}, 0, 1};
    vkCmdClearAttachments(list, 1, &clear, 1, &rect);
  }
  dx_set_scissor(list, ClipRect{}, target.width, target.height);
  // Uniforms can start from the beginning each time, because finish waits for the draw that used
  // them.
  uniform_offset = 0;
  EXPECT_TRUE(rhi_draw_group(list, pso, uniforms, size, dx_renderer.white_texture._.gpu_handle, source,
                             DX_TOPOLOGY_TRIANGLE_LIST, 0, count));
  dx_transition_render_target(list, &target, DX_STATE_PIXEL_SHADER_RESOURCE);
  // Must come before read_back, which records into the same command list. The state passed there
  // is the one the transition above left the target in.
  finish(list);
  return read_back(target.resource, DX_STATE_PIXEL_SHADER_RESOURCE, texel_bytes);
}
