// Immediate-mode sessions and pushes of ready-made batches.
// State: main thread only; the session and the frame's immediate vertices are unsynchronised.
#include "engine/graphics/encode/immediate.h"

#include "engine/assert.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/log/log.h"

// Collects vertices between im_begin and im_end in one shared session, then queues them as an
// Immediate render command that refers to a slice of the frame's immediate_vertices. The colour,
// vertex, quad and reserve calls need an open session; im_end closes it and hands the batch to
// im_push_vertices. The push functions never touch the session, so ready-made vertices can be
// queued directly, even while one is open.
Immediate_Session immediate_session;

void im_begin(u8 primitive, const Texture* texture, u8 space, RenderOrder order, RenderTarget* target, u8 keep) {
  Immediate_Session& s = immediate_session;
  if (s.open) {
    log_error(Log_Subsystem::RENDERER,
              "im_begin called while a session was already open; dropping the unfinished session.");
  }
  // Every field is set again, so neither the colour nor the vertices of a dropped session leak
  // into this one.
  s.open = true;
  s.primitive = primitive;
  s.texture = texture;
  s.space = space;
  s.order = order;
  s.target = target;
  s.keep = keep;
  s.colour = {1, 1, 1, 1};
  s.vertices.clear();
}

void im_color(vec4 colour) {
  quorls_assert(immediate_session.open, "im_color called outside an im_begin/im_end session.");
  immediate_session.colour = colour;
}

void im_vertex(vec2 position) {
  quorls_assert(immediate_session.open, "im_vertex called outside an im_begin/im_end session.");
  // The colour is copied into the vertex, so a later im_color changes only the vertices that
  // follow it.
  immediate_session.vertices.push_back({{position.x, position.y, 0}, immediate_session.colour, {0, 0}});
}

void im_quad(vec2 position, vec2 size, vec2 uv0, vec2 uv1) {
  quorls_assert(immediate_session.open, "im_quad called outside an im_begin/im_end session.");
  renderer_make_quad_vertices(immediate_session.vertices, position, size, uv0, uv1, immediate_session.colour, 0);
}

void im_reserve(s64 n) {
  quorls_assert(immediate_session.open, "im_reserve called outside an im_begin/im_end session.");
  std::vector<MainVertex>& vertices = immediate_session.vertices;
  if (n <= 0) return;
  // n counts vertices still to come: with 6 stored and n = 12, room for 18 is wanted. The cast
  // relies on the check above, since a negative n would wrap to a huge size.
  const size_t wanted = vertices.size() + static_cast<size_t>(n);
  if (wanted > vertices.capacity()) vertices.reserve(wanted);
}

void im_end() {
  Immediate_Session& s = immediate_session;
  quorls_assert(s.open, "im_end called without a matching im_begin.");
  s.open = false;
  if (!s.vertices.empty()) {
    im_push_vertices({s.vertices.data(), s64(s.vertices.size())}, s.texture, s.primitive, s.space, s.order, s.target,
                     s.keep);
  }
  // clear() keeps the storage for the next session.
  s.vertices.clear();
}

void im_push_vertices(Main_Vertices vertices, const Texture* texture, u8 primitive, u8 space, RenderOrder order,
                      RenderTarget* target, u8 keep) {
  if (vertices.count <= 0) return;
  // Each line takes two vertices, so a batch of 5 is dropped whole rather than cut to 4.
  if (primitive == IMMEDIATE_LINES && vertices.count % 2 != 0) {
    log_error(Log_Subsystem::RENDERER, "im_push_vertices: LINES vertex count % is not a multiple of 2; dropping.",
              vertices.count);
    return;
  }
  if (primitive == IMMEDIATE_TRIANGLES && vertices.count % 3 != 0) {
    log_error(Log_Subsystem::RENDERER, "im_push_vertices: TRIANGLES vertex count % is not a multiple of 3; dropping.",
              vertices.count);
    return;
  }
  // The command keeps an index, not a pointer, because the vector may move as it grows. With 12
  // vertices already there, a batch of 6 gets first = 12.
  const s64 first = s64(immediate_vertices.size());
  immediate_vertices.insert(immediate_vertices.end(), vertices.data, vertices.data + vertices.count);

  RenderCommand command;
  command.order = order;
  command.kind = static_cast<u8>(RenderCommandKind::Immediate);
  command.immediate = {first, vertices.count, texture, primitive, space};
  append_render_command(command);
  // A batch given its own target draws there; otherwise it keeps the current one the append
  // recorded. The view scale is always the current one.
  if (target) {
    // Without a target, keep is ignored.
    render_commands.back().target = target;
    render_commands.back().keep = keep;
  }
}

void im_push_quad(vec2 position, vec2 size, vec2 uv0, vec2 uv1, vec4 colour, const Texture* texture, u8 space,
                  RenderOrder order, RenderTarget* target, u8 keep) {
  // A marker order is replaced by a real one: a world quad at y = 37.8 gets {1, 37}.
  if (is_y_sorted_marker(order)) {
    order = is_screen_space(space) ? RenderOrder{5, 0} : RenderOrder{1, static_cast<s32>(position.y)};
  }
  // Reused storage: a frame may push a quad per clear, and none of them should allocate.
  static std::vector<MainVertex> quad;
  quad.clear();
  renderer_make_quad_vertices(quad, position, size, uv0, uv1, colour, 0);
  im_push_vertices({quad.data(), 6}, texture, IMMEDIATE_TRIANGLES, space, order, target, keep);
}
