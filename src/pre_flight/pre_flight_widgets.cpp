#include "pre_flight/pre_flight_widgets.h"

#include <cmath>

#include "engine/timing.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "targets/shared/graphical_foundation/client_shell.h"

// Dear ImGui 1.86 has no indeterminate bar (its ProgressBar clamps the fraction), so the frame
// and the moving segment are drawn here, the way ProgressBar draws its frame and fill.
void pre_flight_indeterminate_bar() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size = ImGui::CalcItemSize(ImVec2(-effective_ui_scale(), 0), ImGui::CalcItemWidth(),
                                          ImGui::GetFontSize() + style.FramePadding.y * 2.0f);
  const ImVec2 position = window->DC.CursorPos;
  const ImRect frame(position, ImVec2(position.x + size.x, position.y + size.y));
  ImGui::ItemSize(size, style.FramePadding.y);
  if (!ImGui::ItemAdd(frame, 0)) return;
  ImGui::RenderFrame(frame.Min, frame.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), true, style.FrameRounding);
  const ImRect inside(ImVec2(frame.Min.x + style.FrameBorderSize, frame.Min.y + style.FrameBorderSize),
                      ImVec2(frame.Max.x - style.FrameBorderSize, frame.Max.y - style.FrameBorderSize));
  // The segment enters at the left edge and has left at the right one when the period ends.
  constexpr f32 segment = 0.2f;
  const f32 phase = static_cast<f32>(std::fmod(seconds_since_init(), 2.0) / 2.0);
  const f32 start = phase * (1.0f + segment) - segment;
  ImGui::RenderRectFilledRangeH(window->DrawList, inside, ImGui::GetColorU32(ImGuiCol_PlotHistogram),
                                ImSaturate(start), ImSaturate(start + segment), style.FrameRounding);
}
