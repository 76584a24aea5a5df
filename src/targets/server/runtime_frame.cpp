// The frame phases around the simulation update. State: main thread only.
#include <source_location>

#include "engine/histogram.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/metrics.h"
#include "engine/socket/socket.h"
#include "engine/startup.h"
#include "engine/timing.h"
#include "game/simulation/simulation_tick.h"
#include "targets/server/cdo_watcher.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/health.h"
#include "targets/server/persistent_state.h"
#include "targets/server/prometheus.h"
#include "targets/server/readiness.h"
#include "targets/server/runtime.h"
#include "targets/server/adapters/cluster/node_lock_step.h"
#include "targets/server/adapters/cross_node/routed_command_batch.h"
#include "targets/server/adapters/debug/debug_calls.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/server_ports.h"
#include "targets/server/signals.h"

namespace {

constexpr f64 ENTITY_CHECKPOINT_SECONDS = 10.0;
constexpr f64 WORLD_PERSIST_SECONDS = 300.0;
// A flood of client events must not stall the frame: the rest wait in the transport.
constexpr s64 NETWORK_PHASE_MAX_EVENTS = 4096;
constexpr f64 NETWORK_PHASE_MAX_SECONDS = 0.002;

void drain_client_host() {
  if (!server_client_host) return;
  server_parts_port.update_server_sessions(seconds_since_init());
  server_parts_port.update_chunk_subscriptions(seconds_since_init());
  Socket_Event event;
  f64 started = seconds_since_init();
  // A quiet host makes the frame wait a millisecond for clients, which keeps an idle server off
  // the processor; with ticks back to back there is no idle time to fill.
  for (s64 handled = 0; handled < NETWORK_PHASE_MAX_EVENTS; handled++) {
    if (socket_host_service(server_client_host, &event, simulation_unpaced ? 0 : 1) <= 0) break;
    server_parts_port.process_network(&event);
    if (seconds_since_init() - started > NETWORK_PHASE_MAX_SECONDS) break;
  }
}

// A tick held back only by the peers' announcements may start as soon as they arrive: the frame
// listens to the node host briefly and runs the held ticks again, so a cluster keeps the pace
// the accumulator sets instead of running one tick per frame. The accumulator still bounds the
// ticks.
constexpr f64 LOCK_STEP_LISTEN_SECONDS = 0.001;
constexpr s64 LOCK_STEP_RETRIES = 4;

void update_simulation_in_lock_step(f64 frame_dt) {
  server_tick_gate_waits_on_peers = false;
  update_simulation(frame_dt);
  const f64 deadline = seconds_since_init() + LOCK_STEP_LISTEN_SECONDS;
  for (s64 retry = 0; retry < LOCK_STEP_RETRIES && server_tick_gate_waits_on_peers && running.load(); retry++) {
    // Commands forwarded by the peers meanwhile share one barrier too, before the held ticks run.
    server_begin_routed_command_batch();
    const bool heard = server_nodes_await_peer_message(deadline);
    server_end_routed_command_batch();
    if (!heard) break;
    server_tick_gate_waits_on_peers = false;
    resume_simulation_ticks();
  }
}

// One frame; false when the loop must end at once (readiness could not be published or the
// exit code became non-zero), skipping the frame's last two phases.
bool run_frame(f64& previous_time, bool& readiness_published) {
  Server_Frame_State frame;
  frame_start(previous_time, frame);
  network_messages();
  u64 tick_before = game_simulation.simulation_tick;
  f64 started = seconds_since_init();
  update_simulation_in_lock_step(frame.dt);
  // Frames that only add to the accumulator would bury the ticks' own times.
  if (game_simulation.simulation_tick != tick_before)
    histogram_observe(server_tick_seconds, seconds_since_init() - started);
  server_time_step("main", "server_update_simulation", started);
  if (!readiness_published && self_database_live) {
    if (!server_publish_readiness()) {
      process_exit_code = 1;
      return false;
    }
    readiness_published = true;
  }
  if (process_exit_code != 0) return false;
  send_network();
  finish_frame(frame);
  return true;
}

}  // namespace

void server_time_step(const char* procedure, const char* label, f64 started) {
  metric_accumulate(std::source_location::current(), procedure, perf_elapsed_ms(started), label);
}

void frame_start(f64& previous_time, Server_Frame_State& frame) {
  frame.started_at = seconds_since_init();
  server_apply_requested_log_level();
  prometheus_metrics_update();
  if (server_cdo_file_watcher_ready) {
    f64 started = seconds_since_init();
    server_cdo_file_watcher_poll();
    server_time_step("frame_start", "server_cdo_changes", started);
  }
  f64 now = seconds_since_init();
  f64 delta = now - previous_time;
  previous_time = now;
  server_runtime_state.t += delta;
  frame.heartbeat_due = false;
  if (server_runtime_state.t - server_last_heartbeat > SERVER_HEALTH_LOG_SECONDS) {
    server_log_heartbeat();
    server_log_simulation_health();
    server_last_heartbeat = server_runtime_state.t;
    frame.heartbeat_due = true;
  }
  frame.dt = delta < SERVER_FRAME_DT_CAP ? delta : SERVER_FRAME_DT_CAP;
  server_runtime_state.sendaccumulator += frame.dt;
}

void network_messages() {
  // A world reset asked for in the last tick runs here, between two frames' work.
  run_pending_debug_clear_world();
  if (server_database.async_active) {
    f64 started = seconds_since_init();
    db_async_pump(server_database);
    server_time_step("network_messages", "server_db_async_pump", started);
  }
  f64 started = seconds_since_init();
  server_faults_update(started);
  // The phase's routed commands pay one barrier per node between them, not one each.
  server_begin_routed_command_frame();
  server_begin_routed_command_batch();
  drain_client_host();
  server_parts_port.server_nodes_update();
  server_end_routed_command_batch();
  server_time_step("network_messages", "server_network_messages", started);
}

void send_network() {
  Server_Runtime_State& state = server_runtime_state;
  bool connected = server_database.connection != nullptr;
  bool entity_checkpoint_due = connected && state.t - server_last_entity_persist >= ENTITY_CHECKPOINT_SECONDS;
  bool replication_due = state.sendaccumulator > state.serverupdaterate;
  if (replication_due) state.sendaccumulator -= state.serverupdaterate;
  bool world_persist_due = connected && state.t - server_last_world_persist >= WORLD_PERSIST_SECONDS;
  if (world_persist_due) server_last_world_persist = state.t;
  f64 started = seconds_since_init();
  server_send_network_persistence(entity_checkpoint_due, replication_due, world_persist_due);
  server_time_step("send_network", "server_db_flush_frame", started);
  if (entity_checkpoint_due) server_last_entity_persist = state.t;
  update_world_clock_persistence();
  if (server_client_host) {
    started = seconds_since_init();
    socket_host_flush(server_client_host);
    server_time_step("send_network", "server_socket_flush", started);
  }
}

void end_of_frame() { reset_temporary_storage(); }

void finish_frame(const Server_Frame_State& frame) {
  f64 started = seconds_since_init();
  end_of_frame();
  server_time_step("finish_frame", "server_end_of_frame", started);
  server_time_step("finish_frame", "server_frame_total", frame.started_at);
  server_runtime_state.frame++;
  server_log_network_health();
  set_metric_frame_count(server_runtime_state.frame);
  report_all_metrics(frame.heartbeat_due);
  if (server_runtime_state.frame % 1000000 == 0 && frame.dt > 0) log_info(Log_Subsystem::NONE, "ups: %", 1.0 / frame.dt);
}

void run_frame_loop(void (*after_frame)()) {
  startup_enter_phase(Startup_Phase::RUNNING);
  bool readiness_published = false;
  f64 previous_time = seconds_since_init();
  while (running.load()) {
    if (!run_frame(previous_time, readiness_published)) break;
    if (after_frame) after_frame();
  }
}
