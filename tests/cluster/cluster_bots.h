#pragma once
// Bots for the three-node cluster: test clients logged in as the seeded players ("player00" ...,
// password "pw"), each keeping one player session while it moves its camera from chunk to chunk.
// A move into another node's world is followed as the game's client follows it: CLIENT_HANDOFF,
// a new connection to the game endpoint it names (host and port), HELLO, CLIENT_HANDOFF_REQUEST
// with the token. Right after each arrival a bot places a wall on a clear tile of its chunk and subscribes
// its chunk again, together with the chunk it came from. Every bot runs at once: one state
// machine per bot, all driven from `run` on the test's thread, every wait bounded in time.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base.h"
#include "support/test_client/test_client.h"

// One placed wall: the bot expects exactly one live block of its own on the tile.
struct Cluster_Bot_Wall {
  u64 player = 0;
  vec2l tile{};
  bool after_handoff = false;
};

struct Cluster_Bot {
  s64 index = 0;
  std::string name;
  std::string address;  // the bot's own loopback address to connect from
  std::unique_ptr<Test_Client> client;
  std::unique_ptr<Test_Client> closing;  // the connection a hand-off left, until its node drops it
  std::string endpoint;  // the game endpoint ("host:port") of the node serving it now
  size_t seen = 0;   // messages of `client` already read
  u64 player = 0;    // 0 until the first LOGIN_REPLY OK
  bool logged_in = false;
  bool failed = false;
  std::string failure;
  // The chunk it is going to and the one it came from; subscriptions still to be completed.
  vec2l target{};
  vec2l previous{};
  bool chosen_wall = false;  // the current move names the wall's tile
  vec2l wall{};
  bool has_previous = false;
  s64 moves = 0;
  std::vector<vec2l> awaiting_snapshots;
  // The chunks subscribed on the current connection: the server sends a held chunk's snapshot
  // once, so only new ones are subscribed and awaited.
  std::vector<vec2l> held;
  bool expect_handoff = false;  // the current move waits for a hand-off and the login after it
  u64 token = 0;               // the hand-off token to present on the new connection
  bool waiting_reply = false;  // a LOGIN or CLIENT_HANDOFF_REQUEST was sent and not answered
  s64 handoffs = 0;            // arrivals by token
  s64 dropped_by_source = 0;   // connections the source node ended after its CLIENT_HANDOFF
  s64 player_changes = 0;      // a LOGIN_REPLY OK naming another player than the first
  s64 owner_unavailable = 0;   // LOGIN_REPLY OWNER_UNAVAILABLE seen
  s64 unexpected_handoffs = 0; // CLIENT_HANDOFF when the camera stayed on its node
  s64 snapshots = 0;           // CHUNK_SNAPSHOT_END of a chunk it subscribed
};

class Cluster_Bots {
 public:
  // The node id of each game endpoint ("127.0.0.1:40123" -> "a" ...).
  explicit Cluster_Bots(std::map<std::string, std::string> node_of_endpoint);

  // Logs `count` seeded players in, bot i on the node at `first_endpoints[i % size]`; a bot whose
  // saved camera lies on another node is handed off there. False with `error()` when a bot
  // did not get its session within the time.
  bool log_in(s64 count, const std::vector<std::string>& first_endpoints, double seconds);

  // The bots `indices`, whose node ended, log in again on fresh connections, bot k of the list
  // on the node at `first_endpoints[k % size]`; one whose saved camera lies on another node is
  // handed off there. False with `error()` when one did not get its session within the time.
  bool log_in_again(const std::vector<s64>& indices, const std::vector<std::string>& first_endpoints, double seconds);

  // One move for every bot at once: bot i moves its camera to `targets[i]` (a chunk key) whose
  // owner is `owners[i]`; each expects a hand-off exactly when the owner is not the node
  // serving it. Waits until every bot arrived, placed its wall and got both subscriptions'
  // snapshots; false with `error()` when one did not within the time. With `wall_tiles`, bot i
  // places its wall on `wall_tiles[i]` instead of a clear tile of its own choosing.
  bool move(const std::vector<vec2l>& targets, const std::vector<std::string>& owners, double seconds,
            const std::vector<vec2l>& wall_tiles = {});

  // The node id serving the bot now.
  std::string node_of(const Cluster_Bot& bot) const;
  std::vector<Cluster_Bot>& bots() { return bots_; }
  const std::vector<Cluster_Bot_Wall>& walls() const { return walls_; }
  const std::string& error() const { return error_; }

 private:
  void connect(Cluster_Bot& bot, const std::string& endpoint);
  // Reads the bot's new messages and advances its state; true when it has nothing left to do.
  bool step(Cluster_Bot& bot);
  // Right after arriving at its target: the wall, then the subscriptions.
  void arrive(Cluster_Bot& bot, bool handed_off);
  bool drive(double seconds);
  vec2l next_wall_tile(vec2l chunk);

  std::map<std::string, std::string> node_of_endpoint_;
  std::vector<Cluster_Bot> bots_;
  std::vector<Cluster_Bot_Wall> walls_;
  std::map<std::pair<s64, s64>, s64> wall_cursor_;  // next candidate tile by chunk
  std::string error_;
};

// The centre of a chunk in world pixels, where a bot puts its camera.
vec2 cluster_bot_chunk_centre(vec2l chunk);
