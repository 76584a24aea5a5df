// One UI pass of the client in PLAYING beside an empty toolkit frame, in the same run.
//
// The pass: ui_new_frame, game_ui (the top-right corner, the bottom-left bar, the chat overlay
// over a store of 100 global messages with the window open, the game-time box, the resource
// column with all twelve kinds present, the open workshop window with three orders and two
// recipes), ui_end_frame and render_ui_roots into the frame's command list. The empty frame is
// ui_new_frame, ui_end_frame and render_ui_roots with nothing declared, run after the HUD's
// passes on an emptied toolkit. Text is measured with a
// fixed advance (no GPU, no font): the figure is the HUD's declaring, layout and drawing, the
// part the HUD itself decides; the toolkit keeps measured sizes between frames anyway.
//
// Counters: hud_us and empty_us per pass, x_empty = hud_us / empty_us. Targets: hud_us under
// 2000 and x_empty at most 8.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>
#include <string>

#include "engine/array.h"
#include "engine/memory.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/strings.h"
#include "engine/quiet_log.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/object/default_objects.h"
#include "game/object/recipes.h"
#include "game/world/chunk.h"
#include "game/world/world_ports.h"
#include "presentation/hud/hud.h"
#include "presentation/interaction/selection.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/client_time.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replication.h"
#include "ui_core/paired_frames.h"

namespace {

constexpr vec2l MILL_POS{3, 4};
constexpr u64 MILL_ID = 901;

void no_text_draw(f32, std::string_view, vec2, vec4) {}

// A plain texture (never uploaded: panels and icons need only its size) under a sheet of the
// named cells, as the client's loaded sheets would be: no fallback lookups in the timed pass.
void register_sheet(std::string_view sheet_name, const std::vector<std::string>& cell_names) {
  Texture texture;
  texture.name = texture.path = std::string(sheet_name) + "-texture";
  texture.width = texture.height = 64;
  texture.channels = 4;
  texture.uploaded = true;
  register_texture(texture);
  std::vector<TextureCell> cells;
  for (const std::string& name : cell_names) {
    TextureCell cell;
    cell.name = string_view_of(name);
    cell.st0 = {0, 0};
    cell.st1 = {0.5f, 0.5f};
    cell.anchor = {0.5f, 1.0f};
    cells.push_back(cell);
  }
  TextureSheet sheet;
  sheet.name = string_view_of(sheet_name);
  sheet.texture = string_view_of(texture.name);
  sheet.cells = array_view(cells.data(), s64(cells.size()));
  register_texture_sheet(sheet);
}

struct Scene {
  Quiet_Log quiet;
  std::map<std::string, std::vector<std::string>> icon_cells;  // the kinds' default objects' sheets

  Scene() {
    ui_reset();
    ui_text_port().measure_pixels = fixed_advance_measure;
    ui_text_port().draw_top_left = no_text_draw;
    renderer_set_viewport(1920, 1080, 1, 1);
    install_client_replication();
    register_item_cdos();
    asset_fallback_reset();
    init_texture_manager();
    for (sheet_cell_id skin : {UI_SKIN_WINDOW, UI_SKIN_PANEL_BORDER, UI_SKIN_PANEL})
      register_sheet(skin.sheet_id.text, {std::string(skin.cell_id.text)});
    init_tilemap();
    Chunk* chunk = init_chunk(make_chunk_key(0, 0));

    Workshop mill{};
    mill.block.id = MILL_ID;
    mill.block.pos = MILL_POS;
    mill.type = WORKSHOP_TYPE::MILL;
    for (u64 id : {1, 2, 3}) {
      CraftOrder order{};
      order.id = id;
      order.type = CRAFT_ORDER_TYPE::MANY;
      order.item_type = &type_info_Flour;
      order.amount = s32(id);
      array_add(mill.orders, order);
    }
    insert_block_into_world_storage(chunk, mill);
    inspected_workshop_id = MILL_ID;
    inspected_workshop_tile = MILL_POS;
    reset_recipes();
    for (const Type_Info* output : {&type_info_Flour, &type_info_Bread}) {
      Recipe recipe{};
      recipe.primary_output = output;
      recipe.workshop_type = WORKSHOP_TYPE::MILL;
      array_add(recipes, recipe);
    }

    const Type_Info* kinds[] = {&type_info_Berry, &type_info_Gold,        &type_info_ItemBed, &type_info_ItemWheat,
                                &type_info_Log,   &type_info_Axe,         &type_info_IronOreItem, &type_info_Pickaxe,
                                &type_info_RawMeat, &type_info_Bread,     &type_info_Flour,   &type_info_ItemCart};
    u64 id = 100;
    for (const Type_Info* kind : kinds) {
      if (const Item* cdo = item_cdo(kind)) {
        std::vector<std::string>& cells = icon_cells[std::string(cdo->sprite.texture_sheet.view())];
        cells.emplace_back(cdo->sprite.texture_cell.view());
      }
      ItemStack stack;
      stack.id = id++;
      stack.item_type = kind;
      stack.count = 7;
      ItemSlot slot;
      slot.owner = {OWNER_KIND::SIMULATION_UNIT, 0};
      slot.pos = world_tile{vec2l{1, 1}};
      slot.state = ITEM_SLOT_STATE::OCCUPIED;
      materialize_item(stack, slot);
    }

    for (const auto& [sheet, cells] : icon_cells) register_sheet(sheet, cells);

    const std::string text = "A market day message of ordinary length, about fifty bytes.";
    for (u64 i = 1; i <= 100; i++) {
      ChatMessage message{};
      message.id = i;
      message.channel = CHAT_CHANNEL::GLOBAL;
      message.text = string_view_of(text);
      client_apply_chat_message(message);
    }
    chat_window_state.chat_open = true;
    client_time = 100;
  }
  ~Scene() {
    if (Workshop* mill = get_workshop_from_chunk_raw(MILL_POS, MILL_ID)) array_free(mill->orders);
    client_chat_clear();
    reset_client_world_stores();
    reset_tilemap_chunk_storage();
    reset_recipes();
    ui_reset();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
  }
};

f64 pass_seconds(bool hud) {
  return ui_bench::toolkit_frame_seconds([hud] {
    if (hud) game_ui();
  });
}

void BM_ClientUiFrame(benchmark::State& state) {
  Scene scene;
  f64 commands = 0;
  // The empty frames after the HUD's, on a toolkit with no nodes: alternating them would free
  // and remake every HUD node in each pass.
  const ui_bench::Paired_Frames figures = ui_bench::time_beside_baseline(
      state, [] { return pass_seconds(true); },
      [&] {
        if (inspected_workshop_id != MILL_ID) state.SkipWithError("the workshop window closed");
        commands = f64(render_commands.size());
        ui_reset();
      },
      [] { return pass_seconds(false); });
  state.counters["hud_us"] = figures.measured_us;
  state.counters["empty_us"] = figures.baseline_us;
  state.counters["x_empty"] = figures.measured_us / figures.baseline_us;
  state.counters["commands"] = commands;
}
BENCHMARK(BM_ClientUiFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
