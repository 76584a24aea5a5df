// The graphics back end's frame costs on the CPU, each beside a baseline in the same run, on one
// context brought up as the client does (window on the display named by DISPLAY, device, swap
// chain, frame buffers and the white texture). Times are the main thread's CPU time
// (CLOCK_THREAD_CPUTIME_ID): the driver's own threads and the blocking waits for the GPU or the
// presentation engine are not the back end's CPU cost; wall times are reported beside them.
//
// Upload256Textures: 256 RGBA8 textures of 256 × 256 through dx_upload_texture, then one
// end_frame that records their copies into the frame's command list, submits and presents;
// beside a memcpy of the same 64 MiB into a mapped upload buffer. x_memcpy is the upload frame's
// time over the copy's (target: at most 3). The textures are destroyed between iterations outside
// the timed region, so every iteration uploads fresh ones. A frame's staging buffers are released
// when its frame slot comes round again; those frames run untimed too, and the one that releases
// them is reported apart (release_frame_cpu_ms). Also apart: the upload calls and the flushing
// frame (upload_calls_cpu_ms, flush_frame_cpu_ms), and the same memcpy into an upload buffer made
// for it, whose pages are touched for the first time (fresh_memcpy_cpu_ms), as every staging
// buffer's are.
//
// EmptyFrame: end_frame with nothing drawn (the renderer up, so the back buffer is cleared and
// presented), beside a bare frame on the same swap chain: acquire, a command buffer that only
// moves the image from undefined to presentable, a submit that waits for the acquire and signals
// a semaphore of its own, and the present. x_bare is end_frame's time over the bare frame's
// (target: at most 1.5). Pacing: the queue is drained (vkQueueWaitIdle) after each of the two,
// untimed, so both start with an idle queue and no frame waits for another's GPU work; the bare
// frame's own objects (semaphores, command pool) leave the context's frame slots and fences alone.
//
// Without DISPLAY the benchmarks are skipped. The validation layer is kept off.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graphics/vulkan/context.h"
#include "engine/graphics_bench_context.h"

namespace {

constexpr s32 TEXTURE_SIDE = 256;
constexpr s32 TEXTURES_PER_FRAME = 256;
constexpr u64 TEXTURE_BYTES = u64{TEXTURE_SIDE} * TEXTURE_SIDE * 4;
constexpr u64 FRAME_UPLOAD_BYTES = TEXTURE_BYTES * TEXTURES_PER_FRAME;

using Clock = std::chrono::steady_clock;

// The main thread's CPU clock and the wall clock, read together.
struct Stamp {
  f64 cpu = 0;
  Clock::time_point wall;
};

Stamp stamp() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return {static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9, Clock::now()};
}

struct Spent {
  f64 cpu = 0, wall = 0;
  void add(const Stamp& from, const Stamp& to) {
    cpu += to.cpu - from.cpu;
    wall += std::chrono::duration<f64>(to.wall - from.wall).count();
  }
};

// One frame through end_frame that reached the screen: a frame the back end skipped (swap chain
// out of date) would be timed doing nothing.
bool presented_frame() {
  frame_presented = false;
  return end_frame() == Dx_Submit_Result::SUBMITTED && frame_presented;
}

void BM_GraphicsCore_Upload256Textures(benchmark::State& state) {
  if (!graphics_bench(state)) return;
  state.SetLabel("target x_memcpy <= 3");
  std::vector<u8> texels(FRAME_UPLOAD_BYTES);
  for (u64 i = 0; i < texels.size(); i++) texels[i] = static_cast<u8>((i * 2654435761u) >> 24);
  std::vector<Texture> textures(TEXTURES_PER_FRAME);
  for (Texture& t : textures) {
    t.width = TEXTURE_SIDE;
    t.height = TEXTURE_SIDE;
    t.channels = 4;
  }
  Dx_Mapped_Buffer copy_target = dx_create_upload_buffer(FRAME_UPLOAD_BYTES);
  if (!copy_target.resource) {
    state.SkipWithError("the baseline's upload buffer could not be created");
    return;
  }
  auto* target = static_cast<u8*>(copy_target.cpu);
  // Touched once, so the baseline copies into resident pages as a reused staging buffer would.
  std::memset(target, 0, FRAME_UPLOAD_BYTES);

  // The uploads and the frame that flushes them, each part's time added to `calls` and `frame`.
  auto upload_frame = [&](Spent* calls, Spent* frame) {
    bool ok = true;
    const Stamp a = stamp();
    for (s32 i = 0; i < TEXTURES_PER_FRAME; i++) {
      ok &= dx_upload_texture(TEXTURE_SIDE, TEXTURE_SIDE, texels.data() + u64(i) * TEXTURE_BYTES, &textures[size_t(i)]);
    }
    const Stamp b = stamp();
    ok &= presented_frame();
    const Stamp c = stamp();
    calls->add(a, b);
    frame->add(b, c);
    return ok;
  };
  // Destroys the textures, then runs the frames up to the one that reuses the upload frame's
  // slot, which releases its staging buffers; that frame's time goes to `release_frame`.
  auto release = [&](Spent* release_frame) {
    for (Texture& t : textures) destroy_texture(&t);
    bool ok = true;
    for (u32 k = 0; k + 1 < DX_FRAME_COUNT; k++) ok &= presented_frame();
    const Stamp a = stamp();
    ok &= presented_frame();
    release_frame->add(a, stamp());
    return ok;
  };

  // A warm-up round: the driver's first allocations and the slot's first release stay untimed.
  Spent warm_up;
  if (!upload_frame(&warm_up, &warm_up) || !release(&warm_up)) {
    state.SkipWithError("the warm-up upload frame was not presented");
    dx_release(copy_target.resource);
    return;
  }

  Spent upload, calls, flush_frame, copy, fresh_copy, release_frame;
  for (auto _ : state) {
    const u8 slot = dx.frame_index;
    const Stamp a = stamp();
    const bool presented = upload_frame(&calls, &flush_frame);
    const Stamp b = stamp();
    state.PauseTiming();
    upload.add(a, b);
    // Every copy went into the frame's command list, each with its staging buffer kept by the slot.
    const bool flushed = dx.pending_uploads.empty() &&
                         dx_renderer.frames[slot].staging_buffers.size() == size_t(TEXTURES_PER_FRAME);
    const bool released = release(&release_frame);
    const Stamp c = stamp();
    for (s32 i = 0; i < TEXTURES_PER_FRAME; i++) {
      std::memcpy(target + u64(i) * TEXTURE_BYTES, texels.data() + u64(i) * TEXTURE_BYTES, TEXTURE_BYTES);
    }
    benchmark::ClobberMemory();
    copy.add(c, stamp());
    // The same copy into a buffer made for it: what a staging buffer's first touch costs.
    Dx_Mapped_Buffer fresh = dx_create_upload_buffer(FRAME_UPLOAD_BYTES);
    const bool fresh_made = fresh.resource != nullptr;
    if (fresh_made) {
      const Stamp d = stamp();
      for (s32 i = 0; i < TEXTURES_PER_FRAME; i++) {
        std::memcpy(static_cast<u8*>(fresh.cpu) + u64(i) * TEXTURE_BYTES, texels.data() + u64(i) * TEXTURE_BYTES,
                    TEXTURE_BYTES);
      }
      benchmark::ClobberMemory();
      fresh_copy.add(d, stamp());
      dx_release(fresh.resource);
    }
    if (!presented || !flushed || !released || !fresh_made) {
      state.SkipWithError("an upload frame was not flushed and presented");
      break;
    }
    state.ResumeTiming();
  }
  dx_release(copy_target.resource);

  const f64 n = static_cast<f64>(state.iterations());
  state.SetBytesProcessed(static_cast<s64>(FRAME_UPLOAD_BYTES) * state.iterations());
  state.counters["upload_cpu_ms"] = upload.cpu * 1e3 / n;
  state.counters["upload_wall_ms"] = upload.wall * 1e3 / n;
  state.counters["memcpy_cpu_ms"] = copy.cpu * 1e3 / n;
  state.counters["x_memcpy"] = copy.cpu > 0 ? upload.cpu / copy.cpu : 0;
  state.counters["upload_calls_cpu_ms"] = calls.cpu * 1e3 / n;
  state.counters["flush_frame_cpu_ms"] = flush_frame.cpu * 1e3 / n;
  state.counters["fresh_memcpy_cpu_ms"] = fresh_copy.cpu * 1e3 / n;
  state.counters["release_frame_cpu_ms"] = release_frame.cpu * 1e3 / n;
}
BENCHMARK(BM_GraphicsCore_Upload256Textures)->Unit(benchmark::kMillisecond)->Iterations(20);

// A frame with nothing in it, on the context's queue and swap chain but with objects of its own.
struct Bare_Frame {
  VkSemaphore acquired = VK_NULL_HANDLE;
  // One per swap-chain image: reused only once its image is acquired again, when the present
  // that waited on it is over.
  VkSemaphore presentable[DX_FRAME_COUNT] = {};
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer list = VK_NULL_HANDLE;

  bool create() {
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (vkCreateSemaphore(dx.device, &semaphore, nullptr, &acquired) != VK_SUCCESS) return false;
    for (VkSemaphore& s : presentable) {
      if (vkCreateSemaphore(dx.device, &semaphore, nullptr, &s) != VK_SUCCESS) return false;
    }
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = dx.queue_family;
    if (vkCreateCommandPool(dx.device, &pool_info, nullptr, &pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    return vkAllocateCommandBuffers(dx.device, &allocate, &list) == VK_SUCCESS;
  }

  ~Bare_Frame() {
    if (!dx.device) return;
    vkQueueWaitIdle(dx.queue);
    if (pool) vkDestroyCommandPool(dx.device, pool, nullptr);
    for (VkSemaphore s : presentable) {
      if (s) vkDestroySemaphore(dx.device, s, nullptr);
    }
    if (acquired) vkDestroySemaphore(dx.device, acquired, nullptr);
  }

  // Acquire, record, submit and present, as end_frame does them, with nothing drawn. The pool is
  // reset per frame as end_frame resets its slot's.
  bool run() {
    u32 image = 0;
    if (vkAcquireNextImageKHR(dx.device, dx.swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &image) != VK_SUCCESS)
      return false;
    if (vkResetCommandPool(dx.device, pool, 0) != VK_SUCCESS) return false;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(list, &begin) != VK_SUCCESS) return false;
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = dx.back_buffers[image];
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(list, &dependency);
    if (vkEndCommandBuffer(list) != VK_SUCCESS) return false;
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = acquired;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    signal.semaphore = presentable[image];
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    command.commandBuffer = list;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &wait;
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &command;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &signal;
    if (vkQueueSubmit2(dx.queue, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS) return false;
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &presentable[image];
    present.swapchainCount = 1;
    present.pSwapchains = &dx.swapchain;
    present.pImageIndices = &image;
    return vkQueuePresentKHR(dx.queue, &present) == VK_SUCCESS;
  }
};

void BM_GraphicsCore_EmptyFrame(benchmark::State& state) {
  if (!graphics_bench(state)) return;
  state.SetLabel("target x_bare <= 1.5");
  Bare_Frame bare;
  if (!bare.create()) {
    state.SkipWithError("the bare frame's semaphores and command pool could not be created");
    return;
  }
  // A few of each first, so that every swap-chain image has been through both.
  bool ok = true;
  for (u32 i = 0; i < 2 * DX_FRAME_COUNT; i++) {
    ok &= presented_frame();
    ok &= vkQueueWaitIdle(dx.queue) == VK_SUCCESS;
    ok &= bare.run();
    ok &= vkQueueWaitIdle(dx.queue) == VK_SUCCESS;
  }
  if (!ok) {
    state.SkipWithError("the warm-up frames were not presented");
    return;
  }

  Spent frame, baseline;
  for (auto _ : state) {
    const Stamp a = stamp();
    const bool presented = presented_frame();
    const Stamp b = stamp();
    state.PauseTiming();
    frame.add(a, b);
    const bool drained = vkQueueWaitIdle(dx.queue) == VK_SUCCESS;
    const Stamp c = stamp();
    const bool bare_presented = bare.run();
    const Stamp d = stamp();
    baseline.add(c, d);
    if (!presented || !drained || !bare_presented || vkQueueWaitIdle(dx.queue) != VK_SUCCESS) {
      state.SkipWithError("a frame was not presented");
      break;
    }
    state.ResumeTiming();
  }

  const f64 n = static_cast<f64>(state.iterations());
  state.counters["end_frame_cpu_us"] = frame.cpu * 1e6 / n;
  state.counters["end_frame_wall_us"] = frame.wall * 1e6 / n;
  state.counters["bare_cpu_us"] = baseline.cpu * 1e6 / n;
  state.counters["bare_wall_us"] = baseline.wall * 1e6 / n;
  state.counters["x_bare"] = baseline.cpu > 0 ? frame.cpu / baseline.cpu : 0;
}
BENCHMARK(BM_GraphicsCore_EmptyFrame)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
