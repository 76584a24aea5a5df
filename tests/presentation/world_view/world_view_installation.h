#pragma once
// The world view installed into the shell's slots as the program does it, for one test: every
// slot set the installation fills is saved first and put back at the end, so later tests see the
// shell as they found it, even after a failed assertion.
#include "engine/renderer/fog/fog_of_war.h"
#include "game/world/world_ports.h"
#include "presentation/music_player/music_player.h"
#include "presentation/world_view/world_view.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

class World_View_Installation {
 public:
  // Saves the slots; `install` fills them.
  World_View_Installation() = default;
  World_View_Installation(const World_View_Installation&) = delete;
  World_View_Installation& operator=(const World_View_Installation&) = delete;
  ~World_View_Installation() {
    client_hooks = hooks_;
    fog_of_war_ports = fog_ports_;
    client_chunk_render_port = render_port_;
    client_session_port = session_port_;
    top_right_hud_port() = hud_port_;
    world_ports() = world_ports_;
  }

  void install() { install_world_view(); }

 private:
  Client_Hooks hooks_ = client_hooks;
  Fog_Of_War_Ports fog_ports_ = fog_of_war_ports;
  Client_Chunk_Render_Port render_port_ = client_chunk_render_port;
  Client_Session_Port session_port_ = client_session_port;
  Top_Right_HUD_Port hud_port_ = top_right_hud_port();
  World_Ports world_ports_ = world_ports();
};
