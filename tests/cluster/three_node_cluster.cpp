#include "cluster/three_node_cluster.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "game/world/coordinates.h"
#include "support/server_process/server_process.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

const std::string CLUSTER_SECRET_HEX = "c1a57e5ec2e7000102030405060708090a0b0c0d0e0f101112131415161718c3";
const std::string CLUSTER_IDENTITY_HEX = "1de7171e5eed0102030405060708090a0b0c0d0e0f101112131415161718191a";
const char* const CLUSTER_HOSTS[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
constexpr double CLUSTER_RESTART_SECONDS = 2.0;
// Enough for a lease that outlives its node's end by 10 s, and then some.
constexpr s64 CLUSTER_MAX_RESTARTS = 20;

// Runs the store script; its first line of output (the URL on start).
bool cluster_run_script(const std::string& command, std::string& first_line) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[1024] = {};
  first_line.clear();
  if (std::fgets(buffer, sizeof buffer, pipe)) first_line = buffer;
  while (std::fgets(buffer, sizeof buffer, pipe)) {
  }
  while (!first_line.empty() && (first_line.back() == '\n' || first_line.back() == '\r')) first_line.pop_back();
  return pclose(pipe) == 0;
}

// User and system seconds of a running process from /proc, 0 when it cannot be read.
double cluster_process_cpu(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double cluster_rusage_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

bool cluster_full_world() {
  const char* world = std::getenv("QUORLS_CLUSTER_WORLD");
  return world && std::string(world) == "full";
}

World_Seed_Counts cluster_scenario_world() {
  World_Seed_Counts counts;
  if (cluster_full_world()) return counts;
  counts.chunks_per_side = 8;
  counts.unit_side = 2;
  counts.players = 10;
  counts.quorls = 600;
  return counts;
}

const std::vector<std::string>& Three_Node_Cluster::ids() {
  static const std::vector<std::string> names = {"a", "b", "c"};
  return names;
}

Three_Node_Cluster::Three_Node_Cluster()
    : cpu_at_start_(cluster_rusage_seconds(RUSAGE_SELF) + cluster_rusage_seconds(RUSAGE_CHILDREN)) {}

Three_Node_Cluster::~Three_Node_Cluster() {
  if (cluster_) stop_all(20);
  cluster_.reset();
  db_disconnect(db_);
  if (store_running_) stop_store(Store_Stop::FAST);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void Three_Node_Cluster::sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Three_Node_Cluster::set_up(const World_Seed_Counts& counts) {
  const char* source = std::getenv("QUORLS_TEST_SOURCE_DIR");
  if (!source || !*source) {
    error_ = "QUORLS_TEST_SOURCE_DIR is not set";
    return false;
  }
  script_ = std::string(source) + "/scripts/pg-cluster";
  std::string pattern = (std::filesystem::temp_directory_path() / "quorls-cluster.XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    error_ = "could not make a temporary folder";
    return false;
  }
  folder_ = pattern;
  store_folder_ = folder_ + "/postgres";
  if (!start_store()) return false;
  if (!connect_store()) return false;
  Db_Result<bool> migrated = run_migrations(db_);
  if (!migrated.ok) {
    error_ = "migration: " + migrated.error;
    return false;
  }
  seed_ = seed_world(db_, counts);
  if (!seed_.ok) {
    error_ = "seed: " + seed_.error;
    return false;
  }
  // The world starts in working hours, so the quorls work from the first tick.
  sql("UPDATE world_clock SET elapsed_game_seconds = 10 * 3600 WHERE id = 1");
  // One identity for every node, as an operator gives it (a configured file is never created).
  const std::string key = folder_ + "/identity.key";
  { std::ofstream(key, std::ios::binary) << CLUSTER_IDENTITY_HEX << "\n"; }
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  cluster_ = std::make_unique<Cluster_Fixture>(database_url_, CLUSTER_SECRET_HEX);
  for (size_t i = 0; i < ids().size(); i++) {
    Cluster_Node& node = cluster_->add(ids()[i], CLUSTER_HOSTS[i]);
    node.env.insert(node.env.end(), {"QUORLS_WORLD_DIGEST=digest.txt", "QUORLS_IDENTITY_KEY_FILE=" + key});
  }
  return true;
}

bool Three_Node_Cluster::connect_store() {
  db_disconnect(db_);
  Db_Result<bool> connected = db_connect(db_, database_url_);
  if (!connected.ok) error_ = "connect: " + connected.error;
  return connected.ok;
}

bool Three_Node_Cluster::start_store() {
  std::string url;
  if (!cluster_run_script("'" + script_ + "' start '" + store_folder_ + "' 2>&1", url) || url.empty()) {
    error_ = "the store did not start: " + url;
    return false;
  }
  database_url_ = url;
  store_running_ = true;
  return true;
}

bool Three_Node_Cluster::stop_store(Store_Stop mode) {
  std::string ignored;
  const bool ok = cluster_run_script("'" + script_ + "' stop '" + store_folder_ + "' " +
                                         (mode == Store_Stop::FAST ? "fast" : "immediate") + " 2>&1",
                                     ignored);
  store_running_ = false;
  return ok;
}

bool Three_Node_Cluster::start(const std::string& id) {
  std::vector<std::string> seeds;
  for (const std::string& other : ids())
    if (other != id) seeds.push_back(other);
  Cluster_Node& node = cluster_->node(id);
  if (node.process && !node.process->running()) end_run(id);
  if (!cluster_->start(id, seeds)) return false;
  Supervised& s = supervised_[id];
  s.on = true;
  s.ended_at = -1;
  return true;
}

// Keeps what the ended run leaves behind that the fixture reports, before a restart replaces it.
void Three_Node_Cluster::end_run(const std::string& id) {
  Cluster_Node& node = cluster_->node(id);
  Supervised& s = supervised_[id];
  if (!node.process) return;
  s.exit_codes.push_back(node.process->wait_exit(0));
  s.earlier_output += node.process->output();
  s.digests_read = 0;
  node.process.reset();
}

bool Three_Node_Cluster::start_all(double seconds) {
  // One after another: a node's id prefix is its order of registration, and the lowest prefix
  // among ready nodes is the control node.
  for (const std::string& id : ids())
    if (!start(id) || !wait_for_output(id, CLUSTER_LEASE_ACQUIRED, seconds)) return false;
  return wait_admitted_and_ticking(ids(), seconds);
}

void Three_Node_Cluster::set_supervised(const std::string& id, bool on) { supervised_[id].on = on; }

void Three_Node_Cluster::supervise() {
  if (!cluster_) return;
  const double now = cluster_now();
  for (const std::string& id : ids()) {
    Cluster_Node& node = cluster_->node(id);
    Supervised& s = supervised_[id];
    if (!node.process) continue;
    const s64 written = digest_writes(id);
    if (written > s.digests_read) {
      s.digests_read = written;
      s.digests.push_back(world_digest_text_lines(read_file(node.process->path("digest.txt"))));
    }
    if (node.process->running()) continue;
    if (s.ended_at < 0) s.ended_at = now;
    if (!s.on || s.restarts >= CLUSTER_MAX_RESTARTS || now - s.ended_at < CLUSTER_RESTART_SECONDS) continue;
    if (start(id)) s.restarts++;
  }
}

s64 Three_Node_Cluster::restarts(const std::string& id) { return supervised_[id].restarts; }

std::vector<int> Three_Node_Cluster::exit_codes(const std::string& id) {
  std::vector<int> codes = supervised_[id].exit_codes;
  Cluster_Node& node = cluster_->node(id);
  if (node.process && !node.process->running()) codes.push_back(node.process->wait_exit(0));
  return codes;
}

std::string Three_Node_Cluster::output(const std::string& id) {
  Cluster_Node& node = cluster_->node(id);
  return supervised_[id].earlier_output + (node.process ? node.process->output() : std::string());
}

bool Three_Node_Cluster::running(const std::string& id) {
  Cluster_Node& node = cluster_->node(id);
  return node.process && node.process->running();
}

bool Three_Node_Cluster::wait_for_output(const std::string& id, const std::string& text, double seconds) {
  return wait_until([&] {
    Cluster_Node& node = cluster_->node(id);
    return node.process && node.process->output().find(text) != std::string::npos;
  }, seconds);
}

bool Three_Node_Cluster::wait_admitted_and_ticking(const std::vector<std::string>& ids, double seconds) {
  const double ends = cluster_now() + seconds;
  for (const std::string& id : ids)
    if (!wait_for_output(id, CLUSTER_ADMITTED, std::max(0.0, ends - cluster_now()))) return false;
  std::map<std::string, s64> first;
  for (const std::string& id : ids) first[id] = tick(id);
  return wait_until([&] {
    for (const std::string& id : ids)
      if (tick(id) <= first[id]) return false;
    return true;
  }, std::max(0.0, ends - cluster_now()));
}

s64 Three_Node_Cluster::tick(const std::string& id) {
  if (!running(id)) return -1;
  return cluster_->metric_number(id, CLUSTER_TICK);
}

s64 Three_Node_Cluster::digest_writes(const std::string& id) { return cluster_->count_output(id, CLUSTER_DIGEST_WRITTEN); }

bool Three_Node_Cluster::wait_for_digest(const std::string& id, s64 after, double seconds,
                                         std::vector<std::string>& lines) {
  if (!wait_until([&] { return digest_writes(id) > after; }, seconds)) return false;
  lines = world_digest_text_lines(read_file(cluster_->node(id).process->path("digest.txt")));
  return true;
}

Store_World_Digest Three_Node_Cluster::store_digest() {
  Store_World_Digest digest = read_store_world_digest(db_);
  if (digest.ok || !connect_store()) return digest;
  return read_store_world_digest(db_);
}

std::string Three_Node_Cluster::sql(const std::string& statement) {
  for (int attempt = 0; attempt < 2; attempt++) {
    PGresult* r = PQexec(db_.connection, statement.c_str());
    const ExecStatusType status = PQresultStatus(r);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) value = PQgetvalue(r, 0, 0);
    PQclear(r);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return value;
    if (PQstatus(db_.connection) != CONNECTION_BAD || !connect_store()) return "";
  }
  return "";
}

std::map<s64, std::string> Three_Node_Cluster::units_of(const std::string& owner) {
  std::map<s64, std::string> out;
  std::istringstream in(sql("SELECT coalesce(string_agg(id || ' ' || min_x || ' ' || min_y || ' ' || size, ' ' ORDER BY id), "
                            "'') FROM simulation_units WHERE owner_node_id = '" + owner + "'"));
  s64 id = 0, x = 0, y = 0, size = 0;
  while (in >> id >> x >> y >> size) out[id] = std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(size);
  return out;
}

void Three_Node_Cluster::signal(const std::string& id, int number) { cluster_->signal(id, number); }

std::map<std::string, int> Three_Node_Cluster::stop_all(double seconds) {
  for (auto& [id, s] : supervised_) s.on = false;
  // A stopped node would not see SIGTERM.
  for (const std::string& id : ids()) cluster_->signal(id, SIGCONT);
  return cluster_->stop_all(seconds);
}

double Three_Node_Cluster::cpu_seconds() {
  double seconds = cluster_rusage_seconds(RUSAGE_SELF) + cluster_rusage_seconds(RUSAGE_CHILDREN) - cpu_at_start_;
  if (!cluster_) return seconds;
  for (const std::string& id : ids())
    if (running(id)) seconds += cluster_process_cpu(cluster_->node(id).process->pid());
  return seconds;
}

std::vector<std::string> cluster_digest_lines_of_units(const std::vector<std::string>& lines,
                                                       const std::map<s64, std::string>& squares) {
  struct Square {
    s64 min_x = 0, min_y = 0, size = 0;
  };
  std::vector<Square> boxes;
  for (const auto& [id, text] : squares) {
    Square square;
    std::istringstream(text) >> square.min_x >> square.min_y >> square.size;
    boxes.push_back(square);
  }
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::map<std::string, std::string> values;
    std::istringstream in(line);
    std::string field;
    while (in >> field) {
      const size_t equals = field.find('=');
      if (equals != std::string::npos) values.emplace(field.substr(0, equals), field.substr(equals + 1));
    }
    const char* unit_key = values.count("simulation_unit_id") ? "simulation_unit_id" : "executor_unit_id";
    s64 unit = 0;
    if (values.count(unit_key)) unit = std::atoll(values[unit_key].c_str());
    if (unit > 0) {
      if (squares.count(unit)) out.push_back(line);
      continue;
    }
    const char* x_key = values.count("x") ? "x" : values.count("start_x") ? "start_x" : "location_x";
    const char* y_key = values.count("y") ? "y" : values.count("start_y") ? "start_y" : "location_y";
    if (!values.count(x_key) || !values.count(y_key)) continue;
    // Creatures stand at pixels; everything else on tiles.
    const bool pixels = line.rfind("entities ", 0) == 0;
    const f64 per_chunk = f64(CHUNK_SIDE_TILES) * (pixels ? f64(LOD_TILE_PIXELS[0]) : 1.0);
    const s64 chunk_x = s64(std::floor(std::atof(values[x_key].c_str()) / per_chunk));
    const s64 chunk_y = s64(std::floor(std::atof(values[y_key].c_str()) / per_chunk));
    for (const Square& box : boxes) {
      if (chunk_x >= box.min_x && chunk_x < box.min_x + box.size && chunk_y >= box.min_y &&
          chunk_y < box.min_y + box.size) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

std::string cluster_ticks_together(Three_Node_Cluster& cluster, int samples) {
  std::vector<std::string> live;
  for (const std::string& id : Three_Node_Cluster::ids())
    if (cluster.running(id)) live.push_back(id);
  for (int i = 0; i < samples; i++) {
    std::string seen;
    s64 first_most = -1, second_least = -1;
    for (int pass = 0; pass < 2; pass++) {
      for (const std::string& id : live) {
        const s64 tick = cluster.tick(id);
        seen += " " + id + "=" + std::to_string(tick);
        if (tick < 0) return "sample " + std::to_string(i) + ": no tick from " + id + seen;
        if (pass == 0) first_most = std::max(first_most, tick);
        if (pass == 1) second_least = second_least < 0 ? tick : std::min(second_least, tick);
      }
    }
    if (first_most > second_least + 1) return "sample " + std::to_string(i) + ":" + seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}
