// The sprite that follows the mouse for the world tool chosen in the HUD.
// State: main thread only.
#include <string_view>

#include "engine/renderer/sprite/sprite.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_ports.h"

namespace {

constexpr RenderOrder MOUSE_SPRITE_ORDER{5, 0};

// A tool's change to the sprite: a new sheet (empty: keep the last) and a new cell (empty: keep).
struct Mouse_Sprite_Change {
  std::string_view sheet, cell;
};

Mouse_Sprite_Change build_change(BLOCK_TYPE block) {
  switch (block) {
    case BLOCK_TYPE::BED: return {"tiles", "itembed_0"};
    case BLOCK_TYPE::EXCHANGE: return {"tiles", "exchange_0"};
    case BLOCK_TYPE::WALL: return {"wooden_wall", "isolated"};
    case BLOCK_TYPE::WORKSHOP: return {"tiles", "workshop_0"};
    case BLOCK_TYPE::FLAG: return {"tiles", "stockpile_0"};
    default: return {};
  }
}

Mouse_Sprite_Change tool_change(UI_Selected_Tool tool) {
  switch (tool.action) {
    case UI_ACTION::BUILD: return build_change(tool.block_type);
    case UI_ACTION::CUTTREE: return {{}, "wood_cut_0"};
    case UI_ACTION::MINEORE: return {{}, "tree_0"};
    case UI_ACTION::HUNT: return {{}, "berry_0"};
    case UI_ACTION::STOCKPILE: return {{}, "stockpile_0"};
    case UI_ACTION::SOW: return {{}, "sow_0"};
    case UI_ACTION::REAP: return {{}, "reap_0"};
    case UI_ACTION::GATHER: return {{}, "gather_0"};
    case UI_ACTION::NONE:
    case UI_ACTION::PLACECART:
    case UI_ACTION::TRADERUN: break;
  }
  return {};
}

}  // namespace

void render_mouse_sprite() {
  const UI_Selected_Tool tool = ui_port_selected_tool();
  if (tool.action == UI_ACTION::NONE) return;
  // The names are literals: the sprite keeps views of them from frame to frame.
  const Mouse_Sprite_Change change = tool_change(tool);
  if (!change.sheet.empty()) mouse_sprite.texture_sheet = string_view_of(change.sheet);
  if (!change.cell.empty()) mouse_sprite.texture_cell = string_view_of(change.cell);
  const vec2 anchor = sprite_anchor_position_from_top_left(&mouse_sprite, ui_port_mouse());
  render_sprite(&mouse_sprite, anchor, 1.0f, MOUSE_SPRITE_ORDER, {1, 1, 1, 1}, 0, COMMAND_SPACE_SCREEN);
}
