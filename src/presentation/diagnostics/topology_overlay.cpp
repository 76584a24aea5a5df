// The topology overlay (see topology_overlay.h).
#include "presentation/diagnostics/topology_overlay.h"

#include <algorithm>
#include <string_view>

#include "engine/format.h"
#include "engine/hash_table.h"
#include "engine/memory.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/frame/primitives.h"
#include "game/world/coordinates.h"
#include "presentation/world_view/camera.h"
#include "targets/client/network/client_network.h"

namespace {

// Outlines each unit of the client session's topology list as a world-space square and labels
// those large enough on screen. topology_debug_render clamps the owner's id bytes through
// node_id_text, then uses the same text for the colour and the label, so the two agree on the
// owner.
constexpr RenderOrder TOPOLOGY_ORDER{3, 0};
constexpr vec4 TOPOLOGY_NOT_READY_COLOUR{1.0f, 0.18f, 0.18f, 1.0f};
// Index 1 also stands for ready units with an empty node id.
constexpr vec4 TOPOLOGY_NODE_COLOURS[4] = {
    {0.2f, 0.75f, 1.0f, 1.0f},
    {0.35f, 0.9f, 0.45f, 1.0f},
    {1.0f, 0.7f, 0.2f, 1.0f},
    {0.82f, 0.42f, 1.0f, 1.0f},
};
constexpr s64 NODE_ID_MAX_BYTES = 64;

// The length is capped at 64 bytes. The view copies nothing and is valid only as long as the
// unit's bytes are.
std::string_view node_id_text(const TopologyDebugUnit& unit) {
  const s64 count = std::min<s64>(unit.owner_node_id_count, NODE_ID_MAX_BYTES);
  return {reinterpret_cast<const char*>(unit.owner_node_id), size_t(count)};
}

}  // namespace

vec4 topology_unit_colour(bool ready, const u8* owner_node_id, s64 owner_node_id_count) {
  if (!ready) return TOPOLOGY_NOT_READY_COLOUR;
  if (owner_node_id_count <= 0) return TOPOLOGY_NODE_COLOURS[1];
  const u64 h = hash_fnv1a_64_continue(HASH_FNV1A_64_OFFSET_BASIS, owner_node_id, size_t(owner_node_id_count));
  // With four colours, different nodes can share one, so a matching colour does not prove the same
  // owner.
  return TOPOLOGY_NODE_COLOURS[h % 4];
}

void topology_debug_render() {
  const f32 zoom = camera_zoom();
  for (const TopologyDebugUnit& unit : client_session.topology_debug_units) {
    const std::string_view node = node_id_text(unit);
    const vec4 colour =
        topology_unit_colour(unit.ready, reinterpret_cast<const u8*>(node.data()), s64(node.size()));
    // min_chunk is the top-left corner and size the side, both in chunks.
    const f32 x0 = f32(unit.min_chunk.x) * f32(CHUNK_IN_PIXELS);
    const f32 y0 = f32(unit.min_chunk.y) * f32(CHUNK_IN_PIXELS);
    const f32 s = f32(unit.size) * f32(CHUNK_IN_PIXELS);
    render_line({x0, y0}, {x0 + s, y0}, colour, COMMAND_SPACE_WORLD, TOPOLOGY_ORDER);
    render_line({x0 + s, y0}, {x0 + s, y0 + s}, colour, COMMAND_SPACE_WORLD, TOPOLOGY_ORDER);
    render_line({x0 + s, y0 + s}, {x0, y0 + s}, colour, COMMAND_SPACE_WORLD, TOPOLOGY_ORDER);
    render_line({x0, y0 + s}, {x0, y0}, colour, COMMAND_SPACE_WORLD, TOPOLOGY_ORDER);
    // Zoom turns world pixels into screen pixels: a 200-pixel side at zoom 0.5 measures 100 and
    // stays unlabelled, with its outline already drawn.
    if (s * zoom < TOPOLOGY_LABEL_MIN_SCREEN_SIDE) continue;
    // The text command keeps the bytes by reference until the frame is encoded.
    const std::string_view label = temporary_copy(
        tprint("% u% %x%", node.empty() ? std::string_view("unassigned") : node, unit.id, unit.size, unit.size));
    render_gpu_text_top_left(TOPOLOGY_LABEL_POINTS, label, {x0 + 5, y0 + 5}, colour, COMMAND_SPACE_WORLD, false,
                             TOPOLOGY_ORDER);
  }
}
