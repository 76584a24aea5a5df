// libFuzzer target: messages from a peer in any session state through the session dispatcher
// and its generated rows, with recording handlers (this target's definitions of the rows'
// handlers, which decode as the real ones do) and a recording transport. Each
// message must come to exactly one outcome, and what went out must match it: a handled message
// ran its handler once, a refusal sent one reply, an ignored or dropped one sent nothing, a
// malformed one at most one reply and a close owed (a HELLO excepted). Input: a state byte, then
// messages, each a length byte and that many bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "networking/packet_diagnostics.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "fuzz_messages.h"
#include "fuzz_socket_peer.h"

namespace {

int sends = 0;
int handled = 0;

void record(Packet& packet, Session_Peer& session, PACKET_TYPE type) {
  handled++;
  session_packet_failed(packet, session, type);
}

}  // namespace

void handle_hello_request(Packet& packet, Session_Peer&) {
  HelloRequest request;
  handled++;
  packet_read(packet, &request);
  sends++;  // the real handler answers every HELLO, cut short or not
}
void handle_login_request(Packet& packet, Session_Peer& session) {
  LoginRequest request;
  packet_read(packet, &request);
  record(packet, session, PACKET_TYPE::LOGIN_REQUEST);
}
void handle_client_handoff_request(Packet& packet, Session_Peer& session) {
  ClientHandoffRequest request;
  packet_read(packet, &request);
  record(packet, session, PACKET_TYPE::CLIENT_HANDOFF_REQUEST);
}
void handle_rpc_request(Packet& packet, Session_Peer& session) {
  RPC_CLIENT_ID id{};
  read_rpc_client_id(packet, &id);
  // Every call unserved: decoded, then dropped; a failed decode is malformed.
  dispatch_rpc_client(packet, id, Client_Context{session.peer, session.player_id, nullptr});
  record(packet, session, PACKET_TYPE::RPC);
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  static bool ready = false;
  if (!ready) {
    session_transport.send = [](Socket_Peer*, const void*, s64) {
      sends++;
      return true;
    };
    session_transport.close = [](Socket_Peer*, u32) {};
    ready = true;
  }
  Push_Allocator temporary{temporary_allocator()};
  Socket_Peer peer;
  Session_Peer session;
  session.peer = &peer;
  session.state = SESSION_STATE(data[0] % 5);
  f64 now = 0;
  for_each_fuzz_message(data, size, 1, [&](const std::vector<u8>& message) {
    sends = 0;
    handled = 0;
    DISCONNECT_CODE close_before = session.close_code;
    Session_Outcome outcome = session_dispatch(session, message.data(), s64(message.size()), now);
    now += 0.001;
    bool hello_type = !message.empty() && message[0] == u8(PACKET_TYPE::HELLO);
    switch (outcome) {
      case Session_Outcome::HANDLED:
        if (handled != 1) std::abort();
        break;
      case Session_Outcome::IGNORED:
      case Session_Outcome::DROPPED:
        if (handled != 0 || sends != 0) std::abort();
        break;
      case Session_Outcome::REFUSED_STATE:
        if (handled != 0 || sends != 1) std::abort();
        break;
      case Session_Outcome::RATE_LIMITED:
        if (handled != 0 || sends != 0 || session.close_code == DISCONNECT_CODE::NONE) std::abort();
        break;
      case Session_Outcome::MALFORMED:
        if (handled > 1 || sends != 1) std::abort();
        if (!hello_type && session.close_code == DISCONNECT_CODE::NONE) std::abort();
        break;
    }
    if (close_before != DISCONNECT_CODE::NONE && outcome != Session_Outcome::DROPPED) std::abort();
    reset_temporary_storage();
  });
  return 0;
}
