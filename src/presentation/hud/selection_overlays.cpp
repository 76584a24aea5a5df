// The selection overlays (see selection_overlays.h).
#include "presentation/hud/selection_overlays.h"

#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "game/block/block_getters.h"
#include "game/object/recipes.h"
#include "presentation/hud/hud.h"
#include "presentation/interaction/selection.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/replication/client_world.h"

namespace {

// Both windows are declared anew in each HUD frame from the object that the selection id names,
// looked up again in the client's world every time. A press either submits a GameCommand, leaving
// these functions' own data alone, or sets the selection id to 0. The HUD tests that id before
// calling, so a cleared selection is not drawn in the next frame.
bool overlay_button(std::string_view name) { return ui_button(name, {}, false, true, HUD_WHITE, false, false, false); }

// A null kind gives an empty text, so the label is still formed, without a name.
const char* kind_name(const Type_Info* kind) { return kind ? kind->name : ""; }

}  // namespace

void workshop_window_ui() {
  const Workshop* workshop = get_workshop_from_chunk(inspected_workshop_tile, inspected_workshop_id);
  // This return comes before ui_begin, so no container or window is left open.
  if (!workshop) {
    inspected_workshop_id = 0;
    return;
  }
  ui_style_layout = UILayout::TTB;
  ui_style_font = 12;
  ui_begin("workshop-overlay", {0, 0});
  ui_begin_window("Workshop", ui_style_layout, UIWindowSizing::CONTENT, {0, 0});

  // Two orders of one kind and amount are usual ("Make" twice): the order id keeps their buttons
  // apart.
  for (const CraftOrder& order : workshop->orders) {
    if (overlay_button(hud_text("Cancel % x%###cancel-order-%", kind_name(order.item_type), order.amount, order.id))) {
      GameCommand command;
      command.type = GameCommandType::CANCEL_CRAFT_ORDER;
      // Position and id come from the workshop just found. Only a request is made here: the loop
      // does not remove the order from the list it is walking.
      command.cancel_craft_order.workshop_pos = workshop->block.pos;
      command.cancel_craft_order.workshop_id = workshop->block.id;
      command.cancel_craft_order.order_id = order.id;
      submit_game_command(&command);  // a command that cannot go is dropped without a word
    }
  }
  for (const Recipe& recipe : recipes) {
    // The buttons follow the workshop's type: a mill offers only the recipes whose workshop_type
    // is MILL.
    if (recipe.workshop_type != workshop->type) continue;
    if (overlay_button(hud_text("Make %", kind_name(recipe.primary_output)))) {
      GameCommand command;
      command.type = GameCommandType::ADD_CRAFT_ORDER;
      command.add_craft_order.workshop_pos = inspected_workshop_tile;
      command.add_craft_order.workshop_id = inspected_workshop_id;
      command.add_craft_order.order_type = CRAFT_ORDER_TYPE::MANY;
      command.add_craft_order.item_type = recipe.primary_output;
      command.add_craft_order.amount = 1;
      submit_game_command(&command);
    }
  }
  // Only the id is cleared, without returning, so the end calls below still match this frame's
  // begin calls.
  if (overlay_button("Close")) inspected_workshop_id = 0;

  ui_end_window();
  ui_end();
}

void quorl_window_ui() {
  const Quorl* quorl = get_quorl(inspected_quorl_id);
  if (!quorl) {
    inspected_quorl_id = 0;
    return;
  }
  // The id goes into each name behind "###", so a widget's key stays the same while its shown
  // value changes: for id 12, "Health: 80/100" and "Health: 79/100" both carry
  // quorl-info-health-12. Another quorl gets keys of its own.
  const u64 id = static_cast<u64>(quorl->entity.id);
  ui_style_layout = UILayout::TTB;
  ui_style_font = 12;
  ui_begin("quorl-info-overlay", {0, 0});
  ui_begin_window(hud_text("% - Quorl###quorl-info-window-%", quorl->name.view(), id), ui_style_layout,
                  UIWindowSizing::CONTENT, {0, 0});

  const auto label = [](std::string_view text) { ui_label(text, HUD_WHITE, 0, UITextAlignment::LEFT, false); };
  const Ability& a = quorl->abilities;
  label(hud_text("Health: %/%###quorl-info-health-%", quorl->entity.health, 100, id));
  // Truncated toward zero: 99.9 is not yet full, and -0.5 shows as 0.
  label(hud_text("Hunger: %/%###quorl-info-hunger-%", static_cast<s64>(quorl->hunger), 100, id));
  label(hud_text("Speed: %###quorl-info-speed-%", quorl->speed, id));
  // Nothing stands before "###", so this label shows as an empty line.
  label(hud_text("###quorl-info-spacer-%", id));
  ui_heading(hud_text("Abilities:###quorl-info-abilities-header-%", id), HUD_WHITE, 0, UITextAlignment::LEFT, false);
  label(hud_text("  Attack: %###quorl-info-attack-%", a.attack, id));
  label(hud_text("  Defence: %###quorl-info-defence-%", a.defence, id));
  label(hud_text("  Crafting: %###quorl-info-crafting-%", a.crafting, id));
  label(hud_text("  Building: %###quorl-info-building-%", a.building, id));
  label(hud_text("  Woodcutting: %###quorl-info-woodcutting-%", a.woodcutting, id));
  label(hud_text("  Mining: %###quorl-info-mining-%", a.mining, id));
  label(hud_text("  Agility: %###quorl-info-agility-%", a.agility, id));
  if (overlay_button(hud_text("Close###quorl-info-close-%", id))) inspected_quorl_id = 0;

  ui_end_window();
  ui_end();
}
