#pragma once
// A game client for tests: one connection to a server over the transport, the generated
// client-to-server senders and the generated decode of the server's remote calls. It stands in
// for the game's own client session and shares nothing with the server program but the
// declarations. State: the test's thread only.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "generated/records.h"
#include "networking/replication_objects.h"

struct Packet;
struct Socket_Host;
struct Socket_Peer;

// The context a server call's procedure gets on the client side.
struct Server_Connection {
  class Test_Client* client = nullptr;
};

class Test_Client {
 public:
  // local_address: the loopback address to connect from (127.0.0.1 to 127.255.255.254); empty
  // leaves the choice to the system. A server limits connections per address, so a test with
  // many clients spreads them over several.
  explicit Test_Client(std::string_view local_address = {});
  ~Test_Client();
  Test_Client(const Test_Client&) = delete;
  Test_Client& operator=(const Test_Client&) = delete;

  // Connects to server_host:port (a loopback address); false when no CONNECT came within the time.
  bool connect(u16 port, f64 seconds = 10.0, std::string_view server_host = "127.0.0.1");
  // Starts connecting; the CONNECT arrives while the client is pumped.
  bool begin_connect(u16 port, std::string_view server_host = "127.0.0.1");
  bool connected() const { return connected_; }
  bool disconnected() const { return disconnected_; }
  u32 disconnect_code() const { return disconnect_code_; }
  Socket_Peer* peer() const { return peer_; }

  void send_bytes(const std::vector<u8>& bytes);
  void send(const Packet& packet);
  void send_hello(u8 major = 0, u8 minor = 1, u8 patch = 14, u8 build_type = 1);
  void send_login(std::string_view name, std::string_view password);

  // Connects, says hello and logs the player in; true once the login's reply has come.
  bool log_in(u16 port, std::string_view server_host, std::string_view name, std::string_view password = "pw");

  // Services the connection until `done` holds or the time runs out; false on time-out.
  bool pump_until(const std::function<bool()>& done, f64 seconds);
  // Services the connection for the time, collecting what arrives.
  void pump_for(f64 seconds);
  // The next message not yet taken, waiting up to `seconds`; empty on time-out. Generous by
  // default: on a loaded machine, or in a sanitizer build, one password check can take seconds.
  std::vector<u8> next_message(f64 seconds = 30.0);
  // Every message received and not yet taken.
  const std::vector<std::vector<u8>>& pending() const { return received_; }
  // Takes whatever the transport holds for this client, waiting up to wait_ms for the first.
  void service(u32 wait_ms);

  // From now on applies each REPLICATION message as it arrives to the objects below (the raw
  // messages stay in pending() as well). Off by default: load tests only count bytes.
  void keep_replicated_objects() { keep_replicated_ = true; }
  // The objects the messages applied so far leave; and how many of them could not be read.
  const Replicated_Objects& replicated() const { return replicated_; }
  // Of those, the ones whose text starts with the kind ("Cart", "Quorl" ...): id -> text.
  std::map<u64, std::string> replicated_of_kind(std::string_view kind) const;
  s64 unreadable_replication_messages() const { return unreadable_replication_; }

 private:
  Socket_Host* host_ = nullptr;
  Socket_Peer* peer_ = nullptr;
  bool connected_ = false;
  bool disconnected_ = false;
  u32 disconnect_code_ = 0;
  std::vector<std::vector<u8>> received_;
  bool keep_replicated_ = false;
  Replicated_Objects replicated_;
  s64 unreadable_replication_ = 0;
};

// Services every client until `done` holds (false when the time ran out first), so that none of
// them goes silent long enough for the transport to drop it.
bool pump_clients_until(const std::vector<Test_Client*>& clients, const std::function<bool()>& done, f64 seconds);

// The call id of an RPC_EVENT message, NONE for anything else.
RPC_SERVER_ID server_call_id(const std::vector<u8>& message);
