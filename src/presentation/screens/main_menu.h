#pragma once
// The main menu: the backdrop with the title and the connection's status word, the login panel
// ("mainmenu-login") and the server list ("server-select") that switches between the bootstrap
// servers. It keeps nothing between frames: the inputs keep their text in the toolkit's nodes.
// State: main thread only, inside the UI and render-command passes.
#include <string>

#include "engine/base.h"
#include "engine/math.h"

struct Socket_Address;

inline constexpr std::string_view MAINMENU_TITLE = "Torvane";
inline constexpr std::string_view MAINMENU_CREDIT = "Quorls";
inline constexpr std::string_view SERVER_UNRESOLVED_TEXT = "Could not resolve that server.";

// Background, title, status word and credit line as render commands.
void mainmenu_render();
// The status word under the title ("" for none).
std::string_view mainmenu_status_word();
// Whether the login may be sent (the connection is up and its handshake done), then both panels.
void mainmenu_ui();
void mainmenu_login_ui(bool ready);
void mainmenu_custom_ui();

// One server list row's status.
struct Server_Status {
  std::string text;
  vec4 colour;
};
Server_Status server_status(s64 index);
// Picks another bootstrap server: closes the current connection, connects to the new one and
// starts the probe again; on a failed resolve only the login panel's text changes.
void mainmenu_select_server(s64 index);
