#pragma once
// A real client logged in to the real server program on 127.0.0.1: the fixture of the client's
// process tests. Each test's fixture says what of the client it empties before and after a case
// (`reset_client`) and what it installs between the connection's start-up and the connect
// (`after_init`). The frames pump the connection as the client's frame loop does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/database_fixture.h"
#include "support/server_process/server_process.h"

namespace real_server_client {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double STEP_SECONDS = 20;   // a login hashes its password with Argon2id on the server

// The server's identity key as the client pins it.
std::string server_public_key_hex(const Server_Process& server);

class Real_Server_Client_Test : public Database_Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Empties the client's session, what the server's calls applied and what the test's client
  // parts keep.
  virtual void reset_client();

  // Starts the server and logs `name` in with the real client, which ends in PLAYING.
  void log_in(const std::string& name, std::vector<std::string> extra_env = {},
              const std::function<void()>& after_init = {});
  // Frames (the pump, then the frame's temporary storage released) until done() holds.
  bool frames_until(const std::function<bool()>& done, double seconds = STEP_SECONDS);
  // Frames for about this long, for checks that nothing more arrives.
  void frames_for(double seconds);

  std::unique_ptr<Server_Process> server_;
  u16 game_port_ = 0;  // the server's game port on 127.0.0.1, for a test's further connections
};

}  // namespace real_server_client
