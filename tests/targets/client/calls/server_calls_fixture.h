#pragma once
// The fixture of the server-call tests: a fresh client session with recording ports (the
// connection tests' fixture), the client's call handlers installed, and the client tables and
// players emptied before and after each test. `deliver` hands a message built by the generated
// packer (the server's own encoding) to the client's RPC_EVENT handler, as the pump does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/array.h"

#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/network/client_network.h"
#include "targets/client/network/fake_game_server.h"

namespace server_calls_testing {

// A view of the values for a generated packer.
template <typename T>
Array<T> array_of(std::vector<T>& values) {
  return array_view(values.data(), s64(values.size()));
}

class Server_Calls_Test : public client_network_testing::Client_Session_Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The whole message, read from just after its type byte; `cut_to` keeps only that many bytes.
  void deliver(const Packet& message, s64 cut_to = -1);
  void deliver_bytes(const std::string& bytes);
  // A player in the client's player table.
  Player* add_player(u64 id, bool logged_in);
  s64 log_total() const { return s64(log_.texts().size()); }
};

}  // namespace server_calls_testing
