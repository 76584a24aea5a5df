/*
 * Runs many test clients from one thread by polling: `log_in`, `log_in_again` and `move` only open
 * connections or send the opening commands, and `drive` then services and steps the bots until all
 * are done or time runs out. `step` reads a bot's new messages, follows a hand-off through
 * `connect`, and calls `arrive` once the login after an expected hand-off succeeds. What a bot
 * still waits for lives in its own flags and lists, so a move sets them before `drive` starts.
 * `log_in` comes first, since it creates the bots the other calls use.
 */
#include "cluster/cluster_bots.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "game/world/coordinates.h"
#include "game/world/noise.h"
#include "game/world/population.h"
#include "game/world/terrain.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/cluster_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// Copies with memcpy because a field inside a packet need not be aligned. A read past the end
// gives zero, which the hand-off parser rejects as a host length.
template <typename T>
T bot_read(const Bytes& in, size_t at) {
  T value{};
  if (at + sizeof(T) <= in.size()) std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

// Free of trees, ore and bushes on grass: what the world seed also leaves alone.
bool bot_tile_clear(world_tile t) {
  return procedural_terrain_type(t) == TILE_TYPE::GRASS && world_tile_chance(t, SALT_TREE) <= TREE_CHANCE_THRESHOLD &&
         world_tile_chance(t, SALT_IRON_ORE) <= IRON_ORE_CHANCE_THRESHOLD &&
         world_tile_chance(t, SALT_BUSH) <= BUSH_CHANCE_THRESHOLD;
}

// Keeps the first reason; later calls change nothing. A failed bot counts as done in `step`, so it
// does not hold up the others, but `drive` still reports it.
void bot_fail(Cluster_Bot& bot, const std::string& why) {
  if (bot.failed) return;
  bot.failed = true;
  bot.failure = bot.name + ": " + why;
}

}  // namespace

vec2 cluster_bot_chunk_centre(vec2l chunk) {
  return vec2{f32(chunk.x * CHUNK_IN_PIXELS + CHUNK_IN_PIXELS / 2), f32(chunk.y * CHUNK_IN_PIXELS + CHUNK_IN_PIXELS / 2)};
}

Cluster_Bots::Cluster_Bots(std::map<std::string, std::string> node_of_endpoint)
    : node_of_endpoint_(std::move(node_of_endpoint)) {}

std::string Cluster_Bots::node_of(const Cluster_Bot& bot) const {
  auto found = node_of_endpoint_.find(bot.endpoint);
  return found == node_of_endpoint_.end() ? std::string() : found->second;
}

// Resets what belongs to one connection: messages read, chunks held, login state. `player`,
// `expect_handoff` and the counters survive, so `step` can tell after a hand-off whether the id
// changed and whether a move is still to be finished.
void Cluster_Bots::connect(Cluster_Bot& bot, const std::string& endpoint) {
  bot.client = std::make_unique<Test_Client>(bot.address);
  bot.endpoint = endpoint;
  bot.seen = 0;
  bot.held.clear();
  bot.logged_in = false;
  bot.waiting_reply = false;
  const size_t colon = endpoint.rfind(':');
  const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(endpoint.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535 || !bot.client->begin_connect(u16(port), endpoint.substr(0, colon)))
    bot_fail(bot, "could not connect to " + endpoint);
}

vec2l Cluster_Bots::next_wall_tile(vec2l chunk) {
  // Tiles between the seed's 2 x 2 work sites in the chunk's first rows, one per wall.
  s64& cursor = wall_cursor_[{chunk.x, chunk.y}];
  // Ten candidates per row, three tiles apart, in six rows: cursor 23 gives the offsets x = 3 * 3
  // + 2 = 11 and y = 3 * 2 + 2 = 8.
  for (; cursor < 60; cursor++) {
    const world_tile t = make_world_tile(chunk.x * CHUNK_SIDE_TILES + 3 * (cursor % 10) + 2,
                                         chunk.y * CHUNK_SIDE_TILES + 3 * (cursor / 10) + 2);
    if (bot_tile_clear(t)) {
      cursor++;
      return vec2l{t.x, t.y};
    }
  }
  return vec2l{chunk.x * CHUNK_SIDE_TILES, chunk.y * CHUNK_SIDE_TILES};
}

// At the camera's new node: the command first, then the chunks.
void Cluster_Bots::arrive(Cluster_Bot& bot, bool handed_off) {
  const vec2l tile = bot.chosen_wall ? bot.wall : next_wall_tile(bot.target);
  bot.client->send(pack_rpc_place_block(tile, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE));
  walls_.push_back({bot.player, tile, handed_off});
  bot.awaiting_snapshots.clear();
  auto subscribe = [&](vec2l key) {
    // When a move stays in the same chunk, target and previous are equal and the second call stops
    // here. Awaiting a snapshot that is not sent again would keep the bot from finishing.
    for (vec2l held : bot.held)
      if (held.x == key.x && held.y == key.y) return;
    bot.held.push_back(key);
    bot.awaiting_snapshots.push_back(key);
    bot.client->send(pack_rpc_subscribe_chunk(key));
  };
  subscribe(bot.target);
  if (bot.has_previous) subscribe(bot.previous);
  bot.expect_handoff = false;
}

bool Cluster_Bots::step(Cluster_Bot& bot) {
  if (bot.failed) return true;
  Test_Client& client = *bot.client;
  if (!client.connected()) {
    if (client.disconnected()) bot_fail(bot, "the connection to " + bot.endpoint + " ended before it was made");
    return bot.failed;
  }
  for (; bot.seen < client.pending().size(); bot.seen++) {
    const Bytes& m = client.pending()[bot.seen];
    if (m.empty()) continue;
    if (m[0] == u8(PACKET_TYPE::LOGIN_REPLY) && m.size() >= 2) {
      bot.waiting_reply = false;
      if (m[1] == u8(LOGIN_RESULT::OK)) {
        const u64 id = bot_read<u64>(m, 2);
        if (bot.player == 0) bot.player = id;
        if (id != bot.player) bot.player_changes++;
        bot.logged_in = true;
        if (bot.expect_handoff) arrive(bot, true);
      } else {
        if (m[1] == u8(LOGIN_RESULT::OWNER_UNAVAILABLE)) bot.owner_unavailable++;
        bot_fail(bot, "login refused with result " + std::to_string(m[1]) + " on " + bot.endpoint);
        return true;
      }
    } else if (m[0] == u8(PACKET_TYPE::CLIENT_HANDOFF)) {
      const s64 count = bot_read<s64>(m, 1);
      // Type 1 byte, host length 8, the host, port 2, token 8: a 9-character host makes 28 bytes,
      // with the port at 18 and the token at 20.
      if (count <= 0 || m.size() != size_t(1 + 8 + count + 2 + 8)) {
        bot_fail(bot, "a malformed CLIENT_HANDOFF");
        return true;
      }
      const std::string host(m.begin() + 9, m.begin() + 9 + count);
      const u16 port = bot_read<u16>(m, size_t(9 + count));
      const u64 token = bot_read<u64>(m, size_t(9 + count + 2));
      if (bot.logged_in && !bot.expect_handoff) bot.unexpected_handoffs++;
      // Kept rather than destroyed: `drive` waits for the old node to end this connection and
      // counts it when it does.
      bot.closing = std::move(bot.client);
      connect(bot, host + ":" + std::to_string(port));
      bot.handoffs++;
      bot.token = token;
      // Leaves at once: `client` still refers to the old connection, while `bot.seen` already
      // counts for the new one.
      return bot.failed;
    } else if (m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END) && m.size() >= 17) {
      const vec2l key{bot_read<s64>(m, 1), bot_read<s64>(m, 9)};
      for (size_t i = 0; i < bot.awaiting_snapshots.size(); i++) {
        if (bot.awaiting_snapshots[i].x == key.x && bot.awaiting_snapshots[i].y == key.y) {
          bot.awaiting_snapshots.erase(bot.awaiting_snapshots.begin() + s64(i));
          bot.snapshots++;
          break;
        }
      }
    }
  }
  // A fresh connection: the handshake, then the password or the token.
  if (!bot.logged_in && !bot.waiting_reply) {
    client.send_hello();
    if (bot.token != 0) {
      Packet request;
      packet_write(request, PACKET_TYPE::CLIENT_HANDOFF_REQUEST);
      packet_write(request, ClientHandoffRequest{bot.token});
      client.send(request);
      // A token is presented once; the next fresh connection logs in by password unless another
      // hand-off sets a new one.
      bot.token = 0;
    } else {
      client.send_login(bot.name, "pw");
    }
    bot.waiting_reply = true;
  }
  return bot.logged_in && !bot.waiting_reply && !bot.expect_handoff && bot.awaiting_snapshots.empty() && !bot.closing;
}

bool Cluster_Bots::drive(double seconds) {
  const double ends = cluster_now() + seconds;
  // The pass limit is a second bound: with 2 ms of sleep each, a million passes take at least 2000
  // s, so a shorter `seconds` ends the wait first.
  for (int pass = 0; pass < 1000000; pass++) {
    bool all_done = true;
    for (Cluster_Bot& bot : bots_) {
      if (bot.client) bot.client->service(0);
      if (bot.closing) {
        bot.closing->service(0);
        if (bot.closing->disconnected()) {
          bot.dropped_by_source++;
          bot.closing.reset();
        }
      }
      if (!step(bot)) all_done = false;
    }
    if (all_done) break;
    if (cluster_now() >= ends) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  error_.clear();
  for (Cluster_Bot& bot : bots_) {
    if (bot.failed) {
      error_ += bot.failure + "\n";
    } else if (!step(bot)) {
      error_ += bot.name + ": not done on " + bot.endpoint + (bot.logged_in ? "" : " (no session)") +
                (bot.expect_handoff ? " (no hand-off)" : "") +
                (bot.awaiting_snapshots.empty() ? "" : " (snapshots missing)") +
                (bot.closing ? " (the source kept the old connection)" : "") + "\n";
    }
  }
  return error_.empty();
}

bool Cluster_Bots::log_in(s64 count, const std::vector<std::string>& first_endpoints, double seconds) {
  bots_.clear();
  bots_.resize(size_t(count));
  for (s64 i = 0; i < count; i++) {
    Cluster_Bot& bot = bots_[size_t(i)];
    bot.index = i;
    bot.name = i < 10 ? "player0" + std::to_string(i) : "player" + std::to_string(i);
    // Each bot from an address of its own: a server caps the connections per address.
    bot.address = "127.0.1." + std::to_string(i + 1);
    connect(bot, first_endpoints[size_t(i) % first_endpoints.size()]);
  }
  return drive(seconds);
}

bool Cluster_Bots::log_in_again(const std::vector<s64>& indices, const std::vector<std::string>& first_endpoints,
                                double seconds) {
  for (size_t k = 0; k < indices.size(); k++) {
    Cluster_Bot& bot = bots_[size_t(indices[k])];
    bot.closing.reset();
    // An unfinished move is abandoned: were this still true, the login reply would make `step`
    // call `arrive` and place a wall. With the token at 0 as well, the bot logs in by password.
    bot.expect_handoff = false;
    bot.awaiting_snapshots.clear();
    bot.token = 0;
    connect(bot, first_endpoints[k % first_endpoints.size()]);
  }
  return drive(seconds);
}

// Needs an entry in `targets` and `owners` for every bot index. `wall_tiles` may be shorter; bots
// beyond its end pick their own tile.
bool Cluster_Bots::move(const std::vector<vec2l>& targets, const std::vector<std::string>& owners, double seconds,
                        const std::vector<vec2l>& wall_tiles) {
  for (Cluster_Bot& bot : bots_) {
    if (bot.failed) continue;
    const size_t i = size_t(bot.index);
    bot.chosen_wall = i < wall_tiles.size();
    if (bot.chosen_wall) bot.wall = wall_tiles[i];
    bot.previous = bot.target;
    // Before the first move `target` holds only its default, not a chunk the bot came from.
    bot.has_previous = bot.moves > 0;
    bot.moves++;
    bot.target = targets[i];
    bot.expect_handoff = owners[i] != node_of(bot);
    bot.client->send(pack_rpc_route_camera(cluster_bot_chunk_centre(bot.target)));
    // Without a hand-off no login reply will trigger `arrive`, so it runs here.
    if (!bot.expect_handoff) arrive(bot, false);
  }
  return drive(seconds);
}
