#pragma once
// Faults a test puts into a running server through the file named by QUORLS_FAULT_FILE, one per
// line: "block_host <ipv4>" drops every datagram received from that address on the client and
// node hosts; "drop_node_call <NAME>" drops that node call when it arrives;
// "slow_lease_maintenance <ms>" holds each lease renewal's cost publication that long;
// "hold_simulation_ticks" refuses every tick once the lease, hydration and finance checks pass
// (the node still hydrates, is admitted and answers its peers; it only stops advancing); "fail_day_boundary_fence" makes the durable fence
// before a new game day find a write still pending; "fail_placement_drain_task_write" makes a
// placement drain find a dirty task it could not write; "commit_topology_in_area_snapshot" advances
// the store's topology revision between the two revision reads of an area command's snapshot, as
// another node's commit would; "drop_replicated_creature_health" sends every creature with health
// 0, as a sender that forgot the member would; "lose_result <point>" reports a committed statement at that point
// as failed, "fail <point>" fails the statement there and "exit_after <point>" ends the process
// at once when it gets there (the points are named where they are checked). The file is re-read
// at most once a second; a missing file means no faults. Only builds made with
// QUORLS_FAULT_INJECTION have these; elsewhere every function does nothing.
// State: main thread only, except the datagram check the socket layer calls.
#include <string_view>

#include "engine/base.h"

// Reads QUORLS_FAULT_FILE and installs the datagram check.
void server_faults_start();
// Re-reads the file when a second has passed since the last read.
void server_faults_update(f64 now);
// True when the file names any node call to drop.
bool server_faults_drop_node_calls();
// True when the file names the call (its enumerator name, e.g. SIMULATION_TICK_COMPLETE).
bool server_faults_drop_node_call(std::string_view name);
// How long each lease renewal's cost publication is held, in milliseconds; 0 without the fault.
u32 server_faults_lease_maintenance_delay_ms();
// True while the file holds "hold_simulation_ticks".
bool server_faults_hold_simulation_ticks();
// True while the file holds "fail_day_boundary_fence".
bool server_faults_fail_day_boundary_fence();
// True while the file holds "fail_placement_drain_task_write".
bool server_faults_fail_placement_drain_task_write();
// True while the file holds "commit_topology_in_area_snapshot".
bool server_faults_commit_topology_in_area_snapshot();
// True while the file holds "drop_replicated_creature_health".
bool server_faults_drop_replicated_creature_health();
// True while the file holds "lose_result <point>", "fail <point>" for the point.
bool server_faults_lose_result(std::string_view point);
bool server_faults_fail(std::string_view point);
// Ends the process with exit code 1 while the file holds "exit_after <point>".
void server_faults_exit_after(std::string_view point);
// Removes the datagram check and forgets every fault.
void server_faults_shutdown();
