#pragma once
// Immediate-mode drawing: a session builds a batch of vertices one at a time and pushes it as
// one Immediate render command over a slice of the frame's immediate vertices.
// State: main thread only; one process-wide session.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"

struct Immediate_Session {
  bool open = false;
  u8 primitive = IMMEDIATE_TRIANGLES;
  const Texture* texture = nullptr;  // null: the white texture
  u8 space = 0;
  RenderOrder order;
  RenderTarget* target = nullptr;  // null: the current render target
  u8 keep = 0;
  vec4 colour = {1, 1, 1, 1};
  std::vector<MainVertex> vertices;
};
extern Immediate_Session immediate_session;

void im_begin(u8 primitive, const Texture* texture, u8 space, RenderOrder order, RenderTarget* target, u8 keep);
void im_color(vec4 colour);
void im_vertex(vec2 position);
void im_quad(vec2 position, vec2 size, vec2 uv0, vec2 uv1);
void im_reserve(s64 n);
void im_end();
struct Main_Vertices {
  const MainVertex* data = nullptr;
  s64 count = 0;
};
void im_push_vertices(Main_Vertices vertices, const Texture* texture, u8 primitive, u8 space, RenderOrder order,
                      RenderTarget* target, u8 keep);
void im_push_quad(vec2 position, vec2 size, vec2 uv0, vec2 uv1, vec4 colour, const Texture* texture, u8 space,
                  RenderOrder order, RenderTarget* target, u8 keep);
