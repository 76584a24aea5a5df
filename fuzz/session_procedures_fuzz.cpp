// libFuzzer target: messages from a peer through the session dispatcher and the server's own
// handlers of its rows (the version handshake, the login and hand-off entries, the remote-call
// entry) with the login port a node has before it serves logins: the name check and the refusal
// every login meets before any store or password work. Input as the dispatcher target's: a
// state byte, then messages, each a length byte and that many bytes. Each message comes to one
// outcome and its replies match it; a session only ever moves from connected to handshaken, and
// only on a HELLO of this build's exact version; no login binds a player.
#include <cstdlib>
#include <vector>

#include "engine/log/log.h"
#include "engine/memory.h"
#include "generated/records.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "fuzz_messages.h"
#include "fuzz_socket_peer.h"

namespace {

int sends = 0;
PACKET_TYPE last_sent = PACKET_TYPE(0);

bool exact_hello(const std::vector<u8>& message) {
  return message.size() >= 5 && message[0] == u8(PACKET_TYPE::HELLO) && message[1] == VERSION.major &&
         message[2] == VERSION.minor && message[3] == VERSION.patch && message[4] == PROJECT_BUILD_TYPE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  static bool ready = false;
  if (!ready) {
    session_transport.send = [](Socket_Peer*, const void* bytes, s64 count) {
      sends++;
      last_sent = count > 0 ? PACKET_TYPE(static_cast<const u8*>(bytes)[0]) : PACKET_TYPE(0);
      return true;
    };
    session_transport.close = [](Socket_Peer*, u32) {};
    ready = true;
  }
  Socket_Peer peer;
  Session_Peer session;
  session.peer = &peer;
  // The states a connection is in while it can still send: connected, handshaken, verifying.
  session.state = SESSION_STATE(1 + data[0] % 3);
  f64 now = 0;
  for_each_fuzz_message(data, size, 1, [&](const std::vector<u8>& message) {
    sends = 0;
    const SESSION_STATE before = session.state;
    const DISCONNECT_CODE close_before = session.close_code;
    const Session_Outcome outcome = session_dispatch(session, message.data(), s64(message.size()), now);
    now += 0.001;
    const PACKET_TYPE type = message.empty() ? PACKET_TYPE(0) : PACKET_TYPE(message[0]);
    switch (outcome) {
      case Session_Outcome::HANDLED:
        // A handshake and a login or hand-off attempt are each answered once; a call is not.
        if (type == PACKET_TYPE::RPC ? sends != 0 : sends != 1) std::abort();
        if (type == PACKET_TYPE::HELLO && last_sent != PACKET_TYPE::HELLO_REPLY) std::abort();
        if ((type == PACKET_TYPE::LOGIN_REQUEST || type == PACKET_TYPE::CLIENT_HANDOFF_REQUEST) &&
            last_sent != PACKET_TYPE::LOGIN_REPLY) {
          std::abort();
        }
        break;
      case Session_Outcome::IGNORED:
      case Session_Outcome::DROPPED:
      case Session_Outcome::RATE_LIMITED:
        if (sends != 0) std::abort();
        break;
      case Session_Outcome::REFUSED_STATE:
      case Session_Outcome::MALFORMED:
        if (sends != 1) std::abort();
        break;
    }
    if (close_before != DISCONNECT_CODE::NONE && outcome != Session_Outcome::DROPPED) std::abort();
    if (session.state != before) {
      const bool handshake = before == SESSION_STATE::CONNECTED && session.state == SESSION_STATE::HANDSHAKEN &&
                             outcome == Session_Outcome::HANDLED && exact_hello(message);
      if (!handshake) std::abort();
    }
    if (session.player_id != 0) std::abort();
    reset_temporary_storage();
  });
  return 0;
}
