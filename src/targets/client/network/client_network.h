#pragma once
// The client's game connection: the transport host and its one connection to the current game
// server node, bootstrap selection, the per-frame pump and the dispatch of the server's
// messages, the handshake and login, the hand-off between nodes, and the server probe. It runs
// without a window: the frame loop calls network_messages once per frame, and lends the host to
// the network keeper (network_keeper.h) while it draws.
// State: main thread only (the globals below are the session's one instance); the keeper
// services client_host only while it is lent.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"
#include "engine/socket/socket.h"
#include "generated/records.h"

struct Chunk;
struct Packet;
struct Player;

constexpr s64 BOOTSTRAP_SERVER_COUNT = 3;
constexpr u16 GAME_SERVER_PORT = 3791;
constexpr s64 NETWORK_EVENTS_PER_FRAME = 256;  // the pump's safety cap
constexpr f64 NETWORK_FRAME_BUDGET_MS = 1.0;
constexpr f64 DISCONNECT_WAIT_DEADLINE_MS = 250.0;
constexpr s64 TOPOLOGY_SNAPSHOT_MAX_UNITS = 4096;
// The data word of a DISCONNECT whose server has reset its world ("EVRS").
constexpr u32 WORLD_RESET_DISCONNECT_CODE = 0x45565253;
// The status after the server closed the connection because the address holds too many that are
// not logged in (constant: login_status_text keeps a view of it).
constexpr std::string_view ADDRESS_BUSY_TEXT =
    "Too many connections from your address are waiting to log in. Choose the server to try again.";

// This build, as HELLO announces it.
constexpr u8 CLIENT_VERSION_MAJOR = 0;
constexpr u8 CLIENT_VERSION_MINOR = 1;
constexpr u8 CLIENT_VERSION_PATCH = 14;
constexpr u8 CLIENT_BUILD_TYPE_DEVELOPMENT = 1;
// The build revision the build label shows beside the version.
constexpr std::string_view CLIENT_BUILD_REVISION = "439";

// Where the account web address of the UNKNOWN_ACCOUNT text points.
constexpr std::string_view ACCOUNT_WEB_ADDRESS = "https://quorls.example/account";

// What the client program gives the session before init_client_network: the bootstrap table
// (entry 0 "localhost", entries 1 and 2 from the client's settings, empty by default) and the
// service's Ed25519 public key (64 hexadecimal digits) that every server must present. The
// key is built in (CMake's QUORLS_SERVER_PUBLIC_KEY); a setting overrides it; empty leaves the
// connection encrypted but unauthenticated, with a warning.
struct Client_Network_Config {
  Socket_Address bootstrap_servers[BOOTSTRAP_SERVER_COUNT];
  std::string server_public_key_hex;
};
Client_Network_Config client_network_default_config();
// The port of the "localhost" entry: GAME_SERVER_PORT, or QUORLS_LOCAL_SERVER_PORT when it names
// one, so a test's server on a port it picked never meets a developer's server on the default.
constexpr std::string_view LOCAL_SERVER_PORT_ENV = "QUORLS_LOCAL_SERVER_PORT";
u16 client_local_server_port();

struct PendingHandoff {
  Socket_Address target;  // the owning node's game endpoint, as its CLIENT_HANDOFF named it
  u64 token = 0;          // 0: no hand-off pending
  f64 deadline = 0;       // seconds since start-up
  bool connecting = false;
};

struct ServerProbeResult {
  SERVER_PROBE_STATE state = SERVER_PROBE_STATE::UNKNOWN;
  s32 round_trip_ms = 0;  // valid when ONLINE
  f64 checked_at = 0;
};

struct Client_Session {
  Socket_Host* client_host = nullptr;
  Socket_Peer* server_peer = nullptr;
  // The address the next connect uses: a bootstrap entry's or the hand-off target's.
  Socket_Address server_address;
  bool handshake_ok = false;
  bool auto_login = false;
  std::string auto_login_username;
  s64 selected_bootstrap_index = -1;
  const Socket_Address* selected_bootstrap_entry = nullptr;
  PendingHandoff pending_handoff;
  u64 localplayer_id = 0;
  std::string_view login_status_text;  // always constant text; empty means none
  u64 topology_debug_revision = 0;
  std::vector<TopologyDebugUnit> topology_debug_units;

  Socket_Address bootstrap_servers[BOOTSTRAP_SERVER_COUNT];
  bool server_key_pinned = false;
  u8 server_public_key[SOCKET_PUBLIC_KEY_BYTES] = {};

  // The camera's report to the server, so it can route the client to the area's owner.
  bool route_camera_has_candidate = false;
  vec2l route_camera_candidate_chunk{};
  f64 route_camera_candidate_since = 0;
  f64 route_camera_last_sent = 0;
};

struct Server_Probe {
  Socket_Host* probe_host = nullptr;
  Socket_Peer* probe_peer = nullptr;
  std::vector<ServerProbeResult> probe_results;
  s64 probe_current_index = -1;
  s64 probe_next_index = 0;
  bool probe_cycle_running = false;
  f64 probe_started_at = 0;
  f64 probe_next_cycle_at = 0;
  bool probe_active = false;
};

extern GAME_STATE game_state;
extern Client_Session client_session;
extern Server_Probe server_probe;

// The client-side parts that other subsystems own: the world reset, the chunk pipeline, the
// camera, the screen messages and replication. Defaults do nothing; the client program
// installs its own, tests install recorders. The local player is read from the players table
// of the game model, which the client fills from replication.
struct Client_Session_Port {
  void (*reset_world_state)() = nullptr;
  void (*chunk_suspended)(chunk_key key) = nullptr;
  void (*mark_chunk_initialized)(Chunk* chunk) = nullptr;
  void (*client_resubscribe_loaded_chunks)() = nullptr;
  // Camera at (x, y, 0) with no velocity, zoom kept.
  void (*place_camera)(vec2 position) = nullptr;
  // The periodic camera-position save starts over from this point and time.
  void (*reset_camera_save_baseline)(vec2 position, f64 now) = nullptr;
  void (*push_screen_message)(std::string_view text, vec4 colour) = nullptr;
  // A REPLICATION message, read head after the type byte.
  void (*handle_replication)(Packet& packet) = nullptr;
};
QUORLS_PORT_SLOTS(Client_Session_Port, reset_world_state, chunk_suspended, mark_chunk_initialized,
                  client_resubscribe_loaded_chunks, place_camera, reset_camera_save_baseline, push_screen_message,
                  handle_replication);
extern Client_Session_Port client_session_port;

// What a handler of the server's messages gets besides the packet: the connection that
// delivered it.
struct Client_Message {
  Socket_Peer* from = nullptr;
};

// The context the server's calls get on this side.
struct Server_Connection {
  Socket_Peer* peer = nullptr;
};

// Start-up and shutdown.
void client_network_configure(const Client_Network_Config& config);
bool init_client_network();
void shutdown_client_network();

// Connection.
void connect();
bool client_select_bootstrap(s64 index);
bool client_select_bootstrap_from(s64 start);
bool client_select_next_bootstrap();
bool client_send_packet(const Packet* packet, u8 channel);
void disconnect();

// The per-frame pump and the handling of one transport event.
void network_messages();
void process_network(Socket_Event* event);

// Message handlers (read head after the type byte).
void handle_protocol_error(Packet& packet, Client_Message& message);
void handle_chunk_snapshot_end(Packet& packet, Client_Message& message);
void client_apply_topology_debug_snapshot(Packet& packet, Client_Message& message);
void handle_replication(Packet& packet, Client_Message& message);
void handle_rpc_event(Packet& packet, Client_Message& message);

Player* get_localplayer();

// Handshake and login.
void send_hello();
void send_login(std::string_view username, std::string_view password);
void handle_hello_reply(Packet& packet, Client_Message& message);
void handle_login_reply(Packet& packet, Client_Message& message);

// Hand-off between nodes.
void handle_client_handoff(Packet& packet, Client_Message& message);
void send_client_handoff_request();
void client_update_handoff();
void client_abort_handoff(std::string_view reason);
void client_clear_handoff();
void client_maybe_route_camera_to_owner(vec2 camera_position);

// The server probe.
void server_probe_init();
void server_probe_update();
void server_probe_begin_cycle();
void server_probe_restart();
void server_probe_start_next();
void server_probe_cancel_current();
void server_probe_shutdown();

// Shared by the session and the probe: a client host with the session's pinned server key.
Socket_Host* client_network_create_host();
// A connection event's log line ("CONNECT", "DISCONNECT_REQUEST", ...) for a peer or none.
void client_log_connection(std::string_view event, const Socket_Peer* peer);
