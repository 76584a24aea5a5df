// Selection and commits (see selection.h).
#include "presentation/interaction/selection.h"

#include "targets/client/network/client_network.h"

UI_Selected_Tool selected_tool;
const Type_Info* trade_run_item = nullptr;
u64 inspected_quorl_id = 0;
u64 inspected_workshop_id = 0;
vec2l inspected_workshop_tile{};
bool selecting = false;
vec2 drag_start{}, drag_end{};
vec2 selection_box_min{}, selection_box_max{};
vec2l square_start_tile{}, square_end_tile{};
vec2 hover_square_min{}, hover_square_max{};

bool starter_sequence_active() {
  const Player* player = get_localplayer();
  return player && !player->starting_bundle_issued;
}
