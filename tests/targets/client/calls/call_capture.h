#pragma once
// What the client's calls put on the wire, captured at a stand-in server: the client logs in to a
// fake game server, and every RPC message it then sends is taken from that server's socket as
// plaintext bytes. Each captured message can be decoded again by the server's own dispatch of
// the same call declaration, with recording procedures in every slot.
#include <string>
#include <vector>

#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/network/fake_game_server.h"

// The server's call context is only passed by reference to the procedures; these tests serve
// the calls themselves, so a context of their own will do.
struct Client_Context {
  int unused = 0;
};

namespace client_calls_testing {

// One decoded call: its id and its arguments encoded again (empty for a call without any).
struct Recorded_Call {
  RPC_CLIENT_ID id = RPC_CLIENT_ID::NONE;
  std::string args;
};
extern std::vector<Recorded_Call> recorded_calls;

template <typename Args>
std::string args_image(const Args& args) {
  Packet packet;
  packet_write(packet, args);
  return client_network_testing::bytes_of(packet);
}
template <RPC_CLIENT_ID Id, typename Args>
void record_call(const Client_Context&, const Args& args) {
  recorded_calls.push_back({Id, args_image(args)});
}
template <RPC_CLIENT_ID Id>
void record_call_without_args(const Client_Context&) {
  recorded_calls.push_back({Id, std::string()});
}

// A recording procedure in every slot of rpc_client_procedures.
void install_recording_procedures();

// The message head: the RPC type byte and the call id, little-endian.
std::string rpc_head(RPC_CLIENT_ID id);

// Decodes one captured message with dispatch_rpc_client; the outcome, and the recorded call
// in recorded_calls.
Rpc_Call_Outcome dispatch_captured(const std::string& message);

class Client_Calls_Test : public client_network_testing::Client_Session_Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The RPC messages the server has received since the last take, waiting (bounded) until
  // there are at least `count`; a short extra wait shows any message beyond them.
  std::vector<std::string> take_sent(s64 count);

  client_network_testing::Fake_Game_Server* server_ = nullptr;
};

}  // namespace client_calls_testing
