// The per-connection key exchange and the opening of every received message: a peer is
// announced (CONNECT) only once both sides hold the session keys, and a message that does not
// open is dropped and counted. State: main thread only, through the peer it works on.
#include <cstring>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "engine/socket/socket_enet.h"

namespace {

void log_state_change(const Socket_Peer* peer, std::string_view old_state, std::string_view new_state) {
  log_verbose(Log_Subsystem::NETWORK, "ENet connection state t=% connection=% old=% new=% endpoint=%:%.",
              seconds_since_init(), peer->backend->connection_id, old_state, new_state, socket_peer_ip(peer),
              socket_peer_port(peer));
}

// Our side ends the connection because of what the far side did (or failed to do).
void close_for_problem(Socket_Peer* peer) {
  ENetPeer* enet = peer->backend->enet;
  socket_enet_detach(peer);
  if (enet) enet_peer_disconnect_now(enet, 0);
  socket_enet_finish_peer(peer, 0);
}

void announce(Socket_Peer* peer) {
  ENet_Peer_Backend* pb = peer->backend;
  pb->exchange = ENet_Exchange::DONE;
  peer->state = Socket_Peer_State::CONNECTED;
  log_state_change(peer, "Connecting", "Connected");
  if (pb->connect_queued) return;
  pb->connect_queued = true;
  socket_record_connect(peer);
  socket_enet_queue_event(peer->host, Socket_Event_Type::CONNECT, peer, 0);
}

void authentication_failed(Socket_Peer* peer, s64 bytes) {
  ENet_Peer_Backend* pb = peer->backend;
  ++pb->authentication_failures;
  ++peer->host->backend->authentication_failures;
  if (socket_failure_should_log(pb->authentication_failures)) {
    log_warning(Log_Subsystem::NETWORK, "ENet dropped a message that failed authentication connection=% bytes=% failures=%.",
                pb->connection_id, bytes, pb->authentication_failures);
  }
  if (pb->authentication_failures >= ENET_AUTHENTICATION_FAILURE_LIMIT) {
    log_warning(Log_Subsystem::NETWORK, "ENet disconnected connection=% after % messages failed authentication.",
                pb->connection_id, pb->authentication_failures);
    close_for_problem(peer);
  }
}

// A peer of a host with a cluster secret that did not prove the secret: counted, logged (at most
// a line a second per host, so a flood of attempts cannot flood the log) and cut off.
void node_auth_failed(Socket_Peer* peer, Socket_Cluster_Auth_Failure reason) {
  socket_enet_count_cluster_auth_failure(reason);
  u64 suppressed = 0;
  if (socket_enet_refusal_should_log(peer->host->backend, enet_time_get(), &suppressed)) {
    log_warning(Log_Subsystem::NETWORK, "node.auth failed peer=(%:%) reason=%.", socket_peer_ip(peer),
                socket_peer_port(peer), socket_cluster_auth_failure_name(reason));
  }
  close_for_problem(peer);
}

bool send_control(Socket_Peer* peer, Socket_Wire_Kind kind, const u8* payload, s64 size) {
  ENet_Peer_Backend* pb = peer->backend;
  u8 sealed[SOCKET_SEAL_OVERHEAD + SOCKET_NODE_FINISH_BYTES];
  Socket_Sealed_Header header{kind, 0, Socket_Seal_Class::CONTROL, pb->session.send_control};
  socket_seal(pb->session, header, payload, size, sealed);
  if (!socket_enet_send_raw(peer, 0, sealed, size + SOCKET_SEAL_OVERHEAD, ENET_PACKET_FLAG_RELIABLE)) return false;
  ++pb->session.send_control;
  return true;
}

// Server side: the client's key arrived; answer with ours and wait for proof it holds the keys.
void receive_client_hello(Socket_Peer* peer, const u8* data, s64 size) {
  ENet_Peer_Backend* pb = peer->backend;
  ENet_Host_Backend* hb = peer->host->backend;
  u8 client_public[32];
  u8 offer = 0;
  // A client offering nothing this host can seal with sent a hello it cannot use.
  if (!socket_client_hello_read(data, size, client_public, &offer) ||
      !socket_session_derive_server(&pb->session, client_public, socket_cipher_choose(offer, pb->session.ciphers))) {
    authentication_failed(peer, size);
    return;
  }
  pb->session.offer = offer;
  u8 hello[SOCKET_SERVER_HELLO_BYTES];
  socket_server_hello_write(pb->session, client_public, hb->has_identity ? hb->identity.public_key : nullptr,
                            hb->has_identity ? hb->identity.secret_key : nullptr, hello);
  if (!socket_enet_send_raw(peer, 0, hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE)) {
    close_for_problem(peer);
    return;
  }
  pb->exchange = ENet_Exchange::WAITING_FOR_FINISH;
}

// Client side: the server's key arrived; check it against the pin, confirm, and announce.
void receive_server_hello(Socket_Peer* peer, const u8* data, s64 size) {
  ENet_Peer_Backend* pb = peer->backend;
  ENet_Host_Backend* hb = peer->host->backend;
  u8 server_public[32];
  u8 cipher = 0;
  auto result = socket_server_hello_read(data, size, pb->session, hb->has_pinned_key ? hb->pinned_key : nullptr,
                                         server_public, &cipher);
  if (result == Socket_Server_Hello_Result::MALFORMED) {
    authentication_failed(peer, size);
    return;
  }
  if (result != Socket_Server_Hello_Result::OK) {
    std::string_view why = result == Socket_Server_Hello_Result::BAD_SIGNATURE ? "its key exchange signature is invalid"
                           : result == Socket_Server_Hello_Result::NO_IDENTITY ? "it presented no identity"
                                                                                : "its identity is not the pinned key";
    log_warning(Log_Subsystem::NETWORK, "ENet refused server connection=% endpoint=%:% because %.", pb->connection_id,
                socket_peer_ip(peer), socket_peer_port(peer), why);
    close_for_problem(peer);
    return;
  }
  u8 finish[SOCKET_FINISH_BYTES];
  if (!socket_session_derive_client(&pb->session, server_public, cipher)) {
    close_for_problem(peer);
    return;
  }
  socket_finish_write(pb->session, finish);
  if (!send_control(peer, Socket_Wire_Kind::FINISH, finish, sizeof finish)) {
    close_for_problem(peer);
    return;
  }
  announce(peer);
}

// Node exchange, server side: the client's key and nonce arrived; answer with ours and our proof.
void receive_node_client_hello(Socket_Peer* peer, const u8* data, s64 size) {
  ENet_Peer_Backend* pb = peer->backend;
  const Socket_Node_Keys& keys = *peer->host->backend->node_keys;
  u8 client_public[32];
  u8 offer = 0;
  if (!socket_node_client_hello_read(data, size, client_public, &offer, pb->session.client_nonce) ||
      !socket_session_derive_server(&pb->session, client_public, socket_cipher_choose(offer, pb->session.ciphers))) {
    node_auth_failed(peer, Socket_Cluster_Auth_Failure::MISSING_PROOF);
    return;
  }
  pb->session.offer = offer;
  socket_session_mix_secret(&pb->session, keys);
  u8 hello[SOCKET_NODE_SERVER_HELLO_BYTES];
  socket_node_server_hello_write(&pb->session, keys, hello);
  if (!socket_enet_send_raw(peer, 0, hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE)) {
    close_for_problem(peer);
    return;
  }
  pb->exchange = ENet_Exchange::WAITING_FOR_FINISH;
}

// Node exchange, client side: the server proved the secret; bind the keys to it, prove it in
// turn and announce.
void receive_node_server_hello(Socket_Peer* peer, const u8* data, s64 size) {
  ENet_Peer_Backend* pb = peer->backend;
  const Socket_Node_Keys& keys = *peer->host->backend->node_keys;
  if (size > 0 && data[0] != static_cast<u8>(Socket_Wire_Kind::NODE_SERVER_HELLO)) {
    node_auth_failed(peer, Socket_Cluster_Auth_Failure::MISSING_PROOF);
    return;
  }
  u8 server_public[32];
  u8 cipher = 0;
  if (socket_node_server_hello_read(data, size, &pb->session, keys, server_public, &cipher) !=
          Socket_Node_Hello_Result::OK ||
      !socket_session_derive_client(&pb->session, server_public, cipher)) {
    node_auth_failed(peer, Socket_Cluster_Auth_Failure::BAD_PROOF);
    return;
  }
  socket_session_mix_secret(&pb->session, keys);
  u8 finish[SOCKET_NODE_FINISH_BYTES];
  socket_node_finish_write(pb->session, keys, finish);
  if (!send_control(peer, Socket_Wire_Kind::FINISH, finish, sizeof finish)) {
    close_for_problem(peer);
    return;
  }
  announce(peer);
}

// Counters are checked after the message opened, so a forged counter cannot move them.
bool counter_accepted(ENet_Peer_Backend* pb, const Socket_Sealed_Header& header) {
  Socket_Session& s = pb->session;
  switch (header.seal_class) {
    case Socket_Seal_Class::RELIABLE:
      if (header.counter != s.receive_reliable[header.lane]) return false;
      ++s.receive_reliable[header.lane];
      return true;
    case Socket_Seal_Class::UNRELIABLE: return socket_replay_window_accept(&s.unreliable_window, header.counter);
    case Socket_Seal_Class::CONTROL:
      if (header.counter != s.receive_control) return false;
      ++s.receive_control;
      return true;
  }
  return false;
}

// Node exchange, server side: the first sealed messages. Only a FINISH carrying a valid proof
// announces the peer; a caller message that overtook it on another lane waits for it. Returns
// true when the packet was kept.
bool receive_node_sealed(Socket_Host* host, Socket_Peer* peer, ENetPacket* packet) {
  ENet_Peer_Backend* pb = peer->backend;
  u8* data = packet->data;
  s64 size = static_cast<s64>(packet->dataLength);
  Socket_Sealed_Header header;
  // Keys bound to the secret: a message that does not open was not sealed by a holder of it
  // (or belongs to another connection, as a replayed FINISH does).
  if (!socket_open_in_place(pb->session, data, size) || !socket_sealed_header_read(data, size, &header) ||
      !counter_accepted(pb, header)) {
    node_auth_failed(peer, Socket_Cluster_Auth_Failure::BAD_PROOF);
    return false;
  }
  const u8* text = data + SOCKET_SEAL_HEADER_BYTES;
  s64 text_size = size - SOCKET_SEAL_OVERHEAD;
  switch (header.kind) {
    case Socket_Wire_Kind::FINISH:
      if (!socket_node_finish_proof_valid(pb->session, *host->backend->node_keys, text, text_size)) {
        node_auth_failed(peer, text_size == SOCKET_FINISH_BYTES ? Socket_Cluster_Auth_Failure::MISSING_PROOF
                                                                : Socket_Cluster_Auth_Failure::BAD_PROOF);
        return false;
      }
      announce(peer);
      for (ENet_Queued_Event& e : pb->held) {
        host->backend->events.push_back(e);
        socket_record_receive(peer, e.packet.size);
      }
      pb->held.clear();
      return false;
    case Socket_Wire_Kind::DATA: {
      if (static_cast<s64>(pb->held.size()) >= ENET_NODE_HELD_MESSAGE_LIMIT) {
        node_auth_failed(peer, Socket_Cluster_Auth_Failure::MISSING_PROOF);
        return false;
      }
      ENet_Queued_Event e;
      e.type = Socket_Event_Type::RECEIVE;
      e.peer = peer;
      e.channel_id = header.lane;
      e.packet.backend = packet;
      e.packet.data = data + SOCKET_SEAL_HEADER_BYTES;
      e.packet.size = text_size;
      pb->held.push_back(e);
      return true;
    }
    case Socket_Wire_Kind::CLOSE: pb->closed_by_peer = true; return false;
    default: return false;
  }
}

}  // namespace

void socket_enet_start_exchange(Socket_Peer* peer) {
  ENet_Peer_Backend* pb = peer->backend;
  pb->exchange_started_ms = enet_time_get();
  socket_session_begin(&pb->session, peer->host->backend->ciphers);
  pb->exchange = ENet_Exchange::WAITING_FOR_HELLO;
  log_state_change(peer, "None", "Connecting");
  if (!pb->outgoing) return;
  if (peer->host->backend->node_keys) {
    u8 node_hello[SOCKET_NODE_CLIENT_HELLO_BYTES];
    socket_node_client_hello_write(&pb->session, node_hello);
    if (!socket_enet_send_raw(peer, 0, node_hello, sizeof node_hello, ENET_PACKET_FLAG_RELIABLE)) close_for_problem(peer);
    return;
  }
  u8 hello[SOCKET_CLIENT_HELLO_BYTES];
  socket_client_hello_write(pb->session, hello);
  if (!socket_enet_send_raw(peer, 0, hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE)) close_for_problem(peer);
}

void socket_enet_handle_receive(Socket_Host* host, Socket_Peer* peer, ENetPacket* packet, u8) {
  ENet_Peer_Backend* pb = peer->backend;
  u8* data = packet->data;
  s64 size = static_cast<s64>(packet->dataLength);
  u8 kind = size > 0 ? data[0] : 0;
  bool keep_packet = false;
  bool node = host->backend->node_keys != nullptr;
  if (node && pb->exchange == ENet_Exchange::WAITING_FOR_HELLO) {
    // Nothing but the node hellos is accepted before the keys; a plain hello has no proof.
    if (pb->outgoing) {
      receive_node_server_hello(peer, data, size);
    } else if (kind == static_cast<u8>(Socket_Wire_Kind::NODE_CLIENT_HELLO)) {
      receive_node_client_hello(peer, data, size);
    } else {
      node_auth_failed(peer, Socket_Cluster_Auth_Failure::MISSING_PROOF);
    }
  } else if (node && pb->exchange == ENet_Exchange::WAITING_FOR_FINISH) {
    keep_packet = receive_node_sealed(host, peer, packet);
  } else if (kind == static_cast<u8>(Socket_Wire_Kind::CLIENT_HELLO) && !pb->outgoing &&
      pb->exchange == ENet_Exchange::WAITING_FOR_HELLO) {
    receive_client_hello(peer, data, size);
  } else if (kind == static_cast<u8>(Socket_Wire_Kind::SERVER_HELLO) && pb->outgoing &&
             pb->exchange == ENet_Exchange::WAITING_FOR_HELLO) {
    receive_server_hello(peer, data, size);
  } else if (!socket_open_in_place(pb->session, data, size)) {
    authentication_failed(peer, size);
  } else {
    Socket_Sealed_Header header;
    socket_sealed_header_read(data, size, &header);
    if (!counter_accepted(pb, header)) {
      // An unreliable message seen before (or too old to tell) is a replay; anything else out
      // of order means the stream was tampered with.
      if (header.seal_class == Socket_Seal_Class::UNRELIABLE) {
        ++pb->replayed_messages;
      } else {
        authentication_failed(peer, size);
      }
    } else if (header.kind == Socket_Wire_Kind::FINISH && !pb->outgoing &&
               !socket_finish_matches(pb->session, data + SOCKET_SEAL_HEADER_BYTES, size - SOCKET_SEAL_OVERHEAD)) {
      log_warning(Log_Subsystem::NETWORK,
                  "ENet refused client connection=% endpoint=%:% because its cipher offer was altered on the way.",
                  pb->connection_id, socket_peer_ip(peer), socket_peer_port(peer));
      close_for_problem(peer);
    } else {
      // Any sealed message from the client proves it holds the keys.
      if (pb->exchange == ENet_Exchange::WAITING_FOR_FINISH) announce(peer);
      if (header.kind == Socket_Wire_Kind::CLOSE) pb->closed_by_peer = true;
      if (header.kind == Socket_Wire_Kind::DATA && peer->state == Socket_Peer_State::CONNECTED) {
        ENet_Queued_Event e;
        e.type = Socket_Event_Type::RECEIVE;
        e.peer = peer;
        e.channel_id = header.lane;
        e.packet.backend = packet;
        e.packet.data = data + SOCKET_SEAL_HEADER_BYTES;
        e.packet.size = size - SOCKET_SEAL_OVERHEAD;
        host->backend->events.push_back(e);
        socket_record_receive(peer, e.packet.size);
        keep_packet = true;
      }
    }
  }
  if (!keep_packet) enet_packet_destroy(packet);
}

void socket_enet_send_close(Socket_Peer* peer) {
  if (peer->state == Socket_Peer_State::CONNECTED && peer->backend->session.keys_ready) {
    send_control(peer, Socket_Wire_Kind::CLOSE, nullptr, 0);
  }
}
