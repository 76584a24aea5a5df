// Dear ImGui drawn through the renderer back end into real frames and read back from the swap
// chain: a window's colours and title text, clip rectangles, user textures by slot handle with
// nearest and linear sampling, a draw list past 65536 vertices, the back end's shutdown and
// second start with a font added later, and its refusal before the graphics context exists.
#include "engine/imguiui/imgui_renderer.h"

#include <cmath>
#include <functional>

#include "engine/graphics/graphics_fixture.h"
#include "engine/renderer/renderer.h"
#include "imgui.h"
#include "support/log_capture.h"

namespace imgui_renderer_test {

struct Rgb {
  int r, g, b;
};

std::ostream& operator<<(std::ostream& out, Rgb c) { return out << "(" << c.r << "," << c.g << "," << c.b << ")"; }

bool near(Rgb a, Rgb b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// What the sRGB back buffer holds for a linear channel that Dear ImGui packed into 8 bits.
int srgb_byte(f32 linear) {
  f32 c = std::round(std::clamp(linear, 0.0f, 1.0f) * 255.0f) / 255.0f;
  f32 s = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return static_cast<int>(std::lround(s * 255.0f));
}
Rgb srgb(const ImVec4& linear) { return {srgb_byte(linear.x), srgb_byte(linear.y), srgb_byte(linear.z)}; }

const Rgb CLEAR = {71, 171, 169};  // the frame's own clear colour
const ImVec4 WINDOW_BG = {0.05f, 0.25f, 0.6f, 1.0f};
const ImVec4 BLACK = {0, 0, 0, 1};
const ImVec4 WHITE = {1, 1, 1, 1};

class Imgui_Renderer_Test : public Graphics_Test {
 protected:
  void SetUp() override {
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
  }
  void TearDown() override {
    ImGui_ImplDX12_Shutdown();
    destroy_texture(&texture_);
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    Graphics_Test::TearDown();
  }

  // Two Dear ImGui frames of `ui` (a new window appears on its second frame); the second is
  // captured.
  std::vector<u8> draw(const std::function<void()>& ui) {
    std::vector<u8> frame;
    for (int i = 0; i < 2; i++) {
      ImGui_ImplDX12_NewFrame();
      ImGui::NewFrame();
      ui();
      ImGui::Render();
      if (i == 0) {
        EXPECT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
      } else {
        frame = capture_frame(&width_, &height_);
      }
    }
    EXPECT_EQ(frame.size(), 800u * 600u * 4u);
    return frame;
  }
  Rgb at(const std::vector<u8>& bgra, int x, int y) const {
    size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 4;
    if (i + 3 >= bgra.size()) return {-1, -1, -1};
    return {bgra[i + 2], bgra[i + 1], bgra[i]};
  }

  s32 width_ = 0, height_ = 0;
  Texture texture_;
};

// A window at (100, 100), 240 × 160, with a black title bar, white title text and WINDOW_BG.
void title_window(ImFont* font = nullptr) {
  ImGui::PushStyleColor(ImGuiCol_WindowBg, WINDOW_BG);
  ImGui::PushStyleColor(ImGuiCol_TitleBg, BLACK);
  ImGui::PushStyleColor(ImGuiCol_TitleBgActive, BLACK);
  ImGui::PushStyleColor(ImGuiCol_Text, WHITE);
  if (font) ImGui::PushFont(font);
  ImGui::SetNextWindowPos(ImVec2(100, 100));
  ImGui::SetNextWindowSize(ImVec2(240, 160));
  ImGui::Begin("Quorls colony", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize);
  ImGui::End();
  if (font) ImGui::PopFont();
  ImGui::PopStyleColor(4);
}

// Text pixels (bright, the title bar being black) in rows [top, bottom) of the window's width.
int bright_pixels(const std::function<Rgb(int, int)>& at, int top, int bottom) {
  int count = 0;
  for (int y = top; y < bottom; y++) {
    for (int x = 100; x < 340; x++) {
      Rgb p = at(x, y);
      if (p.r > 160 && p.g > 160 && p.b > 160) count++;
    }
  }
  return count;
}

TEST_F(Imgui_Renderer_Test, AWindowShowsItsColoursAndTitleTextOnLoadingAndGameFrames) {
  ASSERT_TRUE(renderer_imgui_init());
  struct Stage {
    const char* name;
    bool renderer_core;
  };
  for (Stage stage : {Stage{"loading frame (renderer not up)", false}, Stage{"game frame", true}}) {
    SCOPED_TRACE(stage.name);
    if (stage.renderer_core) bring_up_renderer_core();
    std::vector<u8> frame = draw([] { title_window(); });
    auto pixel = [&](int x, int y) { return at(frame, x, y); };
    // The body (below the 19-pixel title bar) to its last pixel, the frame's clear colour around.
    for (auto [x, y] : {std::pair{220, 200}, {100, 119}, {339, 259}}) {
      EXPECT_PRED3(near, pixel(x, y), srgb(WINDOW_BG), 1) << x << "," << y << ": " << pixel(x, y);
    }
    for (auto [x, y] : {std::pair{99, 200}, {340, 200}, {220, 260}, {220, 99}, {20, 20}}) {
      EXPECT_PRED3(near, pixel(x, y), CLEAR, 1) << x << "," << y << ": " << pixel(x, y);
    }
    EXPECT_PRED3(near, pixel(330, 104), (Rgb{0, 0, 0}), 1);
    EXPECT_GE(bright_pixels(pixel, 100, 119), 40) << "no title text";
    EXPECT_EQ(bright_pixels(pixel, 119, 260), 0);
  }
}

TEST_F(Imgui_Renderer_Test, ClipRectanglesScissorTheirDrawsWithinTheFrame) {
  ASSERT_TRUE(renderer_imgui_init());
  struct Point {
    int x, y;
  };
  struct Clip_Case {
    const char* name;
    ImVec2 clip_min, clip_max, fill_min, fill_max;
    std::vector<Point> inside, outside;
  };
  const Clip_Case cases[] = {
      {"within the frame", {300, 300}, {340, 320}, {280, 280}, {360, 340},
       {{300, 300}, {339, 319}}, {{299, 310}, {340, 310}, {320, 299}, {320, 320}}},
      {"over the left edge", {-50, 400}, {20, 420}, {-100, 390}, {100, 430}, {{0, 400}, {19, 419}},
       {{20, 410}, {10, 399}, {10, 420}}},
      {"over the bottom right corner", {780, 580}, {900, 700}, {700, 500}, {900, 700}, {{780, 580}, {799, 599}},
       {{779, 590}, {790, 579}}},
      {"wholly outside: nothing", {900, 100}, {950, 150}, {600, 100}, {950, 150}, {},
       {{700, 120}, {799, 120}}},
      {"inverted: nothing", {520, 60}, {500, 80}, {480, 50}, {560, 90}, {}, {{510, 70}, {500, 60}}},
  };
  const ImVec4 fill = {0.8f, 0.1f, 0.1f, 1.0f};
  std::vector<u8> frame = draw([&] {
    ImDrawList* list = ImGui::GetForegroundDrawList();
    for (const Clip_Case& c : cases) {
      list->PushClipRect(c.clip_min, c.clip_max, false);
      list->AddRectFilled(c.fill_min, c.fill_max, ImGui::GetColorU32(fill));
      list->PopClipRect();
    }
  });
  for (const Clip_Case& c : cases) {
    for (Point p : c.inside) {
      EXPECT_PRED3(near, at(frame, p.x, p.y), srgb(fill), 1) << c.name << " inside " << p.x << "," << p.y;
    }
    for (Point p : c.outside) {
      EXPECT_PRED3(near, at(frame, p.x, p.y), CLEAR, 1) << c.name << " outside " << p.x << "," << p.y;
    }
  }
}

TEST_F(Imgui_Renderer_Test, UserTexturesShowTheirTexelsSampledNearestOrLinearAsTheCallbacksSay) {
  bring_up_renderer_core();
  ASSERT_TRUE(renderer_imgui_init());
  // Four distinct texels, full channels so that the sRGB encoding leaves them as they are.
  const u8 texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  texture_.width = 2;
  texture_.height = 2;
  texture_.channels = 4;
  ASSERT_TRUE(dx_upload_texture(2, 2, texels, &texture_));
  // The same view in a slot of the Dear ImGui region, as the UI's own textures get.
  Dx_Cpu_Handle slot_cpu;
  Dx_Gpu_Handle slot_gpu;
  dx_imgui_srv_alloc(nullptr, &slot_cpu, &slot_gpu);
  ASSERT_GE(slot_cpu.ptr, dx_srv_cpu_handle(dx.imgui_srv_floor).ptr);
  dx_write_srv(slot_cpu, texture_._.resource->view);
  const u64 own_handle = texture_._.gpu_handle.ptr;
  const u64 imgui_handle = slot_gpu.ptr;

  struct Sampling_Case {
    const char* name;
    std::vector<ImDrawCallback> callbacks;
    u64 handle;
    bool hard;
  };
  // In drawing order: a window's switch to nearest ends with its window.
  const Sampling_Case cases[] = {
      {"nearest", {imgui_callback_sampler_nearest}, own_handle, true},
      {"linear by default (after a nearest window)", {}, own_handle, false},
      {"nearest through a Dear ImGui slot", {imgui_callback_sampler_nearest}, imgui_handle, true},
      {"linear through a Dear ImGui slot", {}, imgui_handle, false},
      {"linear after nearest", {imgui_callback_sampler_nearest, imgui_callback_sampler_linear}, own_handle, false},
      {"state reset after nearest", {imgui_callback_sampler_nearest, ImDrawCallback_ResetRenderState}, own_handle,
       false},
  };
  auto left_of = [](size_t i) { return 20 + 120 * static_cast<int>(i); };
  const int top = 100;
  std::vector<u8> frame = draw([&] {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    for (size_t i = 0; i < std::size(cases); i++) {
      ImGui::SetNextWindowPos(ImVec2(static_cast<f32>(left_of(i)), top));
      ImGui::SetNextWindowSize(ImVec2(64, 64));
      ImGui::Begin(cases[i].name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      for (ImDrawCallback callback : cases[i].callbacks) ImGui::GetWindowDrawList()->AddCallback(callback, nullptr);
      ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(cases[i].handle)), ImVec2(64, 64));
      ImGui::End();
    }
    ImGui::PopStyleVar();
  });

  const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
  for (size_t i = 0; i < std::size(cases); i++) {
    const Sampling_Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int left = left_of(i);
    // Each texel's outer quarter is the texel alone, whichever the filter (clamped at the edge).
    EXPECT_PRED3(near, at(frame, left + 8, top + 8), red, 2) << at(frame, left + 8, top + 8);
    EXPECT_PRED3(near, at(frame, left + 56, top + 8), green, 2) << at(frame, left + 56, top + 8);
    EXPECT_PRED3(near, at(frame, left + 8, top + 56), blue, 2) << at(frame, left + 8, top + 56);
    EXPECT_PRED3(near, at(frame, left + 56, top + 56), white, 2) << at(frame, left + 56, top + 56);
    EXPECT_PRED3(near, at(frame, left - 1, top + 8), CLEAR, 1);
    EXPECT_PRED3(near, at(frame, left + 64, top + 8), CLEAR, 1);
    if (c.hard) {
      // Nearest: the top row turns from red to green between pixels 31 and 32, with nothing between.
      for (int x = 0; x < 64; x++) {
        Rgb p = at(frame, left + x, top + 8);
        EXPECT_PRED3(near, p, x < 32 ? red : green, 1) << "x " << x << ": " << p;
      }
    } else {
      // Linear: half red and half green in the middle.
      Rgb p = at(frame, left + 32, top + 8);
      EXPECT_TRUE(p.r > 150 && p.r < 225 && p.g > 150 && p.g < 225 && p.b < 3) << p;
    }
  }
  dx_imgui_srv_free(nullptr, slot_cpu, slot_gpu);
  Dx_Cpu_Handle again_cpu;
  Dx_Gpu_Handle again_gpu;
  dx_imgui_srv_alloc(nullptr, &again_cpu, &again_gpu);
  EXPECT_EQ(again_cpu, slot_cpu) << "the freed slot is handed out again";
  EXPECT_EQ(again_gpu, slot_gpu);
  dx_imgui_srv_free(nullptr, again_cpu, again_gpu);
}

TEST_F(Imgui_Renderer_Test, ADrawListPastSixtyFiveThousandVerticesDrawsEveryPrimitiveInPlace) {
  ASSERT_TRUE(renderer_imgui_init());
  // 200 × 100 one-pixel squares, four vertices each: 80000 vertices. The squares past the
  // first 65536 vertices get the second colour, so a draw that ignored the vertex offset would
  // paint the first ones over and leave the second region empty.
  const int left = 200, top = 200, columns = 200, rows = 100;
  const ImVec4 first = {0.9f, 0.6f, 0.1f, 1.0f}, second = {0.1f, 0.3f, 0.9f, 1.0f};
  u32 largest_vtx_offset = 0;
  std::vector<u8> frame = draw([&] {
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const ImU32 a = ImGui::GetColorU32(first), b = ImGui::GetColorU32(second);
    for (int i = 0; i < columns * rows; i++) {
      ImVec2 corner(static_cast<f32>(left + i % columns), static_cast<f32>(top + i / columns));
      list->AddRectFilled(corner, ImVec2(corner.x + 1, corner.y + 1), i * 4 < 65536 ? a : b);
    }
    for (const ImDrawCmd& command : list->CmdBuffer) largest_vtx_offset = std::max(largest_vtx_offset, command.VtxOffset);
  });
  EXPECT_GE(largest_vtx_offset, 65536u - 4u) << "the draw list did not take the vertex-offset path";
  int wrong = 0;
  for (int i = 0; i < columns * rows; i++) {
    Rgb p = at(frame, left + i % columns, top + i / columns);
    if (!near(p, srgb(i * 4 < 65536 ? first : second), 1) && wrong++ < 5) {
      ADD_FAILURE() << "square " << i << ": " << p;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_PRED3(near, at(frame, left + columns, top + rows - 1), CLEAR, 1);
  EXPECT_PRED3(near, at(frame, left, top + rows), CLEAR, 1);
}

TEST_F(Imgui_Renderer_Test, TheBackEndShutsDownStartsAgainAndBuildsAFontAddedLater) {
  ImGuiIO& io = ImGui::GetIO();
  // Without a Dear ImGui context there is nothing to set up.
  ImGuiContext* context = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(nullptr);
  {
    Captured_Log log;
    EXPECT_FALSE(renderer_imgui_init());
    EXPECT_EQ(log.count_containing("ImGui renderer: initialization requires a Dear ImGui context."), 1u);
  }
  ImGui::SetCurrentContext(context);

  ASSERT_TRUE(renderer_imgui_init());
  ASSERT_NE(io.BackendRendererName, nullptr);
  EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset);
  EXPECT_NE(dx_srv_set(Dx_Gpu_Handle{reinterpret_cast<uintptr_t>(io.Fonts->TexID)}), VK_NULL_HANDLE)
      << "the font atlas is drawn by its slot handle";
  std::vector<u8> frame = draw([] { title_window(); });
  EXPECT_PRED3(near, at(frame, 220, 200), srgb(WINDOW_BG), 1);

  ImGui_ImplDX12_Shutdown();
  EXPECT_EQ(io.BackendRendererName, nullptr);
  EXPECT_FALSE(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset);
  EXPECT_EQ(io.Fonts->TexID, nullptr);
  ImGui_ImplDX12_Shutdown();  // a second shutdown does nothing
  frame = draw([] { title_window(); });
  EXPECT_PRED3(near, at(frame, 220, 200), CLEAR, 1) << "the frame still drew Dear ImGui after shutdown";

  ASSERT_TRUE(renderer_imgui_init());
  frame = draw([] { title_window(); });
  EXPECT_PRED3(near, at(frame, 220, 200), srgb(WINDOW_BG), 1);
  EXPECT_GE(bright_pixels([&](int x, int y) { return at(frame, x, y); }, 100, 119), 40);

  // A larger font added after set-up: its atlas is rebuilt and uploaded at the next frame, and
  // its glyphs reach below where the small font's title bar ends.
  ImFontConfig config;
  config.SizePixels = 26;
  ImFont* large = io.Fonts->AddFontDefault(&config);
  EXPECT_FALSE(io.Fonts->IsBuilt());
  ImGui_ImplDX12_NewFrame();
  ASSERT_TRUE(io.Fonts->IsBuilt()) << "the back end's new frame did not build the atlas";
  EXPECT_NE(dx_srv_set(Dx_Gpu_Handle{reinterpret_cast<uintptr_t>(io.Fonts->TexID)}), VK_NULL_HANDLE);
  frame = draw([&] { title_window(large); });
  EXPECT_GE(bright_pixels([&](int x, int y) { return at(frame, x, y); }, 119, 132), 10);
}

TEST(Imgui_Renderer, SetUpBeforeTheGraphicsContextFailsAndLeavesDearImguiUntouched) {
  ASSERT_FALSE(graphics_initialized);
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  {
    Captured_Log log;
    EXPECT_FALSE(renderer_imgui_init());
    EXPECT_EQ(log.count_containing("ImGui renderer: initialization requires graphics initialization first."), 1u);
  }
  EXPECT_EQ(io.BackendRendererName, nullptr);
  EXPECT_EQ(io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset, 0);
  EXPECT_EQ(io.Fonts->TexID, nullptr);
  ImGui_ImplDX12_NewFrame();
  ImGui_ImplDX12_Shutdown();
  EXPECT_EQ(io.Fonts->TexID, nullptr);
  ImGui::DestroyContext();
}

}  // namespace imgui_renderer_test
