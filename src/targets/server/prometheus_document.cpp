// The metrics document (text exposition format 0.0.4). State: main thread only.
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/format.h"
#include "engine/histogram.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_failure_counters.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/debug/debug_calls.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/health.h"
#include "targets/server/prometheus.h"
#include "targets/server/server_ports.h"
#include "targets/server/runtime_state.h"

namespace {

// Builds the whole metrics page as one string, read afresh from the server's live state for each
// scrape. The last function runs the emit functions in a fixed order, and each appends its metrics
// to the shared output: a HELP and TYPE pair, then that metric's samples, one per line. Labelled
// metrics keep their samples together under one such pair, as the format asks. Nothing here
// changes the state it reads, so the page depends only on the moment of the call.
template <typename T>
void line(std::string& out, std::string_view fmt, const T& value) {
  out += tprint(fmt, value);
  out += '\n';
}

// The HELP and TYPE lines that come before a metric's first sample.
void describe(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  // The name goes in twice, once for each line. The format allows one HELP and one TYPE line per
  // metric, so this is called once per name and not once per label value.
  out += tprint("# HELP % %\n# TYPE % %\n", name, help, name, type);
}

// An absent host counts as 0 peers, and empty slots in the peer list are skipped.
s64 peers_in_state(const Socket_Host* host, Socket_Peer_State state) {
  if (!host) return 0;
  s64 count = 0;
  for (const Socket_Peer* peer : host->peers) count += peer && peer->state == state ? 1 : 0;
  return count;
}

void emit_state(std::string& out) {
  // The connection and the lease are read once and reused below, so the ready line cannot disagree
  // with their own lines on the same page.
  bool connected = server_database.connection != nullptr;
  bool lease_active = server_game_node_lease_active();
  // An empty id becomes "unknown", so the node_id label keeps a readable value.
  std::string_view node_id = server_node_id().empty() ? std::string_view("unknown") : server_node_id();
  describe(out, "torvane_server_info", "gauge", "This node's identity; the value is always 1.");
  line(out, "torvane_server_info{node_id=\"%\"} 1", node_id);
  describe(out, "torvane_server_ready", "gauge", "Whether this node can authoritatively serve the game.");
  // Ready needs all three conditions. With a connection and a live-list entry but no active lease,
  // this line gives 0 while the connected and live lines give 1, which shows the condition that is
  // lacking.
  line(out, "torvane_server_ready %", connected && self_database_live && lease_active ? 1 : 0);
  describe(out, "torvane_server_database_connected", "gauge", "Whether the main database connection exists.");
  line(out, "torvane_server_database_connected %", connected ? 1 : 0);
  describe(out, "torvane_server_database_live", "gauge", "Whether this node is in the database's live-node list.");
  line(out, "torvane_server_database_live %", self_database_live ? 1 : 0);
  describe(out, "torvane_server_game_node_lease_active", "gauge", "Whether this node holds a valid game-node lease.");
  line(out, "torvane_server_game_node_lease_active %", lease_active ? 1 : 0);
  describe(out, "torvane_server_topology_failed_closed", "gauge", "Whether this node's topology has failed closed.");
  line(out, "torvane_server_topology_failed_closed %", server_topology_failed_closed ? 1 : 0);
  describe(out, "torvane_server_uptime_seconds", "gauge", "Seconds since the process started.");
  line(out, "torvane_server_uptime_seconds %", tprint("%", seconds_since_init()));
}

void emit_counters(std::string& out) {
  // One copy of the status counters feeds the tick, topology, database, player, chunk and unit
  // lines below, so they come from the same reading.
  Server_Status_Counters c = server_status_counters();
  describe(out, "torvane_server_frames_total", "counter", "Frames run by the main loop.");
  line(out, "torvane_server_frames_total %", server_runtime_state.frame);
  describe(out, "torvane_server_simulation_tick", "gauge", "The simulation tick.");
  line(out, "torvane_server_simulation_tick %", c.tick);
  describe(out, "torvane_server_simulation_topology_revision", "gauge", "The simulation topology revision.");
  line(out, "torvane_server_simulation_topology_revision %", c.topology_revision);
  describe(out, "torvane_server_database_pending_operations", "gauge",
           "Database results not yet read plus statements sent since the last pipeline sync.");
  line(out, "torvane_server_database_pending_operations %", c.database_pending_operations);
  describe(out, "torvane_server_players", "gauge", "Players known to the server.");
  line(out, "torvane_server_players %", c.players);
  describe(out, "torvane_server_logged_in_players", "gauge", "Players logged in.");
  line(out, "torvane_server_logged_in_players %", c.logged_in_players);
  describe(out, "torvane_server_chunks", "gauge", "Loaded chunks.");
  line(out, "torvane_server_chunks %", c.chunks);
  describe(out, "torvane_server_simulation_units", "gauge", "Simulation units.");
  line(out, "torvane_server_simulation_units %", c.simulation_units);
  describe(out, "torvane_server_clients", "gauge", "Game client connections by state.");
  // Only these two states are reported. A peer in another state appears in neither line, so their
  // sum can be smaller than the number of peers.
  line(out, "torvane_server_clients{state=\"connected\"} %", peers_in_state(server_client_host, Socket_Peer_State::CONNECTED));
  line(out, "torvane_server_clients{state=\"connecting\"} %",
       peers_in_state(server_client_host, Socket_Peer_State::CONNECTING));
  describe(out, "torvane_server_client_packets_refused_total", "counter", "Client messages refused, by reason.");
  // Runs over the enum up to COUNT, so a reason added before COUNT gets its own line without a
  // change here. Reasons with a zero total are written too, so a series exists before its first
  // refusal.
  for (u8 r = 0; r < u8(Session_Refusal_Reason::COUNT); r++)
    out += tprint("torvane_server_client_packets_refused_total{reason=\"%\"} %\n",
                  session_refusal_reason_name(Session_Refusal_Reason(r)), session_refused_total(Session_Refusal_Reason(r)));
  Server_Simulation_Health gate = server_tick_gate_totals();
  describe(out, "torvane_server_tick_gate_attempts_total", "counter", "Simulation ticks asked to start.");
  line(out, "torvane_server_tick_gate_attempts_total %", gate.gate_attempts);
  describe(out, "torvane_server_tick_gate_blocked_total", "counter",
           "Simulation ticks held back by the tick gate, by reason.");
  // Each table entry pairs a label with a pointer to a member of the totals, and gate.*r.counter
  // reads that member. The label and its counter therefore stay together in the table, and a new
  // entry there adds a line here.
  for (const Tick_Gate_Reason& r : TICK_GATE_REASONS)
    out += tprint("torvane_server_tick_gate_blocked_total{reason=\"%\"} %\n", r.reason, gate.*r.counter);
  describe(out, "torvane_database_fenced_writes_refused_total", "counter",
           "Rows dropped because this node did not own their SimulationUnit under its live lease (or, for rows of "
           "no unit, did not hold its live lease), by table.");
  // The table name serves both as the label and as the key of the lookup, so the list decides
  // which tables are reported.
  for (const char* table : DB_FENCED_TABLES)
    out += tprint("torvane_database_fenced_writes_refused_total{table=\"%\"} %\n", table,
                  db_fenced_writes_refused(server_database, table));
  describe(out, "torvane_server_debug_calls_refused_total", "counter",
           "Debug calls refused: switched off, or the caller not listed.");
  line(out, "torvane_server_debug_calls_refused_total %", debug_calls_refused_total());
  describe(out, "torvane_server_task_failures_total", "counter",
           "Task failures: walks that found no path, tasks cancelled because their behaviour failed, and failed "
           "stockpile hauls and craft trees that started or lengthened a wait before the same haul is made again.");
  // These counters are atomics. A relaxed load gives a whole value but no order between counters,
  // so the four lines may come from slightly different moments; that is enough for totals that are
  // each read on their own.
  line(out, "torvane_server_task_failures_total{event=\"walk_path_failed\"} %",
       task_failure_counters.walk_path_failed.load(std::memory_order_relaxed));
  line(out, "torvane_server_task_failures_total{event=\"cancelled_after_failure\"} %",
       task_failure_counters.cancelled_after_failure.load(std::memory_order_relaxed));
  line(out, "torvane_server_task_failures_total{event=\"stockpile_haul_backoff\"} %",
       task_failure_counters.stockpile_haul_backoffs.load(std::memory_order_relaxed));
  line(out, "torvane_server_task_failures_total{event=\"craft_backoff\"} %",
       task_failure_counters.craft_backoffs.load(std::memory_order_relaxed));
  const Chunk_Subscription_Counters& chunks = chunk_subscription_counters();
  describe(out, "torvane_server_chunk_subscription_events_total", "counter",
           "Client chunk subscriptions: routings, snapshots started, repeated subscribes ignored, snapshots "
           "deferred by the per-player budget and subscriptions refused over the per-player limit.");
  line(out, "torvane_server_chunk_subscription_events_total{event=\"routed\"} %", chunks.routes);
  line(out, "torvane_server_chunk_subscription_events_total{event=\"snapshot\"} %", chunks.snapshots);
  line(out, "torvane_server_chunk_subscription_events_total{event=\"resubscribe_ignored\"} %", chunks.resubscribes_ignored);
  line(out, "torvane_server_chunk_subscription_events_total{event=\"snapshot_deferred\"} %", chunks.snapshots_deferred);
  line(out, "torvane_server_chunk_subscription_events_total{event=\"refused\"} %", chunks.refused);
}

// The work this node carries: the units it runs, the creatures in them, and how far its
// simulation has fallen behind real time (time the accumulator's cap threw away, which a held-back
// or slow tick costs, plus time not yet simulated).
void emit_node_work(std::string& out) {
  s64 running = 0;
// QUORLS_KINDS_ENTITY applies the macro it is given to each entity kind. This use declares one
// local total per kind, the next adds to it and the last prints it, so a kind added to the list
// reaches all three. The totals stand outside the loop, so a node that runs no unit still writes a
// 0 for each kind.
#define QUORLS_ENTITY_KIND_TOTAL(Kind, name) s64 name##_total = 0;
  QUORLS_KINDS_ENTITY(QUORLS_ENTITY_KIND_TOTAL)
#undef QUORLS_ENTITY_KIND_TOTAL
  for (SimulationUnit& unit : unit_tables.units) {
    // Units that this node does not run are left out of both the unit count and the creature
    // totals, so a creature held here in such a unit is not reported as this node's work.
    if (!simulation_unit_runs(unit)) continue;
    running++;
#define QUORLS_ENTITY_KIND_ADD(Kind, name) name##_total += unit.entities._##name.count();
    QUORLS_KINDS_ENTITY(QUORLS_ENTITY_KIND_ADD)
#undef QUORLS_ENTITY_KIND_ADD
  }
  describe(out, "torvane_server_running_simulation_units", "gauge",
           "Simulation units this node runs (authoritative and ready).");
  line(out, "torvane_server_running_simulation_units %", running);
  describe(out, "torvane_server_creatures", "gauge",
           "Creatures and carts in the simulation units this node runs, by kind.");
// #name turns the kind's name into text, and the neighbouring literals join into one format
// string: a kind called x would give torvane_server_creatures{kind="x"} followed by its total from
// x_total.
#define QUORLS_ENTITY_KIND_LINE(Kind, name) line(out, "torvane_server_creatures{kind=\"" #name "\"} %", name##_total);
  QUORLS_KINDS_ENTITY(QUORLS_ENTITY_KIND_LINE)
#undef QUORLS_ENTITY_KIND_LINE
  const f64 behind = game_simulation.simulation_dropped_seconds + game_simulation.simulation_accumulator;
  describe(out, "torvane_server_simulation_ticks_behind", "gauge",
           "Simulation ticks this node is behind real time since it started (time never simulated, in ticks).");
  // The small addition keeps a whole number of ticks from being rounded down by floating-point
  // error. With a step of 0.1, for example, 0.3 / 0.1 gives 2.9999999999999996, which floor alone
  // would turn into 2 instead of 3. A part of a tick is still dropped: 0.25 seconds gives 2.
  line(out, "torvane_server_simulation_ticks_behind %", u64(std::floor(behind / simulation_fixed_step() + 1e-6)));
}

// A bound as the format's `le` label: plain decimals, no exponent, no trailing zeros.
std::string bound_text(f64 bound) {
  char text[64];
  // Nine fixed decimals avoid an exponent; a bound with finer digits is rounded to them.
  int n = std::snprintf(text, sizeof text, "%.9f", bound);
  // snprintf returns the length it needed, not the length it wrote, so a value of 64 or more means
  // that the text was cut; that case and a failure both give "0".
  if (n <= 0 || n >= int(sizeof text)) return "0";
  std::string out(text, size_t(n));
  while (out.back() == '0') out.pop_back();
  // The fixed decimals always include a point, so the trimming of zeros stops there and cannot eat
  // into the whole part: 10 goes from "10.000000000" to "10." and then to "10", and 0.005 goes
  // from "0.005000000" to "0.005".
  if (out.back() == '.') out.pop_back();
  return out;
}

void emit_histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& histogram) {
  describe(out, name, "histogram", help);
  // The code below needs an entry for each bound, in the same order, and a last entry that covers
  // all samples; an empty result would make back() invalid.
  std::vector<u64> cumulative = histogram_cumulative(histogram);
  for (size_t i = 0; i < histogram.bounds.size(); i++)
    out += tprint("%_bucket{le=\"%\"} %\n", name, bound_text(histogram.bounds[i]), cumulative[i]);
  // The +Inf bucket takes in samples above the largest bound. The format requires it and expects
  // it to equal the count.
  out += tprint("%_bucket{le=\"+Inf\"} %\n", name, cumulative.back());
  out += tprint("%_sum %\n", name, histogram.sum);
  out += tprint("%_count %\n", name, histogram.count);
}

void emit_timings(std::string& out) {
  emit_histogram(out, "torvane_server_tick_seconds",
                 "Wall time of the simulation phase of frames that completed at least one tick.", server_tick_seconds);
}

void emit_cluster(std::string& out) {
  Server_Node_Counts nodes = server_node_counts();
  describe(out, "torvane_cluster_nodes", "gauge", "Cluster nodes by state, this node included.");
  line(out, "torvane_cluster_nodes{state=\"known\"} %", nodes.known);
  line(out, "torvane_cluster_nodes{state=\"connected\"} %", nodes.connected);
  line(out, "torvane_cluster_nodes{state=\"database_live\"} %", nodes.database_live);
  line(out, "torvane_cluster_nodes{state=\"stale\"} %", nodes.stale);
  describe(out, "torvane_cluster_auth_failures_total", "counter",
           "Node connections refused for not proving the cluster secret, by reason.");
  // As with the refusal reasons, the loop follows the enum up to COUNT and writes zero totals too.
  for (u8 r = 0; r < u8(Socket_Cluster_Auth_Failure::COUNT); r++)
    out += tprint("torvane_cluster_auth_failures_total{reason=\"%\"} %\n",
                  socket_cluster_auth_failure_name(Socket_Cluster_Auth_Failure(r)),
                  socket_cluster_auth_failures(Socket_Cluster_Auth_Failure(r)));
  describe(out, "torvane_prometheus_scrapes_total", "counter", "Metrics pages served before this one.");
  // The endpoint raises this counter only after the page is built, so the first page shows 0.
  line(out, "torvane_prometheus_scrapes_total %", prometheus_scrapes);
  describe(out, "torvane_prometheus_errors_total", "counter", "Metrics endpoint requests refused and socket errors.");
  line(out, "torvane_prometheus_errors_total %", prometheus_errors);
}

}  // namespace

std::array<std::string, PROMETHEUS_HOST_TRAFFIC_LINES> prometheus_host_traffic_lines(std::string_view role,
                                                                                   const Socket_Host* host) {
  // The statistics are copied, or zeroed for an absent host, so the lines below need no null check
  // and a role keeps its series while its host does not exist.
  Socket_Host_Stats stats = host ? host->stats : Socket_Host_Stats{};
  const Socket_Traffic_Stats& t = stats.traffic;
  // The order is a contract with the group table in prometheus_emit_host_traffic, which picks
  // lines by position: 0 and 1 are packets, 2 and 3 bytes, and 4 to 7 one metric each.
  return {
      tprint("torvane_network_packets_total{role=\"%\",direction=\"received\"} %\n", role, t.packets_received),
      tprint("torvane_network_packets_total{role=\"%\",direction=\"sent\"} %\n", role, t.packets_sent),
      tprint("torvane_network_bytes_total{role=\"%\",direction=\"received\"} %\n", role, t.bytes_received),
      tprint("torvane_network_bytes_total{role=\"%\",direction=\"sent\"} %\n", role, t.bytes_sent),
      tprint("torvane_network_send_failures_total{role=\"%\"} %\n", role, t.send_failures),
      tprint("torvane_network_connect_events_total{role=\"%\"} %\n", role, stats.connect_events),
      tprint("torvane_network_disconnect_events_total{role=\"%\"} %\n", role, stats.disconnect_events),
      tprint("torvane_network_service_failures_total{role=\"%\"} %\n", role, stats.service_failures),
  };
}

// The format wants every series of one metric in one group, so the two roles' lines of each
// metric are written side by side (packets received: clients, nodes; packets sent: ...).
void prometheus_emit_host_traffic(std::string& out, const Socket_Host* clients, const Socket_Host* nodes) {
  auto client_lines = prometheus_host_traffic_lines("clients", clients);
  auto node_lines = prometheus_host_traffic_lines("nodes", nodes);
  struct Group {
    size_t size;  // packets and bytes have two directions
    std::string_view name;
    std::string_view help;
  };
  // The sizes must add up to the eight lines of a host (2 + 2 + 1 + 1 + 1 + 1) and follow their
  // order. A wrong size would put lines under another metric's HELP and TYPE or read past the
  // arrays.
  const Group groups[] = {
      {2, "torvane_network_packets_total", "Messages received and sent by the host's connections."},
      {2, "torvane_network_bytes_total", "Message bytes received and sent by the host's connections."},
      {1, "torvane_network_send_failures_total", "Messages the host could not send."},
      {1, "torvane_network_connect_events_total", "Connections announced by the host."},
      {1, "torvane_network_disconnect_events_total", "Disconnections announced by the host."},
      {1, "torvane_network_service_failures_total", "Failed services of the host."},
  };
  size_t first = 0;
  for (const Group& group : groups) {
    size_t size = group.size;
    describe(out, group.name, "counter", group.help);
    for (size_t i = first; i < first + size; i++) out += client_lines[i];
    for (size_t i = first; i < first + size; i++) out += node_lines[i];
    first += size;
  }
}

std::string prometheus_metrics_document() {
  std::string out;
  emit_state(out);
  emit_counters(out);
  emit_node_work(out);
  emit_timings(out);
  emit_cluster(out);
  // Either host may be null here; its role is then written with zeros.
  prometheus_emit_host_traffic(out, server_client_host, server_parts_port.server_node_host());
  return out;
}
