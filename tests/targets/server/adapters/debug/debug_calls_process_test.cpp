// The real server on 127.0.0.1 against test clients, with the debug calls on for one listed
// player: a player not listed is refused and counted on the metrics page; the world reset closes
// every client with the world-reset code, they log in again to a fresh world, and the recreated
// schema grants nothing to PUBLIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process/server_process.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/test_client/test_client.h"

namespace debug_calls_process_test {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly

u16 env_port(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env)
    if (entry.rfind(name + "=", 0) == 0) return u16(std::stoi(entry.substr(name.size() + 1)));
  return 0;
}

class Debug_Calls_Process : public Database_Test {
 protected:
  // A client logged in as `name`: true once its own PLAYER_LOGIN arrived.
  std::unique_ptr<Test_Client> logged_in(const std::string& name) {
    auto c = std::make_unique<Test_Client>();
    EXPECT_TRUE(c->connect(env_port(env_, "QUORLS_SERVER_PORT"))) << server_->output();
    c->send_hello();
    c->next_message();
    c->send_login(name, "pw");
    EXPECT_TRUE(c->pump_until([&] {
      return std::any_of(c->pending().begin(), c->pending().end(),
                         [](const std::vector<u8>& m) { return server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN; });
    }, 30)) << name << "\n" << server_->output();
    return c;
  }
  std::string metric(const std::string& name) {
    Http_Reply reply = http_get(env_port(env_, "QUORLS_METRICS_PORT"), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    for (const std::string& line : lines_of(reply.body))
      if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    return "absent";
  }

  std::vector<std::string> env_;
  std::unique_ptr<Server_Process> server_;
};

TEST_F(Debug_Calls_Process, TheResetClosesEveryClientWhoLogsInAgainToAFreshWorld) {
  env_ = server_env(database_url(), {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=ann"});
  server_ = std::make_unique<Server_Process>(env_);
  ASSERT_TRUE(server_->wait_for_file("server.ready", START_SECONDS)) << server_->output();
  auto ann = logged_in("ann");
  auto bob = logged_in("bob");
  std::vector<Test_Client*> both = {ann.get(), bob.get()};

  // A listed player changes the world; a player not listed is refused, logged and counted.
  ann->send(pack_rpc_debug_create_player(string_view_of("zed")));
  bob->send(pack_rpc_debug_create_player(string_view_of("yan")));
  ASSERT_TRUE(server_->wait_for_output("debug_create_player: created 'zed'", 10)) << server_->output();
  ASSERT_TRUE(server_->wait_for_output("Refusing debug call DEBUG_CREATE_PLAYER from player ", 10)) << server_->output();
  EXPECT_EQ(sql("SELECT string_agg(username, ',' ORDER BY username) FROM users WHERE id <> 0"), "ann,bob,zed");
  EXPECT_EQ(metric("torvane_server_debug_calls_refused_total"), "1");
  // Refused again and again, the calls are all counted and logged only at 1, 2, 3, 4, 8, 16, 32, 64.
  for (int i = 0; i < 99; i++) bob->send(pack_rpc_debug_create_player(string_view_of("yan")));
  ASSERT_TRUE(pump_clients_until(both, [&] { return metric("torvane_server_debug_calls_refused_total") == "100"; }, 20))
      << server_->output();
  const std::string out = server_->output();
  size_t lines = 0;
  for (size_t at = out.find("Refusing debug call "); at != std::string::npos; at = out.find("Refusing debug call ", at + 1))
    lines++;
  EXPECT_EQ(lines, 8u) << out;
  EXPECT_NE(out.find("refused_total=64."), std::string::npos);

  ann->send(pack_rpc_debug_clear_world());
  ASSERT_TRUE(pump_clients_until(both, [&] { return ann->disconnected() && bob->disconnected(); }, 30)) << server_->output();
  for (Test_Client* c : both) EXPECT_EQ(c->disconnect_code(), u32(DISCONNECT_CODE::WORLD_RESET));
  ASSERT_TRUE(server_->wait_for_output("debug_clear_world: reset complete.", 30)) << server_->output();

  // The fresh schema: the accounts made before it are gone, and PUBLIC holds no right on it.
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE username IN ('ann', 'bob', 'zed')"), "0");
  const std::string acl = sql("SELECT coalesce(array_to_string(nspacl, ' '), '') FROM pg_namespace WHERE nspname = 'public'");
  // An entry granting PUBLIC has no grantee before its '='.
  EXPECT_TRUE(acl.empty() || acl[0] != '=') << acl;
  EXPECT_EQ(acl.find(" ="), std::string::npos) << acl;

  auto ann_again = logged_in("ann");
  auto bob_again = logged_in("bob");
  EXPECT_EQ(sql("SELECT string_agg(username, ',' ORDER BY username) FROM users WHERE id <> 0"), "ann,bob");
}

}  // namespace debug_calls_process_test
