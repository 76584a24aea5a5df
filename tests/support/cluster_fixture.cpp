/*
 * Builds small clusters of real server processes for tests and watches them from outside, through
 * their output, log files and metrics pages. A node is first added, which fixes its ports and
 * environment, and only then started, because its seeds are passed as ready endpoints. Queries and
 * waits look the node up by id on every call, so they follow a restarted process. The free
 * functions that return SQL run nothing themselves; the caller executes the text.
 * cluster_start_pair joins both sides, using the process output for admission and the database for
 * unit ownership.
 */
#include "support/cluster_fixture.h"

#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/free_port.h"

std::string cluster_unit_owners_sql(const std::vector<std::string>& owners) {
  std::string statement;
  // Keeps the order of first mention and inserts each owner once, so owners {a, b, a, b} give two
  // game_nodes rows, a then b, before the units that refer to them.
  std::vector<std::string> registered;
  for (const std::string& owner : owners) {
    if (std::find(registered.begin(), registered.end(), owner) != registered.end()) continue;
    registered.push_back(owner);
    statement += "INSERT INTO game_nodes (node_id) VALUES ('" + owner + "');\n";
  }
  // The highest id prefix: no node of a small test cluster allocates ids under it.
  constexpr u64 UNIT_ID_BASE = u64(4095) << 50;
  // The minimum corners of four side 1 squares that tile -1 to 1 on both axes. The position in
  // owners picks the corner: owners[1] gets the square from (0, -1) to (1, 0).
  const int corners[4][2] = {{-1, -1}, {0, -1}, {-1, 0}, {0, 0}};
  for (size_t i = 0; i < owners.size() && i < 4; i++) {
    // The ids run from UNIT_ID_BASE + 1 to UNIT_ID_BASE + 4. The base is below 2^62, so they still
    // fit a signed 64-bit integer.
    statement += "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id) VALUES (" +
                 std::to_string(UNIT_ID_BASE + i + 1) + ", " + std::to_string(corners[i][0]) + ", " +
                 std::to_string(corners[i][1]) + ", 1, '" + owners[i] + "');\n";
  }
  return statement;
}

std::string cluster_keep_unit_costs_sql() {
  // The trigger puts the old cost back into the new row instead of rejecting the update, so the
  // statement succeeds and its other columns are stored. Inserts are untouched. CREATE FUNCTION
  // has no OR REPLACE here, so a second run in the same database is an error.
  return "CREATE FUNCTION keep_unit_costs() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.tick_cost_us := "
         "OLD.tick_cost_us; RETURN NEW; END $$; CREATE TRIGGER keep_unit_costs BEFORE UPDATE ON simulation_units "
         "FOR EACH ROW EXECUTE FUNCTION keep_unit_costs()";
}

void cluster_log_verbose(Cluster_Node& node) {
  // Only an entry already in the environment is rewritten; nothing is added when it is absent.
  // Call this before start(), which hands env to the new process.
  for (std::string& entry : node.env)
    if (entry.rfind("QUORLS_LOG_LEVEL=", 0) == 0) entry = "QUORLS_LOG_LEVEL=verbose";
}

std::string cluster_quiet_output(const std::string& output) {
  std::string out;
  for (const std::string& line : lines_of(output))
    if (line.find("[Perf]") == std::string::npos && line.find("upsert.blocks.generated") == std::string::npos &&
        line.find("Missing CDO") == std::string::npos)
      out += line + "\n";
  return out;
}

std::string cluster_drop_reserved_ground_goods_sql() {
  // The DELETE sits in a WITH clause so that the outer SELECT can count the rows it returns; one
  // statement both deletes and answers. The test on s.state looks at one bit, so other bits may be
  // set too.
  return "WITH gone AS (DELETE FROM item_stacks s USING item_slots slot WHERE slot.stack_id = s.id AND "
         "slot.owner_kind = 1 AND (s.state & 2) <> 0 RETURNING s.id) SELECT count(*) FROM gone";
}

double cluster_now() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall time is changed. The value has no meaning of its
  // own, only the difference between two calls does.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

s64 cluster_number_after(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  at += prefix.size();
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
  // Only decimal digits are taken: with prefix "tick=", the text "tick=42," gives 42, while
  // "tick=-5" gives -1 because the minus sign ends the number at once. A run of digits beyond the
  // s64 range makes std::stoll throw.
  return end == at ? -1 : std::stoll(text.substr(at, end - at));
}

std::string cluster_player_account_sql(const std::string& username, u64 id, f32 camera_x, f32 camera_y) {
  // The weakest hash: the password check costs little in a sanitizer build, and the login that
  // proves it stores a stronger one.
  char password[crypto_pwhash_STRBYTES] = {};
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The 2 is the length of "pw".
  if (sodium_init() < 0 || crypto_pwhash_str_alg(password, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  const std::string x = std::to_string(camera_x);
  const std::string y = std::to_string(camera_y);
  return "INSERT INTO users (id, username, password, firstname, lastname, email, camera_x, camera_y, "
         "camera_position_set) VALUES (" + std::to_string(id) + ", '" + username + "', '" + password +
         "', '', '', '', " + x + ", " + y + ", true)";
}

Cluster_Fixture::Cluster_Fixture(std::string database_url, std::string secret_hex)
    : database_url_(std::move(database_url)), secret_hex_(std::move(secret_hex)) {}

Cluster_Fixture::~Cluster_Fixture() = default;

Cluster_Node& Cluster_Fixture::add(const std::string& id, const std::string& host) {
  auto node = std::make_unique<Cluster_Node>();
  node->id = id;
  node->host = host;
  node->node_port = free_port_at(false, false);
  node->env = server_env(database_url_, {"QUORLS_CLUSTER_SECRET=" + secret_hex_, "QUORLS_FAULT_FILE=faults.txt"});
  // Nodes are held by pointer, so the returned reference stays valid when later calls make the
  // vector grow.
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

Cluster_Node& Cluster_Fixture::node(const std::string& id) {
  for (auto& n : nodes_)
    if (n->id == id) return *n;
  // An unknown id falls back to the first node, so at least one node must have been added. A
  // caller that needs the exact node has to compare the id, as start() does.
  return *nodes_.front();
}

bool Cluster_Fixture::start(const std::string& id, const std::vector<std::string>& seed_ids,
                            const std::string& faults) {
  Cluster_Node& n = node(id);
  // Refuses an id that was never added, which node() would have answered with the first node, and
  // a node that is still running.
  if (n.id != id || (n.process && n.process->running())) return false;
  std::vector<std::string> args = {"--node-id", n.id, "--node-advertise", n.endpoint(), "--bind-host", n.host};
  for (const std::string& seed : seed_ids) {
    args.push_back("--node-seed");
    // A seed needs to be added but not started: its endpoint comes from the host and port set in
    // add(). A restart reuses them, so endpoints given to other nodes stay right.
    args.push_back(node(seed).endpoint());
  }
  n.process = std::make_unique<Server_Process>(n.env, args, [&](const std::string& root) {
    std::ofstream(root + "/faults.txt", std::ios::binary) << faults;
  });
  return true;
}

bool Cluster_Fixture::wait_for_output(const std::string& id, const std::string& text, double seconds) {
  Cluster_Node& n = node(id);
  return n.process && n.process->wait_for_output(text, seconds);
}

s64 Cluster_Fixture::count_output(const std::string& id, const std::string& text) {
  Cluster_Node& n = node(id);
  if (!n.process || text.empty()) return 0;
  std::string output = n.process->output();
  s64 count = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa". An empty text is turned away above
  // because the search would never move forward.
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) count++;
  return count;
}

std::string Cluster_Fixture::everything_logged(const std::string& id) {
  Cluster_Node& n = node(id);
  if (!n.process) return "";
  std::string all = n.process->output();
  std::error_code error;
  // With the error code, a logs folder that cannot be opened gives an empty range instead of an
  // exception, and the result is then the process output alone.
  for (const auto& entry : std::filesystem::directory_iterator(n.process->path("logs"), error))
    all += read_file(entry.path().string());
  return all;
}

std::string Cluster_Fixture::metrics_page(const std::string& id) {
  Http_Reply reply = http_get(node(id).metrics_port(), "GET /metrics HTTP/1.1\r\n\r\n", node(id).host);
  return reply.ok ? reply.body : std::string();
}

std::string Cluster_Fixture::metric(const std::string& id, const std::string& sample) {
  // The space after the sample is required, so "ticks" matches the line "ticks 12" and returns
  // "12", but does not match "ticks_total 12".
  for (const std::string& line : lines_of(metrics_page(id)))
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ')
      return line.substr(sample.size() + 1);
  return "";
}

s64 Cluster_Fixture::metric_number(const std::string& id, const std::string& sample) {
  const std::string value = metric(id, sample);
  // std::stoll stops at the first character that is not part of an integer, so a page value of
  // "12.75" gives 12.
  return value.empty() ? -1 : std::stoll(value);
}

bool Cluster_Fixture::wait_for_metric(const std::string& id, const std::string& sample, const std::string& value,
                                      double seconds) {
  double end = cluster_now() + seconds;
  for (;;) {
    // Compared as text, so "1" does not equal "1.0". The sample is read before the deadline is
    // checked, so even zero seconds allows one try.
    if (metric(id, sample) == value) return true;
    // A node that has ended can no longer reach the value, so the wait gives up at once rather
    // than using up its time.
    if (cluster_now() > end || !node(id).process || !node(id).process->running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Cluster_Fixture::signal(const std::string& id, int number) {
  if (Cluster_Node& n = node(id); n.process) n.process->signal(number);
}

void Cluster_Fixture::set_faults(const std::string& id, const std::string& text) {
  Cluster_Node& n = node(id);
  if (!n.process) return;
  std::string path = n.process->path("faults.txt");
  { std::ofstream(path + ".new", std::ios::binary) << text; }
  // The stream above is closed by the end of its block, so the whole text is written before the
  // rename. Both names are in the same folder, which keeps the rename within one file system.
  std::filesystem::rename(path + ".new", path);
}

std::map<std::string, int> Cluster_Fixture::stop_all(double seconds) {
  std::map<std::string, int> codes;
  // Every node is signalled before any is waited for, so they shut down side by side instead of
  // one after another.
  for (auto& n : nodes_)
    if (n->process) n->process->signal(SIGTERM);
  // The time limit is given anew to each wait, so the total can reach the limit times the number
  // of nodes. A node that was never started has no entry in the result.
  for (auto& n : nodes_)
    if (n->process) codes[n->id] = n->process->wait_exit(seconds);
  return codes;
}

Cluster_Pair_Start cluster_start_pair(Cluster_Fixture& cluster, const std::function<std::string(const std::string&)>& sql,
                                      const std::string& first, const std::string& second, double seconds) {
  static const std::string admitted = "Game node admitted at exact simulation boundary tick=";
  Cluster_Pair_Start started;
  // Returns a copy of what was gathered so far plus the failure text, so coordinates may already
  // be filled in when a later step fails.
  const auto failed = [&](const std::string& id, const std::string& step) {
    started.failure = id + " " + step + "\n" + cluster.node(id).process->output();
    return started;
  };
  // The first node is seeded with the second before that one runs; both must have been added by
  // then.
  if (!cluster.start(first, {second})) return failed(first, "did not start");
  if (!cluster.wait_for_output(first, admitted, seconds)) return failed(first, "was not admitted");
  if (!cluster.start(second, {first})) return failed(second, "did not start");
  if (!cluster.wait_for_output(second, admitted, seconds)) return failed(second, "was not admitted");
  if (!cluster_wait_for_ready_unit(sql, second, seconds, started.second_x, started.second_y))
    return failed(second, "was given no ready unit");
  // Zero seconds means a single query. It comes last because units may have moved to the second
  // node in the meantime, and the first must still own a ready one now.
  if (!cluster_wait_for_ready_unit(sql, first, 0, started.first_x, started.first_y))
    return failed(first, "kept no ready unit");
  return started;
}
