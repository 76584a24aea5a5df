// The real server on 127.0.0.1 against test clients: the version handshake, the refusals of
// messages sent too early, hostile input, the message budget, the idle time-outs that free the
// slots of clients that never speak, and the close of a client that stops reading.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process/server_process.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/test_client/test_client.h"
#include "targets/server/adapters/replication/replication_recording.h"

namespace session_process_test {
namespace {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly

using Bytes = std::vector<u8>;

std::string tprint_call(RPC_SERVER_ID id) {
  std::string out;
  format_arg(out, id);
  return out;
}

class Session_Process : public Database_Test {
 protected:
  void start(std::vector<std::string> extra = {}, std::vector<std::string> args = {}) {
    std::vector<std::string> env = server_env(database_url(), extra);
    port_ = server_game_port(env);
    server_ = std::make_unique<Server_Process>(env, args);
    ASSERT_TRUE(server_->wait_for_file("server.ready", START_SECONDS)) << server_->output();
  }
  std::unique_ptr<Test_Client> client() {
    auto c = std::make_unique<Test_Client>();
    EXPECT_TRUE(c->connect(port_)) << server_->output();
    return c;
  }
  u16 port_ = 0;
  std::unique_ptr<Server_Process> server_;
};

TEST_F(Session_Process, HandshakeAnswersEveryVersionAndRefusesEarlyMessages) {
  start();
  auto a = client();
  struct Row {
    Bytes hello;
    u8 result;
  };
  const Row rows[] = {
      {{2, 0, 1, 13, 1}, 2}, {{2, 0, 1, 15, 1}, 2}, {{2, 0, 1, 14, 0}, 3},
      {{2, 0, 1, 14, 2}, 3}, {{2, 0, 1, 14}, 2},     {{2, 0, 1, 14, 1}, 1},
  };
  for (const Row& row : rows) {
    a->send_bytes(row.hello);
    EXPECT_EQ(a->next_message(), (Bytes{3, row.result, 0, 1, 14})) << int(row.hello.size());
  }
  EXPECT_TRUE(server_->wait_for_output("Dropped malformed packet of type HELLO.", 5)) << server_->output();
  EXPECT_FALSE(a->disconnected());

  // Before the handshake a login gets HANDSHAKE_REQUIRED; a remote call ERROR(SESSION_STATE, RPC).
  auto b = client();
  b->send_login("ann", "secret");
  EXPECT_EQ(b->next_message(), (Bytes{5, 5}));
  const Bytes handoff = {7, 1, 0, 0, 0, 0, 0, 0, 0};
  b->send_bytes(handoff);
  EXPECT_EQ(b->next_message(), (Bytes{5, 5}));
  b->send_bytes({12, 27, 0});
  EXPECT_EQ(b->next_message(), (Bytes{1, 2, 12}));
  // Types no row names get nothing: the next reply is the HELLO's.
  for (u8 type : {0, 3, 13, 200}) b->send_bytes({type, 1, 2, 3});
  b->send_hello();
  EXPECT_EQ(b->next_message(), (Bytes{3, 1, 0, 1, 14}));
  // A hand-off token, zero or not, names no ticket on a node that runs alone.
  for (const Bytes& request : {handoff, Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    b->send_bytes(request);
    EXPECT_EQ(b->next_message(), (Bytes{5, 8}));
  }
  EXPECT_TRUE(server_->wait_for_output("client.handoff rejected peer=(", 5)) << server_->output();
  // Names no account may have are refused as unknown accounts, whatever the password.
  for (std::string name : {std::string(), std::string(21, 'n'), std::string("\xC3\x28"), std::string("a\tb"),
                           std::string("GAIA")}) {
    b->send_login(name, "pw");
    EXPECT_EQ(b->next_message(), (Bytes{5, 2})) << name;
  }
  // A remote call after the handshake but before a login is still refused.
  b->send_bytes({12, 27, 0});
  EXPECT_EQ(b->next_message(), (Bytes{1, 2, 12}));
  EXPECT_TRUE(server_->wait_for_output("Dropping unauthenticated client RPC id=27 from peer=(", 5)) << server_->output();
}

TEST_F(Session_Process, HostileMessagesAreAnsweredAndClosed) {
  start();
  // A name count of 4097: ERROR(MALFORMED, LOGIN_REQUEST), then the close.
  auto a = client();
  a->send_hello();
  EXPECT_EQ(a->next_message(), (Bytes{3, 1, 0, 1, 14}));
  a->send_bytes({4, 0x01, 0x10, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a->next_message(), (Bytes{1, 1, 4}));
  ASSERT_TRUE(a->pump_until([&] { return a->disconnected(); }, 5));
  EXPECT_EQ(a->disconnect_code(), u32(DISCONNECT_CODE::MALFORMED_MESSAGE));

  // A password cut short: exactly one ERROR and no login reply before the close.
  auto b = client();
  b->send_hello();
  b->next_message();
  b->send_bytes({4, 1, 0, 0, 0, 0, 0, 0, 0, 'x', 9, 0, 0, 0, 0, 0, 0, 0, 'p'});
  ASSERT_TRUE(b->pump_until([&] { return b->disconnected(); }, 5));
  EXPECT_EQ(b->pending(), (std::vector<Bytes>{{1, 1, 4}}));

  // A thousand logins at once: past the burst the peer is closed for its budget.
  auto c = client();
  c->send_hello();
  c->next_message();
  const auto flood_started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) c->send_login("flood", "pw");
  ASSERT_TRUE(c->pump_until([&] { return c->disconnected(); }, 20)) << server_->output();
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
  EXPECT_EQ(c->disconnect_code(), u32(DISCONNECT_CODE::RATE_LIMITED));
  // The burst less the HELLO it paid for is answered, plus what refilled (256 a second) while
  // the flood arrived; the rest is not.
  EXPECT_GE(c->pending().size(), 511u);
  EXPECT_LE(double(c->pending().size()), 512 + 256 * flood_seconds + 1) << flood_seconds << " s";
  EXPECT_LT(c->pending().size(), 1000u);
  EXPECT_TRUE(server_->wait_for_output("it sent more than its message budget allows.", 5));
}

// A message as a short name: the call of an RPC_EVENT, UPSERT PLAYER, TOPOLOGY_SNAPSHOT, or the type
// and result.
std::string label(const Bytes& m) {
  if (m.empty()) return "nothing";
  if (m[0] == u8(PACKET_TYPE::RPC_EVENT)) return tprint_call(server_call_id(m));
  if (m.size() >= 3 && m[0] == u8(PACKET_TYPE::REPLICATION) && m[1] == 1 && m[2] == u8(OBJECT_TYPE::PLAYER)) return "UPSERT_PLAYER";
  if (m[0] == u8(PACKET_TYPE::TOPOLOGY_SNAPSHOT)) return "TOPOLOGY_SNAPSHOT";
  if (m[0] == u8(PACKET_TYPE::LOGIN_REPLY) && m.size() >= 2) return "LOGIN_REPLY/" + std::to_string(m[1]) + "/" + std::to_string(m.size());
  return "type " + std::to_string(m[0]);
}

// Messages until (and including) the first whose label is `last`. The clock's unasked broadcast
// (every 10 s) may fall anywhere: a clock snapshot counts only right after a login reply.
std::vector<std::string> labels_until(Test_Client& c, const std::string& last, Bytes* kept = nullptr) {
  std::vector<std::string> out;
  for (int i = 0; i < 50; i++) {
    Bytes m = c.next_message();
    std::string name = label(m);
    if (name == "WORLD_CLOCK_SNAPSHOT" && (out.empty() || out.back().rfind("LOGIN_REPLY", 0) != 0)) continue;
    out.push_back(name);
    if (kept && out.back().rfind("LOGIN_REPLY", 0) == 0) *kept = m;
    if (m.empty() || out.back() == last) break;
  }
  return out;
}

TEST_F(Session_Process, LoginsCreateCheckAndAnnounceAccounts) {
  start();
  auto a = client();
  a->send_hello();
  a->next_message();
  a->send_login("ann", "first password");
  Bytes reply;
  // The world owner's account and ann: two players.
  EXPECT_EQ(labels_until(*a, "PLAYER_LOGIN", &reply),
            (std::vector<std::string>{"PLAYER_DIRECTORY_UPSERT", "UPSERT_PLAYER", "UPSERT_PLAYER", "PLAYER_DIRECTORY_SNAPSHOT",
                                      "CHAT_HISTORY_SNAPSHOT", "CHAT_BLOCK_SNAPSHOT", "PLAYER_CONTRACT_SNAPSHOT", "LOAN_OFFER_SNAPSHOT", "LOAN_SNAPSHOT",
                                      "TOPOLOGY_SNAPSHOT", "LOGIN_REPLY/1/18", "WORLD_CLOCK_SNAPSHOT", "PLAYER_LOGIN"}));
  ASSERT_EQ(reply.size(), 18u);
  u64 id = 0;
  std::memcpy(&id, reply.data() + 2, 8);
  EXPECT_NE(id >> 50, 0u) << "a persistent id carries the node prefix";
  EXPECT_EQ(Bytes(reply.begin() + 10, reply.end()), Bytes(8, 0)) << "camera (0, 0)";
  EXPECT_TRUE(server_->wait_for_output("Created account 'ann' (id=" + std::to_string(id) + ").", 5)) << server_->output();
  EXPECT_EQ(sql("SELECT left(password, 10) FROM users WHERE username = 'ann'"), "$argon2id$");

  // A second connection while ann is logged in: refused before any password is checked.
  auto b = client();
  b->send_hello();
  b->next_message();
  b->send_login("ann", "first password");
  EXPECT_EQ(b->next_message(), (Bytes{5, 3}));
  // The same name again on the first connection: OK and the clock, and no second PLAYER_LOGIN.
  a->send_login("ann", "anything");
  EXPECT_EQ(labels_until(*a, "WORLD_CLOCK_SNAPSHOT"), (std::vector<std::string>{"LOGIN_REPLY/1/18", "WORLD_CLOCK_SNAPSHOT"}));
  a->send_login("bob", "pw");
  EXPECT_EQ(a->next_message(), (Bytes{5, 4}));
  a->send_bytes({7, 1, 0, 0, 0, 0, 0, 0, 0});  // a hand-off into a connection that has its player
  EXPECT_EQ(a->next_message(), (Bytes{5, 4}));
  // An empty password is refused, and no account is made for it.
  b->send_login("cy", "");
  EXPECT_EQ(b->next_message(), (Bytes{5, 6}));
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE username = 'cy'"), "0");

  // bo logs in on b; a sees bo's record and entry (created offline, then online) and the login.
  b->send_login("bo", "pw");
  labels_until(*b, "PLAYER_LOGIN");
  EXPECT_EQ(labels_until(*a, "PLAYER_LOGIN"), (std::vector<std::string>{"UPSERT_PLAYER", "PLAYER_DIRECTORY_UPSERT",
                                                                        "PLAYER_DIRECTORY_UPSERT", "PLAYER_LOGIN"}));
  // ann leaves: b sees the entry go offline, then the logout.
  a.reset();
  EXPECT_EQ(labels_until(*b, "PLAYER_LOGOUT"), (std::vector<std::string>{"PLAYER_DIRECTORY_UPSERT", "PLAYER_LOGOUT"}));
  EXPECT_TRUE(server_->wait_for_output("ann disconnected.", 5)) << server_->output();

  // Back on a new connection: the stored password decides.
  auto c = client();
  c->send_hello();
  c->next_message();
  c->send_login("ann", "wrong");
  EXPECT_EQ(c->next_message(), (Bytes{5, 6}));
  c->send_login("ann", "first password");
  EXPECT_EQ(labels_until(*c, "PLAYER_LOGIN", &reply).back(), "PLAYER_LOGIN");
  EXPECT_EQ(reply.size(), 18u);

  // A saved camera is where the next login starts.
  c->send(pack_rpc_save_camera_position({96.5f, -32.0f}));
  c->pump_for(0.5);
  EXPECT_EQ(sql("SELECT camera_x::text || ' ' || camera_y::text || ' ' || camera_position_set::text FROM users "
                "WHERE username = 'ann'"),
            "96.5 -32 true");
  c->send_login("ann", "first password");
  labels_until(*c, "WORLD_CLOCK_SNAPSHOT", &reply);
  f32 camera[2];
  std::memcpy(camera, reply.data() + 10, 8);
  EXPECT_EQ(camera[0], 96.5f);
  EXPECT_EQ(camera[1], -32.0f);

  // A camera saved far outside the world is kept on the world's edge tile, and one that is no
  // place at all is not kept: the next login still finds a node to start on.
  c->send(pack_rpc_save_camera_position({90000.0f, 90000.0f}));
  c->send(pack_rpc_save_camera_position({std::numeric_limits<f32>::quiet_NaN(), 5.0f}));
  EXPECT_TRUE(server_->wait_for_output("Ignoring a camera position that is not finite for player", 5))
      << server_->output();
  c.reset();
  EXPECT_TRUE(server_->wait_for_output("ann disconnected.", 5)) << server_->output();
  EXPECT_EQ(sql("SELECT camera_x::text || ' ' || camera_y::text FROM users WHERE username = 'ann'"), "1008 1008");
  auto d = client();
  d->send_hello();
  d->next_message();
  d->send_login("ann", "first password");
  EXPECT_EQ(labels_until(*d, "PLAYER_LOGIN", &reply).back(), "PLAYER_LOGIN");
  ASSERT_EQ(reply.size(), 18u) << "not OWNER_UNAVAILABLE";
  std::memcpy(camera, reply.data() + 10, 8);
  EXPECT_EQ(camera[0], 1008.0f);
  EXPECT_EQ(camera[1], 1008.0f);
}

TEST_F(Session_Process, GuessesAreLimitedAndWeakHashesReplaced) {
  start();
  auto a = client();
  a->send_hello();
  a->next_message();
  a->send_login("dee", "right");
  // The password is set once its hash is done; leaving before that would leave it unset.
  ASSERT_EQ(labels_until(*a, "PLAYER_LOGIN").back(), "PLAYER_LOGIN") << server_->output();
  a.reset();

  // Ten guesses from one address: five are checked, the rest refused without hashing, the right
  // password from that address included.
  auto b = client();
  b->send_hello();
  b->next_message();
  for (int i = 0; i < 10; i++) {
    b->send_login("dee", "guess" + std::to_string(i));
    EXPECT_EQ(b->next_message(), (Bytes{5, u8(i < 5 ? 6 : 9)})) << i;
  }
  b->send_login("dee", "right");
  EXPECT_EQ(b->next_message(), (Bytes{5, 9}));
  EXPECT_TRUE(server_->wait_for_output("Login: refusing 'dee' from 127.0.0.1: too many failed attempts refused_total=", 5));
  // The owner, from an address of its own, is not locked out by them.
  Test_Client owner("127.0.5.1");
  ASSERT_TRUE(owner.connect(port_)) << server_->output();
  owner.send_hello();
  owner.next_message();
  owner.send_login("dee", "right");
  EXPECT_EQ(labels_until(owner, "PLAYER_LOGIN").back(), "PLAYER_LOGIN") << server_->output();

  // A peer that leaves while its new name's password is hashed leaves no account behind; the
  // name is free for the next login.
  auto c = client();
  c->send_hello();
  c->next_message();
  c->send_login("eve", "pw");
  c.reset();
  EXPECT_TRUE(server_->wait_for_output("player disconnected before logging in", 5)) << server_->output();
  auto d = client();
  d->send_hello();
  d->next_message();
  d->pump_for(1.0);  // the abandoned hash is done by now
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE username = 'eve'"), "0");
  // Until eve's first check is done on the pool, another login of the name is refused as busy.
  Bytes first;
  for (int i = 0; i < 60; i++) {
    d->send_login("eve", "pw");
    first = d->next_message();
    if (first != Bytes{5, 10}) break;
    d->pump_for(0.5);
  }
  EXPECT_EQ(label(first), "PLAYER_DIRECTORY_UPSERT");
  EXPECT_EQ(labels_until(*d, "PLAYER_LOGIN").back(), "PLAYER_LOGIN");
  // Logged in, the clock comes unasked every 10 s.
  EXPECT_TRUE(d->pump_until(
      [&] {
        for (const Bytes& m : d->pending())
          if (server_call_id(m) == RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT && m.size() == 19) return true;
        return false;
      },
      12));

  // An account another node made since this one started (here: written straight into the
  // store) is found when the login's new row meets it; its stored string decides, and one with
  // weaker limits is replaced by the login that proves it.
  char weak[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(weak, "old", 3, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                                  crypto_pwhash_ALG_ARGON2ID13), 0);
  sql(std::string("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (77, 'fay', '") + weak +
      "', '', '', '')");
  auto e = client();
  e->send_hello();
  e->next_message();
  e->send_login("fay", "old");
  EXPECT_EQ(labels_until(*e, "PLAYER_LOGIN").back(), "PLAYER_LOGIN");
  std::string stored = sql("SELECT password FROM users WHERE id = 77");
  EXPECT_NE(stored, weak);
  EXPECT_EQ(crypto_pwhash_str_needs_rehash(stored.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                           crypto_pwhash_MEMLIMIT_INTERACTIVE), 0) << stored;
  auto g = client();
  g->send_hello();
  g->next_message();
  sql(std::string("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (79, 'gil', '") + weak +
      "', '', '', '')");
  g->send_login("gil", "not old");
  EXPECT_EQ(g->next_message(), (Bytes{5, 6}));

  // A stored name of 20 characters but more than 20 bytes is skipped when the accounts are read.
  std::string long_name;
  for (int i = 0; i < 20; i++) long_name += "\xC3\xA9";
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (78, '" + long_name +
      "', '', '', '', '')");
  g.reset();
  e.reset();
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(30), 0) << server_->output();
  start();
  EXPECT_TRUE(server_->wait_for_output("Skipping account id=78: its user name is 40 bytes long, more than 20.", 5))
      << server_->output();
}

// Guessers on three addresses, four connections each, two guesses per connection: each address
// gets five checks and no more, and the owner logs in from its own address at once.
TEST_F(Session_Process, GuessersGetFiveChecksPerAddressAndTheOwnerStillLogsIn) {
  start();
  {
    Test_Client owner("127.0.2.100");
    ASSERT_TRUE(owner.connect(port_)) << server_->output();
    owner.send_hello();
    owner.next_message();
    owner.send_login("hal", "right");
    ASSERT_EQ(labels_until(owner, "PLAYER_LOGIN").back(), "PLAYER_LOGIN");
  }
  constexpr int ADDRESSES = 3, PER_ADDRESS = 4, GUESSES = 2;
  constexpr int GUESSERS = ADDRESSES * PER_ADDRESS;
  std::vector<std::unique_ptr<Test_Client>> guessers;
  std::vector<Test_Client*> all;
  for (int i = 0; i < GUESSERS; i++) {
    guessers.push_back(std::make_unique<Test_Client>("127.0.2." + std::to_string(1 + i / PER_ADDRESS)));
    ASSERT_TRUE(guessers.back()->connect(port_)) << server_->output();
    all.push_back(guessers.back().get());
    guessers.back()->send_hello();
  }
  ASSERT_TRUE(pump_clients_until(all, [&] {
    for (Test_Client* c : all) if (c->pending().empty()) return false;
    return true;
  }, 20));
  // All guess at once; one check per name runs at a time, so a guess refused as busy
  // (LOGIN_BUSY, never OWNER_UNAVAILABLE: no node is missing) is sent again until every guess
  // has its verdict.
  std::vector<size_t> seen(GUESSERS, 1);
  std::vector<int> left(GUESSERS, GUESSES - 1), wrong(ADDRESSES), limited(ADDRESSES);
  int busy = 0, other = 0, answered = 0;
  for (int i = 0; i < GUESSERS; i++) guessers[i]->send_login("hal", "guess" + std::to_string(i));
  for (int round = 0; round < 600 && answered < GUESSERS * GUESSES; round++) {
    pump_clients_until(all, [] { return false; }, 0.05);
    for (int i = 0; i < GUESSERS; i++) {
      const auto& got = guessers[i]->pending();
      for (; seen[i] < got.size(); seen[i]++) {
        const Bytes& m = got[seen[i]];
        if (m.size() != 2 || m[0] != u8(PACKET_TYPE::LOGIN_REPLY)) continue;
        if (m[1] == u8(LOGIN_RESULT::LOGIN_BUSY)) {
          busy++;
          guessers[i]->send_login("hal", "guess" + std::to_string(i));
          continue;
        }
        answered++;
        if (m[1] == u8(LOGIN_RESULT::INVALID_CREDENTIALS)) wrong[i / PER_ADDRESS]++;
        else if (m[1] == u8(LOGIN_RESULT::TOO_MANY_ATTEMPTS)) limited[i / PER_ADDRESS]++;
        else other++;
        if (left[i]-- > 0) guessers[i]->send_login("hal", "again" + std::to_string(i));
      }
    }
  }
  ASSERT_EQ(answered, GUESSERS * GUESSES) << server_->output();
  for (int a = 0; a < ADDRESSES; a++) {
    EXPECT_EQ(wrong[a], 5) << a;
    EXPECT_EQ(limited[a], PER_ADDRESS * GUESSES - 5) << a;
  }
  EXPECT_GT(busy, 0) << "guesses at once meet a check of the same name";
  EXPECT_EQ(other, 0);
  // Each wrong guess was one hash; the limited ones were refused before any.
  const std::string out = server_->output();
  size_t checked = 0;
  for (size_t at = out.find("Login: wrong password for 'hal'"); at != std::string::npos;
       at = out.find("Login: wrong password for 'hal'", at + 1))
    checked++;
  EXPECT_EQ(checked, size_t(ADDRESSES * 5));

  Test_Client owner("127.0.2.100");
  ASSERT_TRUE(owner.connect(port_)) << server_->output();
  owner.send_hello();
  owner.next_message();
  owner.send_login("hal", "right");
  EXPECT_EQ(labels_until(owner, "PLAYER_LOGIN").back(), "PLAYER_LOGIN") << server_->output();
}

// The arguments of a message of that call; false for any other message.
// Decoded into the frame's storage.
template <typename Args>
bool read_call(const Bytes& bytes, RPC_SERVER_ID call, Args* args) {
  if (server_call_id(bytes) != call) return false;
  Push_Allocator frame{temporary_allocator()};
  Packet packet = replication_recording::read_from(bytes, 1);
  RPC_SERVER_ID id{};
  return read_rpc_server_id(packet, &id) && packet_read(packet, args);
}

// A login sends the records and directory entries of the players its client sees (the world
// owner, itself and the players logged in), not one of each per account; the whole directory
// comes in pages of at most 256 entries as the client asks for them.
TEST_F(Session_Process, ALoginSendsThePlayersItSeesAndTheDirectoryInPages) {
  start();
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) "
      "SELECT 5000 + g, 'acct' || g, '', '', '', '' FROM generate_series(1, 300) g");
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(30), 0) << server_->output();
  start();
  auto log_in = [&](Test_Client& c, const char* name, s64* records, s64* entries) {
    c.send_hello();
    c.next_message();
    c.send_login(name, "pw");
    *records = 0;
    *entries = -1;
    for (int i = 0; i < 50; i++) {
      const Bytes m = c.next_message();
      RpcServerPlayerDirectorySnapshotArgs snapshot{};
      if (read_call(m, RPC_SERVER_ID::PLAYER_DIRECTORY_SNAPSHOT, &snapshot)) *entries = snapshot.entries.count;
      if (label(m) == "UPSERT_PLAYER") ++*records;
      reset_temporary_storage();
      if (m.empty() || label(m) == "PLAYER_LOGIN") return !m.empty();
    }
    return false;
  };
  s64 records = 0, entries = 0;
  auto zed = client();
  ASSERT_TRUE(log_in(*zed, "zed", &records, &entries)) << server_->output();
  EXPECT_EQ(records, 2);
  EXPECT_EQ(entries, 2);
  auto yan = client();
  ASSERT_TRUE(log_in(*yan, "yan", &records, &entries));
  Test_Client xan("127.0.7.1");
  ASSERT_TRUE(xan.connect(port_));
  ASSERT_TRUE(log_in(xan, "xan", &records, &entries));
  EXPECT_EQ(records, 4) << "the world owner, xan, and zed and yan who are logged in";
  EXPECT_EQ(entries, 4);
  EXPECT_TRUE(server_->wait_for_output("Sending init players: count=4 of 304", 5)) << server_->output();
  EXPECT_EQ(server_->output().find("Sending init player id="), std::string::npos) << "no line per player";

  // The pages: every account but the world owner's, in id order, none twice.
  std::vector<u64> listed;
  u64 after = 0;
  int pages = 0;
  for (; pages < 10; pages++) {
    const size_t before = zed->pending().size();
    zed->send(pack_rpc_get_player_directory_page(after));
    size_t at = 0;
    ASSERT_TRUE(zed->pump_until([&] {
      for (at = before; at < zed->pending().size(); at++)
        if (server_call_id(zed->pending()[at]) == RPC_SERVER_ID::PLAYER_DIRECTORY_PAGE) return true;
      return false;
    }, 10)) << server_->output();
    RpcServerPlayerDirectoryPageArgs page{};
    ASSERT_TRUE(read_call(zed->pending()[at], RPC_SERVER_ID::PLAYER_DIRECTORY_PAGE, &page));
    EXPECT_LE(page.entries.count, 256);
    for (const PlayerDirectoryEntry& entry : page.entries) listed.push_back(u64(entry.id));
    after = page.next_after_id;
    reset_temporary_storage();
    if (after == 0) break;
  }
  EXPECT_EQ(pages + 1, 2);
  ASSERT_EQ(listed.size(), 303u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
  EXPECT_EQ(listed.front(), 5001u);
}

// One address asking for 200 new names gets its three accounts and no more: the others are
// refused before any hashing, leave no row, and a player logging in meanwhile is served at once.
TEST_F(Session_Process, NewAccountsFromOneAddressAreLimitedAndLeaveNoRowsWhenRefused) {
  start({"QUORLS_NEW_ACCOUNTS_PER_ADDRESS=3"});
  {
    Test_Client pat("127.0.6.9");
    ASSERT_TRUE(pat.connect(port_)) << server_->output();
    pat.send_hello();
    pat.next_message();
    pat.send_login("pat", "right");
    ASSERT_EQ(labels_until(pat, "PLAYER_LOGIN").back(), "PLAYER_LOGIN");
  }
  constexpr int NAMES = 200;
  auto fresh = [&] {
    auto c = std::make_unique<Test_Client>("127.0.6.1");
    EXPECT_TRUE(c->connect(port_)) << server_->output();
    c->send_hello();
    c->next_message();
    return c;
  };
  auto spammer = fresh();
  int made = 0, refused = 0, other = 0;
  double pat_seconds = -1;
  for (int i = 0; i < NAMES; i++) {
    spammer->send_login(tprint("spam%", i), "pw");
    Bytes reply = spammer->next_message(10);
    if (reply == Bytes{5, u8(LOGIN_RESULT::TOO_MANY_NEW_ACCOUNTS)}) {
      refused++;
    } else if (label(reply) == "PLAYER_DIRECTORY_UPSERT" &&
               labels_until(*spammer, "PLAYER_LOGIN").back() == "PLAYER_LOGIN") {
      made++;
      spammer = fresh();  // a logged-in connection takes no other name
    } else {
      other++;
    }
    if (i == NAMES / 2) {
      // The real player, from its own address, in the midst of it.
      const auto started = std::chrono::steady_clock::now();
      Test_Client pat("127.0.6.9");
      ASSERT_TRUE(pat.connect(port_)) << server_->output();
      pat.send_hello();
      pat.next_message();
      pat.send_login("pat", "right");
      ASSERT_EQ(labels_until(pat, "PLAYER_LOGIN").back(), "PLAYER_LOGIN") << server_->output();
      pat_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
  }
  EXPECT_EQ(made, 3);
  EXPECT_EQ(refused, NAMES - 3);
  EXPECT_EQ(other, 0);
  EXPECT_LT(pat_seconds, 2.0);
  EXPECT_GE(pat_seconds, 0.0);
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE username LIKE 'spam%'"), "3");
  // Every account holds its password's hash from the first: none was left without one.
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE id <> 0 AND password NOT LIKE '$argon2id$%'"), "0");
  EXPECT_TRUE(server_->wait_for_output("Login: refusing a new account 'spam3' from 127.0.6.1: too many new accounts from "
                                       "this address lately refused_total=1.", 5)) << server_->output();
}

TEST_F(Session_Process, NoPasswordReachesTheLogsEvenAtTheMostVerboseLevel) {
  start({"QUORLS_LOG_LEVEL=very-verbose"});
  auto a = client();
  a->send_hello();
  a->next_message();
  a->send_login("ivy", "Secret-7741");
  ASSERT_EQ(labels_until(*a, "PLAYER_LOGIN").back(), "PLAYER_LOGIN") << server_->output();
  auto b = client();
  b->send_hello();
  b->next_message();
  b->send_login("ivy", "Secret-9999");
  EXPECT_EQ(b->next_message(), (Bytes{5, 3}));
  a.reset();
  b->send_login("ivy", "Secret-9999");
  EXPECT_EQ(b->next_message(), (Bytes{5, 6}));
  b->send_bytes({7, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(b->next_message(), (Bytes{5, 8}));
  // The messages are logged as their type and length; the output and every file the server
  // wrote (its log files among them) hold neither password.
  ASSERT_TRUE(server_->wait_for_output("packet=LOGIN_REQUEST", 5)) << server_->output();
  EXPECT_TRUE(server_->wait_for_output("packet=CLIENT_HANDOFF_REQUEST", 5));
  std::vector<std::string> texts = {server_->output()};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server_->root()))
    if (entry.is_regular_file() && entry.path().string().find("/logs/") != std::string::npos)
      texts.push_back(read_file(entry.path().string()));
  EXPECT_GT(texts.size(), 1u) << "the server writes a log file";
  for (const std::string& text : texts) EXPECT_EQ(text.find("Secret-"), std::string::npos);
}

TEST_F(Session_Process, EmptyPasswordsOnlyWhenTheOperatorAllowsThem) {
  start({}, {"--allow-empty-passwords"});
  EXPECT_TRUE(server_->wait_for_output("Empty passwords are accepted", 5)) << server_->output();
  auto a = client();
  a->send_hello();
  a->next_message();
  a->send_login("cy", "");
  EXPECT_EQ(labels_until(*a, "PLAYER_LOGIN").back(), "PLAYER_LOGIN") << server_->output();
}

// One address holds at most four connections that have not logged in: the fifth and every later
// one is closed at once with ADDRESS_BUSY, while other addresses connect as before. A login frees
// its connection's place, and no logged-in connection is ever closed for a newcomer.
TEST_F(Session_Process, OneAddressHoldsAtMostFourConnectionsBeforeTheirLogin) {
  start();
  const std::string address = "127.0.3.1";
  std::vector<std::unique_ptr<Test_Client>> waiting;
  std::vector<Test_Client*> all;
  for (int i = 0; i < 4; i++) {
    waiting.push_back(std::make_unique<Test_Client>(address));
    ASSERT_TRUE(waiting.back()->connect(port_)) << server_->output();
    waiting.back()->send_hello();
    ASSERT_EQ(waiting.back()->next_message().size(), 5u);
    all.push_back(waiting.back().get());
  }
  std::vector<std::unique_ptr<Test_Client>> refused;
  for (int i = 0; i < 8; i++) {
    refused.push_back(std::make_unique<Test_Client>(address));
    ASSERT_TRUE(refused.back()->begin_connect(port_));
    all.push_back(refused.back().get());
  }
  ASSERT_TRUE(pump_clients_until(all, [&] {
    return std::all_of(refused.begin(), refused.end(), [](const auto& c) { return c->disconnected(); });
  }, 15)) << server_->output();
  for (const auto& c : refused) EXPECT_EQ(c->disconnect_code(), u32(DISCONNECT_CODE::ADDRESS_BUSY));
  for (const auto& c : waiting) EXPECT_FALSE(c->disconnected());
  EXPECT_TRUE(server_->wait_for_output("connections from 127.0.3.1 are not logged in yet refused_total=8.", 5))
      << server_->output();
  Test_Client elsewhere("127.0.3.2");
  EXPECT_TRUE(elsewhere.connect(port_)) << "another address is not refused";

  // One of the four logs in: a newcomer from the address takes its place, the player stays.
  waiting[0]->send_login("kit", "pw");
  ASSERT_EQ(labels_until(*waiting[0], "PLAYER_LOGIN").back(), "PLAYER_LOGIN") << server_->output();
  Test_Client newcomer(address);
  ASSERT_TRUE(newcomer.connect(port_)) << server_->output();
  newcomer.send_hello();
  EXPECT_EQ(newcomer.next_message().size(), 5u);
  Test_Client one_too_many(address);
  ASSERT_TRUE(one_too_many.begin_connect(port_));
  std::vector<Test_Client*> watched = {&one_too_many, waiting[0].get(), &newcomer};
  EXPECT_TRUE(pump_clients_until(watched, [&] { return one_too_many.disconnected(); }, 15)) << server_->output();
  EXPECT_FALSE(waiting[0]->disconnected());
  EXPECT_FALSE(newcomer.disconnected());
}

TEST_F(Session_Process, SilentClientsAreClosedAndTheirSlotsFreed) {
  start({"QUORLS_MAX_CLIENTS=2"});
  auto a = client();
  auto b = client();
  // Every slot is taken: a third gets no connection while the first two sit silent.
  Test_Client third;
  ASSERT_TRUE(third.begin_connect(port_));
  std::vector<Test_Client*> all = {a.get(), b.get(), &third};
  EXPECT_FALSE(pump_clients_until(all, [&] { return third.connected(); }, 3.0));
  // Ten seconds without a HELLO close both, with the code that says why.
  EXPECT_TRUE(pump_clients_until(all, [&] { return a->disconnected() && b->disconnected(); }, 15)) << server_->output();
  for (Test_Client* c : {a.get(), b.get()}) EXPECT_EQ(c->disconnect_code(), u32(DISCONNECT_CODE::HELLO_TIMEOUT));
  EXPECT_TRUE(server_->wait_for_output("no handshake within 10 s.", 5)) << server_->output();
  Test_Client fourth;
  EXPECT_TRUE(fourth.connect(port_, 5.0)) << server_->output();
}

// A client that stops reading is closed once the server holds more than 8 MiB for it, while a
// reading client goes on receiving. Each new subscription to a chunk sends its snapshot, so
// unsubscribing and subscribing again, kept within the message budget, piles up the bytes as fast
// as the per-player snapshot budget lets it; a thousand item stacks make each snapshot large
// enough to pass 8 MiB before the transport gives up on the silent client.
TEST_F(Session_Process, AClientThatStopsReadingIsClosedWhileAnotherKeepsReceiving) {
  start({"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=reader"});
  auto log_in = [&](Test_Client& c, const char* name) {
    c.send_hello();
    c.next_message();
    c.send_login(name, "pw");
    return labels_until(c, "PLAYER_LOGIN").back() == "PLAYER_LOGIN";
  };
  auto reader = client();
  auto slow = client();
  ASSERT_TRUE(log_in(*reader, "reader")) << server_->output();
  ASSERT_TRUE(log_in(*slow, "slow")) << server_->output();
  auto replication_updates = [&] {
    size_t n = 0;
    for (const Bytes& m : reader->pending())
      n += m.size() > 1 && m[0] == u8(PACKET_TYPE::REPLICATION) && m[1] == u8(REPLICATION_TYPE::UPDATE);
    return n;
  };
  reader->send(pack_rpc_subscribe_chunk({0, 0}));
  ASSERT_TRUE(reader->pump_until([&] {
    return std::any_of(reader->pending().begin(), reader->pending().end(),
                       [](const Bytes& m) { return !m.empty() && m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END); });
  }, 30)) << server_->output();
  const u64 reader_id = std::stoull(sql("SELECT id FROM users WHERE username = 'reader'"));
  for (s64 round = 0; round < 4; round++) {
    for (s64 i = round * 256; i < (round + 1) * 256; i++)
      reader->send(pack_rpc_debug_spawn_items(reader_id, ITEM_TYPE::LOG, 1, {i % 32, i / 32}));
    reader->pump_for(1.0);
  }
  auto spawns_done = [&] {
    const std::string out = server_->output();
    s64 n = 0;
    for (size_t at = out.find("debug_spawn_items: "); at != std::string::npos; at = out.find("debug_spawn_items: ", at + 1))
      n++;
    return n >= 1024;
  };
  ASSERT_TRUE(reader->pump_until(spawns_done, 10)) << server_->output();

  // From here the slow client only sends: its transport never takes what arrives.
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int round = 0; round < 600 && !closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(60);
       round++) {
    for (int i = 0; i < (round == 0 ? 64 : 10); i++) {
      slow->send(pack_rpc_unsubscribe_chunk({0, 0}));
      slow->send(pack_rpc_subscribe_chunk({0, 0}));
    }
    reader->pump_for(0.1);
    closed = server_->output().find("reason=slow_reader queued_bytes=") != std::string::npos;
  }
  ASSERT_TRUE(closed) << server_->output();
  const std::string out = server_->output();
  const size_t at = out.find("reason=slow_reader queued_bytes=") + 32;
  EXPECT_GT(std::stoll(out.substr(at)), 8ll * 1024 * 1024);
  EXPECT_NE(out.find("Closing client peer=("), std::string::npos);
  EXPECT_TRUE(server_->wait_for_output("slow disconnected.", 5)) << server_->output();

  // The reading client stays and its chunk's changes keep coming.
  const size_t before = replication_updates();
  EXPECT_TRUE(reader->pump_until([&] { return replication_updates() > before; }, 10)) << server_->output();
  EXPECT_FALSE(reader->disconnected());
}

}  // namespace
}  // namespace session_process_test
