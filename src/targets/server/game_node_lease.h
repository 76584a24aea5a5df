#pragma once
// This process's lease on its game_nodes row: acquired at start-up, renewed every 2 s from the
// tick gate, trusted locally for 8 s after each renewal statement, released at a clean stop.
// The token is a random credential between nodes: it is never logged, only a short hash of it.
// State: main thread only. The renewal's own statements run on a connection and thread of their
// own once the server opened them; everything that reads or changes resident state stays here.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

constexpr s64 GAME_NODE_LEASE_SECONDS = 10;
constexpr f64 GAME_NODE_LEASE_RENEW_SECONDS = 2.0;
constexpr f64 GAME_NODE_LEASE_SAFETY_SECONDS = 2.0;
// The local trust after a renewal began; a renewal that is due has the rest of it to finish.
constexpr f64 GAME_NODE_LEASE_TRUST_SECONDS =
    static_cast<f64>(GAME_NODE_LEASE_SECONDS) - GAME_NODE_LEASE_SAFETY_SECONDS;

// The main connection once the lease is held: PostgreSQL cancels a statement that runs longer
// than this, so a renewal stuck behind a lock fails with an error while the trust still holds.
constexpr s64 GAME_NODE_STATEMENT_TIMEOUT_MS = 4000;
static_assert(GAME_NODE_STATEMENT_TIMEOUT_MS < (GAME_NODE_LEASE_TRUST_SECONDS - GAME_NODE_LEASE_RENEW_SECONDS) * 1000,
              "a due renewal must time out before the local trust runs out");

// The main connection's settings: a dead server or network is noticed within about five
// seconds (keepalives, unacknowledged sends), and a connect gives up when the server is asked
// to stop. A server that keeps the connection but stops answering is caught by the reply
// deadline that each renewal sets (DatabaseState::reply_deadline).
Db_Connection_Settings server_main_connection_settings();

extern u64 server_game_node_lease_token;
extern f64 server_game_node_lease_deadline;
extern f64 server_game_node_lease_renew_at;
extern bool server_game_node_lease_stalled_logged;
extern bool server_topology_failed_closed;
// This node is listed live and simulation-ready in the store (the reconcile reads it; admission sets it).
extern bool self_database_live;

// A random token in 1 .. 2^63 - 1 (the column is a non-negative int8).
u64 server_new_game_node_lease_token();
// A short, non-reversible tag of a token for log lines.
std::string game_node_lease_token_hash(u64 token);

bool server_begin_game_node_lease();
// From here on no wait on the main connection lasts past the lease's local trust; one that
// would have marks the connection stalled. Start-up calls it once its own statements are done
// (they may take longer); each renewal calls it again. When the trust has already run out (a
// slow start-up), the wait still gets one renewal period.
void server_limit_database_waits_to_lease();
// The renewal's connection and the thread that waits on it, so the tick never waits for the
// store to extend the lease: a due renewal hands its statements over and a later call takes the
// answer. False when the connection cannot be opened (start-up then fails). Closing waits for a
// statement in flight, which the statement timeout bounds. Without them the renewal waits on the
// main connection instead.
bool server_open_game_node_lease_connection(std::string_view database_url);
void server_close_game_node_lease_connection();
// A renewal was handed to the lease connection and its answer not yet taken.
bool server_game_node_lease_renewal_in_flight();
// False when the lease is lost or cannot be renewed; the caller stops the server. True while a
// renewal is still running: the tick then goes on under the local trust of the last good one,
// which server_game_node_lease_allows_simulation checks, and ends by itself when the store
// never answers. A due renewal extends the lease, then (still on its connection) publishes the
// measured tick costs of this node's settled units and asks whether hand-offs wait for it; when
// the answer comes back, the main thread recovers those hand-offs and gives back the
// reservations of its ground stacks that no live task holds (behind a barrier, only when there
// is one to do, and only while no unit hydrates and no placement is in flight), warns when all
// that took a second or more, then (unless a placement is draining this node) reconciles unit
// ownership and lets the control node check whether the published costs call for another
// placement. The local trust runs from the moment the renewal was handed over, and is extended
// only once the main writer has had its earlier batches answered (waited for behind a barrier
// when it is still behind a renewal period after the renewal began).
bool server_renew_game_node_lease();
// Ports the renewal calls, filled by the work that needs them; null skips the step.
struct Lease_Renewal_Ports {
  // Activates the entity hand-offs addressed to this node that were written to the store but
  // never received; false with `error` when the store refused. Called while no unit is hydrating
  // and no placement is in flight. Null while creatures cannot cross nodes: then no hand-off is
  // ever written, so none can wait unreceived.
  bool (*recover_pending_entity_handoffs)(std::string& error) = nullptr;
  // The control node's dry run of the placement over the published costs, with blocking splits;
  // a plan that moves an owner sets server_simulation_unit_placement_requested. Null while units
  // cannot move between nodes.
  void (*plan_placement_from_published_costs)(const std::vector<SimulationUnitPlacement>& placements,
                                              const std::vector<std::string>& live_node_ids) = nullptr;
};
QUORLS_PORT_SLOTS(Lease_Renewal_Ports, recover_pending_entity_handoffs, plan_placement_from_published_costs);
extern Lease_Renewal_Ports lease_renewal_ports;
bool server_game_node_lease_allows_simulation();
// The lease held, the topology trusted and the local deadline not passed (no log line).
bool server_game_node_lease_active();
void server_release_game_node_lease();

// A durable commit whose outcome contradicts this node's view: the first call sets
// server_topology_failed_closed and logs; simulation then stays paused until the node next
// begins its lease. Later calls log nothing.
void server_fail_closed_on_topology_ambiguity(std::string_view operation, std::string_view detail);

// The tick gate of this server, in order: renews the lease when due and stops the server with
// exit code 1 when it is lost; holds the tick during a paused placement, beyond an open
// placement's agreed tick, while units hydrate and until the finance marks are applied (a
// raised mark is announced to the peers); then the cluster's lock-step part and the
// single-node gate. Every refusal is counted in the simulation health record.
bool server_simulation_tick_can_start(u64 tick);
