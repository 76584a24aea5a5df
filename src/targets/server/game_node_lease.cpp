// State: main thread only.
#include "targets/server/game_node_lease.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "game/simulation/simulation_gate.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_lock_step.h"
#include "targets/server/adapters/cluster/peer_lease_watch.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_hydration.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/database/database_entity_handoff.h"
#include "targets/server/database/tasks/database_stack_reservations.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/database/topology/database_topology_changes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/fault_injection.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

u64 server_game_node_lease_token = 0;
f64 server_game_node_lease_deadline = 0;
f64 server_game_node_lease_renew_at = 0;
bool server_game_node_lease_stalled_logged = false;
bool server_topology_failed_closed = false;
bool self_database_live = false;

u64 server_new_game_node_lease_token() {
  u64 token = 0;
  while (token == 0) {
    randombytes_buf(&token, sizeof token);
    token &= 0x7FFFFFFFFFFFFFFFull;
  }
  return token;
}

std::string game_node_lease_token_hash(u64 token) {
  unsigned char digest[4];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(&token), sizeof token, nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string("#") + hex;
}

Db_Connection_Settings server_main_connection_settings() {
  Db_Connection_Settings settings;
  settings.keepalives_idle_seconds = 2;
  settings.keepalives_interval_seconds = 1;
  settings.keepalives_count = 3;
  settings.tcp_user_timeout_ms = 5000;
  settings.keep_waiting = &running;
  return settings;
}

bool server_begin_game_node_lease() {
  u64 token = server_new_game_node_lease_token();
  Db_Result<u64> acquired =
      db_begin_game_node_lease(server_database, server_node_id(), token, GAME_NODE_LEASE_SECONDS);
  if (!acquired.ok) {
    log_error(DB, "Failed to acquire game node lease: %", acquired.error);
    return false;
  }
  f64 now = seconds_since_init();
  server_game_node_lease_token = token;
  server_game_node_lease_deadline = now + static_cast<f64>(GAME_NODE_LEASE_SECONDS) - GAME_NODE_LEASE_SAFETY_SECONDS;
  server_game_node_lease_renew_at = now + GAME_NODE_LEASE_RENEW_SECONDS;
  server_game_node_lease_stalled_logged = false;
  self_database_live = false;
  server_topology_failed_closed = false;
  simulation_topology_revision = acquired.value;
  reset_server_simulation_unit_authority_state();
  server_reset_finance_marks();
  server_node_clear_self_admission();
  log_info(DB, "Game node lease acquired node=% token=%; awaiting a SimulationUnit leaf.", server_node_id(),
           game_node_lease_token_hash(token));
  return true;
}

void server_limit_database_waits_to_lease() {
  server_database.reply_deadline =
      std::max(server_game_node_lease_deadline, seconds_since_init() + GAME_NODE_LEASE_RENEW_SECONDS);
}

Lease_Renewal_Ports lease_renewal_ports;
QUORLS_REGISTER_PORT(Lease_Renewal_Ports, lease_renewal_ports);

namespace {

// The control node compares costs only once the last structural change has settled this long.
constexpr u64 COST_PLACEMENT_CHECK_SETTLE_TICKS = 64;

struct Cost_Publication {
  s64 rows = 0;  // rows the store wrote
  s64 sent = 0;  // rows asked for
  f64 ms = 0;    // time spent, the store's round trip included
  std::string error;
};

// The store half of one renewal: built on the main thread from its state, run on the lease
// connection (or, without one, on the main connection), answered back to the main thread.
struct Lease_Renewal_Job {
  std::string node_id;
  u64 token = 0;
  bool live = false;  // this node was active when the renewal began: it publishes its costs
  std::vector<Db_Simulation_Unit_Cost> costs;
  u32 delay_ms = 0;  // the slow-maintenance fault
  f64 started = 0;
  f64 reply_deadline = 0;  // no wait lasts past the lease's local trust
  u64 writer_mark = 0;     // the main writer's batches opened before the renewal began
  Db_Result<bool> renewed;
  Cost_Publication published;
  bool handoffs_pending = false;
  bool stalled = false;
};

// The measured costs of this node's running units whose last structural change has settled.
std::vector<Db_Simulation_Unit_Cost> settled_unit_costs() {
  std::vector<Db_Simulation_Unit_Cost> out;
  u64 tick = game_simulation.simulation_tick;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (simulation_unit_runs(unit) && tick >= unit.topology_stable_after_tick) {
      out.push_back(Db_Simulation_Unit_Cost{unit.id, unit.authority_epoch, unit.tick_cost_ema_us});
    }
  });
  return out;
}

// Extends the lease and, when it was extended and the node is active, publishes the costs
// fenced by owner, epoch and lease, and asks whether hand-offs wait for this node. Touches no
// resident state, so it may run on the lease thread.
void run_lease_renewal_job(DatabaseState& db, Lease_Renewal_Job& job) {
  db.reply_deadline = job.reply_deadline;
  job.renewed = db_renew_game_node_lease(db, job.node_id, job.token, GAME_NODE_LEASE_SECONDS);
  if (job.renewed.ok && job.renewed.value && job.live) {
    f64 started = seconds_since_init();
    if (job.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(job.delay_ms));
    if (!job.costs.empty()) {
      Db_Result<s64> written = db_update_simulation_unit_costs(db, job.costs, job.node_id, job.token);
      job.published.sent = static_cast<s64>(job.costs.size());
      job.published.rows = written.ok ? written.value : 0;
      job.published.error = written.ok ? std::string("authority fence changed") : written.error;
    }
    job.published.ms = perf_elapsed_ms(started);
    // A failed question is answered "pending": the recovery then asks again and reports.
    Db_Result<bool> pending = db_entity_handoffs_pending(db, job.node_id);
    job.handoffs_pending = !pending.ok || pending.value;
  }
  job.stalled = db.stalled;
}

// The lease connection and its thread. The main thread hands over one job at a time and takes
// its answer back on a later tick; the connection belongs to the thread once it runs.
struct Lease_Renewer {
  DatabaseState db;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable answered_signal;
  std::unique_ptr<Lease_Renewal_Job> queued;    // guarded by mutex
  std::unique_ptr<Lease_Renewal_Job> answered;  // guarded by mutex
  std::unique_ptr<Lease_Renewal_Job> held;      // main thread: answered, waiting for the main writer
  bool stopping = false;                        // guarded by mutex
  bool running = false;                         // main thread: the thread was started
  bool in_flight = false;                       // main thread: a job was handed over and not taken back
  f64 in_flight_reply_deadline = 0;             // main thread: that job's reply deadline
  // A process that ends without its quit sequence still ends the thread before its state goes.
  ~Lease_Renewer() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      queued.reset();
    }
    wake.notify_one();
    thread.join();
  }
};
Lease_Renewer lease_renewer;

void lease_renewer_main() {
  std::unique_lock lock(lease_renewer.mutex);
  for (;;) {
    lease_renewer.wake.wait(lock, [] { return lease_renewer.stopping || lease_renewer.queued; });
    if (!lease_renewer.queued) return;  // stopping with nothing left to run
    std::unique_ptr<Lease_Renewal_Job> job = std::move(lease_renewer.queued);
    lock.unlock();
    run_lease_renewal_job(lease_renewer.db, *job);
    lock.lock();
    lease_renewer.answered = std::move(job);
    lease_renewer.answered_signal.notify_all();
  }
}

std::unique_ptr<Lease_Renewal_Job> take_lease_renewal_answer() {
  std::lock_guard lock(lease_renewer.mutex);
  return std::move(lease_renewer.answered);
}

// Once the local trust has run out no tick can run anyway, so the gate waits for the renewal in
// flight: a good answer lets the node go on, a refusal stops it with the store's reason. The
// thread's own wait ends at the reply deadline; this one gives up a renewal period after that.
std::unique_ptr<Lease_Renewal_Job> wait_for_lease_renewal_answer(f64 reply_deadline) {
  const f64 wait_s = std::max(0.0, reply_deadline - seconds_since_init()) + DB_MIN_REPLY_WAIT_SECONDS +
                     GAME_NODE_LEASE_RENEW_SECONDS;
  std::unique_lock lock(lease_renewer.mutex);
  lease_renewer.answered_signal.wait_for(lock, std::chrono::duration<f64>(wait_s),
                                         [] { return lease_renewer.answered != nullptr; });
  return std::move(lease_renewer.answered);
}

// The reservations of this node's ground stacks that no live task holds any more go back; a
// refusal is only logged, and the next renewal asks again.
void release_unheld_stack_reservations() {
  Db_Result<Db_Unheld_Reservations> released = db_release_unheld_stack_reservations(server_database);
  if (!released.ok) log_warning(DB, "Could not release stack reservations no task holds: %", released.error);
}

// After a good renewal the control node checks that it still is one and, when the stored
// topology is the one it runs, whether the published costs call for another placement. Only a
// barrier that cannot begin or a pipeline that cannot resume fails the renewal.
bool check_placement_after_cost_publication() {
  u64 tick = game_simulation.simulation_tick;
  u64 structural = server_simulation_unit_structural_tick;
  if (server_simulation_unit_placement_requested || !self_database_live || !server_control_node_cached) return true;
  if (tick < structural || tick - structural < COST_PLACEMENT_CHECK_SETTLE_TICKS) return true;
  Db_List_Result<std::string> live;
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_Result<u64> revision;
  std::string error;
  bool done = server_sync_call("SimulationUnit cost placement check", error, [&] {
    live = db_read_live_node_ids(server_database, false);
    if (!live.ok) return;
    server_control_node_cached = !live.rows.empty() && live.rows.front() == server_node_id();
    if (!server_control_node_cached) return;
    placements = db_read_simulation_unit_placements(server_database);
    if (placements.ok) revision = db_read_world_topology_revision(server_database);
  });
  if (!done) return false;
  if (!live.ok) {
    log_warning(DB, "Could not revalidate the placement controller after cost publication: %", live.error);
    return true;
  }
  if (!server_control_node_cached) return true;
  if (!placements.ok || !revision.ok) {
    log_warning(DB, "Could not compare SimulationUnit placement after cost publication: %",
                !placements.ok ? placements.error : revision.error);
    return true;
  }
  if (revision.value == simulation_topology_revision && lease_renewal_ports.plan_placement_from_published_costs) {
    lease_renewal_ports.plan_placement_from_published_costs(placements.rows, live.rows);
  }
  return true;
}

}  // namespace

namespace {

bool renewal_stalled(std::string_view connection) {
  log_error(DB, "Game node lease renewal stalled: PostgreSQL stopped answering on the % connection; failing "
            "closed before the lease's local trust runs out.", connection);
  return false;
}

// The main-thread half of a renewal whose store half has answered.
bool finish_lease_renewal(Lease_Renewal_Job& job, bool on_lease_connection) {
  // An answer for a lease this process no longer holds (a world clear began a new one).
  if (job.token != server_game_node_lease_token) return true;
  if (job.stalled) return renewal_stalled(on_lease_connection ? "lease" : "main");
  if (!job.renewed.ok || !job.renewed.value) {
    std::string error = job.renewed.error;
    if (error.empty()) error = "the connection to PostgreSQL is lost";
    log_error(DB, "Game node lease renewal failed: %", error);
    return false;
  }
  if (job.published.sent > 0 && job.published.rows < job.published.sent) {
    log_warning(DB, "Could not persist SimulationUnit costs rows=%/%: %", job.published.rows, job.published.sent,
                job.published.error);
  }
  // Receiving hand-offs and taking back reservations change resident state, so they run here,
  // on the main connection, and only when there is something to do. A unit still hydrating or
  // a placement in flight may be a hand-off's target.
  const bool settled = self_database_live && job.live && server_pending_simulation_unit_hydration.empty() &&
                       server_simulation_unit_placement_revision == 0;
  const bool recover = settled && job.handoffs_pending && lease_renewal_ports.recover_pending_entity_handoffs;
  // A task of another node that let go of a stack lying here could not release it itself.
  const bool release = settled && db_any_unheld_stack_reservation_candidate();
  // The trust is extended only while the main writer keeps up: its batches sent before the
  // renewal began must have been answered, or the barrier waits for them (and a main
  // connection that stopped answering is found stalled there, within the trust).
  const bool writer_behind = !db_async_answered_before(server_database, job.writer_mark);
  if (recover || release || writer_behind) {
    bool recovered = true;
    std::string recovery_error;
    std::string resume_error;
    bool resumed = server_sync_call("game node lease renewal", resume_error, [&] {
      if (recover) recovered = lease_renewal_ports.recover_pending_entity_handoffs(recovery_error);
      if (recovered && release) release_unheld_stack_reservations();
    });
    if (server_database.stalled) return renewal_stalled("main");
    if (!recovered || !resumed) {
      std::string error = !recovered ? recovery_error : resume_error;
      if (error.empty()) error = "the database pipeline could not be drained before the renewal";
      log_error(DB, "Game node lease renewal failed: %", error);
      return false;
    }
  }
  f64 elapsed_ms = perf_elapsed_ms(job.started);
  if (elapsed_ms >= 1000.0) {
    log_warning(DB, "Slow game node lease maintenance node=% elapsed_ms=% cost_rows=% cost_ms=%", server_node_id(),
                static_cast<s64>(elapsed_ms), job.published.rows, static_cast<s64>(job.published.ms));
  }
  server_game_node_lease_deadline = job.started + GAME_NODE_LEASE_TRUST_SECONDS;
  server_database.reply_deadline = server_game_node_lease_deadline;
  server_game_node_lease_stalled_logged = false;
  // A placement draining this node changes its units; the reconcile waits for it to finish.
  if (server_simulation_unit_placement_paused) return true;
  if (!server_reconcile_simulation_unit_ownership()) return false;
  return check_placement_after_cost_publication();
}

}  // namespace

bool server_open_game_node_lease_connection(std::string_view database_url) {
  if (lease_renewer.running) return true;
  if (!db_connect(lease_renewer.db, database_url, server_main_connection_settings()).ok) return false;
  if (!db_set_statement_timeout(lease_renewer.db, GAME_NODE_STATEMENT_TIMEOUT_MS).ok) {
    db_disconnect(lease_renewer.db);
    return false;
  }
  lease_renewer.stopping = false;
  lease_renewer.thread = std::thread(lease_renewer_main);
  lease_renewer.running = true;
  return true;
}

void server_close_game_node_lease_connection() {
  if (!lease_renewer.running) return;
  {
    std::lock_guard lock(lease_renewer.mutex);
    lease_renewer.stopping = true;
    lease_renewer.queued.reset();
  }
  lease_renewer.wake.notify_one();
  lease_renewer.thread.join();
  lease_renewer.answered.reset();
  lease_renewer.held.reset();
  lease_renewer.running = false;
  lease_renewer.in_flight = false;
  db_disconnect(lease_renewer.db);
}

bool server_game_node_lease_renewal_in_flight() { return lease_renewer.in_flight; }

bool server_renew_game_node_lease() {
  if (server_topology_failed_closed || !server_database.connection || server_game_node_lease_token == 0) return false;
  if (lease_renewer.in_flight) {
    if (!lease_renewer.held) lease_renewer.held = take_lease_renewal_answer();
    if (!lease_renewer.held && !server_game_node_lease_active()) {
      lease_renewer.held = wait_for_lease_renewal_answer(lease_renewer.in_flight_reply_deadline);
    }
    // Still running: the tick goes on under the trust the last good renewal gave.
    if (!lease_renewer.held) return true;
    // The main writer's earlier batches usually answer within a few frames; only a writer still
    // behind a renewal period later is waited for. One that cannot answer any more is not.
    db_async_pump(server_database);
    const Lease_Renewal_Job& job = *lease_renewer.held;
    const bool writer_lost =
        server_database.async_tracker_failed || PQstatus(server_database.connection) == CONNECTION_BAD;
    if (job.token == server_game_node_lease_token && !writer_lost && server_game_node_lease_active() &&
        !db_async_answered_before(server_database, job.writer_mark) &&
        seconds_since_init() < job.started + GAME_NODE_LEASE_RENEW_SECONDS) {
      return true;
    }
    std::unique_ptr<Lease_Renewal_Job> answer = std::move(lease_renewer.held);
    lease_renewer.in_flight = false;
    return finish_lease_renewal(*answer, true);
  }
  f64 now = seconds_since_init();
  if (now < server_game_node_lease_renew_at) return true;
  server_game_node_lease_renew_at = now + GAME_NODE_LEASE_RENEW_SECONDS;
  server_limit_database_waits_to_lease();
  auto job = std::make_unique<Lease_Renewal_Job>();
  job->node_id = std::string(server_node_id());
  job->token = server_game_node_lease_token;
  job->live = self_database_live;
  if (job->live) job->costs = settled_unit_costs();
  job->delay_ms = server_faults_lease_maintenance_delay_ms();
  job->started = now;
  job->reply_deadline = server_database.reply_deadline;
  job->writer_mark = db_async_batch_mark(server_database);
  if (lease_renewer.running) {
    {
      std::lock_guard lock(lease_renewer.mutex);
      lease_renewer.queued = std::move(job);
    }
    lease_renewer.in_flight = true;
    lease_renewer.in_flight_reply_deadline = server_database.reply_deadline;
    lease_renewer.wake.notify_one();
    // A trust already gone (a process that was stopped for a while) waits for this answer.
    return server_game_node_lease_active() || server_renew_game_node_lease();
  }
  // Without a connection of its own the renewal waits on the main one, behind a barrier.
  std::string resume_error;
  bool resumed = server_sync_call("game node lease renewal", resume_error,
                                  [&] { run_lease_renewal_job(server_database, *job); });
  if (server_database.stalled) return renewal_stalled("main");
  const bool answered = !job->renewed.error.empty() || job->renewed.ok;
  if (!resumed && (!answered || job->renewed.value)) {
    std::string error = resume_error;
    if (error.empty()) {
      error = PQstatus(server_database.connection) == CONNECTION_BAD
                  ? "the connection to PostgreSQL is lost"
                  : "the database pipeline could not be drained before the renewal";
    }
    log_error(DB, "Game node lease renewal failed: %", error);
    return false;
  }
  return finish_lease_renewal(*job, false);
}

void server_fail_closed_on_topology_ambiguity(std::string_view operation, std::string_view detail) {
  if (server_topology_failed_closed) return;
  server_topology_failed_closed = true;
  log_error(DB, "Simulation paused after ambiguous % commit: %. Restart this node to reload PostgreSQL topology.",
            operation, detail);
}

bool server_game_node_lease_active() {
  return server_game_node_lease_token != 0 && !server_topology_failed_closed &&
         seconds_since_init() < server_game_node_lease_deadline;
}

bool server_game_node_lease_allows_simulation() {
  if (server_game_node_lease_token == 0 || server_topology_failed_closed) return false;
  if (seconds_since_init() < server_game_node_lease_deadline) return true;
  if (!server_game_node_lease_stalled_logged) {
    server_game_node_lease_stalled_logged = true;
    log_error(DB, "Simulation paused because the game node lease could not be renewed.");
  }
  return false;
}

void server_release_game_node_lease() {
  if (server_game_node_lease_token != 0 && server_database.connection) {
    Db_Result<bool> released =
        db_release_game_node_lease(server_database, server_node_id(), server_game_node_lease_token);
    if (!released.ok) log_warning(DB, "Could not release game node lease during shutdown: %", released.error);
  }
  server_game_node_lease_deadline = 0;
}

bool server_simulation_tick_can_start(u64 tick) {
  Server_Simulation_Health& health = server_simulation_health;
  server_tick_gate_waits_on_peers = false;
  if (!server_renew_game_node_lease() || !server_game_node_lease_allows_simulation()) {
    health.gate_attempts++;
    health.blocked_lease++;
    server_stop_with_exit_code(1);
    return false;
  }
  // A silent peer's lease expiry brings the next renewal, whose reconcile refreshes the
  // membership, forward to that moment.
  server_watch_silent_peer_leases(seconds_since_init());
  if (server_simulation_unit_placement_paused) {
    health.gate_attempts++;
    health.blocked_placement_paused++;
    return false;
  }
  // Ticks up to the placement's agreed tick still run; the nodes drain there.
  if (server_simulation_unit_placement_revision != 0 && tick > server_simulation_unit_placement_tick) {
    health.gate_attempts++;
    health.blocked_placement_fence++;
    return false;
  }
  if (!server_update_simulation_unit_hydration()) {
    health.gate_attempts++;
    health.blocked_hydration++;
    return false;
  }
  const u64 finance_applied_before = server_finance_high_water_applied;
  if (!server_finance_tick_gate()) {
    health.gate_attempts++;
    health.blocked_finance++;
    return false;
  }
  server_nodes_announce_finance_mark(finance_applied_before);
  if (server_faults_hold_simulation_ticks()) {
    health.gate_attempts++;
    return false;
  }
  if (!server_nodes_can_start_simulation_tick(tick)) {
    health.gate_attempts++;
    return false;
  }
  // The lone node's gate counts the passing attempt.
  bool allowed = single_node_simulation_tick_can_start(tick);
  if (single_node_gate.stop_requested) server_stop_with_exit_code(single_node_gate.process_exit_code);
  return allowed;
}
