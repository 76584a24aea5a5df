/*
 * Turns a polled text file into fault switches that the rest of the server queries by flag or by
 * name. Start takes the path from the environment and installs the datagram filter; update then
 * re-reads the file and, when its text differs, rebuilds the whole set of faults, so deleting a
 * line from the file lifts that fault. With no path set, update returns at once and the switches
 * keep their empty defaults. Shutdown removes the filter and restores those defaults. Builds
 * without QUORLS_FAULT_INJECTION compile the stubs at the end, which report no fault.
 */
#include "targets/server/fault_injection.h"

#if defined(QUORLS_FAULT_INJECTION)

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/socket/socket.h"

namespace {

constexpr f64 FAULT_FILE_READ_INTERVAL_SECONDS = 1.0;
constexpr size_t FAULT_BLOCKED_HOSTS_MAX = 16;

std::string fault_file;
// Far enough in the past that the first update reads the file even when its clock is near 0.
f64 fault_file_read_at = -1e9;
// The text last applied. It starts empty, so a missing or empty file at startup applies nothing.
std::string fault_file_text;
std::vector<std::string> dropped_node_calls;
u32 lease_maintenance_delay_ms = 0;
bool hold_simulation_ticks = false;
bool fail_day_boundary_fence = false;
bool fail_placement_drain_task_write = false;
bool commit_topology_in_area_snapshot = false;
bool drop_replicated_creature_health = false;
std::vector<std::string> lost_results, failed_points, exit_points;
// Read by the socket layer on whichever thread services a host: plain atomics, 0 is empty.
std::array<std::atomic<u32>, FAULT_BLOCKED_HOSTS_MAX> blocked_hosts{};

// Compares in network byte order, the form inet_pton stores, so neither side is swapped.
bool datagram_allowed(u32 ipv4_network_order) {
  for (const std::atomic<u32>& blocked : blocked_hosts)
    if (blocked.load(std::memory_order_relaxed) == ipv4_network_order) return false;
  return true;
}

// Matches the whole name, case included; a listed "abc" does not match the point "ab".
bool names(const std::vector<std::string>& points, std::string_view point) {
  for (const std::string& named : points)
    if (named == point) return true;
  return false;
}

// A whole number of milliseconds up to a minute.
bool parse_delay_ms(const std::string& text, u32& ms) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // strtoul accepts a minus sign and wraps the value, so the sign is refused by hand. "60000"
  // passes, while "60001" and "5s" fail. On failure ms is untouched, so an earlier valid delay
  // stands.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > 60000) return false;
  ms = static_cast<u32>(value);
  return true;
}

// Parses into locals that start out cleared, then replaces the live state, so faults absent from
// the new text are switched off.
void apply_fault_text(const std::string& text) {
  std::vector<u32> hosts;
  std::vector<std::string> calls;
  u32 delay_ms = 0;
  bool hold = false;
  bool fail_fence = false;
  bool fail_drain = false;
  bool commit_in_snapshot = false;
  bool drop_health = false;
  std::vector<std::string> lose, fail, exit_at;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string verb, argument;
    // Blank lines are skipped without a warning.
    if (!(words >> verb)) continue;
    // The switches take no argument.
    if (verb == "hold_simulation_ticks" || verb == "fail_day_boundary_fence") {
      (verb == "hold_simulation_ticks" ? hold : fail_fence) = true;
      continue;
    }
    if (verb == "fail_placement_drain_task_write") {
      fail_drain = true;
      continue;
    }
    if (verb == "commit_topology_in_area_snapshot") {
      commit_in_snapshot = true;
      continue;
    }
    if (verb == "drop_replicated_creature_health") {
      drop_health = true;
      continue;
    }
    if (!(words >> argument)) continue;
    in_addr address{};
    if (verb == "block_host" && inet_pton(AF_INET, argument.c_str(), &address) == 1 && address.s_addr != 0 &&
        hosts.size() < FAULT_BLOCKED_HOSTS_MAX) {
      hosts.push_back(address.s_addr);
    } else if (verb == "drop_node_call") {
      calls.push_back(argument);
    } else if (verb == "lose_result" || verb == "fail" || verb == "exit_after") {
      (verb == "lose_result" ? lose : verb == "fail" ? fail : exit_at).push_back(argument);
    } else if (verb == "slow_lease_maintenance" && parse_delay_ms(argument, delay_ms)) {
      // the last such line wins
    } else {
      log_warning(Log_Subsystem::NETWORK, "Fault injection: ignoring line '%'.", line);
    }
  }
  // Writes every slot, not just the used ones: with two hosts, slots 2 to 15 become 0 and earlier
  // blocks end. The slots change one by one, so a datagram checked meanwhile may see old and new
  // entries mixed.
  for (size_t i = 0; i < blocked_hosts.size(); i++)
    blocked_hosts[i].store(i < hosts.size() ? hosts[i] : 0, std::memory_order_relaxed);
  dropped_node_calls = std::move(calls);
  lease_maintenance_delay_ms = delay_ms;
  hold_simulation_ticks = hold;
  fail_day_boundary_fence = fail_fence;
  fail_placement_drain_task_write = fail_drain;
  commit_topology_in_area_snapshot = commit_in_snapshot;
  drop_replicated_creature_health = drop_health;
  lost_results = std::move(lose);
  failed_points = std::move(fail);
  exit_points = std::move(exit_at);
  log_info(Log_Subsystem::NETWORK, "Fault injection: % blocked hosts, % dropped node calls.", hosts.size(),
           dropped_node_calls.size());
}

}  // namespace

void server_faults_start() {
  const char* path = std::getenv("QUORLS_FAULT_FILE");
  fault_file = path ? path : "";
  if (fault_file.empty()) return;
  socket_set_receive_filter(datagram_allowed);
  log_info(Log_Subsystem::NETWORK, "Fault injection: reading faults from %.", fault_file);
}

void server_faults_update(f64 now) {
  if (fault_file.empty() || now - fault_file_read_at < FAULT_FILE_READ_INTERVAL_SECONDS) return;
  // Set before the file is opened, so a failed read also waits out the interval.
  fault_file_read_at = now;
  std::ifstream in(fault_file, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened leaves the text empty, which differs from any faults applied
  // earlier and so clears them.
  if (in) text << in.rdbuf();
  // Unchanged text is not parsed again, so its warnings and summary are logged once per change.
  if (text.str() == fault_file_text) return;
  fault_file_text = text.str();
  apply_fault_text(fault_file_text);
}

bool server_faults_drop_node_calls() { return !dropped_node_calls.empty(); }

bool server_faults_drop_node_call(std::string_view name) {
  for (const std::string& call : dropped_node_calls)
    if (call == name) return true;
  return false;
}

u32 server_faults_lease_maintenance_delay_ms() { return lease_maintenance_delay_ms; }

bool server_faults_hold_simulation_ticks() { return hold_simulation_ticks; }

bool server_faults_fail_day_boundary_fence() { return fail_day_boundary_fence; }

bool server_faults_fail_placement_drain_task_write() { return fail_placement_drain_task_write; }

bool server_faults_commit_topology_in_area_snapshot() { return commit_topology_in_area_snapshot; }
bool server_faults_drop_replicated_creature_health() { return drop_replicated_creature_health; }
bool server_faults_lose_result(std::string_view point) { return names(lost_results, point); }

bool server_faults_fail(std::string_view point) { return names(failed_points, point); }

void server_faults_exit_after(std::string_view point) {
  if (!names(exit_points, point)) return;
  // Written synchronously because _Exit runs no destructors or exit handlers that could flush it
  // later.
  log_write_critical_line_sync(tprint("Fault injection: exiting after %.\n", point), false);
  std::_Exit(1);
}

void server_faults_shutdown() {
  socket_set_receive_filter(nullptr);
  for (std::atomic<u32>& blocked : blocked_hosts) blocked.store(0, std::memory_order_relaxed);
  dropped_node_calls.clear();
  lease_maintenance_delay_ms = 0;
  hold_simulation_ticks = false;
  fail_day_boundary_fence = false;
  fail_placement_drain_task_write = false;
  commit_topology_in_area_snapshot = false;
  drop_replicated_creature_health = false;
  lost_results.clear();
  failed_points.clear();
  exit_points.clear();
  // Forgetting the text and the read time lets a later start apply the same file again at its
  // first update.
  fault_file_text.clear();
  fault_file.clear();
  fault_file_read_at = -1e9;
}

#else

// The signatures match the real ones, so callers need no conditional code.
void server_faults_start() {}
void server_faults_update(f64) {}
bool server_faults_drop_node_calls() { return false; }
bool server_faults_drop_node_call(std::string_view) { return false; }
u32 server_faults_lease_maintenance_delay_ms() { return 0; }
bool server_faults_hold_simulation_ticks() { return false; }
bool server_faults_fail_day_boundary_fence() { return false; }
bool server_faults_fail_placement_drain_task_write() { return false; }
bool server_faults_commit_topology_in_area_snapshot() { return false; }
bool server_faults_drop_replicated_creature_health() { return false; }
bool server_faults_lose_result(std::string_view) { return false; }
bool server_faults_fail(std::string_view) { return false; }
void server_faults_exit_after(std::string_view) {}
void server_faults_shutdown() {}

#endif
