#pragma once
// The client with its whole interface (world view, screens, interaction, game frame, HUD, the
// replication and the chunk jobs) logged in to the real server program on 127.0.0.1, without a
// GPU: the toolkit measures text with a fixed advance, and each test's frame runs the steps of
// the client's loop it needs. The shared waits, node lookups and world probes of those tests.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/math.h"
#include "engine/ui/ui_node.h"
#include "engine/socket/socket.h"
#include "engine/ui/ui_ports.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "networking/replication_objects.h"
#include "support/log_capture.h"
#include "targets/client/network/real_server_client.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/window.h"

namespace interface_server_testing {

// The game view fills a window of this size 1:1: window points are canvas pixels.
constexpr s32 WIDTH = 1280, HEIGHT = 720;
constexpr s64 FRAMES_MAX = 200000;

using Bytes = std::vector<u8>;

// A second player's connection in the test process: the client is process-wide, so a second
// client of this program cannot live beside the first. The transport, the hello and login
// packets, the calls' bytes out, and what the server sends kept (its replication applied as it
// arrives). Its owner services it in every frame, so the transport never finds it silent.
class Raw_Player {
 public:
  Raw_Player();
  ~Raw_Player();
  Raw_Player(const Raw_Player&) = delete;
  Raw_Player& operator=(const Raw_Player&) = delete;

  bool connect(u16 port);
  void send_bytes(const Bytes& bytes);
  void send(const Packet& packet) { send_bytes(Bytes(packet.buffer, packet.buffer + packet.writehead)); }
  // The client's own hello and login records, as its connection sends them.
  void send_hello();
  void send_login(std::string_view name, std::string_view password);
  // Connects, says hello and logs in; the player's id from its PLAYER_LOGIN (0 when none came).
  u64 log_in(u16 port, std::string_view name, std::string_view password);
  void service();
  bool pump_until(const std::function<bool()>& done, double seconds);
  // The server calls of this kind received so far.
  s64 calls(RPC_SERVER_ID id) const;
  // Their messages: the packet type, the call id, then the call's arguments.
  std::vector<Bytes> messages(RPC_SERVER_ID id) const;
  const std::vector<Bytes>& received() const { return received_; }
  const Replicated_Objects& replicated() const { return replicated_; }

 private:
  Socket_Host* host_ = nullptr;
  Socket_Peer* peer_ = nullptr;
  bool connected_ = false;
  std::vector<Bytes> received_;
  Replicated_Objects replicated_;
};

class Interface_Server_Test : public real_server_client::Real_Server_Client_Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void reset_client() override;

  // Logs the player in with the debug calls allowed for it and the whole interface installed;
  // `extra` runs after the installation, before the connect (ports of the test's own).
  void log_in_with_interface(const std::string& name, const std::function<void()>& extra = {});

  // The toolkit's cursor and buttons are the test's (ui_testing::test_world), for `extra`.
  static void install_test_cursor();

  // With the test's cursor: over the node's centre, pressed and released in one frame, then
  // taken away; false when the node is not there or a frame failed.
  bool click_with_test_cursor(std::string_view id);

  // One frame of the test's client loop.
  virtual void frame() = 0;
  // The network, the chunk jobs, the chunks of the view prepared, shown and evicted.
  void pump_world();
  // Frames until done holds, within the frame limit and `seconds`.
  bool until(const std::function<bool()>& done, double seconds = real_server_client::STEP_SECONDS);

  // The node declared last frame whose key is the id, alone or under a parent.
  static Rect* find(std::string_view id);
  // The keys of the nodes declared last frame, for a failure's message.
  static std::string live_nodes();
  // Every chunk of the render rectangle READY with its render data.
  static bool view_ready();
  // Whether a replicated block covers the tile (the client keeps no occupancy grid of its own).
  static bool occupied(vec2l tile);
  // A grass rectangle of w × h tiles with a free ring round it, inside the view and away from the
  // HUD's bar, columns and boxes.
  static bool free_grass(s64 w, s64 h, vec2l* out);

 private:
  Client_Hooks hooks_ = client_hooks;
  UI_World_Port port_ = ui_world_port();
  UI_Text_Port text_port_ = ui_text_port();
  Window_Metrics metrics_ = window_metrics;
  Display_State display_ = display_state;
  Client_Viewport viewport_ = client_viewport;

 protected:
  // The client's lines (texture fallbacks, the default objects without data files) stay here.
  Captured_Log log_{NORMAL, false};
};

}  // namespace interface_server_testing
