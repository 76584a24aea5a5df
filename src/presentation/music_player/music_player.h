#pragma once
// The gameplay HUD's top-right corner: the music player (a status line over a Play/Pause button
// for the client's music) to the left of the minimap, the whole hanging from the screen's
// top-right corner. The minimap is the world view's, which hands its sprite over through a port;
// while that port is empty the corner holds the music player alone, as there is no picture to
// show yet.
// State: main thread only, inside the client's UI frame.
#include "engine/ports/port_tables.h"
#include "engine/ui/ui_node.h"

// Filled by the world view once it makes the minimap.
struct Top_Right_HUD_Port {
  // The minimap's sprite; null (or an empty slot) while there is no minimap.
  const Sprite* (*minimap_sprite)() = nullptr;
};
QUORLS_PORT_SLOTS(Top_Right_HUD_Port, minimap_sprite);
Top_Right_HUD_Port& top_right_hud_port();

// Declares the corner for this UI frame. Leaves the anchor and off-axis layout at NONE and the
// colours at their defaults; the layout (LTR), font, margin, inset and padding it set stay for
// whatever is declared next.
void gameplay_top_right_ui();
