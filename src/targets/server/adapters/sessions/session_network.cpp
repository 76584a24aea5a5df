// The client host's events into sessions. State: main thread only.
#include "targets/server/adapters/sessions/session_network.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "generated/rpc_server_send.h"
#include "networking/packet/packet.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "targets/server/adapters/cross_node/client_handoff.h"
#include "targets/server/adapters/cross_node/routed_command_batch.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_ports.h"

namespace {

struct Queued_Message {
  Socket_Peer* peer = nullptr;
  u8* buffer = nullptr;
  s64 size = 0;
};

std::vector<Queued_Message> queue;

// Frees and removes the peer's queued messages; the last entry fills each gap.
void discard_messages_of(Socket_Peer* peer) {
  for (size_t i = 0; i < queue.size();) {
    if (queue[i].peer != peer) {
      i++;
      continue;
    }
    std::free(queue[i].buffer);
    queue[i] = queue.back();
    queue.pop_back();
  }
}

// The sessions live here, one per connected peer, and the peer's `data` points at its own; what is
// left at exit is freed with the table.
std::unordered_map<Socket_Peer*, std::unique_ptr<Session_Peer>> sessions;

u64 next_serial = 1;

void start_session(Session_Peer& session, Socket_Peer* peer) {
  session = Session_Peer{};
  session.serial = next_serial++;
  session.peer = peer;
  session.connected_at = seconds_since_init();
  session.bucket.refilled_at = session.connected_at;
}

void open_session(Socket_Peer* peer) {
  std::unique_ptr<Session_Peer>& slot = sessions[peer];
  slot = std::make_unique<Session_Peer>();
  start_session(*slot, peer);
  peer->data = slot.get();
}

u64 address_refusals = 0;

// A new connection beyond the address's share of connections not logged in owes a close.
void refuse_if_address_busy(Socket_Peer* peer) {
  Session_Peer* fresh = session_of(peer);
  const std::string address(socket_peer_ip(peer));
  s64 waiting = 0;
  for (const auto& [other, session] : sessions) {
    if (other == peer || session->state == SESSION_STATE::LOGGED_IN || session->close_code != DISCONNECT_CODE::NONE)
      continue;
    if (socket_peer_ip(other) == address) waiting++;
  }
  if (!fresh || waiting < SESSION_PRELOGIN_CONNECTIONS_PER_ADDRESS) return;
  if (should_log_repeated_failure(++address_refusals))
    log_warning(Log_Subsystem::NETWORK, "Refusing peer=(%): % connections from % are not logged in yet refused_total=%.",
                session_peer_text(peer), waiting, address, address_refusals);
  session_request_close(*fresh, DISCONNECT_CODE::ADDRESS_BUSY);
}

void close_session(Socket_Peer* peer) {
  Session_Peer* session = session_of(peer);
  if (!session) return;
  if (session->state == SESSION_STATE::LOGGED_IN) session_logout(*session);
  else log_info(Log_Subsystem::NONE, "player disconnected before logging in");
  server_forget_client_handoffs_for_peer(peer);
  peer->data = nullptr;
  sessions.erase(peer);
}

void receive(Socket_Event* event) {
  Packet_Peer_Info info = packet_peer_info(event->peer);
  log_packet("IN", &info, event->channel_id, event->packet.data, event->packet.size);
  if (event->packet.data && event->packet.size > 0) {
    u8* copy = static_cast<u8*>(std::malloc(size_t(event->packet.size)));
    std::memcpy(copy, event->packet.data, size_t(event->packet.size));
    queue.push_back({event->peer, copy, event->packet.size});
  } else {
    log_warning(Log_Subsystem::NETWORK, "Dropping malformed network packet.");
    if (Session_Peer* session = session_of(event->peer))
      session_send_protocol_error(*session, ERROR_CODE::MALFORMED_REQUEST, PACKET_TYPE::NONE);
  }
  socket_packet_destroy(&event->packet);
  event->packet = {};
}

}  // namespace

void session_close_if_idle(Session_Peer& session, f64 now) {
  if (session.close_code != DISCONNECT_CODE::NONE) return;
  if (session.state == SESSION_STATE::CONNECTED && now - session.connected_at > SESSION_HELLO_TIMEOUT_SECONDS) {
    log_warning(Log_Subsystem::NETWORK, "Closing peer=(%): no handshake within % s.", session_peer_text(session.peer),
                SESSION_HELLO_TIMEOUT_SECONDS);
    session_request_close(session, DISCONNECT_CODE::HELLO_TIMEOUT);
  } else if (session.state == SESSION_STATE::HANDSHAKEN && now - session.handshaken_at > SESSION_LOGIN_TIMEOUT_SECONDS) {
    log_warning(Log_Subsystem::NETWORK, "Closing peer=(%): no login within % s of the handshake.",
                session_peer_text(session.peer), SESSION_LOGIN_TIMEOUT_SECONDS);
    session_request_close(session, DISCONNECT_CODE::LOGIN_TIMEOUT);
  }
}

bool session_close_if_slow_reader(Socket_Peer* peer) {
  if (!peer || peer->state != Socket_Peer_State::CONNECTED || !session_of(peer)) return false;
  const s64 queued = session_transport.queued_bytes(peer);
  if (queued <= SESSION_SLOW_READER_BYTES) return false;
  log_warning(Log_Subsystem::NETWORK, "Closing client peer=(%) reason=slow_reader queued_bytes=%", session_peer_text(peer),
              queued);
  // A graceful close would wait behind the very bytes it does not read; drop them instead. No
  // DISCONNECT event follows, so the session ends here.
  session_transport.close_now(peer, u32(DISCONNECT_CODE::SLOW_READER));
  discard_messages_of(peer);
  close_session(peer);
  return true;
}

void process_session_network_event(Socket_Event* event) {
  if (!event || !event->peer) return;
  switch (event->type) {
    case Socket_Event_Type::CONNECT: {
      Packet_Peer_Info info = packet_peer_info(event->peer);
      log_connection("CONNECT", &info);
      log_info(Log_Subsystem::NETWORK, "A new client connected from %:%", info.ip, info.port);
      if (!session_of(event->peer)) {
        open_session(event->peer);
        refuse_if_address_busy(event->peer);
      }
      return;
    }
    case Socket_Event_Type::DISCONNECT: {
      Packet_Peer_Info info = packet_peer_info(event->peer);
      log_connection("DISCONNECT", &info);
      discard_messages_of(event->peer);
      close_session(event->peer);
      return;
    }
    case Socket_Event_Type::RECEIVE:
      receive(event);
      return;
    case Socket_Event_Type::NONE:
      return;
  }
}

void process_session_commands() {
  // Logins whose passwords were checked since the last tick go first: their peers wait.
  resume_session_logins();
  f64 now = seconds_since_init();
  // Handlers may queue nothing here, but a disconnect cannot happen mid-walk either: the
  // transport is serviced only in the network phase. The tick's routed commands share one
  // barrier, before the drain.
  server_begin_routed_command_batch();
  for (const Queued_Message& message : queue) {
    Session_Peer* session = session_of(message.peer);
    if (session && message.peer->state == Socket_Peer_State::CONNECTED) session_dispatch(*session, message.buffer, message.size, now);
    std::free(message.buffer);
  }
  queue.clear();
  server_end_routed_command_batch();
}

void update_sessions(f64 now) {
  if (!server_client_host) return;
  // A node alone is its own control node: it tells the logged-in clients the clock every 10 s.
  Server_Runtime_State& state = server_runtime_state;
  if (state.t - state.server_last_world_clock_sync >= SESSION_CLOCK_BROADCAST_SECONDS) {
    broadcast_rpc_world_clock_snapshot(game_simulation.world_clock.elapsed_game_seconds,
                                       game_simulation.world_clock.rate_multiplier);
    state.server_last_world_clock_sync = state.t;
  }
  server_update_client_handoffs(now);
  session_close_pending(server_client_host->peers);
  for (Socket_Peer* peer : server_client_host->peers) {
    Session_Peer* session = session_of(peer);
    if (session && peer->state == Socket_Peer_State::CONNECTED) session_close_if_idle(*session, now);
  }
  // The previous frame's sends are in the queue by now (the frame ends with a flush).
  for (Socket_Peer* peer : server_client_host->peers) session_close_if_slow_reader(peer);
}

void reset_sessions() {
  for (const Queued_Message& message : queue) std::free(message.buffer);
  queue.clear();
  // Every connection starts over: a logged-in one is closed with the world-reset code, the rest
  // must pass the handshake again.
  for (auto& [peer, session] : sessions) {
    if (session->state == SESSION_STATE::LOGGED_IN && peer->state == Socket_Peer_State::CONNECTED)
      session_transport.close(peer, u32(DISCONNECT_CODE::WORLD_RESET));
    start_session(*session, peer);
  }
  reset_session_accounts();
}

Session_Peer* session_by_serial(u64 serial) {
  for (auto& [peer, session] : sessions)
    if (session->serial == serial) return session.get();
  return nullptr;
}

s64 queued_session_message_count() { return s64(queue.size()); }
s64 session_count() { return s64(sessions.size()); }

// The server's calls go to one peer, or to every logged-in session of this node.
void rpc_server_send_packet(Socket_Peer* peer, const Packet& packet) {
  if (Session_Peer* session = session_of(peer)) session_send(*session, packet);
}
void rpc_server_broadcast_packet(const Packet& packet) {
  if (!server_client_host) return;
  for (Socket_Peer* peer : server_client_host->peers) {
    Session_Peer* session = session_of(peer);
    if (session && session->state == SESSION_STATE::LOGGED_IN) session_send(*session, packet);
  }
}

void install_server_sessions() {
  server_parts_port.reset_server_sessions = reset_sessions;
  server_parts_port.process_network = process_session_network_event;
  server_parts_port.update_server_sessions = update_sessions;
  simulation_tick_port.process_commands = process_session_commands;
  server_parts_port.logged_in_player_count = session_logged_in_player_count;
  server_parts_port.player_logged_in_here = [](u64 id) { return server_player_session_peer(id) != nullptr; };
  // Contracts and loans reach their players' peers through the generated calls.
  server_parts_port.player_session_peer = server_player_session_peer;
  server_parts_port.send_player_contract_upsert = [](Socket_Peer* peer, const PlayerContract& contract) {
    send_rpc_player_contract_upsert(peer, contract);
  };
  server_parts_port.send_player_contract_snapshot = [](Socket_Peer* peer, const PlayerContract* contracts, s64 count) {
    send_rpc_player_contract_snapshot(peer, array_view(contracts, count));
  };
  server_parts_port.send_loan_snapshot = [](Socket_Peer* peer, const PlayerLoan* loans, s64 count) {
    send_rpc_loan_snapshot(peer, array_view(loans, count));
  };
  server_parts_port.send_loan_offer_snapshot = [](Socket_Peer* peer, const LoanOffer& offer) {
    send_rpc_loan_offer_snapshot(peer, offer);
  };
  install_session_accounts();
}
