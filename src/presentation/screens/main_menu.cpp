// The main menu (see main_menu.h).
#include "presentation/screens/main_menu.h"

#include <sodium.h>

#include <charconv>

#include "engine/format.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/socket/socket.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_text_input.h"
#include "engine/ui/ui_widgets.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace {

constexpr vec4 TITLE_COLOUR{1.0f, 0.95f, 0.85f, 1.0f};
constexpr vec4 STATUS_COLOUR{1.0f, 1.0f, 1.0f, 0.9f};
constexpr vec4 CREDIT_COLOUR{1.0f, 1.0f, 1.0f, 0.6f};
constexpr vec4 MENU_WHITE{1, 1, 1, 1};
constexpr vec4 STATUS_UNKNOWN{0.65f, 0.65f, 0.65f, 1.0f};
constexpr vec4 STATUS_OFFLINE{1.0f, 0.3f, 0.3f, 1.0f};
constexpr vec4 STATUS_CHECKING{1.0f, 0.85f, 0.25f, 1.0f};
constexpr vec4 STATUS_ONLINE{0.35f, 1.0f, 0.35f, 1.0f};
constexpr f32 TITLE_POINTS = 96;
constexpr f32 STATUS_POINTS = 26;
constexpr f32 INPUT_WIDTH = 260;
// The keys under which the two inputs are drawn, read back and cleared; all three uses must name
// the same key or the login would send or clear the wrong text.
constexpr std::string_view USERNAME_INPUT = "mainmenu-login-username";
constexpr std::string_view PASSWORD_INPUT = "mainmenu-login-password";

// A scale that is not positive counts as 1, so offsets multiplied by it never collapse to zero.
f32 menu_ui_scale() { return window_metrics.ui_scale > 0 ? window_metrics.ui_scale : 1.0f; }

// Fixed notation with one decimal: 2.345 gives "2.3". to_chars writes no terminator, so the string
// ends at the pointer it returns.
std::string menu_one_decimal(f64 value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

// The toolkit's style as the panels found it, put back after them.
struct Menu_Saved_Style {
  // The initialisers read the toolkit's globals when the object is created, so it has to be
  // declared before a panel's first style change. A style field that a panel starts to change must
  // be added both here and in the destructor, or it leaks into whatever is drawn next.
  UIAnchor anchor = ui_style_anchor;
  UILayout layout = ui_style_layout;
  UISizing sizing_x = ui_style_sizing_x, sizing_y = ui_style_sizing_y;
  UIOffAxisLayout offaxis = ui_style_offaxis_layout;
  f32 font = ui_style_font;
  ~Menu_Saved_Style() {
    ui_style_anchor = anchor;
    ui_style_layout = layout;
    ui_style_sizing_x = sizing_x;
    ui_style_sizing_y = sizing_y;
    ui_style_offaxis_layout = offaxis;
    ui_style_font = font;
  }
};

// Sends the login and lets go of the password: the input is emptied (its blocks are zeroed as
// they go) and the copy handed out for the packet is wiped at once rather than at frame end.
void menu_log_in(std::string_view username, std::string_view password) {
  // The send comes first because the next step zeroes the very bytes that `password` points at.
  send_login(username, password);
  // sodium_memzero is used because a plain memset on memory that is not read again may be
  // optimised away. The cast writes through the view, so callers must pass writable storage, never
  // a literal. An empty view is skipped, as it may have no data pointer.
  if (!password.empty()) sodium_memzero(const_cast<char*>(password.data()), password.size());
  ui_text_input_clear(PASSWORD_INPUT);
}

}  // namespace

std::string_view mainmenu_status_word() {
  // The peer is tested here, before the switch reads its state; having no peer reads the same as
  // connecting.
  if (game_state == GAME_STATE::CONNECTING || !client_session.server_peer) return "Connecting";
  switch (client_session.server_peer->state) {
    case Socket_Peer_State::DISCONNECTED: return "Disconnected";
    case Socket_Peer_State::CONNECTING: return "Connecting";
    case Socket_Peer_State::CONNECTED: return "Connected";
    // A peer that is disconnecting ends up here, and mainmenu_render then draws no status word.
    default: return {};
  }
}

void mainmenu_render() {
  const vec2 canvas = active_game_canvas();
  const f32 scale = menu_ui_scale();
  // Resized in each frame, so the backdrop follows a change of the canvas size.
  set_size(&main_menu_backdrop, canvas);
  // Sized to the canvas, its top-left corner at the origin centres it.
  render_sprite(&main_menu_backdrop, sprite_anchor_position_from_top_left(&main_menu_backdrop, {0, 0}), 1,
                RENDER_ORDER_Y_SORTED, MENU_WHITE, 0, COMMAND_SPACE_SCREEN);

  // Measured before drawing, since the width is needed to centre the line: on a canvas 1920 wide a
  // title 400 wide starts at x = 760. Its baseline lies one line height above a fifth of the
  // canvas height.
  const GpuTextMetrics title = gpu_text_metrics(TITLE_POINTS, MAINMENU_TITLE, COMMAND_SPACE_SCREEN);
  render_gpu_text_baseline(TITLE_POINTS, MAINMENU_TITLE,
                           {(canvas.x - title.width) / 2, canvas.y * 0.2f - title.line_height}, TITLE_COLOUR,
                           COMMAND_SPACE_SCREEN, true, RENDER_ORDER_Y_SORTED);

  // Shared by the status word and the credit line, so both sit on one line, 10 scaled pixels above
  // the bottom edge.
  const f32 baseline = canvas.y - 10 * scale;
  const std::string_view status = mainmenu_status_word();
  if (!status.empty()) {
    const f32 width = gpu_text_metrics(STATUS_POINTS, status, COMMAND_SPACE_SCREEN).width;
    render_gpu_text_baseline(STATUS_POINTS, status, {(canvas.x - width) / 2, baseline}, STATUS_COLOUR,
                             COMMAND_SPACE_SCREEN, true, RENDER_ORDER_Y_SORTED);
  }
  render_gpu_text_baseline(STATUS_POINTS, MAINMENU_CREDIT, {5 * scale, baseline}, CREDIT_COLOUR, COMMAND_SPACE_SCREEN,
                           true, RENDER_ORDER_Y_SORTED);
}

void mainmenu_ui() {
  const Socket_Peer* peer = client_session.server_peer;
  // The null test must stay first, since the peer's state is read right after it.
  const bool ready = peer && peer->state == Socket_Peer_State::CONNECTED && client_session.handshake_ok;
  mainmenu_login_ui(ready);
  mainmenu_custom_ui();
}

void mainmenu_login_ui(bool ready) {
  const Menu_Saved_Style saved;
  ui_style_anchor = UIAnchor::CENTER;
  ui_style_layout = UILayout::TTB;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::NONE;
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_begin("mainmenu-login", {0, 0});
  ui_begin_container("mainmenu-login-panel", PANEL, 0);

  ui_style_font = 11;
  // The part after ### is the node's key and is not shown; it keeps the node the same when the
  // visible text changes.
  ui_label("Username###mainmenu-login-username-label", MENU_WHITE, 0, UITextAlignment::LEFT, false);
  ui_style_font = 15;
  bool enter = ui_text_input(USERNAME_INPUT, false, false, INPUT_WIDTH, INPUT_WIDTH, false);
  ui_style_font = 11;
  ui_label("Password###mainmenu-login-password-label", MENU_WHITE, 0, UITextAlignment::LEFT, false);
  ui_style_font = 15;
  // The |= does not short-circuit, so the password input is drawn even in the frame in which Enter
  // was pressed in the username input.
  enter |= ui_text_input(PASSWORD_INPUT, false, true, INPUT_WIDTH, INPUT_WIDTH, false);

  if (!client_session.login_status_text.empty()) {
    ui_style_font = 14;
    ui_label(ui_frame_text(client_session.login_status_text, "###mainmenu-login-status"), MENU_WHITE, INPUT_WIDTH,
             UITextAlignment::LEFT, true);
  }

  ui_style_font = 18;
  ui_style_layout = UILayout::LTR;
  ui_style_sizing_x = UISizing::GROW;
  ui_begin_container("mainmenu-login-buttons", CONTAINER_NONE, 0);
  const bool exit = ui_button("Exit###mainmenu-exit-button", {}, true, true, MENU_WHITE, false, false, false);
  // An empty container made while GROW is in force: it takes the row's spare width and pushes
  // Login away from Exit. The sizing goes back to NONE before Login is made, so that button does
  // not grow too.
  ui_begin_container("mainmenu-login-buttons-spacer", CONTAINER_NONE, 0);
  ui_end_container();
  ui_style_sizing_x = UISizing::NONE;
  // The button is given `ready`, but Enter in an input bypasses the button, so the condition below
  // tests `ready` again.
  const bool login = ui_button("Login###mainmenu-login-button", {}, true, ready, MENU_WHITE, false, false, false);
  ui_end_container();
  // Inside the panel: the inputs are found by their keys under it.
  if (ready && (login || enter)) menu_log_in(ui_text_input_value(USERNAME_INPUT), ui_text_input_value(PASSWORD_INPUT));
  ui_end_container();
  ui_end();

  // Acted on only after the container and surface are closed, so the begin and end calls stay
  // paired in the last frame as well.
  if (exit) running = false;
}

// The selected server's row reports the live connection, the other rows the latest probe result.
// `index` is used on bootstrap_servers unchecked, so it must lie in 0..BOOTSTRAP_SERVER_COUNT - 1.
Server_Status server_status(s64 index) {
  Server_Status status{"Unknown", STATUS_UNKNOWN};
  // Compared by address, not by host, so two entries with equal contents remain separate rows.
  const bool selected = &client_session.bootstrap_servers[index] == client_session.selected_bootstrap_entry;
  if (selected) {
    const Socket_Peer* peer = client_session.server_peer;
    // Without a peer the selected row reads "Offline".
    const Socket_Peer_State state = peer ? peer->state : Socket_Peer_State::DISCONNECTED;
    switch (state) {
      case Socket_Peer_State::DISCONNECTED: status = {"Offline", STATUS_OFFLINE}; break;
      case Socket_Peer_State::CONNECTING:
      case Socket_Peer_State::DISCONNECTING: status = {"Checking…", STATUS_CHECKING}; break;
      case Socket_Peer_State::CONNECTED: {
        const Socket_Peer_Metrics m = socket_peer_metrics(peer);
        status = {tprint("Online · % ms · jitter % ms · loss %%", m.round_trip_time_ms, m.round_trip_time_variance_ms,
                         menu_one_decimal(m.packet_loss_percent)),
                  STATUS_ONLINE};
        break;
      }
    }
    return status;
  }
  // The probe may hold fewer results than there are servers; a row without one stays "Unknown".
  if (index >= s64(server_probe.probe_results.size())) return status;
  const ServerProbeResult& probe = server_probe.probe_results[size_t(index)];
  switch (probe.state) {
    case SERVER_PROBE_STATE::UNKNOWN: break;
    case SERVER_PROBE_STATE::CHECKING: status = {"Checking…", STATUS_CHECKING}; break;
    case SERVER_PROBE_STATE::ONLINE: status = {tprint("Online · % ms", probe.round_trip_ms), STATUS_ONLINE}; break;
    case SERVER_PROBE_STATE::OFFLINE: status = {"Offline", STATUS_OFFLINE}; break;
  }
  return status;
}

void mainmenu_select_server(s64 index) {
  // Selecting comes before anything is closed, so a failure returns with the current connection
  // still up.
  if (!client_select_bootstrap(index)) {
    client_session.login_status_text = SERVER_UNRESOLVED_TEXT;
    return;
  }
  // connect() takes no argument: it relies on the selection made above, and the old peer has to be
  // gone before it runs.
  if (client_session.server_peer) disconnect();
  connect();
  server_probe_restart();
}

void mainmenu_custom_ui() {
  const Menu_Saved_Style saved;
  ui_style_anchor = UIAnchor::CENTER;
  ui_style_layout = UILayout::TTB;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::NONE;
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_style_font = 15;
  // Below the login panel.
  ui_begin("server-select", {0, 200 * menu_ui_scale()});
  ui_begin_container("server-select-panel", PANEL, 0);
  // -1 means no click. The choice is only noted inside the loop, because switching there would
  // change the selection while rows are still being drawn.
  s64 picked = -1;
  for (s64 i = 0; i < BOOTSTRAP_SERVER_COUNT; i++) {
    const bool selected = &client_session.bootstrap_servers[i] == client_session.selected_bootstrap_entry;
    const Server_Status status = server_status(i);
    // The key holds the row index, so row 2 stays "server-2" and keeps its node while its status
    // text changes from frame to frame.
    const std::string_view name =
        ui_frame_text(tprint("% — %###server-%", client_session.bootstrap_servers[i].host, status.text, i));
    // A click on the row already selected is dropped; otherwise it would cut and reopen a working
    // connection.
    if (ui_button(name, {}, true, true, status.colour, selected, false, false) && !selected) picked = i;
  }
  ui_end_container();
  ui_end();
  // After the surface is closed: the switch blocks while the old connection goes.
  if (picked >= 0) mainmenu_select_server(picked);
}
