// One frame's routed commands behind one barrier (see routed_command_batch.h).
// State: main thread only.
#include "targets/server/adapters/cross_node/routed_command_batch.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/log/log.h"
#include "game/domain/game_commands.h"
#include "game/domain/players.h"
#include "targets/server/adapters/calls/call_queries.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

namespace routed_command_batch {

// A command whose owner the origin reads from the store.
struct Origin_Entry {
  u64 actor_id = 0;
  u64 request_id = 0;
  GameCommand command{};
  vec2l target{};
  bool has_target = false;
};

// A forwarded command waiting for its sender's lease. The node is kept by id: the node table
// may move its records while the batch is open.
struct Receiver_Entry {
  std::string node_id;
  RpcNodeGameCommandArgs args{};
  bool acceptable = false;
};

s64 batch_depth = 0;  // batches opened inside an open one close with it
std::vector<Origin_Entry> origin_entries;
std::vector<Receiver_Entry> receiver_entries;

vec2l chunk_of_tile(vec2l tile) { return {tile.x >> 5, tile.y >> 5}; }

bool usable(const Server_Unit_Authority& read) {
  return read.ok && read.found && !read.owner_node_id.empty() && read.lease_active;
}

// The reads of every collected command: its target's chunk or creature, and a trade run's
// exchange chunk. Each row answers as the command's own read would have; a barrier that did not
// begin fails them all without a log line, a failed statement or resume with the single reads'
// lines.
struct Origin_Reads {
  std::vector<Db_Simulation_Unit_Authority> chunks;
  std::vector<Db_Simulation_Unit_Authority> creatures;
};

void route_origin_entries(std::vector<Origin_Entry>& entries) {
  std::vector<chunk_key> chunk_keys;
  std::vector<vec2l> chunks;  // the same, as the single read's log line prints them
  std::vector<u64> creature_ids;
  std::vector<std::pair<s64, s64>> read_at(entries.size(), {-1, -1});  // target read, exchange read
  for (size_t i = 0; i < entries.size(); i++) {
    const Origin_Entry& e = entries[i];
    if (e.has_target) {
      const vec2l c = chunk_of_tile(e.target);
      read_at[i].first = s64(chunk_keys.size());
      chunk_keys.push_back(make_chunk_key(c.x, c.y));
      chunks.push_back(c);
    } else {
      read_at[i].first = s64(creature_ids.size());
      creature_ids.push_back(game_command_creature_id(e.command));
    }
    if (e.command.type == GameCommandType::SEND_TRADE_RUN) {
      const vec2l c = chunk_of_tile(e.command.send_trade_run.exchange_pos);
      read_at[i].second = s64(chunk_keys.size());
      chunk_keys.push_back(make_chunk_key(c.x, c.y));
      chunks.push_back(c);
    }
  }
  Origin_Reads reads;
  std::string error;
  const bool done = server_sync_call("routed command authority reads", error, [&] {
    if (!chunk_keys.empty()) reads.chunks = db_read_simulation_unit_authorities(server_database, chunk_keys).rows;
    if (!creature_ids.empty()) {
      reads.creatures = db_read_entity_simulation_unit_authorities(server_database, creature_ids).rows;
    }
  });
  const bool barrier_failed = !done && error.empty();
  reads.chunks.resize(chunk_keys.size());
  reads.creatures.resize(creature_ids.size());
  // A resume that failed fails every read, as it fails a single one.
  if (!done && !barrier_failed) {
    for (Db_Simulation_Unit_Authority& row : reads.chunks) row.error = error;
    for (Db_Simulation_Unit_Authority& row : reads.creatures) row.error = error;
  }
  auto read_of = [&](bool chunk, s64 at) {
    if (barrier_failed) return Server_Unit_Authority{};
    const Db_Simulation_Unit_Authority& row = chunk ? reads.chunks[size_t(at)] : reads.creatures[size_t(at)];
    if (!row.error.empty()) {
      if (chunk) {
        log_error(Log_Subsystem::DATABASE, "SimulationUnit authority read failed key=%: %", chunks[size_t(at)],
                  row.error);
      } else {
        log_error(Log_Subsystem::DATABASE, "Entity command authority read failed id=%: %", creature_ids[size_t(at)],
                  row.error);
      }
    }
    return server_unit_authority_of_row(row);
  };
  for (size_t i = 0; i < entries.size(); i++) {
    const Origin_Entry& e = entries[i];
    AuthenticatedGameCommand command{};
    command.actor_id = e.actor_id;
    command.request_id = e.request_id;
    command.command = e.command;
    const Server_Unit_Authority owner = read_of(e.has_target, read_at[i].first);
    Server_Unit_Authority exchange;
    // A single trade run reads its exchange only once its cart's owner is usable.
    if (read_at[i].second >= 0 && usable(owner)) exchange = read_of(true, read_at[i].second);
    const Command_Routing routing = server_route_command_by_authority(command, owner, exchange);
    if (routing.accepted) continue;
    // The call that submitted it was told it was taken; a refused exchange action is answered
    // here as that call answers a refusal.
    if (game_command_is_exchange_action(e.command.type)) {
      const Game_Command_Exchange_Target target = game_command_exchange_target(e.command);
      send_exchange_action_result(get_player(e.actor_id), target.pos, target.id, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    }
  }
}

// A sender's lease as the store confirmed it in this frame: within one frame the answer is taken
// as the same, so a sender whose commands arrive in several batches of a frame is read once.
struct Lease {
  std::string node_id;
  u64 token = 0;
  bool asked = false;  // read in the current flush
  Db_Result<bool> ready;
  bool answered = false;  // the store answered (and the writer resumed)
};
std::vector<Lease> frame_leases;

Lease* lease_of(std::string_view node_id, u64 token) {
  for (Lease& l : frame_leases) {
    if (l.node_id == node_id && l.token == token) return &l;
  }
  return nullptr;
}

// Each sender's lease is read once for all its commands of the frame.
void check_receiver_entries(std::vector<Receiver_Entry>& entries) {
  bool to_read = false;
  for (const Receiver_Entry& e : entries) {
    if (lease_of(e.node_id, e.args.source_lease_token)) continue;
    frame_leases.push_back({e.node_id, e.args.source_lease_token, true, {}, false});
    to_read = true;
  }
  if (to_read) {
    std::string error;
    const bool resumed = server_sync_call("routed command source leases", error, [&] {
      for (Lease& l : frame_leases) {
        if (l.asked) l.ready = db_game_node_simulation_ready(server_database, l.node_id, l.token);
      }
    });
    for (Lease& l : frame_leases) {
      if (!l.asked) continue;
      l.answered = resumed && l.ready.ok;
      l.asked = false;
    }
    // An answer the store did not give is asked again by the next batch.
    std::erase_if(frame_leases, [](const Lease& l) { return !l.answered; });
  }
  for (const Receiver_Entry& e : entries) {
    const Lease* lease = lease_of(e.node_id, e.args.source_lease_token);
    const bool ready = lease && lease->ready.value;
    // A record gone since the call arrived has nobody to queue for or answer.
    ServerNode* node = server_node_find_by_id(e.node_id);
    server_finish_node_game_command(node, e.args, node && ready && e.acceptable);
  }
}

}  // namespace routed_command_batch

void server_begin_routed_command_frame() { routed_command_batch::frame_leases.clear(); }

void server_begin_routed_command_batch() { routed_command_batch::batch_depth++; }

void server_end_routed_command_batch() {
  using namespace routed_command_batch;
  if (batch_depth == 0 || --batch_depth > 0) return;
  server_flush_routed_commands();
}

void server_flush_routed_commands() {
  using namespace routed_command_batch;
  // Taken out first: what the flush queues passes the queue's order check again.
  std::vector<Receiver_Entry> received = std::move(receiver_entries);
  receiver_entries.clear();
  std::vector<Origin_Entry> routed = std::move(origin_entries);
  origin_entries.clear();
  if (!received.empty()) check_receiver_entries(received);
  if (!routed.empty()) route_origin_entries(routed);
}

void server_flush_routed_commands_of(u64 actor_id) {
  using namespace routed_command_batch;
  for (const Origin_Entry& e : origin_entries) {
    if (e.actor_id == actor_id) return server_flush_routed_commands();
  }
  for (const Receiver_Entry& e : receiver_entries) {
    if (e.args.actor_id == actor_id) return server_flush_routed_commands();
  }
}

bool server_collect_routed_command(const AuthenticatedGameCommand& command, vec2l target, bool has_target) {
  using namespace routed_command_batch;
  if (batch_depth == 0) return false;
  origin_entries.push_back({command.actor_id, command.request_id, command.command, target, has_target});
  return true;
}

bool server_collect_node_game_command(ServerNode* node, const RpcNodeGameCommandArgs& args, bool acceptable) {
  using namespace routed_command_batch;
  // A call without a named sender is refused at once, as before.
  if (batch_depth == 0 || !node || node->id.empty()) return false;
  receiver_entries.push_back({node->id, args, acceptable});
  return true;
}
