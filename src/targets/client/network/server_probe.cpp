// The server probe: while the main menu is shown, a second host opens a short connection to
// each bootstrap server but the selected one, one at a time, and takes a completed connection
// as ONLINE and a refusal or 3 s of silence as OFFLINE. A cycle starts 30 s after the last ended.
#include <cmath>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "targets/client/network/client_network.h"

// server_probe_update drives the work: in the main menu it starts a cycle when one is due, drains
// the probe host's events and moves on once the current entry is settled. probe_peer and
// probe_current_index describe the single attempt in flight and are cleared together, while the
// results stay in probe_results between cycles. server_probe_init has to run first, because it
// sizes the table that server_probe_start_next indexes unchecked and creates the host without
// which updates do nothing.
Server_Probe server_probe;

namespace {

constexpr f64 PROBE_TIMEOUT_SECONDS = 3.0;
constexpr f64 PROBE_CYCLE_INTERVAL_SECONDS = 30.0;
constexpr s64 PROBE_EVENTS_PER_FRAME = 8;
constexpr s64 PROBE_CHANNELS = 2;

// Null while no attempt is in flight (index -1) or the table is empty, so finishing and cancelling
// need no check of their own.
ServerProbeResult* current_result() {
  const s64 index = server_probe.probe_current_index;
  if (index < 0 || index >= s64(server_probe.probe_results.size())) return nullptr;
  return &server_probe.probe_results[size_t(index)];
}

// Records the outcome and forgets the attempt, but leaves the connection alone: a caller whose
// peer is still open must disconnect it itself.
void finish_current(SERVER_PROBE_STATE state, s32 round_trip_ms, f64 now) {
  if (ServerProbeResult* result = current_result()) {
    result->state = state;
    result->round_trip_ms = round_trip_ms;
    result->checked_at = now;
  }
  server_probe.probe_peer = nullptr;
  server_probe.probe_current_index = -1;
}

}  // namespace

void server_probe_init() {
  server_probe.probe_results.assign(size_t(BOOTSTRAP_SERVER_COUNT), ServerProbeResult{});
  server_probe.probe_host = client_network_create_host();
  if (!server_probe.probe_host)
    log_warning(Log_Subsystem::NETWORK,
                "Could not create the socket server-probe host; server status will remain unknown.");
}

void server_probe_cancel_current() {
  if (server_probe.probe_peer) {
    socket_peer_disconnect_now(server_probe.probe_peer, 0);
    server_probe.probe_peer = nullptr;
  }
  // Only an unfinished check falls back to UNKNOWN; a settled ONLINE or OFFLINE stays. This must
  // come before the index is reset, which current_result reads.
  if (ServerProbeResult* result = current_result(); result && result->state == SERVER_PROBE_STATE::CHECKING)
    result->state = SERVER_PROBE_STATE::UNKNOWN;
  server_probe.probe_current_index = -1;
}

void server_probe_restart() {
  server_probe_cancel_current();
  server_probe.probe_cycle_running = false;
  // Zero is always in the past, so the next update in the main menu begins a cycle at once.
  server_probe.probe_next_cycle_at = 0;
}

void server_probe_begin_cycle() {
  server_probe_cancel_current();
  server_probe.probe_next_index = 0;
  server_probe.probe_cycle_running = true;
  server_probe_start_next();
}

void server_probe_start_next() {
  if (!server_probe.probe_host) return;
  const f64 now = seconds_since_init();
  // Runs until one attempt is in flight or the entries are used up. With entry 0 selected and
  // entry 1 without a host, one call skips 0, marks 1 OFFLINE and connects to 2; the next call
  // ends the cycle.
  while (server_probe.probe_next_index < BOOTSTRAP_SERVER_COUNT) {
    const s64 i = server_probe.probe_next_index++;
    // Must stay a reference: the test below compares addresses, so a copy would never match the
    // selected entry.
    const Socket_Address& entry = client_session.bootstrap_servers[i];
    // The game connection's server shows the connection's own state.
    if (&entry == client_session.selected_bootstrap_entry) continue;
    ServerProbeResult& result = server_probe.probe_results[size_t(i)];
    result.state = SERVER_PROBE_STATE::CHECKING;
    result.round_trip_ms = 0;
    Socket_Address address{"", entry.port};
    if (!entry.host.empty() && socket_address_set_host(&address, entry.host)) {
      if (Socket_Peer* peer = socket_host_connect(server_probe.probe_host, address, PROBE_CHANNELS, 0)) {
        server_probe.probe_peer = peer;
        server_probe.probe_current_index = i;
        server_probe.probe_started_at = now;
        return;
      }
    }
    // Reached when the host is empty, is not accepted or yields no peer; the loop then goes on
    // without waiting for the timeout.
    result.state = SERVER_PROBE_STATE::OFFLINE;
    result.checked_at = now;
  }
  server_probe.probe_cycle_running = false;
  server_probe.probe_next_cycle_at = now + PROBE_CYCLE_INTERVAL_SECONDS;
}

void server_probe_update() {
  if (!server_probe.probe_host) return;
  if (game_state != GAME_STATE::MAINMENU) {
    if (server_probe.probe_active) {
      server_probe_cancel_current();
      server_probe.probe_cycle_running = false;
      server_probe.probe_active = false;
    }
    return;
  }
  const f64 now = seconds_since_init();
  if (!server_probe.probe_active) {
    server_probe.probe_active = true;
    server_probe.probe_next_cycle_at = 0;
  }
  if (!server_probe.probe_cycle_running && now >= server_probe.probe_next_cycle_at) server_probe_begin_cycle();

  bool advanced = false;
  for (s64 n = 0; n < PROBE_EVENTS_PER_FRAME; n++) {
    Socket_Event event;
    if (socket_host_service(server_probe.probe_host, &event, 0) <= 0) break;
    if (event.type == Socket_Event_Type::RECEIVE) {
      socket_packet_destroy(&event.packet);
    } else if (event.type == Socket_Event_Type::CONNECT) {
      const f64 at = seconds_since_init();
      // Whole milliseconds, rounded down: 12.7 ms gives 12. Below 1 it is stored as 1, so an
      // ONLINE result never shows 0.
      const f64 ms = at >= server_probe.probe_started_at ? std::floor((at - server_probe.probe_started_at) * 1000.0) : 0;
      if (server_probe.probe_current_index >= 0)
        finish_current(SERVER_PROBE_STATE::ONLINE, ms < 1 ? 1 : s32(ms), at);
      // Takes the event's peer because finish_current has already cleared probe_peer.
      socket_peer_disconnect_now(event.peer, 0);
      server_probe.probe_peer = nullptr;
      server_probe.probe_current_index = -1;
      advanced = true;
    } else if (event.type == Socket_Event_Type::DISCONNECT) {
      // A disconnect of some other peer must not mark the entry being checked as OFFLINE.
      if (event.peer == server_probe.probe_peer && server_probe.probe_current_index >= 0) {
        finish_current(SERVER_PROBE_STATE::OFFLINE, 0, seconds_since_init());
        advanced = true;
      }
    }
  }

  // An attempt settled in the loop has no probe_peer left, so it cannot time out as well. One
  // started at 10.0 goes OFFLINE in the first update from 13.0 on.
  if (server_probe.probe_peer && now - server_probe.probe_started_at >= PROBE_TIMEOUT_SECONDS) {
    socket_peer_disconnect_now(server_probe.probe_peer, 0);
    finish_current(SERVER_PROBE_STATE::OFFLINE, 0, now);
    server_probe_start_next();
  } else if (advanced) {
    server_probe_start_next();
  }
}

void server_probe_shutdown() {
  // The open peer is dropped while its host still exists.
  server_probe_cancel_current();
  if (server_probe.probe_host) {
    socket_host_destroy(server_probe.probe_host);
    server_probe.probe_host = nullptr;
  }
  server_probe.probe_results.clear();
  server_probe.probe_cycle_running = false;
  server_probe.probe_active = false;
}
