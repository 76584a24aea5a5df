/*
 * Keeps the table of peer nodes and decides which record an id, an endpoint or a connection
 * belongs to. A node can first be known by its endpoint alone (a dialled seed, here called
 * provisional) or by its id alone (the store's list), so two records may turn out to describe one
 * node. When a HELLO names a connection, server_node_identify_peer names its record in place or
 * goes through server_node_get_or_add, and server_node_absorb_provisional folds a leftover
 * provisional record into the named one. Connections point back at their records through the
 * peer's user data, so records must keep their addresses while the table is in use. The checks at
 * the end run these rules on a scratch table at start-up.
 */
#include "targets/server/adapters/cluster/server_nodes.h"

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/socket/socket.h"

Server_Node_State server_node_state;

// Hosts are compared as text, without resolving them: one machine reached by a name and by a
// numeric address gives two different endpoints, which only an id can bring together.
bool cluster_endpoint_equal(const Cluster_Endpoint& a, const Cluster_Endpoint& b) {
  return a.host == b.host && a.port == b.port;
}

namespace {

bool node_is_provisional(const ServerNode& node) { return node.id.empty() && !node.advertise.host.empty(); }

// The peer test matters: a record that still holds a connection is the target of that peer's user
// data, and reusing it would hand the connection's messages to another node.
bool node_is_free(const ServerNode& node) {
  return node.id.empty() && node.advertise.host.empty() && node.peer == nullptr;
}

// A freed record is cleared whole, so nothing of the node it described survives into its reuse.
void node_clear(ServerNode* node) { *node = ServerNode{}; }

std::string_view node_id_or_unknown(std::string_view id) { return id.empty() ? std::string_view("<unknown>") : id; }

// A free record when there is one, else a new one while the table has room. Growth never moves
// the records: the capacity is reserved up front.
ServerNode* node_take_record(std::string_view id, const Cluster_Endpoint& endpoint) {
  std::vector<ServerNode>& nodes = server_node_state.nodes;
  ServerNode* record = nullptr;
  for (ServerNode& node : nodes) {
    if (node_is_free(node)) {
      record = &node;
      break;
    }
  }
  if (!record) {
    // No record is free at this point, so a full size means that each slot is in use. The caller
    // gets null and the node stays unrecorded.
    if (static_cast<s64>(nodes.size()) >= NODE_RECORD_CAPACITY) {
      log_error(Log_Subsystem::NETWORK, "node.discovery capacity_exhausted records=% capacity=% id=% endpoint=%:%.",
                static_cast<s64>(nodes.size()), NODE_RECORD_CAPACITY, node_id_or_unknown(id), endpoint.host,
                endpoint.port);
      return nullptr;
    }
    // The start-up checks give the table's storage back, so an empty table may have no capacity
    // left.
    if (nodes.empty()) nodes.reserve(static_cast<size_t>(NODE_RECORD_CAPACITY));
    quorls_assert(nodes.size() < nodes.capacity(), "Node table of % records has no reserved room; records would move",
                  static_cast<s64>(nodes.size()));
    record = &nodes.emplace_back();
  }
  // The free test looks only at id, host and peer; clearing also drops leftovers such as an old
  // connect attempt or database_live.
  node_clear(record);
  record->id = std::string(id);
  record->advertise = endpoint;
  // Stale until a HELLO is accepted, so a record that was merely added never counts as live.
  record->stale = true;
  return record;
}

}  // namespace

ServerNode* server_node_find_by_id(std::string_view id) {
  // Provisional and free records have an empty id, so an empty search would match one of them.
  if (id.empty()) return nullptr;
  for (ServerNode& node : server_node_state.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

ServerNode* server_node_find_by_endpoint(const Cluster_Endpoint& endpoint) {
  // Records known only by id have an empty host and must not match each other through it.
  if (endpoint.host.empty()) return nullptr;
  for (ServerNode& node : server_node_state.nodes)
    if (cluster_endpoint_equal(node.advertise, endpoint)) return &node;
  return nullptr;
}

ServerNode* server_node_find_by_peer(const Socket_Peer* peer) {
  // A record without a connection holds a null peer, which a null search would find.
  if (!peer) return nullptr;
  for (ServerNode& node : server_node_state.nodes)
    if (node.peer == peer) return &node;
  return nullptr;
}

// False while this node has no advertised endpoint. A seed that spells this node's host
// differently passes here, and the HELLO handler then refuses the connection by its id.
bool server_node_is_self_endpoint(const Cluster_Endpoint& endpoint) {
  const Cluster_Endpoint& own = server_node_state.self.advertise;
  return !own.host.empty() && cluster_endpoint_equal(own, endpoint);
}

// An accepted HELLO clears the flag, so a peer that reconnects counts as unsynchronised again
// until its tick has been seen.
bool server_node_sync_complete(const ServerNode* node) { return node && node->simulation_tick_seen; }

// Needs both views at once: the connection says the peer is reachable, the store says it is live.
bool server_node_usable(const ServerNode* node) {
  return node && node->connected && !node->stale && node->database_live;
}

// Run on each accepted HELLO, so an admission begun over an earlier connection does not carry on.
// With the phase back at NONE this record no longer holds the tick gate for a join.
void server_node_reset_join(ServerNode* node) {
  if (!node) return;
  node->join_phase = SIMULATION_JOIN_PHASE::NONE;
  node->join_token = 0;
  node->join_tick = 0;
  node->join_elapsed_game_seconds = 0;
  node->join_rate_multiplier = 0;
  node->join_deadline = 0;
}

// Finds or makes the one record for an id, an endpoint or both. Null means neither was given, the
// claim contradicts a named record, or the table is full. Both lookups come before any change, so
// a refused claim leaves the table as it was.
ServerNode* server_node_get_or_add(std::string_view id, const Cluster_Endpoint& endpoint) {
  if (id.empty() && endpoint.host.empty()) return nullptr;
  ServerNode* id_node = server_node_find_by_id(id);
  ServerNode* endpoint_node = server_node_find_by_endpoint(endpoint);

  if (id_node) {
    // The store's list gives ids without endpoints; asking that way must not wipe an endpoint
    // already learnt.
    if (endpoint.host.empty()) return id_node;
    // A known endpoint is not replaced by a different one: a node that claims a new address under
    // its old id is refused while this record keeps the old address.
    if (!id_node->advertise.host.empty() && !cluster_endpoint_equal(id_node->advertise, endpoint)) {
      log_warning(Log_Subsystem::NETWORK, "node.discovery identity_conflict node=% existing_endpoint=%:% claimed_endpoint=%:%.",
                  id_node->id, id_node->advertise.host, id_node->advertise.port, endpoint.host, endpoint.port);
      return nullptr;
    }
    // No other record holds the endpoint, so this either fills in an empty one or writes the same
    // value again.
    if (!endpoint_node || endpoint_node == id_node) {
      id_node->advertise = endpoint;
      return id_node;
    }
    // Two named nodes cannot share an endpoint; only a nameless holder may be merged.
    if (!endpoint_node->id.empty()) {
      log_warning(Log_Subsystem::NETWORK, "node.discovery endpoint_conflict endpoint=%:% existing_node=% claimed_node=%.",
                  endpoint.host, endpoint.port, endpoint_node->id, id);
      return nullptr;
    }
    server_node_absorb_provisional(id_node, endpoint_node, endpoint);
    return id_node;
  }

  if (endpoint_node) {
    if (id.empty()) return endpoint_node;
    // Naming the record in place keeps its connection, its last connect attempt and the peer's
    // pointer to it.
    if (endpoint_node->id.empty()) {
      endpoint_node->id = std::string(id);
      return endpoint_node;
    }
    log_warning(Log_Subsystem::NETWORK, "node.discovery endpoint_conflict endpoint=%:% existing_node=% claimed_node=%.",
                endpoint.host, endpoint.port, endpoint_node->id, id);
    return nullptr;
  }

  return node_take_record(id, endpoint);
}

// Turns a HELLO's claim into a record. A dialled connection already carries its record in the user
// data, while an accepted one starts with null there and is matched by id and endpoint alone. On
// null the HELLO handler disconnects the peer.
ServerNode* server_node_identify_peer(Socket_Peer* peer, std::string_view id, const Cluster_Endpoint& endpoint) {
  ServerNode* candidate = peer ? static_cast<ServerNode*>(peer->data) : nullptr;
  // A connection that has been named cannot change its id later; a repeated HELLO with the same id
  // goes on.
  if (candidate && !candidate->id.empty() && candidate->id != id) {
    log_warning(Log_Subsystem::NETWORK, "node.discovery peer_identity_conflict existing_node=% claimed_node=% endpoint=%:%.",
                candidate->id, id, endpoint.host, endpoint.port);
    return nullptr;
  }

  // The connection names its own provisional record: no merge needed.
  if (candidate && node_is_provisional(*candidate) && candidate->peer == peer && !server_node_find_by_id(id)) {
    // The advertised endpoint may differ from the dialled one and may already belong to another
    // record. In that case the in-place naming is skipped and server_node_get_or_add settles it.
    ServerNode* endpoint_owner = server_node_find_by_endpoint(endpoint);
    if (!endpoint_owner || endpoint_owner == candidate) {
      candidate->id = std::string(id);
      candidate->advertise = endpoint;
      return candidate;
    }
  }

  ServerNode* node = server_node_get_or_add(id, endpoint);
  if (!node) return nullptr;

  // get_or_add may already have absorbed (and cleared) the candidate; a cleared record holds no peer.
  if (candidate && candidate != node && candidate->peer == peer) {
    // The first check let only the claimed id through, so a named candidate here means that two
    // records carry the same id.
    if (!candidate->id.empty()) {
      log_warning(Log_Subsystem::NETWORK, "node.discovery duplicate_identity node=% endpoint=%:%.", candidate->id,
                  endpoint.host, endpoint.port);
      return nullptr;
    }
    // Reached when the dialled address differs from the advertised one: the lookup by endpoint
    // could not see the candidate, so it is merged here.
    server_node_absorb_provisional(node, candidate, endpoint);
  }
  return node;
}

// Moves what a provisional record knows into the named one, then frees it. The node keeps its id
// and database_live, since the store's word belongs to the named record.
void server_node_absorb_provisional(ServerNode* node, ServerNode* provisional, const Cluster_Endpoint& endpoint) {
  if (!node || !provisional || node == provisional || !provisional->id.empty()) return;
  // Only HELLO makes a record connected and only a named record is admitted.
  quorls_assert(!provisional->connected, "Provisional node record for %:% is connected", provisional->advertise.host,
                provisional->advertise.port);
  quorls_assert(provisional->join_phase == SIMULATION_JOIN_PHASE::NONE,
                "Provisional node record for %:% has an admission in progress (phase %)", provisional->advertise.host,
                provisional->advertise.port, provisional->join_phase);

  node->advertise = endpoint;
  // The later attempt counts, so a merge does not shorten the wait before the next dial.
  if (provisional->last_connect_attempt > node->last_connect_attempt)
    node->last_connect_attempt = provisional->last_connect_attempt;
  // Must come before the clear, or the connection would point at a record that may be reused for
  // another node. If the node keeps its own connection, both peers now point at it, and the HELLO
  // handler chooses which one stays.
  if (provisional->peer) provisional->peer->data = node;
  // A node that already has a connection keeps it and its liveness.
  if (!node->peer) {
    node->peer = provisional->peer;
    node->peer_outgoing = provisional->peer_outgoing;
    // False by the assertion above; the HELLO handler sets it once the peer is accepted.
    node->connected = provisional->connected;
    node->stale = provisional->stale;
    node->last_seen = provisional->last_seen;
  }
  node_clear(provisional);
}

// Destroys the records, so no connection may still point at one; start-up calls it before the node
// host exists.
void server_node_table_reset() {
  server_node_state.nodes.clear();
  server_node_state.nodes.reserve(static_cast<size_t>(NODE_RECORD_CAPACITY));
}

namespace {

// One port for all scenarios, so their endpoints differ by host alone.
constexpr u16 MERGE_CHECK_PORT = 3891;

Cluster_Endpoint merge_check_endpoint(std::string_view host) { return Cluster_Endpoint{std::string(host), MERGE_CHECK_PORT}; }

// A record as a scenario needs it, added straight into the table (the rules under check would
// otherwise be needed to build their own starting point).
ServerNode* merge_check_record(std::string_view id, std::string_view host, Socket_Peer* peer, bool outgoing) {
  // Bypasses the capacity check; the returned pointer stays valid because the table was reset, and
  // so reserved, beforehand.
  ServerNode& node = server_node_state.nodes.emplace_back();
  node.id = std::string(id);
  if (!host.empty()) node.advertise = merge_check_endpoint(host);
  node.peer = peer;
  node.peer_outgoing = outgoing;
  if (peer) peer->data = &node;
  return &node;
}

bool merge_check_has_endpoint(const ServerNode* node, std::string_view host) {
  return node && cluster_endpoint_equal(node->advertise, merge_check_endpoint(host));
}

}  // namespace

// Wipes the real table, so it must run before any node is recorded. Each scenario ends with a
// reset and the next starts empty.
void server_validate_node_identity_merge() {
  server_node_table_reset();
  std::vector<ServerNode>& nodes = server_node_state.nodes;
  // Scratch connections: only their addresses and user data are used, no transport.
  Socket_Peer first{};
  Socket_Peer second{};

  // A dialled seed's connection says it is a node known so far only from the store.
  {
    ServerNode* provisional = merge_check_record("", "node-merge-e1.invalid", &first, true);
    provisional->last_connect_attempt = 7;
    ServerNode* named = merge_check_record("node1", "", nullptr, false);
    named->database_live = true;
    // Both lookups hit different records, so server_node_get_or_add does the merge; the cleared
    // candidate no longer holds the connection and is not merged twice.
    ServerNode* result = server_node_identify_peer(&first, "node1", merge_check_endpoint("node-merge-e1.invalid"));
    quorls_assert(result == named, "Node merge check 1: the connection was not identified as node1");
    quorls_assert(merge_check_has_endpoint(named, "node-merge-e1.invalid") && named->peer == &first &&
                      named->peer_outgoing && named->last_connect_attempt == 7 && named->database_live &&
                      first.data == named,
                  "Node merge check 1: node1 did not take the provisional record's endpoint and connection");
    quorls_assert(server_node_find_by_endpoint(merge_check_endpoint("node-merge-e1.invalid")) == named,
                  "Node merge check 1: the endpoint does not find node1");
    quorls_assert(node_is_free(*provisional), "Node merge check 1: the provisional record was not freed");
    const size_t count = nodes.size();
    quorls_assert(server_node_get_or_add("node1", merge_check_endpoint("node-merge-e1.invalid")) == named &&
                      nodes.size() == count,
                  "Node merge check 1: asking again for node1 did not return its record");
    // The freed first slot is taken again, so the table stays at two records.
    ServerNode* reused = server_node_get_or_add("reused", Cluster_Endpoint{});
    quorls_assert(reused == provisional && nodes.size() == count,
                  "Node merge check 1: the freed record was not reused");
    server_node_table_reset();
  }

  // A seed's provisional record is named by the description carrying its endpoint.
  {
    ServerNode* provisional = merge_check_record("", "node-merge-e2.invalid", nullptr, false);
    quorls_assert(server_node_get_or_add("node2", merge_check_endpoint("node-merge-e2.invalid")) == provisional &&
                      provisional->id == "node2",
                  "Node merge check 2: the provisional record was not named node2");
    quorls_assert(server_node_get_or_add("node2", Cluster_Endpoint{}) == provisional && nodes.size() == 1,
                  "Node merge check 2: node2 without an endpoint did not return its record");
    server_node_table_reset();
  }

  // A node known only by id learns its endpoint.
  {
    ServerNode* named = merge_check_record("node3", "", nullptr, false);
    quorls_assert(server_node_get_or_add("node3", merge_check_endpoint("node-merge-e3.invalid")) == named &&
                      merge_check_has_endpoint(named, "node-merge-e3.invalid") && nodes.size() == 1,
                  "Node merge check 3: node3 did not receive its endpoint");
    server_node_table_reset();
  }

  // A seed dialled at a numeric address turns out to be a node known from the store.
  {
    ServerNode* named = merge_check_record("node4", "", nullptr, false);
    named->database_live = true;
    ServerNode* provisional = merge_check_record("", "192.0.2.4", &first, true);
    ServerNode* result = server_node_identify_peer(&first, "node4", merge_check_endpoint("node-merge-e4.invalid"));
    quorls_assert(result == named && merge_check_has_endpoint(named, "node-merge-e4.invalid") &&
                      named->database_live && named->peer == &first && named->peer_outgoing && first.data == named,
                  "Node merge check 4: node4 did not take the seed's connection");
    quorls_assert(node_is_free(*provisional), "Node merge check 4: the provisional record was not freed");
    server_node_table_reset();
  }

  // A connection's provisional record is named in place when nothing else knows the node.
  {
    ServerNode* provisional = merge_check_record("", "192.0.2.5", &first, false);
    ServerNode* result = server_node_identify_peer(&first, "node5", merge_check_endpoint("node-merge-e5.invalid"));
    quorls_assert(result == provisional && provisional->id == "node5" &&
                      merge_check_has_endpoint(provisional, "node-merge-e5.invalid") && provisional->peer == &first &&
                      nodes.size() == 1,
                  "Node merge check 5: the provisional record was not named node5 in place");
    server_node_table_reset();
  }

  // A second connection to a connected node: the node keeps its first connection and liveness.
  {
    ServerNode* named = merge_check_record("node6", "node-merge-e6.invalid", &first, false);
    named->connected = true;
    named->stale = false;
    named->database_live = true;
    named->last_seen = 9;
    merge_check_record("", "node-merge-seed6.invalid", &second, true);
    // node6 owns the claimed endpoint and the candidate has another, so the merge runs in
    // server_node_identify_peer and moves only the second peer's pointer.
    ServerNode* result = server_node_identify_peer(&second, "node6", merge_check_endpoint("node-merge-e6.invalid"));
    quorls_assert(result == named && named->peer == &first && !named->peer_outgoing && named->connected &&
                      !named->stale && named->database_live && named->last_seen == 9 && second.data == named &&
                      first.data == named,
                  "Node merge check 6: node6 did not keep its first connection and liveness");
    server_node_table_reset();
  }

  // Swapping releases the reserved storage, which a clear would keep. The table needs a new
  // reservation before use, which start-up makes with its reset right after this check.
  std::vector<ServerNode>().swap(nodes);
}
