#pragma once
// A recording audience for the replication senders: fake peers for logged-in players, chunk
// subscriptions set by the test, a transport that keeps every message, and a relay that counts
// what it forwards. Built on a simulation fixture (the plain one by default), so units, chunks
// and tasks are at hand.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_fixture.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/sessions/session_dispatch.h"

namespace replication_recording {

struct Sent_Message {
  Socket_Peer* peer = nullptr;
  std::vector<u8> bytes;
};

inline std::vector<Sent_Message> sent;
inline std::map<u64, Socket_Peer*> player_peers;
inline std::map<std::pair<s64, s64>, std::vector<u64>> local_subscribers;
inline s64 remote_subscribers_per_chunk = 0;
inline std::vector<std::vector<u8>> forwarded;

template <typename Base>
class Replication_Recording : public Base {
 protected:
  Push_Allocator temporary{temporary_allocator()};
  Socket_Peer peers[8];

  void SetUp() override {
    Base::SetUp();
    sent.clear();
    player_peers.clear();
    local_subscribers.clear();
    forwarded.clear();
    remote_subscribers_per_chunk = 0;
    session_transport.send = [](Socket_Peer* peer, const void* data, s64 size) {
      sent.push_back({peer, std::vector<u8>(static_cast<const u8*>(data), static_cast<const u8*>(data) + size)});
      return true;
    };
    replication_audience_port = default_replication_audience_port();
    replication_audience_port.player_session_peer = [](u64 player) -> Socket_Peer* {
      auto found = player_peers.find(player);
      return found == player_peers.end() ? nullptr : found->second;
    };
    replication_audience_port.active_local_subscribers = [](chunk_key key) -> const std::vector<u64>* {
      auto found = local_subscribers.find({key.x, key.y});
      return found == local_subscribers.end() ? nullptr : &found->second;
    };
    replication_audience_port.forward_to_remote_subscribers = [](chunk_key, const Packet& packet) {
      if (remote_subscribers_per_chunk > 0) forwarded.emplace_back(packet.buffer, packet.buffer + packet.writehead);
      return remote_subscribers_per_chunk;
    };
  }
  void TearDown() override {
    replication_audience_port = default_replication_audience_port();
    session_transport = default_session_transport();
    deinit_authoritative_players();
    // The world the test built while `temporary` was the current allocator lives partly in
    // temporary storage (arrays adopt the allocator current at their first growth): it is torn
    // down before that storage is released, never after.
    Base::TearDown();
    reset_temporary_storage();
  }

  // A logged-in player with a session peer of its own.
  Socket_Peer* log_in(u64 player_id) {
    Player player = make_default_player(player_id);
    player.logged_in = true;
    authoritative_players.set(player_id, player);
    Socket_Peer* peer = &peers[player_peers.size()];
    player_peers[player_id] = peer;
    return peer;
  }
  // An ACTIVE subscription of the player to the chunk, held here for this node's own chunk.
  static void subscribe(u64 player_id, s64 x, s64 y) { local_subscribers[{x, y}].push_back(player_id); }
};

using Replication_Recording_Test = Replication_Recording<Simulation_Test>;

// The messages one peer received, in order.
inline std::vector<std::vector<u8>> sent_to(const Socket_Peer* peer) {
  std::vector<std::vector<u8>> out;
  for (const Sent_Message& message : sent) {
    if (message.peer == peer) out.push_back(message.bytes);
  }
  return out;
}

// A reader over a received message from `offset` (past the header and kind byte).
inline Packet read_from(const std::vector<u8>& bytes, size_t offset) {
  Packet packet;
  init_packet_to_read(packet, bytes.data() + offset, s64(bytes.size() - offset));
  return packet;
}

template <typename T>
T read_le(const std::vector<u8>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace replication_recording
