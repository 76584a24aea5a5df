// The client's connection to its game server node: start-up, bootstrap selection, connect, the
// per-frame pump, the dispatch of the server's messages, the chunk snapshot end, the topology
// snapshot, disconnect and shutdown.
#include "targets/client/network/client_network.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/metrics.h"
#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/world/chunk.h"
#include "generated/client_packet_dispatch.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "targets/client/calls/client_call_handlers.h"
#include "targets/client/network/network_keeper.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/stores/panel_states.h"

// Keeps the client's session and runs its one server connection. Start-up installs the call
// handlers, creates the host and selects a bootstrap server; connect opens the peer. Each frame's
// pump takes events from the host: a new connection sends the hello, a received packet goes to the
// handler its first byte selects, and a disconnect decides where to connect next. The hand-off and
// login code works on the same client_session, so the order in which its peer, address and pending
// hand-off change matters throughout. Shutdown disconnects before it destroys the host and closes
// the transport last.
GAME_STATE game_state = GAME_STATE::LOADING;
Client_Session client_session;
Client_Session_Port client_session_port;
QUORLS_REGISTER_PORT(Client_Session_Port, client_session_port);

#ifndef QUORLS_SERVER_PUBLIC_KEY
#define QUORLS_SERVER_PUBLIC_KEY ""
#endif

namespace {

constexpr s64 CLIENT_HOST_PEERS = 1;
constexpr s64 CLIENT_HOST_CHANNELS = 2;
constexpr u32 DISCONNECT_WAIT_MS = 10;

// The lines name a message by its type and size only, so passwords and hand-off tokens never
// reach a log. Both print only at very-verbose; below it the peer's facts are not gathered, since
// formatting its address would cost every received message a pass for a line nobody keeps.
void log_received(const Socket_Event& event) {
  if (current_thread_log_level() != VERY_VERBOSE) return;
  Packet_Peer_Info info = packet_peer_info(event.peer);
  log_packet("IN", &info, event.channel_id, event.packet.data, event.packet.size);
  log_packet_diagnostic("IN", event.channel_id, event.packet.data, event.packet.size);
}

// An unpinned session counts as success, so false means the host did not take the pinned key.
bool hosts_pin(Socket_Host* host) {
  if (!client_session.server_key_pinned) return true;
  return socket_host_pin_server_key(host, client_session.server_public_key);
}

void warn_once_unpinned() {
  static bool warned = false;
  if (client_session.server_key_pinned || warned) return;
  warned = true;
  log_warning(Log_Subsystem::NETWORK, "Server identity is not pinned; the connection is encrypted but not authenticated.");
}

// May leave server_peer null, which callers must check. A non-null peer means the attempt has
// begun; its success arrives later as a CONNECT event.
void open_server_peer() {
  client_session.server_peer =
      socket_host_connect(client_session.client_host, client_session.server_address, CLIENT_HOST_CHANNELS, 0);
}

void suspend_ready_chunks() {
  if (!client_session_port.chunk_suspended) return;
  // Keys first: suspending a chunk may change the table being walked.
  std::vector<chunk_key> ready;
  for (Chunk& chunk : tilemap.chunk_storage)
    if (chunk.generation_state == ChunkGenerationState::READY) ready.push_back(chunk.key);
  for (chunk_key key : ready) client_session_port.chunk_suspended(key);
}

// Chooses the next connection from the hand-off record. Token set and not yet connecting: the old
// node has closed, so go to the target. Token set and connecting: the target was lost, so abort.
// No token: return to the menu and try the next bootstrap server, unless the address was refused
// as busy.
void handle_disconnect(const Socket_Event& event) {
  client_log_connection("DISCONNECT", event.peer);
  log_info(Log_Subsystem::NETWORK, "Disconnected from server.");
  if (event.data == WORLD_RESET_DISCONNECT_CODE && client_session_port.reset_world_state)
    client_session_port.reset_world_state();
  if (event.peer != client_session.server_peer) {
    log_info(Log_Subsystem::NETWORK, "Ignoring disconnect from stale server peer.");
    return;
  }
  suspend_ready_chunks();
  // Must be null before the branches below: client_abort_handoff would otherwise request a
  // disconnect from a closed peer and wait for an event, instead of reconnecting itself.
  client_session.server_peer = nullptr;
  client_session.handshake_ok = false;
  politics_forget_pending_command();
  PendingHandoff& handoff = client_session.pending_handoff;
  if (handoff.token != 0 && !handoff.connecting) {
    client_session.server_address = handoff.target;
    // Set before connect(), which uses the target address only when this is true and would
    // otherwise select a bootstrap server over it.
    handoff.connecting = true;
    connect();
    // No peer means no later event to report the failure, so the hand-off has to be aborted here.
    if (!client_session.server_peer)
      client_abort_handoff("The owning server is unavailable. Please log in again.");
  } else if (handoff.token != 0) {
    client_abort_handoff("The owning server disconnected. Please log in again.");
  } else {
    game_state = GAME_STATE::MAINMENU;
    // Connecting again at once would only be refused again: the player chooses when.
    if (event.data == u32(DISCONNECT_CODE::ADDRESS_BUSY)) {
      client_session.login_status_text = ADDRESS_BUSY_TEXT;
      return;
    }
    client_select_next_bootstrap();
    connect();
  }
}

void handle_receive(Socket_Event& event) {
  log_received(event);
  Packet packet;
  init_packet_to_read(packet, event.packet.data, event.packet.size);
  packet.writehead = event.packet.size;
  // The size is checked before byte 0 is read as the packet type below.
  if (event.packet.size <= 0) {
    packet.failed = true;
    log_warning(Log_Subsystem::NETWORK, "Dropping malformed network packet.");
    socket_packet_destroy(&event.packet);
    return;
  }
  // Byte 0 is the type and selects the row, so handlers start reading at byte 1.
  packet.readhead = 1;
  const Client_Packet_Row& row = client_packet_rows[event.packet.data[0]];
  // A type without a handler is dropped silently. The packet is destroyed after the handler
  // returns, on this path as on the empty one, so each received packet is released once.
  if (row.handler) {
    Client_Message message{event.peer};
    // Strings read from the message live until the frame's temporary storage is reset.
    Push_Allocator temporary{temporary_allocator()};
    row.handler(packet, message);
  }
  socket_packet_destroy(&event.packet);
}

// Every unit of a topology snapshot must describe a square, aligned unit of a power-of-two side.
bool topology_unit_valid(const TopologySnapshotUnit& unit) {
  constexpr s64 S64_MAX = 0x7FFFFFFFFFFFFFFFll;
  if (unit.id == 0 || unit.authority_epoch == 0 || unit.size <= 0) return false;
  // An empty owner id is accepted here, unlike in handle_chunk_snapshot_end, which requires at
  // least one byte.
  if (unit.owner_node_id.count < 0 || unit.owner_node_id.count > 64) return false;
  // A power of two shares no bit with itself minus one: 32 & 31 is 0, while 48 & 47 is 32 and is
  // refused.
  if ((unit.size & (unit.size - 1)) != 0) return false;
  // Keeps size * size within s64 without computing it: a side of 2^31 passes, 2^32 does not.
  if (unit.size > S64_MAX / unit.size) return false;
  // Keeps min_chunk + size from overflowing; the subtraction cannot overflow, as size is positive
  // here.
  if (unit.min_chunk.x > S64_MAX - unit.size || unit.min_chunk.y > S64_MAX - unit.size) return false;
  const s64 m = unit.size - 1;
  // Two alignments are accepted, and both axes must follow the same one. For size 64, m is 63: the
  // first form wants the low six bits to be 63, as in -1 or 63, one below a multiple of 64.
  const bool below_multiple = (unit.min_chunk.x & m) == m && (unit.min_chunk.y & m) == m;
  // The second form clears the low five bits of m. For size 64 the remainder must be 32, as in -32
  // or 32; for sizes up to 32 it must be 0, so the corner is a multiple of the size.
  const bool grid_aligned = (unit.min_chunk.x & m) == (m & ~s64(31)) && (unit.min_chunk.y & m) == (m & ~s64(31));
  return below_multiple || grid_aligned;
}

}  // namespace

void client_log_connection(std::string_view event, const Socket_Peer* peer) {
  if (!peer) return log_connection(event, nullptr);
  Packet_Peer_Info info = packet_peer_info(peer);
  log_connection(event, &info);
}

u16 client_local_server_port() {
  const char* text = std::getenv(std::string(LOCAL_SERVER_PORT_ENV).c_str());
  if (!text || !*text) return GAME_SERVER_PORT;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  // The whole text must be a number: "80a" stops at the letter and is refused, "70000" is read but
  // lies out of range. A value too large for long is clamped by strtol and fails the range test as
  // well.
  if (*end != '\0' || port < 1 || port > 65535) {
    log_warning(Log_Subsystem::NETWORK, "% is not a port (1-65535): %; using %.", LOCAL_SERVER_PORT_ENV, text,
                GAME_SERVER_PORT);
    return GAME_SERVER_PORT;
  }
  return u16(port);
}

Client_Network_Config client_network_default_config() {
  Client_Network_Config config;
  config.bootstrap_servers[0] = Socket_Address{"localhost", client_local_server_port()};
  config.bootstrap_servers[1] = Socket_Address{"", GAME_SERVER_PORT};
  config.bootstrap_servers[2] = Socket_Address{"", GAME_SERVER_PORT};
  config.server_public_key_hex = QUORLS_SERVER_PUBLIC_KEY;
  return config;
}

// Call before the host is created: client_network_create_host hands the key to the host, and a
// later change here does not reach an existing one.
void client_network_configure(const Client_Network_Config& config) {
  for (s64 i = 0; i < BOOTSTRAP_SERVER_COUNT; i++) client_session.bootstrap_servers[i] = config.bootstrap_servers[i];
  // The old pin is dropped first, so configuring again without a key does not keep the previous
  // one.
  client_session.server_key_pinned = false;
  std::memset(client_session.server_public_key, 0, sizeof client_session.server_public_key);
  if (config.server_public_key_hex.empty()) return;
  if (socket_public_key_from_hex(config.server_public_key_hex, client_session.server_public_key)) {
    client_session.server_key_pinned = true;
    return;
  }
  // A key that does not read must not quietly fall back to trusting any server.
  log_error(Log_Subsystem::NETWORK, "The configured server public key is not 64 hexadecimal digits; no server will be accepted.");
  client_session.server_key_pinned = true;
}

// Returns null both when creation fails and when the key cannot be pinned. In the second case the
// host is destroyed here, so the caller never holds a host that lacks its required key.
Socket_Host* client_network_create_host() {
  Socket_Host* host = socket_host_create_client(CLIENT_HOST_PEERS, CLIENT_HOST_CHANNELS, 0, 0);
  if (host && !hosts_pin(host)) {
    socket_host_destroy(host);
    return nullptr;
  }
  return host;
}

// Selects a server but does not connect; connect() does that afterwards. Each failure releases
// what the earlier steps opened, so a false return needs no shutdown call for the hosts or the
// transport.
bool init_client_network() {
  // The server's calls are applied from the first message on.
  install_client_call_handlers();
  if (!check_client_call_handlers()) return false;
  install_client_world_ports();
  if (!socket_initialize()) {
    log_error(Log_Subsystem::NETWORK, "An error occurred while initializing the socket transport.");
    return false;
  }
  client_session.client_host = client_network_create_host();
  if (!client_session.client_host) {
    log_error(Log_Subsystem::NETWORK, "An error occurred while trying to create a client socket host.");
    socket_shutdown();
    return false;
  }
  warn_once_unpinned();
  server_probe_init();
  if (!client_select_bootstrap_from(0)) {
    log_error(Log_Subsystem::NETWORK, "Could not resolve any bootstrap server.");
    // The shell quits without shutting the network down: release both hosts here.
    server_probe_shutdown();
    socket_host_destroy(client_session.client_host);
    client_session.client_host = nullptr;
    socket_shutdown();
    return false;
  }
  return true;
}

// The session is written only after the host name resolves, so a failed call leaves the previous
// selection and address intact.
bool client_select_bootstrap(s64 index) {
  if (index < 0 || index >= BOOTSTRAP_SERVER_COUNT) return false;
  const Socket_Address& entry = client_session.bootstrap_servers[index];
  if (entry.host.empty()) return false;
  Socket_Address resolved{"", entry.port};
  if (!socket_address_set_host(&resolved, entry.host)) return false;
  client_session.selected_bootstrap_index = index;
  // Points into the session's own list, so a later client_network_configure changes the entry seen
  // through it.
  client_session.selected_bootstrap_entry = &entry;
  client_session.server_address = resolved;
  return true;
}

// Tries each entry once, wrapping round: with three entries, start 2 tries 2, 0, 1. The start must
// not be negative, because the index is also used to read the entry for the warning.
bool client_select_bootstrap_from(s64 start) {
  for (s64 k = 0; k < BOOTSTRAP_SERVER_COUNT; k++) {
    const s64 index = (start + k) % BOOTSTRAP_SERVER_COUNT;
    if (client_select_bootstrap(index)) return true;
    const Socket_Address& entry = client_session.bootstrap_servers[index];
    log_warning(Log_Subsystem::NETWORK, "Could not resolve bootstrap server %:%.", entry.host, entry.port);
  }
  return false;
}

bool client_select_next_bootstrap() {
  const s64 index = client_session.selected_bootstrap_index;
  // The current entry comes last in the round, so if no other one resolves it is selected again. A
  // negative index means nothing was selected yet and starts at 0.
  return client_select_bootstrap_from(index < 0 ? 0 : (index + 1) % BOOTSTRAP_SERVER_COUNT);
}

// With a hand-off in its connecting phase just the target is tried, with no fallback to the
// bootstrap servers. Otherwise the round begins at the selected entry, so a caller that wants a
// different server selects the next one first.
void connect() {
  if (!client_session.client_host) return;
  const PendingHandoff& handoff = client_session.pending_handoff;
  if (handoff.token != 0 && handoff.connecting) {
    open_server_peer();
    if (!client_session.server_peer)
      log_warning(Log_Subsystem::NETWORK, "Could not initiate a connection to the owning server.");
    return;
  }
  const s64 start = client_session.selected_bootstrap_index < 0 ? 0 : client_session.selected_bootstrap_index;
  for (s64 k = 0; k < BOOTSTRAP_SERVER_COUNT; k++) {
    if (!client_select_bootstrap((start + k) % BOOTSTRAP_SERVER_COUNT)) continue;
    open_server_peer();
    if (client_session.server_peer) return;
  }
  log_warning(Log_Subsystem::NETWORK, "No bootstrap server was available for initiating a connection.");
}

// Returns false without a connection, so callers may send at any time. Only the bytes up to
// writehead go out, not the buffer's whole capacity.
bool client_send_packet(const Packet* packet, u8 channel) {
  if (!client_session.server_peer || !packet) return false;
  // As for received messages: the peer's facts are gathered only when the line is kept, not
  // formatted on every call the client sends.
  if (current_thread_log_level() == VERY_VERBOSE) {
    Packet_Peer_Info info = packet_peer_info(client_session.server_peer);
    log_packet("OUT", &info, channel, packet->buffer, packet->writehead);
  }
  return socket_peer_send(client_session.server_peer, channel, packet->buffer, packet->writehead,
                          Socket_Delivery::RELIABLE);
}

// The client's calls all go to its one server.
void rpc_client_send_packet(Socket_Peer* peer, const Packet& packet) {
  // A call addressed to a peer that has since been replaced is dropped rather than sent to the new
  // server.
  if (peer == client_session.server_peer) client_send_packet(&packet, 0);
}
void rpc_client_broadcast_packet(const Packet& packet) { client_send_packet(&packet, 0); }

// Handles waiting events until none is left, the event cap is reached or the time budget is spent;
// the rest stay with the host for the next frame.
void network_messages() {
  const f64 start = seconds_since_init();
  s64 processed = 0;
  s64 bytes = 0;
  bool time_budget_hit = false;
  f64 elapsed_ms = 0;
  while (processed < NETWORK_EVENTS_PER_FRAME && client_session.client_host) {
    Socket_Event event;
    // The zero timeout keeps the frame from waiting; no event and an error both end the loop.
    if (socket_host_service(client_session.client_host, &event, 0) <= 0) break;
    processed++;
    if (event.type == Socket_Event_Type::RECEIVE) bytes += event.packet.size;
    process_network(&event);
    const f64 now = seconds_since_init();
    elapsed_ms = now >= start ? (now - start) * 1000.0 : 0;
    // Checked after an event is handled, so even a slow one leaves at least one event of progress
    // per frame. A clock reading before the start counts as 0 ms and cannot end the loop.
    if (now >= start && elapsed_ms >= NETWORK_FRAME_BUDGET_MS) {
      time_budget_hit = true;
      break;
    }
  }
  if (processed > 0) {
    log_verbose(Log_Subsystem::PERF,
                "client.network frame=% events=% bytes=% time_budget_hit=% safety_cap_hit=% elapsed_ms=%",
                metric_frame_count(), processed, bytes, time_budget_hit, processed == NETWORK_EVENTS_PER_FRAME,
                elapsed_ms);
  }
  // Runs after the events, so a login reply handled in this frame clears the hand-off before its
  // deadline is tested.
  client_update_handoff();
  server_probe_update();
}

void process_network(Socket_Event* event) {
  if (!event) return;
  switch (event->type) {
    case Socket_Event_Type::CONNECT:
      client_log_connection("CONNECT", event->peer);
      log_info(Log_Subsystem::NETWORK, "Connection succeeded");
      // A new connection has to pass its own handshake; handle_hello_reply sets this again.
      client_session.handshake_ok = false;
      send_hello();
      return;
    case Socket_Event_Type::RECEIVE: return handle_receive(*event);
    case Socket_Event_Type::DISCONNECT: return handle_disconnect(*event);
    case Socket_Event_Type::NONE: return;
  }
}

void handle_protocol_error(Packet& packet, Client_Message&) {
  ProtocolError error;
  if (!wire_read(packet, &error)) {
    log_warning(Log_Subsystem::NETWORK, "Received malformed protocol error packet.");
    return;
  }
  log_warning(Log_Subsystem::NETWORK, "Server protocol error: code=%, packet=%", error.code, error.refused_type);
  // A refused login request is the one protocol error shown to the player; others are just logged,
  // and the connection stays open.
  if (error.code == ERROR_CODE::MALFORMED_REQUEST && error.refused_type == PACKET_TYPE::LOGIN_REQUEST)
    client_session.login_status_text = "Login request was malformed.";
}

void handle_chunk_snapshot_end(Packet& packet, Client_Message&) {
  ChunkSnapshotEnd end;
  if (!wire_read(packet, &end) || end.unit_id == 0) return;
  // The count is bounded before it is narrowed to u8 and used as the copy length.
  if (end.owner_node_id.count < 1 || end.owner_node_id.count > 64) return;
  Chunk* chunk = get_chunk(make_chunk_key(end.key.x, end.key.y));
  if (!chunk) return;
  chunk->debug_unit_id = end.unit_id;
  chunk->debug_node_id_count = u8(end.owner_node_id.count);
  // Cleared first because a shorter id would keep the tail of a longer one: "node-3" over
  // "node-12" would leave "node-32".
  std::memset(chunk->debug_node_id, 0, sizeof chunk->debug_node_id);
  std::memcpy(chunk->debug_node_id, end.owner_node_id.data, size_t(end.owner_node_id.count));
  // Comes last, so the chunk already carries its unit and owner when it is marked.
  if (client_session_port.mark_chunk_initialized) client_session_port.mark_chunk_initialized(chunk);
}

void client_apply_topology_debug_snapshot(Packet& packet, Client_Message&) {
  TopologySnapshot snapshot;
  if (!wire_read(packet, &snapshot)) return;
  wire_normalise_bools(&snapshot);
  if (snapshot.units.count < 0 || snapshot.units.count > TOPOLOGY_SNAPSHOT_MAX_UNITS) return;
  // Older snapshots are dropped and an equal revision is applied again: with 7 held, 6 is ignored
  // while 7 and 8 replace the list.
  if (snapshot.revision < client_session.topology_debug_revision) return;
  // All units are checked before the session changes, so one bad unit drops the whole snapshot and
  // the previous list stays.
  for (s64 i = 0; i < snapshot.units.count; i++)
    if (!topology_unit_valid(snapshot.units.data[i])) return;
  std::vector<TopologyDebugUnit> units(size_t(snapshot.units.count));
  for (s64 i = 0; i < snapshot.units.count; i++) {
    const TopologySnapshotUnit& from = snapshot.units.data[i];
    TopologyDebugUnit& to = units[size_t(i)];
    to.id = from.id;
    to.authority_epoch = from.authority_epoch;
    to.ready = from.ready;
    to.min_chunk = from.min_chunk;
    to.size = from.size;
    to.tick_cost_us = from.tick_cost_us;
    to.owner_node_id_count = u8(from.owner_node_id.count);
    if (from.owner_node_id.count > 0)
      std::memcpy(to.owner_node_id, from.owner_node_id.data, size_t(from.owner_node_id.count));
  }
  client_session.topology_debug_units = std::move(units);
  client_session.topology_debug_revision = snapshot.revision;
}

void handle_replication(Packet& packet, Client_Message&) {
  if (client_session_port.handle_replication) client_session_port.handle_replication(packet);
}

void handle_rpc_event(Packet& packet, Client_Message& message) {
  RPC_SERVER_ID id;
  // A message cut short, or arguments that do not decode, are dropped without a word: the
  // client state stays as it was and the connection stays up.
  if (!read_rpc_server_id(packet, &id)) return;
  Server_Connection connection{message.from};
  if (dispatch_rpc_server(packet, id, connection) == Rpc_Call_Outcome::UNKNOWN_ID)
    log_warning(Log_Subsystem::NETWORK, "Dropping unknown server RPC id=%.", u16(id));
}

Player* get_localplayer() {
  // Id 0 is the world's own player: before a login there is no local player.
  return client_session.localplayer_id == 0 ? nullptr : get_player(client_session.localplayer_id);
}

// Handles its events here instead of through process_network, whose disconnect path would connect
// to the next server during shutdown.
void disconnect() {
  Socket_Host* host = client_session.client_host;
  if (!host || !client_session.server_peer) return;
  client_log_connection("DISCONNECT_REQUEST", client_session.server_peer);
  socket_peer_disconnect(client_session.server_peer, 0);
  // Each quiet 10 ms ends the wait; a server that keeps talking is cut off after 250 ms so quit
  // never stalls on it. The transport waits in real time, so the deadline is on the raw clock.
  const s64 deadline = perf_ticks() + s64(DISCONNECT_WAIT_DEADLINE_MS * 1e6);
  while (perf_ticks() < deadline) {
    Socket_Event event;
    if (socket_host_service(host, &event, DISCONNECT_WAIT_MS) <= 0) break;
    if (event.type == Socket_Event_Type::RECEIVE) {
      log_received(event);
      // Messages are discarded undispatched during the wait, but each packet still has to be
      // released.
      socket_packet_destroy(&event.packet);
    } else if (event.type == Socket_Event_Type::DISCONNECT) {
      client_log_connection("DISCONNECT", event.peer);
      log_info(Log_Subsystem::NETWORK, "Disconnection succeeded.");
      client_session.server_peer = nullptr;
      return;
    }
  }
  // Reached when the server did not confirm in time. The peer is dropped at once, so the host can
  // be destroyed afterwards.
  socket_peer_disconnect_now(client_session.server_peer, 0);
  client_session.server_peer = nullptr;
}

// disconnect() needs the host to exchange its last events, so it runs before the host is
// destroyed. Without a host the remaining steps still run.
void shutdown_client_network() {
  network_keeper_stop();
  disconnect();
  client_clear_handoff();
  server_probe_shutdown();
  if (client_session.client_host) {
    socket_host_destroy(client_session.client_host);
    client_session.client_host = nullptr;
  }
  socket_shutdown();
}
