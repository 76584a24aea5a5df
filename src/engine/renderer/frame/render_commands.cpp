// The frame's render command list, its companions and the per-frame renderer state.
#include "engine/renderer/frame/render_commands.h"

RenderFrameState render_frame_state;
std::vector<RenderCommand> render_commands;
u16 render_command_sequence = 0;
std::vector<FogPassRecord> fog_pass_table;
std::vector<MainVertex> immediate_vertices;
ClipRect render_clip;
Frame_Draw_Stats frame_draw_stats;
Render_Target_State render_target_state;
