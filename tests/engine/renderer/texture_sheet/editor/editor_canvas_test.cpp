// What the editors share: the wheel zoom about the mouse, and texture images drawn between the
// back end's two sampler callbacks with the texture's slot handle as their id.
#include <gtest/gtest.h>
#include <imgui.h>

#include "engine/imguiui/imgui_renderer.h"
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"
#include "support/headless_imgui.h"

namespace editor_canvas_test {

TEST(Editor_Canvas, WheelZoomKeepsTheTexelUnderTheMouse) {
  // A 64 x 32 texture on a canvas at (100, 50), mouse over texel (20, 10) at zoom 2.
  vec2 pan = {0, 0};
  f32 zoom = 2;
  const vec2 canvas = {100, 50};
  const vec2 mouse = {100 + 20 * 2 + 1, 50 + 10 * 2 + 1};
  canvas_wheel_zoom(canvas, mouse, 64, 32, 1, &pan, &zoom);
  EXPECT_FLOAT_EQ(zoom, 2.2f);
  // The texel's corner stays where it was: origin + texel * zoom.
  EXPECT_FLOAT_EQ(canvas.x + pan.x + 20 * zoom, 100 + 20 * 2);
  EXPECT_FLOAT_EQ(canvas.y + pan.y + 10 * zoom, 50 + 10 * 2);
  canvas_wheel_zoom(canvas, mouse, 64, 32, 0, &pan, &zoom);
  EXPECT_FLOAT_EQ(zoom, 2.2f) << "no wheel, no change";
  EXPECT_EQ(canvas_mouse_pixel({10, 10}, {7, 31}, 2), (vec2{-1, 10})) << "truncated towards zero";
}

TEST(Editor_Canvas, ImagesSitBetweenTheSamplerCallbacksWithTheSlotHandleAsId) {
  ImGuiContext* context = create_headless_imgui_context();
  ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  ImGui::Begin("canvas test");
  ImDrawList* list = ImGui::GetWindowDrawList();
  Texture shown;
  shown.uploaded = true;
  shown._.gpu_handle.ptr = 0x1234;
  Texture not_uploaded = shown;
  not_uploaded.uploaded = false;
  Texture no_slot = shown;
  no_slot._.gpu_handle.ptr = 0;
  const int before = list->CmdBuffer.Size;
  editor_draw_image(list, &not_uploaded, {0, 0}, {8, 8});
  editor_draw_image(list, &no_slot, {0, 0}, {8, 8});
  EXPECT_EQ(list->CmdBuffer.Size, before) << "nothing to show, nothing added";
  editor_draw_image(list, &shown, {10, 20}, {74, 52});
  // The list starts a fresh (empty) command after each callback.
  const ImVector<ImDrawCmd>& commands = list->CmdBuffer;
  ASSERT_GE(commands.Size, 4);
  const ImDrawCmd& nearest = commands[commands.Size - 4];
  const ImDrawCmd& image = commands[commands.Size - 3];
  const ImDrawCmd& linear = commands[commands.Size - 2];
  EXPECT_EQ(commands[commands.Size - 1].ElemCount, 0u);
  EXPECT_EQ(nearest.UserCallback, &imgui_callback_sampler_nearest);
  EXPECT_EQ(image.UserCallback, nullptr);
  EXPECT_EQ(image.TextureId, reinterpret_cast<ImTextureID>(uintptr_t{0x1234}));
  EXPECT_EQ(image.ElemCount, 6u);
  EXPECT_EQ(linear.UserCallback, &imgui_callback_sampler_linear);
  ImGui::End();
  ImGui::Render();
  ImGui::DestroyContext(context);
}

}  // namespace editor_canvas_test
